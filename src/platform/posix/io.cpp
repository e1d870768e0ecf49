// Byte I/O under Win32 names: pipes, reads and writes, the standard handles,
// the null device. A read, write or wait that is interrupted goes on, unless
// the request watch has seen the request: then it gives way.
#include "posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// read() and write() as straight system calls, without the libc wrappers'
// thread-cancellation bookkeeping: the layer never cancels a thread, and the
// byte path makes two of these calls per byte.
ssize_t RawRead(int fd, void* buffer, size_t count)
{
    return static_cast<ssize_t>(syscall(SYS_read, fd, buffer, count));
}

ssize_t RawWrite(int fd, const void* buffer, size_t count)
{
    return static_cast<ssize_t>(syscall(SYS_write, fd, buffer, count));
}

// The relay's standard input, as Windows keeps it: a handle in a table, not a
// slot. The first time it is asked for, descriptor 0 is moved to a number of
// its own and the null device takes its place (where the relay was started
// with no standard input, the slot stays free: the layer never puts a
// descriptor of its own there), so that the relay can give the child the only
// copy and keep none (see SetStdHandle).
bool g_inputTaken = false;
HANDLE g_input = NULL;

HANDLE TakeStandardInput()
{
    g_inputTaken = true;
    const int moved = fcntl(STDIN_FILENO, F_DUPFD, STDERR_FILENO + 1);
    if (moved < 0) {
        return NULL; // the relay was started with no standard input
    }
    const int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul >= 0) {
        dup2(nul, STDIN_FILENO);
        close(nul);
    } else {
        close(STDIN_FILENO);
    }
    return posix_layer::HandleFromDescriptor(moved);
}

} // namespace

using namespace posix_layer;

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
    case STD_INPUT_HANDLE: return g_inputTaken ? g_input : (g_input = TakeStandardInput());
    case STD_OUTPUT_HANDLE: return HandleFromDescriptor(STDOUT_FILENO);
    case STD_ERROR_HANDLE: return HandleFromDescriptor(STDERR_FILENO);
    default: return INVALID_HANDLE_VALUE;
    }
}

BOOL SetStdHandle(DWORD which, HANDLE handle)
{
    // Only the standard input is a handle of its own here.
    if (which != STD_INPUT_HANDLE) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    g_inputTaken = true;
    g_input = handle;
    return TRUE;
}

HANDLE CreateFileA(LPCSTR name, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile)
{
    (void)shareMode;
    (void)flagsAndAttributes;
    if (strcmp(name, "NUL") != 0 || creationDisposition != OPEN_EXISTING || templateFile != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    const bool inheritable = attributes != NULL && attributes->bInheritHandle;
    const int mode = desiredAccess == GENERIC_READ ? O_RDONLY : O_RDWR;
    const int fd = SettleDescriptor(open("/dev/null", mode | O_CLOEXEC), inheritable);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    return HandleFromDescriptor(fd);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped)
{
    (void)overlapped;
    *bytesRead = 0;
    ssize_t got = 0;
    const int fd = DescriptorFromHandle(file);
    for (;;) {
        got = RawRead(fd, buffer, bytesToRead);
        if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
            break;
        }
        if (errno == EINTR && g_requestSeen) {
            SetLastErrorFromErrno(ECANCELED);
            return FALSE;
        }
        // A non-blocking descriptor with nothing in it: wait until it has
        // something, as a read of a Windows pipe does (or the request comes).
        if (errno == EAGAIN && WaitForDescriptor(fd, POLLIN, INFINITE) == WAIT_FAILED) {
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
        if (errno == EINTR && g_requestSeen) {
            SetLastErrorFromErrno(ECANCELED);
            return FALSE;
        }
        // A non-blocking descriptor that is full: wait until it takes the
        // bytes, as a write to a full Windows pipe does. Only a real failure
        // (the reader gone, an I/O error) or the request fails the write.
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

BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage)
{
    // Only how much there is to read: the layer peeks at no bytes.
    if (buffer != NULL || bufferSize != 0 || bytesRead != NULL || bytesLeftThisMessage != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    int available = 0;
    if (ioctl(DescriptorFromHandle(pipe), FIONREAD, &available) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (totalBytesAvail != NULL) {
        *totalBytesAvail = available > 0 ? static_cast<DWORD>(available) : 0;
    }
    return TRUE;
}
