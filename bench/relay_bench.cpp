// Measures the relay against the floor of its design (a minimal one-byte
// copier in its place) and against a direct pipe, in one run, and prints one
// table: throughput, one-byte round-trip latency, start-up, peak memory.
#include "relay/parent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t payloadBytes = 4u << 20;
const int throughputTrials = 5;
const int roundTrips = 2000;
const int startupRuns = 200;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

double secondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child process with its stdin and stdout on pipes of ours (a plain spawn,
// for the copier and the direct runs).
struct Spawned {
    pid_t pid = -1;
    int input = -1;  // write end of its standard input
    int output = -1; // read end of its standard output
};

Spawned spawn(const std::vector<std::string>& words, bool feedInput)
{
    int out[2];
    int in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (feedInput && pipe2(in, O_CLOEXEC) != 0)) {
        std::perror("pipe2");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (feedInput) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    }
    std::vector<char*> argv;
    for (const std::string& word : words) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);
    Spawned child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    child.output = out[0];
    if (feedInput) {
        close(in[0]);
        child.input = in[1];
    }
    return child;
}

void finish(Spawned& child)
{
    if (child.input >= 0) {
        close(child.input);
    }
    close(child.output);
    int status = 0;
    waitpid(child.pid, &status, 0);
}

// Reads to the end as the library reads the relay's channel: poll, then read.
std::size_t drain(int fd)
{
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        poll(&watch, 1, -1);
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            return total;
        }
        total += static_cast<std::size_t>(got);
    }
}

std::vector<std::string> childWords(std::vector<std::string> operations)
{
    operations.insert(operations.begin(), RELAY_BENCH_CHILD);
    return operations;
}

relay::Options relayOptions(const std::vector<std::string>& operations)
{
    relay::Options options;
    options.relay = RELAY_BENCH_RELAY;
    options.commandLine = relay::quoteCommandLine(childWords(operations));
    return options;
}

std::vector<std::string> payload()
{
    return {"random", "1", std::to_string(payloadBytes)};
}

double throughputRelay()
{
    std::size_t total = 0;
    const double seconds = secondsOf([&] {
        relay::Run run(relayOptions(payload()));
        run.wait([&](std::string_view bytes) { total += bytes.size(); });
    });
    if (total != payloadBytes) {
        std::fprintf(stderr, "relay delivered %zu bytes\n", total);
    }
    return static_cast<double>(payloadBytes) / seconds / (1 << 20);
}

double throughputSpawned(bool throughCopier)
{
    std::vector<std::string> words = childWords(payload());
    if (throughCopier) {
        words.insert(words.begin(), RELAY_BENCH_COPIER);
    }
    const double seconds = secondsOf([&] {
        Spawned child = spawn(words, false);
        drain(child.output);
        finish(child);
    });
    return static_cast<double>(payloadBytes) / seconds / (1 << 20);
}

// The parent's side of a round trip, done as the library does it for the
// relay (a write guarded against SIGPIPE; poll, then read), so that the
// three columns differ only in what sits between parent and child.
void writeGuarded(int fd)
{
    sigset_t pipeSignal;
    sigset_t previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    const bool written = write(fd, "p", 1) == 1;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!written) {
        std::exit(1);
    }
}

void readOne(int fd)
{
    char buffer[65536];
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        poll(&watch, 1, -1);
        if (read(fd, buffer, sizeof buffer) >= 1) {
            return;
        }
    }
}

std::vector<double> latencySpawned(bool throughCopier)
{
    std::vector<std::string> words = childWords({"echo"});
    if (throughCopier) {
        words.insert(words.begin(), RELAY_BENCH_COPIER);
    }
    Spawned child = spawn(words, true);
    std::vector<double> samples;
    for (int i = 0; i < roundTrips; ++i) {
        samples.push_back(secondsOf([&] {
            writeGuarded(child.input);
            readOne(child.output);
        }) * 1e6);
    }
    finish(child);
    return samples;
}

