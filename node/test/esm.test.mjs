// The package imported as an ES module: every named export of its types.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const packageDir = process.env.RELAY_NODE_PACKAGE || path.join(here, '..');
const entry = pathToFileURL(createRequire(import.meta.url).resolve(packageDir)).href;

test('every named export imports as an ES module, and the default is the CommonJS exports', async () => {
    const imported = await import(entry);
    const { run, spawn, Run, Result, AbortError, quoteCommandLine, relayPath, driver } = imported;
    for (const [name, value] of Object.entries({ run, spawn, Run, Result, AbortError, quoteCommandLine })) {
        assert.equal(typeof value, 'function', name);
    }
    assert.equal(typeof relayPath, 'string');
    assert.ok(driver === 'poll' || driver === 'thread');
    assert.equal(imported.default.run, run);
    const result = await run(['echo', 'from esm']);
    assert.equal(result.output.toString(), 'from esm\n');
});
