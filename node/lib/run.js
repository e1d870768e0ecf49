'use strict';
// The Run: a run going on, its output as a stream (events, pause and
// resume, async iteration), its input, its abort and its kill.
const EventEmitter = require('events');

const { performance } = require('perf_hooks');

const { PipedInput } = require('./input');
const native = require('./native');
const { runSettingsOf, signalNumberOf } = require('./options');
const { Result } = require('./result');
const { signalName } = require('./signals');

// Output held in a run for a consumer to come, or queued in an iteration
// for its body, beyond which the run takes no more from the relay: the pipe
// then fills and holds the command back.
const highWaterMark = 1 << 20;

// run()'s abort for its maxBuffer: the Result says so.
const abortFor = Symbol('abortFor');

/**
 * A run going on: an EventEmitter, as a ChildProcess is.
 *
 * Events: `'data'` (a Buffer: the output as it arrives, standard output and
 * standard error in one stream), `'close'` (the {@link Result}, once the
 * relay has reported and every byte was handed on), `'error'` (a failure of
 * the parent side during the run, after which no `'close'` comes).
 *
 * A listener that throws: the run is ended as a dropped run is (the abort
 * asked for, the rest of the output dropped, `'close'` still emitted) and
 * the exception goes to Node as an uncaught exception, as a stream
 * listener's does.
 *
 * A running run keeps the event loop alive, as a child process does
 * ({@link Run#unref} lets the process exit without waiting for it). It is
 * kept by itself while it runs, ref'd or not, whatever holds it: its
 * listeners hear its end. At `'close'` (or `'error'`) it lets go of every
 * descriptor, mapping and thread it had, as child_process does; a run
 * whose abort timed out keeps what {@link Run#kill} needs until then.
 */
class Run extends EventEmitter {
    #native;
    #result = null;
    #closed = false;
    #closePending = false;
    #dropped = false;
    #signal = null;
    #onSignal = null;
    // Output not yet handed on: while paused, or before a first consumer.
    #held = [];
    #heldBytes = 0;
    #paused = false;
    #flushScheduled = false;
    // The piped input (input: 'pipe'), or null.
    #pipedInput = null;
    // What stopped the run first (Result.stoppedBy), and whether kill() came.
    #stoppedBy = null;
    #killed = false;
    #killSignal = null;
    // The command's process id, once it has started.
    #pid = undefined;
    // When the deadline (abortAfter) falls, on performance.now()'s clock.
    #deadlineAt = null;

    /**
     * With `input: 'pipe'`: the command's standard input, a Writable, as a
     * ChildProcess's stdin: `write()` returns false once 64 KiB wait for the
     * command to take them, and `'drain'` follows; a write the command can
     * no longer take (it closed its input, or ended) is an `'error'` event
     * (`code` `'EPIPE'`); `end()` closes the input once what was written is
     * taken. Else null.
     * @type {import('stream').Writable|null}
     */
    stdin = null;

    /** @private Use {@link spawn}. */
    constructor(args, options) {
        super();
        const { settings, feed, signal, abortAfter } = runSettingsOf(args, options);
        if (abortAfter !== null) {
            this.#deadlineAt = performance.now() + abortAfter;
        }
        const nativeRun = new native.NativeRun(settings);
        this.#native = nativeRun;
        // The first 'data' listener gets what was held for it, on the next
        // tick (as a Readable's does), once it is in place.
        this.on('newListener', (event) => {
            if (event === 'data') {
                this.#scheduleFlush();
            }
        });
        nativeRun.onSpawn = (pid) => {
            this.#pid = pid;
            this.emit('spawn');
        };
        nativeRun.onData = (data) => this.#data(data);
        // The deadline fell while the run was paused: as an abort, it resumes.
        nativeRun.onTakenUp = () => this.#ending();
        nativeRun.onClose = (outcome) => this.#close(outcome);
        nativeRun.onFailure = (error) => this.#failure(error);
        nativeRun.onInputDrained = (error) => this.#pipedInput?.drained(error);
        if (settings.input === 'pipe' && feed === null) {
            this.#pipedInput = new PipedInput(nativeRun, () => this.#result !== null);
            this.stdin = this.#pipedInput.stdin;
            this.stdin.on('drain', () => this.emit('drain'));
        }
        if (feed !== null) {
            try {
                nativeRun.writeInput(feed);
            } catch {
                // Only a broken input fails here: the command closed its input
                // or ended (a launch failure too) before it took it all. As
                // with child_process, that is no error of the run; the Result
                // tells how it went.
            }
            nativeRun.closeInput();
        }
        if (signal) {
            if (signal.aborted) {
                this.#stopBy('signal');
                this.#abort(undefined);
            } else {
                this.#signal = signal;
                this.#onSignal = () => {
                    if (this.#result === null) {
                        this.#stopBy('signal');
                        this.#abort(undefined);
                    }
                };
                signal.addEventListener('abort', this.#onSignal, { once: true });
            }
        }
    }

