'use strict';
// Runs on the event loop: many at once, no thread of their own, a loop that
// stays free, a worker's loop, and what ends a run when its parent goes.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFile, spawn: spawnChild } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

// The package under test: the one in this folder, or an installed one.
const packageDir = process.env.RELAY_NODE_PACKAGE || path.join(__dirname, '..');
const relay = require(packageDir);
const required = `require(${JSON.stringify(packageDir)})`;

const threads = () => fs.readdirSync('/proc/self/task').length;

// A process is gone once it is no more, or a zombie that nobody here reaps.
function gone(pid) {
    try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
        return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
    } catch {
        return true;
    }
}

// Waits, up to `limit` ms, for the process to be gone.
async function waitGone(pid, limit) {
    const deadline = Date.now() + limit;
    while (!gone(pid) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return gone(pid);
}

// Runs a Node script in a process of its own.
function node(script, args = []) {
    return new Promise((resolve) => {
        execFile(process.execPath, [...args, '-e', script], { cwd: os.tmpdir(), timeout: 30000 },
            (error, stdout, stderr) => resolve({ code: error ? error.code : 0, signal: error ? error.signal : null, stdout, stderr }));
    });
}

// The poll driver's runs have no thread of their own; the thread driver's
// have one each, joined at the run's end.
test('20 runs at once in one process, with no thread of their own (the thread driver: one each, joined at the end)', async () => {
    const before = threads();
    const runs = Array.from({ length: 20 }, (_, i) =>
        relay.run(['sh', '-c', `echo run ${i}; sleep 0.3; echo end ${i} >&2; exit ${i}`]));
    const during = threads();
    const results = await Promise.all(runs);
    results.forEach((result, i) => {
        assert.equal(result.ending, 'outputEnded');
        assert.equal(result.exitCode, i);
        assert.equal(result.output.toString(), `run ${i}\nend ${i}\n`);
    });
    assert.equal(during, relay.driver === 'thread' ? before + 20 : before);
    assert.equal(threads(), before);
});

test('the driver is the one RELAY_NODE_DRIVER names (poll by default)', () => {
    assert.equal(relay.driver, process.env.RELAY_NODE_DRIVER || 'poll');
});

test('the loop stays free: an interval of 100 ms ticks at least eight times during a silent second', async () => {
    let ticks = 0;
    const interval = setInterval(() => { ticks += 1; }, 100);
    const result = await relay.run(['sleep', '1']);
    clearInterval(interval);
    assert.equal(result.ending, 'outputEnded');
    assert.ok(ticks >= 8, `${ticks} ticks`);
});

test('a silent run does not wake the loop', async () => {
    // The main thread's voluntary context switches, while the loop waits
    // for nothing but a silent command: a run that polled would wake it
    // every few milliseconds.
    const switches = () => Number(/voluntary_ctxt_switches:\s+(\d+)/
        .exec(fs.readFileSync(`/proc/self/task/${process.pid}/status`, 'utf8'))[1]);
    const run = relay.spawn(['sh', '-c', 'echo ready; exec sleep 1']);
    await new Promise((resolve) => run.once('data', resolve));
    const before = switches();
    const result = await new Promise((resolve) => run.on('close', resolve));
    const woken = switches() - before;
    assert.equal(result.ending, 'outputEnded');
    assert.ok(woken < 30, `woken ${woken} times in a silent second`);
});

test('a run in a worker_thread works on that thread\'s loop', async () => {
    const worker = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const relay = ${required};
        let ticks = 0;
        const interval = setInterval(() => { ticks += 1; }, 50);
        relay.run(['sh', '-c', 'echo from the worker; sleep 0.5; exit 4']).then((result) => {
            clearInterval(interval);
            parentPort.postMessage({ ending: result.ending, exitCode: result.exitCode, output: result.output.toString(), ticks });
        });`, { eval: true });
    const message = await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
    });
    assert.deepEqual({ ...message, ticks: undefined },
        { ending: 'outputEnded', exitCode: 4, output: 'from the worker\n', ticks: undefined });
    assert.ok(message.ticks >= 4, `${message.ticks} ticks`);
    await new Promise((resolve) => worker.once('exit', resolve));
});

test('a worker ended while its run goes on leaves no command running', async () => {
    const worker = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const relay = ${required};
        relay.spawn(['sh', '-c', 'echo $$; exec sleep 300']).on('data', (data) => parentPort.postMessage(Number(data)));`,
    { eval: true });
    const pid = await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
    });
    assert.ok(!gone(pid));
    await worker.terminate();
    assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
});

