/* The C interface through the real relay, compiled as C99 against the shared
 * library as a C parent would be. One program; the first argument names the
 * test, the ones after it are --child TEST-CHILD.
 * The relay is the library's own (relay_options.relay left NULL). */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include "relay/relay.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#else
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

static const char* child = "";

static void fail(const char* format, ...)
{
    va_list list;
    va_start(list, format);
    fputs("FAILED: ", stderr);
    vfprintf(stderr, format, list);
    fputs("\n", stderr);
    va_end(list);
    exit(1);
}

#define CHECK(condition)                                                                                     \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            fail("%s:%d: %s (last error: %s)", __FILE__, __LINE__, #condition, relay_last_error());         \
        }                                                                                                    \
    } while (0)

/* ---- Output gathered by a callback ---- */
typedef struct {
    char* bytes;
    size_t size;
    size_t room;
    int stop_after; /* > 0: the callback returns 7 on that call */
    int calls;
} buffer;

static int collect(void* user, const char* bytes, size_t count)
{
    buffer* into = (buffer*)user;
    if (into->size + count + 1 > into->room) {
        size_t room = into->room > 0 ? into->room : 256;
        while (room < into->size + count + 1) {
            room *= 2;
        }
        into->bytes = (char*)realloc(into->bytes, room);
        if (into->bytes == NULL) {
            fail("out of memory");
        }
        into->room = room;
    }
    memcpy(into->bytes + into->size, bytes, count);
    into->size += count;
    into->bytes[into->size] = '\0';
    into->calls += 1;
    return into->stop_after > 0 && into->calls == into->stop_after ? 7 : 0;
}

static void expect_output(const buffer* got, const char* expected)
{
    if (got->size != strlen(expected) || memcmp(got->bytes, expected, got->size) != 0) {
        fail("output was [%.*s], not [%s]", (int)got->size, got->bytes != NULL ? got->bytes : "", expected);
    }
}

/* ---- Command lines for the test child ---- */
static char* child_line(const char* const* words)
{
    const char* all[16];
    size_t n = 0;
    all[n++] = child;
    while (*words != NULL && n < 15) {
        all[n++] = *words++;
    }
    all[n] = NULL;
    int size = relay_quote_command_line(all, NULL, 0);
    CHECK(size > 0);
    char* line = (char*)malloc((size_t)size);
    CHECK(line != NULL);
    CHECK(relay_quote_command_line(all, line, (size_t)size) == size);
    return line;
}

static double now_seconds(void)
{
#ifdef _WIN32
    return (double)GetTickCount64() / 1000.0;
#else
    struct timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    return (double)at.tv_sec + (double)at.tv_nsec / 1e9;
#endif
}

static relay_run* start(relay_options* options)
{
    relay_run* run = NULL;
    CHECK(relay_start(options, &run) == RELAY_OK);
    CHECK(run != NULL);
    return run;
}

static relay_outcome finish(relay_run* run, buffer* output)
{
    relay_outcome outcome;
    CHECK(relay_wait(run, collect, output) == RELAY_OK);
    CHECK(relay_get_outcome(run, &outcome) == RELAY_OK);
    return outcome;
}

/* ---- The tests ---- */

/* Both streams of the command reach the callback, in order, and the run ends
 * with its output. */
static void output_of_both_streams(void)
{
    const char* words[] = {"out", "68656c6c6f20", "err", "776f726c64", "exit", "3", NULL};
    relay_options options;
    CHECK(relay_options_init(&options) == RELAY_OK);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    expect_output(&output, "hello world");
    CHECK(outcome.ending == RELAY_ENDING_OUTPUT_ENDED);
    CHECK(outcome.zero_byte);
    CHECK(outcome.has_relay_exit_code && outcome.relay_exit_code == 0);
    CHECK(outcome.launch_problem != NULL && outcome.launch_problem[0] == '\0');
    CHECK(outcome.has_command_exit_code && outcome.command_exit_code == 3);
    CHECK(outcome.command_state == RELAY_COMMAND_EXITED);
    CHECK(strlen(relay_describe(run)) > 0);
    relay_free(run);
    free(output.bytes);
}

