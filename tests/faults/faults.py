#!/usr/bin/env python3
"""The fault matrix: runs the relay, or the parent's side of a run (the
library's driver, relay-run), with one system call made to fail at one of its
occurrences (strace's injection), and judges what the parent saw against what
the relay, the library and relay-run promise.

  SIDE relay | parent; PARENT original | library | relay-run (the parent
  side only); SCENARIO one of SCENARIOS below.

  faults.py --bin DIR [--bounded] [--side relay|parent] [--jobs N]
  faults.py --bin DIR --one SIDE SCENARIO PARENT CALL ERRNO WHEN

The calls come from a traced run of each scenario (so a call added later is
in the matrix without a word here); the errors from each call's manual page,
those a real host produces. A run fails where it does not end within its
bound, hands on a byte the child did not write, stores a status that claims
more than happened, leaves a process, a descriptor or a block behind, or
(for an interruption, EINTR or EAGAIN, that is to be retried) ends otherwise
than the same run without the fault."""
import argparse
import concurrent.futures
import errno as errnos
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

# The errors a real host gives each call (from its manual page). A call not
# named here (getpid, rt_sigaction with valid arguments, exit_group) has none
# that a host produces for a sound program.
ERRORS = {
    "read": ["EINTR", "EAGAIN", "EIO"],
    "write": ["EINTR", "EAGAIN", "EIO", "ENOSPC", "EPIPE"],
    "writev": ["EINTR", "EAGAIN", "EIO", "ENOSPC", "EPIPE"],
    "pread64": ["EINTR", "EIO"],
    "fsync": ["EIO", "ENOSPC"],
    "poll": ["EINTR", "ENOMEM"],
    "ppoll": ["EINTR", "ENOMEM"],
    "select": ["EINTR", "ENOMEM"],
    "pselect6": ["EINTR", "ENOMEM"],
    # EINTR only where an open blocks (a FIFO, a device): none of ours.
    "openat": ["EMFILE", "ENFILE", "ENOMEM", "EACCES"],
    "open": ["EMFILE", "ENFILE", "ENOMEM", "EACCES"],
    "mmap": ["ENOMEM", "EAGAIN"],
    "munmap": ["ENOMEM"],
    "mprotect": ["ENOMEM"],
    # close: not injected. An injected close is not made at all, where a
    # real one that fails has freed the descriptor all the same (Linux): the
    # descriptor it left open (a pipe's write end held, so no end of file)
    # would be the injector's doing, not the program's.
    # brk: not injected. The kernel's brk fails by returning the old break,
    # never an error code: an injected -ENOMEM reads to the C library as a
    # break moved to the top of memory.
    "pipe2": ["EMFILE", "ENFILE"],
    "pipe": ["EMFILE", "ENFILE"],
    "dup": ["EMFILE"],
    "dup2": ["EMFILE", "EINTR"],
    "dup3": ["EMFILE", "EINTR"],
    # F_GETFD and F_SETFD: EINTR and EMFILE only come with locks and F_DUPFD.
    "fcntl": ["EBADF"],
    "fstat": ["ENOMEM", "EOVERFLOW"],
    "newfstatat": ["ENOMEM", "EOVERFLOW"],
    "statx": ["ENOMEM"],
    "ftruncate": ["EINTR", "EIO", "EFBIG"],
    "fallocate": ["ENOSPC", "EINTR"],
    "unlink": ["EACCES", "EIO", "EBUSY"],
    "clone": ["EAGAIN", "ENOMEM"],
    "clone3": ["EAGAIN", "ENOMEM"],
    "fork": ["EAGAIN", "ENOMEM"],
    "vfork": ["EAGAIN", "ENOMEM"],
    "wait4": ["EINTR", "ECHILD"],
    "waitid": ["EINTR", "ECHILD"],
    "kill": ["EPERM", "ESRCH"],
    "pidfd_open": ["EMFILE", "ENFILE", "ENOMEM", "ESRCH"],
    "pidfd_send_signal": ["EPERM", "ESRCH"],
    "nanosleep": ["EINTR"],
    "clock_nanosleep": ["EINTR"],
    "setpgid": ["EPERM", "EACCES"],
    "setsid": ["EPERM"],
    "chdir": ["EACCES", "EIO"],
    "getdents64": ["ENOMEM", "EIO"],
    "prlimit64": ["EPERM"],
    "eventfd2": ["EMFILE", "ENFILE", "ENOMEM"],
    "epoll_create1": ["EMFILE", "ENFILE", "ENOMEM"],
    "epoll_wait": ["EINTR"],
    "epoll_pwait": ["EINTR"],
    "epoll_ctl": ["ENOMEM", "ENOSPC"],
    "futex": ["EINTR", "EAGAIN"],
    "getrandom": ["EINTR", "EAGAIN"],
    "rt_sigtimedwait": ["EINTR", "EAGAIN"],
    "socketpair": ["EMFILE", "ENFILE"],
}
# An injected close is not made at all, where a real one that fails has
# still freed the descriptor (Linux): the descriptor it leaves open is the
# injector's, so a close's run is not judged on leaked descriptors.
# Interruptions to be retried: the run must end as it does without them.
RETRIED = {"EINTR"}
RETRIED_ON = {"EAGAIN": {"read", "write", "poll", "ppoll", "futex"}}
# The relay's own start (its execve from the wrapper) is the parent's spawn,
# not the relay's to survive.
NOT_THE_RELAYS = {"execve"}
# The relay's own first call: it ignores SIGPIPE before anything else.
RELAY_FIRST_CALL = "rt_sigaction(SIGPIPE,"

