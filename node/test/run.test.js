'use strict';
// The package's runs, through the real relay that it carries.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The package under test: the one in this folder, or an installed one.
const packageDir = process.env.RELAY_NODE_PACKAGE || path.join(__dirname, '..');
const relay = require(packageDir);

test('output and exit code 3 of a command that writes to both streams', async () => {
    const result = await relay.run(['sh', '-c', 'echo out; echo err >&2; exit 3']);
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.exitCode, 3);
    assert.equal(result.signal, null);
    assert.equal(result.output.toString(), 'out\nerr\n');
    assert.equal(result.status, 0x00);
    assert.match(result.describe(), /exited with code 3/);
});

test('a command ended by a signal gives the signal by name', async () => {
    const result = await relay.run(['sh', '-c', 'kill -TERM $$']);
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.exitCode, null);
    assert.equal(result.signal, 'SIGTERM');
});

test('a command that cannot be started resolves with launchFailed and its problem', async () => {
    const result = await relay.run(['relay-no-such-program']);
    assert.equal(result.ending, 'launchFailed');
    assert.match(result.launchProblem, /relay-no-such-program: not found on PATH/);
    assert.equal(result.exitCode, null);
    assert.match(result.describe(), /could not be started/);
});

test('a failed start carries the system\'s code and errno, as Node\'s errors do; a run that started none', async () => {
    const notExecutable = path.join(os.tmpdir(), `relay-node-not-executable-${process.pid}`);
    fs.writeFileSync(notExecutable, '#!/bin/sh\necho ran\n', { mode: 0o600 });
    try {
        for (const [args, code] of [[['relay-no-such-program'], 'ENOENT'], [[notExecutable], 'EACCES']]) {
            const result = await relay.run(args);
            assert.equal(result.ending, 'launchFailed', args[0]);
            assert.equal(result.code, code, args[0]);
            assert.equal(result.errno, -os.constants.errno[code], args[0]);
        }
    } finally {
        fs.rmSync(notExecutable, { force: true });
    }
    const ran = await relay.run(['true']);
    assert.equal(ran.code, null);
    assert.equal(ran.errno, null);
});

test('\'spawn\' once the command has started, before its output, with its process id; none for a command that never started', async () => {
    const run = relay.spawn(['sh', '-c', 'echo $$; sleep 0.3']);
    const events = [];
    run.on('spawn', () => events.push(['spawn', run.pid]));
    run.on('data', (data) => events.push(['data', Number(data.toString().trim())]));
    assert.equal(run.pid, undefined);
    await new Promise((resolve) => run.on('close', resolve));
    assert.equal(events.length, 2, JSON.stringify(events));
    assert.equal(events[0][0], 'spawn');
    assert.ok(run.pid > 0 && run.pid !== run.relayPid);
    assert.deepEqual(events[1], ['data', run.pid]);
    const silent = relay.spawn(['sleep', '0.5']);
    const spawnedAt = await new Promise((resolve) => silent.on('spawn', () => resolve(performance.now())));
    const closedAt = await new Promise((resolve) => silent.on('close', () => resolve(performance.now())));
    assert.ok(closedAt - spawnedAt > 200, `'spawn' of a silent command came ${closedAt - spawnedAt} ms before its end`);
    const failed = relay.spawn(['relay-no-such-program']);
    let spawned = false;
    failed.on('spawn', () => { spawned = true; });
    await new Promise((resolve) => failed.on('close', resolve));
    assert.equal(spawned, false);
    assert.equal(failed.pid, undefined);
});

test('a string is the command line as it is', async () => {
    const result = await relay.run('sh -c "echo \\"a  b\\""');
    assert.equal(result.output.toString(), 'a  b\n');
});

test('words are quoted so that the command gets them back', async () => {
    const words = ['a b', 'c"d', 'e\\', '', 'R&D.txt'];
    const result = await relay.run(['sh', '-c', 'for w; do printf "[%s]" "$w"; done', 'sh', ...words]);
    assert.equal(result.output.toString(), words.map((word) => `[${word}]`).join(''));
});

