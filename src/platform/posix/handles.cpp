// Descriptors under Win32 names: pipes, byte I/O, closing, standard handles.
#include "posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// A write to an output channel whose reader has gone must fail, not kill the
// process, as it does on Windows. Children get SIGPIPE back at its default
// action when they are started.
struct BrokenPipesFail {
    BrokenPipesFail() { signal(SIGPIPE, SIG_IGN); }
} g_brokenPipesFail;

thread_local DWORD g_lastError = 0;

// read() and write() without the libc wrappers' thread-cancellation
// bookkeeping, which they do on every call once a process has a second
// thread (the relay's abort watch). The layer never cancels a thread; the
// byte path makes two of these calls per byte.
ssize_t RawRead(int fd, void* buffer, size_t count)
{
    return static_cast<ssize_t>(syscall(SYS_read, fd, buffer, count));
}

ssize_t RawWrite(int fd, const void* buffer, size_t count)
{
    return static_cast<ssize_t>(syscall(SYS_write, fd, buffer, count));
}

long long MillisecondsSince(const struct timespec& start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
}

} // namespace

namespace posix_layer {

void SetLastErrorFromErrno(int error)
{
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
    default: g_lastError = 0x20000000u | static_cast<DWORD>(error); break;
    }
}

int SettleDescriptor(int fd, bool inheritable)
{
    if (fd < 0) {
        return -1;
    }
    int settled = fd;
    if (fd <= STDERR_FILENO) {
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

DWORD WaitForDescriptor(int fd, short events, DWORD milliseconds)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int timeout = -1;
        if (milliseconds != INFINITE) {
            const long long left = static_cast<long long>(milliseconds) - MillisecondsSince(start);
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        struct pollfd watch = {fd, events, 0};
        const int ready = poll(&watch, 1, timeout);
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
    }
}

} // namespace posix_layer

using namespace posix_layer;

void PlatformZeroMemory(void* destination, SIZE_T length)
{
    memset(destination, 0, length);
}

DWORD GetLastError(void)
{
    return g_lastError;
}

BOOL CloseHandle(HANDLE handle)
{
    if (ChildProcess* child = FindChild(handle)) {
        ReleaseChild(child);
        return TRUE;
    }
    if (ThreadRecord* thread = FindThread(handle)) {
        ReleaseThread(thread);
        return TRUE;
    }
    if (close(DescriptorFromHandle(handle)) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size)
{
    (void)size; // the system's default is the only size a POSIX pipe is made with
    const bool inheritable = attributes != NULL && attributes->bInheritHandle;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const int readEnd = SettleDescriptor(ends[0], inheritable);
    if (readEnd < 0) {
        SetLastErrorFromErrno(errno);
        close(ends[1]);
        return FALSE;
    }
    const int writeEnd = SettleDescriptor(ends[1], inheritable);
    if (writeEnd < 0) {
        SetLastErrorFromErrno(errno);
        close(readEnd);
        return FALSE;
    }
    *readPipe = HandleFromDescriptor(readEnd);
    *writePipe = HandleFromDescriptor(writeEnd);
    return TRUE;
}

HANDLE GetStdHandle(DWORD which)
{
    switch (which) {
    case STD_INPUT_HANDLE: return HandleFromDescriptor(STDIN_FILENO);
    case STD_OUTPUT_HANDLE: return HandleFromDescriptor(STDOUT_FILENO);
    case STD_ERROR_HANDLE: return HandleFromDescriptor(STDERR_FILENO);
    default: return INVALID_HANDLE_VALUE;
    }
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    *bytesRead = 0;
    // A cancel noted before this read began was meant for an earlier moment.
    g_readCancelled = 0;
    ssize_t got = 0;
    for (;;) {
        got = RawRead(DescriptorFromHandle(file), buffer, bytesToRead);
        if (got >= 0 || errno != EINTR) {
            break;
        }
        if (g_readCancelled) {
            g_readCancelled = 0;
            SetLastErrorFromErrno(ECANCELED);
            return FALSE;
        }
    }
    if (got < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // End of file on a pipe: Windows fails the read with ERROR_BROKEN_PIPE once
    // every write end is closed, and a read that succeeds with no byte means a
    // zero-length write. Keep that distinction.
    if (got == 0 && bytesToRead > 0) {
        SetLastErrorFromErrno(EPIPE);
        return FALSE;
    }
    *bytesRead = static_cast<DWORD>(got);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    *bytesWritten = 0;
    const int fd = DescriptorFromHandle(file);
    ssize_t put = 0;
    for (;;) {
        put = RawWrite(fd, buffer, bytesToWrite);
        if (put >= 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
        // A non-blocking descriptor that is full: wait until it takes the
        // bytes, as a write to a full Windows pipe does. Only a real failure
        // (the reader gone, an I/O error) fails the write.
        if (errno == EAGAIN && WaitForDescriptor(fd, POLLOUT, INFINITE) == WAIT_FAILED) {
            return FALSE;
        }
    }
    if (put < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    *bytesWritten = static_cast<DWORD>(put);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    // Pipes and terminals hold nothing to flush (EINVAL); files are synced.
    if (fsync(DescriptorFromHandle(file)) != 0 && errno != EINVAL && errno != EROFS) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags)
{
    // Inheritance is the one flag there is: close-on-exec, the other way round.
    if (mask != HANDLE_FLAG_INHERIT) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    const int fd = DescriptorFromHandle(object);
    const int current = fcntl(fd, F_GETFD);
    if (current < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    const int wanted = (flags & HANDLE_FLAG_INHERIT) ? (current & ~FD_CLOEXEC) : (current | FD_CLOEXEC);
    if (fcntl(fd, F_SETFD, wanted) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
