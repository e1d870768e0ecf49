'use strict';
// This system's signals, by name and by number, as child_process names them.
const os = require('os');

const signalNumbers = os.constants.signals;
const signalNames = new Map(Object.entries(os.constants.signals).map(([name, number]) => [number, name]));
const signalName = (number) => (number === null ? null : signalNames.get(number) || `signal ${number}`);

module.exports = { signalNames, signalName, signalNumbers };
