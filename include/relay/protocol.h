/* The relay's protocol: the control block's bytes, its codes and the abort's
   bounds. One definition for the relay and for every parent side (C and C++).

   The block, from the start of the mapped view:
     offset 0  status        written by the relay, once, at the end of a run
     offset 1  marker        written by the relay as soon as it has attached
     offset 2  abortRequest  written by the parent: RELAY_ABORT_REQUEST asks
     offset 3  commandText   written by the parent, ended by a line feed
   Every access is a plain single-byte load or store. The relay reads the
   command text once, before it starts the command, and checks the extension
   record (below) against what it read: a parent that changes the text
   meanwhile has run either the text as the record's checksum covered it or
   what the block then held, read without the record (its slots untouched),
   as a block of the original protocol is read; a text too long for a block
   without a record, or one whose line feed is the one inside a record's tag,
   is not run.
   A block that shrinks under the relay (POSIX: its object cut short, by
   ftruncate say, which no Windows section can be) ends the run at the
   relay's next look at it: the command's process group is killed (SIGKILL),
   the stream ends with its zero byte (given up after 500 ms where the
   channel takes nothing), and the exit code is RELAY_FAILURE_EXIT_CODE; no
   status is stored, since the block is gone. */
#ifndef RELAY_PROTOCOL_H
#define RELAY_PROTOCOL_H

/* Values the relay stores in `status`. */
enum RelayStatus {
    RELAY_STATUS_OUTPUT_ENDED = 0x00,
    RELAY_STATUS_ABORT_TIMEOUT = 0xFB,
    RELAY_STATUS_CHANNEL_FAILED = 0xFC,
    RELAY_STATUS_LAUNCH_FAILED = 0xFD,
    RELAY_STATUS_ABORTED = 0xFE
};

#define RELAY_STATUS_OFFSET 0
#define RELAY_MARKER_OFFSET 1
#define RELAY_ABORT_OFFSET 2
#define RELAY_COMMAND_OFFSET 3
#define RELAY_COMMAND_TERMINATOR 0x0A
/* The relay's buffer for the command line, its closing zero byte included:
   the longest command line is one byte shorter. */
#define RELAY_COMMAND_BUFFER_SIZE 2000
#define RELAY_MARKER_ATTACHED 0xF6
#define RELAY_ABORT_REQUEST 0x78 /* the lower-case "x" */

/* Before the interrupt the relay waits at most RELAY_ATTACH_WAIT_MS for a
   command that is still starting up to attach to the console (Windows), and
   after it at most RELAY_ABORT_WAIT_COUNT times RELAY_ABORT_WAIT_MS for the
   command to end. */
#define RELAY_ATTACH_WAIT_MS 1000
#define RELAY_ABORT_WAIT_MS 200
#define RELAY_ABORT_WAIT_COUNT 10

/* The relay's exit code after every failure (a POSIX parent sees 255). */
#define RELAY_FAILURE_EXIT_CODE 0xFFFFFFFFu

/* The extension record, for parents that ask for more than the block above
   gives. A parent of the original block writes none and sees exactly what it
   always saw. The record starts at the first offset after the command text's
   line feed that is a multiple of RELAY_RECORD_ALIGNMENT (counted from the
   start of the block; the bytes in between are zero) and must lie wholly
   inside the block. Every field is little-endian and aligned to its size.

     offset  0  tag           8 bytes, RELAY_RECORD_TAG
     offset  8  version       u16, RELAY_RECORD_VERSION (a later version only
                              adds fields after those below)
     offset 10  length        u16, the record's bytes: RELAY_RECORD_SIZE or more
     offset 12  flags         u32, set by the parent: RELAY_FLAG_...
     offset 16  parent        u64, set by the parent for RELAY_FLAG_PARENT_GONE_ABORTS:
                              POSIX the process id of the process that starts
                              the relay; Windows the value of a handle on that
                              process (SYNCHRONIZE access) that the relay inherits
     offset 24  checksum      u32, CRC-32 (that of zlib) of the command text
                              from offset 3 through its line feed, followed by
                              the record's `length` bytes with this field taken
                              as zero
     offset 28  abortSignal   u32, POSIX: the signal the abort sends to the
                              command's process group (then SIGCONT); 0 means
                              SIGINT, as a relay that does not know the field
                              sends. Read when the relay acts on the request:
                              once the relay has stored processId (it has
                              taken the record, checksum and all), the parent
                              may change it before it writes the request.
                              A stop signal, SIGCONT, or a number that names no
                              signal sends SIGINT; SIGKILL is sent as asked.
                              An abort that comes from the parent's end
                              (RELAY_FLAG_PARENT_GONE_ABORTS, no request in the
                              block) sends SIGHUP whatever this holds. Windows
                              sends the Break whatever it holds.
   Slots, written zero by the parent and filled by the relay:
     offset 32  commandState  u32, RELAY_COMMAND_...
     offset 36  commandCode   u32, the exit code (RELAY_COMMAND_EXITED), the
                              signal's number (RELAY_COMMAND_SIGNALLED), or the
                              system's error code of the failed start
                              (RELAY_COMMAND_NOT_STARTED: errno on POSIX,
                              GetLastError on Windows; 0 where not known)
     offset 40  processId     u32, the command's process id once it has started
     offset 44  processGroup  u32, the process group it leads (its process id)

   The relay takes a record only where the tag, the length and the checksum
   hold, and then writes nothing but the slots. Since the checksum covers the
   slots as the parent wrote them, a record that a relay has filled no longer
   holds for a later run over the same block. It stores the process id and
   group as soon as the command has started; at the end it stores
   commandState and commandCode, then a release fence, then the status: a
   parent that reads the status, then an acquire fence, then the slots, sees
   their final values. */
