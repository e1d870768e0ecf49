'use strict';
// The addon (src/), built by the package's install step into build/Release,
// beside the relay that it runs.
module.exports = require('../build/Release/relay_node.node');
