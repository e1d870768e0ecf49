"""Run a command through the relay: its output as it arrives, an abort that
reaches the command's whole process group (a console interrupt: SIGINT on
POSIX systems, Ctrl+Break on Windows), and a true report of how the run went.

    import relay

    result = relay.run(["make", "-C", "project"], on_output=lambda b: print(b.decode(), end=""))
    if result.ending is not relay.Ending.OUTPUT_ENDED:
        print(result.describe())

A thin layer over the C interface of librelay (ctypes, the standard library
only). The package finds its shared library and the relay beside its own
files.
"""

from __future__ import annotations

import ctypes
import dataclasses
import enum
import math
import os
import signal
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, Mapping, Optional, Sequence, Union

from . import _native
from ._native import lib

__all__ = [
    "run",
    "Run",
    "Result",
    "Ending",
    "Error",
    "INHERIT",
    "PIPE",
    "CLOSED",
    "quote_command_line",
    "MAX_COMMAND_LINE",
]

__version__ = "0.1.0"

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
OutputHandler = Callable[[bytes], object]


class Error(Exception):
    """A failure of the parent side: a call of the library or of the system
    failed, or the run was used in a way it cannot be. The message names the
    call and the system's text; `code` is the C interface's negative code
    (RELAY_E_...), or None for a misuse that this package itself refuses."""

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        self.code = code


class _Input:
    def __init__(self, name: str, kind: int) -> None:
        self._name = name
        self.kind = kind

    def __repr__(self) -> str:
        return f"relay.{self._name}"


INHERIT = _Input("INHERIT", _native.INPUT_INHERIT)
"""input=INHERIT: the command reads the parent's own standard input."""
PIPE = _Input("PIPE", _native.INPUT_PIPE)
"""input=PIPE: the command's input is fed with Run.write_input and ended with Run.close_input."""
CLOSED = _Input("CLOSED", _native.INPUT_CLOSED)
"""input=CLOSED: the relay starts with no standard input; as for a relay
started so by any parent, it gives the command the null device in its place
(a command never starts with its input closed, where its first open() would
become its standard input)."""

MAX_COMMAND_LINE = _native.COMMAND_LIMIT
"""The longest command line the relay takes: 262144 bytes on POSIX, 32767
UTF-16 characters on Windows (CreateProcessW's limit). A longer one is an
Error before anything starts."""

InputSpec = Union[None, _Input, bytes, bytearray, memoryview]


class Ending(enum.Enum):
    """How a run ended."""

    OUTPUT_ENDED = 0
    """The command's output ended; every byte was handed on."""
    ABORTED = 1
    """An abort was asked for and the command ended within the relay's wait."""
    ABORT_TIMED_OUT = 2
    """An abort was asked for; the command still ran after the wait. A Run
    leaves it running, for its kill(); run() then ends it by force
    (Result.killed)."""
    LAUNCH_FAILED = 3
    """The command could not be started (Result.launch_problem says which program and why)."""
    CHANNEL_FAILED = 4
    """The relay could not use its output channel or make its pipe, or (after the command ran) a write to the channel or a read of its pipe failed and output was lost."""
    NOT_ATTACHED = 5
    """The relay failed before it attached to the run's control block."""
    RELAY_DIED = 6
    """The relay was ended by a signal before it could report."""
    UNEXPECTED = 7
    """A combination the relay never produces."""


