// What the run (run.cpp) needs of the operating system, and no more: the
// control block's mapping and the relay's process with its pipes. One file
// per platform implements it (platform_posix.cpp, platform_windows.cpp); the
// lifecycle of a run (run.cpp) and its parts (the gathering, the input queue,
// the outcome, ...) are the same on every platform and live above it.
#ifndef RELAY_PARENT_PLATFORM_H
#define RELAY_PARENT_PLATFORM_H

#include "common.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay::detail {

// A prefix for names of ours that no other process uses: the platform's own
// convention ("/relay-PID-" on POSIX, "relay-PID-" on Windows).
std::string namePrefix();

// The control block's mapping object.
class BlockMapping {
public:
    BlockMapping();
    ~BlockMapping();
    BlockMapping(const BlockMapping&) = delete;
    BlockMapping& operator=(const BlockMapping&) = delete;

    // Creates a new object under `name`, owner-only, with room for `size`
    // bytes that is there when it is written (no room is an Error, not a
    // fault on the first store), and maps it. Returns false, with nothing
    // made, when the name is taken. Any failure after the object was made
    // removes it again.
    bool create(const std::string& name, std::size_t size);
    BlockView view() const;
    // The relay has attached, or ended: this side needs the name no more.
    // POSIX removes it; on Windows the name goes with the last handle to the
    // object, ours (closed here, the view stays) or the relay's.
    void releaseName() noexcept;
    // In a process that did not make the block (a fork's child): the name is
    // left as it is; the view and the handle go with this object.
    void letGo() noexcept;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// What the record names as the parent, for the relay's watch on it: POSIX
// our process id; Windows a handle on our own process with SYNCHRONIZE access
// only, which the relay inherits (it is in the relay's handle list) and which
// ours is closed once the relay has started. Nothing (0) when not wanted.
class ParentIdentity {
public:
    explicit ParentIdentity(bool wanted);
    ~ParentIdentity();
    ParentIdentity(const ParentIdentity&) = delete;
    ParentIdentity& operator=(const ParentIdentity&) = delete;

    // The record's parent field.
    std::uint64_t value() const { return value_; }
    // Windows: the handle to hand down to the relay, or null.
    void* handle() const { return handle_; }
    // The relay has started (or will not): our handle goes.
    void release() noexcept;

private:
    std::uint64_t value_ = 0;
    void* handle_ = nullptr;
};

// Throws Error for text that this platform cannot pass on: on Windows an
// option that is not valid UTF-8, named.
void checkText(const Options& options);

// Whether `number` may stand in Options::abortSignal: 0 (SIGINT) or a signal
// of this system (POSIX); Windows sends the Break whatever it holds, and takes
// the numbers POSIX systems give (0 to 64).
bool isAbortSignal(int number);
// Whether `number` may stand in Run::kill(signal): a signal of this system
// (POSIX; 0 is none); Windows ends the job whatever it holds, and takes 1 to 64.
bool isKillSignal(int number);

// The system's text for an error code (errno, GetLastError), and whether the
// code says that the file was not there.
std::string systemErrorText(std::uint32_t code);
bool isNotFoundError(std::uint32_t code);

// This process's id, to tell a fork's child from the process that started a run.
long currentProcessId();

// POSIX: removes the block names that a process of this user left behind
// when it died before its relay had attached (the names carry the creator's
// process id): only names of the library's form, owned by this user, whose
// creator is gone, that were not touched for some seconds, and whose object
// is a block as the library makes one (isLibraryBlock), looked at without
// following a link. Windows: nothing (a name goes with the last handle to it).
void removeStaleBlocks() noexcept;

// Holds back the signals that would end this process (POSIX: every one that
// can be blocked, in this thread) while it lives, so that a block made is
// never left without the relay that removes its name. SIGKILL still ends it.
class SignalsHeld {
public:
    SignalsHeld();
    ~SignalsHeld();
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

// The value of NAME in this process's own environment, as UTF-8.
std::optional<std::string> ownEnvironmentValue(const std::string& name);

// What the relay's exit told: its exit code or the signal that ended it,
// both empty when another part of the host program collected the exit.
struct RelayExit {
    std::optional<std::uint32_t> code;
    std::optional<int> signal;
};

// What a wait saw. More than one may hold; none: the time ran out.
struct Activity {
    bool channel = false;     // the channel holds bytes, or has ended
    bool diagnostics = false; // the relay's standard error holds bytes, or has ended
    bool input = false;       // the input pipe takes more, or has failed
    bool relay = false;       // the relay may have ended: ask collectExit
    bool interrupted = false; // a signal handler ran (POSIX)
    bool woken = false;       // wake() was called (from another thread, say)
};

// The relay's process and the pipes of its run: the output channel (the
// relay writes, we read), its standard error (diagnostics, read the same
// way) and, with Input::pipe, the child's standard input (we write).
class RelayProcess {
public:
    enum class Pipe { channel, diagnostics };

    // Starts `relayPath` (absolute) with `arguments` made by relayArguments
    // from the mapping's name and the channel's number or handle value,
    // handing down the parent's handle where there is one (Windows). On
    // Windows the relay starts in a job object of its own, for killCommand.
    RelayProcess(const Options& options, const std::filesystem::path& relayPath, const std::string& mappingName,
                 const ParentIdentity& parent);
    // Kills a relay that has not ended and collects it.
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    long id() const;

