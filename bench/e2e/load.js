#!/usr/bin/env node
// End-to-end load benchmark of the `cmd` binary. Starts every peer on
// loopback (redis-server with a project token, the MongoDB test server,
// test-gateway, the platform stand-in) and one `cmd`, then for each scenario
// enqueues a warm-up batch and N measured jobs and reports:
//   - jobs per second, from the first activation to the last completion as
//     the gateway recorded them;
//   - p50/p99 latency from activation to completion (gateway records; the
//     worker holds up to 32 jobs while four run, so this includes the time a
//     job waits inside `cmd` for a free handler thread);
//   - jobs per ActivateJobs call (the worker's pacing: it holds at most 32
//     jobs and asks again once 10 or fewer are left);
//   - CPU time of `cmd` per job (utime+stime from /proc/<pid>/stat around
//     the measured batch, idle polling included);
//   - peak RSS of `cmd` during the scenario (VmHWM, reset through
//     /proc/<pid>/clear_refs before each scenario), and how much the
//     resident set grew per job over the measured batch (VmRSS after minus
//     before; a steady growth run after run points at memory kept per job).
// Four script jobs at once are measured first, on the fresh `cmd`, so that
// memory kept by earlier scenarios does not count against them; the
// scenarios then run twice (--runs) in one `cmd`.
// Every measured job must complete and reach the driver stand-in once, or
// the scenario is reported as failed.
//
// Usage: node bench/e2e/load.js BUILD_DIR [--jobs N] [--warmup N] [--runs N]
//                                          [--only plain|placeholders|script]
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root, sleep, http, startPeers, startCmd, stopAll } = require('../../tests/support/peers.js');

const JOB_TYPE = 'system-command';
const PROJECT = 'demo';

function parseArgs(argv) {
  const opts = { build: path.join(root, 'build'), jobs: 2000, warmup: 200, runs: 2, only: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--jobs') opts.jobs = Number(argv[++i]);
    else if (a === '--warmup') opts.warmup = Number(argv[++i]);
    else if (a === '--runs') opts.runs = Number(argv[++i]);
    else if (a === '--only') opts.only = argv[++i];
    else if (!a.startsWith('--')) opts.build = path.resolve(a);
    else throw new Error(`unknown option ${a}`);
  }
  for (const k of ['jobs', 'warmup', 'runs']) {
    if (!Number.isInteger(opts[k]) || opts[k] < (k === 'warmup' ? 0 : 1)) throw new Error(`--${k} needs a whole number`);
  }
  return opts;
}


const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// utime + stime of a process in ms.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // Fields after the command name, which may itself hold spaces or ')'.
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / CLK_TCK;
}

function statusKb(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) : NaN;
}

