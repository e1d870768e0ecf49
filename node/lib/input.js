'use strict';
// A run's piped input as a Node Writable, as a ChildProcess's stdin is: what
// is written is queued at once in the native run and written as the command
// reads; write() returns false while more than the mark waits for the
// command, and 'drain' follows once it has taken them.

const { Writable } = require('stream');

const { brokenInput } = require('./errors');

// Input given to write() and not yet taken by the command's pipe beyond
// which write() returns false, until 'drain' (a ChildProcess's stdin: 16 KiB).
const inputHighWaterMark = 64 << 10;

class PipedInput {
    #native;
    #ended;
    // The callback of the write that waits for the command to take its input.
    #waiting = null;

    /**
     * @param {object} nativeRun the run's native side
     * @param {() => boolean} ended whether the run has ended
     */
    constructor(nativeRun, ended) {
        this.#native = nativeRun;
        this.#ended = ended;
        this.stdin = new Writable({
            highWaterMark: inputHighWaterMark,
            write: (chunk, encoding, callback) => this.#write(chunk, callback),
            final: (callback) => {
                try {
                    nativeRun.closeInput();
                } catch {
                    // The run has ended: its input is closed already.
                }
                callback();
            },
        });
    }

    // The Writable's write: queued at once in the run; the callback waits
    // while more than the mark waits for the command.
    #write(chunk, callback) {
        if (this.#ended()) {
            callback(brokenInput("write after the command's end: its standard input is closed"));
            return;
        }
        try {
            this.#native.writeInput(chunk);
        } catch (error) {
            callback(error);
            return;
        }
        if (this.#native.pendingInput() <= inputHighWaterMark) {
            callback();
            return;
        }
        this.#waiting = callback;
        this.#native.watchInput(inputHighWaterMark);
    }

    /** The driver saw the queue taken down to the mark, or the input broke. */
    drained(error) {
        const callback = this.#waiting;
        this.#waiting = null;
        if (callback) {
            callback(error || undefined);
        }
    }

    /** The run has ended: a write still waiting gets a broken input. */
    close() {
        if (this.#waiting) {
            this.drained(brokenInput('the command ended before it took all its input'));
        }
    }
}

module.exports = { PipedInput };
