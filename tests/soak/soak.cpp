// The soak: runs the relay on scenarios drawn from seeds and checks every
// outcome. One seed is one run: the test child (what it writes, how it ends,
// what it does on the interrupt), the abort (none, in the block, after a
// delay, during a silence, around the output's end, right after the start),
// the parent (fast, slow, pausing, stopping, closing its end; the channel a
// pipe, a non-blocking pipe, a file, the null device), the host (SIGCHLD or
// SIGPIPE ignored, signals blocked, a process group of its own or not), and
// the way in: a parent of the protocol of our own (POSIX) or relay::Run.
//
//   relay-soak --relay PATH --child PATH [--seeds FIRST COUNT] [--small] [--verbose]
//
// --small draws outputs of at most 16 KiB (the Windows byte path under Wine
// is slow). A failing seed is replayed alone with --seeds SEED 1 --verbose.
// --stop-race asks for the abort of a child that stops itself without
// waiting for its stop: the request may then meet the stop (a known race,
// see the Soak section of docs/faults-and-soak.md), so the fixed seed set runs without it.
// The exit code is 0 when every run passed, 1 otherwise.
//
// Every check is judged from what the run itself shows: the bytes the channel
// carried, the block, the relay's exit code, and the test child's own log
// (child_operations.h), which says when it got the interrupt, what it did
// about it and when it ended, against the time the abort was requested. So a
// loaded machine slows a run down but does not fail a sound relay.
#include "relay/parent.h"
#include "../payload.h"
#include "../record_bytes.h"
#include "soak_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string relay;
    std::string child;
    std::uint64_t first = 1;
    std::uint64_t count = 20;
    bool small = false;
    bool verbose = false;
    bool wine = false;
    bool stopRace = false;
    // The relay takes the record's long command text (beyond the original
    // 1,999 bytes): asked of the relay once, at the start.
    bool longLines = false;
};

class Random {
public:
    explicit Random(std::uint64_t seed) : generator_(seed * 0x2545F4914F6CDD1DULL + 0x9E37ULL) {}
    std::size_t below(std::size_t bound)
    {
        return bound == 0 ? 0 : static_cast<std::size_t>(generator_.next() % bound);
    }
    bool percent(int chance) { return below(100) < static_cast<std::size_t>(chance); }
    template <typename T>
    T pick(std::initializer_list<T> values)
    {
        return *(values.begin() + below(values.size()));
    }

private:
    payload::Generator generator_;
};

enum class Kind { stream, silent, ignore, cleanUp, stop, grandchild, detached, closesOutput, dies, echo,
                  noProgram, emptyLine, overLong, noLineFeed };
enum class Abort { none, inBlock, afterDelay, duringSilence, aroundEnd, rightAfterStart };
enum class Reader { fast, slow, pauses, stopsThenResumes, closesEarly };
enum class Channel { pipe, nonblockingPipe, file, null };

const char* name(Kind kind)
{
    static const char* const names[] = {"stream", "silent", "ignores-interrupt", "cleans-up", "stops-itself",
                                        "grandchild-keeps-output", "detached-grandchild", "closes-output-lives-on",
                                        "dies-of-signal", "echoes-input", "no-such-program", "empty-line",
                                        "over-long-line", "no-line-feed"};
    return names[static_cast<int>(kind)];
}
const char* name(Abort abort)
{
    static const char* const names[] = {"none", "in-block", "after-delay", "during-silence", "around-end",
                                        "right-after-start"};
    return names[static_cast<int>(abort)];
}
const char* name(Reader reader)
{
    static const char* const names[] = {"fast", "slow", "pauses", "stops-then-resumes", "closes-early"};
    return names[static_cast<int>(reader)];
}
const char* name(Channel channel)
{
    static const char* const names[] = {"pipe", "non-blocking-pipe", "file", "null-device"};
    return names[static_cast<int>(channel)];
}

bool launchFails(Kind kind)
{
    return kind == Kind::noProgram || kind == Kind::emptyLine || kind == Kind::overLong || kind == Kind::noLineFeed;
}

struct Scenario {
    std::uint64_t seed = 0;
    bool direct = false;
    Kind kind = Kind::stream;
    Abort abort = Abort::none;
    Reader reader = Reader::fast;
    Channel channel = Channel::pipe;
    bool ignoreSigchld = false;
    bool ignoreSigpipe = false;
    bool blockSignals = false;
    bool ownGroup = true;
    // Through relay::Run.
    long pumpTimeoutMs = 0;
    long gatherUs = 0;
    std::size_t lineLength = 0; // a long command line: its length; 0 for none drawn
    bool dropRun = false;
    bool wineThread = false; // the abort waits for the child's Wine thread
    bool askWhenStopped = false; // the abort waits for the child's "stop"
    // The soak's own parent: an extension record after the text, and in it
    // the read-what-is-there mode.
    bool record = false;
    bool readAvailable = false;

    std::string action = "die"; // on the interrupt
    std::vector<std::string> operations;
    std::string commandText; // the block's text after offset 3, line feed included where there is one
    std::string expected;    // the whole stream, should it run to its end
    std::string input;       // for the echo
    // When the abort is requested: once `afterBytes` have arrived, `delayMs` later.
    std::size_t afterBytes = 0;
    long delayMs = 0;
    std::size_t readerAt = 0; // where the reader stops or closes
    long readerPauseMs = 0;
    long lingerMs = 0; // how long a process is kept on purpose after the output
    // How the child ends where it runs to its end: its exit code, or the
    // signal it dies of (Windows: the test child's 128 + N); -1 where that is
    // not known beforehand.
    int exitCode = -1;
    int signal = -1;

