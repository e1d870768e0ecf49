'use strict';
// The flow of a run's output: paused runs and slow consumers hold the
// command back through the pipe (as a paused stream's pipe does), and output
// that comes before its first consumer is held for it.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The package under test: the one in this folder, or an installed one.
const packageDir = process.env.RELAY_NODE_PACKAGE || path.join(__dirname, '..');
const relay = require(packageDir);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const closed = (run) => run.result || new Promise((resolve) => run.on('close', resolve));

// A command that writes `bytes` bytes and then leaves a marker file: while
// the marker is not there, the command is held back. 8 MB is far beyond
// what the pipe, the relay and the run hold (about 3 MB), and a free run
// takes it in a small part of the second that the tests wait.
const bytes = 8000000;
function writer() {
    const marker = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'relay-flow-')), 'written');
    return { marker, args: ['sh', '-c', `head -c ${bytes} /dev/zero; : > "$1"`, 'sh', marker] };
}

// How long a held-back command is watched for not getting on.
const watched = 1000;

test('a paused run holds the command back until it is resumed, and loses no byte', async () => {
    const { marker, args } = writer();
    const run = relay.spawn(args);
    let received = 0;
    run.on('data', (data) => { received += data.length; });
    assert.equal(run.pause(), run);
    assert.equal(run.isPaused(), true);
    await sleep(watched);
    assert.equal(fs.existsSync(marker), false, 'the command wrote all its output while the run was paused');
    assert.equal(received, 0);
    run.resume();
    assert.equal(run.isPaused(), false);
    const result = await closed(run);
    assert.equal(result.ending, 'outputEnded');
    assert.equal(received, bytes);
    assert.equal(fs.existsSync(marker), true);
});

test('async iteration with a stalled body holds the command back, and loses no byte', async () => {
    const { marker, args } = writer();
    const run = relay.spawn(args);
    let received = 0;
    let stalled = false;
    for await (const data of run) {
        received += data.length;
        if (!stalled) {
            stalled = true;
            await sleep(watched);
            assert.equal(fs.existsSync(marker), false, 'the command wrote all its output while the body stalled');
        }
    }
    assert.equal(received, bytes);
    assert.equal(run.result.ending, 'outputEnded');
});

for (const stop of ['abort', 'kill']) {
    test(`${stop}() ends a paused run that the pipe holds back`, async () => {
        const run = relay.spawn(['yes']);
        run.on('data', () => {});
        run.pause();
        await sleep(200);
        run[stop]();
        const result = await Promise.race([closed(run), sleep(10000).then(() => null)]);
        assert.notEqual(result, null, `the paused run did not end within 10 s of ${stop}()`);
        assert.equal(result.ending, stop === 'abort' ? 'aborted' : 'outputEnded');
        assert.equal(result.signal, stop === 'abort' ? 'SIGINT' : 'SIGKILL');
        assert.equal(run.isPaused(), false);
    });
}

test('the deadline of a paused run still falls', async () => {
    const run = relay.spawn(['yes'], { abortAfter: 300 });
    run.on('data', () => {});
    run.pause();
    const result = await Promise.race([closed(run), sleep(10000).then(() => null)]);
    assert.notEqual(result, null, 'the paused run was not aborted at its deadline');
    assert.equal(result.ending, 'aborted');
});

test('a run with no consumer yet holds the command back, and its late iteration gets every byte', async () => {
    const { marker, args } = writer();
    const run = relay.spawn(args);
    await sleep(watched);
    assert.equal(fs.existsSync(marker), false, 'the command wrote all its output before anyone took it');
    let received = 0;
    for await (const data of run) {
        received += data.length;
    }
    assert.equal(received, bytes);
    assert.equal(run.result.ending, 'outputEnded');
});

test('an iteration started after the run closed gets the output that came before', async () => {
    const run = relay.spawn(['sh', '-c', 'echo early; echo words']);
    await closed(run);
    const pieces = [];
    for await (const data of run) {
        pieces.push(data);
    }
    assert.equal(Buffer.concat(pieces).toString(), 'early\nwords\n');
});

test('a data listener added after a tick gets the output held for it, then close', async () => {
    const run = relay.spawn(['sh', '-c', 'echo early; read line; echo "$line"'], { input: 'pipe' });
    await sleep(200);
    const seen = [];
    run.on('data', (data) => {
        seen.push(data.toString());
        if (seen.join('') === 'early\n') {
            run.end('late\n');
        }
    });
    const result = await Promise.race([closed(run), sleep(10000).then(() => null)]);
    if (result === null) {
        run.kill();
    }
    assert.notEqual(result, null, 'the run did not end within 10 s');
    assert.equal(seen.join(''), 'early\nlate\n');
});

test('a data listener added after the run closed gets the output held for it', async () => {
    const run = relay.spawn(['sh', '-c', 'echo early']);
    await closed(run);
    const data = await Promise.race([new Promise((resolve) => run.once('data', resolve)), sleep(10000).then(() => null)]);
    assert.notEqual(data, null, 'no output came within 10 s');
    assert.equal(data.toString(), 'early\n');
});

test('abortAfter 0 is no deadline, as child_process\'s timeout 0', async () => {
    const result = await relay.run(['sh', '-c', 'sleep 0.2; echo done'], { abortAfter: 0 });
    assert.equal(result.ending, 'outputEnded');
    assert.equal(result.output.toString(), 'done\n');
});