STATUS_NONE = 0xFF  # what both parents put there: no status stored
FAILURE_EXIT = 255

# Where bytes went: the child's words and what it writes.
CHUNKS = [bytes((0x41 + (i * 7 + j) % 26) for j in range(60)) for i in range(12)]


def scenarios(child, ready):
    """name -> (command words, expected bytes or None for '.' forever, parent's abort, statuses allowed)"""
    stream = [child]
    for i, chunk in enumerate(CHUNKS):
        stream += ["out" if i % 2 == 0 else "err", chunk.hex()]
    stream += ["exit", "3"]
    return {
        "stream": (stream, b"".join(CHUNKS), [], {0x00, 0xFC, 0xFD, STATUS_NONE}),
        "silent-abort": ([child, "touch", ready, "sleep", "60000"], b"",
                         ["--abort-on-file", ready], {0xFE, 0xFB, 0xFC, 0xFD, STATUS_NONE}),
        "stream-abort": ([child, "tick", "2", "-1"], None, ["--abort-after-bytes", "20"],
                         {0xFE, 0xFB, 0xFC, 0xFD, STATUS_NONE}),
        # The whole stream read at the run's end, after the relay has gone:
        # the library's last reads of the channel (the parent side).
        "stream-read-at-exit": (stream, b"".join(CHUNKS), ["--pump-after-exit"], {0x00, 0xFC, 0xFD, STATUS_NONE}),
        "not-started": (["/nonexistent/relay-fault-command"], b"", [], {0xFD, 0xFC, STATUS_NONE}),
        "ignores-interrupt": ([child, "ignore-interrupt", "touch", ready, "sleep", "60000"], b"",
                              ["--abort-on-file", ready], {0xFB, 0xFC, 0xFD, STATUS_NONE}),
    }


# What each scenario ends with where nothing fails: a run without a fault
# must end so, not with some other status that a failure could give.
NOMINAL = {"stream": 0x00, "silent-abort": 0xFE, "stream-abort": 0xFE, "not-started": 0xFD,
           "ignores-interrupt": 0xFB, "stream-read-at-exit": 0x00}
NOMINAL_RELAY_RUN = {"stream": 3, "silent-abort": 124, "stream-abort": 124, "not-started": 127,
                     "ignores-interrupt": 124}
SCENARIOS = ["stream", "silent-abort", "stream-abort", "not-started", "ignores-interrupt",
             "stream-read-at-exit"]
# Scenarios of one side only: the relay does the same as in "stream" there.
ONE_SIDE = {"stream-read-at-exit": "parent"}
PARENTS = ["original", "library", "relay-run"]
# The abort's waits (2 s) and a margin for the tracer's slowing.
BOUND_S = 2.0 + 4.0
HARD_KILL_S = 40.0


