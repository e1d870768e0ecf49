/* The relay's protocol: the control block's bytes, its codes and the abort's
   bounds. One definition for the relay and for every parent side (C and C++).

   The block, from the start of the mapped view:
     offset 0  status        written by the relay, once, at the end of a run
     offset 1  marker        written by the relay as soon as it has attached
     offset 2  abortRequest  written by the parent: RELAY_ABORT_REQUEST asks
     offset 3  commandText   written by the parent, ended by a line feed
   Every access is a plain single-byte load or store. */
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

#endif