    std::string describe() const
    {
        std::ostringstream text;
        text << "seed " << seed << ": " << (direct ? "direct" : "relay::Run") << ", child " << name(kind)
             << " (" << expected.size() << " bytes, on the interrupt: " << action << "), abort " << name(abort);
        if (abort != Abort::none && abort != Abort::inBlock) {
            text << " (after " << afterBytes << " bytes + " << delayMs << " ms)";
        }
        if (direct) {
            text << (record ? (readAvailable ? ", record, read what is there" : ", record, byte by byte") : ", no record")
                 << ", command line " << (commandText.empty() ? 0 : commandText.size() - 1) << " bytes";
            text << ", reader " << name(reader) << ", channel " << name(channel)
                 << (ignoreSigchld ? ", SIGCHLD ignored" : "") << (ignoreSigpipe ? ", SIGPIPE ignored" : "")
                 << (blockSignals ? ", signals blocked" : "");
        } else {
            text << ", pump " << pumpTimeoutMs << " ms, gather " << gatherUs << " us"
                 << (readAvailable ? "" : ", byte mode") << (dropRun ? ", dropped" : "")
                 << (ignoreSigchld ? ", SIGCHLD ignored" : "");
            if (lineLength > 0) {
                text << ", command line of " << lineLength << " bytes";
            }
        }
        text << (ownGroup ? ", own group" : ", parent's group");
        return text.str();
    }
};

std::string quoted(const std::vector<std::string>& words)
{
    return relay::quoteCommandLine(words);
}