test('a worker ended while its runs pour out output leaves none of its threads (the thread driver\'s joined)', async () => {
    const before = threads();
    const worker = new Worker(`
        const { parentPort } = require('node:worker_threads');
        const relay = ${required};
        let started = 0;
        for (let i = 0; i < 5; i += 1) {
            relay.spawn(['sh', '-c', 'echo started; while :; do echo tick; done'])
                .once('data', () => { started += 1; if (started === 5) parentPort.postMessage('started'); });
        }`, { eval: true });
    await new Promise((resolve, reject) => {
        worker.once('message', resolve);
        worker.once('error', reject);
    });
    assert.ok(threads() >= before + (relay.driver === 'thread' ? 6 : 1));
    await worker.terminate();
    assert.equal(threads(), before);
});

test('the process exits once its runs have closed', async () => {
    const child = await node(`
        const relay = ${required};
        relay.spawn(['sh', '-c', 'echo done']).on('close', (result) => console.log(result.ending));`);
    assert.equal(child.code, 0, child.stderr);
    assert.equal(child.stdout, 'outputEnded\n');
});

test('a throw in a data listener surfaces as an uncaught exception and ends the run as a dropped run', async () => {
    const child = await node(`
        const relay = ${required};
        process.on('uncaughtException', (error) => console.log('uncaught', error.message));
        const run = relay.spawn(['sh', '-c', 'while :; do echo tick; sleep 0.05; done']);
        let calls = 0;
        run.on('data', () => { calls += 1; throw new Error('from the listener'); });
        run.on('close', (result) => console.log(result.ending, calls));`);
    assert.equal(child.code, 0, child.stderr);
    assert.equal(child.stdout, 'uncaught from the listener\naborted 1\n');
});

test('a throw in a data listener with no handler ends the process, and the command with it', async () => {
    const child = await node(`
        const relay = ${required};
        relay.spawn(['sh', '-c', 'echo $$; exec sleep 300']).on('data', (data) => {
            console.log(Number(data));
            throw new Error('from the listener');
        });`);
    assert.equal(child.code, 1);
    assert.match(child.stderr, /from the listener/);
    const pid = Number(child.stdout);
    assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
});