def tagged_processes(tag):
    found = []
    needle = ("RELAY_FAULT_RUN=" + tag).encode() + b"\0"
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if needle in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


class Case:
    def __init__(self, side, scenario, parent, call=None, err=None, when=None, pre=0):
        self.side, self.scenario, self.parent = side, scenario, parent
        self.call, self.err, self.when, self.pre = call, err, when, pre

    def key(self):
        return f"{self.side} {self.scenario} {self.parent} {self.call} {self.err} {self.when}"


def run_case(opts, case, listing=False):
    """Runs one case; returns (result dict, log text)."""
    work = tempfile.mkdtemp(prefix="relay-fault-")
    tag = f"{os.getpid()}-{id(case)}-{time.monotonic_ns()}"
    ready = os.path.join(work, "ready")
    out = os.path.join(work, "out")
    log = os.path.join(work, "trace")
    words, expected, abort, allowed = scenarios(opts.child, ready)[case.scenario]
    name = "/relay-fault-" + tag
    env = dict(os.environ, RELAY_FAULT_RUN=tag)
    inject = []
    if listing:
        inject = ["-e", "trace=all"]
    elif case.call:
        inject = ["-e", f"trace={case.call}", "-e",
                  f"inject={case.call}:error={case.err}:when={case.when + case.pre}"]
    if case.parent == "original":
        parent = [sys.executable, os.path.join(HERE, "original_parent.py")]
    else:
        parent = [opts.driver]
    if case.parent == "relay-run":
        return run_relay_run(opts, case, words, work, tag, env, inject, listing, log, out)
    relay = opts.relay
    prefix = []
    if case.side == "relay":
        env.update(RELAY_FAULT_RELAY=opts.relay, RELAY_FAULT_LOG=log,
                   RELAY_FAULT_INJECT=" ".join(inject) if inject else "-e trace=none")
        relay = os.path.join(HERE, "traced-relay")
    elif inject:
        prefix = ["strace", "-qq", "-o", log] + inject + ["--"]
    command = prefix + parent + ["--relay", relay, "--name", name, "--out", out] + abort + ["--"] + words
    started = time.monotonic()
    try:
        proc = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=HARD_KILL_S)
        text, err_text, rc = proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace"), proc.returncode
    except subprocess.TimeoutExpired as e:
        text, err_text, rc = (e.stdout or b"").decode(errors="replace"), "", "timeout"
    elapsed = time.monotonic() - started
    result = {"elapsed": elapsed, "rc": rc, "stderr": err_text.strip()[-400:]}
    for line in text.splitlines():
        if line.startswith(("error=", "describe=", "other-exception=", "leaked=")):
            k, _, v = line.partition("=")
            result[k] = v
        else:
            for field in line.split(" "):
                k, sep, v = field.partition("=")
                if sep:
                    result.setdefault(k, v)
    # What the run left behind: its processes (the tag is in their
    # environment; the tracer detaches and goes with its relay), its block.
    left = []
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        left = [p for p in tagged_processes(tag)]
        if not left:
            break
        time.sleep(0.02)
    result["left"] = left
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    result["block_left"] = os.path.exists("/dev/shm" + name)
    if result["block_left"]:
        os.unlink("/dev/shm" + name)
    try:
        with open(out, "rb") as f:
            result["bytes"] = f.read()
    except OSError:
        result["bytes"] = None
    logtext = ""
    try:
        with open(log, errors="replace") as f:
            logtext = f.read()
    except OSError:
        pass
    result["injected"] = "(INJECTED)" in logtext
    subprocess.run(["rm", "-rf", work])
    return result, logtext


# relay-run's abort: its own --abort-after, in place of the parents' signals;
# the interrupt, as they send, for the child that ignores it (the deadline's
# own stop is TERM). That child gets a second to set that up (twelve traced
# runs at a time): interrupted before, it ends within the relay's wait.
RELAY_RUN_ABORT = {"silent-abort": ["--abort-after", "0.2"], "stream-abort": ["--abort-after", "0.2"],
                   "ignores-interrupt": ["-s", "INT", "--abort-after", "1.0"]}
# relay-run's exit codes that each scenario may end with (docs/relay-run.md, its exit status).
RELAY_RUN_CODES = {"stream": {3, 125}, "silent-abort": {124, 125}, "stream-abort": {124, 125},
                   "not-started": {127, 125}, "ignores-interrupt": {124, 125}}
