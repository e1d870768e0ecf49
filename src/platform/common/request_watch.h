// Not a Win32 service: the relay's watch for the abort request, which each
// platform builds from its own means (a thread that cancels the relay's I/O on
// Windows, an interval timer whose signal interrupts it on POSIX systems).
//
// From StartRequestWatch on, the platform looks at the byte `watched` every
// `intervalMs` milliseconds. While it holds `request`, a ReadFile or WriteFile
// that the calling thread is blocked in gives way within about one interval
// and fails with ERROR_OPERATION_ABORTED; the byte of a write that gave way is
// not written. A read or write that need not wait completes as always, and
// nothing gives way while the byte holds anything else. StopRequestWatch
// ends the watch before the byte's memory goes; afterwards no I/O gives way.
// Returns FALSE where no watch can be had: the run goes on without it.
#ifndef RELAY_REQUEST_WATCH_H
#define RELAY_REQUEST_WATCH_H

BOOL StartRequestWatch(const volatile BYTE* watched, BYTE request, DWORD intervalMs);
void StopRequestWatch(void);

#endif
