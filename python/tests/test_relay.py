"""The Python package relay, through the real relay and real commands.

Runs against whichever relay package is importable: the build tree's
(ctest), a cmake --install (PYTHONPATH), or a pip install in a venv.
RELAY_TEST_PACKAGE_DIR, where set, names the folder the package must come
from, so that a test never passes on another copy.
"""

from __future__ import annotations

import asyncio
import ctypes
import gc
import hashlib
import json
import os
import selectors
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path
from unittest import mock

import relay
from relay import _native

PYTHON = sys.executable

# Generous bounds for stated waits: other builds and tests share the machine.
ABORT_BOUND = 1.0  # the relay acts on an abort within about 50 ms
RUN_BOUND = 30.0  # a whole short run


def child(code: str) -> list:
    """A command: this Python running `code`, unbuffered."""
    return [PYTHON, "-u", "-c", code]


# A silent command that says when it has started: "ready", its process id, a
# line feed; then it sleeps until it is interrupted.
SILENT = child("import os, time; print('ready', os.getpid()); time.sleep(600)")


def wait_for_ready(run: relay.Run) -> int:
    """Pumps until the silent command has said it started; returns its process id."""
    seen = bytearray()
    deadline = time.monotonic() + RUN_BOUND
    while not seen.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"the command did not start within {RUN_BOUND} s: {bytes(seen)!r}")
        if run.pump(left, seen.extend) is not None:
            raise AssertionError(f"the command ended before it was ready: {run.result}")
    word, pid = seen.split()
    assert word == b"ready", seen
    return int(pid)


def finish(run: relay.Run, on_output=None) -> relay.Result:
    """run.wait(), bounded: a run still going after RUN_BOUND is killed and fails the test."""
    deadline = time.monotonic() + RUN_BOUND
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            run.kill()
            raise AssertionError(f"the run still went on after {RUN_BOUND} s; its relay was killed")
        result = run.pump(left, on_output)
        if result is not None:
            return result


def gone(pid: int) -> bool:
    """The process no longer exists (or is a zombie that nobody waits for)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return True
    return state == "Z"


def descriptors() -> set:
    """This process's open descriptors."""
    return set(os.listdir("/proc/self/fd"))