RELAY_RUN_MARK = "rt_sigaction(SIGINT, NULL"


def run_relay_run(opts, case, words, work, tag, env, inject, listing, log, out):
    """relay-run traced itself (its own calls and the library's in it)."""
    trace = ["-e", "trace=all"] if listing else inject
    if not listing and case.call:
        # getpid too: relay-run's block names carry its process id.
        trace = ["-e", f"trace={case.call},getpid"] + inject[2:]
    command = ["strace", "-qq", "-o", log] + trace + ["--", opts.relay_run, "--relay", opts.relay] + \
        RELAY_RUN_ABORT.get(case.scenario, []) + ["--"] + words
    started = time.monotonic()
    with open(out, "wb") as stdout:
        try:
            proc = subprocess.run(command, env=env, stdout=stdout, stderr=subprocess.PIPE, timeout=HARD_KILL_S)
            rc, err_text = proc.returncode, proc.stderr.decode(errors="replace")
        except subprocess.TimeoutExpired:
            rc, err_text = "timeout", ""
    result = {"elapsed": time.monotonic() - started, "rc": rc, "stderr": err_text.strip()[-400:]}
    logtext = ""
    try:
        with open(log, errors="replace") as f:
            logtext = f.read()
    except OSError:
        pass
    m = re.search(r"^getpid\(\)\s+= (\d+)", logtext, re.M)
    result["left"] = settle_processes(tag)
    result["block_left"] = False
    if m:
        prefix = "relay-%s-" % m.group(1)
        for name in os.listdir("/dev/shm"):
            if name.startswith(prefix):
                result["block_left"] = True
                os.unlink("/dev/shm/" + name)
    with open(out, "rb") as f:
        result["bytes"] = f.read()
    result["injected"] = "(INJECTED)" in logtext
    subprocess.run(["rm", "-rf", work])
    return result, logtext


def settle_processes(tag):
    left = []
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        left = tagged_processes(tag)
        if not left:
            break
        time.sleep(0.02)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    return left


def judge_relay_run(opts, case, r, baseline):
    words, expected, abort, allowed = scenarios(opts.child, "-")[case.scenario]
    problems = []
    rc = r["rc"]
    if rc == "timeout":
        return ["did not end within %.0f s" % HARD_KILL_S]
    if r["elapsed"] > BOUND_S:
        problems.append("took %.1f s, over the bound of %.1f s" % (r["elapsed"], BOUND_S))
    got = r["bytes"]
    if expected is None:
        if got.strip(b".") != b"":
            problems.append("wrote bytes the command did not")
    elif got != expected[:len(got)]:
        problems.append("the output is not a prefix of the command's bytes (%d bytes)" % len(got))
    codes = RELAY_RUN_CODES[case.scenario]
    # A failure injected into relay-run's own writes may end it as the
    # docs/relay-run.md says for a reader that went away: 141.
    if case.call == "write" and case.err == "EPIPE":
        codes = codes | {141}
    if not case.call and rc != NOMINAL_RELAY_RUN[case.scenario]:
        problems.append("without a fault, exit code %s, not %s" % (rc, NOMINAL_RELAY_RUN[case.scenario]))
    if rc not in codes:
        problems.append("exit code %s is not one this failure can give in %s (%s)" % (
            rc, case.scenario, " ".join(map(str, sorted(codes)))))
    if rc == 3 and got != expected:
        problems.append("the command's exit code 3 with %d of %d bytes written" % (len(got), len(expected)))
    # (141 is said by the code alone, as a program ended by SIGPIPE is.)
    if rc == 125 and case.call and not r["stderr"]:
        problems.append("exit code %s with no line that says why" % rc)
    if baseline and case.err and (case.err in RETRIED or case.call in RETRIED_ON.get(case.err, ())):
        if rc != baseline["rc"]:
            problems.append("a retried %s of %s ends otherwise than without it: exit code %s, not %s (%s)" % (
                case.err, case.call, rc, baseline["rc"], r["stderr"][-200:]))
    if r["left"] and rc != 124:
        problems.append("left %d process(es) of the run running" % len(r["left"]))
    if r["block_left"]:
        problems.append("left its block in /dev/shm")
    return problems


