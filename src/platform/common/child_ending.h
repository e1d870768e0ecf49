// Not Win32 services: what differs between the platforms in starting a child,
// in stopping it and in telling how it ended.
#ifndef RELAY_CHILD_ENDING_H
#define RELAY_CHILD_ENDING_H

// How a child process stands, as ReadChildEnding tells it.
#define CHILD_RUNNING 0u
#define CHILD_EXITED 1u    // *code holds its exit code
#define CHILD_SIGNALLED 2u // *code holds the signal that ended it (POSIX)
#define CHILD_UNKNOWN 3u   // the system would not say

// Looks without waiting; the process stays waitable as before. On Windows an
// exit code of STILL_ACTIVE (259) is told from a child still running by the
// process's own state.
DWORD ReadChildEnding(HANDLE process, DWORD* code);

// CreateProcessA for a command line in UTF-8. Windows starts the child with
// the line as Unicode (CreateProcessW), and a line that is not UTF-8 is
// refused with ERROR_NO_UNICODE_TRANSLATION; POSIX systems take the bytes as
// they are, as CreateProcessA does.
BOOL CreateProcessUtf8(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                       LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                       LPPROCESS_INFORMATION processInformation);

// The system's own code for the last error of the calling thread: errno on
// POSIX systems (the layer keeps it beside its Win32 translation, which
// GetLastError gives), GetLastError on Windows. 0 where none was recorded.
DWORD GetLastSystemError(void);

// What the console's interrupt (GenerateConsoleCtrlEvent) stands for on
// POSIX systems from here on: the signal `abortSignal` names, or SIGHUP where
// `hangUp` holds (a parent that is gone, as a terminal's controlling process
// that ends hangs its session up), whatever `abortSignal` holds. 0, and a
// number that names no signal or one that cannot end a command (a stop
// signal, or SIGCONT: the continue that follows the interrupt would undo
// it), stand for SIGINT. Returns the signal's number. Windows sends the
// Break whatever is chosen, and returns 0.
DWORD ChooseInterruptSignal(DWORD abortSignal, BOOL hangUp);

// Ends by force what the relay can reach of the child's process group, for a
// run that nobody is left to stop: POSIX, SIGKILL to the group the child
// leads (its number is the child's, which the system gives to no one else
// while the relay has not reaped it); Windows, the child alone
// (TerminateProcess, exit code 1), since the relay holds no handle on what
// the child started. Returns FALSE where nothing could be sent.
BOOL EndChildGroup(HANDLE process);

#endif
