/* The relay's C interface: runs one command line through the relay, hands
 * its output on to a callback, can abort it, and reports how the run went.
 * C99, usable from C++; in the shared library librelay.so.0 (relay.dll on
 * Windows), for parents in any language and their FFIs.
 *
 *     relay_options options;
 *     relay_options_init(&options);
 *     options.command_line = "make -j8";
 *     relay_run* run;
 *     if (relay_start(&options, &run) < 0) { fprintf(stderr, "%s\n", relay_last_error()); return 1; }
 *     if (relay_wait(run, show, NULL) == 0) {
 *         relay_outcome outcome;
 *         relay_get_outcome(run, &outcome);
 *         if (outcome.ending != RELAY_ENDING_OUTPUT_ENDED) fprintf(stderr, "%s\n", relay_describe(run));
 *     }
 *     relay_free(run);
 *
 * Errors: every call that can fail returns a negative RELAY_E_ code, and
 * relay_last_error() then says which call failed and the system's text. No
 * C++ exception ever leaves the library.
 *
 * Threads and ownership, one rule a line:
 * - Calls on different runs may run at the same time on any threads.
 * - On one run, only relay_request_abort and relay_kill may run at the same
 *   time as another call (a GUI's Stop and Force Stop while relay_wait runs),
 *   and only while the run lives (before relay_free).
 * - relay_free never runs at the same time as anything else on that run.
 * - From inside an output callback, relay_request_abort and relay_kill are
 *   the only calls allowed on that run; any other is refused with
 *   RELAY_E_STATE (relay_free there frees nothing and sets relay_last_error;
 *   free the run once the call that ran the callback has returned).
 * - fork: a run belongs to the process that started it. In a fork's child
 *   every call on it returns RELAY_E_STATE, and relay_free only lets go of
 *   the child's descriptors and memory: nothing is done to the run (no
 *   abort, no kill, no pump), which the parent goes on with whole.
 * - The strings and arrays of relay_options are copied by relay_start; the
 *   caller may free them as soon as it returns.
 * - The caller frees a run with relay_free, and nothing else: no string the
 *   library returns is the caller's to free.
 * - The bytes handed to a callback are valid only during that call.
 * - relay_describe's text, and the strings in a relay_outcome, stay valid
 *   until relay_free of that run.
 * - relay_last_error's text stays valid until the next failing call on the
 *   same thread.
 * - relay_pollable's descriptor belongs to the run: never closed by the
 *   caller, valid until relay_free.
 */
#ifndef RELAY_RELAY_H
#define RELAY_RELAY_H

#include <stddef.h>
#include <stdint.h>

#include "relay/protocol.h"

#if defined(_WIN32)
#if defined(RELAY_C_BUILDING)
#define RELAY_API __declspec(dllexport)
#else
#define RELAY_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define RELAY_API __attribute__((visibility("default")))
#else
#define RELAY_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---- */
#define RELAY_OK 0
#define RELAY_E_INVALID (-1)  /* a bad argument: a NULL handle, an unknown option value, a version too new */
#define RELAY_E_FAILED (-2)   /* a call of the parent side failed (the system's or the library's own) */
#define RELAY_E_CALLBACK (-3) /* the output callback returned non-zero */
#define RELAY_E_STATE (-4)    /* not in this state: no outcome yet, no piped input, input closed */
#define RELAY_E_NOMEM (-5)    /* out of memory */
#define RELAY_E_UNSUPPORTED (-6) /* not on this platform (relay_pollable on Windows) */
#define RELAY_E_INTERNAL (-7) /* an error the library does not know: a fault of ours */

/* The text of this thread's last failure: the call that failed and the
 * system's text. Never NULL ("" before any failure); calls that succeed leave
 * it as it is. */
RELAY_API const char* relay_last_error(void);

/* ---- Options ---- */
typedef enum relay_input {
    RELAY_INPUT_NULL = 0,    /* the child reads an empty input (the null device) */
    RELAY_INPUT_INHERIT = 1, /* the parent's own standard input */
    RELAY_INPUT_PIPE = 2,    /* fed through relay_write_input and relay_close_input */
    RELAY_INPUT_CLOSED = 3   /* the relay (and so the child) starts with no standard input */
} relay_input;

/* The version of relay_options (and of relay_outcome) that this header describes. */
#define RELAY_OPTIONS_VERSION 2

