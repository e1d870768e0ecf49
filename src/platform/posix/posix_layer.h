// Internals shared by the files of the POSIX layer.
#ifndef RELAY_POSIX_LAYER_H
#define RELAY_POSIX_LAYER_H

#include "relay_platform.h"

#include <signal.h>
#include <sys/types.h>

namespace posix_layer {

inline HANDLE HandleFromDescriptor(int fd)
{
    return reinterpret_cast<HANDLE>(static_cast<INT_PTR>(fd));
}

inline int DescriptorFromHandle(HANDLE handle)
{
    return static_cast<int>(reinterpret_cast<INT_PTR>(handle));
}

// Set by the cancel signal's handler; ReadFile clears it before each read.
extern volatile sig_atomic_t g_readCancelled;

// Records errno as the thread's last error, in Win32 terms where one fits.
void SetLastErrorFromErrno(int error);

// Moves a new descriptor above 0, 1 and 2, so that it is never mistaken for
// the null handle or for a standard stream, and sets close-on-exec unless it
// is to be inherited. Returns the descriptor, or -1 with errno set.
int SettleDescriptor(int fd, bool inheritable);

// The layer's record of a started child; a process handle is its address.
struct ChildProcess {
    pid_t pid;
    int pidfd; // -1 where the kernel offers no pidfd
    bool inUse;
};

ChildProcess* FindChild(HANDLE handle);
void ReleaseChild(ChildProcess* child);

// The layer's record of a thread: one it started, or the caller's own.
struct ThreadRecord;
ThreadRecord* FindThread(HANDLE handle);
void ReleaseThread(ThreadRecord* thread);
DWORD JoinThread(ThreadRecord* thread, DWORD milliseconds);

// Waits up to `milliseconds` (or INFINITE) for `events` on a descriptor,
// through interruptions: WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForDescriptor(int fd, short events, DWORD milliseconds);

} // namespace posix_layer

#endif
