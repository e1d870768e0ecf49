// Measures the relay against the floors of its design (minimal one-byte
// copiers in its place: a read and a write per byte, and one splice() per
// byte) and against a direct pipe, in one run, and prints one table:
// throughput, one-byte round-trip latency, start-up, peak memory, and the
// parent's CPU time against the relay's; then which targets are met. The
// read-what-is-there mode (record flag RELAY_FLAG_READ_AVAILABLE) is measured
// beside it: `cat` of 64 MiB against a copier that reads up to 64 KiB and
// passes it on whole, and the one-byte round trip against the byte mode's.
#include "relay/parent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::size_t payloadBytes = 2u << 20;
const int throughputTrials = 9;
const int roundTrips = 2000;
// Measurements are taken in turns, a part of each column at a time, so that
// a drift of the machine's speed during the run touches every column alike.
const int rounds = 10;
const int startupRuns = 200;
// The read-what-is-there mode's bulk: `cat` of a file this large.
const std::size_t bulkBytes = 64u << 20;
const int bulkRounds = 7;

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

// The relay measured: the one built beside the benchmark, or another one for
// a comparison (RELAY_BENCH_RELAY=PATH).
std::string relayUnderTest()
{
    const char* other = std::getenv("RELAY_BENCH_RELAY");
    return other != nullptr && *other != '\0' ? other : RELAY_BENCH_RELAY;
}

relay::Options relayOptions(const std::vector<std::string>& operations)
{
    relay::Options options;
    options.relay = relayUnderTest();
    options.commandLine = relay::quoteCommandLine(childWords(operations));
    // The byte mode's rows stay the byte mode's, whatever the library's default.
    options.readAvailable = false;
    return options;
}

