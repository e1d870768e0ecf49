// Internals shared by the files of the POSIX layer.
#ifndef RELAY_POSIX_LAYER_H
#define RELAY_POSIX_LAYER_H

#include "relay_platform.h"

#include <signal.h>
#include <sys/types.h>
#include <time.h>

namespace posix_layer {

// basics.cpp: what every file of the layer uses.

inline HANDLE HandleFromDescriptor(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd));
}

inline int DescriptorFromHandle(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<INT_PTR>(handle));
}

// Set by the request watch's signal while the watched byte holds the request:
// a read, write or wait interrupted then gives way.
extern volatile sig_atomic_t g_requestSeen;

// Records errno as the thread's last error, in Win32 terms where one fits.
void SetLastErrorFromErrno(int error);

// Moves a new descriptor above 0, 1 and 2, so that it is never mistaken for
// the null handle or for a standard stream, and sets close-on-exec unless it
// is to be inherited. Returns the descriptor, or -1 with errno set.
int SettleDescriptor(int fd, bool inheritable);

// Waits up to `milliseconds` (or INFINITE) for `events` on a descriptor:
// WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED (with ERROR_OPERATION_ABORTED
// where the wait gave way to the request watch).
DWORD WaitForDescriptor(int fd, short events, DWORD milliseconds);

long long MillisecondsSince(const struct timespec& start);

// process.cpp: the layer's record of a started child; a process handle is its
// address.
struct ChildProcess;
ChildProcess* FindChild(HANDLE handle);
void ReleaseChild(ChildProcess* child);
DWORD WaitForChild(ChildProcess* child, DWORD milliseconds);
// Reaps every child that has ended (waiting a moment for one whose output has
// just ended); a child still running is left as it is.
void ReapEndedChildren(void);
// For a signal handler (async-signal-safe calls only): SIGKILL to the process
// group of every child not yet reaped, whose number is still the child's; and
// the reaping of each of them that ends within `milliseconds` (without a
// pidfd, of each that has ended at the one look).
void EndChildGroupsAtOnce(void);
void ReapChildrenAtOnce(DWORD milliseconds);

// mapping.cpp: whether `address` lies in a view the layer has mapped (and
// not unmapped since). Async-signal-safe.
bool IsInMappedView(const void* address);

} // namespace posix_layer

#endif
