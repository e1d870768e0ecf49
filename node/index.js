'use strict';
// relay-console-parent: runs one command line through the relay, on the
// event loop of the thread that starts it, in the shape of child_process.
//
//     const relay = require('relay-console-parent');
//     const result = await relay.run(['make', '-C', 'demo'], { onOutput: (data) => process.stdout.write(data) });
//     if (result.ending !== 'outputEnded') console.error(result.describe());
//
// The relay and the parent library come with the package, beside the addon
// (build/Release), where the addon finds them.
const EventEmitter = require('events');
const os = require('os');
const { fileURLToPath } = require('url');

const native = require('./build/Release/relay_node.node');

const signalNames = new Map(Object.entries(os.constants.signals).map(([name, number]) => [number, name]));
const signalName = (number) => (number === null ? null : signalNames.get(number) || `signal ${number}`);

/**
 * How a run ended:
 * - `'outputEnded'`: the command's output ended; every byte was handed on.
 * - `'aborted'`: an abort was asked for and the command ended in time.
 * - `'abortTimedOut'`: an abort was asked for; the command still ran after the relay's 2 s (it is left running; see {@link Run#kill}).
 * - `'launchFailed'`: the command could not be started ({@link Result#launchProblem} says why).
 * - `'channelFailed'`: the relay could not use its output channel or make its pipe, or (after the command ran) a write to the channel or a read of its pipe failed and output was lost.
 * - `'notAttached'`: the relay failed before attaching to the control block.
 * - `'relayDied'`: the relay was ended by a signal before it could report.
 * - `'unexpected'`: a combination the relay never produces.
 * @typedef {'outputEnded'|'aborted'|'abortTimedOut'|'launchFailed'|'channelFailed'|'notAttached'|'relayDied'|'unexpected'} Ending
 */

/** The outcome of a run, as the relay reported it. */
class Result {
    #description;

    /** @param {object} outcome the addon's outcome @param {Buffer|null} output */
    constructor(outcome, output) {
        /** @type {Ending} */
        this.ending = outcome.ending;
        /** The command's own exit code, where the relay reported it; else null. @type {number|null} */
        this.exitCode = outcome.commandExitCode;
        /** The name of the signal that ended the command (`'SIGTERM'`), where the relay reported it; else null. @type {string|null} */
        this.signal = signalName(outcome.commandSignal);
        /** The output (standard output and standard error, one stream), for {@link run} without `onOutput`; else null. @type {Buffer|null} */
        this.output = output;
        /** The control block's status byte after the run (0x00 output ended, 0xFE aborted, ...), or null. @type {number|null} */
        this.status = outcome.status;
        /** The control block's marker byte (0xF6 once the relay attached), or null. @type {number|null} */
        this.marker = outcome.marker;
        /** The relay's own exit code (not the command's), or null. @type {number|null} */
        this.relayExitCode = outcome.relayExitCode;
        /** The signal that ended the relay itself, or null. @type {string|null} */
        this.relaySignal = signalName(outcome.relaySignal);
        /** For `'launchFailed'`: which program could not be started and, where it can be told, why. Else `''`. @type {string} */
        this.launchProblem = outcome.launchProblem;
        /** What the relay wrote to its standard error (nothing in a sound run), at most 4 KiB. @type {string} */
        this.relayError = outcome.relayError;
        this.#description = outcome.description;
    }

    /** One line that names what happened, for a report. @returns {string} */
    describe() {
        return this.#description;
    }
}

function commandLineOf(args) {
    if (typeof args === 'string') {
        return args;
    }
    if (Array.isArray(args) && args.length > 0 && args.every((word) => typeof word === 'string')) {
        return native.quoteCommandLine(args);
    }
    throw new TypeError('relay: args is a non-empty array of strings (the words) or a string (the command line)');
}

function millisecondsOf(value, what) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
        throw new RangeError(`relay: ${what} is a number of milliseconds, 0 or more`);
    }
    return value;
}

const maxAbortAfter = 1e12;

// Output held in a run for a consumer to come, or queued in an iteration
// for its body, beyond which the run takes no more from the relay: the pipe
// then fills and holds the command back.
const highWaterMark = 1 << 20;

