// Processes and console control under Win32 names. A child is started with
// posix_spawn; a process group stands for a console process group, and a
// signal (SIGINT unless the relay chose another) for the console's Ctrl+C and
// Ctrl+Break.
#include "posix_layer.h"
#include "relay/protocol.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

// The longest command line the layer splits, in fixed buffers: what the
// relay takes with a record (RELAY_RECORD_COMMAND_LIMIT), and its zero byte.
// A word takes at least one byte and a blank after it. The system's own
// bounds stand beyond these (Linux: 128 KiB for one word, MAX_ARG_STRLEN, and
// the words with the environment within ARG_MAX): a command line they refuse
// fails to start with E2BIG.
#define COMMAND_LINE_LIMIT (RELAY_RECORD_COMMAND_LIMIT + 1)
#define WORD_LIMIT (COMMAND_LINE_LIMIT / 2 + 1)

char g_wordText[COMMAND_LINE_LIMIT];
char* g_words[WORD_LIMIT + 1];

// A program that is a text without a "#!" line, run by the shell as execvp
// runs it: the shell, the file's path, then the words after the program's.
#define SHELL_PATH "/bin/sh"
char g_programPath[PATH_MAX + 2];
char* g_shellWords[WORD_LIMIT + 2];

// The signal that stands for the console's interrupt.
int g_interruptSignal = SIGINT;

} // namespace

namespace posix_layer {

struct ChildProcess {
    pid_t pid;
    int pidfd; // -1 where the kernel offers no pidfd
    bool inUse;
    bool reaped;                  // waited for: its number may be another's now
    bool interrupted;             // its group was sent the interrupt
    struct timespec continuedAt; // when its group was last continued
};

} // namespace posix_layer

namespace {

posix_layer::ChildProcess g_children[4];

// waitid on the child, taken again where a signal interrupts it (the
// request watch's tick, even with WNOHANG): an interrupted look has learnt
// nothing, and would lose the command's exit code. Returns waitid's result,
// `info` cleared first.
int LookAtChild(pid_t pid, siginfo_t* info, int options)
{
    for (;;) {
        memset(info, 0, sizeof(*info));
        const int result = waitid(P_PID, static_cast<id_t>(pid), info, options);
        if (result == 0 || errno != EINTR) {
            return result;
        }
    }
}

int OpenProcessDescriptor(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        return posix_layer::SettleDescriptor(static_cast<int>(fd), false);
    }
#else
    (void)pid;
#endif
    return -1;
}

// Gives the child descriptor `from` as its standard stream `slot`. A stream
// that already sits in its slot is inherited as it is; an invalid one is closed.
int RedirectStream(posix_spawn_file_actions_t* actions, HANDLE from, int slot)
{
    const int fd = posix_layer::DescriptorFromHandle(from);
    if (fd == slot) {
        return 0;
    }
    if (fd < 0) {
        return posix_spawn_file_actions_addclose(actions, slot);
    }
    return posix_spawn_file_actions_adddup2(actions, fd, slot);
}

int CloseSpareCopies(posix_spawn_file_actions_t* actions, const STARTUPINFOA* startupInfo)
{
    const int sources[3] = {posix_layer::DescriptorFromHandle(startupInfo->hStdInput),
                            posix_layer::DescriptorFromHandle(startupInfo->hStdOutput),
                            posix_layer::DescriptorFromHandle(startupInfo->hStdError)};
    for (int i = 0; i < 3; ++i) {
        const bool seenBefore = (i > 0 && sources[0] == sources[i]) || (i > 1 && sources[1] == sources[i]);
        if (sources[i] > STDERR_FILENO && !seenBefore) {
            const int error = posix_spawn_file_actions_addclose(actions, sources[i]);
            if (error != 0) {
                return error;
            }
        }
    }
    return 0;
}

// Whether a list of handles to inherit is one Windows takes: every handle
// valid, inheritable and named once.
bool IsValidHandleList(const PROC_THREAD_ATTRIBUTE_LIST* list)
{
    const SIZE_T count = list->handleBytes / sizeof(HANDLE);
    for (SIZE_T i = 0; i < count; ++i) {
        DWORD flags = 0;
        if (list->handles[i] == NULL || list->handles[i] == INVALID_HANDLE_VALUE ||
            !GetHandleInformation(list->handles[i], &flags) || !(flags & HANDLE_FLAG_INHERIT)) {
            return false;
        }
        for (SIZE_T j = 0; j < i; ++j) {
            if (list->handles[j] == list->handles[i]) {
                return false;
            }
        }
    }
    return true;
}

