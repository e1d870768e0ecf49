/// <reference types="node" />
// relay-console-parent: runs one command line through the relay, on the event
// loop of the thread that starts it, in the shape of child_process.
import { EventEmitter } from 'events';
import { Writable } from 'stream';

/** How a run ended. */
export type Ending =
    /** The command's output ended; every byte was handed on. */
    | 'outputEnded'
    /** An abort was asked for and the command ended in time. */
    | 'aborted'
    /** An abort was asked for; the command still ran after the relay's 2 s (a Run leaves it running for Run.kill; run() then ends it by force: Result.killed). */
    | 'abortTimedOut'
    /** The command could not be started (Result.launchProblem says why). */
    | 'launchFailed'
    /** The relay could not use its output channel or make its pipe, or (after the command ran) a write to the channel or a read of its pipe failed and output was lost. */
    | 'channelFailed'
    /** The relay failed before attaching to the control block. */
    | 'notAttached'
    /** The relay was ended by a signal before it could report. */
    | 'relayDied'
    /** A combination the relay never produces. */
    | 'unexpected';

/** The outcome of a run, as the relay reported it. */
export class Result {
    private constructor();
    readonly ending: Ending;
    /** The command's own exit code, where the relay reported it; else null. */
    readonly exitCode: number | null;
    /** The name of the signal that ended the command ('SIGTERM'), where the relay reported it; else null. */
    readonly signal: NodeJS.Signals | string | null;
    /** The output (standard output and standard error, one stream), for run() without onOutput; else null. */
    output: Buffer | null;
    /** The control block's status byte after the run (0x00 output ended, 0xFE aborted, ...), or null. */
    readonly status: number | null;
    /** The control block's marker byte (0xF6 once the relay attached), or null. */
    readonly marker: number | null;
    /** The relay's own exit code (not the command's), or null. */
    readonly relayExitCode: number | null;
    /** The signal that ended the relay itself, or null. */
    readonly relaySignal: string | null;
    /** For 'launchFailed': which program could not be started and, where it can be told, why. Else ''. */
    readonly launchProblem: string;
    /** For 'launchFailed': the system's code of the failed start ('ENOENT', 'EACCES', 'ENOEXEC', 'E2BIG', 'EAGAIN'), where the relay stored one; else null. */
    readonly code: string | null;
    /** The same as Node's negative errno, or null. */
    readonly errno: number | null;
    /** What the relay wrote to its standard error (nothing in a sound run), at most 4 KiB. */
    readonly relayError: string;
    /**
     * What stopped the run, the first that asked: 'abort' (Run.abort, a
     * listener that threw, an iteration left early), 'signal' (the signal
     * option), 'deadline' (abortAfter), 'kill' (Run.kill first), 'maxBuffer'
     * (run()'s kept output beyond maxBuffer); null: nothing stopped it.
     */
    readonly stoppedBy: 'abort' | 'signal' | 'deadline' | 'kill' | 'maxBuffer' | null;
    /**
     * Whether the command was ended by force: Run.kill was called before the
     * run ended, or run() ended what was left of the command after its abort
     * timed out (the ending stays 'abortTimedOut').
     */
    readonly killed: boolean;
    /** The signal Run.kill sent first ('SIGKILL', or the one it was given), or null. */
    readonly killSignal: string | null;
    /** One line that names what happened, for a report. */
    describe(): string;
}

/**
 * An option this package does not know, or a value of the wrong type, is a
 * TypeError that names it (code 'ERR_INVALID_ARG_VALUE', 'ERR_INVALID_ARG_TYPE'
 * or, for a signal this system does not have, 'ERR_UNKNOWN_SIGNAL').
 */