@dataclass(frozen=True)
class Result:
    """The outcome of a run."""

    ending: Ending
    """How the run ended."""
    output: Optional[bytes]
    """The command's standard output and standard error, as one stream in the
    order written, when no on_output handler took it; else None."""
    exit_code: Optional[int]
    """The command's own exit code, where the relay reported it; else None."""
    signal: Optional[int]
    """The signal that ended the command (POSIX), where the relay reported it; else None."""
    status: Optional[int]
    """The control block's status byte after the run (None where absent)."""
    marker: Optional[int]
    """The control block's marker byte after the run (None where absent)."""
    relay_exit_code: Optional[int]
    """The relay's own exit code (not the command's), None when it could not be collected."""
    relay_signal: Optional[int]
    """The signal that ended the relay itself (POSIX), else None."""
    zero_byte: bool
    """The stream ended with the relay's closing zero byte (never part of output)."""
    launch_problem: Optional[str]
    """For LAUNCH_FAILED: which program could not be started and, where it can be told, why."""
    relay_error: str
    """What the relay wrote to its own standard error: nothing in a sound run."""
    description: str
    """The outcome in words, as describe() returns it."""
    relay_killed: bool = False
    """The library killed the relay, which had not ended within its bound
    after the abort was asked for (ending RELAY_DIED)."""
    command_group_ended: bool = False
    """The library ended what was left of the command's process group
    (SIGKILL; Windows: the relay's job), because the relay died or was
    killed and could no longer end it."""
    killed: bool = False
    """The command was ended by force: Run.kill() was called before the run
    ended, or run() ended what was left of the command after its abort
    timed out (the ending stays ABORT_TIMED_OUT: that is how the abort went)."""

    def describe(self) -> str:
        """One line that names what happened, for a report."""
        return self.description


def _text(raw: Optional[bytes]) -> str:
    return raw.decode("utf-8", "replace") if raw else ""


def _raise_for(code: int, call: str) -> None:
    if code >= 0:
        return
    message = _native.last_error() or f"{call} failed with code {code}"
    raise Error(message, code)


def _encode(value: StrPath) -> bytes:
    return os.fsencode(value)


def quote_command_line(words: Sequence[StrPath]) -> str:
    """Quotes and joins words into one command line that the relay splits
    back into the same words (relay_quote_command_line). Raises Error for a
    word that cannot be carried (a line feed in it) and ValueError for a zero
    byte."""
    return os.fsdecode(_quote(words))


def _quote(words: Sequence[StrPath]) -> bytes:
    if isinstance(words, (str, bytes)):
        raise TypeError("relay: the words of a command are a list, not a string")
    encoded = [_encode(word) for word in words]
    for word in encoded:
        if b"\0" in word:
            raise ValueError(f"relay: a zero byte in the word {word!r} cannot be passed on")
    array = (ctypes.c_char_p * (len(encoded) + 1))(*encoded, None)
    needed = lib.relay_quote_command_line(array, None, 0)
    _raise_for(needed, "relay_quote_command_line")
    buffer = ctypes.create_string_buffer(needed)
    written = lib.relay_quote_command_line(array, buffer, needed)
    _raise_for(written, "relay_quote_command_line")
    return buffer.value


def _drop(_chunk: bytes) -> None:
    """The handler of a dropped run's last output."""


class _Delivery:
    """What the C callback reaches: the handler of the call under way, the
    bytes gathered for Result.output, and an exception the handler raised.
    It holds no reference to its Run, so a dropped Run is freed at once."""

    def __init__(self) -> None:
        self.handler: Optional[OutputHandler] = None
        self.gathered = bytearray()
        self.error: Optional[BaseException] = None
        self.thread: Optional[int] = None  # the thread whose C call runs the handler
        self.function = _native.OUTPUT_FN(self._deliver)

    def _deliver(self, _user: Optional[int], data: Optional[int], count: int) -> int:
        # Never let an exception reach ctypes, which would print and drop it:
        # keep it, and end the C call, which then returns RELAY_E_CALLBACK.
        # (One that a signal handler raises as this frame is entered, before
        # the try, does reach it: _keep_entry_exceptions keeps that one, and
        # the next piece, handed on, ends the call.)
        try:
            chunk = ctypes.string_at(data, count) if count else b""
            if self.handler is None:
                self.gathered += chunk
            else:
                self.handler(chunk)
            return 0 if self.error is None else 1
        except BaseException as error:  # noqa: BLE001 - raised again by the caller
            self.error = error
            return 1


