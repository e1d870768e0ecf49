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
const { Result } = require('./lib/result');
const { Run } = require('./lib/run');

/** @typedef {import('./lib/options').Options} Options */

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

module.exports = { run, spawn, Run, Result, quoteCommandLine, relayPath: native.relayPath, driver };
