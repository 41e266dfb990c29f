// What /proc says of a process, for the benchmarks that sample the peers and
// the service: CPU time and the fields of its status file.
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// utime + stime of a process in ms.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which may itself hold spaces or ')'.
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / CLK_TCK;
}

// A number of /proc/<pid>/status in its own unit (kB for the memory fields),
// or NaN.
function statusField(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
}

module.exports = { cpuMs, statusField };