def _keep_entry_exceptions(previous: Callable) -> Callable:
    """sys.unraisablehook, for the exception that a signal handler raises
    (KeyboardInterrupt) as ctypes enters an output callback: kept for the
    call that ran it, which raises it, instead of printed and lost. Every
    other unraisable goes to the hook that was there."""

    def hook(unraisable) -> None:
        delivery = getattr(unraisable.object, "__self__", None)
        if isinstance(delivery, _Delivery) and unraisable.exc_value is not None:
            if delivery.error is None:
                delivery.error = unraisable.exc_value
            return
        previous(unraisable)

    return hook


sys.unraisablehook = _keep_entry_exceptions(sys.unraisablehook)


def _timeout_ms(timeout: Optional[float]) -> int:
    if timeout is None:
        return -1
    if timeout < 0:
        raise ValueError("relay: a timeout is not negative (None waits without limit)")
    return min(math.ceil(timeout * 1000), 2**31 - 1)


def _abort_after_ms(abort_after: Optional[float]) -> int:
    if abort_after is None:
        return -1
    if not abort_after >= 0:  # NaN too
        raise ValueError("relay: abort_after must be a number of seconds, 0 or more (None: no deadline)")
    return math.ceil(abort_after * 1000)


def _signal_number(abort_signal: Optional[int]) -> int:
    if abort_signal is None:
        return 0  # the library's default: SIGINT
    number = int(abort_signal)
    if number not in signal.valid_signals():
        raise ValueError(f"relay: abort_signal {abort_signal!r} is not a signal of this system")
    return number


# The signals whose handlers may be Python code: all but the two that cannot
# be caught. Which of them have one is looked up at each use.
_CATCHABLE = (
    sorted(set(signal.valid_signals()) - {signal.SIGKILL, signal.SIGSTOP})
    if hasattr(signal, "pthread_sigmask")
    else []
)


def _signals_to_hold() -> list:
    """The signals that have a Python handler (SIGINT's KeyboardInterrupt
    above all) and that this thread does not hold back already.

    They are held back on this thread while the library starts or frees a
    run: none cuts the library's system calls short, and none raises in
    Python between the library's call and the Run that owns what it made.
    Letting them in again runs their handlers at once, so the exception a
    handler raises comes from there, once the run has its owner (or is
    freed). Held and let in by the caller itself, with the signal module's
    own calls in a try/finally (no function of ours in between, nor a
    `with`, whose __enter__ could be cut short after holding them). A signal
    that another thread takes is not held: its handler runs on the main
    thread at Python's next check."""
    if not _CATCHABLE:
        return []
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, [])
    return [number for number in _CATCHABLE if number not in blocked and callable(signal.getsignal(number))]