void putLittleEndian(std::string& bytes, std::size_t offset, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// A block for `commandLine` with an extension record that asks for `flags`,
// written here as any parent of the protocol writes one.
std::string recordBlock(const std::string& commandLine, std::uint32_t flags)
{
    std::string bytes = std::string("\xFF\x00\x00", 3) + commandLine + "\n";
    const std::size_t text = bytes.size() - RELAY_COMMAND_OFFSET;
    while (bytes.size() % RELAY_RECORD_ALIGNMENT != 0) {
        bytes += '\0';
    }
    std::string record(RELAY_RECORD_SIZE, '\0');
    std::memcpy(record.data(), RELAY_RECORD_TAG, RELAY_RECORD_TAG_SIZE);
    putLittleEndian(record, RELAY_RECORD_VERSION_OFFSET, RELAY_RECORD_VERSION, 2);
    putLittleEndian(record, RELAY_RECORD_LENGTH_OFFSET, RELAY_RECORD_SIZE, 2);
    putLittleEndian(record, RELAY_RECORD_FLAGS_OFFSET, flags, 4);
    unsigned long crc = RelayChecksum(0, reinterpret_cast<const unsigned char*>(bytes.data()) + RELAY_COMMAND_OFFSET,
                                      static_cast<unsigned long>(text));
    crc = RelayChecksum(crc, reinterpret_cast<const unsigned char*>(record.data()),
                        static_cast<unsigned long>(record.size()));
    putLittleEndian(record, RELAY_RECORD_CHECKSUM_OFFSET, crc, 4);
    return bytes + record;
}

// The relay in the read-what-is-there mode, through the library, for the
// words given (a program's path first).
relay::Options readAvailableOptions(const std::vector<std::string>& words)
{
    relay::Options options;
    options.relay = relayUnderTest();
    options.commandLine = relay::quoteCommandLine(words);
    options.controlBlock = recordBlock(options.commandLine, RELAY_FLAG_READ_AVAILABLE | RELAY_FLAG_UTF8_COMMAND);
    return options;
}

// The file that `cat` passes through in the bulk rows, made once.
std::string bulkFile()
{
    static const std::string path = [] {
        const std::string name = "/tmp/relay-bench-bulk-" + std::to_string(getpid());
        std::ofstream file(name, std::ios::binary);
        std::string chunk(1u << 20, '\0');
        std::uint64_t state = 88172645463325252ull;
        for (std::size_t done = 0; done < bulkBytes; done += chunk.size()) {
            for (char& byte : chunk) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                byte = static_cast<char>(state & 0xFF);
            }
            file.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
        return name;
    }();
    return path;
}

std::vector<std::string> catWords()
{
    return {"/bin/cat", bulkFile()};
}

// The relay started here as a parent of the protocol does it (a block, a
// pipe as the channel, read to its end as drain() reads), so that it stands
// exactly where a copier stands and its exit can be looked at before it is
// reaped: its process id (not reaped yet) and the bytes that came.
struct DirectRelay {
    pid_t pid;
    std::size_t total;
};

DirectRelay relayDirect(const std::string& bytes)
{
    const std::string name = "/relay-bench-" + std::to_string(getpid());
    const int block = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (block < 0 || ftruncate(block, static_cast<off_t>(bytes.size())) != 0 ||
        write(block, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror("shm_open");
        std::exit(1);
    }
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        std::perror("pipe2");
        std::exit(1);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 3);
    std::string program = relayUnderTest();
    std::string number = "3";
    std::string blockName = name;
    char* argv[] = {program.data(), blockName.data(), number.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(channel[1]);
    const std::size_t total = drain(channel[0]);
    close(channel[0]);
    close(block);
    shm_unlink(name.c_str());
    return {pid, total};
}

// `cat` of the bulk file through the relay in the read-what-is-there mode,
// into the same loop as the copiers': MiB/s. (The library's own loop is
// measured in its rows.)
double bulkRelay()
{
    std::size_t total = 0;
    const double seconds = secondsOf([&] {
        const DirectRelay relay =
            relayDirect(recordBlock(relay::quoteCommandLine(catWords()), RELAY_FLAG_READ_AVAILABLE));
        total = relay.total - 1; // the zero byte
        int status = 0;
        waitpid(relay.pid, &status, 0);
    });
    if (total != bulkBytes) {
        std::fprintf(stderr, "relay delivered %zu bytes of %zu\n", total, bulkBytes);
    }
    return static_cast<double>(bulkBytes) / seconds / (1 << 20);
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

// What sits between the parent and the child in a spawned column.
enum class Between { copier, spliceCopier, bulkCopier, nothing };

std::vector<std::string> spawnedWords(std::vector<std::string> words, Between between)
{
    if (between == Between::copier) {
        words.insert(words.begin(), RELAY_BENCH_COPIER);
    } else if (between == Between::spliceCopier) {
        words.insert(words.begin(), RELAY_BENCH_SPLICE_COPIER);
    } else if (between == Between::bulkCopier) {
        words.insert(words.begin(), RELAY_BENCH_BULK_COPIER);
    }
    return words;
}

double throughputSpawned(Between between)
{
    const std::vector<std::string> words = spawnedWords(childWords(payload()), between);
    const double seconds = secondsOf([&] {
        Spawned child = spawn(words, false);
        drain(child.output);
        finish(child);
    });
    return static_cast<double>(payloadBytes) / seconds / (1 << 20);
}

// `cat` of the bulk file through a copier (or nothing) into the same loop
// as the library's: MiB/s.
double bulkSpawned(Between between)
{
    const std::vector<std::string> words = spawnedWords(catWords(), between);
    std::size_t total = 0;
    const double seconds = secondsOf([&] {
        Spawned child = spawn(words, false);
        total = drain(child.output);
        finish(child);
    });
    if (total != bulkBytes) {
        std::fprintf(stderr, "copier delivered %zu bytes of %zu\n", total, bulkBytes);
    }
    return static_cast<double>(bulkBytes) / seconds / (1 << 20);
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

std::vector<double> latencySpawned(Between between)
{
    Spawned child = spawn(spawnedWords(childWords({"echo"}), between), true);
    std::vector<double> samples;
    for (int i = 0; i < roundTrips / rounds; ++i) {
        samples.push_back(secondsOf([&] {
            writeGuarded(child.input);
            readOne(child.output);
        }) * 1e6);
    }
    finish(child);
    return samples;
}

std::vector<double> latencyRelay(bool readAvailable)
{
    relay::Options options = readAvailable ? readAvailableOptions(childWords({"echo"})) : relayOptions({"echo"});
    options.input = relay::Input::pipe;
    relay::Run run(options);
    std::vector<double> samples;
    for (int i = 0; i < roundTrips / rounds; ++i) {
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

// The relay's peak resident memory, read while it relays (in the
// read-what-is-there mode once its whole buffer has been used: a megabyte in
// one write comes in reads of 64 KiB).
long relayPeakKiB(bool readAvailable)
{
    const std::vector<std::string> operations{"err-fill", "1048576", "text", "x", "sleep", "300"};
    relay::Run run(readAvailable ? readAvailableOptions(childWords(operations)) : relayOptions(operations));
    std::size_t seen = 0;
    while (seen < 1048577) {
        run.pump([&](std::string_view bytes) { seen += bytes.size(); }, std::chrono::milliseconds(-1));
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

double cpuSeconds(int who)
{
    rusage usage {};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU time per MiB of the parent (this process, the library's reading) and
// of the relay (our only child that is reaped, so RUSAGE_CHILDREN is its).
struct CpuPerMiB {
    double parentMs;
    double relayMs;
};

CpuPerMiB cpuPerMiB(std::chrono::microseconds gather)
{
    relay::Options options = relayOptions(payload());
    options.gather = gather;
    const double parentBefore = cpuSeconds(RUSAGE_SELF);
    const double relayBefore = cpuSeconds(RUSAGE_CHILDREN);
    std::size_t total = 0;
    {
        relay::Run run(options);
        run.wait([&](std::string_view bytes) { total += bytes.size(); });
    }
    const double mebibytes = static_cast<double>(total) / (1 << 20);
    return {(cpuSeconds(RUSAGE_SELF) - parentBefore) * 1e3 / mebibytes,
            (cpuSeconds(RUSAGE_CHILDREN) - relayBefore) * 1e3 / mebibytes};
}

// The CPU time that an ended process spent itself, its children's not
// counted: read from /proc while it is a zombie, then reaped.
double ownCpuMs(pid_t pid)
{
    siginfo_t info {};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number >= 14) { // utime, stime
            ticks += std::stod(field);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return ticks * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The relay's own CPU time per MiB, started here as a parent of the protocol
// does it (a block, a pipe as the channel), so that its exit can be looked at
// before it is reaped; and the read-and-write copier's, the same way.
double relayOwnCpuMsPerMiB(bool readAvailable = false)
{
    // The byte mode: the original block, 2 MiB of the test child's; the
    // read-what-is-there mode: a record, `cat` of the bulk file.
    const std::string bytes =
        readAvailable ? recordBlock(relay::quoteCommandLine(catWords()), RELAY_FLAG_READ_AVAILABLE)
                      : std::string("\xFF\x00\x00", 3) + relay::quoteCommandLine(childWords(payload())) + "\n";
    const DirectRelay relay = relayDirect(bytes);
    return ownCpuMs(relay.pid) / (static_cast<double>(relay.total) / (1 << 20));
}

double copierOwnCpuMsPerMiB(Between between = Between::copier)
{
    Spawned child = between == Between::bulkCopier ? spawn(spawnedWords(catWords(), between), false)
                                                   : spawn(spawnedWords(childWords(payload()), between), false);
    const std::size_t total = drain(child.output);
    close(child.output);
    return ownCpuMs(child.pid) / (static_cast<double>(total) / (1 << 20));
}

// The median of the ratios of paired samples, and their spread.
struct Ratio {
    double median;
    double low;
    double high;
};

Ratio ratios(const std::vector<double>& of, const std::vector<double>& to)
{
    std::vector<double> each;
    for (std::size_t i = 0; i < of.size() && i < to.size(); ++i) {
        each.push_back(of[i] / to[i]);
    }
    return {median(each), *std::min_element(each.begin(), each.end()), *std::max_element(each.begin(), each.end())};
}

void target(const char* what, bool met, const std::string& figure)
{
    std::printf("- %s: %s (%s)\n", what, met ? "met" : "NOT met", figure.c_str());
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--start-up") {
        // Only the start-up row, for comparing relays.
        const double relayStart = median(startupRelay());
        const double directStart = median(startupDirect());
        std::printf("start-up: relay %.2f ms, direct %.2f ms, %.2fx\n", relayStart, directStart, relayStart / directStart);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--throughput") {
        std::vector<double> relayRates;
        std::vector<double> copierRates;
        for (int trial = 0; trial < throughputTrials; ++trial) {
            relayRates.push_back(throughputRelay());
            copierRates.push_back(throughputSpawned(Between::copier));
        }
        std::printf("throughput: relay %.3f MiB/s, copier %.3f MiB/s, %.1f%%\n", median(relayRates), median(copierRates),
                    100.0 * median(relayRates) / median(copierRates));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--round-trip") {
        std::vector<double> relayLatency;
        std::vector<double> copierLatency;
        for (int round = 0; round < rounds; ++round) {
            const std::vector<double> relay = latencyRelay(false);
            const std::vector<double> copier = latencySpawned(Between::copier);
            relayLatency.insert(relayLatency.end(), relay.begin(), relay.end());
            copierLatency.insert(copierLatency.end(), copier.begin(), copier.end());
        }
        std::printf("round trip, median: relay %.1f us, copier %.1f us, %+.1f%%\n", median(relayLatency),
                    median(copierLatency), 100.0 * (median(relayLatency) / median(copierLatency) - 1));
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--bulk") {
        // Only the read-what-is-there mode's bulk, against its copier.
        std::vector<double> relayRates;
        std::vector<double> copierRates;
        for (int round = 0; round < bulkRounds; ++round) {
            relayRates.push_back(bulkRelay());
            copierRates.push_back(bulkSpawned(Between::bulkCopier));
        }
        std::remove(bulkFile().c_str());
        const Ratio bulk = ratios(relayRates, copierRates);
        std::printf("cat of %zu MiB: relay %.0f MiB/s, 64 KiB copier %.0f MiB/s, %.3fx [%.3f to %.3f]\n",
                    bulkBytes >> 20, median(relayRates), median(copierRates), bulk.median, bulk.low, bulk.high);
        return 0;
    }
    std::vector<double> relayRates;
    std::vector<double> copierRates;
    std::vector<double> spliceRates;
    std::vector<double> directRates;
    for (int trial = 0; trial < throughputTrials; ++trial) {
        relayRates.push_back(throughputRelay());
        copierRates.push_back(throughputSpawned(Between::copier));
        spliceRates.push_back(throughputSpawned(Between::spliceCopier));
        directRates.push_back(throughputSpawned(Between::nothing));
    }
    const double relayRate = median(relayRates);
    const double copierRate = median(copierRates);
    const double spliceRate = median(spliceRates);
    const double directRate = median(directRates);

    std::vector<double> relayLatency;
    std::vector<double> copierLatency;
    std::vector<double> spliceLatency;
    std::vector<double> directLatency;
    const auto append = [](std::vector<double>& to, const std::vector<double>& samples) {
        to.insert(to.end(), samples.begin(), samples.end());
    };
    std::vector<double> relayRoundMedians;
    std::vector<double> copierRoundMedians;
    std::vector<double> availableLatency;
    std::vector<double> availableRoundMedians;
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> relay = latencyRelay(false);
        const std::vector<double> available = latencyRelay(true);
        const std::vector<double> copier = latencySpawned(Between::copier);
        relayRoundMedians.push_back(median(relay));
        availableRoundMedians.push_back(median(available));
        copierRoundMedians.push_back(median(copier));
        append(availableLatency, available);
        append(relayLatency, relay);
        append(copierLatency, copier);
        append(spliceLatency, latencySpawned(Between::spliceCopier));
        append(directLatency, latencySpawned(Between::nothing));
    }
    std::vector<double> relayCpu;
    std::vector<double> copierCpu;
    for (int trial = 0; trial < 3; ++trial) {
        relayCpu.push_back(relayOwnCpuMsPerMiB());
        copierCpu.push_back(copierOwnCpuMsPerMiB());
    }
    const Ratio throughput = ratios(relayRates, copierRates);
    const Ratio roundTrip = ratios(relayRoundMedians, copierRoundMedians);
    const Ratio availableRoundTrip = ratios(availableRoundMedians, relayRoundMedians);

    // The read-what-is-there mode's bulk, in turns with its copier and a
    // direct pipe; then the relay's and the copier's own CPU time on it.
    std::vector<double> bulkRelayRates;
    std::vector<double> bulkCopierRates;
    std::vector<double> bulkDirectRates;
    for (int round = 0; round < bulkRounds; ++round) {
        bulkRelayRates.push_back(bulkRelay());
        bulkCopierRates.push_back(bulkSpawned(Between::bulkCopier));
        bulkDirectRates.push_back(bulkSpawned(Between::nothing));
    }
    const Ratio bulk = ratios(bulkRelayRates, bulkCopierRates);
    std::vector<double> availableCpu;
    std::vector<double> bulkCopierCpu;
    for (int trial = 0; trial < 3; ++trial) {
        availableCpu.push_back(relayOwnCpuMsPerMiB(true));
        bulkCopierCpu.push_back(copierOwnCpuMsPerMiB(Between::bulkCopier));
    }
    std::remove(bulkFile().c_str());

    const double relayStart = median(startupRelay());
    const double directStart = median(startupDirect());
    const long peak = relayPeakKiB(false);
    const long availablePeak = relayPeakKiB(true);
    const CpuPerMiB ungathered = cpuPerMiB(std::chrono::microseconds(0));
    const CpuPerMiB gathered = cpuPerMiB(std::chrono::microseconds(2000));

    std::printf("| Measure (median of trials) | relay | read-and-write copier | splice copier | direct pipe |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| throughput, 2 MiB, MiB/s (%d trials) | %.2f | %.2f | %.2f | %.1f |\n", throughputTrials, relayRate,
                copierRate, spliceRate, directRate);
    std::printf("| round trip, median, us (%d trips) | %.1f | %.1f | %.1f | %.1f |\n", roundTrips, median(relayLatency),
                median(copierLatency), median(spliceLatency), median(directLatency));
    std::printf("| round trip, 99th percentile, us | %.1f | %.1f | %.1f | %.1f |\n", percentile(relayLatency, 0.99),
                percentile(copierLatency, 0.99), percentile(spliceLatency, 0.99), percentile(directLatency, 0.99));
    std::printf("| own CPU time per MiB, ms (3 trials) | %.0f | %.0f | | |\n", median(relayCpu), median(copierCpu));
    std::printf("| start-up, exiting child, ms (%d runs) | %.2f | | | %.2f (spawn and wait) |\n", startupRuns,
                relayStart, directStart);
    std::printf("| relay peak memory (VmHWM), KiB | %ld | | | |\n", peak);
    std::printf("| read what is there: `cat` of %zu MiB, MiB/s (%d rounds) | %.0f | %.0f (64 KiB copier) | | %.0f |\n",
                bulkBytes >> 20, bulkRounds, median(bulkRelayRates), median(bulkCopierRates), median(bulkDirectRates));
    std::printf("| read what is there: round trip, median, us | %.1f | | | |\n", median(availableLatency));
    std::printf("| read what is there: own CPU time per MiB, ms (3 trials) | %.2f | %.2f (64 KiB copier) | | |\n",
                median(availableCpu), median(bulkCopierCpu));
    std::printf("| read what is there: relay peak memory (VmHWM), KiB | %ld | | | |\n", availablePeak);
    std::printf("| parent CPU per MiB, gather 0, ms (relay's: %.0f) | %.0f | | | |\n", ungathered.relayMs,
                ungathered.parentMs);
    std::printf("| parent CPU per MiB, gather 2 ms, ms (relay's: %.0f) | %.1f | | | |\n", gathered.relayMs,
                gathered.parentMs);

    std::printf("\nTargets, each a ratio within this run (median of the rounds' ratios, their spread in brackets):\n");
    target("relay throughput at least 0.95x the read-and-write copier's", throughput.median >= 0.95,
           format("%.3fx", throughput.median) + format(" [%.3f", throughput.low) + format(" to %.3f]", throughput.high));
    target("median round trip within 10% of the read-and-write copier's", roundTrip.median <= 1.10,
           format("%+.1f%%", 100.0 * (roundTrip.median - 1)) + format(" [%+.1f%%", 100.0 * (roundTrip.low - 1)) +
               format(" to %+.1f%%]", 100.0 * (roundTrip.high - 1)));
    target("read what is there: median round trip within 10% of the byte mode's", availableRoundTrip.median <= 1.10,
           format("%+.1f%%", 100.0 * (availableRoundTrip.median - 1)) +
               format(" [%+.1f%%", 100.0 * (availableRoundTrip.low - 1)) +
               format(" to %+.1f%%]", 100.0 * (availableRoundTrip.high - 1)));
    target("relay peak memory at most 1 MiB in both modes", peak <= 1024 && availablePeak <= 1024,
           std::to_string(peak) + " and " + std::to_string(availablePeak) + " KiB");
    std::printf("\nOther figures of this run:\n");
    std::printf("- read what is there: `cat` throughput against the 64 KiB copier's: %.3fx [%.3f to %.3f]\n",
                bulk.median, bulk.low, bulk.high);
    std::printf("- read what is there: relay's own CPU time per MiB against the 64 KiB copier's: %.2fx\n",
                median(availableCpu) / median(bulkCopierCpu));
    std::printf("- relay's own CPU time per MiB against the copier's: %.2fx\n", median(relayCpu) / median(copierCpu));
    std::printf("- relay throughput against the splice copier's: %.2fx\n", relayRate / spliceRate);
    std::printf("- parent CPU per MiB with 2 ms gathering: %.1f%% of the relay's\n",
                100.0 * gathered.parentMs / gathered.relayMs);
    std::printf("- start-up: %.2fx a direct spawn\n", relayStart / directStart);
    return 0;
}