def processes_with(marker: str) -> list:
    """The live processes whose command line holds the marker."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                if marker.encode() in Path(f"/proc/{name}/cmdline").read_bytes() and not gone(int(name)):
                    found.append(int(name))
            except OSError:
                pass
    return found


def children() -> set:
    """This process's live children (a relay that the library has not reaped is one)."""
    found = set()
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                fields = Path(f"/proc/{name}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == os.getpid() and fields[0] != "Z":
                found.add(int(name))
    return found


def group_members(group: int) -> list:
    """The live processes of the process group."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                fields = Path(f"/proc/{name}/stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[2]) == group and fields[0] != "Z":
                found.append(int(name))
    return found


def until(condition, bound: float = RUN_BOUND) -> bool:
    """Whether the condition holds within the bound (looked at every 10 ms)."""
    deadline = time.monotonic() + bound
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.01)
    return True


class PackageTest(unittest.TestCase):
    def test_package_comes_from_the_folder_under_test(self) -> None:
        expected = os.environ.get("RELAY_TEST_PACKAGE_DIR")
        if not expected:
            self.skipTest("RELAY_TEST_PACKAGE_DIR not set")
        self.assertEqual(Path(relay.__file__).resolve().parent, Path(expected).resolve())


class LayoutTest(unittest.TestCase):
    def test_the_ctypes_mirrors_lie_as_the_c_compiler_lays_out_the_structs(self) -> None:
        # RELAY_TEST_LAYOUT: a program built with the C compiler from relay.h
        # that prints each field's offset and size (python/tests/layout.c).
        layout = os.environ.get("RELAY_TEST_LAYOUT")
        if not layout:
            self.skipTest("RELAY_TEST_LAYOUT not set")
        lines = subprocess.run([layout], capture_output=True, text=True, check=True).stdout.splitlines()
        c_side: dict = {}
        for line in lines:
            struct, field, *numbers = line.split()
            c_side.setdefault(struct, {})[field] = tuple(int(number) for number in numbers)
        # A field the program does not name is one of a later version than
        # the header it was built from: it must lie in that header's
        # reserved room (or in room the header gives no field), as a later
        # version's fields take room from `reserved`.
        for struct, mirror in (("relay_options", _native.Options), ("relay_outcome", _native.Outcome)):
            with self.subTest(struct):
                fields = dict(c_side[struct])
                size = fields.pop("sizeof")[0]
                fields.pop("version_value", None)
                mirrored = {name: (getattr(mirror, name).offset, getattr(mirror, name).size) for name, _ in mirror._fields_}
                self.assertEqual(ctypes.sizeof(mirror), size)
                for name, (offset, length) in fields.items():
                    if name != "reserved":
                        self.assertEqual(mirrored.get(name), (offset, length), name)
                reserved_start = fields["reserved"][0]
                self.assertEqual(sum(mirrored["reserved"]), size, "the mirror's reserved room ends the struct")
                self.assertGreaterEqual(mirrored["reserved"][0], reserved_start)
                named = [(offset, offset + length) for name, (offset, length) in fields.items() if name != "reserved"]
                for name, (offset, length) in mirrored.items():
                    if name not in fields:
                        overlapping = [room for room in named if room[0] < offset + length and offset < room[1]]
                        self.assertEqual(overlapping, [], f"{name} lies on a field the C struct names")
        self.assertEqual(_native.OPTIONS_VERSION, c_side["relay_options"]["version_value"][0])


class OutputTest(unittest.TestCase):
    def test_both_streams_in_order_and_the_exit_code(self) -> None:
        # Exit code and signal come from the relay's record of the command's
        # ending; a command ended by a signal has no exit code.
        cases = [
            ("exit", "import os, sys; os.write(1, b'out\\n'); os.write(2, b'err\\n'); sys.exit(3)", 3, None),
            (
                "signal",
                "import os, signal; os.write(1, b'out\\n'); os.write(2, b'err\\n'); os.kill(os.getpid(), signal.SIGTERM)",
                None,
                signal.SIGTERM,
            ),
        ]
        for name, code, exit_code, ended_by in cases:
            with self.subTest(name):
                result = relay.run(child(code))
                self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
                self.assertEqual(result.output, b"out\nerr\n")
                self.assertEqual(result.exit_code, exit_code, result.describe())
                self.assertEqual(result.signal, ended_by, result.describe())
                self.assertTrue(result.zero_byte)
                self.assertEqual(result.relay_exit_code, 0)

    def test_on_output_gets_every_byte_and_output_is_none(self) -> None:
        pieces = []
        result = relay.run(
            child("import sys; [sys.stdout.write(f'{i}\\n') for i in range(2000)]"),
            on_output=pieces.append,
        )
        self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
        self.assertIsNone(result.output)
        self.assertEqual(b"".join(pieces), "".join(f"{i}\n" for i in range(2000)).encode())

    def test_output_is_gathered_whole(self) -> None:
        expected = bytes(range(256)) * 1024  # 256 KiB, every byte value
        result = relay.run(
            child("import os; data = bytes(range(256)) * 1024; [os.write(1, data[i:i + 4000]) for i in range(0, len(data), 4000)]")
        )
        self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
        self.assertEqual(result.output, expected)

    def test_the_stream_is_exact_in_both_read_modes(self) -> None:
        # Bursts of odd sizes with pauses between, zero bytes and both streams.
        writer = child(
            "import os, time; [(os.write(1 + i % 2, bytes([i % 256, 0]) * (1 + i * 37 % 5000)), "
            "i % 50 == 0 and time.sleep(0.01)) for i in range(200)]"
        )
        expected = b"".join(bytes([i % 256, 0]) * (1 + i * 37 % 5000) for i in range(200))
        for read_available in (True, False):
            with self.subTest(read_available=read_available):
                result = relay.run(writer, read_available=read_available)
                self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
                self.assertEqual(result.output, expected)

    def test_a_string_is_the_command_line_as_it_is(self) -> None:
        line = relay.quote_command_line([PYTHON, "-c", "import sys; print(sys.argv[1:])", "a b", 'q"uote'])
        result = relay.run(line)
        self.assertEqual(result.output, b"['a b', 'q\"uote']\n", result.describe())


class CommandLineLimitTest(unittest.TestCase):
    # Lines past the original protocol's 1,999 bytes: the record's longer text.
    def test_a_command_line_of_40000_characters_reaches_the_command_whole(self) -> None:
        word = "".join(chr(ord("a") + i % 26) for i in range(40_000))
        result = relay.run(child("import sys; print(len(sys.argv[1]), sys.argv[1][-3:])") + [word])
        self.assertEqual(result.output, b"40000 " + word[-3:].encode() + b"\n", result.describe())

    def test_a_command_line_over_the_limit_is_an_error_that_names_it(self) -> None:
        with self.assertRaises(relay.Error) as caught:
            relay.run("x" * (relay.MAX_COMMAND_LINE + 1))
        self.assertIn(str(relay.MAX_COMMAND_LINE), str(caught.exception))


class HandlerExceptionTest(unittest.TestCase):
    def test_exception_in_on_output_is_raised_by_run_and_the_command_is_ended(self) -> None:
        started = []

        def handler(data: bytes) -> None:
            started.append(data)
            raise KeyError("from the handler")

        with self.assertRaises(KeyError) as caught:
            relay.run(SILENT, on_output=handler, abort_after=RUN_BOUND)
        self.assertEqual(caught.exception.args, ("from the handler",))
        pid = int(b"".join(started).split()[1])
        self.assertTrue(gone(pid), f"command {pid} still runs")

    def test_bytes_after_an_exception_come_with_the_next_wait(self) -> None:
        expected = b"".join(b"line %d\n" % i for i in range(5000))
        with relay.Run(child("import sys; [sys.stdout.write(f'line {i}\\n') for i in range(5000)]"), gather=0) as run:
            first = []

            def failing(data: bytes) -> None:
                first.append(data)
                raise RuntimeError("stop")

            with self.assertRaises(RuntimeError):
                run.wait(failing)
            rest = bytearray()
            result = run.wait(rest.extend)
        self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
        self.assertEqual(b"".join(first) + bytes(rest), expected)


class AbortTest(unittest.TestCase):
    def test_abort_from_another_thread_ends_a_silent_command(self) -> None:
        with relay.Run(SILENT) as run:
            pid = wait_for_ready(run)
            asked = []

            def stop_button() -> None:
                asked.append(time.monotonic())
                run.abort()

            thread = threading.Thread(target=stop_button)
            thread.start()
            result = finish(run)
            ended = time.monotonic()
            thread.join()
        self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
        self.assertLess(ended - asked[0], ABORT_BOUND)
        self.assertTrue(gone(pid), f"command {pid} still runs")

    def test_abort_after(self) -> None:
        started = time.monotonic()
        with relay.Run(child("import time; time.sleep(600)"), abort_after=0.2) as run:
            result = finish(run)
        self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
        self.assertLess(time.monotonic() - started, 0.2 + ABORT_BOUND + 5.0)

    def test_leaving_the_block_while_the_run_goes_leaves_no_command(self) -> None:
        for how in ("normally", "by an exception"):
            with self.subTest(how):
                try:
                    with relay.Run(SILENT) as run:
                        pid = wait_for_ready(run)
                        if how == "by an exception":
                            raise LookupError("leaving")
                except LookupError:
                    pass
                self.assertTrue(gone(pid), f"command {pid} still runs")
                self.assertIsNone(run.result)
                with self.assertRaises(relay.Error):
                    run.pump(0)

    def test_a_closed_run_whose_command_outlives_the_abort_leaves_no_command(self) -> None:
        # A command that does not act on the interrupt: one that ignores it,
        # or one that it reached in a moment of its start-up where the
        # interrupt is lost (a Ctrl+C during the start). Once the run is
        # closed no one is left to take the second stop: close() takes it.
        stubborn = child("import os, signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                         "print('ready', os.getpid()); time.sleep(600)")
        for how in ("close()", "leaving the block", "run() interrupted"):
            with self.subTest(how):
                if how == "run() interrupted":
                    seen = bytearray()

                    def interrupt(data: bytes) -> None:
                        seen.extend(data)
                        if seen.endswith(b"\n"):
                            raise KeyboardInterrupt  # the Ctrl+C, once the command is under way

                    with self.assertRaises(KeyboardInterrupt):
                        relay.run(stubborn, on_output=interrupt)
                    pid = int(seen.split()[1])
                else:
                    with relay.Run(stubborn) as run:
                        pid = wait_for_ready(run)
                        if how == "close()":
                            run.close()
                self.assertTrue(until(lambda: gone(pid)), f"command {pid} still runs")


    def test_a_second_interrupt_while_the_abort_waits_ends_the_command_at_once(self) -> None:
        stubborn = child("import os, signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                         "print('ready', os.getpid()); time.sleep(600)")
        run = relay.Run(stubborn)
        pid = wait_for_ready(run)
        # The second Ctrl+C, 0.3 s into the abort's wait of 2 s.
        timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
        started = time.monotonic()
        timer.start()
        with self.assertRaises(KeyboardInterrupt):
            run.close()
        timer.join()
        self.assertLess(time.monotonic() - started, 1.5)
        deadline = time.monotonic() + RUN_BOUND
        while not gone(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(gone(pid), f"command {pid} still runs")

    def test_what_the_command_says_as_it_stops_is_passed_on_when_asked(self) -> None:
        trap = child("import os, signal, sys, time; "
                     "signal.signal(signal.SIGINT, lambda *_: (print('cleaning up'), sys.exit(3))); "
                     "print('ready', os.getpid()); time.sleep(600)")
        for pass_on in (True, False):
            with self.subTest(pass_on=pass_on):
                seen = bytearray()
                with relay.Run(trap, pass_on_during_abort=pass_on) as run:
                    wait_for_ready(run)
                    run.abort()
                    result = finish(run, seen.extend)
                self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
                self.assertEqual(result.exit_code, 3)
                self.assertEqual(b"cleaning up\n" in seen, pass_on, bytes(seen))


    def test_abort_signal_reaches_a_command_that_ignores_the_interrupt(self) -> None:
        stubborn = child("import os, signal, sys, time; signal.signal(signal.SIGINT, signal.SIG_IGN); "
                         "signal.signal(signal.SIGTERM, lambda *_: (print('terminated'), sys.exit(3))); "
                         "print('ready', os.getpid()); time.sleep(600)")
        seen = bytearray()
        with relay.Run(stubborn, abort_signal=signal.SIGTERM, pass_on_during_abort=True) as run:
            pid = wait_for_ready(run)
            run.abort()
            result = finish(run, seen.extend)
        self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
        self.assertEqual(result.exit_code, 3, result.describe())
        self.assertEqual(bytes(seen), b"terminated\n")
        self.assertTrue(gone(pid), f"command {pid} still runs")

    def test_a_ctrl_c_hands_the_clean_up_output_on_with_pass_on_during_abort(self) -> None:
        # The Ctrl+C lands while the parent waits in the library; leaving the
        # run then aborts the command, and what its trap says is handed on
        # as abort() and abort_after hand it on.
        trap = child("import os, signal, sys, time; "
                     "signal.signal(signal.SIGINT, lambda *_: (print('cleaning up'), sys.exit(3))); "
                     "print('ready', os.getpid()); time.sleep(600)")
        main = threading.main_thread().ident
        for how in ("run() with on_output", "Run.wait(on_output)"):
            with self.subTest(how):
                seen = bytearray()
                ready = threading.Event()

                def show(data: bytes) -> None:
                    seen.extend(data)
                    if b"\n" in seen:
                        ready.set()

                def ctrl_c() -> None:
                    if ready.wait(RUN_BOUND):
                        signal.pthread_kill(main, signal.SIGINT)

                thread = threading.Thread(target=ctrl_c)
                thread.start()
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        if how == "run() with on_output":
                            relay.run(trap, on_output=show, pass_on_during_abort=True, abort_after=RUN_BOUND)
                        else:
                            with relay.Run(trap, pass_on_during_abort=True, abort_after=RUN_BOUND) as run:
                                run.wait(show)
                finally:
                    thread.join()
                self.assertTrue(seen.startswith(b"ready "), bytes(seen))
                self.assertTrue(seen.endswith(b"\ncleaning up\n"), bytes(seen))


class ForceStopTest(unittest.TestCase):
    # Says it is ready, then ticks every 50 ms until it is stopped.
    TICKING = child("import itertools, os, time; print('ready', os.getpid()); "
                    "[(print('tick'), time.sleep(0.05)) for _ in itertools.count()]")

    def test_kill_from_another_thread_while_wait_runs(self) -> None:
        failures = []
        waiting = threading.Event()

        def force_stop(run: relay.Run) -> None:
            try:
                if waiting.wait(RUN_BOUND):
                    run.kill()
            except BaseException as error:  # noqa: BLE001 - reported by the test
                failures.append(error)

        seen = bytearray()

        def show(data: bytes) -> None:
            seen.extend(data)
            if b"tick" in seen:
                waiting.set()  # wait() has handed on output: it runs

        with relay.Run(self.TICKING) as run:
            thread = threading.Thread(target=force_stop, args=(run,))
            thread.start()
            try:
                result = finish(run, show)
            finally:
                waiting.set()
                thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(result.signal, signal.SIGKILL, result.describe())
        self.assertTrue(until(lambda: gone(int(seen.split()[1]))), "the command still runs")

    def test_kill_from_on_output(self) -> None:
        with relay.Run(self.TICKING) as run:
            seen = bytearray()

            def show(data: bytes) -> None:
                seen.extend(data)
                if b"tick" in seen:
                    run.kill()

            result = finish(run, show)
        self.assertEqual(result.signal, signal.SIGKILL, result.describe())
        self.assertTrue(result.killed, result.describe())


    def test_run_ends_what_is_left_of_a_command_whose_abort_timed_out(self) -> None:
        # The caller of run() holds no Run to kill: run() takes the second
        # stop itself, and the Result says the abort timed out and the
        # command was then killed.
        result = relay.run(["sh", "-c", 'trap "" INT; sleep 60 & echo $$; wait'], abort_after=0.3)
        group = int(result.output.split()[0])  # the command leads its own group
        try:
            self.assertIs(result.ending, relay.Ending.ABORT_TIMED_OUT, result.describe())
            self.assertTrue(until(lambda: not group_members(group), 5.0),
                            f"the command's group {group} still runs: {group_members(group)}")
            self.assertTrue(result.killed, result.describe())
        finally:
            if group_members(group):
                os.killpg(group, signal.SIGKILL)  # what the failed test left behind

    @unittest.skipIf(sys.platform == "win32", "Windows ends the job whatever the signal")
    def test_kill_sends_the_signal_asked_for(self) -> None:
        with relay.Run(self.TICKING) as run:
            seen = bytearray()

            def show(data: bytes) -> None:
                seen.extend(data)
                if b"tick" in seen:
                    with self.assertRaises(relay.Error):
                        run.kill(0)
                    run.kill(signal.SIGTERM)

            result = finish(run, show)
        self.assertEqual(result.signal, signal.SIGTERM, result.describe())


class SignalHandlerTest(unittest.TestCase):
    def test_abort_from_a_signal_handler_never_waits_for_what_the_interrupted_code_holds(self) -> None:
        # A signal handler runs between two steps of whatever the main thread
        # was doing. Here one that calls abort() comes right after every
        # library call the package makes (the moments it could hold
        # something around a call), through a run waited for and a run
        # closed while it goes. An alarm ends a wait that would never end.
        class Prodded:
            def __init__(self, library) -> None:
                self._library = library

            def __getattr__(self, name: str):
                function = getattr(self._library, name)

                def call(*arguments):
                    result = function(*arguments)
                    if not handling:
                        signal.raise_signal(signal.SIGUSR1)
                    return result

                return call

        armed: list = []
        handling = []

        def stop(*_: object) -> None:
            handling.append(True)  # the handler's own library calls prod no further
            try:
                for run in armed:
                    run.abort()
            finally:
                handling.pop()

        def stuck(*_: object) -> None:
            raise AssertionError("abort() from a signal handler waited for good")

        previous = signal.signal(signal.SIGUSR1, stop), signal.signal(signal.SIGALRM, stuck)
        try:
            signal.setitimer(signal.ITIMER_REAL, RUN_BOUND)
            with mock.patch.object(relay, "lib", Prodded(relay.lib)):
                with relay.Run(SILENT) as waited:
                    wait_for_ready(waited)
                    armed.append(waited)
                    waited.pump(0)  # the handler aborts the run as this call returns
                    result = finish(waited)
                self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
                closed = relay.Run(SILENT)
                pid = wait_for_ready(closed)
                armed.append(closed)
                closed.close()
                self.assertTrue(gone(pid), f"command {pid} still runs")
                closed.abort()  # closed: does nothing
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGUSR1, previous[0])
            signal.signal(signal.SIGALRM, previous[1])


class StartInterruptTest(unittest.TestCase):
    def test_a_ctrl_c_at_any_moment_of_the_start_leaves_no_relay_command_or_descriptor(self) -> None:
        # SIGINT at moments 0 to 6 ms after a thread is told to send it: the
        # library's start takes 2 to 3 ms, so many land inside it, and the
        # others before it or once the run is under way. Sent to the main
        # thread (which the start holds it back from) and to the process
        # (which another thread then takes).
        marker = f"relay-start-interrupt-{os.getpid()}"
        command = child("import time; time.sleep(600)") + [marker]
        main = threading.main_thread().ident
        for target in ("the main thread", "the process"):
            with self.subTest(target):
                gc.collect()
                open_before, children_before = descriptors(), children()
                for step in range(60):
                    delay = step * 0.0001
                    sent = threading.Event()

                    def ctrl_c() -> None:
                        time.sleep(delay)
                        if target == "the main thread":
                            signal.pthread_kill(main, signal.SIGINT)
                        else:
                            os.kill(os.getpid(), signal.SIGINT)
                        sent.set()

                    thread = threading.Thread(target=ctrl_c)
                    try:
                        thread.start()
                        with relay.Run(command):
                            sent.wait(RUN_BOUND)
                            until(lambda: False, RUN_BOUND)  # the KeyboardInterrupt ends this
                        self.fail("no KeyboardInterrupt came")
                    except KeyboardInterrupt:
                        pass
                    finally:
                        thread.join()
                gc.collect()
                self.assertTrue(until(lambda: not processes_with(marker)), processes_with(marker))
                self.assertTrue(until(lambda: children() <= children_before), children() - children_before)
                self.assertEqual(descriptors(), open_before)


class InterruptEverywhereTest(unittest.TestCase):
    def test_an_interrupt_at_each_step_of_a_run_leaves_nothing_and_is_raised_as_it_is(self) -> None:
        # Python raises a signal handler's exception (Ctrl+C's
        # KeyboardInterrupt) as a function of its is entered, as a call
        # returns, or at a loop's turn. Here one is raised, in one run after
        # another, at each such step of the package's own code in turn:
        # as each of its functions is entered, as each returns, and as each
        # call of C code it makes returns (the library's, ctypes', the
        # signal module's). After each: no relay, no command and no
        # descriptor left, no signal left held back, and what came out was
        # that KeyboardInterrupt.
        package = str(Path(relay.__file__).resolve().parent)
        command = ["sh", "-c", "echo one; echo two"]
        for name, events, install in (
            ("function entries", ("call",), sys.settrace),
            ("function returns", ("return",), sys.settrace),
            ("returns of C calls", ("c_return",), sys.setprofile),
        ):
            with self.subTest(name):
                gc.collect()
                open_before, children_before = descriptors(), children()
                held_before = signal.pthread_sigmask(signal.SIG_BLOCK, [])
                step = 0
                while True:
                    step += 1
                    seen = {"count": 0, "where": None}

                    def interrupt(frame, event, _argument, step=step, seen=seen):
                        if event in events and frame.f_code.co_filename.startswith(package):
                            seen["count"] += 1
                            if seen["count"] == step:
                                seen["where"] = f"{frame.f_code.co_name}:{frame.f_lineno} {event}"
                                raise KeyboardInterrupt
                        return interrupt

                    try:
                        install(interrupt)
                        try:
                            relay.run(command)
                        finally:
                            install(None)
                    except KeyboardInterrupt:
                        pass
                    if seen["where"] is None:
                        break  # past the run's last step
                    gc.collect()
                    self.assertTrue(until(lambda: children() <= children_before), seen["where"])
                    self.assertEqual(descriptors(), open_before, seen["where"])
                    self.assertEqual(signal.pthread_sigmask(signal.SIG_BLOCK, []), held_before, seen["where"])
                self.assertGreater(step, 10)


class ForkTest(unittest.TestCase):
    # A parent starts a run and forks; the child tries the run's calls and
    # ends as a program does (sys.exit, its copy of the run left to the
    # interpreter's end); the parent then finishes its run.
    SCRIPT = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
import relay
run = relay.Run([sys.executable, "-u", "-c", "import sys; print('ready'); sys.stdin.readline(); print('after the fork')"],
                input=relay.PIPE)
seen = bytearray()
while b"\n" not in seen:
    if run.pump(30, seen.extend) is not None:
        break
child = os.fork()
if child == 0:
    refused = []
    for call in (lambda: run.pump(0), run.wait, run.abort, run.kill, lambda: run.write_input(b"x"), run.fileno):
        try:
            call()
            refused.append(False)
        except relay.Error:
            refused.append(True)
    sys.exit(0 if all(refused) else 3)
_, status = os.waitpid(child, 0)
run.write_input(b"go\n")
run.close_input()
result = run.wait(seen.extend)
print(json.dumps({"child": os.waitstatus_to_exitcode(status), "output": seen.decode(),
                  "ending": result.ending.name, "exit_code": result.exit_code}))
"""

    def test_a_forked_child_that_ends_leaves_the_parents_run_whole(self) -> None:
        folder = str(Path(relay.__file__).resolve().parent.parent)
        done = subprocess.run([PYTHON, "-c", self.SCRIPT, folder], capture_output=True, text=True, timeout=RUN_BOUND * 2)
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report, {"child": 0, "output": "ready\nafter the fork\n", "ending": "OUTPUT_ENDED", "exit_code": 0},
                         done.stderr)