// Options are checked as Node's own APIs check theirs: a key we do not know
// (a typo such as abortAfer would otherwise leave the run without its
// deadline, unseen) or a value of the wrong type is a TypeError that names it.
// [type, instance, fits, null means the default]
const optionTypes = {
    cwd: ['string', 'an instance of URL', (value) => typeof value === 'string' || value instanceof URL, true],
    env: ['object', null, (value) => typeof value === 'object', true],
    input: ['string', 'an instance of Buffer or Uint8Array', (value) => typeof value === 'string' || ArrayBuffer.isView(value), true],
    abortAfter: ['number', null, (value) => typeof value === 'number', true],
    killSignal: ['string or number', null, (value) => typeof value === 'string' || typeof value === 'number', false],
    signal: [null, 'an instance of AbortSignal', (value) => value instanceof AbortSignal, true],
    passOnDuringAbort: ['boolean', null, (value) => typeof value === 'boolean', false],
    gather: ['number', null, (value) => typeof value === 'number', false],
    noTerminal: ['boolean', null, (value) => typeof value === 'boolean', false],
    readAvailable: ['boolean', null, (value) => typeof value === 'boolean', false],
};

function received(value) {
    if (value === null) {
        return 'null';
    }
    if (typeof value === 'function') {
        return `function ${value.name || '(anonymous)'}`;
    }
    if (typeof value === 'object') {
        return `an instance of ${value.constructor && value.constructor.name ? value.constructor.name : 'Object'}`;
    }
    let shown = typeof value === 'string' ? `'${value}'` : String(value);
    if (shown.length > 28) {
        shown = `${shown.slice(0, 25)}...`;
    }
    return `type ${typeof value} (${shown})`;
}

function argumentError(code, message) {
    const error = new TypeError(`relay: ${message}`);
    error.code = code;
    return error;
}

function checkOptions(options, extra = {}) {
    if (options === undefined) {
        return {};
    }
    if (typeof options !== 'object' || options === null) {
        throw argumentError('ERR_INVALID_ARG_TYPE',
            `The "options" argument must be of type object. Received ${received(options)}`);
    }
    const types = { ...optionTypes, ...extra };
    for (const [key, value] of Object.entries(options)) {
        const type = types[key];
        if (type === undefined) {
            throw argumentError('ERR_INVALID_ARG_VALUE',
                `The option "${key}" is unknown (the options are ${Object.keys(types).join(', ')})`);
        }
        const [primitive, instance, fits, nullable] = type;
        // undefined is an option not given; null is one too where it means the default.
        if (value === undefined || (value === null && nullable)) {
            continue;
        }
        if (value === null || !fits(value)) {
            const wanted = [primitive && `of type ${primitive}`, instance].filter(Boolean).join(' or ');
            throw argumentError('ERR_INVALID_ARG_TYPE',
                `The "options.${key}" property must be ${wanted}. Received ${received(value)}`);
        }
    }
    return options;
}

const signalNumbers = os.constants.signals;

// killSignal and abort(signal), as child_process takes a kill signal: a
// name ('SIGTERM') or a number of this system's signals. undefined: SIGINT.
function signalNumberOf(value, what) {
    if (value === undefined) {
        return 0;
    }
    if (typeof value === 'string' && Object.prototype.hasOwnProperty.call(signalNumbers, value)) {
        return signalNumbers[value];
    }
    if (typeof value === 'number' && signalNames.has(value)) {
        return value;
    }
    if (typeof value !== 'string' && typeof value !== 'number') {
        throw argumentError('ERR_INVALID_ARG_TYPE',
            `The "${what}" argument must be of type string or number. Received ${received(value)}`);
    }
    throw argumentError('ERR_UNKNOWN_SIGNAL', `Unknown signal: ${value} (${what})`);
}

function inputOf(input) {
    if (input === undefined || input === null) {
        return { kind: 'null', feed: null };
    }
    if (input === 'inherit' || input === 'pipe') {
        return { kind: input, feed: null };
    }
    if (typeof input === 'string') {
        return { kind: 'pipe', feed: Buffer.from(input, 'utf8') };
    }
    if (ArrayBuffer.isView(input)) {
        return { kind: 'pipe', feed: Buffer.from(input.buffer, input.byteOffset, input.byteLength) };
    }
    throw new TypeError("relay: input is null, 'inherit', 'pipe', a Buffer or a string");
}