Scenario draw(std::uint64_t seed, const Settings& settings, const std::string& logPath)
{
    Random random(seed);
    // What later rounds added draws from a generator of its own, so that the
    // scenarios of the seeds drawn before stay as they were.
    Random added(seed ^ 0x6C696E65ULL);
    Scenario s;
    s.seed = seed;
#ifdef _WIN32
    s.direct = false;
#else
    s.direct = random.percent(60);
#endif
    const std::size_t largest = settings.small ? 16 * 1024 : 1024 * 1024;
    auto size = [&]() -> std::size_t {
        switch (random.below(4)) {
        case 0: return random.below(8);
        case 1: return random.below(4096);
        case 2: return random.below(std::min<std::size_t>(largest, 65536));
        default: return random.below(largest + 1);
        }
    };

    // The child.
    // One run in eight cannot start; the others run the test child.
    std::vector<Kind> kinds{Kind::stream, Kind::stream, Kind::stream, Kind::silent, Kind::ignore, Kind::cleanUp,
                            Kind::grandchild, Kind::detached, Kind::closesOutput, Kind::dies};
    std::vector<Kind> failing{Kind::noProgram, Kind::emptyLine, Kind::overLong};
#ifndef _WIN32
    kinds.push_back(Kind::stop);
#endif
    if (s.direct) {
        failing.push_back(Kind::noLineFeed);
    } else {
        kinds.push_back(Kind::echo);
    }
    s.kind = random.percent(12) ? failing[random.below(failing.size())] : kinds[random.below(kinds.size())];

    const std::uint64_t payloadSeed = random.below(1u << 30);
    const std::size_t bytes = size();
    const long pause = random.percent(50) ? 0 : static_cast<long>(random.below(30));
    const int exitCode = random.percent(50) ? 0 : static_cast<int>(random.below(256));
    std::vector<std::string> ops{settings.child, "soak-log", logPath, "child"};
    s.exitCode = exitCode;
    auto stream = [&](std::uint64_t streamSeed, std::size_t count, long pauseMs) {
        ops.insert(ops.end(), {"soak-stream", std::to_string(streamSeed), std::to_string(count),
                               std::to_string(pauseMs)});
        s.expected += payload::expected(streamSeed, count);
    };
    auto onInterrupt = [&](const std::string& action, std::size_t cleanUp) {
        s.action = action;
        ops.insert(ops.end(), {"soak-interrupt", action, std::to_string(cleanUp)});
    };
    switch (s.kind) {
    case Kind::stream:
        onInterrupt("die", 0);
        stream(payloadSeed, bytes, pause);
        ops.insert(ops.end(), {"soak-end", std::to_string(exitCode)});
        break;
    case Kind::silent: {
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 2, pause);
        s.lingerMs = 100 + static_cast<long>(random.below(1400));
        ops.insert(ops.end(), {"sleep", std::to_string(s.lingerMs)});
        stream(payloadSeed + 1, random.below(4096), 0);
        ops.insert(ops.end(), {"soak-end", std::to_string(exitCode)});
        break;
    }
    case Kind::ignore:
    case Kind::cleanUp: {
        if (s.kind == Kind::ignore) {
            onInterrupt("ignore", 0);
        } else {
            onInterrupt("clean", settings.small ? random.below(8192) : random.below(300000));
        }
        stream(payloadSeed, bytes / 4, pause);
        const long ticks = 20 + static_cast<long>(random.below(150));
        ops.insert(ops.end(), {"soak-tick", "20", std::to_string(ticks), "soak-end", std::to_string(exitCode)});
        s.expected += std::string(static_cast<std::size_t>(ticks), '.');
        break;
    }
    case Kind::stop:
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 4, pause);
        ops.insert(ops.end(), {"soak-stop", "soak-end", std::to_string(exitCode)});
        break;
    case Kind::grandchild: {
        s.exitCode = 0; // the child's own end, once it has started the grandchild
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 2, pause);
        s.lingerMs = static_cast<long>(random.below(600));
        const std::uint64_t second = payloadSeed + 7;
        const std::size_t secondBytes = random.below(4096);
        ops.insert(ops.end(), {"spawn", "soak-log", logPath, "grandchild", "soak-interrupt", "die", "0", "sleep",
                               std::to_string(s.lingerMs), "soak-stream", std::to_string(second),
                               std::to_string(secondBytes), "0", "soak-end", "0"});
        s.expected += payload::expected(second, secondBytes);
        break;
    }
    case Kind::detached:
        s.exitCode = 0;
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 2, pause);
        s.lingerMs = static_cast<long>(random.below(1500));
        ops.insert(ops.end(), {"spawn-detached", "soak-log", logPath, "grandchild", "sleep",
                               std::to_string(s.lingerMs), "soak-end", "0"});
        break;
    case Kind::closesOutput:
        s.exitCode = -1; // it may still run when the relay looks
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 2, pause);
        s.lingerMs = static_cast<long>(random.below(1500));
        ops.insert(ops.end(), {"soak-close-output", "sleep", std::to_string(s.lingerMs), "soak-end",
                               std::to_string(exitCode)});
        break;
    case Kind::dies:
        onInterrupt("die", 0);
        stream(payloadSeed, bytes / 2, pause);
        s.signal = random.pick({9, 15, 1, 10});
        s.exitCode = -1;
        ops.insert(ops.end(), {"raise", std::to_string(s.signal)});
        break;
    case Kind::echo: {
        s.exitCode = 0;
        onInterrupt("die", 0);
        s.input = payload::expected(payloadSeed, std::min<std::size_t>(bytes, settings.small ? 4096 : 65536));
        s.expected = s.input;
        ops.insert(ops.end(), {"echo", "soak-end", "0"});
        break;
    }
    case Kind::noProgram:
        ops = {(std::filesystem::temp_directory_path() / "relay-soak-no-such-program").string(), "text", "a"};
        break;
    case Kind::emptyLine:
        ops.clear();
        break;
    case Kind::overLong:
        ops = {settings.child};
        if (!s.direct) {
            // The library's limit, with the record: refused before anything starts.
            const std::size_t length = relay::maxCommandLine + 1 + added.below(20);
            ops.insert(ops.end(), {"pad", std::string(length - quoted(ops).size() - 5, 'w')});
            break;
        }
        while (quoted(ops).size() < relay::maxOriginalCommandLine + 1 + random.below(20)) {
            ops.insert(ops.end(), {"pad", std::string(1 + random.below(60), 'w')});
        }
        break;
    case Kind::noLineFeed:
        ops = {settings.child, "text", "a"};
        break;
    }
    if (!s.direct && !launchFails(s.kind) && settings.longLines && added.percent(15)) {
        // A long command line (a link line, what xargs makes of a file list),
        // up to the limit: padding that the child passes over.
        // Words of at most 60,000 bytes: Linux takes none over 128 KiB.
        s.lineLength = relay::maxOriginalCommandLine + 1 + added.below(relay::maxCommandLine - relay::maxOriginalCommandLine);
        std::size_t now = quoted(ops).size();
        if (s.lineLength < now + 6) {
            s.lineLength = now + 6;
        }
        std::vector<std::string> padding;
        while (now < s.lineLength) {
            const std::size_t word = std::min<std::size_t>(60000, s.lineLength - now - 5);
            padding.insert(padding.end(), {"pad", std::string(word, 'p')});
            now += 5 + word;
            if (now < s.lineLength && s.lineLength - now < 6) {
                s.lineLength = now; // no room for one more pad: the line ends a few bytes short
            }
        }
        ops.insert(ops.begin() + 1, padding.begin(), padding.end());
    }
    // The soak's own parent writes an extension record in half of its runs,
    // most of them in the read-what-is-there mode, and then now and then a
    // command line far beyond the original block's bound, or one beyond the
    // record's (a failed launch). Drawn from a generator of their own, so that
    // everything drawn before and after stays as it was for every seed.
    Random more(seed ^ 0x52454C4159ull);
    if (s.direct && s.kind != Kind::noLineFeed) {
        s.record = more.percent(50);
        s.readAvailable = s.record && more.percent(70);
    }
    if (s.record && (s.kind == Kind::overLong || (!launchFails(s.kind) && more.percent(15)))) {
        const std::size_t length = s.kind == Kind::overLong
                                       ? RELAY_RECORD_COMMAND_LIMIT + 1 + more.below(20)
                                       : relay::maxOriginalCommandLine + 1 +
                                             more.below(RELAY_RECORD_COMMAND_LIMIT - relay::maxOriginalCommandLine);
        std::vector<std::string> pads;
        std::size_t padded = quoted(ops).size();
        while (padded < length) {
            const std::size_t word = std::min<std::size_t>(1 + more.below(60), std::max<std::size_t>(1, length - padded));
            pads.insert(pads.end(), {"pad", std::string(word, 'w')});
            padded += 5 + word;
        }
        ops.insert(ops.begin() + (ops.empty() ? 0 : 1), pads.begin(), pads.end());
        // A line that came out a few bytes short of the record's bound for
        // an over-long one is padded on to it.
        while (s.kind == Kind::overLong && quoted(ops).size() <= RELAY_RECORD_COMMAND_LIMIT) {
            ops.insert(ops.end(), {"pad", "w"});
        }
        while (s.kind != Kind::overLong && quoted(ops).size() > RELAY_RECORD_COMMAND_LIMIT) {
            ops.erase(ops.begin() + 1, ops.begin() + 3);
        }
    }
    s.operations = ops;
    s.commandText = quoted(ops);
    if (s.kind != Kind::noLineFeed) {
        s.commandText += '\n';
    }

    // The abort.
    const bool mustAbort = s.kind == Kind::stop;
    std::vector<Abort> aborts{Abort::none, Abort::inBlock, Abort::afterDelay, Abort::aroundEnd,
                              Abort::rightAfterStart};
    if (!mustAbort) {
        aborts.push_back(Abort::none);
    }
    if (s.kind == Kind::silent) {
        aborts.push_back(Abort::duringSilence);
        aborts.push_back(Abort::duringSilence);
    }
    do {
        s.abort = aborts[random.below(aborts.size())];
    } while (mustAbort && s.abort == Abort::none);
    switch (s.abort) {
    case Abort::none:
    case Abort::inBlock: break;
    case Abort::afterDelay: s.delayMs = static_cast<long>(random.below(1500)); break;
    case Abort::rightAfterStart: s.delayMs = static_cast<long>(random.below(4)); break;
    case Abort::duringSilence:
        s.afterBytes = payload::expected(payloadSeed, bytes / 2).size();
        s.delayMs = static_cast<long>(random.below(static_cast<std::size_t>(s.lingerMs / 2 + 1)));
        break;
    case Abort::aroundEnd: {
        const std::size_t back = random.below(16);
        s.afterBytes = s.expected.size() > back ? s.expected.size() - back : 0;
        s.delayMs = static_cast<long>(random.below(4));
        break;
    }
    }

    // The parent.
    if (s.direct) {
        s.channel = random.pick({Channel::pipe, Channel::pipe, Channel::pipe, Channel::nonblockingPipe,
                                 Channel::file, Channel::null});
        if (s.channel == Channel::pipe || s.channel == Channel::nonblockingPipe) {
            s.reader = random.pick({Reader::fast, Reader::fast, Reader::slow, Reader::pauses,
                                    Reader::stopsThenResumes, Reader::closesEarly});
        }
        s.readerAt = random.below(s.expected.size() + 1);
        s.readerPauseMs = 600 + static_cast<long>(random.below(600));
        if (s.reader == Reader::stopsThenResumes && s.abort == Abort::none) {
            // A stop for good without an abort would hold the run for ever:
            // this parent asks for the abort while it is not reading.
            s.abort = Abort::afterDelay;
        }
        if (s.reader == Reader::stopsThenResumes) {
            s.afterBytes = s.readerAt;
            s.delayMs = static_cast<long>(random.below(100));
        }
        s.ignoreSigpipe = random.percent(20);
        s.blockSignals = random.percent(15);
    } else {
        s.pumpTimeoutMs = random.pick({0L, 1L, 5L, 20L, 100L});
        s.gatherUs = random.pick({0L, 0L, 100L, 2000L, 50000L});
        s.readAvailable = added.percent(75);
        s.dropRun = random.percent(10) && !launchFails(s.kind);
        if (s.dropRun) {
            s.delayMs = static_cast<long>(random.below(300));
            s.afterBytes = 0;
            s.abort = Abort::none;
        }
    }
    s.ignoreSigchld = random.percent(20);
    s.ownGroup = random.percent(70);
    if (s.kind == Kind::stop && !settings.stopRace) {
        s.askWhenStopped = true;
        if (s.abort == Abort::inBlock) {
            s.abort = Abort::rightAfterStart;
        }
        s.delayMs = 20 + s.delayMs % 100;
    }
    if (settings.wine && (s.action == "ignore" || s.action == "clean") && (s.abort != Abort::none || s.dropRun)) {
        s.wineThread = true;
        if (s.abort == Abort::inBlock) {
            s.abort = Abort::rightAfterStart;
        }
    }
    if (launchFails(s.kind) && s.abort != Abort::inBlock) {
        s.abort = Abort::none;
    }
    return s;
}

