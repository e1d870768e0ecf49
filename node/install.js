'use strict';
// npm's install step: builds the relay and the addon with node-gyp against
// the headers of the Node that runs this (a system Node brings them in
// PREFIX/include/node), so that nothing is fetched but the npm packages.
// A build for another runtime (Electron) names its own headers the usual
// way: npm_config_nodedir, or npm_config_target with its dist URL.
//
// Windows (MSVC through node-gyp; written, not tried: no Windows Node runs
// where this package is tested): a Windows Node comes without its headers
// and node.lib, which node-gyp would download; so npm_config_nodedir must
// name a directory that holds them in the layout node-gyp takes from
// --nodedir: include/node/*.h and Release/node.lib.
const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

// In a checkout (vendor.js is not packed), the sources are taken from the
// project as it stands; a packed package carries them in deps/relay.
if (fs.existsSync(path.join(__dirname, 'vendor.js'))) {
    const vendored = spawnSync(process.execPath, [path.join(__dirname, 'vendor.js')], { stdio: 'inherit' });
    if (vendored.status !== 0) {
        process.exit(1);
    }
} else if (!fs.existsSync(path.join(__dirname, 'deps', 'relay', 'src'))) {
    console.error('relay-console-parent: deps/relay is missing: the package was not made by npm pack');
    process.exit(1);
}

const args = ['rebuild', '--jobs=max'];
const env = process.env;
if (process.platform === 'win32' && !env.npm_config_nodedir && !env.npm_config_target) {
    console.error('relay-console-parent: a Windows Node brings no headers and no node.lib to build against, ' +
        'and node-gyp would download them; name a directory that holds include\\node\\node_api.h and ' +
        'Release\\node.lib (the headers and node.lib of this very Node version) with npm_config_nodedir');
    process.exit(1);
}
if (!env.npm_config_nodedir && !env.npm_config_target) {
    const prefix = path.resolve(path.dirname(process.execPath), '..');
    if (!fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h'))) {
        console.error(`relay-console-parent: no Node headers in ${path.join(prefix, 'include', 'node')}; ` +
            'install the headers of this Node (Debian: the nodejs package brings them), ' +
            'or name a directory that holds them with npm_config_nodedir');
        process.exit(1);
    }
    args.push(`--nodedir=${prefix}`);
}

// npm names its own node-gyp for the scripts it runs; else one on PATH.
const gyp = env.npm_config_node_gyp;
const result = gyp
    ? spawnSync(process.execPath, [gyp, ...args], { cwd: __dirname, stdio: 'inherit' })
    : spawnSync('node-gyp', args, { cwd: __dirname, stdio: 'inherit' });
if (result.error) {
    console.error(`relay-console-parent: running node-gyp: ${result.error.message}`);
    process.exit(1);
}
process.exit(result.status === null ? 1 : result.status);