class Run:
    """One run of a command through the relay, started at once.

    A context manager: leaving the block while the run still goes ends it as
    a dropped run does (the abort is asked for and the relay's report
    awaited: the relay acts within about 50 ms and waits 2 s for the
    command; a command still there after that wait, which did not act on
    the interrupt, is ended by force, since no one is left to take that
    second stop; a relay that has not ended about 3 s after the request, 5 s
    on Windows, is killed with what is left of the command's group). So does
    close(), and the run's collection by the garbage collector.

    Threads: abort() and kill() may be called from any thread at any moment
    (a GUI's Stop and Force Stop buttons while another thread waits), from a
    signal handler, and from an on_output handler; every other method belongs
    to one thread at a time.

    fork: the run belongs to the process that started it. In a forked
    process its methods raise Error, except close() (and the garbage
    collector's), which only lets go of that process's copies of the
    descriptors and memory: it neither aborts the run nor reads its output,
    so a child that ends (sys.exit) leaves the parent's run whole.
    """

    def __init__(
        self,
        args: Union[Sequence[StrPath], str, bytes],
        *,
        cwd: Optional[StrPath] = None,
        env: Optional[Mapping[str, str]] = None,
        input: InputSpec = None,
        on_output: Optional[OutputHandler] = None,
        abort_after: Optional[float] = None,
        abort_signal: Optional[int] = None,
        gather: float = 0.002,
        no_terminal: bool = True,
        pass_on_during_abort: bool = False,
        read_available: bool = True,
        relay: Optional[StrPath] = None,
    ) -> None:
        """Starts the relay for the command.

        args: a list of words (quoted with quote_command_line), or a string,
            taken as the command line as it is. At most MAX_COMMAND_LINE
            bytes once quoted; a longer one is an Error before anything
            starts.
        cwd: the directory the command starts in; by default ours. One that
            does not exist is an Error before anything starts.
        env: the command's whole environment; by default ours.
        input: None: the null device (unlike subprocess, where None inherits
            the parent's input); INHERIT: the parent's standard input; bytes:
            fed to the command and then closed; PIPE: fed with write_input
            and ended with close_input; CLOSED: the relay starts with no
            standard input, and gives the command the null device in its
            place.
        on_output: called with each piece of output as it is handed on (the
            command's stdout and stderr as one stream). None: the output is
            gathered into Result.output.
        abort_after: seconds after the start at which the abort is asked
            for; None: never. 0 asks for it at once, before the command's
            first byte (unlike Node's abortAfter and relay-run's, where 0 is
            no deadline). The deadline is the run's own: pump() and
            wait() return at it, and fileno() becomes readable at it, so a
            run driven by selectors or asyncio is aborted at it too (the
            pump() that follows asks for the abort; a run that is never
            pumped is not aborted).
        abort_signal: POSIX: the signal the abort sends to the command's
            process group (SIGCONT follows), e.g. signal.SIGTERM for a
            command that ignores SIGINT; None: SIGINT. Windows always sends
            Ctrl+Break.
        gather: after the first byte of a burst, wait up to this many seconds
            for more before handing the bytes on (0: every byte at once).
        no_terminal: POSIX: the relay starts without a controlling terminal,
            so a command that asks on /dev/tty (git, ssh, sudo) fails at once
            instead of being stopped for good by SIGTTIN.
        pass_on_during_abort: what the command writes after the abort was
            asked for (an interrupt trap's "cleaning up", make's last line)
            is handed on too, until the command has ended or the relay's 2 s
            have run out, by whichever way the abort came (abort(),
            abort_after, or leaving the run: a Ctrl+C); by default it is
            dropped.
        read_available: True (the default): the relay reads what the pipe
            holds, up to 64 KiB at a time, and passes it on in one write, as
            fast as a pipe read directly; False: one byte at a time, the
            original protocol's pace, for a caller that wants the abort to
            drop everything after the byte at which it was seen.
        relay: the relay to run; by default the one beside this package.
        """
        self._busy = threading.Lock()  # one call at a time on the run
        # relay_start stores the run here: from the moment it exists it is
        # this object's, whatever is raised after.
        self._box = ctypes.c_void_p()
        self._owner = os.getpid()  # the process the run belongs to
        # abort() and kill() calls under way; the run is freed once they are done.
        self._in_flight: set = set()
        self._result: Optional[Result] = None
        self._delivery = _Delivery()
        self._on_output = on_output
        self._last_handler: Optional[OutputHandler] = on_output  # the handler of the last pump
        self._collect = on_output is None
        self._pass_on_during_abort = pass_on_during_abort
        self._pollable: Optional[int] = None
        self._killed = False  # kill() was called before the run ended

        if isinstance(args, (str, bytes)):
            command_line = _encode(args)
        else:
            command_line = _quote(args)
        if gather < 0:
            raise ValueError("relay: gather is not negative")

        keep = []  # what the options point into, alive until relay_start returns
        options = _native.Options()
        _raise_for(lib.relay_options_init(ctypes.byref(options)), "relay_options_init")
        options.command_line = command_line
        if relay is not None:
            options.relay = _encode(relay)
        elif _native.RELAY_PATH.exists():
            options.relay = os.fsencode(_native.RELAY_PATH)
        if cwd is not None:
            options.working_directory = _encode(cwd)
        if env is not None:
            entries = []
            for name, value in env.items():
                name_bytes, value_bytes = _encode(name), _encode(value)
                if not name_bytes or b"=" in name_bytes[1:] or b"\0" in name_bytes + value_bytes:
                    raise ValueError(f"relay: the environment variable {name!r} cannot be passed on")
                entries.append(name_bytes + b"=" + value_bytes)
            array = (ctypes.c_char_p * (len(entries) + 1))(*entries, None)
            keep.append(array)
            options.environment = ctypes.cast(array, ctypes.POINTER(ctypes.c_char_p))
        feed: Optional[bytes] = None
        if input is None:
            options.input = _native.INPUT_NULL
        elif isinstance(input, _Input):
            options.input = input.kind
        elif isinstance(input, (bytes, bytearray, memoryview)):
            options.input = _native.INPUT_PIPE
            feed = bytes(input)
        else:
            raise TypeError("relay: input is None, INHERIT, PIPE, CLOSED or bytes")
        options.gather_us = round(gather * 1_000_000)
        options.no_terminal = 1 if no_terminal else 0
        options.pass_on_during_abort = 1 if pass_on_during_abort else 0
        options.read_available = 1 if read_available else 0
        options.abort_signal = _signal_number(abort_signal)
        options.abort_after_ms = _abort_after_ms(abort_after)

        # A Ctrl+C from here on, the start's few milliseconds included, ends
        # the run before it is raised: no relay or command is left behind.
        try:
            held = _signals_to_hold()
            try:
                if held:
                    signal.pthread_sigmask(signal.SIG_BLOCK, held)
                code = lib.relay_start(ctypes.byref(options), ctypes.byref(self._box))
            finally:
                if held:
                    signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
            _raise_for(code, "relay_start")
            if feed is not None:
                try:
                    self.write_input(feed)
                except Error as error:
                    # Only a broken input fails here: the command closed its
                    # input or ended (a launch failure too) before it took it
                    # all. As with subprocess, that is no error of the run;
                    # its Result tells how it went.
                    if error.code != _native.E_FAILED:
                        raise
                self.close_input()
        except BaseException:
            self.close()
            raise

    # ---- the run's life ----

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def __del__(self) -> None:
        box = getattr(self, "_box", None)
        if box is not None and box.value is not None:
            self.close()

    def close(self) -> None:
        """Frees the run. One still going ends as a dropped run does: the
        abort is asked for and the relay's report awaited (its output handed
        on to the last handler with pass_on_during_abort, else dropped); a
        command that outlived the relay's wait (ABORT_TIMED_OUT: it ignores
        the interrupt, or lost it in its start-up) is then ended by force
        (kill()), and a relay still there after that is killed. A
        KeyboardInterrupt while it waits (a second Ctrl+C) ends the command
        by force at once (kill()) and is raised again once the run is freed,
        as is an exception raised by the handler (the rest of the output is
        then dropped). A second close() does nothing. In a forked process it
        only lets go of that process's copies (see Run)."""
        if not self._started_here():
            self._free()
            return
        self._refuse("close")
        with self._busy:
            stopped: Optional[BaseException] = None
            try:
                handle = self._box.value
                if handle is not None and self._result is None:
                    stopped = self._abort_and_wait(handle)
            finally:
                try:
                    self._free()
                finally:
                    if stopped is not None:
                        raise stopped

    # The relay's report after the abort, awaited here a pump at a time (as
    # the C call that frees a run would, for the same bound), so that a
    # signal gets through to Python while it waits.
    _DROPPED_RUN_WAIT = 6.0

    def _abort_and_wait(self, handle: int) -> Optional[BaseException]:
        lib.relay_request_abort(handle)
        handler = self._last_handler if self._pass_on_during_abort else None
        if handler is None:  # no one would see gathered output: there is no Result
            handler = _drop
        interrupted: Optional[BaseException] = None
        failed: Optional[BaseException] = None
        deadline = time.monotonic() + self._DROPPED_RUN_WAIT
        while True:
            try:
                if time.monotonic() >= deadline:
                    break
                if self._call(lib.relay_pump, "relay_pump", handle, handler, 100) == 1:
                    self._end_what_outlived_the_abort(handle)
                    break
            except KeyboardInterrupt as error:
                if interrupted is None:
                    interrupted = error
                    lib.relay_kill(handle)
            except Error:
                break
            except BaseException as error:  # noqa: BLE001 - the handler's, raised once the run is freed
                if failed is None:
                    failed = error
                handler = _drop
        return interrupted if interrupted is not None else failed

    @staticmethod
    def _end_what_outlived_the_abort(handle: int) -> None:
        """A closed run whose command was still there when the relay's wait
        ran out (it ignores the interrupt, or the interrupt reached it in a
        moment of its start-up where it is lost, as a Ctrl+C during the start
        can): no one is left to take the second stop, so it is taken here.
        An interrupt that cuts this short lands in the caller's loop, whose
        handler of it kills too."""
        outcome = _native.Outcome()
        known = lib.relay_get_outcome(handle, ctypes.byref(outcome)) >= 0
        if known and outcome.ending == Ending.ABORT_TIMED_OUT.value:
            lib.relay_kill(handle)

    def _free(self) -> None:
        handle = self._box.value
        if handle is None:
            return
        interrupted: Optional[BaseException] = None
        held: list = []
        try:
            # First: from here the run is this call's to free, and no abort()
            # or kill() takes it.
            self._box.value = None
            self._pollable = None
            held = _signals_to_hold()
            if held:
                signal.pthread_sigmask(signal.SIG_BLOCK, held)
            # One that took it before ends its single call first. In a
            # forked process those calls are the starter's threads', not
            # this process's.
            while self._in_flight and self._started_here():
                try:
                    time.sleep(0.0005)
                except BaseException as error:  # noqa: BLE001 - raised once the run is freed
                    if interrupted is None:
                        interrupted = error
        finally:
            try:
                # Never under a call that still uses the run: left unfreed
                # then, if an exception cut the wait short.
                if self._box.value is None and (not self._in_flight or not self._started_here()):
                    lib.relay_free(handle)
            finally:
                if held:
                    signal.pthread_sigmask(signal.SIG_UNBLOCK, held)
        if interrupted is not None:
            raise interrupted

    def abort(self) -> None:
        """Asks the relay to abort the command: an interrupt (abort_signal)
        to its process group (Ctrl+Break on Windows), acted on within about
        50 ms. From any thread, a signal handler and an on_output handler,
        at any moment: it takes no lock; it does nothing once the run is
        closed. wait() or pump() then report how the abort went."""
        token = object()
        try:
            self._in_flight.add(token)
            handle = self._box.value
            if handle is None:
                return
            self._check_process("abort")
            _raise_for(lib.relay_request_abort(handle), "relay_request_abort")
        finally:
            self._in_flight.discard(token)

    def kill(self, sig: Optional[int] = None) -> None:
        """The second stop, for an abort that timed out (a command that
        ignores the interrupt) or a caller that will not wait: ends the
        command and what it started by force, at once. POSIX: SIGKILL to the
        command's process group, or `sig` in its place (signal.SIGTERM
        for a command that cleans up on it; a number that is no signal is an
        Error), never to a group that may be another's; Windows: the job that
        the relay runs in (the relay too), whatever `sig` holds. From any
        thread (a GUI's Force Stop while another thread waits), a signal
        handler and an on_output handler; an Error once the run is closed.
        abort() is the way to stop a command."""
        token = object()
        try:
            self._in_flight.add(token)
            handle = self._box.value
            if handle is None:
                raise Error("relay: the run is closed")
            self._check_process("kill")
            if sig is None:
                _raise_for(lib.relay_kill(handle), "relay_kill")
            else:
                _raise_for(lib.relay_kill_signal(handle, int(sig)), "relay_kill_signal")
            if self._result is None:
                self._killed = True
        finally:
            self._in_flight.discard(token)

    # ---- output ----

    def pump(self, timeout: Optional[float] = 0, on_output: Optional[OutputHandler] = None) -> Optional[Result]:
        """Hands on what has arrived, waiting up to `timeout` seconds (None:
        no limit) for more, for the run's end or for abort_after's deadline.
        Returns None while the run goes on (something was handed on, the
        time ran out, or a signal arrived), and the Result once the run has
        ended and all its output is handed on (then on every call).
        on_output: this call's handler, in place of the Run's. An exception
        raised by the handler is raised here; the bytes of the call that
        raised count as handed on, and the next pump or wait goes on with
        the rest."""
        if self._result is not None:
            return self._result
        self._refuse("pump")
        with self._busy:
            handle = self._live()
            code = self._call(lib.relay_pump, "relay_pump", handle, on_output, _timeout_ms(timeout))
            return self._finish(handle) if code == 1 else None

    def wait(self, on_output: Optional[OutputHandler] = None) -> Result:
        """Hands on the output until the run has ended and returns its
        Result. on_output: this call's handler, in place of the Run's. A
        signal handler's exception (KeyboardInterrupt on Ctrl+C) is raised
        here as the signal arrives; leaving the Run then aborts the command."""
        while True:
            result = self.pump(None, on_output)
            if result is not None:
                return result

    @property
    def result(self) -> Optional[Result]:
        """The Result once wait() or pump() has seen the run's end; else None."""
        return self._result

    # ---- input ----

    def write_input(self, data: Union[bytes, bytearray, memoryview]) -> None:
        """With input=PIPE: feeds bytes to the command's standard input.
        Never blocks: what the pipe does not take at once is queued and
        written by pump() and wait() as the command reads. An Error without a
        piped input, after close_input(), or once the command's input has
        broken (the command closed it or ended)."""
        self._refuse("write_input")
        with self._busy:
            handle = self._live()
            chunk = bytes(data)
            _raise_for(lib.relay_write_input(handle, chunk, len(chunk)), "relay_write_input")

    def close_input(self) -> None:
        """With input=PIPE: ends the command's input once what is queued is written."""
        self._refuse("close_input")
        with self._busy:
            _raise_for(lib.relay_close_input(self._live()), "relay_close_input")

    # ---- event loops ----

    def fileno(self) -> int:
        """A descriptor that is readable exactly when pump(0) would make
        progress (output due, queued input the pipe can take, the run's end,
        abort_after's deadline), for selectors and asyncio's
        loop.add_reader. It belongs to the run: never close it; it is valid
        until close(), after which fileno() raises ValueError, as a closed
        file's does. POSIX only: on Windows an Error (a loop calls pump with
        a short timeout from a thread there)."""
        if self._box.value is None:
            raise ValueError("relay: fileno() of a closed run")
        if self._pollable is None:
            self._refuse("fileno")
            with self._busy:
                code = lib.relay_pollable(self._live())
                _raise_for(code, "relay_pollable")
                self._pollable = code
        else:
            self._check_process("fileno")
        return self._pollable

    # ---- inside ----

    def _started_here(self) -> bool:
        return os.getpid() == self._owner

    def _check_process(self, call: str) -> None:
        if not self._started_here():
            raise Error(
                f"relay: Run.{call}() in process {os.getpid()}, a fork of {self._owner}, which started the run: "
                "here the run can only be closed"
            )

    def _live(self) -> int:
        handle = self._box.value
        if handle is None:
            raise Error("relay: the run is closed")
        self._check_process("call")
        return handle

    def _refuse(self, call: str) -> None:
        """Refuses a call while the run is in use: from its on_output handler
        or a signal handler that interrupted it, or from another thread. The
        caller then takes the lock with `with` (whose acquiring no exception
        can come between and its release), so two threads that arrive at
        once take turns instead."""
        if self._delivery.thread == threading.get_ident():
            raise Error(f"relay: Run.{call}() called from an on_output handler, where only abort() and kill() may be")
        if self._busy.locked():
            raise Error(
                f"relay: Run.{call}() called while another thread uses the run, or the code a signal handler "
                "interrupted does (only abort() and kill() may be)"
            )

    def _call(self, function, name: str, handle: int, on_output: Optional[OutputHandler], timeout_ms: int) -> int:
        """Runs relay_pump with the handler; raises what the handler raised."""
        delivery = self._delivery
        delivery.handler = on_output if on_output is not None else self._on_output
        self._last_handler = delivery.handler
        delivery.error = None
        delivery.thread = threading.get_ident()
        try:
            code = function(handle, delivery.function, None, timeout_ms)
        finally:
            delivery.thread = None
            delivery.handler = None
        error, delivery.error = delivery.error, None
        if error is not None:
            raise error
        if code == _native.E_CALLBACK:
            # The handler never ran: an exception came as ctypes entered the
            # callback, and another unraisable hook took it.
            raise Error("relay: an exception (a signal handler's) came as the output handler was entered "
                        "and was given to sys.unraisablehook; the piece of output of that call is lost", code)
        _raise_for(code, name)
        return code

    def _finish(self, handle: int) -> Result:
        outcome = _native.Outcome()
        _raise_for(lib.relay_get_outcome(handle, ctypes.byref(outcome)), "relay_get_outcome")
        try:
            ending = Ending(outcome.ending)
        except ValueError:
            ending = Ending.UNEXPECTED
        self._result = Result(
            ending=ending,
            output=bytes(self._delivery.gathered) if self._collect else None,
            exit_code=outcome.command_exit_code if outcome.has_command_exit_code else None,
            signal=outcome.command_signal or None,
            status=outcome.status if outcome.status >= 0 else None,
            marker=outcome.marker if outcome.marker >= 0 else None,
            relay_exit_code=outcome.relay_exit_code if outcome.has_relay_exit_code else None,
            relay_signal=outcome.relay_signal or None,
            zero_byte=bool(outcome.zero_byte),
            launch_problem=_text(outcome.launch_problem) or None,
            relay_error=_text(outcome.relay_error),
            description=_text(lib.relay_describe(handle)),
            relay_killed=bool(outcome.relay_killed),
            command_group_ended=bool(outcome.command_group_ended),
            killed=self._killed,
        )
        self._delivery.gathered = bytearray()
        return self._result