    /**
     * The command's process id, once it has started (`'spawn'` has been
     * emitted), as a ChildProcess's `pid`; undefined before, and for a
     * command that never started. It stays after the run's end, when the
     * number may be another process's.
     * @type {number|undefined}
     */
    get pid() {
        return this.#pid;
    }

    /** The relay's process id (the command is its child). @type {number|null} */
    get relayPid() {
        return this.#native.relayProcessId();
    }

    /** The {@link Result} once the run has closed; else null. @type {Result|null} */
    get result() {
        return this.#result;
    }

    /**
     * Asks for the abort: the relay interrupts the command's process group
     * (with `killSignal`, SIGINT by default, then SIGCONT) and waits up to
     * 2 s for it to end. It acts within about 50 ms, whether the command is
     * writing or silent. Does nothing once the run has closed.
     * @param {string|number} [signal] the signal to send in place of
     * `killSignal` (a name, `'SIGTERM'`, or a number). It can take the place
     * only once the relay has started the command: an abort asked for in
     * the first moments of the run sends `killSignal`.
     * @throws {TypeError} for a signal this system does not have.
     */
    abort(signal) {
        const number = signal === undefined ? undefined : signalNumberOf(signal, 'signal');
        if (this.#result === null) {
            this.#stopBy('abort');
            this.#abort(number);
        }
    }

    /** @private run()'s own abort, for a reason the Result names. */
    [abortFor](how) {
        if (this.#result === null) {
            this.#stopBy(how);
            this.#abort(undefined);
        }
    }