std::vector<double> latencyRelay()
{
    relay::Options options = relayOptions({"echo"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    std::vector<double> samples;
    for (int i = 0; i < roundTrips; ++i) {
        samples.push_back(secondsOf([&] {
            run.writeInput("p");
            bool arrived = false;
            while (!arrived) {
                run.pump([&](std::string_view bytes) { arrived = !bytes.empty(); }, std::chrono::milliseconds(-1));
            }
        }) * 1e6);
    }
    run.closeInput();
    run.wait([](std::string_view) {});
    return samples;
}

std::vector<double> startupRelay()
{
    std::vector<double> samples;
    for (int i = 0; i < startupRuns; ++i) {
        samples.push_back(secondsOf([] {
            relay::Run run(relayOptions({"exit", "0"}));
            run.wait([](std::string_view) {});
        }) * 1e3);
    }
    return samples;
}

std::vector<double> startupDirect()
{
    std::vector<double> samples;
    for (int i = 0; i < startupRuns; ++i) {
        samples.push_back(secondsOf([] {
            Spawned child = spawn(childWords({"exit", "0"}), false);
            drain(child.output);
            finish(child);
        }) * 1e3);
    }
    return samples;
}

// The relay's peak resident memory, read while it relays.
long relayPeakKiB()
{
    relay::Run run(relayOptions({"text", "x", "sleep", "300"}));
    bool seen = false;
    while (!seen) {
        run.pump([&](std::string_view bytes) { seen = !bytes.empty(); }, std::chrono::milliseconds(-1));
    }
    std::ifstream status("/proc/" + std::to_string(run.relayProcessId()) + "/status");
    long peak = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stol(line.substr(6));
        }
    }
    run.wait([](std::string_view) {});
    return peak;
}

std::vector<double> repeat(int trials, const std::function<double()>& measure)
{
    std::vector<double> values;
    for (int i = 0; i < trials; ++i) {
        values.push_back(measure());
    }
    return values;
}

} // namespace

int main()
{
    const double relayRate = median(repeat(throughputTrials, throughputRelay));
    const double copierRate = median(repeat(throughputTrials, [] { return throughputSpawned(true); }));
    const double directRate = median(repeat(throughputTrials, [] { return throughputSpawned(false); }));

    const std::vector<double> relayLatency = latencyRelay();
    const std::vector<double> copierLatency = latencySpawned(true);
    const std::vector<double> directLatency = latencySpawned(false);

    const double relayStart = median(startupRelay());
    const double directStart = median(startupDirect());
    const long peak = relayPeakKiB();

    std::printf("| Measure (median of trials) | relay | one-byte copier | direct pipe | relay vs copier |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| throughput, 4 MiB, MiB/s (%d trials) | %.2f | %.2f | %.1f | %.1f%% |\n", throughputTrials, relayRate,
                copierRate, directRate, 100.0 * relayRate / copierRate);
    std::printf("| round trip, median, us (%d trips) | %.1f | %.1f | %.1f | %+.1f%% |\n", roundTrips,
                median(relayLatency), median(copierLatency), median(directLatency),
                100.0 * (median(relayLatency) / median(copierLatency) - 1));
    std::printf("| round trip, 99th percentile, us | %.1f | %.1f | %.1f | %+.1f%% |\n", percentile(relayLatency, 0.99),
                percentile(copierLatency, 0.99), percentile(directLatency, 0.99),
                100.0 * (percentile(relayLatency, 0.99) / percentile(copierLatency, 0.99) - 1));
    std::printf("| start-up, exiting child, ms (%d runs) | %.2f | | %.2f (spawn and wait) | %.2fx direct |\n",
                startupRuns, relayStart, directStart, relayStart / directStart);
    std::printf("| relay peak memory (VmHWM), KiB | %ld | | | |\n", peak);
    return 0;
}