/* A callback that returns non-zero ends that call with RELAY_E_CALLBACK; its
 * bytes count as handed on, and the rest comes with the next call. */
static void callback_stop_ends_the_call_and_keeps_the_rest(void)
{
    const char* words[] = {"out", "61", "sleep", "300", "out", "62", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    output.stop_after = 1;
    CHECK(relay_wait(run, collect, &output) == RELAY_E_CALLBACK);
    CHECK(strstr(relay_last_error(), "relay_wait") == relay_last_error());
    expect_output(&output, "a");
    CHECK(relay_wait(run, collect, &output) == RELAY_OK);
    expect_output(&output, "ab");
    relay_free(run);
    free(output.bytes);
}

/* ---- A thread that aborts the run once the command has said it is ready ---- */
typedef struct {
    relay_run* run;
    double asked_at;
#ifdef _WIN32
    HANDLE ready;
#else
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int is_ready;
#endif
} aborter;

static int see_ready(void* user, const char* bytes, size_t count)
{
    aborter* a = (aborter*)user;
    (void)bytes;
    (void)count;
#ifdef _WIN32
    SetEvent(a->ready);
#else
    pthread_mutex_lock(&a->lock);
    a->is_ready = 1;
    pthread_cond_signal(&a->changed);
    pthread_mutex_unlock(&a->lock);
#endif
    return 0;
}

#ifdef _WIN32
static DWORD WINAPI abort_when_ready(LPVOID user)
{
    aborter* a = (aborter*)user;
    if (WaitForSingleObject(a->ready, 30000) != WAIT_OBJECT_0) {
        fail("the command never said it was ready");
    }
    a->asked_at = now_seconds();
    relay_request_abort(a->run);
    return 0;
}
#else
static void* abort_when_ready(void* user)
{
    aborter* a = (aborter*)user;
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 30;
    pthread_mutex_lock(&a->lock);
    while (!a->is_ready) {
        if (pthread_cond_timedwait(&a->changed, &a->lock, &limit) != 0) {
            fail("the command never said it was ready");
        }
    }
    pthread_mutex_unlock(&a->lock);
    a->asked_at = now_seconds();
    relay_request_abort(a->run);
    return NULL;
}
#endif

/* An abort asked for from another thread, while this one waits, ends a
 * command that writes nothing within a second. */
static void abort_from_another_thread_ends_a_silent_command(void)
{
    const char* words[] = {"text", "ready", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    aborter a;
    memset(&a, 0, sizeof a);
    a.run = start(&options);
    free(line);
#ifdef _WIN32
    a.ready = CreateEventW(NULL, TRUE, FALSE, NULL);
    CHECK(a.ready != NULL);
    HANDLE thread = CreateThread(NULL, 0, abort_when_ready, &a, 0, NULL);
    CHECK(thread != NULL);
#else
    pthread_mutex_init(&a.lock, NULL);
    pthread_cond_init(&a.changed, NULL);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, abort_when_ready, &a) == 0);
#endif
    CHECK(relay_wait(a.run, see_ready, &a) == RELAY_OK);
    const double ended_at = now_seconds();
#ifdef _WIN32
    CHECK(WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0);
    CloseHandle(thread);
    CloseHandle(a.ready);
#else
    CHECK(pthread_join(thread, NULL) == 0);
#endif
    relay_outcome outcome;
    CHECK(relay_get_outcome(a.run, &outcome) == RELAY_OK);
    CHECK(outcome.ending == RELAY_ENDING_ABORTED);
    if (ended_at - a.asked_at >= 1.0) {
        fail("the aborted command ended %.3f s after the request, not within a second", ended_at - a.asked_at);
    }
    relay_free(a.run);
}

static char* current_directory(void)
{
    static char path[4096];
#ifdef _WIN32
    CHECK(_getcwd(path, (int)sizeof path) != NULL);
#else
    CHECK(getcwd(path, sizeof path) != NULL);
#endif
    return path;
}

/* The command starts in the directory and with exactly the environment the
 * options give. */
