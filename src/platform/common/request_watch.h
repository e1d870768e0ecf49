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
//
// WatchParent, called before the child is started, names the process that
// started the relay (POSIX: its process id; Windows: an inherited handle on it
// with SYNCHRONIZE and PROCESS_QUERY_LIMITED_INFORMATION access, which the
// relay's children do not inherit): once that process has ended, the watch
// takes it as the request, for good, and IsParentGone says so. A parent that
// had already ended when the watch began is noticed at the first look. A
// value that names no such process is not watched: returns FALSE.
// LookAtParent looks at once, watch or no watch: it returns whether the
// watched parent has ended (for good, as IsParentGone does from then on);
// FALSE where no parent is watched.
#ifndef RELAY_REQUEST_WATCH_H
#define RELAY_REQUEST_WATCH_H

BOOL WatchParent(DWORD_PTR parent);
BOOL StartRequestWatch(const volatile BYTE* watched, BYTE request, DWORD intervalMs);
BOOL IsParentGone(void);
BOOL LookAtParent(void);
void StopRequestWatch(void);

#endif
