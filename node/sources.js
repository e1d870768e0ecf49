'use strict';
// Lists, for binding.gyp, the sources of one part of deps/relay, so that a
// file added to the project is built without a change here.
//
//     node sources.js relay|library
const fs = require('fs');
const path = require('path');

const base = path.join(__dirname, 'deps', 'relay');
const cppIn = (dir, except = []) =>
    fs.readdirSync(path.join(base, dir))
        .filter((name) => name.endsWith('.cpp') && !except.includes(name))
        .sort()
        .map((name) => path.posix.join('deps/relay', dir.split(path.sep).join('/'), name));

if (process.platform === 'win32') {
    // The Windows build (a thread per run in place of the pollable) is not
    // written yet: no Windows Node runs here to test it.
    console.error('relay-console-parent: Windows is not supported yet');
    process.exit(1);
}
const part = process.argv[2];
let files;
if (part === 'relay') {
    files = [...cppIn('src'), ...cppIn(path.join('src', 'platform', 'posix'))];
} else if (part === 'library') {
    files = cppIn(path.join('parent', 'src'), ['platform_windows.cpp']);
} else {
    console.error('sources.js: relay or library');
    process.exit(1);
}
process.stdout.write(files.join('\n') + '\n');
