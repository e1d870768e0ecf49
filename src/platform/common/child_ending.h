// Not Win32 services: what differs between the platforms in starting a child
// and in telling how it ended.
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

#endif
