// relay-run: runs one command through the relay and writes its output to
// standard output as it arrives. See usage() for the exit codes.
#include "relay/parent.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int exitOutputEnded = 0;
constexpr int exitUsage = 2;
constexpr int exitAbortTimedOut = 124;
constexpr int exitRelayFailed = 125;
constexpr int exitLaunchFailed = 127;
constexpr int exitAborted = 130;    // 128 + SIGINT, as a shell reports an interrupted command
constexpr int exitReaderGone = 141; // 128 + SIGPIPE, as a shell reports a writer whose reader went

volatile std::sig_atomic_t g_interrupts = 0;

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        g_interrupts = g_interrupts + 1;
        return TRUE; // handled: relay-run lives on to report the abort
    }
    return FALSE;
}
#else
extern "C" void onInterrupt(int)
{
    g_interrupts = g_interrupts + 1;
}
#endif

void usage(std::FILE* to)
{
    std::fputs(
        "Usage: relay-run [OPTIONS] [--] COMMAND [ARG...]\n"
        "       relay-run [OPTIONS] --command-line TEXT\n"
        "Runs COMMAND through the relay and writes everything it writes to its standard\n"
        "output and standard error, unchanged and in order, to standard output.\n"
        "\n"
        "Options:\n"
        "  --command-line TEXT    run TEXT as the command line, as it stands\n"
        "  --relay PATH           the relay to use (default: the relay beside relay-run)\n"
        "  --abort-after SECONDS  ask for an abort after SECONDS (fractions allowed)\n"
        "  --gather MICROSECONDS  after the first byte of a burst, wait this long for more\n"
        "                         and write them out together (default 2000; 0: each\n"
        "                         byte the moment it arrives)\n"
        "  --help                 show this help and exit\n"
        "  --version              show the version and exit\n"
        "\n"
        "COMMAND and its ARGs are quoted into one command line that the relay splits\n"
        "back into the same words. An interrupt (Ctrl+C), SIGTERM or SIGHUP asks for\n"
        "an abort: the relay interrupts the command and waits up to 2 s for it to end.\n"
        "The same happens when the reader of standard output goes away (exit 141, as\n"
        "a shell pipeline reports it) or standard output cannot be written (125).\n"
        "\n"
        "The command reads relay-run's standard input, or nothing when that is a\n"
        "terminal. It runs without a controlling terminal (POSIX): a command that\n"
        "opens the terminal itself (a password prompt, read </dev/tty) fails at once\n"
        "instead of waiting for ever in the background.\n"
        "\n"
        "Exit status:\n"
        "  0      the command's output ended (its own exit code does not reach the relay)\n"
        "  2      bad usage\n"
        "  124    aborted, but the command was still running 2 s later; it was left running\n"
        "  125    the relay failed, or relay-run itself failed, standard output included\n"
        "         (see the message)\n"
        "  127    the command could not be started\n"
        "  130    aborted: an abort was requested and the command ended within the wait\n"
        "  141    the reader of standard output went away; the command was aborted\n"
        "  128+N  the relay was killed by signal N before it could report\n",
        to);
}

std::string defaultRelay()
{
#ifdef _WIN32
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self(path, length);
    return self.substr(0, self.find_last_of("\\/") + 1) + "relay.exe";
#else
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0) {
        return "relay";
    }
    std::string self(path, static_cast<std::size_t>(length));
    return self.substr(0, self.find_last_of('/') + 1) + "relay";
#endif
}

