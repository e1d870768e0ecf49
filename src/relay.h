// The relay's process-wide state and its routines. Each global is null while
// its resource is absent; the shutdown routines test it before releasing it and
// set it back to null afterwards, so they are safe at any point of a run.
#ifndef RELAY_RELAY_H
#define RELAY_RELAY_H

#include "relay/protocol.h"
#include "relay_platform.h"

// How often the abort watch looks at the request while the child is silent.
#define RELAY_ABORT_WATCH_MS 20
#define RELAY_ABORT_WATCH_STACK 65536

extern LPVOID g_controlView;
extern HANDLE g_controlMapping;
extern HANDLE g_outputChannel;
// The abort watch's thread, the event that stops it, and the relay thread's
// own handle, which the watch cancels reads on.
extern HANDLE g_abortWatch;
extern HANDLE g_abortWatchStop;
extern HANDLE g_relayThread;

// output_channel.cpp
LONG ReadHandleArgument(const char* text);
void TakeOutputChannel(const char* argument);

// launch.cpp
void CreateRelayPipe(HANDLE* readEnd, HANDLE* writeEnd);
void TakeCommandText(char* commandLine);
void StartChild(char* commandLine, HANDLE writeEnd, PROCESS_INFORMATION* child);

// relay_loop.cpp
void RelayOutput(HANDLE readEnd, PROCESS_INFORMATION* child);

// abort_watch.cpp
void StartAbortWatch(void);
void StopAbortWatch(void);

// abort.cpp
void AbortChild(PROCESS_INFORMATION* child);

// shutdown.cpp
void ReleaseControlBlock(void);
void FinishOutputChannel(void);
void ShutDownRelay(void);
[[noreturn]] void FailAndExit(void);

#endif