class WhereAndWithWhatTest(unittest.TestCase):
    def test_working_directory_and_environment(self) -> None:
        with tempfile.TemporaryDirectory() as folder:
            result = relay.run(
                child("import os; print(os.getcwd()); print(sorted(k for k in os.environ if k.startswith('RELAY_T')))"
                      "; print(os.environ['RELAY_TEST_VALUE'])"),
                cwd=folder,
                env={"RELAY_TEST_VALUE": "a value with blanks", "RELAY_TEST_OTHER": ""},
            )
            self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())
            cwd, names, value = result.output.decode().splitlines()
            self.assertEqual(Path(cwd).resolve(), Path(folder).resolve())
        self.assertEqual(names, "['RELAY_TEST_OTHER', 'RELAY_TEST_VALUE']")
        self.assertEqual(value, "a value with blanks")

    def test_a_working_directory_that_does_not_exist_is_an_error(self) -> None:
        with self.assertRaises(relay.Error) as caught:
            relay.run(["true"], cwd="/nonexistent/relay-test-folder")
        self.assertIn("/nonexistent/relay-test-folder", str(caught.exception))
        self.assertLess(caught.exception.code, 0)


DIGEST = child(
    "import hashlib, sys; data = sys.stdin.buffer.read(); print(len(data), hashlib.sha256(data).hexdigest())"
)