export interface Options {
    /** The directory the command starts in; by default ours. One that does not exist is an Error before anything starts. */
    cwd?: string | URL | null;
    /** The command's whole environment; by default process.env. */
    env?: { [name: string]: string | undefined } | null;
    /**
     * null (the default): the null device; 'inherit': our standard input;
     * 'pipe' (spawn only): Run.stdin, a Writable; a Buffer, or a string
     * other than those words: fed to the command, then closed (input the
     * command does not take is no error). child_process's 'ignore',
     * 'overlapped' and 'ipc' are refused (ERR_INVALID_ARG_VALUE).
     */
    input?: null | 'inherit' | 'pipe' | Buffer | Uint8Array | string;
    /**
     * true, or a shell's path: the string command line (or the words joined
     * with spaces) runs through the shell, as child_process's shell does
     * (POSIX: /bin/sh -c; Windows: cmd.exe /d /s /c). Without it a string is
     * the command line as it is, split as a Windows program's C runtime
     * splits it (double quotes and backslashes; no shell) on every system.
     */
    shell?: boolean | string | null;
    /** Asks for the abort this many milliseconds after the start (as child_process's timeout: 0, null or left out is no deadline; at most 1e12, a RangeError beyond); the run itself keeps the deadline. */
    abortAfter?: number | null;
    /** The signal the abort sends to the command's process group, as child_process's killSignal: a name ('SIGTERM') or a number. Default 'SIGINT'. */
    killSignal?: NodeJS.Signals | number;
    /** Aborting it asks for the abort: run() then rejects with an AbortError (cause: signal.reason; result: the Result), and spawn()'s 'close' has Result.stoppedBy 'signal'. */
    signal?: AbortSignal | null;
    /** What the command writes after the abort request (its clean-up's words, make's "*** Interrupt") is handed on too, as child_process shows it. Default true. */
    passOnDuringAbort?: boolean;
    /** After the first byte of a burst, wait up to this many milliseconds for more (default 2; 0: every byte at once). */
    gather?: number;
    /** The relay runs without a controlling terminal, so a command that opens /dev/tty fails at once (default true). */
    noTerminal?: boolean;
    /** The relay passes on what the pipe holds (up to 64 KiB) in one write (default true); false: one byte per read and write. */
    readAvailable?: boolean;
}

export interface RunOptions extends Options {
    /** The output as it arrives; Result.output is then null. A throw ends the run and rejects with it. */
    onOutput?: (data: Buffer) => void;
    /** The most output kept in Result.output, in bytes (no limit by default): beyond it the run is aborted, its first maxBuffer bytes kept, and Result.stoppedBy is 'maxBuffer'. */
    maxBuffer?: number | null;
    input?: null | 'inherit' | Buffer | Uint8Array | string;
}

/** run()'s rejection when its signal is aborted, as Node's promise APIs reject: code 'ABORT_ERR', cause signal.reason. */
export class AbortError extends Error {
    readonly code: 'ABORT_ERR';
    /** The Result of the run that the signal aborted. */
    result?: Result;
}

/**
 * A run going on, as a ChildProcess is. A listener that throws ends the run
 * as a dropped run is and surfaces as an uncaught exception.
 */
