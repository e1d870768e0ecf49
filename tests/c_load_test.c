/* The C interface's own relay, for a host that loaded the library through a
 * relative path and then changed its working directory: the relay that runs
 * is the one that came with the library, never one that the new directory
 * holds under the same relative name. Built twice: once loading the library
 * with dlopen of the relative name given, once linked against it and run
 * with a relative LD_LIBRARY_PATH (RELAY_LINKED).
 *     relay-c-load-test LIBRARY --child TEST-CHILD     (dlopen)
 *     relay-c-load-test-linked --child TEST-CHILD      (linked) */
#define _POSIX_C_SOURCE 200809L

#include "relay/relay.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Does not return: it prints the text and exits with 1, so callers go on without a check of their
   own. A NULL second part prints as nothing. */
static void fail(const char* text, const char* more)
{
    fprintf(stderr, "FAILED: %s%s\n", text, more != NULL ? more : "");
    exit(1);
}

/* These must agree with relay/relay.h. The linked build assigns the functions directly, so the
   compiler compares the types, but LOAD copies bare pointer bytes and would let a mismatch
   through. */
typedef int (*options_init_fn)(relay_options*);
typedef int (*start_fn)(const relay_options*, relay_run**);
typedef int (*wait_fn)(relay_run*, relay_output_fn, void*);
typedef int (*get_outcome_fn)(const relay_run*, relay_outcome*);
typedef const char* (*describe_fn)(const relay_run*);
typedef void (*free_fn)(relay_run*);
typedef const char* (*last_error_fn)(void);
typedef int (*quote_fn)(const char* const*, char*, size_t);

static char output[4096];
static size_t output_size;

static int collect(void* user, const char* bytes, size_t count)
{
    (void)user;
    /* The strict comparison keeps one byte free for the terminator that main adds. With 4000 bytes
       held, 95 more fit, but 96 would make 4096 and the whole chunk is left out, which the
       comparison in main then shows as a difference. */
    if (output_size + count < sizeof output) {
        memcpy(output + output_size, bytes, count);
        output_size += count;
    }
    return 0;
}

#ifndef RELAY_LINKED
/* dlsym's object pointer into a function pointer, as POSIX has it done. */
#define LOAD(var, name)                                                                                      \
    do {                                                                                                     \
        void* found_ = dlsym(library, name);                                                                 \
        if (found_ == NULL) {                                                                                \
            fail("no symbol ", name);                                                                        \
        }                                                                                                    \
        memcpy(&(var), &found_, sizeof(var));                                                                \
    } while (0)
#endif

int main(int argc, char** argv)
{
    const char* child = NULL;
    const char* library_name = NULL;
    for (int i = 1; i < argc; ++i) {
        /* A trailing --child with no value falls to the else branch and is taken as the library
           name, so child stays NULL and the usage message follows. */
        if (strcmp(argv[i], "--child") == 0 && i + 1 < argc) {
            child = argv[++i];
        } else {
            library_name = argv[i];
        }
    }
    if (child == NULL) {
        fail("usage: relay-c-load-test [LIBRARY] --child TEST-CHILD", NULL);
    }
#ifdef RELAY_LINKED
    (void)library_name;
    options_init_fn options_init = relay_options_init;
    start_fn start = relay_start;
    wait_fn wait = relay_wait;
    get_outcome_fn get_outcome = relay_get_outcome;
    describe_fn describe = relay_describe;
    free_fn free_run = relay_free;
    last_error_fn last_error = relay_last_error;
    quote_fn quote = relay_quote_command_line;
#else
    /* An absolute path would mean the same after chdir, so the run would prove nothing about
       relative loading. */
    if (library_name == NULL || library_name[0] == '/') {
        fail("the library must be named by a relative path", NULL);
    }
    /* Has to come before the chdir below, while the relative name still leads to the library under
       test. */
    void* library = dlopen(library_name, RTLD_NOW);
    if (library == NULL) {
        fail("dlopen: ", dlerror());
    }
    options_init_fn options_init;
    start_fn start;
    wait_fn wait;
    get_outcome_fn get_outcome;
    describe_fn describe;
    free_fn free_run;
    last_error_fn last_error;
    quote_fn quote;
    LOAD(options_init, "relay_options_init");
    LOAD(start, "relay_start");
    LOAD(wait, "relay_wait");
    LOAD(get_outcome, "relay_get_outcome");
    LOAD(describe, "relay_describe");
    LOAD(free_run, "relay_free");
    LOAD(last_error, "relay_last_error");
    LOAD(quote, "relay_quote_command_line");
#endif

    /* A checkout with a bin/relay of its own, which must never run. */
    char here[4096];
    /* The paths below are built on this absolute directory, so they still hold for the stat and
       the clean-up after chdir. */
    if (getcwd(here, sizeof here) == NULL) {
        fail("getcwd", NULL);
    }
    char checkout[4200];
    char bin[4300];
    char fake[4400];
    char mark[4400];
    /* The process id keeps test processes that run at the same time in one directory apart. */
    snprintf(checkout, sizeof checkout, "%s/c-load-checkout-%ld", here, (long)getpid());
    snprintf(bin, sizeof bin, "%s/bin", checkout);
    snprintf(fake, sizeof fake, "%s/relay", bin);
    snprintf(mark, sizeof mark, "%s/the-fake-relay-ran", checkout);
    mkdir(checkout, 0700);
    mkdir(bin, 0700);
    FILE* script = fopen(fake, "w");
    if (script == NULL) {
        fail("cannot write ", fake);
    }
    /* The fake gives itself away twice: by the mark file, and by text on the descriptor named in
       its second argument, the channel. The mark tells even if that text is lost. */
    fprintf(script, "#!/bin/sh\ntouch '%s'\nprintf 'the fake relay ran' >&\"$2\"\nexit 0\n", mark);
    fclose(script);
    /* fopen creates the file without execute permission. Without this the fake could not be
       started, and the test could pass for the wrong reason. */
    chmod(fake, 0755);
    if (chdir(checkout) != 0) {
        fail("chdir ", checkout);
    }

    const char* words[] = {child, "text", "the package's relay ran", NULL};
    char line[8192];
    if (quote(words, line, sizeof line) <= 0) {
        fail("quote: ", last_error());
    }
    relay_options options;
    options_init(&options);
    options.command_line = line;
    relay_run* run = NULL;
    /* wait is reached only when start succeeded, so it is not handed the NULL run. */
    if (start(&options, &run) != RELAY_OK || wait(run, collect, NULL) != RELAY_OK) {
        fail("the run: ", last_error());
    }
    relay_outcome outcome;
    get_outcome(run, &outcome);
    output[output_size] = '\0';
    struct stat seen;
    /* Looked up before the unlink below removes the evidence. The clean-up precedes the verdict
       because fail exits, and it goes from the inside out because rmdir takes only empty
       directories. */
    const int fake_ran = stat(mark, &seen) == 0;
    unlink(mark);
    unlink(fake);
    rmdir(bin);
    rmdir(checkout);
    /* The mark alone would miss a run in which neither relay worked, so the exact text and the
       ending must also be right. */
    if (fake_ran || strcmp(output, "the package's relay ran") != 0 || outcome.ending != RELAY_ENDING_OUTPUT_ENDED) {
        fprintf(stderr, "output [%s]; %s\n", output, describe(run));
        fail("the relay that ran was not the library's own", fake_ran ? " (the checkout's bin/relay ran)" : "");
    }
    /* Freed only here, since describe above still reads the run. */
    free_run(run);
    printf("the package's relay ran, from %s\n", checkout);
    return 0;
}
