// File mapping under Win32 names: a named POSIX shared-memory object stands for
// the named file-mapping object, and the layer keeps the extent of each view
// it maps, since POSIX cannot be asked for it afterwards.
#include "posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define FILE_MAP_WRITE_BIT 0x0002u

struct MappedView {
    void* address;
    size_t size;
};

MappedView g_views[4];

// The record of the view at `address`; NULL finds a free record.
MappedView* FindView(LPCVOID address)
{
    for (MappedView& view : g_views) {
        if (view.address == address) {
            return &view;
        }
    }
    return NULL;
}

} // namespace

using namespace posix_layer;

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name)
{
    const int flags = (desiredAccess & FILE_MAP_WRITE_BIT) ? O_RDWR : O_RDONLY;
    const int fd = SettleDescriptor(shm_open(name, flags | O_CLOEXEC, 0), inheritHandle != FALSE);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return NULL;
    }
    // A Windows name in a session's namespace is the session's; a POSIX
    // shared-memory name is anyone's, and whoever can write the object can
    // write the command the relay runs, as the relay's user. Only an object
    // of the relay's own (effective) user that neither its group nor others
    // may write is taken; any other is refused as one that does not exist
    // would be, before the relay has written a byte of it.
    struct stat status;
    int error = 0;
    if (fstat(fd, &status) != 0) {
        error = errno;
    } else if (status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        error = EACCES;
    }
    if (error != 0) {
        close(fd);
        SetLastErrorFromErrno(error);
        return NULL;
    }
    return HandleFromDescriptor(fd);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytesToMap)
{
    if (offsetHigh != 0 || offsetLow != 0) {
        SetLastErrorFromErrno(EINVAL);
        return NULL;
    }
    MappedView* slot = FindView(NULL);
    if (slot == NULL) {
        SetLastErrorFromErrno(ENOMEM);
        return NULL;
    }
    const int fd = DescriptorFromHandle(mapping);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        SetLastErrorFromErrno(errno);
        return NULL;
    }
    // Length 0 maps the whole object; an empty object cannot be mapped.
    const size_t objectSize = static_cast<size_t>(status.st_size);
    const size_t size = bytesToMap == 0 ? objectSize : bytesToMap;
    if (size == 0 || size > objectSize) {
        SetLastErrorFromErrno(EINVAL);
        return NULL;
    }
    const int protection = (desiredAccess & FILE_MAP_WRITE_BIT) ? PROT_READ | PROT_WRITE : PROT_READ;
    void* address = mmap(NULL, size, protection, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        SetLastErrorFromErrno(errno);
        return NULL;
    }
    slot->address = address;
    slot->size = size;
    return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress)
{
    MappedView* view = baseAddress == NULL ? NULL : FindView(baseAddress);
    if (view == NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    const int result = munmap(view->address, view->size);
    view->address = NULL;
    view->size = 0;
    if (result != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

// Answers for the views this layer mapped: the region from the view's base to
// the end of the object, the part of it that may be read.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length)
{
    if (length < sizeof(*buffer)) {
        SetLastErrorFromErrno(EINVAL);
        return 0;
    }
    const MappedView* view = address == NULL ? NULL : FindView(address);
    if (view == NULL) {
        SetLastErrorFromErrno(EINVAL);
        return 0;
    }
    buffer->BaseAddress = view->address;
    buffer->AllocationBase = view->address;
    buffer->AllocationProtect = PAGE_READWRITE;
    buffer->RegionSize = view->size;
    buffer->State = MEM_COMMIT;
    buffer->Protect = PAGE_READWRITE;
    buffer->Type = MEM_MAPPED;
    return sizeof(*buffer);
}

namespace posix_layer {

bool IsInMappedView(const void* address)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    for (const MappedView& view : g_views) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(view.address);
        if (view.address != NULL && at >= start && at - start < view.size) {
            return true;
        }
    }
    return false;
}

} // namespace posix_layer

BOOL RemoveMappingName(LPCSTR name)
{
    if (shm_unlink(name) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