// --- The child's log ---------------------------------------------------------

struct Trace {
    long pid = 0;
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> interrupt;
    std::string interruptAction;
    std::optional<std::int64_t> end;
    std::string endHow;
};

std::map<std::string, Trace> readLog(const std::filesystem::path& path)
{
    std::map<std::string, Trace> traces;
    std::ifstream file(path);
    std::string who;
    std::string event;
    long long time = 0;
    std::string detail;
    while (file >> who >> event >> time >> detail) {
        Trace& trace = traces[who];
        if (event == "start") {
            trace.start = time;
            trace.pid = std::atol(detail.c_str());
        } else if (event == "interrupt" && !trace.interrupt) {
            trace.interrupt = time;
            trace.interruptAction = detail;
        } else if (event == "end" && !trace.end) {
            trace.end = time;
            trace.endHow = detail;
        }
    }
    return traces;
}

// --- Processes ---------------------------------------------------------------

#ifdef _WIN32
bool running(long pid)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return false;
    }
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

void endProcess(long pid)
{
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process != nullptr) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

bool isZombieOfOurs(long)
{
    return false;
}

std::string describeProcess(long)
{
    return std::string();
}

void reapOrphans() {}
#else
char processState(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return 0;
    }
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

bool running(long pid)
{
    const char state = processState(pid);
    return state != 0 && state != 'Z' && state != 'X';
}

bool isZombieOfOurs(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line)) {
        return false;
    }
    const auto close = line.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    return state == 'Z' && parent == static_cast<long>(getpid());
}

// What the system says of a process that should have ended: its state and
// its signals (pending, blocked, ignored, caught).
std::string describeProcess(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    std::string text;
    while (std::getline(file, line)) {
        for (const char* field : {"State:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
            if (line.rfind(field, 0) == 0) {
                text += "; " + line;
            }
        }
    }
    return text;
}

void endProcess(long pid)
{
    if (pid > 0) {
        kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// The soak is the subreaper of what its runs leave: reap what has ended.
void reapOrphans()
{
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}
#endif

std::set<std::string> openDescriptors()
{
    std::set<std::string> names;
#ifndef _WIN32
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        names.insert(entry.path().filename().string());
    }
    // The listing's own descriptor, gone once it is done.
    std::set<std::string> now;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        now.insert(entry.path().filename().string());
    }
    std::set<std::string> both;
    std::set_intersection(names.begin(), names.end(), now.begin(), now.end(), std::inserter(both, both.begin()));
    return both;
#else
    return names;
#endif
}

// --- One run -------------------------------------------------------------------

struct Observed {
    std::string stream;          // what the channel carried, the zero byte included
    bool streamKnown = true;     // false for the null device, or a reader that closed its end
    std::optional<int> status;   // the block's status after the run
    std::optional<int> marker;
    std::optional<int> statusAtZeroByte; // the block's status when the last byte arrived
    std::optional<std::int64_t> exitCode;
    bool commandKnown = false; // a relay::Run run: the command's own ending below
    std::optional<std::uint32_t> commandExitCode;
    std::optional<int> commandSignal;
    std::optional<std::int64_t> requestedAt; // when the abort went into the block
    std::int64_t endedAt = 0;                // when the parent saw the relay's end
    std::optional<std::int64_t> resumedAt;   // when a parent that stopped reading read again
    bool refused = false;                    // relay::Run refused the command
    bool hung = false;
    bool zeroByte = false;
    std::string mapping;
    std::vector<std::string> problems;
};

bool logSays(const std::filesystem::path& path, const std::string& words)
{
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind(words, 0) == 0) {
            return true;
        }
    }
    return false;
}

struct Pacer {
    explicit Pacer(const Scenario& scenario) : s(scenario) {}
    const Scenario& s;
    // Ask only once the child's log says `readyWords`: under Wine a child
    // that keeps working after the Break does so in a thread of its own, so
    // ask once that thread runs (child_operations.h); a child that stops
    // itself is asked once it has said so (see --stop-race).
    std::filesystem::path waitForReady;
    std::string readyWords = "child ready";
    bool ready = false;
    std::int64_t startedAt = soak::nowMicroseconds();
    std::int64_t bytesReachedAt = -1;
    bool requested = false;