#define RELAY_RECORD_ALIGNMENT 8
#define RELAY_RECORD_TAG "\x89RLY\r\n\x1a\n" /* 8 bytes, no zero byte among them */
#define RELAY_RECORD_TAG_SIZE 8
#define RELAY_RECORD_VERSION 1
#define RELAY_RECORD_SIZE 48

#define RELAY_RECORD_VERSION_OFFSET 8
#define RELAY_RECORD_LENGTH_OFFSET 10
#define RELAY_RECORD_FLAGS_OFFSET 12
#define RELAY_RECORD_PARENT_OFFSET 16
#define RELAY_RECORD_CHECKSUM_OFFSET 24
#define RELAY_RECORD_ABORT_SIGNAL_OFFSET 28
#define RELAY_RECORD_STATE_OFFSET 32
#define RELAY_RECORD_CODE_OFFSET 36
#define RELAY_RECORD_PROCESS_ID_OFFSET 40
#define RELAY_RECORD_PROCESS_GROUP_OFFSET 44

/* Flags. A relay ignores the flags it does not know. */
/* The parent's end is an abort request: once the process that `parent`
   names has ended, the relay aborts as if RELAY_ABORT_REQUEST stood in the
   block, with a hang-up (POSIX SIGHUP). A parent already gone when the relay
   is about to start the command has nothing started: status
   RELAY_STATUS_ABORTED, commandState RELAY_COMMAND_NOT_STARTED with code 0,
   exit code RELAY_FAILURE_EXIT_CODE. Where the abort's waits run out with
   the parent gone, the relay ends what it can reach of the command (POSIX
   SIGKILL to its process group; Windows TerminateProcess of its child, exit
   code 1): the status stays RELAY_STATUS_ABORT_TIMEOUT and the slots say how
   the command then ended. With the parent gone, the closing zero byte gives
   way within a bound (500 ms) to a channel that nobody reads. */
#define RELAY_FLAG_PARENT_GONE_ABORTS 0x1u
/* What the command writes after the abort request is passed on, not
   dropped, until the command has ended or the abort's waits run out. */
#define RELAY_FLAG_PASS_ON_DURING_ABORT 0x2u
/* The command text is UTF-8 (Windows: the command starts with the text as
   Unicode; text that is not UTF-8 is a failed launch). POSIX systems pass
   the bytes on as they are, with the flag or without. */
#define RELAY_FLAG_UTF8_COMMAND 0x4u
/* The relay removes the block's name once it has taken the record (POSIX:
   the shared-memory object's name; a Windows name ends with its last handle
   anyway), so that a parent that dies before it has removed the name itself
   leaves nothing behind. The block stays mapped for both. */
#define RELAY_FLAG_REMOVE_NAME 0x8u
/* The relay reads what the pipe holds, up to RELAY_TRANSFER_BUFFER_SIZE bytes
   at a time, and passes all of it on, in place of one byte per read. A read
   returns as soon as one byte is there, so a lone byte still goes on at
   once; the abort request is looked at after every write. */
#define RELAY_FLAG_READ_AVAILABLE 0x10u
#define RELAY_TRANSFER_BUFFER_SIZE 65536

/* With a record the relay takes a command text this long (before its line
   feed), where a block of the original protocol is held to
   RELAY_COMMAND_BUFFER_SIZE - 1 bytes: on Windows the characters that
   CreateProcess takes (the text's UTF-16 length with RELAY_FLAG_UTF8_COMMAND,
   its bytes without), elsewhere bytes. CreateProcess's 32,767 characters
   count the terminating null character: the text has one fewer (Wine cuts a
   longer one short without a word). Linux takes at most 128 KiB in one word
   (MAX_ARG_STRLEN): a longer word fails to start. */
#if defined(_WIN32)
#define RELAY_RECORD_COMMAND_LIMIT 32766
#else
#define RELAY_RECORD_COMMAND_LIMIT 262144
#endif

/* Values of commandState. */
#define RELAY_COMMAND_NOT_REPORTED 0u /* as the parent wrote it: no ending stored */
#define RELAY_COMMAND_EXITED 1u       /* commandCode is its exit code */
#define RELAY_COMMAND_SIGNALLED 2u    /* commandCode is the signal that ended it (POSIX) */
#define RELAY_COMMAND_RUNNING 3u      /* it was still running when the relay ended */
#define RELAY_COMMAND_UNKNOWN 4u      /* the relay could not tell how it ended */
#define RELAY_COMMAND_NOT_STARTED 5u  /* it could not be started (status RELAY_STATUS_LAUNCH_FAILED) */

/* How long the relay waits, once the command's output has ended, for the
   command to end before it reports it as still running. */
#define RELAY_EXIT_WAIT_MS 50

/* Carries a CRC-32 (zlib's: reflected, polynomial 0xEDB88320) on over `size`
   more bytes. Begin with 0; the result of one call goes into the next. */
static inline unsigned long RelayChecksum(unsigned long crc, const volatile unsigned char* bytes,
                                          unsigned long size)
{
    unsigned long i;
    int bit;
    crc = ~crc & 0xFFFFFFFFul;
    for (i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320ul & (0ul - (crc & 1ul)));
        }
    }
    return ~crc & 0xFFFFFFFFul;
}

#endif