/* Set it up with relay_options_init, then change the fields you need.
 * The struct keeps its size in every version: later fields take room from
 * `reserved`, so a caller built against an older header still works with a
 * newer library (relay_options_init sets the fields it does not know to
 * their defaults). */
typedef struct relay_options {
    /* Set by relay_options_init: the library's RELAY_OPTIONS_VERSION. The
     * library reads only the fields of the version given here. */
    unsigned int version;
    /* The relay to run. NULL: the relay that came with this library (beside
     * it in the same directory, or where the package installs it: ../bin, or
     * librelay0/ in a Debian package), found from where the library
     * really lies, as a canonical path made as the library was loaded: never
     * from the working directory of a later call. */
    const char* relay;
    /* The command line for the child, without a line feed (see
     * relay_quote_command_line). Required. At most RELAY_RECORD_COMMAND_LIMIT
     * bytes (262144; Windows: what CreateProcessW takes for the text, in
     * characters as it counts them, the text's UTF-16 length); a longer one
     * fails relay_start with
     * RELAY_E_FAILED and an error that names the limit. */
    const char* command_line;
    /* The directory the relay, and so the command, starts in. NULL: ours. */
    const char* working_directory;
    /* The whole environment of the relay and the command: NAME=value
     * entries, ended by a NULL. NULL: ours. */
    const char* const* environment;
    /* A relay_input; default RELAY_INPUT_NULL. */
    int input;
    /* After the first byte of a burst, wait at most this many microseconds
     * for more before handing the bytes on (0, the default: at once). The
     * output is still read as it comes meanwhile (held, up to 1 MiB, then
     * handed on at once), so the command is never held up by it. */
    int64_t gather_us;
    /* Non-zero (the default): the relay starts in a process group of its
     * own, so that an interrupt typed at the parent's terminal cannot end it
     * before it can report. */
    int own_process_group;
    /* POSIX: non-zero starts the relay in a session of its own, with no
     * controlling terminal, so a command that opens /dev/tty fails at once
     * instead of being stopped for good. Default 0. */
    int no_terminal;
    /* Windows: non-zero gives the relay a hidden console of its own. Default 0. */
    int own_console;
    /* Non-zero (the default): the relay aborts the command if the parent
     * goes away. */
    int abort_when_parent_gone;
    /* Non-zero: output the command writes during an abort is still handed
     * on. Default 0. */
    int pass_on_during_abort;
    /* Version 2. */
    /* Non-zero (the default): the relay reads what the pipe holds, up to
     * 64 KiB at a time, and passes it on in one write; 0: one byte at a time. */
    int read_available;
    /* POSIX: the signal the abort sends to the command's process group (then
     * SIGCONT); 0 (the default) is SIGINT; a number that is no signal makes
     * relay_start fail (RELAY_E_FAILED). A parent that is gone is a hang-up
     * (SIGHUP) whatever this holds. Windows always sends the Break. */
    int abort_signal;
    /* Asks for the abort this many milliseconds after the start (negative,
     * the default: never). The deadline is the run's: relay_pump returns at
     * it and relay_pollable's descriptor becomes readable at it; a run that
     * no one pumps is not aborted. */
    int64_t abort_after_ms;
    /* Room for the fields of later versions; relay_options_init zeroes it. */
    unsigned char reserved[48];
} relay_options;

/* Sets the version and every field to its default. Returns 0, or
 * RELAY_E_INVALID for NULL. */
RELAY_API int relay_options_init(relay_options* options);

/* ---- A run ---- */
typedef struct relay_run relay_run;

/* Called with the bytes of the child's output, in order, as they are handed
 * on. Return 0 to go on; any other value ends that relay_pump or relay_wait
 * with RELAY_E_CALLBACK (the bytes of that call count as handed on; the rest
 * comes with the next call). */
typedef int (*relay_output_fn)(void* user, const char* bytes, size_t count);

/* Starts the relay for options->command_line (at most
 * RELAY_RECORD_COMMAND_LIMIT bytes, relay::maxCommandLine). On success stores the new run
 * in *run and returns 0; else a negative code, and *run is NULL. A command
 * that cannot be launched is no error here: the run ends with
 * RELAY_ENDING_LAUNCH_FAILED. */
RELAY_API int relay_start(const relay_options* options, relay_run** run);