// Whether `path` names an executable file (a directory is none), for the
// relay's own (effective) user, as execve would take it.
bool IsExecutableFile(const char* path)
{
    struct stat status;
    return stat(path, &status) == 0 && S_ISREG(status.st_mode) && faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Joins a directory of PATH and a program's name into g_programPath; an
// empty directory is the current one. FALSE where the path is too long.
bool JoinProgramPath(const char* directory, size_t directoryLength, const char* name)
{
    const size_t nameLength = strlen(name);
    if (directoryLength == 0) {
        directory = ".";
        directoryLength = 1;
    }
    if (directoryLength + 1 + nameLength >= sizeof(g_programPath)) {
        return false;
    }
    memcpy(g_programPath, directory, directoryLength);
    g_programPath[directoryLength] = '/';
    memcpy(g_programPath + directoryLength + 1, name, nameLength + 1);
    return true;
}

// The file that posix_spawnp ran into for `name`, as execvp looks: the name
// itself where it holds a slash, else the first directory of PATH (the
// system's default, where there is none) that holds an executable file of
// that name. FALSE where none is found.
bool FindProgramPath(const char* name)
{
    if (strchr(name, '/') != NULL) {
        // A path that begins with "-" would read as an option to the shell.
        const size_t nameLength = strlen(name);
        const size_t prefix = name[0] == '-' ? 2 : 0;
        if (prefix + nameLength >= sizeof(g_programPath)) {
            return false;
        }
        memcpy(g_programPath, "./", prefix);
        memcpy(g_programPath + prefix, name, nameLength + 1);
        return IsExecutableFile(g_programPath);
    }
    const char* path = getenv("PATH");
    if (path == NULL) {
        path = "/bin:/usr/bin";
    }
    for (;;) {
        const char* end = strchr(path, ':');
        const size_t length = end != NULL ? static_cast<size_t>(end - path) : strlen(path);
        if (JoinProgramPath(path, length, name) && IsExecutableFile(g_programPath)) {
            return true;
        }
        if (end == NULL) {
            return false;
        }
        path = end + 1;
    }
}

// glibc's posix_spawnp does not do what execvp does for a file that the
// system cannot execute (ENOEXEC): a text without a "#!" line, which execvp
// and the shells run as a shell script. Start the shell with the file the
// search found, and its words. Returns the error of that start, or ENOEXEC
// where the file cannot be found again or the shell cannot be started.
int SpawnThroughTheShell(pid_t* pid, char** words, const posix_spawn_file_actions_t* actions,
                         const posix_spawnattr_t* attributes)
{
    if (!FindProgramPath(words[0])) {
        return ENOEXEC;
    }
    int count = 0;
    g_shellWords[count++] = const_cast<char*>(SHELL_PATH);
    g_shellWords[count++] = g_programPath;
    for (int i = 1; words[i] != NULL; ++i) {
        g_shellWords[count++] = words[i];
    }
    g_shellWords[count] = NULL;
    const int error = posix_spawn(pid, SHELL_PATH, actions, attributes, g_shellWords, environ);
    return error == ENOENT ? ENOEXEC : error;
}

int Spawn(pid_t* pid, char** words, LPSTARTUPINFOA startupInfo, DWORD creationFlags)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error != 0) {
        return error;
    }
    error = posix_spawnattr_init(&attributes);
    if (error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }

    // Every signal at its default action and none blocked, whatever the relay
    // inherited or set for itself (SIGPIPE above all).
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (creationFlags & CREATE_NEW_PROCESS_GROUP) {
        flags |= POSIX_SPAWN_SETPGROUP; // group 0: a new group led by the child
    }
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, flags);
    if (error == 0 && (startupInfo->dwFlags & STARTF_USESTDHANDLES)) {
        error = RedirectStream(&actions, startupInfo->hStdInput, STDIN_FILENO);
        if (error == 0) error = RedirectStream(&actions, startupInfo->hStdOutput, STDOUT_FILENO);
        if (error == 0) error = RedirectStream(&actions, startupInfo->hStdError, STDERR_FILENO);
        // A Windows child holds a standard handle once, under one value; here
        // the copy under its own number would be a second, spare holder.
        if (error == 0) error = CloseSpareCopies(&actions, startupInfo);
    }
    if (error == 0 && (creationFlags & EXTENDED_STARTUPINFO_PRESENT)) {
        // The handles of the list are the child's standard streams here, in
        // their slots by now: nothing above them is inherited.
        error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    }
    if (error == 0) {
        // Looks the program up in PATH as a shell does; a failed exec is
        // reported here, not by a child that exits at once.
        error = posix_spawnp(pid, words[0], &actions, &attributes, words, environ);
    }
    if (error == ENOEXEC) {
        error = SpawnThroughTheShell(pid, words, &actions, &attributes);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

} // namespace

