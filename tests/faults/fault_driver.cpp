// The fault matrix's parent over the library: one run through relay::Run,
// then what the caller of a real parent would see, one "key=value" line each,
// for scripts/faults.sh to judge:
//   error=TEXT       relay::Error's text (the run then ends there)
//   status=HEX marker=HEX exit=N signal=N zero=0|1 ending=NAME state=N code=N
//   describe=TEXT    Outcome::describe()
//   received=N       bytes handed to the output handler (they go to --out)
//   leaked=FD ...    descriptors open after the run that were not before it
//
// Usage: relay-fault-driver --relay PATH --name /MAPPING --out FILE
//            [--abort-after-bytes N | --abort-on-file PATH | --pump-after-exit]
// --abort-after-bytes asks for the abort after N bytes, or 1.5 s after the
// start where they have not come.
//            -- COMMAND WORD...
// --pump-after-exit: the first pump comes once the relay has ended, so that
// all of the run's output is read at its end (the library's drain).
//
// Before the run it makes one recognisable call (access of a path of its
// own), so that the injector can count the parent's calls from there on.
#include <relay/parent.h>

#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<int> openDescriptors()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            fds.insert(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

std::string oneLine(std::string text)
{
    for (char& c : text) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return text;
}

std::string oneWord(std::string text)
{
    for (char& c : text) {
        if (c == ' ') {
            c = '-';
        }
    }
    return text;
}

bool exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// Waits (at most 10 s) for the process to end, without reaping it.
void waitForExit(pid_t pid)
{
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return;
    }
    pollfd watch{pidfd, POLLIN, 0};
    (void)poll(&watch, 1, 10000);
    close(pidfd);
}

int usage()
{
    std::fprintf(stderr, "usage: relay-fault-driver --relay PATH --name /MAPPING --out FILE "
                         "[--abort-after-bytes N | --abort-on-file PATH | --pump-after-exit] -- COMMAND WORD...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string relayPath;
    std::string name;
    std::string outPath;
    std::string abortFile;
    long abortAfterBytes = -1;
    bool pumpAfterExit = false;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            words.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--pump-after-exit") {
            pumpAfterExit = true;
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--relay") {
            relayPath = value;
        } else if (arg == "--name") {
            name = value;
        } else if (arg == "--out") {
            outPath = value;
        } else if (arg == "--abort-after-bytes") {
            abortAfterBytes = std::atol(value.c_str());
        } else if (arg == "--abort-on-file") {
            abortFile = value;
        } else {
            return usage();
        }
    }
    if (relayPath.empty() || name.empty() || outPath.empty() || words.empty()) {
        return usage();
    }
    std::ofstream out(outPath, std::ios::binary);
    const std::set<int> before = openDescriptors();
    std::fflush(stdout);
    // The injector counts the parent's calls from this one on.
    (void)access("/relay-fault-driver-starts-the-run", F_OK);

    std::string received;
    try {
        relay::Options options;
        options.relay = relayPath;
        options.mappingName = name;
        options.commandLine = relay::quoteCommandLine(words);
        const auto startedAt = std::chrono::steady_clock::now();
        relay::Run run(options);
        if (pumpAfterExit) {
            waitForExit(static_cast<pid_t>(run.relayProcessId()));
        }
        bool asked = false;
        const auto onOutput = [&](std::string_view bytes) { received.append(bytes); };
        std::optional<relay::Outcome> outcome;
        while (!outcome) {
            outcome = run.pump(onOutput, std::chrono::milliseconds(asked ? 1000 : 5));
            // After the bytes asked for; or, where they do not come (a channel
            // that failed), as a user who gives up waiting would, at 1.5 s.
            const bool late = std::chrono::steady_clock::now() - startedAt > std::chrono::milliseconds(1500);
            if (!asked && ((abortAfterBytes >= 0 && (static_cast<long>(received.size()) >= abortAfterBytes || late)) ||
                           exists(abortFile))) {
                run.requestAbort();
                asked = true;
            }
        }
        std::printf("status=%s marker=%s exit=%s signal=%s zero=%d ending=%s state=%u code=%s\n",
                    outcome->status ? std::to_string(*outcome->status).c_str() : "none",
                    outcome->marker ? std::to_string(*outcome->marker).c_str() : "none",
                    outcome->exitCode ? std::to_string(*outcome->exitCode).c_str() : "none",
                    outcome->signal ? std::to_string(*outcome->signal).c_str() : "none",
                    outcome->zeroByte ? 1 : 0, oneWord(relay::toString(outcome->ending())).c_str(), outcome->commandState,
                    outcome->commandExitCode     ? std::to_string(*outcome->commandExitCode).c_str()
                    : outcome->commandSignal ? ("signal" + std::to_string(*outcome->commandSignal)).c_str()
                                                 : "none");
        std::printf("describe=%s\n", oneLine(outcome->describe()).c_str());
        if (outcome->ending() == relay::Ending::abortTimedOut) {
            // The parent's second stop: a command left running is ended.
            run.kill();
        }
    } catch (const relay::Error& error) {
        std::printf("error=%s\n", oneLine(error.what()).c_str());
    } catch (const std::exception& error) {
        std::printf("other-exception=%s\n", oneLine(error.what()).c_str());
    }
    (void)access("/relay-fault-driver-run-ended", F_OK);
    out.write(received.data(), static_cast<std::streamsize>(received.size()));
    out.close();
    std::printf("received=%zu\n", received.size());
    std::string leaked;
    for (const int fd : openDescriptors()) {
        if (before.count(fd) == 0) {
            leaked += " " + std::to_string(fd);
        }
    }
    std::printf("leaked=%s\n", leaked.c_str());
    return 0;
}
