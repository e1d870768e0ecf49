'use strict';
// The Node package's rows of the benchmark: relay.run with onOutput counting
// the bytes of `head -c N /dev/zero` against child_process.spawn's stdout
// 'data' counting the same command's, in turns, a round of each at a time,
// once with each driver (each in a process of its own, since the driver is
// chosen at load); the targets are judged on the median of the rounds'
// ratios, their spread beside it.
//
//     node bench/node_bench.js [MEBIBYTES] [PACKAGE]
const { spawn } = require('child_process');
const path = require('path');

const rounds = 7;
const mebibytes = Number(process.argv[2] || 256);
const packageDir = path.resolve(process.argv[3] || path.join(__dirname, '..', 'node'));
const size = mebibytes * (1 << 20);
const command = ['head', '-c', String(size), '/dev/zero'];

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = sorted.length >> 1;
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

async function ours(relay) {
    let bytes = 0;
    const start = process.hrtime.bigint();
    const result = await relay.run(command, { onOutput: (data) => { bytes += data.length; } });
    const took = Number(process.hrtime.bigint() - start) / 1e9;
    if (result.ending !== 'outputEnded' || bytes !== size) {
        throw new Error(`relay.run: ${result.describe()}, ${bytes} bytes`);
    }
    return took;
}

function theirs() {
    return new Promise((resolve, reject) => {
        let bytes = 0;
        const start = process.hrtime.bigint();
        const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
        child.stdout.on('data', (data) => { bytes += data.length; });
        child.on('error', reject);
        child.on('close', (code) => {
            const took = Number(process.hrtime.bigint() - start) / 1e9;
            if (code !== 0 || bytes !== size) {
                reject(new Error(`child_process: code ${code}, ${bytes} bytes`));
            } else {
                resolve(took);
            }
        });
    });
}

// One driver's rounds, in this process: prints its row as JSON.
async function measure() {
    const relay = require(packageDir);
    const each = [];
    const speeds = [[], []];
    // A round of each first, unmeasured: the page cache and the JIT warm.
    await ours(relay);
    await theirs();
    for (let i = 0; i < rounds; i += 1) {
        const a = await ours(relay);
        const b = await theirs();
        speeds[0].push(mebibytes / a);
        speeds[1].push(mebibytes / b);
        each.push(b / a);
    }
    console.log(JSON.stringify({ driver: relay.driver, ours: median(speeds[0]), theirs: median(speeds[1]), each }));
}

function child(driver) {
    return new Promise((resolve, reject) => {
        const measured = spawn(process.execPath, [__filename, String(mebibytes), packageDir, '--measure'],
            { env: { ...process.env, RELAY_NODE_DRIVER: driver }, stdio: ['ignore', 'pipe', 'inherit'] });
        let out = '';
        measured.stdout.on('data', (data) => { out += data; });
        measured.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`the ${driver} driver's rounds failed`))));
    });
}

async function main() {
    if (process.argv.includes('--measure')) {
        await measure();
        return;
    }
    const targets = { poll: 0.9, thread: 0.8 };
    const rows = [];
    for (const driver of ['poll', 'thread']) {
        rows.push(await child(driver));
    }
    console.log();
    console.log(`The Node package (${packageDir}, Node ${process.version}, ${rounds} rounds a driver, medians):`);
    console.log();
    console.log('| Measure | relay.run | child_process |');
    console.log('|---|---|---|');
    for (const row of rows) {
        console.log(`| head -c of ${mebibytes} MiB, onOutput counting, ${row.driver} driver, MiB/s | ${row.ours.toFixed(1)} | ${row.theirs.toFixed(1)} |`);
    }
    console.log();
    for (const row of rows) {
        const ratio = median(row.each);
        const target = targets[row.driver];
        console.log(`- ${row.driver} driver: relay.run at least ${target}x child_process: ${ratio >= target ? 'met' : 'NOT met'} ` +
            `(${ratio.toFixed(3)}x [${Math.min(...row.each).toFixed(3)} to ${Math.max(...row.each).toFixed(3)}])`);
    }
}

main().catch((error) => {
    console.error(error.message);
    process.exitCode = 1;
});