namespace posix_layer {

// How long a process that is leaving waits for a child whose output has just
// ended to finish its exit, so that it can reap it.
#define REAP_GRACE_MS 50

// A Windows process leaves nothing behind when it exits; a POSIX process
// leaves each child that has ended and was not reaped to the system's reaper,
// which may be the relay's own parent (a program that runs as process 1 in a
// container, or a subreaper) and may not expect it. Reap what has ended; a
// child still running is left as it is.
void ReapEndedChildren(void)
{
    for (ChildProcess& child : g_children) {
        if (!child.inUse) {
            continue;
        }
        if (child.pidfd >= 0) {
            WaitForDescriptor(child.pidfd, POLLIN, REAP_GRACE_MS);
        }
        // The pid cannot have been reused: it is ours until it is reaped.
        siginfo_t info;
        if (LookAtChild(child.pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == child.pid) {
            child.reaped = true;
        }
    }
}

void EndChildGroupsAtOnce(void)
{
    for (const ChildProcess& child : g_children) {
        if (child.inUse && !child.reaped) {
            kill(-child.pid, SIGKILL);
        }
    }
}

void ReapChildrenAtOnce(DWORD milliseconds)
{
    for (ChildProcess& child : g_children) {
        if (!child.inUse || child.reaped) {
            continue;
        }
        if (child.pidfd >= 0) {
            struct pollfd ended = {child.pidfd, POLLIN, 0};
            poll(&ended, 1, static_cast<int>(milliseconds));
        }
        if (waitpid(child.pid, NULL, WNOHANG) == child.pid) {
            child.reaped = true;
        }
    }
}

ChildProcess* FindChild(HANDLE handle)
{
    for (ChildProcess& child : g_children) {
        if (child.inUse && handle == static_cast<HANDLE>(&child)) {
            return &child;
        }
    }
    return NULL;
}

void ReleaseChild(ChildProcess* child)
{
    if (child->pidfd >= 0) {
        close(child->pidfd);
    }
    child->pidfd = -1;
    child->inUse = false;
}

} // namespace posix_layer

using namespace posix_layer;

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation)
{
    // The layer supports what the relay asks for: the program named by the
    // command line, inherited handles, environment and directory.
    (void)processAttributes;
    (void)threadAttributes;
    (void)inheritHandles;
    if (applicationName != NULL || environment != NULL || currentDirectory != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    if (strlen(commandLine) >= COMMAND_LINE_LIMIT) {
        SetLastErrorFromErrno(E2BIG);
        return FALSE;
    }
    if (SplitCommandLine(commandLine, g_wordText, g_words, WORD_LIMIT) <= 0) {
        SetLastErrorFromErrno(ENOENT); // an empty command line names no program
        return FALSE;
    }
    // Windows refuses a list of handles to inherit that holds an invalid, a
    // non-inheritable or a repeated handle, though Wine takes one: refuse it
    // here too, so that such a list is caught natively.
    if (creationFlags & EXTENDED_STARTUPINFO_PRESENT) {
        const STARTUPINFOEXA* extended = reinterpret_cast<const STARTUPINFOEXA*>(startupInfo);
        if (startupInfo->cb != sizeof(STARTUPINFOEXA) || extended->lpAttributeList == NULL ||
            !IsValidHandleList(extended->lpAttributeList)) {
            SetLastErrorFromErrno(EINVAL);
            return FALSE;
        }
    }
    ChildProcess* record = NULL;
    for (ChildProcess& candidate : g_children) {
        if (!candidate.inUse) {
            record = &candidate;
            break;
        }
    }
    if (record == NULL) {
        SetLastErrorFromErrno(EMFILE);
        return FALSE;
    }

    pid_t pid = 0;
    const int error = Spawn(&pid, g_words, startupInfo, creationFlags);
    if (error != 0) {
        SetLastErrorFromErrno(error);
        return FALSE;
    }
    *record = ChildProcess();
    record->pid = pid;
    record->pidfd = OpenProcessDescriptor(pid);
    record->inUse = true;
    processInformation->hProcess = static_cast<HANDLE>(record);
    processInformation->hThread = NULL;
    processInformation->dwProcessId = static_cast<DWORD>(pid);
    processInformation->dwThreadId = static_cast<DWORD>(pid);
    return TRUE;
}

static bool HasEnded(const ChildProcess* child)
{
    if (child->pidfd >= 0) {
        // Readable once the process has ended, reaped or not.
        return WaitForDescriptor(child->pidfd, POLLIN, 0) == WAIT_OBJECT_0;
    }
    // WNOWAIT: look without reaping, as a Windows wait leaves the process
    // object as it is.
    siginfo_t info;
    return LookAtChild(child->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child->pid;
}

namespace posix_layer {

// How often a wait on an interrupted child continues its group again.
#define CONTINUE_AGAIN_MS 100

DWORD WaitForChild(ChildProcess* child, DWORD milliseconds)
{
    // A console process cannot be stopped, so an interrupt once sent is acted
    // on. A POSIX one can stop itself in the same moment (its own SIGSTOP is
    // taken before the group's SIGCONT that followed the interrupt), and would
    // then hold the interrupt unacted on for good: while an interrupted child
    // is waited for, its group is continued again now and then.
    if (child->interrupted && MillisecondsSince(child->continuedAt) >= CONTINUE_AGAIN_MS) {
        kill(-child->pid, SIGCONT);
        clock_gettime(CLOCK_MONOTONIC, &child->continuedAt);
    }
    if (child->pidfd >= 0) {
        // The pidfd becomes readable when the process ends.
        return WaitForDescriptor(child->pidfd, POLLIN, milliseconds);
    }
    // No pidfd on this kernel: look again every 10 ms.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (HasEnded(child)) {
            return WAIT_OBJECT_0;
        }
        const long long elapsed = MillisecondsSince(start);
        if (milliseconds != INFINITE && elapsed >= static_cast<long long>(milliseconds)) {
            return WAIT_TIMEOUT;
        }
        const long long left = milliseconds == INFINITE ? -1 : static_cast<long long>(milliseconds) - elapsed;
        const long long step = (left < 0 || left > 10) ? 10 : left;
        struct timespec pause = {0, static_cast<long>(step) * 1000000L};
        nanosleep(&pause, NULL);
    }
}

} // namespace posix_layer