test('abort of a ticker after its first output', async () => {
    const run = relay.spawn(['sh', '-c', 'while :; do echo tick; sleep 0.05; done']);
    const pieces = [];
    run.on('data', (data) => {
        if (pieces.length === 0) {
            run.abort();
        }
        pieces.push(data);
    });
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'aborted');
    assert.equal(result.signal, 'SIGINT');
    assert.ok(Buffer.concat(pieces).toString().startsWith('tick\n'));
    assert.equal(run.result, result);
});

// An AbortSignal's abort rejects run() as Node's promise APIs reject.
const abortedBySignal = (reason) => (error) => error.name === 'AbortError' && error.code === 'ABORT_ERR' &&
    error.cause === reason && error.result.ending === 'aborted' && error.result.stoppedBy === 'signal';

test('AbortSignal.timeout(500) aborts a silent command: run() rejects with an AbortError, its cause and the Result', async () => {
    const started = Date.now();
    const signal = AbortSignal.timeout(500);
    await assert.rejects(relay.run(['sleep', '30'], { signal }), (error) => {
        assert.ok(abortedBySignal(signal.reason)(error), String(error));
        assert.equal(error.cause.name, 'TimeoutError');
        assert.equal(error.result.signal, 'SIGINT');
        return true;
    });
    assert.ok(Date.now() - started < 10000);
});

test('a signal aborted before the start aborts the run before its first byte', async () => {
    const controller = new AbortController();
    const reason = new Error('the user pressed Stop');
    controller.abort(reason);
    await assert.rejects(relay.run(['sh', '-c', 'echo started; sleep 30'], { signal: controller.signal }), (error) => {
        assert.ok(abortedBySignal(reason)(error), String(error));
        assert.equal(error.result.output.length, 0);
        return true;
    });
});

test('abortAfter aborts a silent command, and the Result says it was the deadline', async () => {
    const result = await relay.run(['sleep', '30'], { abortAfter: 200 });
    assert.equal(result.ending, 'aborted');
    assert.equal(result.stoppedBy, 'deadline');
});

test('the Result tells a deadline, a signal\'s abort, abort() and kill() apart', async () => {
    const controller = new AbortController();
    const ways = [
        ['deadline', { abortAfter: 300 }, () => {}],
        ['signal', { signal: controller.signal }, () => controller.abort()],
        ['abort', {}, (run) => run.abort()],
        ['kill', {}, (run) => run.kill()],
        [null, {}, () => {}],
    ];
    for (const [how, options, stop] of ways) {
        const run = relay.spawn(['sh', '-c', how === null ? 'echo ready' : 'echo ready; exec sleep 30'], options);
        run.once('data', () => stop(run));
        const result = await new Promise((resolve) => run.on('close', resolve));
        assert.equal(result.stoppedBy, how, `${how}: ${result.describe()}`);
        assert.equal(result.killed, how === 'kill');
    }
});

test('\'exit\' with the code and the signal comes before \'close\'', async () => {
    for (const [script, code, signal] of [['sleep 0.2 >/dev/null & exit 5', 5, null], ['kill -TERM $$', null, 'SIGTERM']]) {
        const run = relay.spawn(['sh', '-c', script]);
        const events = [];
        run.on('exit', (...args) => events.push(['exit', ...args]));
        run.on('close', (result) => events.push(['close', result.exitCode, result.signal]));
        await new Promise((resolve) => run.on('close', resolve));
        assert.deepEqual(events, [['exit', code, signal], ['close', code, signal]]);
    }
    // A command that never started has no 'exit'.
    const failed = relay.spawn(['relay-no-such-program']);
    let exited = false;
    failed.on('exit', () => { exited = true; });
    const result = await new Promise((resolve) => failed.on('close', resolve));
    assert.equal(result.ending, 'launchFailed');
    assert.equal(exited, false);
});

// A process that is gone or a zombie (ended, its reaping a moment away).
function running(pid) {
    try {
        return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
        return false;
    }
}

