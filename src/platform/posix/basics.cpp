// What every file of the POSIX layer uses: the last error, new descriptors
// settled clear of the standard slots, and a wait on a descriptor.
#include "posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace {

thread_local DWORD g_lastError = 0;
// Set together with g_lastError from one errno value, so the two always describe the same failure
// of the calling thread.
thread_local int g_lastErrno = 0;

} // namespace

namespace posix_layer {

// Once non-zero, a wait, read or write that a signal interrupts gives way instead of starting
// over.
volatile sig_atomic_t g_requestSeen = 0;

void SetLastErrorFromErrno(int error)
{
    g_lastErrno = error;
    switch (error) {
    case ENOENT: g_lastError = ERROR_FILE_NOT_FOUND; break;
    case EACCES:
    case EPERM: g_lastError = ERROR_ACCESS_DENIED; break;
    case EBADF: g_lastError = ERROR_INVALID_HANDLE; break;
    case ENOMEM: g_lastError = ERROR_NOT_ENOUGH_MEMORY; break;
    case EPIPE: g_lastError = ERROR_BROKEN_PIPE; break;
    case ENOEXEC: g_lastError = ERROR_BAD_EXE_FORMAT; break;
    case EINVAL: g_lastError = ERROR_INVALID_PARAMETER; break;
    case ECANCELED: g_lastError = ERROR_OPERATION_ABORTED; break;
    case ENOBUFS: g_lastError = ERROR_INSUFFICIENT_BUFFER; break;
    // Bit 29 marks application-defined codes in Win32, so an errno without a translation keeps its
    // number and matches no system code: 5 becomes 0x20000005.
    default: g_lastError = 0x20000000u | static_cast<DWORD>(error); break;
    }
}

// Takes over fd: on failure it is already closed, -1 comes back and errno still tells the reason,
// so the caller must not close it again.
int SettleDescriptor(int fd, bool inheritable)
{
    if (fd < 0) {
        return -1;
    }
    int settled = fd;
    if (fd <= STDERR_FILENO) {
        // The duplicate gets the lowest free number from 3 up, and the choice of command already
        // settles whether it survives an exec.
        settled = fcntl(fd, inheritable ? F_DUPFD : F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int error = errno;
        close(fd);
        errno = error;
        return settled;
    }
    const int flags = fcntl(settled, F_GETFD);
    if (flags < 0 || fcntl(settled, F_SETFD, inheritable ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC)) < 0) {
        const int error = errno;
        close(settled);
        errno = error;
        return -1;
    }
    return settled;
}

long long MillisecondsSince(const struct timespec& start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000 - 800
    // = 200.
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

DWORD WaitForDescriptor(int fd, short events, DWORD milliseconds)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            // Worked out anew each round, so that interruptions do not stretch the wait beyond its
            // limit.
            const long long left = static_cast<long long>(milliseconds) - MillisecondsSince(start);
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd watch = {fd, events, 0};
        const int ready = poll(&watch, 1, timeout);
        // A hang-up or an error also counts as ready; the read or write that follows reports it.
        if (ready > 0) {
            return WAIT_OBJECT_0;
        }
        if (ready == 0) {
            return WAIT_TIMEOUT;
        }
        if (errno != EINTR) {
            SetLastErrorFromErrno(errno);
            return WAIT_FAILED;
        }
        if (g_requestSeen) {
            SetLastErrorFromErrno(ECANCELED);
            return WAIT_FAILED;
        }
    }
}

} // namespace posix_layer

void PlatformZeroMemory(void* destination, SIZE_T length)
{
    memset(destination, 0, length);
}

DWORD GetLastError(void)
{
    return g_lastError;
}

DWORD GetLastSystemError(void)
{
    return static_cast<DWORD>(g_lastErrno);
}

DWORD GetTickCount(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast wraps the count about every 49.7 days, so only unsigned differences between two
    // ticks are meaningful.
    return static_cast<DWORD>(static_cast<unsigned long long>(now.tv_sec) * 1000ull +
                              static_cast<unsigned long long>(now.tv_nsec) / 1000000ull);
}
