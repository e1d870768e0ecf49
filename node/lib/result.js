'use strict';
// The Result: how a run ended, as the relay reported it.
const util = require('util');
const { signalName } = require('./signals');

/**
 * How a run ended:
 * - `'outputEnded'`: the command's output ended; every byte was handed on.
 * - `'aborted'`: an abort was asked for and the command ended in time.
 * - `'abortTimedOut'`: an abort was asked for; the command still ran after the relay's 2 s (a {@link Run} leaves it running for its {@link Run#kill}; {@link run} then ends it by force, and {@link Result#killed} says so).
 * - `'launchFailed'`: the command could not be started ({@link Result#launchProblem} says why).
 * - `'channelFailed'`: the relay could not use its output channel or make its pipe, or (after the command ran) a write to the channel or a read of its pipe failed and output was lost.
 * - `'notAttached'`: the relay failed before attaching to the control block.
 * - `'relayDied'`: the relay was ended by a signal before it could report.
 * - `'unexpected'`: a combination the relay never produces.
 * @typedef {'outputEnded'|'aborted'|'abortTimedOut'|'launchFailed'|'channelFailed'|'notAttached'|'relayDied'|'unexpected'} Ending
 */

// run()'s second stop after an abort that timed out: the Result says so.
const endedByForce = Symbol('endedByForce');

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
        /**
         * For `'launchFailed'`: the system's code of the failed start, as
         * Node's errors name it (`'ENOENT'`, `'EACCES'`, `'ENOEXEC'`,
         * `'E2BIG'`, `'EAGAIN'`), where the relay stored one; else null.
         * @type {string|null}
         */
        this.code = outcome.launchErrno === null ? null : util.getSystemErrorName(outcome.launchErrno);
        /** The same as Node's negative errno (`-2` for ENOENT on Linux), or null. @type {number|null} */
        this.errno = outcome.launchErrno;
        /** What the relay wrote to its standard error (nothing in a sound run), at most 4 KiB. @type {string} */
        this.relayError = outcome.relayError;
        /**
         * What stopped the run, the first that asked: `'abort'` ({@link Run#abort},
         * a listener that threw, an iteration left early), `'signal'` (the
         * `signal` option's AbortSignal), `'deadline'` (`abortAfter`), `'kill'`
         * ({@link Run#kill} first), `'maxBuffer'` ({@link run}'s output beyond
         * its `maxBuffer`); null for a run that nothing stopped.
         * @type {'abort'|'signal'|'deadline'|'kill'|'maxBuffer'|null}
         */
        this.stoppedBy = null;
        /** Whether the command was ended by force: {@link Run#kill} was called before the run ended, or {@link run} ended what was left of the command after its abort timed out (the ending stays `'abortTimedOut'`). @type {boolean} */
        this.killed = false;
        /** The signal that {@link Run#kill} sent first (`'SIGKILL'`, or the one it was given), or null. @type {string|null} */
        this.killSignal = null;
        this.#description = outcome.description;
    }

    /** @private run() ended what its abort left running. */
    [endedByForce]() {
        this.killed = true;
        if (this.killSignal === null) {
            this.killSignal = 'SIGKILL';
        }
        this.#description += '; run() then ended it by force (kill())';
    }

    /** One line that names what happened, for a report. @returns {string} */
    describe() {
        return this.#description;
    }
}

module.exports = { Result, endedByForce };