async function endsWithin(pid, milliseconds) {
    const deadline = Date.now() + milliseconds;
    while (running(pid) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return !running(pid);
}

// sh's background job ignores SIGINT, so only another signal reaches it.
const backgroundSleep = ['sh', '-c', 'sleep 42 & echo $!; wait'];

test('killSignal SIGTERM with abortAfter ends a background job that ignores SIGINT', async () => {
    const result = await relay.run(backgroundSleep, { abortAfter: 500, killSignal: 'SIGTERM' });
    assert.equal(result.ending, 'aborted');
    assert.equal(result.signal, 'SIGTERM');
    const pid = Number(result.output.toString().trim());
    assert.ok(pid > 0, `the background job's pid, in ${JSON.stringify(result.output.toString())}`);
    assert.ok(await endsWithin(pid, 5000), `sleep ${pid} still runs`);
});

test('killSignal as a number', async () => {
    const result = await relay.run(['sleep', '30'], { abortAfter: 200, killSignal: os.constants.signals.SIGHUP });
    assert.equal(result.ending, 'aborted');
    assert.equal(result.signal, 'SIGHUP');
});

test('abort(signal) sends that signal in place of killSignal', async () => {
    const run = relay.spawn(backgroundSleep);
    let pid = 0;
    run.once('data', (data) => {
        pid = Number(data.toString().trim());
        run.abort('SIGTERM');
    });
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'aborted');
    assert.equal(result.signal, 'SIGTERM');
    assert.ok(pid > 0);
    assert.ok(await endsWithin(pid, 5000), `sleep ${pid} still runs`);
});

test('an unknown signal is a TypeError that names it', () => {
    assert.throws(() => relay.spawn(['true'], { killSignal: 'SIGNOPE' }), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL', message: /SIGNOPE/ });
    assert.throws(() => relay.spawn(['true'], { killSignal: 4242 }), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL', message: /4242/ });
    const run = relay.spawn(['sleep', '30']);
    assert.throws(() => run.abort('SIGNOPE'), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL' });
    run.kill();
});

test('a typo in an option is a TypeError that names it', async () => {
    const typo = { name: 'TypeError', code: 'ERR_INVALID_ARG_VALUE', message: /"abortAfer"/ };
    assert.throws(() => relay.spawn(['sleep', '2'], { abortAfer: 300 }), typo);
    await assert.rejects(relay.run(['sleep', '2'], { abortAfer: 300 }), typo);
    await assert.rejects(relay.run(['true'], { onOutptu: () => {} }), { name: 'TypeError', message: /"onOutptu"/ });
    // onOutput is run's alone.
    assert.throws(() => relay.spawn(['true'], { onOutput: () => {} }), { name: 'TypeError', message: /"onOutput"/ });
});

test('an option of the wrong type is a TypeError that names it', async () => {
    const table = [
        [{ abortAfter: '300' }, 'options.abortAfter'],
        [{ killSignal: {} }, 'options.killSignal'],
        [{ passOnDuringAbort: 'yes' }, 'options.passOnDuringAbort'],
        [{ noTerminal: 0 }, 'options.noTerminal'],
        [{ readAvailable: 1 }, 'options.readAvailable'],
        [{ gather: '2' }, 'options.gather'],
        [{ cwd: 42 }, 'options.cwd'],
        [{ signal: 'soon' }, 'options.signal'],
    ];
    for (const [options, named] of table) {
        assert.throws(() => relay.spawn(['true'], options), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: new RegExp(`"${named}"`) }, named);
    }
    await assert.rejects(relay.run(['true'], { onOutput: 'console' }), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE', message: /"options.onOutput"/ });
    assert.throws(() => relay.spawn(['true'], 'options'), { name: 'TypeError', code: 'ERR_INVALID_ARG_TYPE' });
});

test('an abortAfter beyond the clock is a RangeError, not an abort at once', async () => {
    await assert.rejects(relay.run(['true'], { abortAfter: 1e20 }), { name: 'RangeError', message: /abortAfter/ });
    const result = await relay.run(['sh', '-c', 'echo x'], { abortAfter: 1e12 });
    assert.equal(result.ending, 'outputEnded');
});

test('readAvailable false: the byte mode hands on the same output', async () => {
    const result = await relay.run(['sh', '-c', 'printf "%s\\n" one two three'], { readAvailable: false });
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.output.toString(), 'one\ntwo\nthree\n');
});

test('input as a Buffer of 8 MiB through wc -c', async () => {
    const input = Buffer.alloc(8 * 1024 * 1024, 0x61);
    const result = await relay.run(['wc', '-c'], { input });
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.output.toString().trim(), String(input.length));
});

test('a loop held up in a listener loses no byte of 16 MiB of output', async () => {
    let total = 0;
    let held = false;
    const result = await relay.run(['head', '-c', '16777216', '/dev/zero'], {
        onOutput: (data) => {
            total += data.length;
            if (!held) {
                // The loop is busy for a while: the command is held back
                // (the pipe fills, or the thread driver's hold does), not dropped.
                held = true;
                const until = Date.now() + 300;
                while (Date.now() < until) { /* busy */ }
            }
        },
    });
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.exitCode, 0);
    assert.equal(total, 16777216);
});