/* Hands on what has arrived, to fn (NULL: the bytes are dropped), waiting up
 * to timeout_ms (negative: no limit) for more or for the run's end. Returns 1
 * once the run has ended and all its output is handed on (and on every call
 * after), 0 before (something was handed on, the time ran out, or on POSIX a
 * signal handler ran during the wait), or a negative code. */
RELAY_API int relay_pump(relay_run* run, relay_output_fn fn, void* user, int timeout_ms);

/* Pumps until the run has ended and its output is handed on: returns 0 then,
 * or a negative code. */
RELAY_API int relay_wait(relay_run* run, relay_output_fn fn, void* user);

/* Asks the relay to abort the command (options.abort_signal, SIGINT by
 * default, to its process group; a Ctrl+Break on Windows); it acts within
 * about 50 ms. Safe from any thread while the run lives, and from inside the
 * output callback; a relay_wait or relay_pump under way is woken. A relay
 * that has not ended within its bound after the request (its own waits and
 * a margin: about 3 s on POSIX, 5 s on Windows) does not answer: the pump
 * kills it and the command's process group (outcome.relay_killed). Returns 0,
 * RELAY_E_INVALID for NULL, RELAY_E_STATE in a fork's child. */
RELAY_API int relay_request_abort(relay_run* run);

/* The parent's second stop, for an abort that timed out (the command was
 * left running) or a parent that will not wait: ends the command by force,
 * at once. Safe from any thread while the run lives (a Force Stop while
 * relay_wait runs), and from inside the output callback. POSIX: SIGKILL to
 * the command's process group, never to a group that may be another's: the
 * library pins the command with a pidfd while the relay still holds it, and
 * signals the group only where it can be shown to be the command's (Linux
 * 6.9 on: the group the pinned process leads, also its members left after it
 * was reaped; before: while the pinned process is still there). After the
 * command and its group have ended it does nothing. A process that left the
 * group is not reached. Windows: ends the job object that the relay runs in,
 * the relay, the command and what it started with it. A kill while the
 * command is starting waits for it to start (at most 1 s); a command that
 * never started is left alone. Returns 0, or a negative code
 * (RELAY_E_FAILED where the run cannot tell the command: a control block of
 * the parent's own without a record, or no job on Windows; RELAY_E_STATE in
 * a fork's child). */
RELAY_API int relay_kill(relay_run* run);

/* A later addition (symbol version RELAY_1; RELAY_HAS_KILL_SIGNAL says it is
 * there): relay_kill
 * with the signal to send in place of SIGKILL (POSIX: SIGTERM for a command
 * that cleans up on it), through the same pin, so never to a group that may
 * be another's. A command that ignores or traps it runs on, and relay_kill
 * can still end it. Windows ends the job whatever it holds (1 to 64).
 * Returns 0, RELAY_E_INVALID for NULL or a number that is no signal of the
 * system (0 too), or what relay_kill returns. */
#define RELAY_HAS_KILL_SIGNAL 1
RELAY_API int relay_kill_signal(relay_run* run, int signal);

/* With RELAY_INPUT_PIPE: feed the child's standard input. relay_write_input
 * never blocks: what the pipe does not take at once is queued and written by
 * relay_pump and relay_wait as the child reads. relay_close_input ends the
 * input once the queue is written. Both return 0 or a negative code
 * (RELAY_E_STATE without a piped input or after relay_close_input, a second
 * relay_close_input included; RELAY_E_FAILED once the child's input has
 * broken). */
RELAY_API int relay_write_input(relay_run* run, const char* bytes, size_t count);
RELAY_API int relay_close_input(relay_run* run);

/* ---- The outcome ---- */
typedef enum relay_ending {
    RELAY_ENDING_OUTPUT_ENDED = 0,    /* the child's output ended; every byte was handed on */
    RELAY_ENDING_ABORTED = 1,         /* an abort was requested and the child ended in time */
    RELAY_ENDING_ABORT_TIMED_OUT = 2, /* an abort was requested; the child was still running */
    RELAY_ENDING_LAUNCH_FAILED = 3,   /* the command could not be started */
    RELAY_ENDING_CHANNEL_FAILED = 4,  /* the relay could not use its output channel or make its
                                         pipe, or (after the command ran) a write to the channel or
                                         a read of its pipe failed and output was lost */
    RELAY_ENDING_NOT_ATTACHED = 5,    /* the relay failed before attaching to the control block */
    RELAY_ENDING_RELAY_DIED = 6,      /* the relay was ended by a signal: no outcome was stored */
    RELAY_ENDING_UNEXPECTED = 7       /* a combination the relay never produces */
} relay_ending;