    // Whether the abort is due now, given the bytes that have arrived.
    // A parent that sees no bytes (a file, the null device, a closed end)
    // counts from the start.
    bool due(std::size_t received, bool seesBytes = true)
    {
        if (requested || s.abort == Abort::none || s.abort == Abort::inBlock) {
            return false;
        }
        if (!waitForReady.empty() && !ready) {
            ready = logSays(waitForReady, readyWords);
            if (!ready) {
                return false;
            }
        }
        const std::int64_t now = soak::nowMicroseconds();
        if (bytesReachedAt < 0 && (received >= s.afterBytes || !seesBytes)) {
            bytesReachedAt = now;
        }
        return bytesReachedAt >= 0 && now >= bytesReachedAt + s.delayMs * 1000;
    }
};

#ifndef _WIN32
// What follows a command text (line feed included) for an extension record
// asking for `flags`: the padding to its alignment, then the record, as any
// parent of the protocol writes it.
std::string recordAfter(const std::string& commandText, std::uint32_t flags)
{
    return record_bytes::after(3 + commandText.size(), commandText, flags);
}

void directRun(const Scenario& s, const Settings& settings, Observed& seen, const std::filesystem::path& scratch,
               const std::filesystem::path& logPath)
{
    const std::string mapping = "/relay-soak-" + std::to_string(getpid()) + "-" + std::to_string(s.seed);
    seen.mapping = mapping;
    const int block = shm_open(mapping.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (block < 0) {
        seen.problems.push_back(std::string("shm_open: ") + std::strerror(errno));
        return;
    }
    const std::string record = s.record ? recordAfter(s.commandText, s.readAvailable ? RELAY_FLAG_READ_AVAILABLE : 0u)
                                        : std::string();
    const std::size_t size = 3 + s.commandText.size() + (s.commandText.empty() ? 1 : 0) + record.size();
    if (ftruncate(block, static_cast<off_t>(size)) != 0) {
        seen.problems.push_back(std::string("ftruncate: ") + std::strerror(errno));
    }
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, block, 0);
    close(block);
    if (mapped == MAP_FAILED) {
        seen.problems.push_back(std::string("mmap: ") + std::strerror(errno));
        shm_unlink(mapping.c_str());
        return;
    }
    auto* view = static_cast<volatile unsigned char*>(mapped);
    view[0] = 0xFF;
    view[1] = 0x00;
    view[2] = s.abort == Abort::inBlock ? 'x' : 0;
    for (std::size_t i = 0; i < s.commandText.size(); ++i) {
        view[3 + i] = static_cast<unsigned char>(s.commandText[i]);
    }
    for (std::size_t i = 0; i < record.size(); ++i) {
        view[3 + s.commandText.size() + i] = static_cast<unsigned char>(record[i]);
    }
    if (s.abort == Abort::inBlock) {
        seen.requestedAt = soak::nowMicroseconds();
    }

    int readEnd = -1;
    int writeEnd = -1;
    const auto file = scratch / ("relay-soak-" + std::to_string(getpid()) + "-" + std::to_string(s.seed) + ".out");
    if (s.channel == Channel::pipe || s.channel == Channel::nonblockingPipe) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            seen.problems.push_back("pipe2 failed");
            return;
        }
        readEnd = ends[0];
        writeEnd = ends[1];
        if (s.channel == Channel::nonblockingPipe) {
            fcntl(writeEnd, F_SETFL, fcntl(writeEnd, F_GETFL) | O_NONBLOCK);
        }
        fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    } else if (s.channel == Channel::file) {
        writeEnd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } else {
        writeEnd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    const int number = 3 + static_cast<int>(s.seed % 7);
    const std::string numberText = std::to_string(number);

    const pid_t relayPid = fork();
    if (relayPid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (s.ownGroup) {
            setpgid(0, 0);
        }
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_handler = s.ignoreSigchld ? SIG_IGN : SIG_DFL;
        sigaction(SIGCHLD, &action, nullptr);
        action.sa_handler = s.ignoreSigpipe ? SIG_IGN : SIG_DFL;
        sigaction(SIGPIPE, &action, nullptr);
        sigset_t mask;
        if (s.blockSignals) {
            sigfillset(&mask);
        } else {
            sigemptyset(&mask);
        }
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        if (writeEnd == number) {
            fcntl(number, F_SETFD, 0);
        } else if (dup2(writeEnd, number) < 0) {
            _exit(126);
        }
        const char* argv[] = {settings.relay.c_str(), mapping.c_str(), numberText.c_str(), nullptr};
        execv(argv[0], const_cast<char* const*>(argv));
        _exit(127);
    }
    close(writeEnd);
    Pacer pacer(s);
    if (s.askWhenStopped) {
        pacer.waitForReady = logPath;
        pacer.readyWords = "child stop";
    }
    const std::int64_t limit = pacer.startedAt + 60 * 1000000LL;
    auto request = [&]() {
        view[2] = 'x';
        pacer.requested = true;
        seen.requestedAt = soak::nowMicroseconds();
    };

    int exitStatus = 0;
    bool relayEnded = false;
    bool readerPaused = false;
    std::int64_t resumeAt = 0;
    bool readerClosed = false;
    std::size_t received = 0;
    while (true) {
        const std::int64_t now = soak::nowMicroseconds();
        if (now > limit) {
            seen.hung = true;
            break;
        }
        if (pacer.due(received, readEnd >= 0)) {
            request();
        }
        if (readEnd < 0) {
            if (!relayEnded && waitpid(relayPid, &exitStatus, WNOHANG) == relayPid) {
                relayEnded = true;
            }
            if (relayEnded) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (s.reader == Reader::closesEarly && received >= s.readerAt) {
            close(readEnd);
            readEnd = -1;
            readerClosed = true;
            continue;
        }
        if (s.reader == Reader::stopsThenResumes && received >= s.readerAt && resumeAt == 0) {
            readerPaused = true;
            resumeAt = now + s.readerPauseMs * 1000;
        }
        if (readerPaused) {
            if (now < resumeAt) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            readerPaused = false;
            seen.resumedAt = now;
        }
        pollfd wanted{readEnd, POLLIN, 0};
        poll(&wanted, 1, 5);
        char buffer[65536];
        std::size_t want = sizeof buffer;
        if (s.reader == Reader::slow) {
            want = 1 + static_cast<std::size_t>((received * 7 + s.seed) % 256);
        }
        if (s.reader == Reader::stopsThenResumes && resumeAt == 0) {
            want = std::min(want, std::max<std::size_t>(1, s.readerAt - received));
        }
        if (s.reader == Reader::closesEarly) {
            want = std::min(want, std::max<std::size_t>(1, s.readerAt - received));
        }
        const ssize_t got = read(readEnd, buffer, want);
        if (got > 0) {
            seen.stream.append(buffer, static_cast<std::size_t>(got));
            received += static_cast<std::size_t>(got);
            if (buffer[got - 1] == '\0') {
                seen.statusAtZeroByte = view[0];
            }
            if (s.reader == Reader::slow) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (s.reader == Reader::pauses && (received + s.seed) % 97 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20 + static_cast<long>(s.seed % 200)));
            }
        } else if (got == 0) {
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            seen.problems.push_back(std::string("read: ") + std::strerror(errno));
            break;
        }
    }
    seen.endedAt = soak::nowMicroseconds();
    if (readEnd >= 0) {
        close(readEnd);
    }
    // The relay's end, bounded.
    while (!relayEnded && !seen.hung) {
        if (waitpid(relayPid, &exitStatus, WNOHANG) == relayPid) {
            relayEnded = true;
            break;
        }
        if (soak::nowMicroseconds() > limit) {
            seen.hung = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!relayEnded) {
        kill(relayPid, SIGKILL);
        waitpid(relayPid, &exitStatus, 0);
    }
    if (WIFEXITED(exitStatus)) {
        seen.exitCode = WEXITSTATUS(exitStatus);
    } else {
        seen.problems.push_back("the relay died of signal " + std::to_string(WTERMSIG(exitStatus)));
    }
    seen.status = view[0];
    seen.marker = view[1];
    seen.zeroByte = !seen.stream.empty() && seen.stream.back() == '\0';
    if (s.channel == Channel::file) {
        std::ifstream in(file, std::ios::binary);
        seen.stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        seen.zeroByte = !seen.stream.empty() && seen.stream.back() == '\0';
        std::filesystem::remove(file);
    }
    seen.streamKnown = s.channel != Channel::null && !readerClosed;
    munmap(mapped, size);
    if (shm_unlink(mapping.c_str()) != 0) {
        seen.problems.push_back("the block's name was gone after the run (the relay must not remove it)");
    }
}
#endif