test('input as a string, and input that the command does not take', async () => {
    assert.equal((await relay.run(['cat'], { input: 'héllo' })).output.toString(), 'héllo');
    const result = await relay.run(['sh', '-c', 'exec 0<&-; echo closed'], { input: Buffer.alloc(1024 * 1024) });
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.output.toString(), 'closed\n');
});

test('the default input is the null device', async () => {
    const result = await relay.run(['wc', '-c']);
    assert.equal(result.output.toString().trim(), '0');
});

test('input pipe: write and end', async () => {
    const run = relay.spawn(['sh', '-c', 'read a; echo "got $a"; cat'], { input: 'pipe' });
    const chunks = [];
    run.on('data', (data) => chunks.push(data));
    run.write('first\n');
    run.end(Buffer.from('rest'));
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'outputEnded');
    assert.equal(Buffer.concat(chunks).toString(), 'got first\nrest');
    // A write after end() is refused as a Writable refuses it, not thrown.
    assert.ok(run.stdin.writableEnded);
    assert.equal(run.write('more'), false);
});

test('input pipe: write() returns false while a slow reader holds it back, then drain, and no byte is lost', async () => {
    const run = relay.spawn(['sh', '-c', 'sleep 0.5; wc -c'], { input: 'pipe' });
    const chunks = [];
    run.on('data', (data) => chunks.push(data));
    const chunk = Buffer.alloc(16384, 0x61);
    let written = 0;
    let accepted = true;
    while (accepted && written < (64 << 20)) {
        accepted = run.write(chunk);
        written += chunk.length;
    }
    // The pipe, the run's queue and the Writable's mark: well below 1 MiB.
    assert.equal(accepted, false);
    assert.ok(written < (1 << 20), `write() took ${written} bytes before it returned false`);
    await new Promise((resolve) => run.stdin.once('drain', resolve));
    for (let i = 0; i < 64; i += 1) {
        if (!run.write(chunk)) {
            await new Promise((resolve) => run.once('drain', resolve));
        }
        written += chunk.length;
    }
    run.end();
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'outputEnded');
    assert.equal(Number(Buffer.concat(chunks).toString()), written);
});

test('input pipe: a write after the command closed its input is an EPIPE error event, not a throw', async () => {
    const run = relay.spawn(['sh', '-c', 'exec 0<&-; echo closed; sleep 1'], { input: 'pipe' });
    await new Promise((resolve) => run.once('data', resolve));
    const error = await new Promise((resolve) => {
        run.stdin.once('error', resolve);
        const writing = setInterval(() => {
            if (run.stdin.destroyed) {
                clearInterval(writing);
            } else {
                run.write('x');
            }
        }, 10);
    });
    assert.equal(error.code, 'EPIPE');
    assert.equal(error.syscall, 'write');
    assert.equal(error.errno, -os.constants.errno.EPIPE);
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'outputEnded');
});