void ExitProcess(UINT exitCode)
{
    ReapEndedChildren();
    _exit(static_cast<int>(exitCode & 0xFFu));
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add)
{
    // Only the form the relay uses: no routine and FALSE, which gives the
    // interrupt its normal effect on this process again.
    if (handlerRoutine != NULL || add) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    // A parent may also have blocked it, which exec passes on.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_UNBLOCK, &interrupt, NULL);
    return signal(SIGINT, SIG_DFL) == SIG_ERR ? FALSE : TRUE;
}

BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId)
{
    if (ctrlEvent != CTRL_C_EVENT && ctrlEvent != CTRL_BREAK_EVENT) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    // Group 0 is every process of the caller's own group, as on a console.
    // No group id above the largest pid exists, and group 1 would read as
    // kill(-1): every process there is.
    if (processGroupId == 1 || processGroupId > 0x7FFFFFFFu) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    const pid_t target = processGroupId == 0 ? 0 : -static_cast<pid_t>(processGroupId);
    if (kill(target, g_interruptSignal) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    // A console process cannot be stopped; a POSIX one can (SIGTSTP, SIGTTIN
    // from reading a terminal), and would hold the interrupt unacted on.
    kill(target, SIGCONT);
    for (ChildProcess& child : g_children) {
        if (child.inUse && static_cast<DWORD>(child.pid) == processGroupId) {
            child.interrupted = true;
            clock_gettime(CLOCK_MONOTONIC, &child.continuedAt);
        }
    }
    return TRUE;
}

DWORD GetConsoleProcessList(LPDWORD processList, DWORD processCount)
{
    // A POSIX child can take a signal from the moment it exists: the relay and
    // the children it started are all there is to list.
    DWORD count = 0;
    DWORD pids[1 + sizeof(g_children) / sizeof(g_children[0])];
    pids[count++] = static_cast<DWORD>(getpid());
    for (const ChildProcess& child : g_children) {
        if (child.inUse) {
            pids[count++] = static_cast<DWORD>(child.pid);
        }
    }
    if (count <= processCount) {
        memcpy(processList, pids, count * sizeof(DWORD));
    }
    return count;
}

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD attributeCount,
                                       DWORD flags, PSIZE_T size)
{
    if (attributeCount != 1 || flags != 0) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    if (attributeList == NULL || *size < sizeof(PROC_THREAD_ATTRIBUTE_LIST)) {
        *size = sizeof(PROC_THREAD_ATTRIBUTE_LIST);
        SetLastErrorFromErrno(ENOBUFS); // ERROR_INSUFFICIENT_BUFFER, as Windows answers
        return FALSE;
    }
    attributeList->attributeCount = attributeCount;
    attributeList->handles = NULL;
    attributeList->handleBytes = 0;
    return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD flags, DWORD_PTR attribute,
                               LPVOID value, SIZE_T size, LPVOID previousValue, PSIZE_T returnSize)
{
    if (flags != 0 || attribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST || size == 0 || size % sizeof(HANDLE) != 0 ||
        previousValue != NULL || returnSize != NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    attributeList->handles = static_cast<const HANDLE*>(value);
    attributeList->handleBytes = size;
    return TRUE;
}

void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList)
{
    attributeList->handles = NULL;
    attributeList->handleBytes = 0;
}

