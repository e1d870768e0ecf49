// The C interface (include/relay/relay.h) over the C++ library: every call
// catches whatever the C++ side throws at its edge and turns it into a
// negative code and this thread's error text.
#define RELAY_C_BUILDING
#include "relay/relay.h"

#include "relay/parent.h"
#include "package_relay.h"
#include "platform.h"
#include "run_access.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// Gives C callers a run of the C++ library behind an opaque handle and plain int codes.
// relay_start checks the options, has toOptions translate them and allocates the handle.
// relay_pump and relay_wait both go through pumpOnce, which passes output to the caller's callback
// and keeps the outcome on the handle, where relay_get_outcome and relay_describe read it. Bodies
// that call into the library run inside edge(), so an exception becomes a code and a text in
// lastError. The input calls need a piped input that is still open, and relay_free ends the
// handle's life.
struct relay_run {
    relay::Run run;
    // Empty while the run is going. pumpOnce sets it once and pumps no more after that, so
    // pointers handed out from it stay good until relay_free.
    std::optional<relay::Outcome> outcome;
    // Kept on the handle so that relay_describe can return a plain pointer that the caller does
    // not free.
    std::string described; // the outcome's describe(), once it is in
    bool inputPiped;
    // Set by relay_close_input before the library is asked to close, so it records that the close
    // was requested, not that it succeeded.
    bool inputClosed = false;
    // The output callback is running: every call on this run but
    // relay_request_abort and relay_kill is refused until it returns.
    std::atomic<bool> inCallback{false};

    explicit relay_run(const relay::Options& options) : run(options), inputPiped(options.input == relay::Input::pipe) {}
};