test('write without a piped input is an Error', () => {
    const run = relay.spawn(['true']);
    assert.throws(() => run.write('x'), /not a pipe/);
});

test('onOutput gets the output as it arrives, and no Result output', async () => {
    const pieces = [];
    const result = await relay.run(['sh', '-c', 'echo one; sleep 0.1; echo two'], { onOutput: (data) => pieces.push(data) });
    assert.equal(Buffer.concat(pieces).toString(), 'one\ntwo\n');
    assert.equal(result.output, null);
    assert.ok(pieces.length >= 2);
});

test('a throw in onOutput ends the run and rejects with it', async () => {
    const failure = new Error('from onOutput');
    let calls = 0;
    await assert.rejects(
        relay.run(['sh', '-c', 'while :; do echo tick; sleep 0.05; done'], {
            onOutput: () => {
                calls += 1;
                throw failure;
            },
        }),
        (error) => error === failure);
    assert.equal(calls, 1);
});

test('async iteration over the output', async () => {
    const run = relay.spawn(['sh', '-c', 'echo a; sleep 0.05; echo b']);
    const pieces = [];
    for await (const data of run) {
        pieces.push(data);
    }
    assert.equal(Buffer.concat(pieces).toString(), 'a\nb\n');
    assert.equal(run.result.ending, 'outputEnded');
});

test('leaving the iteration early aborts the run', async () => {
    const run = relay.spawn(['sh', '-c', 'while :; do echo tick; sleep 0.05; done']);
    for await (const data of run) {
        assert.match(data.toString(), /tick/);
        break;
    }
    const result = run.result || await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'aborted');
});

test('cwd and env reach the command', async () => {
    const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'relay-node-')));
    try {
        const result = await relay.run(['sh', '-c', 'pwd; echo "$GREETING"'], {
            cwd: dir,
            env: { PATH: process.env.PATH, GREETING: 'hello there' },
        });
        assert.equal(result.output.toString(), `${dir}\nhello there\n`);
    } finally {
        fs.rmSync(dir, { recursive: true, force: true });
    }
});

test('a working directory that does not exist rejects with an Error that names it', async () => {
    await assert.rejects(relay.run(['true'], { cwd: '/relay-no-such-directory' }), /relay-no-such-directory/);
    assert.throws(() => relay.spawn(['true'], { cwd: '/relay-no-such-directory' }), /relay-no-such-directory/);
});