class InputTest(unittest.TestCase):
    PAYLOAD = bytes(range(256)) * 4096  # 1 MiB, every byte value

    def expected(self) -> bytes:
        return b"%d %s\n" % (len(self.PAYLOAD), hashlib.sha256(self.PAYLOAD).hexdigest().encode())

    def test_one_mebibyte_of_input_as_bytes(self) -> None:
        result = relay.run(DIGEST, input=self.PAYLOAD)
        self.assertEqual(result.output, self.expected(), result.describe())

    def test_one_mebibyte_of_input_through_a_pipe_in_pieces(self) -> None:
        with relay.Run(DIGEST, input=relay.PIPE) as run:
            for start in range(0, len(self.PAYLOAD), 100_000):
                run.write_input(self.PAYLOAD[start : start + 100_000])
            run.close_input()
            result = run.wait()
        self.assertEqual(result.output, self.expected(), result.describe())

    def test_no_input_is_the_null_device(self) -> None:
        result = relay.run(DIGEST)
        self.assertEqual(result.output, b"0 " + hashlib.sha256(b"").hexdigest().encode() + b"\n")

    def test_closed_input_gives_the_command_the_null_device(self) -> None:
        result = relay.run(
            child("import os, stat; here, null = os.fstat(0), os.stat(os.devnull); "
                  "print(stat.S_ISCHR(here.st_mode) and here.st_rdev == null.st_rdev)"),
            input=relay.CLOSED,
        )
        self.assertEqual(result.output, b"True\n", result.describe())

    def test_input_after_close_is_an_error(self) -> None:
        with relay.Run(DIGEST, input=relay.PIPE) as run:
            run.close_input()
            with self.assertRaises(relay.Error):
                run.write_input(b"late")
            run.wait()