// Writes the command's bytes to standard output at once. A non-blocking
// output is waited on; a reader that has gone, or any other failure, stops
// the writing for good and is reported once the run has ended.
class Output {
public:
    void operator()(std::string_view bytes)
    {
        while (!stopped() && !bytes.empty()) {
#ifdef _WIN32
            const int put = _write(1, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
            const ssize_t put = write(STDOUT_FILENO, bytes.data(), bytes.size());
#endif
            if (put < 0) {
                if (errno == EINTR) {
                    continue;
                }
#ifndef _WIN32
                if (errno == EAGAIN) {
                    pollfd writable{STDOUT_FILENO, POLLOUT, 0};
                    poll(&writable, 1, -1);
                    continue;
                }
#endif
                if (errno == EPIPE) {
                    readerGone_ = true;
                } else {
                    failure_ = std::strerror(errno);
                }
                return;
            }
            wrote_ = true;
            lastByte_ = bytes[static_cast<std::size_t>(put) - 1];
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    bool stopped() const { return readerGone_ || !failure_.empty(); }
    bool readerGone() const { return readerGone_; }
    const std::string& failure() const { return failure_; }
    // Whether what went out ended mid-line.
    bool midLine() const { return wrote_ && lastByte_ != '\n'; }

private:
    bool readerGone_ = false;
    std::string failure_;
    bool wrote_ = false;
    char lastByte_ = '\n';
};

// Starts a message of ours on a line of its own, should the command's output
// have ended mid-line on the same terminal or file.
void startMessageLine(const Output& output)
{
    if (!output.midLine()) {
        return;
    }
#ifdef _WIN32
    const bool shared = _isatty(1) && _isatty(2);
#else
    struct stat out {};
    struct stat err {};
    const bool shared = fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                        out.st_dev == err.st_dev && out.st_ino == err.st_ino;
#endif
    if (shared) {
        std::fputc('\n', stderr);
    }
}

int exitCodeFor(const relay::Outcome& outcome)
{
    switch (outcome.ending()) {
    case relay::Ending::outputEnded: return exitOutputEnded;
    case relay::Ending::aborted: return exitAborted;
    case relay::Ending::abortTimedOut: return exitAbortTimedOut;
    case relay::Ending::launchFailed: return exitLaunchFailed;
    case relay::Ending::relayDied: return 128 + *outcome.signal;
    case relay::Ending::channelFailed:
    case relay::Ending::notAttached:
    case relay::Ending::unexpected: return exitRelayFailed;
    }
    return exitRelayFailed;
}

struct Arguments {
    relay::Options options;
    double abortAfter = -1;
};

// Returns the exit code to end with at once, or -1 to run.
int parse(int argc, char** argv, Arguments& parsed)
{
    parsed.options.relay = defaultRelay();
    // A few large writes instead of one per byte; 2 ms is not to be seen on
    // a terminal.
    parsed.options.gather = std::chrono::microseconds(2000);
    bool haveCommandLine = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--") {
            ++i;
            break;
        }
        if (argument == "--help") {
            usage(stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("relay-run %s\n", RELAY_VERSION);
            return 0;
        }
        if (argument == "--relay" || argument == "--command-line" || argument == "--abort-after" ||
            argument == "--gather") {
            if (!hasValue) {
                std::fprintf(stderr, "relay-run: %s needs a value\n", argument.c_str());
                return exitUsage;
            }
            const std::string value = argv[++i];
            if (argument == "--relay") {
                parsed.options.relay = value;
            } else if (argument == "--command-line") {
                parsed.options.commandLine = value;
                haveCommandLine = true;
            } else if (argument == "--gather") {
                char* end = nullptr;
                const long long microseconds = std::strtoll(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || microseconds < 0 || microseconds > 10000000) {
                    std::fprintf(stderr, "relay-run: --gather needs microseconds from 0 to 10000000, not \"%s\"\n",
                                 value.c_str());
                    return exitUsage;
                }
                parsed.options.gather = std::chrono::microseconds(microseconds);
            } else {
                char* end = nullptr;
                parsed.abortAfter = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(parsed.abortAfter >= 0)) {
                    std::fprintf(stderr, "relay-run: --abort-after needs a number of seconds, not \"%s\"\n",
                                 value.c_str());
                    return exitUsage;
                }
            }
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-') {
            std::fprintf(stderr, "relay-run: unknown option %s (see --help)\n", argument.c_str());
            return exitUsage;
        }
        break;
    }
    const std::vector<std::string> words(argv + i, argv + argc);
    if (haveCommandLine == !words.empty()) {
        std::fprintf(stderr, "relay-run: give either a COMMAND or --command-line TEXT (see --help)\n");
        return exitUsage;
    }
    if (!haveCommandLine) {
        parsed.options.commandLine = relay::quoteCommandLine(words);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    try {
        const int early = parse(argc, argv, arguments);
        if (early >= 0) {
            return early;
        }
    } catch (const relay::Error& error) {
        std::fprintf(stderr, "relay-run: %s\n", error.what());
        return exitUsage;
    }
    // A Ctrl+C typed at the terminal must reach us, not the relay, which has
    // no handler and would end with no report: a process group (and on
    // Windows a hidden console) of its own. On POSIX also no controlling
    // terminal, so that a command opening the terminal fails at once rather
    // than being stopped for good in a background group.
    arguments.options.ownProcessGroup = true;
    arguments.options.ownConsole = true;
    arguments.options.noTerminal = true;
#ifdef _WIN32
    _setmode(1, _O_BINARY); // the command's bytes as they are
    arguments.options.input = _isatty(0) ? relay::Input::null : relay::Input::inherit;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
    arguments.options.input = isatty(STDIN_FILENO) ? relay::Input::null : relay::Input::inherit;
    struct sigaction action {};
    action.sa_handler = onInterrupt; // no SA_RESTART: the wait wakes up at once
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
#endif

    try {
        relay::Run run(arguments.options);
        Output output;
        const auto started = std::chrono::steady_clock::now();
        bool abortRequested = false;
        for (;;) {
            if (std::optional<relay::Outcome> outcome = run.pump(std::ref(output), std::chrono::milliseconds(100))) {
                startMessageLine(output);
                if (output.readerGone()) {
                    return exitReaderGone;
                }
                if (!output.failure().empty()) {
                    std::fprintf(stderr, "relay-run: writing to standard output: %s; %s\n", output.failure().c_str(),
                                 outcome->describe().c_str());
                    return exitRelayFailed;
                }
                if (outcome->ending() != relay::Ending::outputEnded) {
                    std::fprintf(stderr, "relay-run: %s\n", outcome->describe().c_str());
                }
                return exitCodeFor(*outcome);
            }
            const bool timeUp = arguments.abortAfter >= 0 &&
                                std::chrono::steady_clock::now() - started >=
                                    std::chrono::duration<double>(arguments.abortAfter);
            if (!abortRequested && (g_interrupts > 0 || timeUp || output.stopped())) {
                run.requestAbort();
                abortRequested = true;
            } else if (abortRequested && g_interrupts > 1) {
                startMessageLine(output);
                std::fprintf(stderr, "relay-run: the abort is under way; the relay waits up to 2 s for the command to end\n");
                g_interrupts = 1;
            }
        }
    } catch (const relay::Error& error) {
        std::fprintf(stderr, "relay-run: %s\n", error.what());
        return exitRelayFailed;
    }
}
