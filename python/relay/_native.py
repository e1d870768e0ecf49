"""The C interface of librelay (include/relay/relay.h), declared for ctypes.

The shared library and the relay are found beside this package's files:
librelay.so.0 and relay (relay.dll and relay.exe on Windows). A package
installed by the system's package manager has neither beside it: it loads the
system's librelay.so.0 through the dynamic loader, and that library runs the
relay that came with it.
"""

from __future__ import annotations

import ctypes
import os
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

if sys.platform == "win32":
    LIBRARY_NAME = "relay.dll"
    RELAY_NAME = "relay.exe"
elif sys.platform == "darwin":
    LIBRARY_NAME = "librelay.0.dylib"
    RELAY_NAME = "relay"
else:
    LIBRARY_NAME = "librelay.so.0"
    RELAY_NAME = "relay"

LIBRARY_PATH = HERE / LIBRARY_NAME
RELAY_PATH = HERE / RELAY_NAME
# What is loaded: the library beside us, else (POSIX: a distribution's
# package) the system's by its name. Not on Windows, where a bare name is
# looked for in the program's directory and the system's, and could load
# some other program's relay.dll: the one beside us it must be.
LIBRARY = (
    os.fspath(LIBRARY_PATH)
    if LIBRARY_PATH.exists() or sys.platform == "win32"
    else LIBRARY_NAME
)

# Results (RELAY_OK, RELAY_E_...).
OK = 0
E_INVALID = -1
E_FAILED = -2
E_CALLBACK = -3
E_STATE = -4
E_NOMEM = -5
E_UNSUPPORTED = -6
E_INTERNAL = -7

INPUT_NULL = 0
INPUT_INHERIT = 1
INPUT_PIPE = 2
INPUT_CLOSED = 3

# The version of relay_options (and relay_outcome) mirrored here. A library
# whose relay_options_init gives an older one is refused at import: it would
# leave abort_after, abort_signal and read_available undone.
OPTIONS_VERSION = 2

# With the extension record (which the library always writes) the relay takes
# a command line this long: bytes on POSIX, UTF-16 characters on Windows
# (RELAY_RECORD_COMMAND_LIMIT).
COMMAND_LIMIT = 32767 if sys.platform == "win32" else 262144


class Options(ctypes.Structure):
    """struct relay_options."""

    _fields_ = [
        ("version", ctypes.c_uint),
        ("relay", ctypes.c_char_p),
        ("command_line", ctypes.c_char_p),
        ("working_directory", ctypes.c_char_p),
        ("environment", ctypes.POINTER(ctypes.c_char_p)),
        ("input", ctypes.c_int),
        ("gather_us", ctypes.c_int64),
        ("own_process_group", ctypes.c_int),
        ("no_terminal", ctypes.c_int),
        ("own_console", ctypes.c_int),
        ("abort_when_parent_gone", ctypes.c_int),
        ("pass_on_during_abort", ctypes.c_int),
        # Version 2: taken from the reserved room, so the struct keeps its
        # size (144 bytes on x86-64; 120 on 32-bit Windows, where the int64
        # after abort_signal is 8-aligned there too).
        ("read_available", ctypes.c_int),
        ("abort_signal", ctypes.c_int),
        ("abort_after_ms", ctypes.c_int64),
        ("reserved", ctypes.c_ubyte * 48),
    ]


class Outcome(ctypes.Structure):
    """struct relay_outcome."""

    _fields_ = [
        ("ending", ctypes.c_int),
        ("status", ctypes.c_int),
        ("marker", ctypes.c_int),
        ("has_command_exit_code", ctypes.c_int),
        ("command_exit_code", ctypes.c_uint32),
        ("command_signal", ctypes.c_int),
        ("has_relay_exit_code", ctypes.c_int),
        ("relay_exit_code", ctypes.c_uint32),
        ("relay_signal", ctypes.c_int),
        ("zero_byte", ctypes.c_int),
        ("launch_problem", ctypes.c_char_p),
        ("relay_error", ctypes.c_char_p),
        ("command_state", ctypes.c_int),
        # Version 2, from the reserved room.
        ("relay_killed", ctypes.c_int),
        ("command_group_ended", ctypes.c_int),
        ("reserved", ctypes.c_ubyte * 52),
    ]


# int (*relay_output_fn)(void* user, const char* bytes, size_t count).
# The bytes come as a plain pointer: c_char_p would stop at a zero byte.
OUTPUT_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t)


def _load() -> ctypes.CDLL:
    try:
        library = ctypes.CDLL(LIBRARY)
    except OSError as error:
        raise ImportError(f"relay: cannot load the shared library {LIBRARY}: {error}") from error
    handle = ctypes.c_void_p
    declarations = {
        "relay_last_error": (ctypes.c_char_p, []),
        "relay_options_init": (ctypes.c_int, [ctypes.POINTER(Options)]),
        "relay_start": (ctypes.c_int, [ctypes.POINTER(Options), ctypes.POINTER(handle)]),
        "relay_pump": (ctypes.c_int, [handle, OUTPUT_FN, ctypes.c_void_p, ctypes.c_int]),
        "relay_wait": (ctypes.c_int, [handle, OUTPUT_FN, ctypes.c_void_p]),
        "relay_request_abort": (ctypes.c_int, [handle]),
        "relay_kill": (ctypes.c_int, [handle]),
        "relay_kill_signal": (ctypes.c_int, [handle, ctypes.c_int]),
        "relay_write_input": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_size_t]),
        "relay_close_input": (ctypes.c_int, [handle]),
        "relay_get_outcome": (ctypes.c_int, [handle, ctypes.POINTER(Outcome)]),
        "relay_describe": (ctypes.c_char_p, [handle]),
        "relay_pollable": (ctypes.c_int, [handle]),
        "relay_free": (None, [handle]),
        "relay_quote_command_line": (
            ctypes.c_int,
            [ctypes.POINTER(ctypes.c_char_p), ctypes.c_char_p, ctypes.c_size_t],
        ),
    }
    for name, (result, arguments) in declarations.items():
        function = getattr(library, name)
        function.restype = result
        function.argtypes = arguments
    return library


lib = _load()


def _check_version() -> None:
    options = Options()
    lib.relay_options_init(ctypes.byref(options))
    if options.version < OPTIONS_VERSION:
        raise ImportError(
            f"relay: the shared library {LIBRARY} is older than this package "
            f"(relay_options version {options.version}, the package needs {OPTIONS_VERSION})"
        )


_check_version()


def last_error() -> str:
    """relay_last_error(): this thread's last failure, in words."""
    text = lib.relay_last_error()
    return text.decode("utf-8", "replace") if text else ""