DWORD ReadChildEnding(HANDLE process, DWORD* code)
{
    ChildProcess* child = FindChild(process);
    if (child == NULL) {
        SetLastErrorFromErrno(EINVAL);
        return CHILD_UNKNOWN;
    }
    // WNOWAIT: the child stays to be waited on, and reaped at the relay's end.
    siginfo_t info;
    if (LookAtChild(child->pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        SetLastErrorFromErrno(errno);
        return CHILD_UNKNOWN;
    }
    if (info.si_pid != child->pid) {
        return CHILD_RUNNING;
    }
    *code = static_cast<DWORD>(info.si_status);
    if (info.si_code == CLD_EXITED) {
        return CHILD_EXITED;
    }
    if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
        return CHILD_SIGNALLED;
    }
    return CHILD_UNKNOWN;
}

BOOL CreateProcessUtf8(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                       LPPROCESS_INFORMATION processInformation)
{
    // A POSIX program takes its words as bytes, whatever they encode.
    return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                          creationFlags, environment, currentDirectory, startupInfo, processInformation);
}

DWORD ChooseInterruptSignal(DWORD abortSignal, BOOL hangUp)
{
    // Any signal a command can be ended by, SIGKILL too (the parent asked for
    // it); not a stop signal or SIGCONT, which the continue that follows the
    // interrupt would undo or which ends nothing.
    const bool usable = abortSignal > 0 && abortSignal < static_cast<DWORD>(NSIG) && abortSignal != SIGSTOP &&
                        abortSignal != SIGTSTP && abortSignal != SIGTTIN && abortSignal != SIGTTOU &&
                        abortSignal != SIGCONT;
    g_interruptSignal = hangUp ? SIGHUP : usable ? static_cast<int>(abortSignal) : SIGINT;
    return static_cast<DWORD>(g_interruptSignal);
}

BOOL EndChildGroup(HANDLE process)
{
    const ChildProcess* child = FindChild(process);
    if (child == NULL) {
        SetLastErrorFromErrno(EINVAL);
        return FALSE;
    }
    // The child is not reaped before the relay leaves, so its number, and
    // the group's, are still its own.
    if (kill(-child->pid, SIGKILL) != 0) {
        SetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
