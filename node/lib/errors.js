'use strict';
// Errors as Node's own APIs give them: the AbortError of an AbortSignal's
// abort, and the EPIPE of an input the command no longer takes.
const os = require('os');

/** The rejection of {@link run} whose `signal` was aborted, as Node's promise APIs reject: `cause` is the signal's reason, `result` the run's Result. */
class AbortError extends Error {
    constructor(message = 'The operation was aborted', options = undefined) {
        super(message, options);
        this.code = 'ABORT_ERR';
        this.name = 'AbortError';
    }
}

// The error of a write that the command's input can no longer take, as a
// ChildProcess's stdin gives it (its message names what happened).
function brokenInput(message) {
    const error = new Error(`relay: ${message}`);
    Object.assign(error, { code: 'EPIPE', errno: -os.constants.errno.EPIPE, syscall: 'write' });
    return error;
}

module.exports = { AbortError, brokenInput };
