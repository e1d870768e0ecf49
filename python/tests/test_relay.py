"""The Python package relay, through the real relay and real commands.

Runs against whichever relay package is importable: the build tree's
(ctest), a cmake --install (PYTHONPATH), or a pip install in a venv.
RELAY_TEST_PACKAGE_DIR, where set, names the folder the package must come
from, so that a test never passes on another copy.
"""

from __future__ import annotations

import asyncio
import hashlib
import os
import selectors
import signal
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

import relay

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


class PackageTest(unittest.TestCase):
    def test_package_comes_from_the_folder_under_test(self) -> None:
        expected = os.environ.get("RELAY_TEST_PACKAGE_DIR")
        if not expected:
            self.skipTest("RELAY_TEST_PACKAGE_DIR not set")
        self.assertEqual(Path(relay.__file__).resolve().parent, Path(expected).resolve())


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

    def test_a_string_is_the_command_line_as_it_is(self) -> None:
        line = relay.quote_command_line([PYTHON, "-c", "import sys; print(sys.argv[1:])", "a b", 'q"uote'])
        result = relay.run(line)
        self.assertEqual(result.output, b"['a b', 'q\"uote']\n", result.describe())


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


class MisuseTest(unittest.TestCase):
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