def run(
    args: Union[Sequence[StrPath], str, bytes],
    *,
    cwd: Optional[StrPath] = None,
    env: Optional[Mapping[str, str]] = None,
    input: InputSpec = None,
    on_output: Optional[OutputHandler] = None,
    abort_after: Optional[float] = None,
    abort_signal: Optional[int] = None,
    gather: float = 0.002,
    no_terminal: bool = True,
    pass_on_during_abort: bool = False,
    read_available: bool = True,
    relay: Optional[StrPath] = None,
) -> Result:
    """Runs a command through the relay and returns its Result once it has
    ended; the options are those of Run. A command that cannot be started is
    a Result with Ending.LAUNCH_FAILED, not an exception; a failure of the
    parent side raises Error; an exception raised by on_output (or a
    KeyboardInterrupt, at any moment, the start included) is raised here
    once the command has been aborted. An abort that timed out (the command
    ignores the interrupt) leaves nothing running: what is left of the
    command is ended by force (kill()), and the Result says both, ending
    ABORT_TIMED_OUT and killed True.

        result = relay.run(["sh", "-c", "echo out; echo err >&2; exit 3"])
        result.output      # b"out\\nerr\\n"
        result.exit_code   # 3
    """
    if isinstance(input, _Input) and input is PIPE:
        raise ValueError("relay: run() cannot feed a PIPE; give the input as bytes, or use Run")
    started = Run(
        args,
        cwd=cwd,
        env=env,
        input=input,
        on_output=on_output,
        abort_after=abort_after,
        abort_signal=abort_signal,
        gather=gather,
        no_terminal=no_terminal,
        pass_on_during_abort=pass_on_during_abort,
        read_available=read_available,
        relay=relay,
    )
    # Not `with`: an interrupt that came as Run.__enter__ began would keep
    # the run alive in its traceback instead of ending it.
    try:
        result = started.wait()
        if result.ending is Ending.ABORT_TIMED_OUT:
            # The caller holds no Run to take the second stop: taken here,
            # as subprocess.run's timeout ends its command.
            started.kill()
            result = dataclasses.replace(
                result, killed=True, description=result.description + "; run() then ended it by force (kill())"
            )
        return result
    finally:
        started.close()
