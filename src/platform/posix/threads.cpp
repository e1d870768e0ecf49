// Threads, events and the cancel of a blocked read, under Win32 names.
//
// A cancel is a signal sent to the thread: its handler does nothing but note
// it, and it is installed without SA_RESTART, so a read() the thread is
// blocked in fails with EINTR, which ReadFile turns into
// ERROR_OPERATION_ABORTED. A signal that arrives while the thread is not in
// a read is lost, as a Windows cancel with no pending I/O is.
#include "posix_layer.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace posix_layer {

struct ThreadRecord {
    pthread_t thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    bool started; // by CreateThread, so it must be joined or detached
    bool joined;
    bool inUse;
};

volatile sig_atomic_t g_readCancelled = 0;

} // namespace posix_layer

namespace {

// SIGURG is ignored by default, so a stray one sent from outside does no
// harm before the handler is installed; after it, it is a spurious cancel,
// which the relay reads again after.
#define CANCEL_SIGNAL SIGURG

posix_layer::ThreadRecord g_threads[4];

extern "C" void NoteCancel(int)
{
    posix_layer::g_readCancelled = 1;
}

struct CancelHandler {
    CancelHandler()
    {
        struct sigaction action;
        action.sa_handler = NoteCancel;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0; // no SA_RESTART: the blocked read must return
        sigaction(CANCEL_SIGNAL, &action, NULL);
    }
} g_cancelHandler;

// A cleared record for a new thread handle, or NULL with the error set when
// all are taken.
posix_layer::ThreadRecord* FreeRecord(void)
{
    for (posix_layer::ThreadRecord& record : g_threads) {
        if (!record.inUse) {
            record = posix_layer::ThreadRecord();
            return &record;
        }
    }
    posix_layer::SetLastErrorFromErrno(EAGAIN);
    return NULL;
}

void* StartThread(void* argument)
{
    const posix_layer::ThreadRecord* record = static_cast<const posix_layer::ThreadRecord*>(argument);
    record->routine(record->parameter);
    return NULL;
}

} // namespace

namespace posix_layer {

ThreadRecord* FindThread(HANDLE handle)
{
    for (ThreadRecord& record : g_threads) {
        if (record.inUse && handle == static_cast<HANDLE>(&record)) {
            return &record;
        }
    }
    return NULL;
}

void ReleaseThread(ThreadRecord* thread)
{
    if (thread->started && !thread->joined) {
        pthread_detach(thread->thread);
    }
    thread->inUse = false;
}

DWORD JoinThread(ThreadRecord* thread, DWORD milliseconds)
{
    if (!thread->started || milliseconds != INFINITE) {
        SetLastErrorFromErrno(EINVAL);
        return WAIT_FAILED;
    }
    if (!thread->joined) {
        const int error = pthread_join(thread->thread, NULL);
        if (error != 0) {
            SetLastErrorFromErrno(error);
            return WAIT_FAILED;
        }
        thread->joined = true;
    }
    return WAIT_OBJECT_0;
}

} // namespace posix_layer

using namespace posix_layer;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    if (!manualReset || initialState || name != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return NULL;
    }
    const bool inheritable = attributes != NULL && attributes->bInheritHandle;
    const int fd = SettleDescriptor(eventfd(0, EFD_CLOEXEC), inheritable);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);
        return NULL;
    }
    return HandleFromDescriptor(fd);
}

BOOL SetEvent(HANDLE event)
{
    const uint64_t one = 1;
    ssize_t put = 0;
    do {
        put = write(DescriptorFromHandle(event), &one, sizeof(one));
    } while (put < 0 && errno == EINTR);
    if (put != static_cast<ssize_t>(sizeof(one))) {
        SetLastErrorFromErrno(put < 0 ? errno : EIO);
        return FALSE;
    }
    return TRUE;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, LPDWORD threadId)
{
    (void)attributes;
    if (creationFlags != 0) {
        SetLastErrorFromErrno(EINVAL);
        return NULL;
    }
    ThreadRecord* record = FreeRecord();
    if (record == NULL) {
        return NULL;
    }
    record->routine = startAddress;
    record->parameter = parameter;
    pthread_attr_t threadAttributes;
    int error = pthread_attr_init(&threadAttributes);
    if (error == 0 && stackSize != 0) {
        const SIZE_T least = static_cast<SIZE_T>(PTHREAD_STACK_MIN);
        error = pthread_attr_setstacksize(&threadAttributes, stackSize < least ? least : stackSize);
    }
    if (error == 0) {
        // The thread takes no signal of the relay's: a cancel is meant for the
        // thread it names, never for this one.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        error = pthread_create(&record->thread, &threadAttributes, StartThread, record);
        pthread_sigmask(SIG_SETMASK, &previous, NULL);
    }
    pthread_attr_destroy(&threadAttributes);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return NULL;
    }
    record->started = true;
    record->inUse = true;
    if (threadId != NULL) {
        *threadId = 0;
    }
    return static_cast<HANDLE>(record);
}

DWORD GetCurrentThreadId(void)
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId)
{
    // Only the calling thread can be named: POSIX has no handle on another
    // thread by its id.
    (void)desiredAccess;
    if (inheritHandle || threadId != GetCurrentThreadId()) {
        SetLastErrorFromErrno(EINVAL);
        return NULL;
    }
    ThreadRecord* record = FreeRecord();
    if (record == NULL) {
        return NULL;
    }
    record->thread = pthread_self();
    record->inUse = true;
    return static_cast<HANDLE>(record);
}

BOOL CancelSynchronousIo(HANDLE thread)
{
    const ThreadRecord* record = FindThread(thread);
    if (record == NULL) {
        SetLastErrorFromErrno(EBADF);
        return FALSE;
    }
    const int error = pthread_kill(record->thread, CANCEL_SIGNAL);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    return TRUE;
}
