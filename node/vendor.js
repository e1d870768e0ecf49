'use strict';
// Copies the relay's and the parent library's sources from the project into
// deps/relay (and its licence beside package.json), so that the package carries what it builds: run by `npm pack`
// (prepack) in a checkout; an installed package already has them.
//
//     node vendor.js [PROJECT-ROOT [PACKAGE-DIR]]
const fs = require('fs');
const path = require('path');

const root = path.resolve(process.argv[2] || path.join(__dirname, '..'));
const packageDir = path.resolve(process.argv[3] || __dirname);
const target = path.join(packageDir, 'deps', 'relay');

// What the build takes: the relay (src/, include/), the parent library
// (parent/include, parent/src) and the licence.
const parts = ['src', 'include', path.join('parent', 'include'), path.join('parent', 'src'), 'LICENSE'];
for (const part of parts) {
    if (!fs.existsSync(path.join(root, part))) {
        console.error(`vendor.js: ${path.join(root, part)} is not there; run it from the project's node/ folder`);
        process.exit(1);
    }
}
fs.rmSync(target, { recursive: true, force: true });
for (const part of parts) {
    fs.cpSync(path.join(root, part), path.join(target, part), { recursive: true });
}
// The project's licence is the package's.
fs.copyFileSync(path.join(root, 'LICENSE'), path.join(packageDir, 'LICENSE'));
