// The Win32 names the relay uses, provided on POSIX systems. The relay is
// written against these names only; on Windows they come from <windows.h>.
//
// A HANDLE holds a file descriptor's number (so descriptor 0 reads as the null
// handle, and the layer never places a descriptor of its own on 0, 1 or 2) or,
// for a child process, the address of the layer's record of it. The relay's
// standard input is moved off descriptor 0 when it is first asked for, as a
// handle of its own (see GetStdHandle).
#ifndef RELAY_PLATFORM_H
#define RELAY_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef unsigned int UINT;
typedef size_t SIZE_T;
typedef intptr_t INT_PTR;
typedef uintptr_t DWORD_PTR;
typedef size_t* PSIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef DWORD* LPDWORD;
typedef HANDLE* PHANDLE;
typedef struct OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif

#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-1)))

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOA, *LPSTARTUPINFOA;

// A list of attributes for CreateProcessA; the one the layer knows is the list
// of handles that the child is to inherit.
typedef struct PROC_THREAD_ATTRIBUTE_LIST {
    DWORD attributeCount;
    const HANDLE* handles; // PROC_THREAD_ATTRIBUTE_HANDLE_LIST, once set
    SIZE_T handleBytes;
} PROC_THREAD_ATTRIBUTE_LIST, *LPPROC_THREAD_ATTRIBUTE_LIST;

typedef struct STARTUPINFOEXA {
    STARTUPINFOA StartupInfo;
    LPPROC_THREAD_ATTRIBUTE_LIST lpAttributeList;
} STARTUPINFOEXA, *LPSTARTUPINFOEXA;

typedef struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

typedef struct MEMORY_BASIC_INFORMATION {
    LPVOID BaseAddress;
    LPVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;

typedef BOOL (*PHANDLER_ROUTINE)(DWORD);
#define WINAPI
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define STARTF_USESTDHANDLES 0x00000100u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define EXTENDED_STARTUPINFO_PRESENT 0x00080000u
#define PROC_THREAD_ATTRIBUTE_HANDLE_LIST 0x00020002u
#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))
#define CTRL_C_EVENT 0u
#define CTRL_BREAK_EVENT 1u
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define INFINITE 0xFFFFFFFFu
#define MEM_COMMIT 0x00001000u
#define MEM_MAPPED 0x00040000u
#define PAGE_READWRITE 0x04u
#define HANDLE_FLAG_INHERIT 0x00000001u
#define GENERIC_READ 0x80000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define DUPLICATE_SAME_ACCESS 0x00000002u

#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_NO_DATA 232u
#define ERROR_OPERATION_ABORTED 995u

#define ZeroMemory(destination, length) PlatformZeroMemory((destination), (length))

void PlatformZeroMemory(void* destination, SIZE_T length);

HANDLE OpenFileMappingA(DWORD desiredAccess, BOOL inheritHandle, LPCSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytesToMap);
BOOL UnmapViewOfFile(LPCVOID baseAddress);
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length);
BOOL CloseHandle(HANDLE handle);
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
HANDLE GetStdHandle(DWORD which);
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                    LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
[[noreturn]] void ExitProcess(UINT exitCode);
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handlerRoutine, BOOL add);
BOOL GenerateConsoleCtrlEvent(DWORD ctrlEvent, DWORD processGroupId);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetHandleInformation(HANDLE object, DWORD mask, DWORD flags);
DWORD GetLastError(void);
// Milliseconds of a monotonic clock, wrapping as Windows' count does.
DWORD GetTickCount(void);

BOOL GetHandleInformation(HANDLE object, LPDWORD flags);
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, PHANDLE target, DWORD desiredAccess,
                     BOOL inheritHandle, DWORD options);
HANDLE GetCurrentProcess(void);
BOOL SetStdHandle(DWORD which, HANDLE handle);
// Opens "NUL", the null device, and nothing else.
HANDLE CreateFileA(LPCSTR name, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);
// The relay's process and the children it started, which share its session.
DWORD GetConsoleProcessList(LPDWORD processList, DWORD processCount);
BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD attributeCount,
                                       DWORD flags, PSIZE_T size);
BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST attributeList, DWORD flags, DWORD_PTR attribute,
                               LPVOID value, SIZE_T size, LPVOID previousValue, PSIZE_T returnSize);
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST attributeList);

// Not a Win32 name: the most bytes that one WriteFile may carry where it may
// give way to the request watch and the relay must know which bytes went. A
// POSIX write that gives way after some of its bytes says how many: any.
#define WATCHED_WRITE_LIMIT 65536u

// Not a Win32 name: the most bytes of the command text that one character of
// the system's command line may take. The bytes go to the command as they are.
#define COMMAND_TEXT_BYTES_PER_CHARACTER 1u

// A full fence: every load and store before it is seen before any after it.
#define MemoryBarrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)

#include "block_fault.h"
#include "child_ending.h"
#include "mapping_name.h"
#include "request_watch.h"

// Not a Win32 name: the layer's splitting of a command line into words, by the
// rules the Windows start-up applies (blanks and tabs separate words outside
// double quotes; 2N backslashes and a quote give N backslashes and open or
// close a quoted stretch; 2N+1 backslashes and a quote give N backslashes and
// a literal quote; two quotes inside a stretch give one quote and end it).
// Writes the words, each ended by a zero byte, into `text` (at least as large
// as the command line with its zero byte) and their addresses into `words`,
// followed by a null pointer. Returns the number of words, or -1 when more
// than `maxWords` words would be needed.
int SplitCommandLine(const char* commandLine, char* text, char** words, int maxWords);

#endif