static void working_directory_and_environment(void)
{
    char directory[4200];
#ifdef _WIN32
    snprintf(directory, sizeof directory, "%s\\c-interface-cwd", current_directory());
    _mkdir(directory);
#else
    snprintf(directory, sizeof directory, "%s/c-interface-cwd", current_directory());
    mkdir(directory, 0700);
#endif
    const char* words[] = {"cwd", "env", "RELAY_C_TEST", "env", "RELAY_C_ABSENT", NULL};
    /* Windows programs need SystemRoot to start; nothing else of ours goes along. */
    char system_root[1024] = "";
    const char* root = getenv("SystemRoot");
    snprintf(system_root, sizeof system_root, "SystemRoot=%s", root != NULL ? root : "");
    const char* environment[] = {"RELAY_C_TEST=a value", root != NULL ? system_root : NULL, NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.working_directory = directory;
    options.environment = environment;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    char expected[4400];
    snprintf(expected, sizeof expected, "%s\na value\n(unset)\n", directory);
    expect_output(&output, expected);
    CHECK(outcome.ending == RELAY_ENDING_OUTPUT_ENDED);
    relay_free(run);
    free(output.bytes);

    /* One that is not there fails the call, which says so. */
    snprintf(directory, sizeof directory, "%s/c-interface-not-there", current_directory());
    relay_options_init(&options);
    options.command_line = "anything";
    options.working_directory = directory;
    relay_run* none = (relay_run*)&options;
    CHECK(relay_start(&options, &none) == RELAY_E_FAILED);
    CHECK(none == NULL);
    CHECK(strncmp(relay_last_error(), "relay_start: ", 13) == 0);
    CHECK(strstr(relay_last_error(), "c-interface-not-there") != NULL);
}

/* 1 MiB written at once reaches the command whole. */
static void one_mebibyte_of_input(void)
{
    const size_t size = 1024 * 1024;
    char* bytes = (char*)malloc(size);
    CHECK(bytes != NULL);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = (char)(i * 7u);
    }
    const char* words[] = {"read-stdin", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.input = RELAY_INPUT_PIPE;
    relay_run* run = start(&options);
    free(line);
    CHECK(relay_write_input(run, bytes, size) == RELAY_OK);
    CHECK(relay_close_input(run) == RELAY_OK);
    CHECK(relay_write_input(run, "x", 1) == RELAY_E_STATE);
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    expect_output(&output, "read 1048576\n");
    CHECK(outcome.ending == RELAY_ENDING_OUTPUT_ENDED);
    relay_free(run);
    free(output.bytes);
    free(bytes);
}

/* A program that is not there: the run ends as a launch failure that names
 * it, and no call fails. */
static void launch_failure(void)
{
    relay_options options;
    relay_options_init(&options);
    options.command_line = "relay-c-test-no-such-program with words";
    relay_run* run = start(&options);
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    CHECK(outcome.ending == RELAY_ENDING_LAUNCH_FAILED);
    CHECK(strstr(outcome.launch_problem, "relay-c-test-no-such-program") != NULL);
    CHECK(strstr(relay_describe(run), "relay-c-test-no-such-program") != NULL);
    relay_free(run);
    free(output.bytes);
}

static int process_is_there(long pid)
{
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
    if (process == NULL) {
        return 0;
    }
    const int running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    return kill((pid_t)pid, 0) == 0 || errno != ESRCH;
#endif
}

/* A run freed while its command is going leaves no command behind. */
static void free_while_going_leaves_no_command(void)
{
    const char* words[] = {"pid", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const double began = now_seconds();
    while (output.size == 0 || output.bytes[output.size - 1] != '\n') {
        CHECK(relay_pump(run, collect, &output, 1000) == 0);
        if (now_seconds() - began > 30) {
            fail("no pid from the command within 30 s");
        }
    }
    long pid = 0;
    CHECK(sscanf(output.bytes, "pid %ld", &pid) == 1);
    CHECK(process_is_there(pid));
    relay_free(run);
    if (process_is_there(pid)) {
        fail("the command %ld is still there after relay_free", pid);
    }
    free(output.bytes);
}

/* Words quoted into a command line reach the command unchanged; a buffer too
 * small gets nothing and the size it needs. */
static void quoted_words_reach_the_command(void)
{
    const char* words[] = {"args", "two words", "a \"quote\"", "back\\slash\\", "", NULL};
    char* line = child_line(words);
    const char* all[] = {"x", "y z", NULL};
    char small[4] = "old";
    CHECK(relay_quote_command_line(all, small, sizeof small) == 8);
    CHECK(strcmp(small, "old") == 0);
    const char* bad[] = {"line\nfeed", NULL};
    CHECK(relay_quote_command_line(bad, NULL, 0) == RELAY_E_FAILED);
    CHECK(strncmp(relay_last_error(), "relay_quote_command_line: ", 26) == 0);

    relay_options options;
    relay_options_init(&options);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    finish(run, &output);
    expect_output(&output, "[two words]\n[a \"quote\"]\n[back\\slash\\]\n[]\n");
    relay_free(run);
    free(output.bytes);
}

#ifndef _WIN32
/* Runs a select loop on the pollable until the run has ended: every wake must
 * come within 10 s, and is counted. */
static int select_loop(relay_run* run, buffer* output)
{
    const int fd = relay_pollable(run);
    CHECK(fd >= 0);
    CHECK(relay_pollable(run) == fd);
    int wakes = 0;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval limit = {10, 0};
        const int seen = select(fd + 1, &readable, NULL, NULL, &limit);
        if (seen < 0 && errno == EINTR) {
            continue;
        }
        CHECK(seen == 1);
        ++wakes;
        const int result = relay_pump(run, collect, output, 0);
        CHECK(result >= 0);
        if (result == 1) {
            return wakes;
        }
    }
}

static int readable_now(int fd)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval none = {0, 0};
    return select(fd + 1, &readable, NULL, NULL, &none) == 1;
}