    // What stops the run first; a deadline that fell before it came first.
    #stopBy(how) {
        if (this.#stoppedBy === null) {
            const deadlineFell = this.#deadlineAt !== null && performance.now() >= this.#deadlineAt;
            this.#stoppedBy = deadlineFell ? 'deadline' : how;
        }
    }

    #abort(number) {
        this.#ending();
        if (number === undefined) {
            this.#native.requestAbort();
        } else {
            this.#native.requestAbort(number);
        }
    }

    /**
     * The second stop, for an abort that timed out (the command ignores the
     * interrupt) or a parent that will not wait: SIGKILL, or the signal
     * given, to the command's process group, at once (a process that left
     * the group is not reached), never to a group that may be another's.
     * A command that traps or ignores the signal given runs on, and a later
     * `kill()` can still end it. Safe while the run goes on and after
     * `'abortTimedOut'`; after another ending it does nothing (the command's
     * group has ended, and its number may be another's).
     * On Windows it ends the relay's job object, whatever the signal: the
     * relay, the command and what they started (but what broke away from the job).
     * @param {string|number} [signal] the signal to send in place of SIGKILL
     * (a name, `'SIGTERM'`, or a number).
     * @throws {TypeError} for a signal this system does not have
     * (`'ERR_UNKNOWN_SIGNAL'`), before anything is sent.
     * @throws {Error} where the run cannot tell the command's group (Windows:
     * where the system refused the job).
     */
    kill(signal) {
        const number = signal === undefined ? undefined : signalNumberOf(signal, 'signal');
        if (this.#result === null) {
            this.#stopBy('kill');
            this.#killed = true;
            if (this.#killSignal === null) {
                this.#killSignal = number === undefined ? 'SIGKILL' : signalName(number);
            }
        }
        this.#ending();
        if (number === undefined) {
            this.#native.kill();
        } else {
            this.#native.kill(number);
        }
    }

    /**
     * Stops taking output from the relay, as a paused stream stops reading:
     * no `'data'` is emitted, the pipe fills and the command is held back
     * when it writes, until {@link Run#resume}. The run still keeps the
     * event loop alive, and its deadline (`abortAfter`) still falls (the run
     * then takes its output again, to its end). {@link Run#abort} and
     * {@link Run#kill} resume a paused run: the relay ends only once its
     * output is drained.
     * @returns {this}
     */
    pause() {
        this.#paused = true;
        this.#sync();
        return this;
    }

    /**
     * Takes output again after {@link Run#pause}: what was held is emitted
     * (from the next tick) and the rest as it comes. With no `'data'`
     * listener and no iteration the output is still held for the first
     * one, up to 1 MiB, beyond which the command is held back.
     * @returns {this}
     */
    resume() {
        this.#paused = false;
        this.#sync();
        this.#scheduleFlush();
        return this;
    }

    /** Whether {@link Run#pause} holds the run. @returns {boolean} */
    isPaused() {
        return this.#paused;
    }

    /**
     * With `input: 'pipe'`: `this.stdin.write(data)` (see {@link Run#stdin});
     * `'drain'` is emitted on the run too. Never blocks.
     * @param {Buffer|Uint8Array|string} data (a string is written as UTF-8)
     * @returns {boolean} false once 64 KiB wait for the command: wait for `'drain'`.
     * @throws {Error} without a piped input.
     */
    write(data) {
        return this.#input().write(data);
    }

    /**
     * With `input: 'pipe'`: `this.stdin.end(data)`: ends the command's input
     * once what was written is taken, after writing `data` if given.
     * @param {Buffer|Uint8Array|string} [data]
     * @returns {this}
     */
    end(data) {
        this.#input().end(data);
        return this;
    }

    #input() {
        if (this.stdin === null) {
            throw new Error("relay: write: the command's standard input is not a pipe of this run (input: 'pipe')");
        }
        return this.stdin;
    }

    /** The run keeps the event loop alive until it closes (the default). @returns {this} */
    ref() {
        this.#native.ref();
        return this;
    }

    /** The run no longer keeps the event loop alive. @returns {this} */
    unref() {
        this.#native.unref();
        return this;
    }

    /**
     * The output as it arrives, a Buffer at a time, until the run closes;
     * it may start at any time: output that came before is held for it (up
     * to 1 MiB; beyond that the command is held back). While more than 1 MiB
     * waits for the loop's body the run is paused (the command held back)
     * and it resumes once the body has taken it below. Leaving the loop
     * early (a `break`, a throw) aborts the run, as leaving a stream's
     * iteration destroys the stream. A failure of the run rejects.
     * @returns {AsyncIterator<Buffer>}
     */
    async *[Symbol.asyncIterator]() {
        const queue = [];
        let queued = 0;
        let holding = false;
        let wake = null;
        let closed = false;
        let failure = null;
        const onData = (data) => {
            queue.push(data);
            queued += data.length;
            if (queued > highWaterMark && !holding) {
                holding = true;
                this.pause();
            }
            if (wake) wake();
        };
        const onClose = () => { closed = true; if (wake) wake(); };
        const onError = (error) => { failure = error; if (wake) wake(); };
        // Ended already: what was held is taken, then the iteration ends.
        const finished = () => (closed || this.#closed) && this.#held.length === 0;
        this.on('data', onData);
        this.on('close', onClose);
        this.on('error', onError);
        if (this.#paused) {
            this.#paused = false;
            this.#sync();
        }
        this.#flush();
        try {
            for (;;) {
                while (queue.length > 0) {
                    const data = queue.shift();
                    queued -= data.length;
                    if (holding && queued < highWaterMark) {
                        holding = false;
                        this.resume();
                    }
                    yield data;
                }
                if (failure) {
                    throw failure;
                }
                if (finished()) {
                    return;
                }
                await new Promise((resolve) => { wake = resolve; });
                wake = null;
            }
        } finally {
            this.off('data', onData);
            this.off('close', onClose);
            this.off('error', onError);
            if (holding) {
                this.#paused = false;
            }
            if (this.#result === null) {
                this.abort();
            }
        }
    }

    #data(data) {
        if (this.#dropped) {
            return;
        }
        if (this.#paused || this.#held.length > 0 || this.listenerCount('data') === 0) {
            this.#held.push(data);
            this.#heldBytes += data.length;
            this.#sync();
            return;
        }
        this.#emitData(data);
    }

    #emitData(data) {
        try {
            this.emit('data', data);
        } catch (error) {
            this.#drop();
            throw error;
        }
    }

    // The native side takes output while the run is not paused and what is
    // held for a consumer to come stays below the mark.
    #sync() {
        if (this.#result !== null) {
            return;
        }
        if (this.#paused || this.#heldBytes >= highWaterMark) {
            this.#native.pause();
        } else {
            this.#native.resume();
        }
    }

    #scheduleFlush() {
        if (!this.#flushScheduled && this.#held.length > 0) {
            this.#flushScheduled = true;
            process.nextTick(() => {
                this.#flushScheduled = false;
                this.#flush();
            });
        }
    }

    // Hands on what is held, while nothing pauses the run and someone
    // listens; then the 'close' that waited for it.
    #flush() {
        while (this.#held.length > 0 && !this.#paused && !this.#dropped && this.listenerCount('data') > 0) {
            const data = this.#held.shift();
            this.#heldBytes -= data.length;
            this.#emitData(data);
        }
        if (this.#dropped) {
            this.#held = [];
            this.#heldBytes = 0;
        }
        this.#sync();
        if (this.#closePending && this.#held.length === 0) {
            this.#closePending = false;
            this.#emitClose();
        }
    }

    // The abort or the kill: a paused run is resumed, since the relay ends
    // only once its output is drained (the native side no longer holds the
    // run back from here on).
    #ending() {
        this.#paused = false;
        this.#scheduleFlush();
    }

    // A listener threw: the run ends as a dropped run does.
    #drop() {
        this.#dropped = true;
        this.abort();
    }

    #settle() {
        if (this.#signal !== null) {
            this.#signal.removeEventListener('abort', this.#onSignal);
            this.#signal = null;
        }
    }

    #close(outcome) {
        this.#settle();
        this.#pipedInput?.close();
        this.#result = new Result(outcome, null);
        // The library asks for the abort at the deadline itself.
        if (this.#stoppedBy === null && (outcome.ending === 'aborted' || outcome.ending === 'abortTimedOut') && this.#deadlineAt !== null) {
            this.#stoppedBy = 'deadline';
        }
        this.#result.stoppedBy = this.#stoppedBy;
        this.#result.killed = this.#killed;
        this.#result.killSignal = this.#killSignal;
        // The command has ended (as far as the run can tell: a command that
        // outlived its abort, or never started, has not).
        if (this.#result.exitCode !== null || this.#result.signal !== null) {
            this.#emitExit();
        }
        // Output held for a listener (the run paused, or its first tick
        // not yet come) goes before 'close'; output held with no listener
        // stays for a later one, and 'close' comes now.
        if (this.#held.length > 0 && this.listenerCount('data') > 0 && !this.#dropped) {
            this.#closePending = true;
            this.#scheduleFlush();
            return;
        }
        this.#emitClose();
    }

    #emitExit() {
        try {
            this.emit('exit', this.#result.exitCode, this.#result.signal);
        } catch (error) {
            process.nextTick(() => { throw error; });
        }
    }

    #emitClose() {
        this.#closed = true;
        this.emit('close', this.#result);
    }

    #failure(error) {
        this.#settle();
        this.#native.dispose();
        this.emit('error', error);
    }
}

module.exports = { Run, abortFor };