// What is refused, and the code of the error, as child_process's.
const refusals = [
    ['no args', () => relay.spawn(), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['args of a number', () => relay.spawn(42), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['no words', () => relay.spawn([]), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['an empty command line', () => relay.spawn(''), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a word of a number', () => relay.spawn(['echo', 1]), TypeError, 'ERR_INVALID_ARG_TYPE'],
    ['a zero byte in a word', () => relay.spawn(['echo', 'a\0b']), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a zero byte in the command line', () => relay.spawn('echo a\0b'), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a line feed in a word', () => relay.spawn(['echo', 'a\nb']), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a zero byte in cwd', () => relay.spawn(['true'], { cwd: '/tmp\0x' }), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a zero byte in an env value', () => relay.spawn(['true'], { env: { N: 'a\0b' } }), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a zero byte in an env name', () => relay.spawn(['true'], { env: { 'N\0M': 'a' } }), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['a negative abortAfter', () => relay.spawn(['true'], { abortAfter: -1 }), RangeError, 'ERR_OUT_OF_RANGE'],
    ['an abortAfter beyond the clock', () => relay.spawn(['true'], { abortAfter: 1e13 }), RangeError, 'ERR_OUT_OF_RANGE'],
    ['a gather of NaN', () => relay.spawn(['true'], { gather: NaN }), RangeError, 'ERR_OUT_OF_RANGE'],
    ['an unknown option', () => relay.spawn(['true'], { abortAfer: 5 }), TypeError, 'ERR_INVALID_ARG_VALUE'],
    ['an option of the wrong type', () => relay.spawn(['true'], { gather: '2' }), TypeError, 'ERR_INVALID_ARG_TYPE'],
];
for (const [what, call, type, code] of refusals) {
    test(`refused with ${code}: ${what}`, () => {
        assert.throws(call, (error) => error instanceof type && error.code === code);
    });
}

test('a working directory that is not there is the system\'s ENOENT, with its syscall and path', async () => {
    const check = (error) => error.code === 'ENOENT' && error.errno === -os.constants.errno.ENOENT &&
        error.syscall === 'stat' && error.path === '/relay-no-such-directory';
    assert.throws(() => relay.spawn(['true'], { cwd: '/relay-no-such-directory' }), check);
    await assert.rejects(relay.run(['true'], { cwd: '/relay-no-such-directory' }), check);
});

test('out of descriptors, a run fails with the system\'s EMFILE and the call', async () => {
    const child = await new Promise((resolve) => {
        execFile('sh', ['-c', 'ulimit -n 40 && exec "$0" -e "$1"', process.execPath, `
            const relay = require(${JSON.stringify(packageDir)});
            const held = [];
            try {
                for (;;) held.push(require('node:fs').openSync('/dev/null', 'r'));
            } catch {}
            held.splice(0, 2).forEach((fd) => require('node:fs').closeSync(fd));
            relay.run(['true']).then((result) => console.log('ran', result.ending), (error) => console.log(error.code, error.errno, error.syscall, error.message));`],
        { cwd: os.tmpdir(), timeout: 20000 }, (error, stdout, stderr) => resolve({ stdout, stderr }));
    });
    const [code, errno, syscall] = child.stdout.split(' ');
    assert.equal(code, 'EMFILE', child.stdout + child.stderr);
    assert.equal(Number(errno), -os.constants.errno.EMFILE);
    assert.match(syscall, /^[a-z_0-9]+$/);
});

test('bad arguments are TypeErrors', async () => {
    assert.throws(() => relay.spawn([]), TypeError);
    assert.throws(() => relay.spawn(['true'], { input: 42 }), TypeError);
    assert.throws(() => relay.spawn(['true'], { signal: 'soon' }), TypeError);
    await assert.rejects(relay.run(['cat'], { input: 'pipe' }), TypeError);
    assert.throws(() => relay.quoteCommandLine(['a\nb']), /line feed/);
});

test('kill ends a command that ignores the interrupt', async () => {
    const run = relay.spawn(['sh', '-c', 'trap "" INT; echo ready; while :; do sleep 0.05; done']);
    run.once('data', () => {
        run.abort();
        run.kill();
    });
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.signal, 'SIGKILL');
});

test('kill(signal) sends that signal: a TERM trap runs, and the Result says the run was killed and with what', async () => {
    const run = relay.spawn(['sh', '-c', 'trap "echo cleaned; exit 7" TERM; echo ready; while :; do sleep 0.05; done']);
    let output = '';
    run.on('data', (data) => {
        output += data;
        if (output === 'ready\n') {
            assert.throws(() => run.kill('SIGNOPE'), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL' });
            assert.throws(() => run.kill(0), { name: 'TypeError', code: 'ERR_UNKNOWN_SIGNAL' });
            run.kill('SIGTERM');
        }
    });
    const result = await new Promise((resolve) => run.on('close', resolve));
    // The whole group has it: the shell may say its sleep was terminated.
    assert.match(output, /^ready\n(Terminated\n)?cleaned\n$/);
    assert.equal(result.exitCode, 7);
    assert.equal(result.stoppedBy, 'kill');
    assert.equal(result.killed, true);
    assert.equal(result.killSignal, 'SIGTERM');
    const plain = relay.spawn(['sh', '-c', 'echo ready; while :; do sleep 0.05; done']);
    plain.once('data', () => plain.kill());
    const killed = await new Promise((resolve) => plain.on('close', resolve));
    assert.equal(killed.signal, 'SIGKILL');
    assert.equal(killed.killSignal, 'SIGKILL');
    assert.equal(killed.stoppedBy, 'kill');
});

test('kill() after abortTimedOut ends the command left running', async () => {
    const run = relay.spawn(['sh', '-c', 'trap "" INT; echo $$; while :; do sleep 0.05; done']);
    let pid = 0;
    run.once('data', (data) => {
        pid = parseInt(data, 10);
        run.abort();
    });
    const result = await new Promise((resolve) => run.on('close', resolve));
    assert.equal(result.ending, 'abortTimedOut');
    assert.ok(fs.existsSync(`/proc/${pid}`), 'the command still runs');
    run.kill();
    // Gone: no more, or a zombie that nobody here reaps.
    const gone = () => {
        try {
            return /\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
        } catch {
            return true;
        }
    };
    const deadline = Date.now() + 5000;
    while (!gone() && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.ok(gone(), `command ${pid} still running`);
});

// The live processes of a process group.
function groupMembers(group) {
    const found = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) {
            continue;
        }
        let fields;
        try {
            fields = fs.readFileSync(`/proc/${name}/stat`, 'utf8').split(') ').pop().split(' ');
        } catch {
            continue;
        }
        if (Number(fields[2]) === group && fields[0] !== 'Z') {
            found.push(Number(name));
        }
    }
    return found;
}

test('run() ends what is left of a command whose abort timed out, and the Result says it timed out and was killed', async () => {
    // The caller of run() holds no Run to kill: run() takes the second stop.
    const result = await relay.run(['sh', '-c', 'trap "" INT; sleep 60 & echo $$; wait'], { abortAfter: 300 });
    const group = parseInt(result.output, 10); // the command leads its own group
    try {
        assert.equal(result.ending, 'abortTimedOut', result.describe());
        const deadline = Date.now() + 5000;
        while (groupMembers(group).length > 0 && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        assert.deepEqual(groupMembers(group), [], `the command's group ${group} still runs`);
        assert.equal(result.killed, true);
        assert.equal(result.killSignal, 'SIGKILL');
        assert.equal(result.stoppedBy, 'deadline');
    } finally {
        if (groupMembers(group).length > 0) {
            process.kill(-group, 'SIGKILL'); // what the failed test left behind
        }
    }
});

for (const [given, passed] of [[undefined, true], [true, true], [false, false]]) {
    test(`passOnDuringAbort ${given}: what the command says as it stops is ${passed ? '' : 'not '}handed on`, async () => {
        const run = relay.spawn(['sh', '-c', 'trap "echo cleaning up; exit 1" INT; echo ready; while :; do sleep 0.05; done'],
            given === undefined ? {} : { passOnDuringAbort: given });
        const chunks = [];
        run.on('data', (data) => {
            if (chunks.length === 0) {
                run.abort();
            }
            chunks.push(data);
        });
        const result = await new Promise((resolve) => run.on('close', resolve));
        assert.equal(result.ending, 'aborted');
        assert.equal(result.exitCode, 1);
        assert.equal(/cleaning up/.test(Buffer.concat(chunks).toString()), passed);
    });
}

test('shell: true runs a string through /bin/sh, as child_process does; without it no shell reads the line', async () => {
    const shelled = await relay.run("echo 'single' $((1 + 2)) | tr a-z A-Z", { shell: true });
    assert.equal(shelled.output.toString(), 'SINGLE 3\n');
    const words = await relay.run('echo', ['a', '$HOME'], { shell: '/bin/sh', env: { HOME: '/home/x', PATH: process.env.PATH } });
    assert.equal(words.output.toString(), 'a /home/x\n');
    const plain = await relay.run("echo 'single'");
    assert.equal(plain.output.toString(), "'single'\n");
});

test('spawn(command, args, options) and run(command, args, options), as child_process takes them', async () => {
    const run = relay.spawn('echo', ['hi', 'a b'], { env: { PATH: process.env.PATH } });
    const chunks = [];
    run.on('data', (data) => chunks.push(data));
    await new Promise((resolve) => run.on('close', resolve));
    assert.equal(Buffer.concat(chunks).toString(), 'hi a b\n');
    assert.equal((await relay.run('echo', ['hi'])).output.toString(), 'hi\n');
});

test('maxBuffer: beyond it the run is aborted, its first bytes kept, and the Result says why', async () => {
    const result = await relay.run(['sh', '-c', 'while :; do echo 0123456789; done'], { maxBuffer: 100000 });
    assert.equal(result.ending, 'aborted');
    assert.equal(result.stoppedBy, 'maxBuffer');
    assert.equal(result.output.length, 100000);
    assert.ok(result.output.toString().startsWith('0123456789\n0123456789\n'));
    const within = await relay.run(['sh', '-c', 'printf 12345'], { maxBuffer: 5 });
    assert.equal(within.ending, 'outputEnded');
    assert.equal(within.stoppedBy, null);
    assert.throws(() => relay.spawn(['true'], { maxBuffer: 5 }), { code: 'ERR_INVALID_ARG_VALUE' });
    await assert.rejects(relay.run(['true'], { maxBuffer: 0 }), { code: 'ERR_OUT_OF_RANGE' });
});

test('input: child_process\'s words for other kinds of input are refused, not fed as text', () => {
    for (const word of ['ignore', 'overlapped', 'ipc']) {
        assert.throws(() => relay.spawn(['cat'], { input: word }), { code: 'ERR_INVALID_ARG_VALUE' });
    }
});

test('the relay is the one beside the addon', () => {
    const addon = fs.realpathSync(path.join(packageDir, 'build', 'Release', 'relay_node.node'));
    assert.equal(relay.relayPath, path.join(path.dirname(addon), 'relay'));
});

// The relay is found from the addon's own file, its links resolved, never
// by a name against the working directory: a Node process started in a
// directory that holds a planted relay (and a planted build/Release/relay)
// runs the package's, whether it loads the addon by the package's name or,
// by a relative name, through a link that the directory holds.
for (const [how, load] of [
    ['required by the package\'s name', ''],
    ['loaded by a relative name through a link', "process.dlopen({ exports: {} }, 'build/Release/relay_node.node');"],
]) {
    test(`a run from a directory that holds a planted relay runs the package's (the addon ${how})`, async () => {
        const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'relay-planted-')));
        const ran = path.join(dir, 'planted-relay-ran');
        const planted = `#!/bin/sh\necho "$0" >> '${ran}'\n`;
        fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
        for (const name of ['relay', path.join('build', 'Release', 'relay')]) {
            fs.writeFileSync(path.join(dir, name), planted, { mode: 0o755 });
        }
        const addon = fs.realpathSync(path.join(packageDir, 'build', 'Release', 'relay_node.node'));
        fs.symlinkSync(addon, path.join(dir, 'build', 'Release', 'relay_node.node'));
        const script = `${load}
            const relay = require(${JSON.stringify(path.resolve(packageDir))});
            relay.run(['sh', '-c', 'echo hi']).then((result) => console.log(JSON.stringify({
                relayPath: relay.relayPath, ending: result.ending, output: result.output.toString() })));`;
        const { stdout, stderr } = await new Promise((resolve) => {
            execFile(process.execPath, ['-e', script], { cwd: dir, timeout: 30000 },
                (error, out, err) => resolve({ stdout: out, stderr: err }));
        });
        assert.equal(stderr, '');
        assert.deepEqual(JSON.parse(stdout), {
            relayPath: path.join(path.dirname(addon), 'relay'), ending: 'outputEnded', output: 'hi\n',
        });
        assert.equal(fs.existsSync(ran), false, fs.existsSync(ran) ? fs.readFileSync(ran, 'utf8') : '');
        fs.rmSync(dir, { recursive: true, force: true });
    });
}