export class Run extends EventEmitter implements AsyncIterable<Buffer> {
    private constructor();
    /** The command's process id once it has started ('spawn' emitted); undefined before and for a command that never started. */
    readonly pid: number | undefined;
    /** The relay's process id (the command is its child). */
    readonly relayPid: number | null;
    /** The Result once the run has closed; else null. */
    readonly result: Result | null;
    /**
     * Asks for the abort (killSignal, SIGINT by default, to the command's
     * process group, then up to 2 s); nothing once closed. A signal given
     * takes killSignal's place once the relay has started the command (an
     * abort in the run's first moments sends killSignal).
     */
    abort(signal?: NodeJS.Signals | number): void;
    /**
     * The second stop: SIGKILL, or the signal given, to the command's process
     * group, at once (Windows: the relay's job object is ended, whatever the
     * signal). An unknown signal is a TypeError (ERR_UNKNOWN_SIGNAL).
     */
    kill(signal?: NodeJS.Signals | number): void;
    /**
     * With input 'pipe': the command's standard input, as a ChildProcess's
     * stdin: write() returns false once 64 KiB wait for the command, then
     * 'drain'; a write the command can no longer take is an 'error' event
     * (code 'EPIPE'). Else null.
     */
    readonly stdin: Writable | null;
    /** With input 'pipe': stdin.write(data) ('drain' is emitted on the run too); never blocks. Throws without a piped input. */
    write(data: Buffer | Uint8Array | string): boolean;
    /** With input 'pipe': stdin.end(data): ends the command's input once what was written is taken. */
    end(data?: Buffer | Uint8Array | string): this;
    /** The run keeps the event loop alive until it closes (the default). */
    ref(): this;
    /** The run no longer keeps the event loop alive (it is still kept itself until its end). */
    unref(): this;
    /**
     * Stops taking output from the relay, as a paused stream does: no 'data',
     * the pipe fills and the command is held back. The run still keeps the
     * loop alive and its deadline still falls; abort() and kill() resume it.
     */
    pause(): this;
    /** Takes output again; what was held is emitted from the next tick. */
    resume(): this;
    /** Whether pause() holds the run. */
    isPaused(): boolean;
    /**
     * The output a Buffer at a time until the run closes, from its first
     * byte whenever it starts (up to 1 MiB is held for it; beyond that the
     * command is held back); it pauses the run while more than 1 MiB waits
     * for its body. Leaving early aborts the run.
     */
    [Symbol.asyncIterator](): AsyncIterator<Buffer>;

    /** The command has started (Run.pid is its process id), before its output; not for a command that never started. */
    on(event: 'spawn', listener: () => void): this;
    on(event: 'data', listener: (data: Buffer) => void): this;
    on(event: 'close', listener: (result: Result) => void): this;
    /** The command has ended (before 'close'); not for a command that never started or outlived its abort. */
    on(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | string | null) => void): this;
    on(event: 'drain', listener: () => void): this;
    on(event: 'error', listener: (error: Error) => void): this;
    on(event: string | symbol, listener: (...args: any[]) => void): this;
    once(event: 'spawn', listener: () => void): this;
    once(event: 'data', listener: (data: Buffer) => void): this;
    once(event: 'close', listener: (result: Result) => void): this;
    once(event: 'exit', listener: (code: number | null, signal: NodeJS.Signals | string | null) => void): this;
    once(event: 'drain', listener: () => void): this;
    once(event: 'error', listener: (error: Error) => void): this;
    once(event: string | symbol, listener: (...args: any[]) => void): this;
}

/**
 * Starts a run and returns it at once; its output and end come as events.
 * @param args the words (quoted as the relay splits them back), or the command line as it is
 * @throws Error for a failure of the parent side (the message names the call); a command that cannot be started closes with 'launchFailed'.
 */
export function spawn(args: readonly string[] | string, options?: Options): Run;
/** As child_process's spawn: the words are [command, ...args]. */
export function spawn(command: string, args: readonly string[], options?: Options): Run;

/**
 * Runs to the end: resolves with the Result however the command ended
 * ('launchFailed' too); rejects for a failure of the parent side, or with
 * what onOutput threw. An abort that timed out leaves nothing running: what
 * is left of the command is then ended by force (as Run.kill), and the
 * Result says 'abortTimedOut' with killed true.
 */
export function run(args: readonly string[] | string, options?: RunOptions): Promise<Result>;
/** As child_process's execFile: the words are [command, ...args]. */
export function run(command: string, args: readonly string[], options?: RunOptions): Promise<Result>;

/** Quotes words into one command line that the relay splits back into the same words. */
export function quoteCommandLine(words: readonly string[]): string;

/** The relay the package runs, beside the addon. */
export const relayPath: string | null;
/**
 * What drives this process's runs: `'poll'` (POSIX: the event loop watches
 * each run's descriptor, no thread) or `'thread'` (Windows: a thread per
 * run). Chosen at load; on POSIX `RELAY_NODE_DRIVER=thread` chooses the
 * thread driver, a switch for testing it.
 */
export const driver: 'poll' | 'thread';