def num(value):
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def judge(opts, case, r, baseline):
    """What is wrong with the run, as a list of sentences (empty: nothing)."""
    if case.parent == "relay-run":
        return judge_relay_run(opts, case, r, baseline)
    words, expected, abort, allowed = scenarios(opts.child, "-")[case.scenario]
    problems = []
    if r["rc"] == "timeout" or "hung" in r:
        problems.append("did not end within %.0f s" % HARD_KILL_S)
    elif r["elapsed"] > BOUND_S:
        problems.append("took %.1f s, over the bound of %.1f s" % (r["elapsed"], BOUND_S))
    got = r["bytes"]
    if got is None:
        problems.append("the parent wrote no bytes file (rc %s): %s" % (r["rc"], r["stderr"]))
        return problems
    whole = False
    if expected is None:
        if got.strip(b".") != b"":
            problems.append("handed on bytes the child did not write")
    else:
        if got != expected[:len(got)]:
            problems.append("the stream is not a prefix of the child's bytes (%d bytes)" % len(got))
        whole = got == expected
    status = num(r.get("status"))
    exitcode = num(r.get("exit"))
    if "error" in r:
        # The library gave up with an Error: it must name the call and the system's text.
        text = r["error"]
        if os.strerror(getattr(errnos, case.err or "EIO")) not in text and case.err:
            problems.append("the Error does not give the system's text: " + text)
        if case.side == "relay":
            problems.append("a failure of the relay's own call became an Error of the library: " + text)
        if case.err in RETRIED or case.call in RETRIED_ON.get(case.err, ()):
            if "error" not in baseline:
                problems.append("a retried %s of %s became an Error: %s" % (case.err, case.call, text))
        if r.get("leaked") and case.call != "close":
            problems.append("descriptors left open:" + r["leaked"])
    elif "other-exception" in r:
        if not (case.err == "ENOMEM" and "bad_alloc" in r["other-exception"]):
            problems.append("an exception that is no relay::Error: " + r["other-exception"])
    else:
        if status is None:
            problems.append("no outcome (rc %s): %s" % (r["rc"], r["stderr"]))
            return problems
        if not case.call and status != NOMINAL[case.scenario]:
            problems.append("without a fault, status 0x%02X, not 0x%02X" % (status, NOMINAL[case.scenario]))
        if status not in allowed:
            problems.append("status 0x%02X is not one this failure can give in %s" % (status, case.scenario))
        if status in (0x00, 0xFE, 0xFB) and exitcode not in (0, None):
            problems.append("status 0x%02X with relay exit code %s" % (status, exitcode))
        if status in (0xFC, 0xFD, STATUS_NONE) and exitcode not in (FAILURE_EXIT, None):
            problems.append("status 0x%02X with relay exit code %s" % (status, exitcode))
        if exitcode is None and r.get("signal") not in (None, "none"):
            problems.append("the relay was ended by signal %s" % r.get("signal"))
        # A write to the channel that fails with EPIPE is a reader that
        # closed its end: it chose to take no more, and 0x00 stands (docs/protocol.md,
        # failed writes and reads).
        reader_closed = case.side == "relay" and case.call in ("write", "writev") and case.err == "EPIPE"
        if status == 0x00 and not whole and not reader_closed:
            problems.append("status 0x00 (output ended) with %d of %d bytes handed on" % (
                len(got), len(expected or b"")))
        if status == 0xFD and got:
            problems.append("status 0xFD (not started) after the command wrote %d bytes" % len(got))
        # The closing zero byte: after the status, once, last.
        if case.parent == "original":
            zeros = num(r.get("zeros")) or 0
            if zeros > 1 or (num(r.get("after_zero")) or 0) > 0:
                problems.append("bytes or a second zero byte after the closing zero byte")
            if zeros and num(r.get("status_at_zero")) == STATUS_NONE:
                problems.append("the zero byte came before the status")
            zero = zeros > 0
        else:
            zero = r.get("zero") == "1"
            if r.get("ending") == "unexpected-outcome":
                problems.append("the library reads the outcome as unexpected: " + r.get("describe", ""))
            if not r.get("describe"):
                problems.append("describe() says nothing")
            if r.get("leaked") and case.call != "close":
                problems.append("descriptors left open:" + r["leaked"])
            if status == 0x00 and r.get("state") == "1" and r.get("code") != "3":
                problems.append("the command's exit code reads %s, it exited with 3" % r.get("code"))
        # (fcntl EBADF on the channel: the relay takes it for a handle that
        # names nothing, where no zero byte can go.)
        if status in (0x00, 0xFE, 0xFB) and not zero and case.call not in ("write", "close") and not (
                case.call == "fcntl" and case.err == "EBADF"):
            problems.append("status 0x%02X but no closing zero byte" % status)
        if baseline and case.err and (case.err in RETRIED or case.call in RETRIED_ON.get(case.err, ())):
            same = ["status", "exit", "state", "code"]
            for k in same:
                if r.get(k) != baseline.get(k):
                    problems.append("a retried %s of %s ends otherwise than without it: %s %s, not %s" % (
                        case.err, case.call, k, r.get(k), baseline.get(k)))
            if baseline["bytes"] == expected and got != expected:
                problems.append("a retried %s of %s lost bytes: %d of %d" % (
                    case.err, case.call, len(got), len(expected)))
    if r["left"]:
        # An injected ESRCH says the process is gone while it is there: what
        # a real ESRCH leaves is nothing.
        if not (case.parent == "original" and status == 0xFB) and not (
                case.err == "ESRCH" and case.call in ("kill", "pidfd_send_signal")) and not (
                "kill" in r.get("error", "") or "pidfd_send_signal" in r.get("error", "")):
            # (A refused kill that the library reported as an Error has told
            # its caller that the command runs on.)
            problems.append("left %d process(es) of the run running" % len(r["left"]))
    if r["block_left"]:
        problems.append("left its block in /dev/shm")
    return problems


