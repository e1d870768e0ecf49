'use strict';
// The options of spawn() and run() and the words of a command, checked as
// Node's own APIs check theirs, and made into what the native run is
// started with.
const fs = require('fs');
const os = require('os');
const { fileURLToPath } = require('url');

const native = require('./native');
const { signalNames, signalNumbers } = require('./signals');

/**
 * Options of {@link spawn} and {@link run}.
 * @typedef {object} Options
 * @property {string|URL} [cwd] the directory the command starts in; by default ours. One that does not exist is an Error before anything starts.
 * @property {Object<string, string|undefined>} [env] the command's whole environment; by default `process.env`.
 * @property {null|'inherit'|'pipe'|Buffer|Uint8Array|string} [input] null (the default): the null device; `'inherit'`: our standard input; `'pipe'` (spawn only): fed with {@link Run#write} and {@link Run#end}; a Buffer, or a string other than those two words: fed to the command, then closed.
 * @property {number} [abortAfter] asks for the abort this many milliseconds after the start (as child_process's `timeout`: 0, null or left out is no deadline; at most 1e12, a RangeError beyond); the deadline is kept by the run itself.
 * @property {string|number} [killSignal] the signal the abort sends to the command's process group (as child_process's `killSignal`): a name (`'SIGTERM'`) or a number; default `'SIGINT'`.
 * @property {AbortSignal} [signal] aborting it asks for the abort: {@link run} then rejects with an AbortError whose `cause` is the signal's reason and whose `result` is the Result; {@link spawn}'s `'close'` has `stoppedBy` `'signal'`.
 * @property {boolean} [passOnDuringAbort] what the command writes after the abort request (its clean-up's words, make's `*** Interrupt`) is handed on too, as child_process shows it. Default true.
 * @property {boolean|string} [shell] true, or a shell's path: a string command line (or the words joined with spaces) runs through the shell, as child_process's `shell` does (POSIX: `/bin/sh -c`; Windows: `cmd.exe /d /s /c`). Without it a string is the command line as it is, split as a Windows program's C runtime splits it (double quotes and backslashes; no shell, on every system).
 * @property {number} [gather] after the first byte of a burst, wait up to this many milliseconds for more and hand them on together (default 2; 0: every byte at once).
 * @property {boolean} [noTerminal] the relay runs without a controlling terminal, so a command that opens /dev/tty fails at once instead of being stopped unseen (default true).
 * @property {boolean} [readAvailable] the relay passes on what the pipe holds (up to 64 KiB) in one write (default true); false: one byte per read and write.
 *
 * An option this package does not know, or a value of the wrong type, is a TypeError that names it (`code` `'ERR_INVALID_ARG_VALUE'`, `'ERR_INVALID_ARG_TYPE'` or `'ERR_UNKNOWN_SIGNAL'`).
 */

// A string that a run cannot carry: a zero byte (the system's strings end
// there), as child_process refuses it; a line feed (it would end the command
// line early).
function checkText(text, what) {
    if (text.includes('\0')) {
        throw argumentError('ERR_INVALID_ARG_VALUE',
            `The ${what} must be a string without null bytes. Received ${received(text)}`);
    }
}

function commandLineOf(args) {
    if (typeof args === 'string') {
        if (args.length === 0) {
            throw argumentError('ERR_INVALID_ARG_VALUE', "The argument 'args' cannot be empty. Received ''");
        }
        checkText(args, "argument 'args'");
        if (args.includes('\n')) {
            throw argumentError('ERR_INVALID_ARG_VALUE', 'the command line holds a line feed, which would end it early');
        }
        return args;
    }
    if (!Array.isArray(args)) {
        throw argumentError('ERR_INVALID_ARG_TYPE',
            `The "args" argument must be of type string or an instance of Array (the words). Received ${received(args)}`);
    }
    if (args.length === 0) {
        throw argumentError('ERR_INVALID_ARG_VALUE', "The argument 'args' cannot be empty (the words of the command). Received []");
    }
    args.forEach((word, i) => {
        if (typeof word !== 'string') {
            throw argumentError('ERR_INVALID_ARG_TYPE', `The "args[${i}]" argument must be of type string. Received ${received(word)}`);
        }
        checkText(word, `argument 'args[${i}]'`);
        if (word.includes('\n')) {
            throw argumentError('ERR_INVALID_ARG_VALUE', `the word args[${i}] holds a line feed, which would end the command line early`);
        }
    });
    return native.quoteCommandLine(args);
}