class LaunchFailureTest(unittest.TestCase):
    def test_a_program_that_does_not_exist_is_a_result(self) -> None:
        for args in (["/nonexistent/relay-test-program", "x"], ["relay-test-no-such-program"]):
            with self.subTest(args[0]):
                result = relay.run(args)
                self.assertIs(result.ending, relay.Ending.LAUNCH_FAILED)
                self.assertEqual(result.output, b"")
                self.assertIn(args[0], result.launch_problem or "")
                self.assertIn(args[0], result.describe())


class EventLoopTest(unittest.TestCase):
    # The command writes a line, then waits for a line of input before it
    # writes the next and ends: while it waits, there is nothing to do.
    ECHO = child("import sys; print('first'); line = sys.stdin.readline(); print('got', line.strip())")

    def test_fileno_wakes_a_selectors_loop_and_not_while_there_is_nothing_to_do(self) -> None:
        output = bytearray()
        with relay.Run(self.ECHO, input=relay.PIPE) as run, selectors.DefaultSelector() as selector:
            selector.register(run, selectors.EVENT_READ)
            result = None
            deadline = time.monotonic() + RUN_BOUND
            while result is None:
                self.assertLess(time.monotonic(), deadline, bytes(output))
                if output == b"first\n":
                    # The command waits for input; nothing is due.
                    self.assertEqual(selector.select(timeout=0.2), [], "readable with nothing to do")
                    run.write_input(b"hello\n")
                    output += b"<sent>"
                if not selector.select(timeout=RUN_BOUND):
                    self.fail(f"not woken: {bytes(output)!r}")
                result = run.pump(0, output.extend)
        self.assertEqual(bytes(output), b"first\n<sent>got hello\n")
        self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())

    def test_fileno_with_asyncio_add_reader(self) -> None:
        async def main() -> tuple:
            loop = asyncio.get_running_loop()
            done: asyncio.Future = loop.create_future()
            output = bytearray()
            with relay.Run(child("print('from asyncio')")) as run:

                def readable() -> None:
                    result = run.pump(0, output.extend)
                    if result is not None and not done.done():
                        loop.remove_reader(run.fileno())
                        done.set_result(result)

                loop.add_reader(run.fileno(), readable)
                result = await asyncio.wait_for(done, RUN_BOUND)
            return result, bytes(output)

        result, output = asyncio.run(main())
        self.assertEqual(output, b"from asyncio\n")
        self.assertIs(result.ending, relay.Ending.OUTPUT_ENDED, result.describe())


    def test_abort_after_fires_in_a_loop_that_only_watches_fileno(self) -> None:
        # No timeout of the loop's own: only the descriptor wakes it, so the
        # deadline must make it readable.
        def with_selectors(run: relay.Run) -> relay.Result:
            with selectors.DefaultSelector() as selector:
                selector.register(run, selectors.EVENT_READ)
                while True:
                    if not selector.select(timeout=RUN_BOUND):
                        self.fail(f"not woken within {RUN_BOUND} s")
                    result = run.pump(0)
                    if result is not None:
                        return result

        def with_asyncio(run: relay.Run) -> relay.Result:
            async def main() -> relay.Result:
                loop = asyncio.get_running_loop()
                done: asyncio.Future = loop.create_future()

                def readable() -> None:
                    result = run.pump(0)
                    if result is not None and not done.done():
                        loop.remove_reader(run.fileno())
                        done.set_result(result)

                loop.add_reader(run.fileno(), readable)
                return await asyncio.wait_for(done, RUN_BOUND)

            return asyncio.run(main())

        for name, drive in (("selectors", with_selectors), ("asyncio add_reader", with_asyncio)):
            with self.subTest(name):
                started = time.monotonic()
                with relay.Run(SILENT, abort_after=0.3) as run:
                    result = drive(run)
                elapsed = time.monotonic() - started
                self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
                self.assertGreaterEqual(elapsed, 0.3)
                self.assertLess(elapsed, 0.3 + ABORT_BOUND + 5.0)

    def test_fileno_after_close_is_a_value_error_as_a_closed_files_is(self) -> None:
        for asked_before in (True, False):
            with self.subTest(asked_before=asked_before), selectors.DefaultSelector() as selector:
                with relay.Run(child("pass")) as run:
                    if asked_before:
                        selector.register(run, selectors.EVENT_READ)
                    finish(run)
                with self.assertRaises(ValueError):
                    run.fileno()
                if asked_before:
                    selector.unregister(run)  # selectors find a closed object by itself


