// The one place that knows every kind of handle the layer gives out: a
// descriptor's number, or the address of the record of a child process.
#include "posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace posix_layer;

BOOL CloseHandle(HANDLE handle)
{
    if (ChildProcess* child = FindChild(handle)) {
        ReleaseChild(child);
        return TRUE;
    }
    if (close(DescriptorFromHandle(handle)) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    if (ChildProcess* child = FindChild(handle)) {
        return WaitForChild(child, milliseconds);
    }
    // A descriptor: signalled once readable.
    return WaitForDescriptor(DescriptorFromHandle(handle), POLLIN, milliseconds);
}

BOOL GetHandleInformation(HANDLE object, LPDWORD flags)
{
    if (FindChild(object) != NULL) {
        *flags = 0;
        return TRUE;
    }
    const int current = fcntl(DescriptorFromHandle(object), F_GETFD);
    if (current < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    *flags = (current & FD_CLOEXEC) ? 0 : HANDLE_FLAG_INHERIT;
    return TRUE;
}

BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags)
{
    // Inheritance is the one flag there is: close-on-exec, the other way round.
    if (mask != HANDLE_FLAG_INHERIT || FindChild(object) != NULL) {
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

HANDLE GetCurrentProcess(void)
{
    // The value Windows gives its pseudo-handle of the calling process.
    return INVALID_HANDLE_VALUE;
}

BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target, DWORD desiredAccess,
                     BOOL inheritHandle, DWORD options)
{
    // Descriptors of this process, with the same access: what the relay asks.
    (void)desiredAccess;
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess() ||
        options != DUPLICATE_SAME_ACCESS || FindChild(source) != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    const int copy = fcntl(DescriptorFromHandle(source), inheritHandle ? F_DUPFD : F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    *target = HandleFromDescriptor(copy);
    return TRUE;
}