namespace {

// This thread's last failure. A fixed buffer: nothing to destroy when the
// thread ends, and nothing to allocate when memory is what ran out.
constexpr std::size_t errorSize = 4096;
thread_local char lastError[errorSize] = "";

// Joins call, ": " and text into lastError and cuts what does not fit, without allocating or
// throwing. For "relay_pump" the prefix takes 10 + 2 = 12 bytes, which leaves 4095 - 12 = 4083 for
// the text.
void setError(const char* call, const char* text) noexcept
{
    const std::size_t callSize = std::strlen(call);
    const std::size_t textSize = std::strlen(text);
    std::size_t at = 0;
    const auto put = [&](const char* bytes, std::size_t count) {
        // One byte is held back for the terminator, so at never passes errorSize - 1 and the final
        // write stays inside the buffer.
        const std::size_t room = errorSize - 1 - at;
        const std::size_t taken = count < room ? count : room;
        std::memcpy(lastError + at, bytes, taken);
        at += taken;
    };
    put(call, callSize);
    put(": ", 2);
    put(text, textSize);
    lastError[at] = '\0';
}

// Ends a pump when the C callback returns non-zero; caught in edge().
struct CallbackStopped {
    // What the callback returned, never 0, carried along only for the error text.
    int value;
};

// Runs the body of a C call: its result, or the code for what it threw.
template <typename Body>
int edge(const char* call, const Body& body) noexcept
{
    // The order of the handlers matters: std::bad_alloc and std::system_error derive from
    // std::exception, so behind that handler they would be reported as RELAY_E_INTERNAL. Nothing
    // may leave this function, since its callers are C functions.
    try {
        return body();
    } catch (const CallbackStopped& stopped) {
        const std::string text = "the output callback returned " + std::to_string(stopped.value);
        setError(call, text.c_str());
        return RELAY_E_CALLBACK;
    } catch (const relay::Error& error) {
        setError(call, error.what());
        return RELAY_E_FAILED;
    } catch (const std::bad_alloc&) {
        setError(call, "out of memory");
        return RELAY_E_NOMEM;
    } catch (const std::system_error& error) {
        setError(call, error.what()); // a thread or a file system call of the standard library
        return RELAY_E_FAILED;
    } catch (const std::exception& error) {
        setError(call, error.what());
        return RELAY_E_INTERNAL;
    } catch (...) {
        setError(call, "an exception of unknown type (a fault of the library)");
        return RELAY_E_INTERNAL;
    }
}

// For arguments found wrong before any work is done. It returns the code so that a check can
// record its text and leave in one statement.
int invalid(const char* call, const char* text) noexcept
{
    setError(call, text);
    return RELAY_E_INVALID;
}

// RELAY_E_STATE for a call that this run cannot take now: from inside its
// output callback, or in a process that did not start it (a fork's child).
// 0 where the call may go on.
int refused(const char* call, const relay_run* run) noexcept
{
    // The flag belongs to the run, not to a thread, so a call from another thread is refused too
    // while the callback runs.
    if (run->inCallback) {
        setError(call, "called from inside the run's output callback, where only relay_request_abort and "
                       "relay_kill are allowed");
        return RELAY_E_STATE;
    }
    if (!relay::detail::startedHere(run->run)) {
        setError(call, "this run was started by another process (this is a fork's copy of it, which does "
                       "nothing to the run)");
        return RELAY_E_STATE;
    }
    return 0;
}

// Expects options that relay_start has already checked: a known version, a command line that is
// not NULL, an input in range and a gather time that is not negative. It can throw, for instance
// when no relay is named and packageRelay() finds none, so it has to be called inside edge().
relay::Options toOptions(const relay_options& given)
{
    relay::Options options;
    // Paths come as UTF-8 (Windows takes them as such; POSIX as bytes).
    options.relay = given.relay != nullptr ? std::filesystem::u8path(given.relay) : relay_c::packageRelay();
    options.commandLine = given.command_line;
    if (given.working_directory != nullptr) {
        options.workingDirectory = std::filesystem::u8path(given.working_directory);
    }
    // NULL leaves the option unset. A list whose first entry is NULL is something else: it sets an
    // environment with no entries.
    if (given.environment != nullptr) {
        std::vector<std::string> environment;
        for (const char* const* entry = given.environment; *entry != nullptr; ++entry) {
            environment.emplace_back(*entry);
        }
        options.environment = std::move(environment);
    }
    switch (given.input) {
    case RELAY_INPUT_NULL: options.input = relay::Input::null; break;
    case RELAY_INPUT_INHERIT: options.input = relay::Input::inherit; break;
    case RELAY_INPUT_PIPE: options.input = relay::Input::pipe; break;
    // Stands for RELAY_INPUT_CLOSED, as relay_start has turned away numbers outside the range. A
    // new input kind needs its own case here, or it would silently become closed.
    default: options.input = relay::Input::closed; break;
    }
    options.gather = std::chrono::microseconds(given.gather_us);
    options.ownProcessGroup = given.own_process_group != 0;
    options.noTerminal = given.no_terminal != 0;
    options.ownConsole = given.own_console != 0;
    options.abortWhenParentGone = given.abort_when_parent_gone != 0;
    options.passOnDuringAbort = given.pass_on_during_abort != 0;
    // Version 2's fields; a caller of version 1 gets their defaults.
    if (given.version >= 2) {
        options.readAvailable = given.read_available != 0;
        options.abortSignal = given.abort_signal;
        // A negative number means that no time was given and leaves abortAfter at its default; 0
        // is a real value and is passed on as 0 ms.
        if (given.abort_after_ms >= 0) {
            options.abortAfter = std::chrono::milliseconds(given.abort_after_ms);
        }
    }
    return options;
}

// Marks the run as inside its callback while the callback runs.
struct InCallback {
    std::atomic<bool>& flag;
    // Setting the flag in the constructor and clearing it in the destructor means that it is also
    // cleared when the callback leaves by an exception. Otherwise the run would refuse pumps for
    // good.
    explicit InCallback(std::atomic<bool>& given) : flag(given) { flag = true; }
    ~InCallback() { flag = false; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

relay::OutputHandler handlerFor(relay_run* run, relay_output_fn fn, void* user)
{
    // The raw pointers are captured as they are, so the handler must not outlive the pump it is
    // made for. With a NULL fn the output is read and dropped.
    return [run, fn, user](std::string_view bytes) {
        if (fn != nullptr) {
            int value = 0;
            {
                const InCallback inside(run->inCallback);
                value = fn(user, bytes.data(), bytes.size());
            }
            // Thrown only after the inner scope has cleared inCallback, so the run takes calls
            // again once the pump has returned RELAY_E_CALLBACK.
            if (value != 0) {
                throw CallbackStopped{value};
            }
        }
    };
}

// Returns 1 when the outcome is in, 0 when the run is still going after the timeout, and a
// negative code on failure. The caller passes its own name so that the error text names the
// function the C program called.
int pumpOnce(const char* call, relay_run* run, relay_output_fn fn, void* user, int timeout_ms)
{
    if (run == nullptr) {
        return invalid(call, "the run is NULL");
    }
    if (const int no = refused(call, run)) {
        return no;
    }
    return edge(call, [&] {
        // Pumping a finished run is allowed: it answers 1 again without touching the library or
        // calling the callback.
        if (run->outcome) {
            return 1;
        }
        std::optional<relay::Outcome> done =
            run->run.pump(handlerFor(run, fn, user), std::chrono::milliseconds(timeout_ms));
        if (!done) {
            return 0;
        }
        // The text is made before the outcome is moved out of done, and both are stored only once
        // it exists, so relay_describe never finds an outcome without its text.
        std::string described = done->describe();
        run->outcome = std::move(done);
        run->described = std::move(described);
        return 1;
    });
}

} // namespace

extern "C" {

// The pointer is to the calling thread's own buffer, so it must be read on the thread whose call
// failed and before that thread's next failure. A successful call does not clear it, so the text
// means something only after a failure.
const char* relay_last_error(void)
{
    return lastError;
}

int relay_options_init(relay_options* options)
{
    if (options == nullptr) {
        return invalid("relay_options_init", "the options are NULL");
    }
    // The defaults are read from the C++ options rather than written out again, so that the two
    // interfaces cannot drift apart.
    const relay::Options defaults;
    *options = relay_options{};
    options->version = RELAY_OPTIONS_VERSION;
    options->input = RELAY_INPUT_NULL;
    options->gather_us = static_cast<int64_t>(defaults.gather.count());
    options->own_process_group = defaults.ownProcessGroup ? 1 : 0;
    options->no_terminal = defaults.noTerminal ? 1 : 0;
    options->own_console = defaults.ownConsole ? 1 : 0;
    options->abort_when_parent_gone = defaults.abortWhenParentGone ? 1 : 0;
    options->pass_on_during_abort = defaults.passOnDuringAbort ? 1 : 0;
    options->read_available = defaults.readAvailable ? 1 : 0;
    options->abort_signal = defaults.abortSignal;
    // The zero left by the clearing above would be a time of 0 ms to toOptions, so "none" has to
    // be written as -1.
    options->abort_after_ms = -1;
    return RELAY_OK;
}

int relay_start(const relay_options* options, relay_run** run)
{
    const char* const call = "relay_start";
    if (run == nullptr) {
        return invalid(call, "the place for the run is NULL");
    }
    *run = nullptr;
    if (options == nullptr) {
        return invalid(call, "the options are NULL");
    }
    // A struct that was only zeroed has version 0 and is refused here, before its other fields are
    // looked at.
    if (options->version < 1 || options->version > RELAY_OPTIONS_VERSION) {
        const std::string text = "relay_options.version " + std::to_string(options->version) +
                                 " is not one this library knows (1 to " + std::to_string(RELAY_OPTIONS_VERSION) +
                                 "): call relay_options_init";
        return invalid(call, text.c_str());
    }
    if (options->command_line == nullptr) {
        return invalid(call, "relay_options.command_line is NULL");
    }
    if (options->input < RELAY_INPUT_NULL || options->input > RELAY_INPUT_CLOSED) {
        return invalid(call, "relay_options.input is not a relay_input");
    }
    if (options->gather_us < 0) {
        return invalid(call, "relay_options.gather_us is negative");
    }
    // The caller's pointer was cleared above and is assigned only when construction succeeds, so
    // after a failure it is NULL and there is nothing to free.
    return edge(call, [&] {
        *run = new relay_run(toOptions(*options));
        return RELAY_OK;
    });
}

int relay_pump(relay_run* run, relay_output_fn fn, void* user, int timeout_ms)
{
    return pumpOnce("relay_pump", run, fn, user, timeout_ms);
}

int relay_wait(relay_run* run, relay_output_fn fn, void* user)
{
    // Turns pumpOnce's answers into those of a blocking call: 0 goes round again, 1 becomes
    // RELAY_OK and a negative code is returned as it is.
    for (;;) {
        const int result = pumpOnce("relay_wait", run, fn, user, -1);
        if (result != 0) {
            return result < 0 ? result : RELAY_OK;
        }
    }
}

int relay_request_abort(relay_run* run)
{
    const char* const call = "relay_request_abort";
    if (run == nullptr) {
        return invalid(call, "the run is NULL");
    }
    // Only this half of refused() is tested, because the output callback itself may ask for the
    // abort. Calling refused() here would forbid that.
    if (!relay::detail::startedHere(run->run)) {
        setError(call, "this run was started by another process (this is a fork's copy of it, which does "
                       "nothing to the run)");
        return RELAY_E_STATE;
    }
    return edge(call, [&] {
        run->run.requestAbort(); // a store into the block and a wake: from any thread
        return RELAY_OK;
    });
}

int relay_kill(relay_run* run)
{
    if (run == nullptr) {
        return invalid("relay_kill", "the run is NULL");
    }
    // As in relay_request_abort, inCallback is deliberately not looked at.
    if (!relay::detail::startedHere(run->run)) {
        setError("relay_kill", "this run was started by another process (this is a fork's copy of it, which does "
                               "nothing to the run)");
        return RELAY_E_STATE;
    }
    return edge("relay_kill", [&] {
        run->run.kill();
        return RELAY_OK;
    });
}

int relay_kill_signal(relay_run* run, int signal)
{
    if (run == nullptr) {
        return invalid("relay_kill_signal", "the run is NULL");
    }
    // The number is checked before the run is, so a bad signal gives RELAY_E_INVALID even in a
    // fork's child.
    if (!relay::detail::isKillSignal(signal)) {
        return invalid("relay_kill_signal", "the number is no signal of this system");
    }
    if (!relay::detail::startedHere(run->run)) {
        setError("relay_kill_signal", "this run was started by another process (this is a fork's copy of it, "
                                      "which does nothing to the run)");
        return RELAY_E_STATE;
    }
    return edge("relay_kill_signal", [&] {
        run->run.kill(signal);
        return RELAY_OK;
    });
}

int relay_write_input(relay_run* run, const char* bytes, size_t count)
{
    const char* const call = "relay_write_input";
    if (run == nullptr) {
        return invalid(call, "the run is NULL");
    }
    // NULL is accepted with a count of 0, and such an empty write still reaches the library, which
    // can report by it that the input has broken.
    if (bytes == nullptr && count > 0) {
        return invalid(call, "the bytes are NULL");
    }
    if (const int no = refused(call, run)) {
        return no;
    }
    // The three states share one code, and the text names the first that applies: no pipe, then
    // closed, then ended.
    if (!run->inputPiped || run->inputClosed || run->outcome) {
        setError(call, !run->inputPiped ? "the child's standard input is not a pipe (relay_options.input)"
                       : run->inputClosed ? "after relay_close_input"
                                          : "the run has ended");
        return RELAY_E_STATE;
    }
    return edge(call, [&] {
        run->run.writeInput(std::string_view(bytes == nullptr ? "" : bytes, count));
        return RELAY_OK;
    });
}

int relay_close_input(relay_run* run)
{
    if (run == nullptr) {
        return invalid("relay_close_input", "the run is NULL");
    }
    if (const int no = refused("relay_close_input", run)) {
        return no;
    }
    // A second close is an error, not a no-op. The outcome is not tested here, so a first close
    // after the run's end is passed to the library.
    if (!run->inputPiped || run->inputClosed) {
        setError("relay_close_input", !run->inputPiped ? "the child's standard input is not a pipe (relay_options.input)"
                                                       : "the input is closed already (relay_close_input)");
        return RELAY_E_STATE;
    }
    return edge("relay_close_input", [&] {
        // Set first, so that if closeInput() throws, later writes are still refused and the close
        // is not tried again.
        run->inputClosed = true;
        run->run.closeInput();
        return RELAY_OK;
    });
}

int relay_get_outcome(const relay_run* run, relay_outcome* outcome)
{
    const char* const call = "relay_get_outcome";
    if (run == nullptr || outcome == nullptr) {
        return invalid(call, run == nullptr ? "the run is NULL" : "the outcome is NULL");
    }
    if (const int no = refused(call, run)) {
        return no;
    }
    if (!run->outcome) {
        setError(call, "the run is still going (relay_pump has not returned 1)");
        return RELAY_E_STATE;
    }
    const relay::Outcome& done = *run->outcome;
    *outcome = relay_outcome{};
    outcome->ending = static_cast<int>(done.ending());
    // An absent status or marker is told as -1. Exit codes have a has_ field instead: a command
    // that exited with 0 gives 1 and 0, one without an exit code gives 0 and 0.
    outcome->status = done.status ? *done.status : -1;
    outcome->marker = done.marker ? *done.marker : -1;
    outcome->has_command_exit_code = done.commandExitCode ? 1 : 0;
    outcome->command_exit_code = done.commandExitCode ? *done.commandExitCode : 0;
    outcome->command_signal = done.commandSignal ? *done.commandSignal : 0;
    outcome->command_state = static_cast<int>(done.commandState);
    outcome->has_relay_exit_code = done.exitCode ? 1 : 0;
    outcome->relay_exit_code = done.exitCode ? *done.exitCode : 0;
    outcome->relay_signal = done.signal ? *done.signal : 0;
    outcome->zero_byte = done.zeroByte ? 1 : 0;
    // These strings are not copied: they belong to the run and end with relay_free, so a caller
    // that needs them longer must copy them.
    outcome->launch_problem = done.launchProblem.c_str();
    outcome->relay_error = done.relayError.c_str();
    outcome->relay_killed = done.relayKilled ? 1 : 0;
    outcome->command_group_ended = done.commandGroupEnded ? 1 : 0;
    return RELAY_OK;
}

// Always returns a printable text and never NULL, so it can go straight into a message. It does
// not ask which process started the run, so it also answers in a fork's child.
const char* relay_describe(const relay_run* run)
{
    if (run == nullptr) {
        return "no run (NULL)";
    }
    if (run->inCallback) {
        setError("relay_describe", "called from inside the run's output callback");
        return "the run is still going (relay_describe was called from inside its output callback)";
    }
    if (!run->outcome) {
        return "the run is still going";
    }
    return run->described.c_str();
}

int relay_pollable(const relay_run* run)
{
    const char* const call = "relay_pollable";
    if (run == nullptr) {
        return invalid(call, "the run is NULL");
    }
    if (const int no = refused(call, run)) {
        return no;
    }
#ifdef _WIN32
    // The argument and state checks come first on Windows too, so a wrong call gets the same code
    // there as on POSIX.
    setError(call, "there is no descriptor to wait on for a run on Windows: call relay_pump with a short timeout");
    return RELAY_E_UNSUPPORTED;
#else
    // The descriptor is made on the first call, and kept in step by the run:
    // the handle is const to the caller, the run is not.
    return edge(call, [&] { return relay::detail::pollable(const_cast<relay_run*>(run)->run); });
#endif
}

void relay_free(relay_run* run)
{
    // There is no return value to tell of the refusal, so the only sign is the text in
    // relay_last_error. A NULL run passes this test and the delete below does nothing with it.
    if (run != nullptr && run->inCallback) {
        // The pump that runs the callback still uses the run: it is not
        // freed; the caller frees it once that call has returned.
        setError("relay_free", "called from inside the run's output callback: the run was not freed");
        return;
    }
    // A run still going ends as a dropped relay::Run does, which throws
    // nothing; a fork's copy only lets go of its descriptors and memory.
    delete run;
}

// Returns the size the line needs with its terminator, whether or not it was written. A caller can
// ask with NULL and 0, allocate that much and call again.
int relay_quote_command_line(const char* const* words, char* out, size_t size)
{
    const char* const call = "relay_quote_command_line";
    if (words == nullptr) {
        return invalid(call, "the words are NULL");
    }
    if (out == nullptr && size > 0) {
        return invalid(call, "the buffer is NULL");
    }
    return edge(call, [&] {
        std::vector<std::string> list;
        for (const char* const* word = words; *word != nullptr; ++word) {
            list.emplace_back(*word);
        }
        const std::string line = relay::quoteCommandLine(list);
        // The result is size + 1 as an int, so a line of INT_MAX bytes would already overflow it.
        // The throw reaches the caller as RELAY_E_FAILED.
        if (line.size() >= static_cast<std::size_t>(INT_MAX)) {
            throw relay::Error("the command line would be " + std::to_string(line.size()) + " bytes long");
        }
        // All or nothing: an 11-byte line needs 12, so a buffer of 12 gets it with its terminator
        // and one of 11 is left untouched. The caller sees this by comparing the result with size.
        if (line.size() < size) {
            std::memcpy(out, line.c_str(), line.size() + 1);
        }
        return static_cast<int>(line.size() + 1);
    });
}

} // extern "C"