test('2,000 runs one after another under ulimit -n 256 all succeed, and the descriptors return to where they were without gc()', async () => {
    const child = await new Promise((resolve) => {
        execFile('sh', ['-c', 'ulimit -n 256 && exec "$0" -e "$1"', process.execPath, `
            const relay = ${required};
            const fs = require('node:fs');
            const count = () => fs.readdirSync('/proc/self/fd').length;
            (async () => {
                const before = count();
                for (let i = 0; i < 2000; i += 1) {
                    const result = await relay.run(['true']);
                    if (result.ending !== 'outputEnded' || result.exitCode !== 0) throw new Error('run ' + i + ': ' + result.describe());
                }
                console.log(before, count());
            })();`], { cwd: os.tmpdir(), timeout: 60000 },
        (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
    });
    assert.equal(child.code, 0, child.stderr);
    const [before, after] = child.stdout.trim().split(' ').map(Number);
    assert.ok(before > 0);
    assert.equal(after, before);
});

test('an unref\'d run that nothing holds is not collected: after gc() it closes with all its output', async () => {
    const child = await node(`
        const relay = ${required};
        let lines = 0;
        // Something else keeps the process until the run has closed.
        const keep = setTimeout(() => {}, 20000);
        (() => {
            const run = relay.spawn(['sh', '-c', 'for i in $(seq 20); do echo line; sleep 0.05; done']);
            run.on('data', (data) => { lines += data.toString().split('\\n').length - 1; });
            run.on('close', (result) => { console.log(lines, result.ending, result.exitCode); clearTimeout(keep); });
            run.unref();
        })();
        setInterval(() => globalThis.gc(), 100).unref();
        `, ['--expose-gc']);
    assert.equal(child.code, 0, child.stderr);
    assert.equal(child.stdout, '20 outputEnded 0\n');
});

test('an unref\'d paused run that nothing holds lets the process exit after gc(), and the exit ends the command', async () => {
    const child = await node(`
        const relay = ${required};
        const fs = require('node:fs');
        let run = relay.spawn(['sh', '-c', 'echo $$; exec yes']);
        run.once('data', (data) => {
            const pid = Number(data.toString().split('\\n')[0]);
            run.pause();
            run.unref();
            run = null;
            setTimeout(() => {
                globalThis.gc();
                setTimeout(() => console.log(pid, fs.existsSync('/proc/' + pid) ? 'there' : 'gone'), 0);
            }, 100);
        });`, ['--expose-gc']);
    assert.equal(child.code, 0, child.stderr);
    const pid = Number(child.stdout.split(' ')[0]);
    assert.ok(pid > 0, child.stdout);
    assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
});

test('a Node process killed outright leaves no command running', async () => {
    const child = spawnChild(process.execPath, ['-e', `
        const relay = ${required};
        relay.spawn(['sh', '-c', 'echo $$; exec sleep 300']).on('data', (data) => console.log(Number(data)));`],
    { cwd: os.tmpdir(), stdio: ['ignore', 'pipe', 'inherit'] });
    const pid = await new Promise((resolve) => child.stdout.once('data', (data) => resolve(Number(data))));
    assert.ok(!gone(pid));
    child.kill('SIGKILL');
    assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
});

test('an unref\'d run lets the process exit, and the exit ends the command', async () => {
    const child = await node(`
        const relay = ${required};
        const run = relay.spawn(['sh', '-c', 'echo $$; exec sleep 300']);
        run.once('data', (data) => {
            console.log(Number(data));
            run.unref();
        });`);
    assert.equal(child.code, 0, child.stderr);
    const pid = Number(child.stdout);
    assert.ok(pid > 0);
    assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
});

test('process.exit() while runs pour out output exits with its code and leaves no command running', async () => {
    // No environment clean-up runs at process.exit(): the runs (and the
    // thread driver's threads) end with the process, and the record's
    // parent-gone flag ends the commands.
    const child = await node(`
        const relay = ${required};
        let started = 0;
        for (let i = 0; i < 5; i += 1) {
            relay.spawn(['sh', '-c', 'echo $$; while :; do echo tick; done']).once('data', (data) => {
                console.log(parseInt(data, 10));
                started += 1;
                if (started === 5) setTimeout(() => process.exit(7), 50);
            });
        }`);
    assert.equal(child.code, 7, child.stderr);
    const pids = child.stdout.trim().split('\n').map(Number);
    assert.equal(pids.length, 5);
    for (const pid of pids) {
        assert.ok(pid > 0);
        assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
    }
});

test('a ref\'d run again keeps the process until its end', async () => {
    const child = await node(`
        const relay = ${required};
        const run = relay.spawn(['sh', '-c', 'sleep 0.3; echo late']);
        run.unref().ref();
        run.on('close', (result) => console.log(result.ending, result.output));
        run.on('data', (data) => process.stdout.write(data));`);
    assert.equal(child.code, 0, child.stderr);
    assert.equal(child.stdout, 'late\noutputEnded null\n');
});

test('workers ended while their runs pour out output and listeners throw leave the process and no command running', async () => {
    // A worker's end refuses every call into JavaScript from the moment the
    // main thread asks for it: the run's loop side must give up quietly.
    const pids = [];
    for (let i = 0; i < 30; i += 1) {
        const worker = new Worker(`
            const { parentPort } = require('node:worker_threads');
            const relay = ${required};
            process.on('uncaughtException', () => {});
            let first = true;
            relay.spawn(['sh', '-c', 'echo $$; while :; do echo tick; done'], { gather: ${i % 2 ? 0 : 2} })
                .on('data', (data) => {
                    if (first) {
                        first = false;
                        parentPort.postMessage(parseInt(data, 10));
                    }
                    if (${i % 3} === 0) throw new Error('from the listener');
                });`, { eval: true });
        pids.push(await new Promise((resolve, reject) => {
            worker.once('message', resolve);
            worker.once('error', reject);
        }));
        await new Promise((resolve) => setTimeout(resolve, i % 10));
        await worker.terminate();
    }
    for (const pid of pids) {
        assert.ok(await waitGone(pid, 10000), `command ${pid} still running`);
    }
});