/* relay_pollable wakes a select loop for output, once the gathering is due,
 * and for the run's end; it stays quiet while there is nothing to do, and the
 * loop never spins during a gathering. */
static void pollable_wakes_a_select_loop(void)
{
    const char* words[] = {"text", "a", "sleep", "1000", "text", "b", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.gather_us = 100000;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const int fd = relay_pollable(run);
    CHECK(fd >= 0);
    /* Wait for "a": the pollable wakes for its arrival, then for the gathering's end. */
    int wakes = 0;
    while (output.size == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval limit = {10, 0};
        CHECK(select(fd + 1, &readable, NULL, NULL, &limit) == 1);
        ++wakes;
        CHECK(relay_pump(run, collect, &output, 0) == 0);
    }
    expect_output(&output, "a");
    /* The command sleeps for a second now: nothing to do, nothing readable. */
    CHECK(!readable_now(fd));
    wakes += select_loop(run, &output);
    expect_output(&output, "ab");
    /* Per piece: its arrival and its gathering's end; then the end (and the
     * relay's standard error closing); and in the first milliseconds the
     * looks for the command's id, to pin it (1, 2, 4 ... ms apart, until the
     * relay has stored it: more of them where the sanitizers slow the start).
     * A loop woken during a gathering would count thousands. */
    if (wakes > 20) {
        fail("the select loop woke %d times", wakes);
    }
    /* After the end, it stays readable, and a pump returns 1 at once. */
    CHECK(readable_now(fd));
    CHECK(relay_pump(run, collect, &output, 0) == 1);
    relay_free(run);
    free(output.bytes);
}

/* While the run gathers, the pollable still wakes the loop for output in the
 * channel, and the pump takes it into the run's hold: a command that writes
 * more than the pipes hold gets through its writing long before a gathering
 * of a minute is due, nothing is handed on before then (or the run's end),
 * and the loop does not spin. */
static void pollable_keeps_the_command_going_while_gathering(void)
{
    char written[128];
    snprintf(written, sizeof written, "/tmp/relay-c-test-%ld-written", (long)getpid());
    remove(written);
    const char* words[] = {"random", "3", "786432", "touch", written, "sleep", "300", "text", "b", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.gather_us = 60 * 1000000LL;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const int fd = relay_pollable(run);
    CHECK(fd >= 0);
    const double until = now_seconds() + 30;
    int wakes = 0;
    struct stat seen;
    while (stat(written, &seen) != 0) {
        if (now_seconds() > until) {
            fail("the command was held up: not all of its output written in 30 s (%d wakes)", wakes);
        }
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timeval limit = {0, 100000};
        const int ready = select(fd + 1, &readable, NULL, NULL, &limit);
        CHECK(ready >= 0 || errno == EINTR);
        if (ready == 1) {
            ++wakes;
            CHECK(relay_pump(run, collect, &output, 0) == 0);
        }
    }
    if (output.size != 0) {
        fail("%zu bytes were handed on before the gathering was due", output.size);
    }
    wakes += select_loop(run, &output);
    CHECK(output.size == 786433);
    CHECK(output.bytes[output.size - 1] == 'b');
    /* A loop woken while there is nothing to take would count hundreds of
     * thousands; taking the output as it comes needs a wake per read. */
    if (wakes > 20000) {
        fail("the select loop woke %d times", wakes);
    }
    relay_free(run);
    free(output.bytes);
    remove(written);
}

/* Input queued beyond what the pipe takes at once wakes the loop as the
 * command reads it. */
static void pollable_wakes_for_queued_input(void)
{
    const size_t size = 1024 * 1024;
    char* bytes = (char*)calloc(size, 1);
    CHECK(bytes != NULL);
    const char* words[] = {"read-stdin", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.input = RELAY_INPUT_PIPE;
    relay_run* run = start(&options);
    free(line);
    CHECK(relay_pollable(run) >= 0);
    CHECK(relay_write_input(run, bytes, size) == RELAY_OK);
    CHECK(relay_close_input(run) == RELAY_OK);
    buffer output = {0};
    select_loop(run, &output);
    expect_output(&output, "read 1048576\n");
    relay_free(run);
    free(output.bytes);
    free(bytes);
}
#endif


/* ---- Calls from inside the output callback ---- */
typedef struct {
    relay_run* run;
    int calls;
    int results[8];
} reentry;

static int call_back_in(void* user, const char* bytes, size_t count)
{
    reentry* r = (reentry*)user;
    (void)bytes;
    (void)count;
    if (r->calls++ > 0) {
        return 0;
    }
    relay_outcome outcome;
    r->results[0] = relay_wait(r->run, NULL, NULL);
    r->results[1] = relay_pump(r->run, NULL, NULL, 0);
    r->results[2] = relay_get_outcome(r->run, &outcome);
    r->results[3] = relay_close_input(r->run);
    r->results[4] = relay_write_input(r->run, "x", 1);
    relay_free(r->run); /* refused: the run is not freed */
    r->results[5] = strstr(relay_last_error(), "relay_free") != NULL ? RELAY_E_STATE : 0;
    r->results[6] = relay_request_abort(r->run);
    return 0;
}

/* From inside the output callback every call on the run is refused with
 * RELAY_E_STATE (relay_free does nothing), except relay_request_abort, which
 * works; the run then ends as aborted. */
static void calls_from_the_callback_are_refused(void)
{
    const char* words[] = {"text", "ready", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.input = RELAY_INPUT_PIPE;
    reentry r;
    memset(&r, 0, sizeof r);
    r.run = start(&options);
    free(line);
    CHECK(relay_wait(r.run, call_back_in, &r) == RELAY_OK);
    for (int i = 0; i < 6; ++i) {
        if (r.results[i] != RELAY_E_STATE) {
            fail("call %d from inside the callback returned %d, not RELAY_E_STATE", i, r.results[i]);
        }
    }
    CHECK(r.results[6] == RELAY_OK);
    relay_outcome outcome;
    CHECK(relay_get_outcome(r.run, &outcome) == RELAY_OK);
    CHECK(outcome.ending == RELAY_ENDING_ABORTED);
    relay_free(r.run);
}

/* relay_close_input a second time is RELAY_E_STATE, as documented. */
static void close_input_twice_is_refused(void)
{
    const char* words[] = {"read-stdin", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.input = RELAY_INPUT_PIPE;
    relay_run* run = start(&options);
    free(line);
    CHECK(relay_close_input(run) == RELAY_OK);
    CHECK(relay_close_input(run) == RELAY_E_STATE);
    buffer output = {0};
    finish(run, &output);
    expect_output(&output, "read 0\n");
    relay_free(run);
    free(output.bytes);
}

/* relay_options_init sets version 2's defaults; a caller of version 1 has
 * its own fields read and nothing after them; version 2's fields are read
 * and checked. */
static void options_of_both_versions(void)
{
    relay_options options;
    memset(&options, 0x5A, sizeof options);
    CHECK(relay_options_init(&options) == RELAY_OK);
    CHECK(options.version == 2);
    CHECK(options.read_available == 1 && options.abort_signal == 0 && options.abort_after_ms < 0);

    const char* words[] = {"text", "one", NULL};
    char* line = child_line(words);
    options.command_line = line;
    options.abort_signal = 12345; /* no signal */
    relay_run* run = NULL;
    CHECK(relay_start(&options, &run) == RELAY_E_FAILED);
    CHECK(strstr(relay_last_error(), "abortSignal") != NULL);
    options.version = 1; /* the same bytes, from a caller that knows only version 1 */
    run = start(&options);
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    expect_output(&output, "one");
    CHECK(outcome.ending == RELAY_ENDING_OUTPUT_ENDED);
    relay_free(run);
    free(output.bytes);
    free(line);
}

/* abort_after_ms: the run's own deadline ends a silent command. */
static void abort_after_ends_a_silent_command(void)
{
    const char* words[] = {"sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.abort_after_ms = 200;
    relay_run* run = start(&options);
    free(line);
    const double began = now_seconds();
    buffer output = {0};
    relay_outcome outcome = finish(run, &output);
    CHECK(outcome.ending == RELAY_ENDING_ABORTED);
    if (now_seconds() - began > 20) {
        fail("the run's deadline of 200 ms ended it only after %.1f s", now_seconds() - began);
    }
    relay_free(run);
    free(output.bytes);
}

#ifndef _WIN32
/* ---- A thread that kills the run once the command has said it is ready ---- */
static void* kill_when_ready(void* user)
{
    aborter* a = (aborter*)user;
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += 30;
    pthread_mutex_lock(&a->lock);
    while (!a->is_ready) {
        if (pthread_cond_timedwait(&a->changed, &a->lock, &limit) != 0) {
            fail("the command never said it was ready");
        }
    }
    pthread_mutex_unlock(&a->lock);
    a->asked_at = now_seconds();
    CHECK(relay_request_abort(a->run) == RELAY_OK);
    CHECK(relay_kill(a->run) == RELAY_OK);
    return NULL;
}

typedef struct {
    aborter* a;
    buffer* output;
} watched;

/* Collects, and tells the aborter once a whole line has come. */
static int collect_and_see(void* user, const char* bytes, size_t count)
{
    watched* w = (watched*)user;
    collect(w->output, bytes, count);
    if (w->output->size > 0 && w->output->bytes[w->output->size - 1] == '\n') {
        see_ready(w->a, bytes, count);
    }
    return 0;
}

static long pid_in(const buffer* output)
{
    const char* at = output->bytes != NULL ? strstr(output->bytes, "pid ") : NULL;
    return at != NULL ? atol(at + 4) : 0;
}

/* relay_kill from another thread while relay_wait runs (a Force Stop) ends a
 * command that ignores the interrupt, and the wait returns. */
static void kill_from_another_thread_while_waiting(void)
{
    const char* words[] = {"ignore-interrupt", "pid", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    aborter a;
    memset(&a, 0, sizeof a);
    a.run = start(&options);
    free(line);
    pthread_mutex_init(&a.lock, NULL);
    pthread_cond_init(&a.changed, NULL);
    pthread_t thread;
    CHECK(pthread_create(&thread, NULL, kill_when_ready, &a) == 0);
    buffer output = {0};
    watched both = {&a, &output};
    CHECK(relay_wait(a.run, collect_and_see, &both) == RELAY_OK);
    CHECK(pthread_join(thread, NULL) == 0);
    relay_outcome outcome;
    CHECK(relay_get_outcome(a.run, &outcome) == RELAY_OK);
    CHECK(outcome.command_signal == SIGKILL);
    const long pid = pid_in(&output);
    CHECK(pid > 0);
    CHECK(!process_is_there(pid));
    relay_free(a.run);
    free(output.bytes);
}

/* The parent process id of `pid`, from /proc: the command's relay. */
static long parent_of(long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE* file = fopen(path, "r");
    CHECK(file != NULL);
    long parent = 0;
    CHECK(fscanf(file, "%*d %*s %*c %ld", &parent) == 1);
    fclose(file);
    return parent;
}

/* Pumps until the command has said its pid. */
static long command_pid(relay_run* run, buffer* output)
{
    const double began = now_seconds();
    while (pid_in(output) == 0 || output->bytes[output->size - 1] != '\n') {
        CHECK(relay_pump(run, collect, output, 1000) == 0);
        if (now_seconds() - began > 30) {
            fail("no pid from the command within 30 s");
        }
    }
    return pid_in(output);
}

static int gone_within(long pid, double seconds)
{
    const double began = now_seconds();
    while (process_is_there(pid)) {
        if (now_seconds() - began > seconds) {
            kill((pid_t)pid, SIGKILL);
            return 0;
        }
        struct timespec step = {0, 5000000};
        nanosleep(&step, NULL);
    }
    return 1;
}

/* relay_kill_signal sends the signal asked for to the command's group, and
 * refuses a number that is no signal. */
static void kill_signal_sends_the_signal_asked_for(void)
{
    const char* words[] = {"pid", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const long pid = command_pid(run, &output);
    CHECK(relay_kill_signal(run, 0) == RELAY_E_INVALID);
    CHECK(relay_kill_signal(run, -1) == RELAY_E_INVALID);
    CHECK(relay_kill_signal(NULL, SIGTERM) == RELAY_E_INVALID);
    CHECK(relay_kill_signal(run, SIGTERM) == RELAY_OK);
    CHECK(relay_wait(run, collect, &output) == RELAY_OK);
    relay_outcome outcome;
    CHECK(relay_get_outcome(run, &outcome) == RELAY_OK);
    CHECK(outcome.command_signal == SIGTERM);
    CHECK(gone_within(pid, 5));
    relay_free(run);
    free(output.bytes);
}

/* A relay killed outright leaves no command: the library ends its group. */
static void relay_killed_leaves_no_command(void)
{
    const char* words[] = {"pid", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const long pid = command_pid(run, &output);
    CHECK(kill((pid_t)parent_of(pid), SIGKILL) == 0);
    relay_outcome outcome = finish(run, &output);
    CHECK(outcome.ending == RELAY_ENDING_RELAY_DIED);
    CHECK(outcome.command_group_ended);
    if (!gone_within(pid, 5)) {
        fail("the command %ld outlived its relay", pid);
    }
    relay_free(run);
    free(output.bytes);
}

/* relay_free of a run whose relay is stopped returns within the bound and
 * leaves nothing running. */
static void free_with_a_stopped_relay_leaves_nothing(void)
{
    const char* words[] = {"pid", "sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    const long pid = command_pid(run, &output);
    const long relay_pid = parent_of(pid);
    CHECK(kill((pid_t)relay_pid, SIGSTOP) == 0);
    const double began = now_seconds();
    relay_free(run);
    const double took = now_seconds() - began;
    if (took > 15) {
        fail("relay_free took %.1f s", took);
    }
    if (!gone_within(pid, 5)) {
        fail("the command %ld is still there after relay_free", pid);
    }
    CHECK(!process_is_there(relay_pid));
    free(output.bytes);
}

/* A fork's child that frees the run and exits does nothing to it: the
 * parent's run gets its whole output and its code; the child's calls on it
 * are RELAY_E_STATE. */
static void forked_child_freeing_the_run_leaves_it_whole(void)
{
    const char* words[] = {"out", "610a", "sleep", "500", "text", "b", "exit", "0", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    while (output.size < 2) {
        CHECK(relay_pump(run, collect, &output, 1000) >= 0);
    }
    const pid_t forked = fork();
    CHECK(forked >= 0);
    if (forked == 0) {
        const int pumped = relay_pump(run, NULL, NULL, 0);
        const int aborted = relay_request_abort(run);
        relay_free(run);
        exit(pumped == RELAY_E_STATE && aborted == RELAY_E_STATE ? 0 : 1);
    }
    int status = 0;
    CHECK(waitpid(forked, &status, 0) == forked);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    relay_outcome outcome = finish(run, &output);
    expect_output(&output, "a\nb");
    CHECK(outcome.ending == RELAY_ENDING_OUTPUT_ENDED);
    CHECK(outcome.has_command_exit_code && outcome.command_exit_code == 0);
    relay_free(run);
    free(output.bytes);
}

/* The pollable becomes readable at the run's own deadline (abort_after_ms),
 * with nothing else to wake it, and a select loop sees the run aborted. */
static void pollable_wakes_at_the_abort_deadline(void)
{
    const char* words[] = {"sleep", "60000", NULL};
    relay_options options;
    relay_options_init(&options);
    char* line = child_line(words);
    options.command_line = line;
    options.abort_after_ms = 300;
    relay_run* run = start(&options);
    free(line);
    buffer output = {0};
    select_loop(run, &output);
    relay_outcome outcome;
    CHECK(relay_get_outcome(run, &outcome) == RELAY_OK);
    CHECK(outcome.ending == RELAY_ENDING_ABORTED);
    relay_free(run);
}
#endif

typedef struct {
    const char* name;
    void (*run)(void);
} test;

static const test tests[] = {
    {"OutputOfBothStreams", output_of_both_streams},
    {"CallbackStopEndsTheCallAndKeepsTheRest", callback_stop_ends_the_call_and_keeps_the_rest},
    {"AbortFromAnotherThreadEndsASilentCommand", abort_from_another_thread_ends_a_silent_command},
    {"WorkingDirectoryAndEnvironment", working_directory_and_environment},
    {"OneMebibyteOfInput", one_mebibyte_of_input},
    {"LaunchFailure", launch_failure},
    {"FreeWhileGoingLeavesNoCommand", free_while_going_leaves_no_command},
    {"QuotedWordsReachTheCommand", quoted_words_reach_the_command},
    {"CallsFromTheCallbackAreRefused", calls_from_the_callback_are_refused},
    {"CloseInputTwiceIsRefused", close_input_twice_is_refused},
    {"OptionsOfBothVersions", options_of_both_versions},
    {"AbortAfterEndsASilentCommand", abort_after_ends_a_silent_command},
#ifndef _WIN32
    {"PollableWakesASelectLoop", pollable_wakes_a_select_loop},
    {"PollableWakesForQueuedInput", pollable_wakes_for_queued_input},
    {"KillFromAnotherThreadWhileWaiting", kill_from_another_thread_while_waiting},
    {"RelayKilledLeavesNoCommand", relay_killed_leaves_no_command},
    {"KillSignalSendsTheSignalAskedFor", kill_signal_sends_the_signal_asked_for},
    {"FreeWithAStoppedRelayLeavesNothing", free_with_a_stopped_relay_leaves_nothing},
    {"ForkedChildFreeingTheRunLeavesItWhole", forked_child_freeing_the_run_leaves_it_whole},
    {"PollableWakesAtTheAbortDeadline", pollable_wakes_at_the_abort_deadline},
    {"PollableKeepsTheCommandGoingWhileGathering", pollable_keeps_the_command_going_while_gathering},
#endif
};

int main(int argc, char** argv)
{
    if (argc < 2) {
        fail("usage: relay-c-tests TEST --child TEST-CHILD");
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--child") == 0) {
            child = argv[i + 1];
        }
    }
    for (size_t i = 0; i < sizeof tests / sizeof tests[0]; ++i) {
        if (strcmp(argv[1], tests[i].name) == 0) {
            tests[i].run();
            printf("%s: passed\n", tests[i].name);
            return 0;
        }
    }
    fail("no test %s", argv[1]);
    return 1;
}