function environmentOf(env) {
    if (typeof env !== 'object' || env === null) {
        throw new TypeError('relay: env is an object of NAME: value');
    }
    const entries = [];
    for (const [name, value] of Object.entries(env)) {
        if (value !== undefined) {
            entries.push(`${name}=${value}`);
        }
    }
    return entries;
}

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
 * ({@link Run#unref} lets the process exit without waiting for it; an
 * unref'd run that nothing holds may be collected, and ends then as a
 * dropped run does).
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

    /** @private Use {@link spawn}. */
    constructor(args, options) {
        super();
        options = checkOptions(options);
        const commandLine = commandLineOf(args);
        const { kind, feed } = inputOf(options.input);
        const gather = millisecondsOf(options.gather === undefined ? 2 : options.gather, 'gather');
        let cwd = options.cwd;
        if (cwd instanceof URL) {
            cwd = fileURLToPath(cwd);
        }
        // 0 is no deadline, as child_process's timeout of 0 is.
        const abortAfterGiven = options.abortAfter === undefined || options.abortAfter === null
            ? null : millisecondsOf(options.abortAfter, 'abortAfter');
        const abortAfter = abortAfterGiven === 0 ? null : abortAfterGiven;
        // The library adds the deadline to its clock's now: a number beyond
        // its range would come round as a deadline passed already.
        if (abortAfter !== null && abortAfter > maxAbortAfter) {
            throw new RangeError(`relay: abortAfter is at most ${maxAbortAfter} milliseconds (about 31 years); leave it out for no deadline`);
        }
        const abortSignal = signalNumberOf(options.killSignal, 'options.killSignal');
        const signal = options.signal;
        // A signal aborted already: the request stands in the block before
        // the relay starts, so it is acted on before the command's first
        // byte, while the command is still starting up.
        const abortedAlready = Boolean(signal && signal.aborted);
        const nativeRun = new native.NativeRun({
            commandLine,
            cwd: cwd === undefined || cwd === null ? null : String(cwd),
            env: environmentOf(options.env === undefined || options.env === null ? process.env : options.env),
            input: kind,
            gatherMicroseconds: Math.round(gather * 1000),
            passOnDuringAbort: options.passOnDuringAbort === true,
            noTerminal: options.noTerminal !== false,
            readAvailable: options.readAvailable !== false,
            abortSignal,
            // The library keeps the deadline in the run, so that the loop
            // wakes for it through the run's own descriptor (no timer of ours).
            // (0 is the library's "at once": the request is then written into
            // the block before the relay starts.)
            abortAfterMilliseconds: abortedAlready ? 0 : abortAfter === null ? null : Math.ceil(abortAfter),
        });
        this.#native = nativeRun;
        // The first 'data' listener gets what was held for it, on the next
        // tick (as a Readable's does), once it is in place.
        this.on('newListener', (event) => {
            if (event === 'data') {
                this.#scheduleFlush();
            }
        });
        nativeRun.onData = (data) => this.#data(data);
        // The deadline fell while the run was paused: as an abort, it resumes.
        nativeRun.onTakenUp = () => this.#ending();
        nativeRun.onClose = (outcome) => this.#close(outcome);
        nativeRun.onFailure = (error) => this.#failure(error);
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
                this.abort();
            } else {
                this.#signal = signal;
                this.#onSignal = () => this.abort();
                signal.addEventListener('abort', this.#onSignal, { once: true });
            }
        }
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
            this.#ending();
            if (number === undefined) {
                this.#native.requestAbort();
            } else {
                this.#native.requestAbort(number);
            }
        }
    }

    /**
     * The second stop, for an abort that timed out (the command ignores the
     * interrupt) or a parent that will not wait: SIGKILL to the command's
     * process group, at once (a process that left the group is not reached).
     * Safe while the run goes on and after `'abortTimedOut'`; not long after
     * a run whose command ended (its group's number may be given out again).
     * On Windows it ends the relay's job object: the relay, the command and
     * what they started (but what broke away from the job).
     * @throws {Error} where the run cannot tell the command's group (Windows:
     * where the system refused the job).
     */
    kill() {
        this.#ending();
        this.#native.kill();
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
     * With `input: 'pipe'`: feeds the command's standard input. Never blocks:
     * what the pipe does not take at once is queued and written as the
     * command reads.
     * @param {Buffer|Uint8Array|string} data (a string is written as UTF-8)
     * @returns {true}
     * @throws {Error} without a piped input, after {@link Run#end}, or once the command's input has broken (it closed it, or ended).
     */
    write(data) {
        this.#native.writeInput(inputOf(data).feed ?? Buffer.alloc(0));
        return true;
    }

    /**
     * With `input: 'pipe'`: ends the command's input once what is queued is
     * written, after writing `data` if given.
     * @param {Buffer|Uint8Array|string} [data]
     */
    end(data) {
        if (data !== undefined) {
            this.write(data);
        }
        this.#native.closeInput();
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
        this.#result = new Result(outcome, null);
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

/**
 * Options of {@link spawn} and {@link run}.
 * @typedef {object} Options
 * @property {string|URL} [cwd] the directory the command starts in; by default ours. One that does not exist is an Error before anything starts.
 * @property {Object<string, string|undefined>} [env] the command's whole environment; by default `process.env`.
 * @property {null|'inherit'|'pipe'|Buffer|Uint8Array|string} [input] null (the default): the null device; `'inherit'`: our standard input; `'pipe'` (spawn only): fed with {@link Run#write} and {@link Run#end}; a Buffer, or a string other than those two words: fed to the command, then closed.
 * @property {number} [abortAfter] asks for the abort this many milliseconds after the start (as child_process's `timeout`: 0, null or left out is no deadline; at most 1e12, a RangeError beyond); the deadline is kept by the run itself.
 * @property {string|number} [killSignal] the signal the abort sends to the command's process group (as child_process's `killSignal`): a name (`'SIGTERM'`) or a number; default `'SIGINT'`.
 * @property {AbortSignal} [signal] aborting it asks for the abort (the run then ends `'aborted'`; it never rejects for it).
 * @property {boolean} [passOnDuringAbort] what the command writes after the abort request (its clean-up's words) is handed on too. Default false.
 * @property {number} [gather] after the first byte of a burst, wait up to this many milliseconds for more and hand them on together (default 2; 0: every byte at once).
 * @property {boolean} [noTerminal] the relay runs without a controlling terminal, so a command that opens /dev/tty fails at once instead of being stopped unseen (default true).
 * @property {boolean} [readAvailable] the relay passes on what the pipe holds (up to 64 KiB) in one write (default true); false: one byte per read and write.
 *
 * An option this package does not know, or a value of the wrong type, is a TypeError that names it (`code` `'ERR_INVALID_ARG_VALUE'`, `'ERR_INVALID_ARG_TYPE'` or `'ERR_UNKNOWN_SIGNAL'`).
 */

/**
 * Starts a run of `args` and returns it at once; its output and end come as
 * events on the event loop of this thread.
 * @param {string[]|string} args the words (quoted as the relay splits them back), or the command line as it is (split as a Windows program's C runtime does: double quotes and backslashes; no shell)
 * @param {Options} [options]
 * @returns {Run}
 * @throws {Error} for a failure of the parent side (a working directory that does not exist, a call that failed: the message names it). A command that cannot be started is no error: its run closes with `'launchFailed'`.
 */
function spawn(args, options) {
    return new Run(args, options);
}

/**
 * Runs `args` to its end.
 * @param {string[]|string} args as for {@link spawn}
 * @param {Options & {onOutput?: (data: Buffer) => void}} [options] with `onOutput`, the output as it arrives (and no {@link Result#output}).
 * @returns {Promise<Result>} resolves with the Result however the command ended (`'launchFailed'` too); rejects for a failure of the parent side, or with what `onOutput` threw (the run ended first, as a dropped run is).
 */
function run(args, options) {
    return new Promise((resolve, reject) => {
        const { onOutput, ...rest } = checkOptions(options, { onOutput: ['function', null, (value) => typeof value === 'function', true] });
        if (rest.input === 'pipe') {
            throw new TypeError("relay: run() cannot feed a pipe; give the input as a Buffer or string, or use spawn()");
        }
        const chunks = [];
        let thrown = null;
        const started = spawn(args, rest);
        started.on('data', (data) => {
            if (thrown !== null) {
                return;
            }
            if (onOutput) {
                try {
                    onOutput(data);
                } catch (error) {
                    thrown = { error };
                    started.abort();
                }
            } else {
                chunks.push(data);
            }
        });
        started.on('error', reject);
        started.on('close', (result) => {
            if (thrown !== null) {
                reject(thrown.error);
                return;
            }
            if (!onOutput) {
                result.output = Buffer.concat(chunks);
            }
            resolve(result);
        });
    });
}

/**
 * Quotes words into one command line that the relay splits back into the
 * same words (as {@link spawn} does with an array).
 * @param {string[]} words
 * @returns {string}
 * @throws {Error} for a word that cannot be carried (a line feed or a zero byte in it).
 */
function quoteCommandLine(words) {
    return native.quoteCommandLine(words);
}

/**
 * What drives this process's runs: `'poll'` (POSIX: the event loop watches
 * each run's descriptor, no thread) or `'thread'` (Windows: a thread per
 * run). Chosen at load; on POSIX the environment variable
 * `RELAY_NODE_DRIVER=thread` chooses the thread driver, a switch for testing
 * it where it can be tested.
 * @type {'poll'|'thread'}
 */
const driver = native.driver;

module.exports = { run, spawn, Run, Result, quoteCommandLine, relayPath: native.relayPath, driver };