// Sets the process's peak RSS back to its current RSS.
function resetPeakRss(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

const node = [{ id: 'pump-1', name: 'Pump 1' }];
const tenVars = {};
const tenParams = {};
for (let i = 0; i < 10; i++) {
  tenVars[`v${i}`] = i % 2 ? `text-${i}` : i * 100;
  tenParams[`p${i}`] = `\${v${i}}`;
}

const SCENARIOS = [
  {
    name: 'plain',
    title: '(a) plain node command',
    config: { commandType: 'node', name: 'start', node, params: { speed: 1450 } },
    variables: { '#project': PROJECT },
    expect: '"speed":1450',
  },
  {
    name: 'placeholders',
    title: '(b) ten placeholders',
    config: { commandType: 'node', name: 'start', node, params: tenParams },
    variables: Object.assign({ '#project': PROJECT }, tenVars),
    expect: '"p9":"text-9"',
  },
  {
    name: 'script',
    title: '(c) script fragment {#${a}*2#}',
    config: { commandType: 'node', name: 'start', node, params: { x: '{#${a}*2#}' } },
    variables: { '#project': PROJECT, a: 21 },
    expect: '42',
  },
];

const DRIVER_RULES = [{ method: 'POST', path: '/driver/driver/*', status: 200, body: { code: 0, message: 'command accepted' } }];

class Bench {
  async startPeers(build) {
    const peers = await startPeers(build, PROJECT, 'syscmd-load-');
    this.gw = peers.gatewayHttp;
    this.stub = peers.stubPort;
    await this.resetStub(DRIVER_RULES);
    // Info level: a debug line per job would make the benchmark measure logging.
    const { cmd, logPath } = await startCmd(build, peers, { 'LOG.LEVEL': '4' });
    this.cmd = cmd;
    this.logPath = logPath;
    cmd.on('exit', (code, signal) => {
      if (!this.stopping) {
        console.error(`cmd exited during the benchmark (status ${code}, signal ${signal}); log: ${this.logPath}`);
        process.exit(1);
      }
    });
    this.startupPeakKb = statusKb(cmd.pid, 'VmHWM');
  }

  async resetStub(rules) {
    await http('POST', this.stub, '/__control/reset');
    await http('POST', this.stub, '/__control/rules', rules);
  }

  // Enqueues count alike jobs and waits until none is left activatable or
  // activated; returns the gateway's records of them.
  async runJobs(scenario, count) {
    const order = {
      type: JOB_TYPE,
      bpmnProcessId: 'load',
      elementId: `Task_${scenario.name}`,
      customHeaders: { config: JSON.stringify(scenario.config) },
      variables: scenario.variables,
      retries: 1,
    };
    const reply = await http('POST', this.gw, '/jobs', Object.assign(order, { count }));
    const keys = new Set((reply.keys || [reply.key]).map(String));
    const last = [...keys].pop();
    const deadline = Date.now() + 600000;
    for (;;) {
      if (Date.now() > deadline) throw new Error(`${scenario.name}: jobs still open after 10 minutes`);
      await sleep(100);
      const j = await http('GET', this.gw, `/jobs/${last}`);
      if (j.state === 'activatable' || j.state === 'activated') continue;
      const all = (await http('GET', this.gw, '/jobs')).filter((x) => keys.has(String(x.key)));
      if (all.every((x) => x.state !== 'activatable' && x.state !== 'activated')) return all;
    }
  }

  async scenario(s, opts) {
    await http('POST', this.gw, '/reset');
    await this.resetStub(DRIVER_RULES);
    if (opts.warmup > 0) await this.runJobs(s, opts.warmup);
    await http('POST', this.gw, '/reset');
    await this.resetStub(DRIVER_RULES);

    const pid = this.cmd.pid;
    resetPeakRss(pid);
    const rss0 = statusKb(pid, 'VmRSS');
    const cpu0 = cpuMs(pid);
    const jobs = await this.runJobs(s, opts.jobs);
    const cpu1 = cpuMs(pid);
    const peakKb = statusKb(pid, 'VmHWM');
    const rss1 = statusKb(pid, 'VmRSS');

    const requests = await http('GET', this.stub, '/__control/requests');
    const driverCalls = requests.filter((r) => r.path.startsWith('/driver/'));
    const completed = jobs.filter((j) => j.state === 'completed' && j.activatedAt != null && j.completedAt != null);
    const problems = [];
    if (completed.length !== jobs.length) {
      const failed = jobs.find((j) => j.state !== 'completed');
      problems.push(`${jobs.length - completed.length} of ${jobs.length} jobs not completed` +
        (failed && failed.failures.length ? ` (e.g. "${failed.failures[failed.failures.length - 1].errorMessage}")` : ''));
    }
    if (driverCalls.length !== jobs.length) problems.push(`${driverCalls.length} driver requests for ${jobs.length} jobs`);
    if (driverCalls.length && !driverCalls[0].body.includes(s.expect)) problems.push(`driver body lacks ${s.expect}: ${driverCalls[0].body}`);

    // Which ActivateJobs call handed out each job: how the worker paces itself.
    const calls = new Set(jobs.map((j) => (j.activations.length ? j.activations[j.activations.length - 1].request : -1)));
    const lat = completed.map((j) => j.completedAt - j.activatedAt).sort((a, b) => a - b);
    const first = Math.min(...completed.map((j) => j.activatedAt));
    const lastDone = Math.max(...completed.map((j) => j.completedAt));
    return {
      jobs: jobs.length,
      perSecond: completed.length / ((lastDone - first) / 1000),
      p50: percentile(lat, 50),
      p99: percentile(lat, 99),
      cpuPerJob: (cpu1 - cpu0) / jobs.length,
      peakMb: peakKb / 1024,
      growthKbPerJob: (rss1 - rss0) / jobs.length,
      jobsPerCall: jobs.length / calls.size,
      problems,
    };
  }

  // Four script jobs held at once: the driver stand-in answers after a
  // delay, so all four handler threads are busy with a script job together.
  async fourScriptsAtOnce() {
    const s = SCENARIOS.find((x) => x.name === 'script');
    await http('POST', this.gw, '/reset');
    const pid = this.cmd.pid;
    await this.resetStub([Object.assign({ delayMs: 500 }, DRIVER_RULES[0])]);
    resetPeakRss(pid);
    const jobs = await this.runJobs(s, 4);
    const peakKb = statusKb(pid, 'VmHWM');
    await this.resetStub(DRIVER_RULES);
    const allDone = jobs.every((j) => j.state === 'completed');
    // Overlap: every job was activated before the first one completed.
    const together = allDone && Math.max(...jobs.map((j) => j.activatedAt)) < Math.min(...jobs.map((j) => j.completedAt));
    return { peakMb: peakKb / 1024, together, allDone };
  }

  stop() {
    this.stopping = true;
    stopAll();
  }
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const bench = new Bench();
  let ok = true;
  process.on('SIGINT', () => {
    bench.stop();
    process.exit(130);
  });
  try {
    await bench.startPeers(opts.build);
    console.log(`end-to-end load: ${opts.jobs} jobs per scenario after ${opts.warmup} warm-up jobs, ${opts.runs} runs`);
    console.log(`host: ${os.cpus().length} CPUs (${os.cpus()[0].model}), load average at start ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
    console.log(`cmd pid ${bench.cmd.pid}, peak RSS after start-up ${fmt(bench.startupPeakKb / 1024, 1)} MB`);
    const four = await bench.fourScriptsAtOnce();
    console.log(`four script jobs at once on the fresh cmd: peak RSS ${fmt(four.peakMb, 1)} MB` +
      (four.together ? ' (all four activated before the first completed)' : ' (the four did not overlap)'));
    if (!four.allDone) {
      ok = false;
      console.log('  FAILED: not every script job completed');
    }
    const header = `${'scenario'.padEnd(34)} ${'run'.padStart(3)} ${'jobs/s'.padStart(8)} ${'p50 ms'.padStart(8)} ${'p99 ms'.padStart(8)} ${'CPU ms/job'.padStart(10)} ${'peak RSS MB'.padStart(11)} ${'RSS +KB/job'.padStart(11)} ${'jobs/call'.padStart(9)}`;
    console.log(header);
    const plainCpu = [];
    let overallPeak = bench.startupPeakKb / 1024;
    for (let run = 1; run <= opts.runs; run++) {
      for (const s of SCENARIOS.filter((x) => !opts.only || x.name === opts.only)) {
        const r = await bench.scenario(s, opts);
        overallPeak = Math.max(overallPeak, r.peakMb);
        if (s.name === 'plain') plainCpu.push(r.cpuPerJob);
        console.log(`${s.title.padEnd(34)} ${String(run).padStart(3)} ${fmt(r.perSecond, 0).padStart(8)} ${fmt(r.p50).padStart(8)} ${fmt(r.p99).padStart(8)} ${fmt(r.cpuPerJob, 3).padStart(10)} ${fmt(r.peakMb, 1).padStart(11)} ${fmt(r.growthKbPerJob, 1).padStart(11)} ${fmt(r.jobsPerCall, 1).padStart(9)}  load ${os.loadavg()[0].toFixed(2)}`);
        for (const p of r.problems) {
          ok = false;
          console.log(`  FAILED: ${p}`);
        }
      }
    }
    console.log(`peak RSS of cmd over the whole run: ${fmt(overallPeak, 1)} MB`);
    if (plainCpu.length) {
      const worstPlain = Math.max(...plainCpu);
      console.log(`target: CPU per plain job < 1 ms: ${worstPlain < 1 ? 'met' : 'NOT met'} (worst run ${fmt(worstPlain, 3)} ms)`);
    }
    console.log(`target: peak RSS < 64 MB with four script jobs at once: ${four.peakMb < 64 ? 'met' : 'NOT met'} on the fresh cmd (${fmt(four.peakMb, 1)} MB); ` +
      `${overallPeak < 64 ? 'met' : 'NOT met'} over the whole run (${fmt(overallPeak, 1)} MB)`);
  } finally {
    bench.stop();
  }
  if (!ok) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`load benchmark failed: ${e.message}`);
  process.exitCode = 1;
  process.exit();
});