    // Bytes read from the pipe now: at most one read, which does not wait.
    // Empty: the pipe holds nothing now. No value: the pipe has ended (every
    // writer closed it) or was closed. The bytes stay valid until the next
    // call for that pipe.
    std::optional<std::string_view> read(Pipe pipe);
    // The size of a full read: a read that returns less has emptied the pipe.
    std::size_t readSize() const;
    // How many bytes the pipe holds now, what a read in flight has taken
    // included. For the run's end: it may cancel a read in flight.
    std::size_t held(Pipe pipe);
    // Stops reading the pipe for good (what is in flight is cancelled).
    void close(Pipe pipe) noexcept;
    bool isOpen(Pipe pipe) const;

    // With Input::pipe: offers the front of the queue. Returns how many of
    // its bytes the pipe has taken by now; the same front must be offered
    // again until they are taken (a platform may hold a copy of part of it
    // in flight meanwhile). A pipe that fails for good sets `failure` to the
    // call and the system's text, and takes nothing more.
    std::size_t offerInput(std::string_view front, std::string& failure);
    // Ends the child's input: our end is closed, whatever was in flight.
    void endInput() noexcept;
    bool hasInput() const;

    // Waits until there is activity or `timeout` has passed (none: no
    // limit). The channel is watched only if `watchChannel`, the input only
    // if `watchInput`.
    Activity wait(bool watchChannel, bool watchInput, std::optional<std::chrono::nanoseconds> timeout);

    // The relay's exit once it has ended, collected without waiting.
    std::optional<RelayExit> collectExit();
    // Whether the relay is still there (not ended, reaped or not).
    bool running() const;
    // Ends a relay still running at once, and collects it.
    void kill() noexcept;
    // The same for a relay that does not answer: killed, and its exit (the
    // kill's) returned, so that the run can finish.
    RelayExit killAndCollect();
    // In a process that did not start the relay (a fork's child): nothing is
    // done to the relay or to the run's descriptors' shared state (no kill, no
    // change to the pollable); only this process's descriptors are closed.
    void letGo() noexcept;

    // Makes a wait under way return (Activity::woken), from any thread, also
    // from a signal handler; the pollable becomes readable.
    void wake() noexcept;

    // The command's process, pinned while it is certainly the command's, so
    // that its process group is never mistaken for a later one of the same
    // number. POSIX: a pidfd on `processId`, kept only if `stillHeld` holds
    // once it is open (the relay has not ended and has stored no ending: it
    // reaps its child only after that, so the pidfd is the command's);
    // Windows: nothing to do, the job holds the command. Returns whether the
    // command is pinned now. Safe beside endCommandGroup on another thread.
    bool pinCommand(std::uint32_t processId, std::uint32_t processGroup, const std::function<bool()>& stillHeld);
    bool commandPinned() const;
    // Ends what is left of the command's process group, where it can be
    // shown to be the command's. POSIX, `signal` (empty: SIGKILL; 0 sends
    // nothing and asks whether any of it is left), through the pin (Linux 6.9
    // on: to the group that the pinned process leads, which reaches the
    // members left after it has ended and been reaped, and nothing once none
    // is left; before: to the group's number while the pinned process is
    // still there, ended or not, which keeps the number); with no pin, to the
    // number only while `stillHeld` holds. Windows: the relay's job is ended.
    // Returns whether anything was signalled.
    bool endCommandGroup(std::uint32_t processGroup, const std::function<bool()>& stillHeld,
                         std::optional<int> signal = std::nullopt);
    // Run::kill on Windows (whatever its signal): the job ended, or an Error where there is none.
    void killJob();
#ifdef _WIN32
    // Run::commandLeft on Windows: whether the job holds a process still,
    // or an Error where there is no job.
    bool jobHoldsAProcess();
#endif

#ifndef _WIN32
    // For an event loop: an epoll descriptor, made on the first call, that
    // is readable when the next wait would see activity, as arrange last
    // described that wait. Owned here.
    int pollable();
    // Makes the pollable watch what wait(watchChannel, watchInput, ...)
    // would, with a timer for `due` (the gathering's deadline), and be
    // readable for good once `ended`. Nothing before pollable() was called.
    void arrange(bool watchChannel, bool watchInput, std::optional<std::chrono::steady_clock::time_point> due,
                 bool ended);
#endif

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The platform's part of a launch diagnosis.
// Where the relay looks for a program that the command line names: the
// files it tries, in its order. `pathValue` is the run's PATH.
std::vector<std::filesystem::path> programCandidates(const std::string& program, bool hasDirectory,
                                                     const std::optional<std::string>& pathValue,
                                                     const std::filesystem::path& relayPath);
// A path from UTF-8 text.
std::filesystem::path pathFromText(const std::string& text);
// Whether a program name holds a directory part, as the relay reads it.
bool namesDirectory(const std::string& program);
// Why a file cannot be started as a program, or "" when nothing is seen.
// "no such file" when it is not there.
std::string fileProblem(const std::filesystem::path& file);
// The interpreter that a script's "#!" line names, as the system reads it
// (its first word), or "" where the file holds none (POSIX; Windows starts
// no script, and says "").
std::string scriptInterpreter(const std::filesystem::path& file);
// Why the directory cannot be entered, or "" when it can.
std::string enterProblem(const std::filesystem::path& directory);

} // namespace relay::detail

#endif