void libraryRun(const Scenario& s, const Settings& settings, Observed& seen, const std::filesystem::path& logPath)
{
    relay::Options options;
    options.relay = settings.relay;
    options.commandLine = s.commandText.empty() ? std::string() : s.commandText.substr(0, s.commandText.size() - 1);
    options.ownProcessGroup = s.ownGroup;
    options.gather = std::chrono::microseconds(s.gatherUs);
    options.readAvailable = s.readAvailable;
    if (s.kind == Kind::echo) {
        options.input = relay::Input::pipe;
    }
#ifndef _WIN32
    struct sigaction previous {};
    if (s.ignoreSigchld) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &ignore, &previous);
    }
#endif
    try {
        Pacer pacer(s);
        if (s.wineThread) {
            pacer.waitForReady = logPath;
        } else if (s.askWhenStopped) {
            pacer.waitForReady = logPath;
            pacer.readyWords = "child stop";
        }
        relay::Run run(options);
        seen.mapping = run.mappingName();
        if (s.abort == Abort::inBlock) {
            run.requestAbort();
            seen.requestedAt = soak::nowMicroseconds();
        }
        if (s.kind == Kind::echo) {
            Random pieces(s.seed + 3);
            for (std::size_t at = 0; at < s.input.size();) {
                const std::size_t piece = std::min<std::size_t>(s.input.size() - at, 1 + pieces.below(8192));
                run.writeInput(std::string_view(s.input).substr(at, piece));
                at += piece;
            }
            run.closeInput();
        }
        const std::int64_t limit = pacer.startedAt + 60 * 1000000LL;
        auto onOutput = [&](std::string_view bytes) { seen.stream.append(bytes); };
        std::optional<relay::Outcome> outcome;
        while (!outcome) {
            if (soak::nowMicroseconds() > limit) {
                seen.hung = true;
                break;
            }
            if (s.dropRun && soak::nowMicroseconds() >= pacer.startedAt + s.delayMs * 1000 &&
                (pacer.waitForReady.empty() || logSays(pacer.waitForReady, pacer.readyWords))) {
                break;
            }
            if (pacer.due(seen.stream.size())) {
                run.requestAbort();
                pacer.requested = true;
                seen.requestedAt = soak::nowMicroseconds();
            }
            outcome = run.pump(onOutput, std::chrono::milliseconds(s.pumpTimeoutMs));
        }
        seen.endedAt = soak::nowMicroseconds();
        if (outcome) {
            seen.status = outcome->status;
            seen.marker = outcome->marker;
            seen.exitCode = outcome->exitCode;
            seen.commandKnown = true;
            seen.commandExitCode = outcome->commandExitCode;
            seen.commandSignal = outcome->commandSignal;
            seen.zeroByte = outcome->zeroByte;
            if (outcome->ending() == relay::Ending::relayDied || outcome->ending() == relay::Ending::unexpected ||
                outcome->ending() == relay::Ending::notAttached) {
                seen.problems.push_back("ending: " + outcome->describe());
            }
            seen.stream += '\0'; // stands for the zero byte, which the library does not hand on
            if (!outcome->zeroByte) {
                seen.stream.pop_back();
            }
        } else {
            seen.streamKnown = false;
        }
        // A dropped or hung Run ends here: its destructor aborts it.
    } catch (const relay::Error& error) {
        seen.refused = true;
        if (s.kind != Kind::overLong && s.kind != Kind::emptyLine) {
            seen.problems.push_back(std::string("relay::Error: ") + error.what());
        }
    }
    seen.endedAt = seen.endedAt == 0 ? soak::nowMicroseconds() : seen.endedAt;