/* Like relay_options, it keeps its size in every version. */
typedef struct relay_outcome {
    int ending; /* a relay_ending */
    /* The control block's status and marker bytes after the run, -1 where absent. */
    int status;
    int marker;
    /* The command's own exit code, where the relay reported it, or the
     * signal that ended the command (POSIX; 0: none). */
    int has_command_exit_code;
    uint32_t command_exit_code;
    int command_signal;
    /* The relay's own exit code, or the signal that ended it (POSIX; 0:
     * none). No exit code when another part of the program reaped the relay. */
    int has_relay_exit_code;
    uint32_t relay_exit_code;
    int relay_signal;
    /* Non-zero: the stream ended with the relay's closing zero byte. */
    int zero_byte;
    /* For a launch failure: which program could not be started and, where
     * the library can tell, why. Else "". Valid until relay_free. */
    const char* launch_problem;
    /* What the relay wrote to its standard error (nothing in a sound run),
     * at most the first 4 KiB. Valid until relay_free. */
    const char* relay_error;
    /* How the relay found the command at the end: RELAY_COMMAND_NOT_REPORTED
     * (no record, or an older relay), _EXITED, _SIGNALLED, _RUNNING, _UNKNOWN
     * (relay/protocol.h). */
    int command_state;
    /* Version 2. Non-zero: the library killed the relay, which had not ended
     * within its bound after the abort request (ending RELAY_ENDING_RELAY_DIED). */
    int relay_killed;
    /* Non-zero: the library ended what was left of the command's process
     * group (SIGKILL; Windows: the relay's job), because the relay died or
     * was killed and could no longer end it. */
    int command_group_ended;
    unsigned char reserved[52];
} relay_outcome;

/* Fills *outcome once relay_pump has returned 1 (or relay_wait 0): returns 0,
 * or RELAY_E_STATE while the run is going. */
RELAY_API int relay_get_outcome(const relay_run* run, relay_outcome* outcome);

/* The outcome in words, for a report (what went wrong, the relay's standard
 * error quoted). Never NULL; while the run is going, a text that says so.
 * Valid until relay_free. */
RELAY_API const char* relay_describe(const relay_run* run);

/* For an event loop (POSIX): a descriptor that is readable exactly when
 * relay_pump(run, fn, user, 0) would make progress (output to hand on, or
 * while gathering output to take in and hold, so the command goes on; the
 * gathering's deadline; queued input that the pipe can take; the run's end),
 * and not otherwise. While gathering, a pump that took in only a few bytes
 * leaves the output alone for up to 1 ms (readable again once that is over),
 * so a trickle does not wake the loop for every write. Watch it for
 * reading, and call relay_pump with timeout 0 when it is. Returns it, or a
 * negative code.
 * Windows: RELAY_E_UNSUPPORTED; there is no handle to wait on yet, and a loop
 * calls relay_pump with a short timeout from a thread of its own. */
RELAY_API int relay_pollable(const relay_run* run);

/* Ends the run and frees it. A run still going ends as a dropped run of the
 * C++ library does: the abort is requested and the relay's outcome awaited
 * (for the relay's own waits and a margin, about 3 s on POSIX), its output
 * dropped; a relay still there after that is killed, and the command's
 * process group with it, and a command that outlived the abort's wait
 * (it ignores the signal) is ended as by relay_kill. In a fork's child it only lets go of the child's
 * descriptors and memory. From inside the output callback it frees nothing
 * (relay_last_error says so). NULL does nothing. */
RELAY_API void relay_free(relay_run* run);

/* ---- Quoting ---- */
/* Quotes the NULL-terminated words and joins them into one command line that
 * the relay splits back into the same words (see the C++ quoteCommandLine
 * for what quoting protects where cmd.exe reads the line). Returns the size
 * the line needs, its terminating zero included, and writes the line to out
 * only if size is at least that (out may be NULL with size 0); a negative
 * code for a word that cannot be carried (a line feed in it). */
RELAY_API int relay_quote_command_line(const char* const* words, char* out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
