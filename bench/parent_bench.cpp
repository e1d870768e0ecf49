// The parent library's rows of the benchmark: relay::Run::wait against the
// same parent loop reading the command's pipe directly, gathering at 500 ms
// against none, and the parent's CPU time per MiB with 2 ms gathering. The
// columns are measured in turns, a round of each at a time, and each target
// is judged on the median of the rounds' ratios, their spread beside it.
//
// RELAY_BENCH_RELAY=PATH measures another relay; RELAY_BENCH_BULK_MIB (64)
// and RELAY_BENCH_GATHER_MIB (4) set the sizes, for a relay of the byte mode,
// which moves about 1 MiB/s.
#include "relay/parent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn in direct(), which passes a child only the environment it is given.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Odd, so that median() lands on a true middle: 7 / 2 = 3, the fourth smallest of seven.
const int rounds = 7;

// Takes a copy, so the caller's vector keeps its round order. The values must not be empty; an
// even count would give the upper of the two middle ones.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// An unset or empty variable gives the default. The shift applies to either source, so "4" and a
// default of 4 both become 4194304 bytes; text that does not start with a number counts as 0.
std::size_t sizeFrom(const char* name, std::size_t mebibytes)
{
    const char* value = std::getenv(name);
    return (value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : mebibytes) << 20;
}

std::string relayUnderTest()
{
    // The quoted name is the environment variable, the bare one the default path compiled in.
    const char* other = std::getenv("RELAY_BENCH_RELAY");
    return other != nullptr && *other != '\0' ? other : RELAY_BENCH_RELAY;
}

// A file of seeded bytes for cat to read (from the page cache, after the first round).
std::string makeFile(std::size_t size)
{
    // The process id keeps runs at the same time apart. Two equal sizes share one path, which does
    // no harm: the size is also the seed, so the second call writes the same bytes again.
    const std::string path = "/tmp/relay-parent-bench-" + std::to_string(getpid()) + "-" + std::to_string(size >> 20);
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 random(size);
    std::vector<std::uint64_t> chunk(8192);
    for (std::size_t done = 0; done < size; done += chunk.size() * 8) {
        for (std::uint64_t& word : chunk) {
            word = random();
        }
        // A chunk is 8192 words of 8 bytes, 64 KiB; the minimum cuts the last one so that the file
        // never exceeds the size asked for.
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  static_cast<std::streamsize>(std::min(chunk.size() * 8, size - done)));
    }
    return path;
}

// User plus system time of this process alone; the relay and cat are not in it.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Measured {
    double seconds;
    double parentCpuSeconds;
    std::size_t bytes;
};

// `cat file` through the relay, the output counted and dropped.
Measured throughRelay(const std::string& file, std::chrono::microseconds gather)
{
    relay::Options options;
    options.relay = relayUnderTest();
    options.commandLine = relay::quoteCommandLine({"cat", file});
    options.gather = gather;
    std::size_t total = 0;
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    {
        // The inner scope destroys the Run before the clocks are read below, so its teardown is
        // part of the measured time, as the close and waitpid are in direct().
        relay::Run run(options);
        const relay::Outcome outcome = run.wait([&](std::string_view bytes) { total += bytes.size(); });
        // Any other ending stops the benchmark, so that a broken transfer never enters the
        // medians.
        if (outcome.ending() != relay::Ending::outputEnded) {
            std::fprintf(stderr, "relay-parent-bench: %s\n", outcome.describe().c_str());
            std::exit(1);
        }
    }
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuBefore, total};
}

