// On Windows the relay reaches the system through <windows.h> itself, and a
// watch of ours for the abort request.
#ifndef RELAY_PLATFORM_H
#define RELAY_PLATFORM_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// Not a Win32 name: the most bytes that one WriteFile may carry where it may
// give way to the request watch and the relay must know which bytes went. A
// synchronous write that CancelSynchronousIo cuts short need not say how much
// of it went: one byte at a time, which either went or did not.
#define WATCHED_WRITE_LIMIT 1u

// Not a Win32 name: the most bytes of the command text that one character of
// the system's command line may take. A UTF-8 text becomes UTF-16, where a
// character of three bytes is one unit and one of four bytes two.
#define COMMAND_TEXT_BYTES_PER_CHARACTER 3u

#include "block_fault.h"
#include "child_ending.h"
#include "mapping_name.h"
#include "request_watch.h"

#endif