class MisuseTest(unittest.TestCase):
    def test_options_that_cannot_be_are_value_errors(self) -> None:
        for name, options in (
            ("a negative abort_after", {"abort_after": -1}),
            ("abort_after NaN", {"abort_after": float("nan")}),
            ("no such signal", {"abort_signal": 1000}),
        ):
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    relay.Run(["true"], **options)


    def test_only_abort_from_inside_on_output(self) -> None:
        refused = []
        with relay.Run(SILENT) as run:

            def handler(data: bytes) -> None:
                try:
                    run.pump(0)
                except relay.Error as error:
                    refused.append(str(error))
                run.abort()

            result = finish(run, handler)
        self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
        self.assertTrue(refused and "only abort()" in refused[0], refused)

    def test_a_second_thread_is_refused_while_the_run_is_in_use(self) -> None:
        refused = []

        def other_thread(run: relay.Run) -> None:
            try:
                run.write_input(b"x")
            except relay.Error as error:
                refused.append(str(error))

        with relay.Run(SILENT, input=relay.PIPE) as run:

            def handler(data: bytes) -> None:
                # This thread is inside the run's pump while the other tries.
                thread = threading.Thread(target=other_thread, args=(run,))
                thread.start()
                thread.join(RUN_BOUND)
                run.abort()

            result = finish(run, handler)
        self.assertIs(result.ending, relay.Ending.ABORTED, result.describe())
        self.assertTrue(refused and "another thread" in refused[0], refused)


if __name__ == "__main__":
    unittest.main()