// A command through the shell, as child_process's `shell` runs it: the
// string, or the words joined with spaces, is the shell's to read.
function shellCommandLineOf(args, shell) {
    const words = typeof args === 'string' ? [args] : args;
    commandLineOf(words);
    const command = words.join(' ');
    if (process.platform === 'win32') {
        const cmd = typeof shell === 'string' ? shell : process.env.comspec || 'cmd.exe';
        return `${native.quoteCommandLine([cmd])} /d /s /c "${command}"`;
    }
    return native.quoteCommandLine([typeof shell === 'string' ? shell : '/bin/sh', '-c', command]);
}

function rangeError(what, range, value) {
    const error = new RangeError(`relay: The value of "${what}" is out of range. It must be ${range}. Received ${value}`);
    error.code = 'ERR_OUT_OF_RANGE';
    return error;
}

function millisecondsOf(value, what) {
    if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
        throw rangeError(what, 'a number of milliseconds, >= 0', String(value));
    }
    return value;
}

const maxAbortAfter = 1e12;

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
    shell: ['boolean or string', null, (value) => typeof value === 'boolean' || typeof value === 'string', true],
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
    // child_process's words for other kinds of input: never fed as text.
    if (input === 'ignore' || input === 'overlapped' || input === 'ipc') {
        throw argumentError('ERR_INVALID_ARG_VALUE',
            `The property 'options.input' cannot be '${input}' (null for none, 'inherit', 'pipe', or a Buffer to feed; text that is one of these words goes as Buffer.from(text))`);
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
    const entries = [];
    for (const [name, value] of Object.entries(env)) {
        if (value !== undefined) {
            const entry = `${name}=${value}`;
            checkText(entry, `property 'options.env[${JSON.stringify(name)}]'`);
            entries.push(entry);
        }
    }
    return entries;
}

// The working directory, checked before anything starts: one that is not
// there is the system's error, as Node's own calls give it (code, errno,
// syscall, path).
function directoryOf(cwd) {
    checkText(cwd, "property 'options.cwd'");
    const stat = fs.statSync(cwd);
    if (!stat.isDirectory()) {
        const error = new Error(`relay: ENOTDIR: the working directory is not a directory, stat '${cwd}'`);
        Object.assign(error, { code: 'ENOTDIR', errno: -os.constants.errno.ENOTDIR, syscall: 'stat', path: cwd });
        throw error;
    }
    return cwd;
}

// What a run is started with, from spawn()'s arguments, each checked: the
// settings of the native run, the input to feed it (or null) and the
// AbortSignal (or undefined).
function runSettingsOf(args, options) {
    options = checkOptions(options);
    const commandLine = options.shell ? shellCommandLineOf(args, options.shell) : commandLineOf(args);
    const { kind, feed } = inputOf(options.input);
    const gather = millisecondsOf(options.gather === undefined ? 2 : options.gather, 'options.gather');
    let cwd = options.cwd;
    if (cwd instanceof URL) {
        cwd = fileURLToPath(cwd);
    }
    // 0 is no deadline, as child_process's timeout of 0 is.
    const abortAfterGiven = options.abortAfter === undefined || options.abortAfter === null
        ? null : millisecondsOf(options.abortAfter, 'options.abortAfter');
    const abortAfter = abortAfterGiven === 0 ? null : abortAfterGiven;
    // The library adds the deadline to its clock's now: a number beyond
    // its range would come round as a deadline passed already.
    if (abortAfter !== null && abortAfter > maxAbortAfter) {
        throw rangeError('options.abortAfter', `<= ${maxAbortAfter} milliseconds (about 31 years; leave it out for no deadline)`, String(abortAfter));
    }
    const abortSignal = signalNumberOf(options.killSignal, 'options.killSignal');
    const signal = options.signal;
    // A signal aborted already: the request stands in the block before
    // the relay starts, so it is acted on before the command's first
    // byte, while the command is still starting up.
    const abortedAlready = Boolean(signal && signal.aborted);
    const settings = {
        commandLine,
        cwd: cwd === undefined || cwd === null ? null : directoryOf(String(cwd)),
        env: environmentOf(options.env === undefined || options.env === null ? process.env : options.env),
        input: kind,
        gatherMicroseconds: Math.round(gather * 1000),
        passOnDuringAbort: options.passOnDuringAbort !== false,
        noTerminal: options.noTerminal !== false,
        readAvailable: options.readAvailable !== false,
        abortSignal,
        // The library keeps the deadline in the run, so that the loop
        // wakes for it through the run's own descriptor (no timer of ours).
        // (0 is the library's "at once": the request is then written into
        // the block before the relay starts.)
        abortAfterMilliseconds: abortedAlready ? 0 : abortAfter === null ? null : Math.ceil(abortAfter),
    };
    return { settings, feed, signal, abortAfter };
}

module.exports = { checkOptions, inputOf, runSettingsOf, signalNumberOf };