#ifndef _WIN32
    if (s.ignoreSigchld) {
        sigaction(SIGCHLD, &previous, nullptr);
    }
    if (!seen.mapping.empty() && std::filesystem::exists("/dev/shm" + seen.mapping)) {
        seen.problems.push_back("the block " + seen.mapping + " is left in /dev/shm");
    }
#endif
}

bool isPrefix(const std::string& part, const std::string& whole)
{
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

std::string firstDifference(const std::string& got, const std::string& want)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    std::ostringstream text;
    text << "got " << got.size() << " bytes, expected " << want.size() << ", first difference at " << at;
    if (at < got.size()) {
        text << " (got 0x" << std::hex << (static_cast<unsigned>(got[at]) & 0xFF) << ")";
    }
    return text.str();
}

std::vector<std::string> check(const Scenario& s, Observed& seen, const std::filesystem::path& logPath,
                               bool small)
{
    std::vector<std::string> problems = seen.problems;
    auto fail = [&](const std::string& text) { problems.push_back(text); };
    if (seen.hung) {
        fail("the run did not end within 60 s");
    }
    if (seen.refused) {
        return problems;
    }
    const auto deadlineUs = static_cast<std::int64_t>(RELAY_ABORT_WAIT_MS) * RELAY_ABORT_WAIT_COUNT * 1000;
    // Everything that the run's processes log, once they have ended: those
    // that the scenario keeps for a while are waited for, every wait bounded.
    auto traces = readLog(logPath);
    const std::int64_t lingerLimit = soak::nowMicroseconds() + (small ? 30 : 15) * 1000000LL;
    for (auto& [who, trace] : traces) {
        // A dropped Run aborts its run: its destructor returns once the relay
        // has ended, so a child that obeys the interrupt has ended too.
        if (who == "child" && s.dropRun && !seen.status && s.action != "ignore" && s.kind != Kind::closesOutput &&
            trace.pid > 0 && running(trace.pid)) {
            fail("the Run was dropped, and its child (pid " + std::to_string(trace.pid) + ") still runs");
        }
        if (who == "child" && seen.status && *seen.status == relay::status::aborted && trace.pid > 0 &&
            !trace.end && running(trace.pid)) {
            fail("0xFE, yet the child (pid " + std::to_string(trace.pid) + ") was still running after the relay's end");
        }
        if (who == "child" && seen.status && *seen.status == relay::status::aborted && trace.pid > 0 &&
            isZombieOfOurs(trace.pid)) {
            fail("0xFE, and the ended child was left a zombie, not reaped by the relay");
        }
    }
    for (auto& [who, trace] : traces) {
        while (trace.pid > 0 && running(trace.pid) && soak::nowMicroseconds() < lingerLimit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (trace.pid > 0 && running(trace.pid)) {
            fail("the " + who + " (pid " + std::to_string(trace.pid) + ") was still running " +
                 std::to_string(small ? 30 : 15) + " s after the run; ended it" + describeProcess(trace.pid));
            endProcess(trace.pid);
        }
    }
    reapOrphans();
    traces = readLog(logPath);
    const Trace child = traces.count("child") != 0 ? traces["child"] : Trace{};
    if (s.dropRun && !seen.status) {
        return problems; // no outcome to judge: what counts is that nothing is left
    }

    if (launchFails(s.kind)) {
        if (seen.status != relay::status::launchFailed) {
            fail("status " + std::to_string(seen.status.value_or(-1)) + ", expected 0xFD (launch failed)");
        }
        if (seen.exitCode && *seen.exitCode != relay::relayFailureExitCode) {
            fail("exit code " + std::to_string(*seen.exitCode) + " after a launch failure");
        }
    }
    if (seen.marker != relay::markerAttached) {
        fail("marker " + std::to_string(seen.marker.value_or(-1)) + ", expected 0xF6");
    }
    if (!seen.status) {
        fail("no status");
        return problems;
    }
    const int status = *seen.status;
    const bool asked = seen.requestedAt.has_value();
    if (!launchFails(s.kind)) {
        if (status != relay::status::outputEnded && status != relay::status::aborted &&
            status != relay::status::abortTimeout) {
            fail("status " + std::to_string(status) + ", which this scenario never gives");
        } else if (!asked && status != relay::status::outputEnded) {
            fail("status " + std::to_string(status) + " with no abort requested");
        }
        if (seen.exitCode && *seen.exitCode != 0) {
            fail("the relay's exit code " + std::to_string(*seen.exitCode) + ", expected 0");
        }
    }
    // The command's own ending, as the library read it from the record.
    if (seen.commandKnown && status == relay::status::outputEnded && !launchFails(s.kind)) {
#ifdef _WIN32
        const int wantCode = s.signal > 0 ? 128 + s.signal : s.exitCode;
        const int wantSignal = -1;
#else
        const int wantCode = s.exitCode;
        const int wantSignal = s.signal;
#endif
        if (wantCode >= 0 && seen.commandExitCode != static_cast<std::uint32_t>(wantCode)) {
            fail("the command's exit code " +
                 (seen.commandExitCode ? std::to_string(*seen.commandExitCode) : std::string("unknown")) +
                 ", expected " + std::to_string(wantCode));
        }
        if (wantSignal > 0 && seen.commandSignal != wantSignal) {
            fail("the command's signal " +
                 (seen.commandSignal ? std::to_string(*seen.commandSignal) : std::string("unknown")) +
                 ", expected " + std::to_string(wantSignal));
        }
    }
    if (s.channel != Channel::null && seen.streamKnown) {
        if (!seen.zeroByte) {
            fail("no zero byte at the end of the stream");
        } else {
            const std::string body = seen.stream.substr(0, seen.stream.size() - 1);
            const std::string& want = launchFails(s.kind) ? std::string() : s.expected;
            if (status == relay::status::outputEnded || launchFails(s.kind)) {
                if (body != want) {
                    fail("the stream is not the child's bytes: " + firstDifference(body, want));
                }
            } else if (!isPrefix(body, want)) {
                fail("the stream is not a prefix of the child's bytes: " + firstDifference(body, want));
            }
            if (seen.statusAtZeroByte && *seen.statusAtZeroByte == 0xFF) {
                fail("the zero byte arrived before the status was stored");
            }
        }
    }
    if (!asked || launchFails(s.kind)) {
        return problems;
    }
    // The abort, judged from the child's own log.
    if (status == relay::status::abortTimeout) {
        // The relay waits 2 s from the interrupt, which it sends after it has
        // seen the request: a child that ended well before 2 s after the
        // request (its last line comes just before its exit) was not running on.
        if (child.end && *child.end < *seen.requestedAt + deadlineUs - 250000) {
            fail("0xFB, yet the child ended " + std::to_string((*child.end - *seen.requestedAt) / 1000) +
                 " ms after the request, before the relay's deadline");
        }
        if (s.action != "ignore" && s.kind != Kind::dies && child.start && !child.interrupt) {
            fail("0xFB, and the interrupt never reached the child, which would have obeyed it");
        }
    }
    // A parent that stopped reading and asked: the relay, held in its write,
    // acts on the request before the parent reads again (within 50 ms; the
    // parent's pause ends 500 ms or more after the request).
    // (A status 0x00 says that the output had ended before the request was
    // seen: a child that closed its output and lives on is not interrupted.)
    if (s.reader == Reader::stopsThenResumes && status != relay::status::outputEnded && seen.resumedAt &&
        *seen.resumedAt > *seen.requestedAt + 500000 &&
        child.end && *child.end > *seen.resumedAt && (!child.interrupt || *child.interrupt > *seen.resumedAt)) {
        fail("the parent stopped reading and asked for the abort: the child got the interrupt only after the "
             "parent read again");
    }
    return problems;
}

// Whether the relay takes a command line beyond the original 1,999 bytes, as
// one that knows the record's long text does: one run of the child with a
// line of 4,000.
bool takesLongLines(const Settings& settings)
{
    relay::Options options;
    options.relay = settings.relay;
    options.commandLine = quoted({settings.child, "text", "long", "pad", std::string(4000, 'p')});
    try {
        relay::Run run(options);
        std::string output;
        const relay::Outcome outcome = run.wait([&](std::string_view bytes) { output.append(bytes); });
        return outcome.ending() == relay::Ending::outputEnded && output == "long";
    } catch (const relay::Error&) {
        return false;
    }
}

bool runOne(std::uint64_t seed, const Settings& settings, std::size_t& failures)
{
    const auto scratch = std::filesystem::temp_directory_path();
    const auto logPath = scratch / ("relay-soak-" + std::to_string(seed) + "-" +
                                    std::to_string(soak::nowMicroseconds()) + ".log");
    const Scenario s = draw(seed, settings, logPath.string());
    if (settings.verbose) {
        std::printf("%s\n", s.describe().c_str());
        std::fflush(stdout);
    }
    const auto descriptors = openDescriptors();
    Observed seen;
    const auto started = Clock::now();
#ifndef _WIN32
    if (s.direct) {
        directRun(s, settings, seen, scratch, logPath);
    } else
#endif
    {
        libraryRun(s, settings, seen, logPath);
    }
    auto problems = check(s, seen, logPath, settings.small);
    if (openDescriptors() != descriptors) {
        problems.push_back("a descriptor of the parent was left open");
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (problems.empty()) {
        std::filesystem::remove(logPath);
        if (settings.verbose) {
            std::printf("  passed in %lld ms, status 0x%02X, %zu bytes\n", static_cast<long long>(took),
                        seen.status.value_or(0), seen.stream.size());
        }
        return true;
    }
    ++failures;
    std::printf("FAILED %s\n", s.describe().c_str());
    for (const auto& problem : problems) {
        std::printf("  %s\n", problem.c_str());
    }
    std::printf("  (status %d, %zu bytes, %lld ms; the child's log: %s)\n", seen.status.value_or(-1),
                seen.stream.size(), static_cast<long long>(took), logPath.string().c_str());
    std::fflush(stdout);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "relay-soak: %s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--relay") {
            settings.relay = value();
        } else if (arg == "--child") {
            settings.child = value();
        } else if (arg == "--seeds") {
            settings.first = std::stoull(value());
            settings.count = std::stoull(value());
        } else if (arg == "--small") {
            settings.small = true;
        } else if (arg == "--verbose") {
            settings.verbose = true;
        } else if (arg == "--stop-race") {
            settings.stopRace = true;
        } else {
            std::fprintf(stderr, "usage: relay-soak --relay PATH --child PATH [--seeds FIRST COUNT] [--small] "
                                 "[--verbose] [--stop-race]\n");
            return 2;
        }
    }
    if (settings.relay.empty() || settings.child.empty()) {
        std::fprintf(stderr, "relay-soak: --relay and --child are required\n");
        return 2;
    }
#ifdef _WIN32
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    settings.wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    // What the runs leave behind comes to us: a zombie is seen, and reaped.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    signal(SIGPIPE, SIG_IGN);
#endif
    settings.longLines = takesLongLines(settings);
    if (!settings.longLines) {
        std::fprintf(stderr, "relay-soak: this relay takes no command line over %zu bytes: no long lines drawn\n",
                     relay::maxOriginalCommandLine);
    }
    std::size_t failures = 0;
    const auto started = Clock::now();
    for (std::uint64_t seed = settings.first; seed < settings.first + settings.count; ++seed) {
        runOne(seed, settings, failures);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    std::printf("soak: seeds %llu to %llu: %llu runs, %zu failed, %.1f s\n",
                static_cast<unsigned long long>(settings.first),
                static_cast<unsigned long long>(settings.first + settings.count - 1),
                static_cast<unsigned long long>(settings.count), failures, static_cast<double>(took) / 1000.0);
    return failures == 0 ? 0 : 1;
}