// `cat file` with its output on a pipe of ours, read by the library's own
// loop: poll, then a read of up to 64 KiB.
Measured direct(const std::string& file)
{
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    int out[2];
    // Close-on-exec keeps both original ends out of cat; the duplicate made on descriptor 1 does
    // not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // argv needs writable characters, hence the named strings, which must live until the spawn
    // returns. The full path is needed because posix_spawn does not search PATH.
    std::string program = "/bin/cat";
    std::string name = file;
    char* argv[] = {program.data(), name.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    // While this copy of the write end stayed open, the read below would never report the end, and
    // the loop would hang in poll.
    close(out[1]);
    // A read that finds nothing then fails with EAGAIN and the loop returns to poll. Only the read
    // end is changed; cat's writes still block on a full pipe.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    for (;;) {
        pollfd watch{out[0], POLLIN, 0};
        poll(&watch, 1, -1);
        const ssize_t got = read(out[0], buffer.data(), buffer.size());
        // Zero is the end of the output, reached once cat's write end is closed and the pipe is
        // empty. EAGAIN and EINTR only mean another turn, and add nothing to the total.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        total += got > 0 ? static_cast<std::size_t>(got) : 0;
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {std::chrono::duration<double>(Clock::now() - start).count(), cpuSeconds() - cpuBefore, total};
}

struct Ratio {
    double median;
    double low;
    double high;
};

// Needs at least one value, since the smallest and largest are dereferenced unchecked.
Ratio ratios(const std::vector<double>& each)
{
    return {median(each), *std::min_element(each.begin(), each.end()), *std::max_element(each.begin(), each.end())};
}

double mibPerSecond(const Measured& m)
{
    return static_cast<double>(m.bytes) / (1 << 20) / m.seconds;
}

// Judges the unrounded median and only prints: 0.6996 against 0.7 shows as 0.700x yet "NOT met",
// and the exit status stays 0.
void target(const char* what, double least, const Ratio& ratio)
{
    std::printf("- %s: %s (%.3fx [%.3f to %.3f])\n", what, ratio.median >= least ? "met" : "NOT met", ratio.median,
                ratio.low, ratio.high);
}

} // namespace

int main()
{
    const std::size_t bulk = sizeFrom("RELAY_BENCH_BULK_MIB", 64);
    const std::size_t gathered = sizeFrom("RELAY_BENCH_GATHER_MIB", 4);
    const std::string bulkFile = makeFile(bulk);
    const std::string gatherFile = makeFile(gathered);

    std::vector<double> relayRates;
    std::vector<double> directRates;
    std::vector<double> waitRatios;
    std::vector<double> gather0Rates;
    std::vector<double> gather500Rates;
    std::vector<double> gatherRatios;
    std::vector<double> cpu0;
    std::vector<double> cpu2;
    for (int round = 0; round < rounds; ++round) {
        const Measured viaRelay = throughRelay(bulkFile, std::chrono::microseconds(0));
        const Measured viaPipe = direct(bulkFile);
        relayRates.push_back(mibPerSecond(viaRelay));
        directRates.push_back(mibPerSecond(viaPipe));
        // Divides within the round, so a slow spell that hits both runs largely cancels out;
        // dividing the two medians could pair different rounds.
        waitRatios.push_back(mibPerSecond(viaRelay) / mibPerSecond(viaPipe));
        // Milliseconds per MiB: 0.032 s of CPU time over 64 MiB is 32 / 64 = 0.5.
        cpu0.push_back(viaRelay.parentCpuSeconds * 1e3 / (static_cast<double>(viaRelay.bytes) / (1 << 20)));

        const Measured none = throughRelay(gatherFile, std::chrono::microseconds(0));
        const Measured half = throughRelay(gatherFile, std::chrono::milliseconds(500));
        gather0Rates.push_back(mibPerSecond(none));
        gather500Rates.push_back(mibPerSecond(half));
        gatherRatios.push_back(mibPerSecond(half) / mibPerSecond(none));

        // Uses the bulk file again, so that cpu2 differs from cpu0 in the gathering alone.
        const Measured two = throughRelay(bulkFile, std::chrono::milliseconds(2));
        cpu2.push_back(two.parentCpuSeconds * 1e3 / (static_cast<double>(two.bytes) / (1 << 20)));
    }
    // Only after the last round, because each round reads both files again.
    std::remove(bulkFile.c_str());
    std::remove(gatherFile.c_str());

    std::printf("\nThe parent library (relay %s, %d rounds, medians):\n\n", relayUnderTest().c_str(), rounds);
    std::printf("| Measure | relay::Run::wait | the same loop on cat's pipe |\n");
    std::printf("|---|---|---|\n");
    std::printf("| cat of %zu MiB, discarded, MiB/s | %.1f | %.1f |\n", bulk >> 20, median(relayRates),
                median(directRates));
    std::printf("| cat of %zu MiB, gather 0 / gather 500 ms, MiB/s | %.1f / %.1f | |\n", gathered >> 20,
                median(gather0Rates), median(gather500Rates));
    std::printf("| parent CPU per MiB (cat of %zu MiB), gather 0 / gather 2 ms, ms | %.2f / %.2f | |\n", bulk >> 20,
                median(cpu0), median(cpu2));
    std::printf("\nTargets, each the median of the rounds' ratios, their spread in brackets:\n");
    target("relay::Run::wait at least 0.7x the same loop on the pipe", 0.7, ratios(waitRatios));
    target("gathering at 500 ms at least 0.67x the throughput of gathering 0", 0.67, ratios(gatherRatios));
    return 0;
}