LINE = re.compile(r"^([a-z_0-9]+)\(")


def list_calls(opts, side, scenario, parent):
    """The calls of a traced run, counted; for the parent, from the driver's mark on."""
    case = Case(side, scenario, parent)
    r, log = run_case(opts, case, listing=True)
    counts, pre = {}, {}
    # The parent's calls count from the driver's mark; the relay's from its
    # own first call (the C runtime's start before it is the exec's, not the
    # relay's to survive: a static relay's brk, rseq, mprotect...).
    started = False
    for line in log.splitlines():
        if ("relay-fault-driver-starts-the-run" in line and parent != "relay-run") or (
                parent == "relay-run" and not started and line.startswith(RELAY_RUN_MARK)) or (
                side == "relay" and not started and line.startswith(RELAY_FIRST_CALL)):
            started = True
            pre = dict(counts)
            counts = {}
            if side == "parent" and parent != "relay-run":
                continue
        m = LINE.match(line)
        if not m:
            continue
        if started and ("relay-fault-driver-run-ended" in line):
            break
        counts[m.group(1)] = counts.get(m.group(1), 0) + 1
    if not started:
        raise SystemExit("faults: the %s's first call of its own is not in its trace" % side)
    return counts, pre


def occurrences(n, bounded, call):
    if bounded:
        # The first; for read the second too (a stream's first read is the
        # relay's or the library's first look, the second its first bytes).
        return [1, 2] if call == "read" and n >= 2 else [1]
    if n <= 6:
        return list(range(1, n + 1))
    picks = {1, 2, 3, n // 2, n - 1, n}
    for k in (10, 100, 1000):
        if k < n:
            picks.add(k)
    return sorted(picks)


def skipped_pair(side, scenario, parent):
    if parent == "relay-run" and (side == "relay" or scenario in ONE_SIDE):
        return True  # relay-run's own calls; the relay's are the library's runs'
    return ONE_SIDE.get(scenario, side) != side or (scenario in ONE_SIDE and parent == "original")


def plan(opts):
    cases, calls, skipped = [], {}, set()
    for side in opts.sides:
        for scenario in SCENARIOS:
            for parent in PARENTS:
                if side == "parent" and parent == "original":
                    continue  # the original parent is a test's, not the project's
                if skipped_pair(side, scenario, parent):
                    continue
                counts, pre = list_calls(opts, side, scenario, parent)
                for call, n in sorted(counts.items()):
                    if side == "relay" and call in NOT_THE_RELAYS:
                        continue
                    errs = ERRORS.get(call)
                    if not errs:
                        skipped.add(call)
                        continue
                    calls.setdefault(side, set()).add(call)
                    if opts.bounded:
                        # An interruption, and the first failure of the call's own.
                        errs = sorted(set([e for e in errs if e != "EINTR"][:1]) | ({"EINTR"} & set(errs)))
                    for when in occurrences(n, opts.bounded, call):
                        for err in errs:
                            cases.append(Case(side, scenario, parent, call, err, when, pre.get(call, 0)))
    return cases, calls, skipped


def repro(case):
    return f"scripts/faults.sh --one {case.side} {case.scenario} {case.parent} {case.call} {case.err} {case.when}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--bounded", action="store_true")
    ap.add_argument("--side", choices=["relay", "parent"], action="append")
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    ap.add_argument("--one", nargs=6)
    opts = ap.parse_args()
    opts.relay = os.path.join(os.path.abspath(opts.bin), "relay")
    opts.child = os.path.join(os.path.abspath(opts.bin), "relay-test-child")
    opts.driver = os.path.join(os.path.abspath(opts.bin), "relay-fault-driver")
    opts.relay_run = os.path.join(os.path.abspath(opts.bin), "relay-run")
    opts.sides = opts.side or ["relay", "parent"]

    probe = subprocess.run(["strace", "-qq", "-o", "/dev/null", "true"], capture_output=True)
    if probe.returncode != 0:
        print("faults: SKIPPED: strace cannot trace here (%s)" % probe.stderr.decode().strip())
        return 77

    baselines = {}

    def baseline(side, scenario, parent):
        k = (side, scenario, parent)
        if k not in baselines:
            baselines[k] = run_case(opts, Case(side, scenario, parent))[0]
        return baselines[k]

    if opts.one:
        side, scenario, parent, call, err, when = opts.one
        pre = list_calls(opts, side, scenario, parent)[1].get(call, 0)
        case = Case(side, scenario, parent, call, err, int(when), pre)
        r, log = run_case(opts, case)
        problems = judge(opts, case, r, baseline(side, scenario, parent))
        shown = {k: v for k, v in r.items() if k != "bytes"}
        print(shown)
        print("received %s bytes; injected: %s" % (len(r["bytes"] or b""), r["injected"]))
        print("\n".join(problems) or "no problem")
        return 1 if problems else 0

    cases, calls, skipped = plan(opts)
    for side in opts.sides:
        for scenario in SCENARIOS:
            for parent in PARENTS:
                if not (side == "parent" and parent == "original") and not skipped_pair(side, scenario, parent):
                    b = baseline(side, scenario, parent)
                    bad = judge(opts, Case(side, scenario, parent), b, None)
                    if bad:
                        print("FAILED without a fault: %s %s %s: %s" % (side, scenario, parent, "; ".join(bad)))
                        return 1
    failed, not_reached = [], 0
    with concurrent.futures.ThreadPoolExecutor(opts.jobs) as pool:
        futures = {pool.submit(run_case, opts, c): c for c in cases}
        for future in concurrent.futures.as_completed(futures):
            case = futures[future]
            r, _ = future.result()
            if not r["injected"]:
                not_reached += 1
            problems = judge(opts, case, r, baseline(case.side, case.scenario, case.parent))
            if problems:
                failed.append((case, problems))
                print("FAILED %s: %s\n    reproduce: %s" % (case.key(), "; ".join(problems), repro(case)),
                      flush=True)
    for side in opts.sides:
        side_cases = [c for c in cases if c.side == side]
        occ = {(c.scenario, c.parent, c.call, c.when) for c in side_cases}
        errs = {c.err for c in side_cases}
        print("%s side: %d calls (%s), %d occurrences, %d errors, %d runs, %d failed" % (
            side, len(calls.get(side, ())), " ".join(sorted(calls.get(side, ()))), len(occ), len(errs),
            len(side_cases), sum(1 for c, _ in failed if c.side == side)))
    print("calls with no error a host gives them, not injected: %s" % " ".join(sorted(skipped)))
    print("runs whose occurrence the run did not reach (timing): %d" % not_reached)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
