// Reference for the script benchmark: the common server-side runtime's `vm`
// with a fresh context per evaluation and one reused Script holding the two
// libraries (moment, then lodash), followed by the handler source.
// Usage: node node_vm.js <node_modules dir> [iterations]
// Prints one JSON object: {"<case>": {"median_ms": .., "p95_ms": ..}, ...}
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const modules = process.argv[2] || path.join(__dirname, '..', '..', 'node_modules');
const iterations = Number(process.argv[3] || 2000);
const lodash = fs.readFileSync(path.join(modules, 'lodash', 'lodash.min.js'), 'utf8');
const moment = fs.readFileSync(path.join(modules, 'moment', 'moment.js'), 'utf8');
const libraries = new vm.Script(moment + ';' + lodash + ';', {filename: 'libraries.js'});

function measure(source, args, withLibraries) {
  const handlerScript = new vm.Script(source + ';');
  const times = [];
  const run = () => {
    const context = vm.createContext({});
    if (withLibraries) libraries.runInContext(context);
    handlerScript.runInContext(context);
    return context.handler(args);
  };
  for (let i = 0; i < 200; i++) run();
  for (let i = 0; i < iterations; i++) {
    const start = process.hrtime.bigint();
    run();
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  times.sort((a, b) => a - b);
  return {
    median_ms: times[Math.floor(times.length / 2)],
    p95_ms: times[Math.floor(times.length * 0.95)],
  };
}

const out = {
  expression: measure('function handler(c) { return c["a"]*2 }', {a: 21}, true),
  lodash_sum: measure('function handler(c) { return _.sum(c["list"]) }', {list: [1, 2, 3, 4, 5]}, true),
  expression_no_libraries: measure('function handler(c) { return c["a"]*2 }', {a: 21}, false),
};
process.stdout.write(JSON.stringify(out) + '\n');
