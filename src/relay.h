// The relay's process-wide state and its routines. Each global is null while
// its resource is absent; the shutdown routines test it before releasing it and
// set it back to null afterwards, so they are safe at any point of a run.
#ifndef RELAY_RELAY_H
#define RELAY_RELAY_H

#include "relay/protocol.h"
#include "relay_platform.h"

// How often the watch looks at the abort request while the relay is blocked.
#define RELAY_ABORT_WATCH_MS 20
// Before the interrupt the relay looks every RELAY_ABORT_SLICE_MS whether its
// child has attached to the console (RELAY_ATTACH_WAIT_MS at most). During
// the abort's waits it drops what the child writes, looking at the pipe every
// RELAY_ABORT_SLICE_MS (RELAY_DROP_SLICE_MS while the child is writing), and
// reads at most RELAY_DROP_READS_PER_SLICE pieces of RELAY_DROP_BUFFER_SIZE
// bytes at a time.
#define RELAY_ABORT_SLICE_MS 10
#define RELAY_DROP_SLICE_MS 1
#define RELAY_DROP_BUFFER_SIZE 65536
#define RELAY_DROP_READS_PER_SLICE 64
// The longest command text, in bytes, that the relay takes with a record
// (without one, RELAY_COMMAND_BUFFER_SIZE - 1): RELAY_RECORD_COMMAND_LIMIT
// characters of the system's command line, each as many bytes as a UTF-8
// text may take for it. A text that is not UTF-8 is held to
// RELAY_RECORD_COMMAND_LIMIT bytes.
#define RELAY_COMMAND_TEXT_LIMIT (RELAY_RECORD_COMMAND_LIMIT * COMMAND_TEXT_BYTES_PER_CHARACTER)
// The console's process list, as the relay looks for its child in it.
#define RELAY_CONSOLE_LIST_SIZE 256
// Room for an attribute list with the one attribute the launch sets.
#define RELAY_ATTRIBUTE_LIST_WORDS 32
// With the parent gone, the closing zero byte gives way after this long: no
// one may ever read a channel that another process still holds.
#define RELAY_CLOSING_WRITE_MS 500

extern LPVOID g_controlView;
extern HANDLE g_controlMapping;
extern HANDLE g_outputChannel;
// The extension record inside the view, where the parent wrote one, and the
// flags the relay took from it.
extern volatile BYTE* g_record;
extern DWORD g_recordFlags;
// The record's abortSignal, as the relay took it (0 without a record).
extern DWORD g_abortSignal;
// Set where a write gave way to the request and the platform cannot tell how
// much of it went: the stream ends there, and the abort passes nothing on.
extern BOOL g_streamCut;
// Set at the first write to the channel that failed: from then on the
// child's output is read and dropped, never written, so that a write that
// would go again later leaves no hole in the stream.
extern BOOL g_channelGivenUp;
// Set where that failure lost bytes on the way (a full disk, an I/O error, a
// channel that names nothing), not where the reader closed its end: an
// output that then ends is reported as RELAY_STATUS_CHANNEL_FAILED.
extern BOOL g_bytesLost;

// run_relay.cpp: the numbered steps of a run, from the arguments to the end.
int RunRelay(int argc, char* argv[]);

// output_channel.cpp
LONG ReadHandleArgument(const char* text);
void TakeOutputChannel(const char* argument);
// Gives the channel up after a write that failed with `error` (0 where a
// write took nothing and said no error).
void GiveUpTheChannel(DWORD error);

// launch.cpp
void CreateRelayPipe(HANDLE* readEnd, HANDLE* writeEnd);
// The command line out of the block, and the extension record where the
// parent wrote one; NULL where no text can be run (no line feed in the view,
// or a text too long for the protocol the block speaks).
char* TakeCommandText(void);
// The same for a view of `viewSize` bytes at g_controlView.
char* TakeCommandTextWithin(SIZE_T viewSize);
void StartChild(char* commandLine, HANDLE readEnd, HANDLE writeEnd, PROCESS_INFORMATION* child);

// record.cpp
// Takes the record that follows the text `text` tells of (as CopyCommandText
// read it), where one is there and holds: its fields are read once, and its
// checksum is taken over the text as copied and the fields as read.
struct CommandText;
void TakeExtensionRecord(SIZE_T viewSize, const CommandText* text);
BOOL HasRecordFlag(DWORD flag);
// Takes the abort's signal from the record again, as it stands at the abort.
void ReadAbortSignal(void);
void StoreCommandStart(const PROCESS_INFORMATION* child);
// Waits up to `waitMs` for the child to end, then stores how it stands;
// returns whether it has ended (FALSE also without a record).
BOOL StoreCommandEnding(PROCESS_INFORMATION* child, DWORD waitMs);
// `error`: the system's code for the failed start (0 where there is none).
void StoreCommandNotStarted(DWORD error);

// relay_loop.cpp
void RelayOutput(HANDLE readEnd, PROCESS_INFORMATION* child);

// abort.cpp
// `held`, `heldCount`: what the relay loop had read and not yet passed on when
// it saw the request (the bytes of a write that gave way to it, and the rest
// of their piece), or NULL and 0.
void AbortChild(PROCESS_INFORMATION* child, HANDLE readEnd, const BYTE* held, DWORD heldCount);
// Ends the run before the child is started where the parent whose end is an
// abort request is already gone.
void StopWhereTheParentIsGone(void);
// Ends the run after a read of the relay pipe that failed otherwise than at
// the output's end: nothing more of the output can be passed on, so the
// child is stopped as an abort stops it (and ended by force where it
// outlives the waits, since no request of the parent's stands to say that
// it runs on), and the status is RELAY_STATUS_CHANNEL_FAILED.
[[noreturn]] void EndAfterAFailedRead(PROCESS_INFORMATION* child, HANDLE readEnd);

// shutdown.cpp
void ShutDownRelay(void);
[[noreturn]] void FailAndExit(void);

#endif
