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
//
// Its parts: lib/options.js (the options checked), lib/run.js (the Run, the
// output as a stream), lib/result.js (the Result), lib/native.js (the addon,
// whose sources are in src/).
const { AbortError } = require('./lib/errors');
const native = require('./lib/native');
const { checkOptions } = require('./lib/options');
const { Result, endedByForce } = require('./lib/result');
const { Run, abortFor } = require('./lib/run');

// spawn(args, options), or child_process's spawn(command, args, options).
function commandOf(args, more, options) {
    if (Array.isArray(more)) {
        return { words: [args, ...more], options };
    }
    return { words: args, options: more };
}

/** @typedef {import('./lib/options').Options} Options */

/**
 * Starts a run of `args` and returns it at once; its output and end come as
 * events on the event loop of this thread.
 * Also as child_process's `spawn(command, args, options)`: the words are
 * `[command, ...args]`.
 * @param {string[]|string} args the words (quoted as the relay splits them back), or the command line as it is (split as a Windows program's C runtime does: double quotes and backslashes; no shell, unless `shell`)
 * @param {Options|string[]} [options] (or the args of `command`, then the options)
 * @param {Options} [more] the options, after `command` and its args
 * @returns {Run}
 * @throws {Error} for a failure of the parent side (a working directory that does not exist, a call that failed: the message names it). A command that cannot be started is no error: its run closes with `'launchFailed'`.
 */
function spawn(args, options, more) {
    const command = commandOf(args, options, more);
    return new Run(command.words, command.options);
}

/**
 * Runs `args` to its end.
 * @param {string[]|string} args as for {@link spawn}
 * @param {Options & {onOutput?: (data: Buffer) => void, maxBuffer?: number}} [options] with `onOutput`, the output as it arrives (and no {@link Result#output}); `maxBuffer`, the most output kept (bytes; no limit by default): beyond it the run is aborted, the output kept is its first `maxBuffer` bytes, and the Result's `stoppedBy` is `'maxBuffer'`. (Or `command`, `args`, `options`, as for {@link spawn}.)
 * @returns {Promise<Result>} resolves with the Result however the command ended (`'launchFailed'` too); rejects for a failure of the parent side, or with what `onOutput` threw (the run ended first, as a dropped run is). An abort that timed out leaves nothing running: what is left of the command is then ended by force, as {@link Run#kill} ends it, and the Result's ending stays `'abortTimedOut'`, with `killed` true.
 */
function run(args, options, more) {
    return new Promise((resolve, reject) => {
        const command = commandOf(args, options, more);
        const { onOutput, maxBuffer: givenMaxBuffer, ...rest } = checkOptions(command.options, {
            onOutput: ['function', null, (value) => typeof value === 'function', true],
            maxBuffer: ['number', null, (value) => typeof value === 'number', true],
        });
        const maxBuffer = givenMaxBuffer === undefined || givenMaxBuffer === null ? Infinity : givenMaxBuffer;
        if (!(maxBuffer > 0)) {
            const error = new RangeError(`relay: The value of "options.maxBuffer" is out of range. It must be a positive number. Received ${maxBuffer}`);
            error.code = 'ERR_OUT_OF_RANGE';
            throw error;
        }
        if (rest.input === 'pipe') {
            throw new TypeError("relay: run() cannot feed a pipe; give the input as a Buffer or string, or use spawn()");
        }
        const chunks = [];
        let kept = 0;
        let thrown = null;
        const started = spawn(command.words, rest);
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
            } else if (kept + data.length <= maxBuffer) {
                chunks.push(data);
                kept += data.length;
            } else {
                // Beyond maxBuffer: its first bytes kept, the run aborted.
                if (kept < maxBuffer) {
                    chunks.push(data.subarray(0, maxBuffer - kept));
                    kept = maxBuffer;
                }
                started[abortFor]('maxBuffer');
            }
        });
        started.on('error', reject);
        started.on('close', (result) => {
            // An abort that timed out leaves the command running, and the
            // caller holds no Run to kill it: ended here, as execFile's
            // timeout ends its command.
            if (result.ending === 'abortTimedOut') {
                try {
                    started.kill();
                } catch (error) {
                    reject(error);
                    return;
                }
                result[endedByForce]();
            }
            if (thrown !== null) {
                reject(thrown.error);
                return;
            }
            if (!onOutput) {
                result.output = Buffer.concat(chunks);
            }
            // Aborted through its AbortSignal: rejected as Node's promise
            // APIs reject, with the signal's reason and the Result.
            if (result.stoppedBy === 'signal') {
                const error = new AbortError(undefined, { cause: rest.signal.reason });
                error.result = result;
                reject(error);
                return;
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

/** The relay that the runs start, beside the addon, or null. @type {string|null} */
const relayPath = native.relayPath;

// Names alone, so that Node's reading of a CommonJS module's exports sees
// every one of them for an ESM import.
module.exports = { run, spawn, Run, Result, AbortError, quoteCommandLine, relayPath, driver };
