'use strict';
// Lists, for binding.gyp, the sources of one part: the addon's own (src/),
// or one of deps/relay, so that a file added to the project is built without
// a change here.
//
//     node sources.js addon|relay|library
const fs = require('fs');
const path = require('path');

const base = path.join(__dirname, 'deps', 'relay');
const cppIn = (dir, except = []) =>
    fs.readdirSync(path.join(base, dir))
        .filter((name) => name.endsWith('.cpp') && !except.includes(name))
        .sort()
        .map((name) => path.posix.join('deps/relay', dir.split(path.sep).join('/'), name));

const windows = process.platform === 'win32';
const part = process.argv[2];
let files;
if (part === 'relay') {
    // On Windows the relay's own layer is <windows.h> (src/platform/win);
    // MinGW's wildcard switch (no_wildcards.c) is not needed with MSVC,
    // whose start-up expands none.
    files = windows
        ? [...cppIn('src'), ...cppIn(path.join('src', 'platform', 'win'))]
        : [...cppIn('src'), ...cppIn(path.join('src', 'platform', 'posix'))];
} else if (part === 'addon') {
    files = fs.readdirSync(path.join(__dirname, 'src'))
        .filter((name) => name.endsWith('.cpp'))
        .sort()
        .map((name) => `src/${name}`);
} else if (part === 'library') {
    // The other system's files (named _posix or _windows) are left out.
    const other = windows ? '_posix.cpp' : '_windows.cpp';
    files = cppIn(path.join('parent', 'src')).filter((name) => !name.endsWith(other));
} else {
    console.error('sources.js: addon, relay or library');
    process.exit(1);
}
process.stdout.write(files.join('\n') + '\n');
