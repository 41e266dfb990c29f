#!/usr/bin/env node
// End-to-end load benchmark of the `cmd` binary against a reference: the
// project's own job worker with default options and a handler that only
// completes the job (bench_empty_worker, bench/zeebe/empty_worker.cc).
//
// Starts every peer on loopback (redis-server with a project token, the
// MongoDB test server, test-gateway, the platform stand-in), one `cmd`, and
// the empty worker as a second process on a job type of its own, so the two
// never take each other's jobs. Each run measures, one after the other, a
// batch of the empty worker and then a batch of each `cmd` scenario, and
// divides `cmd`'s figures by the empty worker's figures of the same run: the
// machine is shared, and only figures taken minutes apart under the same
// load compare. For each batch (a warm-up batch first, then N measured jobs):
//   - jobs per second, from the first activation to the last completion as
//     the gateway recorded them;
//   - p50/p99 latency from activation to completion (gateway records; the
//     worker holds up to 32 jobs while four run, so this includes the time a
//     job waits inside the process for a free handler thread);
//   - jobs per ActivateJobs call (the worker's pacing: it holds at most 32
//     jobs and asks again once 10 or fewer are left);
//   - CPU time of the process per job (utime+stime from /proc/<pid>/stat
//     around the measured batch, idle polling included);
//   - peak RSS of the process during the batch (VmHWM, reset through
//     /proc/<pid>/clear_refs before each batch), and how much the resident
//     set grew per job over the measured batch (VmRSS after minus before; a
//     steady growth run after run points at memory kept per job);
//   - for `cmd`: jobs/s and CPU per job divided by the empty worker's.
// The load average is printed at the start and the end of each run.
//
// The peers run on the same two cores, so a second table per run shows
// where the CPU of each batch went. Every process is sampled at the same two
// moments: just before the jobs are enqueued, and when the last of them is
// seen completed (before the gateway is asked for its records of them).
//   - worker, gw, stub, redis ms/job: utime+stime of the serving worker, the
//     test gateway, the platform stand-in and redis-server over the batch,
//     divided by its jobs. The gateway's share includes creating the jobs
//     and answering this script's polls; the stand-in's is next to nothing
//     for the empty worker, which never calls it;
//   - sum ms/job: worker + gw + stub + redis, what one job costs the machine;
//   - others ms/job: the idle worker (the one not serving the batch), the
//     MongoDB test server and this script;
//   - cores busy: the CPU of all those processes divided by the wall time
//     from enqueueing to the last completion as the gateway recorded it (the
//     idle wait until the poll notices is left out). Near the number of
//     CPUs (two here) means the batch was limited by the cores, not by
//     waiting. Only the processes started here count: other load on the
//     machine shows in the load average;
//   - for each `cmd` scenario, the CPU-bound ceiling: sum(empty)/sum(cmd).
//     When the cores are saturated, jobs/s is two cores divided by what a
//     job costs all processes together, so this is the jobs/s ratio that a
//     fully CPU-bound run reaches. The gateway's and the stand-in's shares of
//     a `cmd` job count against `cmd`'s throughput there: when the jobs/s
//     ratio sits near the ceiling, the run was limited by the two cores and
//     the peers' share bounds it; only lowering what a `cmd` job costs the
//     four processes together moves it.
//     The ratio strays from its ceiling by about how much more or less of
//     the cores the `cmd` batch got than the empty one (their cores busy):
//     above it, the empty batch left cores idle or lost them to other load.
// The kernel counts CPU time in clock ticks (10 ms here) per process, so the
// smaller shares (stub, redis) of a short batch are coarse, and cores busy
// can read a little above the number of CPUs.
//
// Four script jobs at once are measured first, on the fresh `cmd`, so that
// memory kept by earlier scenarios does not count against them.
//
// Last, the latency scenario: one job at a time (enqueue one, wait until it
// is completed, repeat), p50/p99 activation-to-completion for the empty
// worker and for `cmd` with default settings; with --stream, also for a
// second `cmd` started with the override WORKER.STREAMENABLED=true and an
// empty worker started with --stream. A `cmd` that refuses the setting at
// start-up, or an empty worker built without it, is reported as such and the
// run goes on.
//
// Every measured `cmd` job must complete and reach the driver stand-in once,
// and every empty-worker job must complete, or the scenario is reported as
// failed.
//
// With --ledger, `cmd` runs with the command ledger on (Ledger.Enabled), so
// its figures show what the ledger's Redis round trips cost against a run
// without it.
//
// Usage: node bench/e2e/load.js BUILD_DIR [--jobs N] [--warmup N] [--runs N]
//            [--latency-jobs N] [--stream] [--ledger]
//            [--only plain|placeholders|script|latency]
// BUILD_DIR must hold cmd, test-gateway, platform-stub and bench_empty_worker
// (scripts/bench builds them all).
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root, sleep, http, startPeers, startCmd, stopAll } = require('../../tests/support/peers.js');
const { cpuMs, statusField } = require('../proc.js');

const JOB_TYPE = 'system-command';
// The empty worker's own job type; a second `cmd` (streaming) gets its own too.
const EMPTY_JOB_TYPE = 'bench-empty';
const STREAM_JOB_TYPE = 'system-command-stream';
const EMPTY_STREAM_JOB_TYPE = 'bench-empty-stream';
const PROJECT = 'demo';

const ONLY = ['plain', 'placeholders', 'script', 'latency'];

function parseArgs(argv) {
  const opts = {
    build: path.join(root, 'build'),
    jobs: 2000,
    warmup: 200,
    runs: 2,
    latencyJobs: 200,
    stream: false,
    only: null,
  };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--jobs') opts.jobs = Number(argv[++i]);
    else if (a === '--warmup') opts.warmup = Number(argv[++i]);
    else if (a === '--runs') opts.runs = Number(argv[++i]);
    else if (a === '--latency-jobs') opts.latencyJobs = Number(argv[++i]);
    else if (a === '--stream') opts.stream = true;
    else if (a === '--ledger') opts.ledger = true;
    else if (a === '--only') opts.only = argv[++i];
    else if (!a.startsWith('--')) opts.build = path.resolve(a);
    else throw new Error(`unknown option ${a}`);
  }
  for (const [k, name] of [['jobs', 'jobs'], ['warmup', 'warmup'], ['runs', 'runs'], ['latencyJobs', 'latency-jobs']]) {
    if (!Number.isInteger(opts[k]) || opts[k] < (k === 'warmup' ? 0 : 1)) throw new Error(`--${name} needs a whole number`);
  }
  if (opts.only !== null && !ONLY.includes(opts.only)) throw new Error(`--only takes one of ${ONLY.join(', ')}`);
  return opts;
}


// CPU time of each process in pids and of this script, and the wall-clock
// time (ms since the epoch, as the gateway records times) they were read at.
function cpuSnapshot(pids) {
  const at = Date.now();
  const cpu = {};
  for (const [name, pid] of Object.entries(pids)) cpu[name] = cpuMs(pid);
  const own = process.cpuUsage();
  cpu.driver = (own.user + own.system) / 1000;
  return { at, cpu };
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

const loadAverage = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

const node = [{ id: 'pump-1', name: 'Pump 1' }];
const tenVars = {};
const tenParams = {};
for (let i = 0; i < 10; i++) {
  tenVars[`v${i}`] = i % 2 ? `text-${i}` : i * 100;
  tenParams[`p${i}`] = `\${v${i}}`;
}

const PLAIN = {
  config: { commandType: 'node', name: 'start', node, params: { speed: 1450 } },
  variables: { '#project': PROJECT },
};

const SCENARIOS = [
  {
    name: 'plain',
    title: '(a) plain node command',
    config: PLAIN.config,
    variables: PLAIN.variables,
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

// The reference batch carries the plain scenario's job, so the gateway sends
// the same bytes; the empty handler reads none of it.
const EMPTY = { name: 'empty', title: '(0) empty worker (reference)', config: PLAIN.config, variables: PLAIN.variables };

const DRIVER_RULES = [{ method: 'POST', path: '/driver/driver/*', status: 200, body: { code: 0, message: 'command accepted' } }];

// configs/local.yaml with a Worker section: an environment override only
// applies to a key the file holds, and local.yaml has none, so without this
// WORKER.STREAMENABLED would be ignored and the streaming figures would be
// those of the default worker.
// With ledger, `cmd` runs with the command ledger on (its Redis is the one
// that holds the tokens).
function benchConfig(work, ledger) {
  const local = fs.readFileSync(path.join(root, 'configs/local.yaml'), 'utf8');
  if (/^(worker|ledger)\s*:/im.test(local)) {
    throw new Error('configs/local.yaml now has a worker or ledger section: make sure it holds streamEnabled and drop benchConfig');
  }
  const file = path.join(work, 'bench.yaml');
  fs.writeFileSync(file, `${local}\nworker:\n  streamEnabled: false\n${ledger ? 'ledger:\n  enabled: true\n' : ''}`);
  return file;
}

// Starts bench_empty_worker and resolves once it is ready with
// { child, refused }: refused holds its message when it exited with status 2
// (an option this build does not have).
function startEmptyWorker(build, grpcPort, jobType, flags) {
  const bin = path.join(build, 'bench/zeebe/bench_empty_worker');
  if (!fs.existsSync(bin)) throw new Error(`${bin} is missing: build it with ninja -C ${build} bench_empty_worker`);
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [`127.0.0.1:${grpcPort}`, jobType, ...flags], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('bench_empty_worker did not start in time')), 20000);
    child.stdout.on('data', (d) => {
      out += d.toString();
      if (/^ready$/m.test(out)) {
        clearTimeout(timer);
        resolve({ child, refused: null });
      }
    });
    child.stderr.on('data', (d) => {
      err += d.toString();
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 2) resolve({ child, refused: err.trim() });
      else reject(new Error(`bench_empty_worker exited early (status ${code}, signal ${signal}): ${err.trim()}`));
    });
  });
}

class Bench {
  constructor(opts) {
    this.opts = opts;
    this.own = [];
  }

  async startPeers() {
    const build = this.opts.build;
    this.peers = await startPeers(build, PROJECT, 'syscmd-load-');
    this.gw = this.peers.gatewayHttp;
    this.stub = this.peers.stubPort;
    this.conf = benchConfig(this.peers.work, this.opts.ledger);
    await this.resetStub(DRIVER_RULES);
    // Info level: a debug line per job would make the benchmark measure logging.
    const { cmd, logPath } = await startCmd(build, this.peers, { 'LOG.LEVEL': '4' }, this.conf);
    this.cmd = cmd;
    this.logPath = logPath;
    this.mustKeepRunning(cmd, `cmd exited during the benchmark; log: ${logPath}`);
    this.startupPeakKb = statusField(cmd.pid, 'VmHWM');

    const empty = await startEmptyWorker(build, this.peers.grpcPort, EMPTY_JOB_TYPE, []);
    if (empty.refused) throw new Error(`bench_empty_worker refused to start: ${empty.refused}`);
    this.own.push(empty.child);
    this.empty = empty.child;
    this.mustKeepRunning(this.empty, 'bench_empty_worker exited during the benchmark');
  }

  mustKeepRunning(child, what) {
    child.on('exit', (code, signal) => {
      if (this.stopping) return;
      console.error(`${what} (status ${code}, signal ${signal})`);
      this.stop();
      process.exit(1);
    });
  }

  async resetStub(rules) {
    await http('POST', this.stub, '/__control/reset');
    await http('POST', this.stub, '/__control/rules', rules);
  }

  order(s, type) {
    return {
      type,
      bpmnProcessId: 'load',
      elementId: `Task_${s.name}`,
      customHeaders: { config: JSON.stringify(s.config) },
      variables: s.variables,
      retries: 1,
    };
  }

  // Enqueues count alike jobs and waits until none is left activatable or
  // activated; returns the gateway's records of them. atEnd, if given, is
  // called each time the last job is seen done, before the records are
  // fetched: its last call marks the end of the batch.
  async runJobs(s, type, count, atEnd) {
    const reply = await http('POST', this.gw, '/jobs', Object.assign(this.order(s, type), { count }));
    const keys = new Set((reply.keys || [reply.key]).map(String));
    const last = [...keys].pop();
    const deadline = Date.now() + 600000;
    for (;;) {
      if (Date.now() > deadline) throw new Error(`${s.name}: jobs still open after 10 minutes`);
      await sleep(100);
      const j = await http('GET', this.gw, `/jobs/${last}`);
      if (j.state === 'activatable' || j.state === 'activated') continue;
      if (atEnd) atEnd();
      const all = (await http('GET', this.gw, '/jobs')).filter((x) => keys.has(String(x.key)));
      if (all.every((x) => x.state !== 'activatable' && x.state !== 'activated')) return all;
    }
  }

  // What the driver stand-in received against what the jobs should have sent.
  async driverProblems(s, count) {
    const problems = [];
    const requests = await http('GET', this.stub, '/__control/requests');
    const driverCalls = requests.filter((r) => r.path.startsWith('/driver/'));
    if (driverCalls.length !== count) problems.push(`${driverCalls.length} driver requests for ${count} jobs`);
    if (driverCalls.length && !driverCalls[0].body.includes(s.expect)) problems.push(`driver body lacks ${s.expect}: ${driverCalls[0].body}`);
    return problems;
  }

  // One batch of scenario s, served by the process pid on job type type.
  // driver: whether the jobs reach the driver stand-in (cmd) or not (the
  // empty worker).
  async scenario(s, type, pid, driver) {
    const { warmup, jobs: count } = this.opts;
    await http('POST', this.gw, '/reset');
    await this.resetStub(DRIVER_RULES);
    if (warmup > 0) await this.runJobs(s, type, warmup);
    await http('POST', this.gw, '/reset');
    await this.resetStub(DRIVER_RULES);

    // The worker not serving this batch idles meanwhile; it is sampled too.
    const pids = Object.assign({ worker: pid, idle: pid === this.cmd.pid ? this.empty.pid : this.cmd.pid }, this.peers.pids);
    resetPeakRss(pid);
    const rss0 = statusField(pid, 'VmRSS');
    const before = cpuSnapshot(pids);
    let after = null;
    const jobs = await this.runJobs(s, type, count, () => {
      after = cpuSnapshot(pids);
    });
    const peakKb = statusField(pid, 'VmHWM');
    const rss1 = statusField(pid, 'VmRSS');

    const completed = jobs.filter((j) => j.state === 'completed' && j.activatedAt != null && j.completedAt != null);
    const problems = [];
    if (completed.length !== jobs.length) {
      const failed = jobs.find((j) => j.state !== 'completed');
      problems.push(`${jobs.length - completed.length} of ${jobs.length} jobs not completed` +
        (failed && failed.failures.length ? ` (e.g. "${failed.failures[failed.failures.length - 1].errorMessage}")` : ''));
    }
    if (driver) problems.push(...(await this.driverProblems(s, jobs.length)));

    // Which ActivateJobs call handed out each job: how the worker paces itself.
    const calls = new Set(jobs.map((j) => (j.activations.length ? j.activations[j.activations.length - 1].request : -1)));
    const lat = completed.map((j) => j.completedAt - j.activatedAt).sort((a, b) => a - b);
    const first = Math.min(...completed.map((j) => j.activatedAt));
    const lastDone = Math.max(...completed.map((j) => j.completedAt));
    const cpuOf = (name) => after.cpu[name] - before.cpu[name];
    const allCpu = Object.keys(before.cpu).reduce((sum, name) => sum + cpuOf(name), 0);
    const share = { worker: cpuOf('worker'), gw: cpuOf('gateway'), stub: cpuOf('stub'), redis: cpuOf('redis') };
    const sumCpu = share.worker + share.gw + share.stub + share.redis;
    const wallEnd = Number.isFinite(lastDone) && lastDone > before.at ? lastDone : after.at;
    return {
      jobs: jobs.length,
      perSecond: completed.length / ((lastDone - first) / 1000),
      p50: percentile(lat, 50),
      p99: percentile(lat, 99),
      cpuPerJob: share.worker / jobs.length,
      gwPerJob: share.gw / jobs.length,
      stubPerJob: share.stub / jobs.length,
      redisPerJob: share.redis / jobs.length,
      sumPerJob: sumCpu / jobs.length,
      othersPerJob: (allCpu - sumCpu) / jobs.length,
      coresBusy: allCpu / (wallEnd - before.at),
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
    const jobs = await this.runJobs(s, JOB_TYPE, 4);
    const peakKb = statusField(pid, 'VmHWM');
    await this.resetStub(DRIVER_RULES);
    const allDone = jobs.every((j) => j.state === 'completed');
    // Overlap: every job was activated before the first one completed.
    const together = allDone && Math.max(...jobs.map((j) => j.activatedAt)) < Math.min(...jobs.map((j) => j.completedAt));
    return { peakMb: peakKb / 1024, together, allDone };
  }

  // One job at a time on job type type, served by child: enqueue one, wait
  // until the gateway has it completed, repeat. A few unmeasured jobs first
  // open the connections. Returns the activation-to-completion latencies.
  async oneAtATime(type, child, driver) {
    const s = SCENARIOS[0];
    const count = this.opts.latencyJobs;
    const warmup = Math.min(10, this.opts.warmup);
    await http('POST', this.gw, '/reset');
    await this.resetStub(DRIVER_RULES);
    const problems = [];
    const lat = [];
    for (let i = 0; i < warmup + count; i++) {
      if (i === warmup) await this.resetStub(DRIVER_RULES);
      const { key } = await http('POST', this.gw, '/jobs', this.order(s, type));
      const deadline = Date.now() + 10000;
      let j;
      for (;;) {
        // A short pause: the poll competes for the same two CPUs.
        await sleep(2);
        j = await http('GET', this.gw, `/jobs/${key}`);
        if (j.state !== 'activatable' && j.state !== 'activated') break;
        if (child.exitCode !== null || child.signalCode !== null) {
          problems.push(`the process exited (status ${child.exitCode}, signal ${child.signalCode}) with job ${key} open`);
          return { lat, problems };
        }
        if (Date.now() > deadline) {
          problems.push(`job ${key} still ${j.state} after 10 s`);
          return { lat, problems };
        }
      }
      if (j.state !== 'completed') {
        problems.push(`job ${key} ended ${j.state}` + (j.failures && j.failures.length ? ` ("${j.failures[j.failures.length - 1].errorMessage}")` : ''));
        return { lat, problems };
      }
      if (i >= warmup) lat.push(j.completedAt - j.activatedAt);
    }
    if (driver) problems.push(...(await this.driverProblems(s, count)));
    lat.sort((a, b) => a - b);
    return { lat, problems };
  }

  // A second `cmd` with streaming turned on through the environment, on its
  // own job type and log. Returns { cmd } or { refused: the reason }.
  async startStreamingCmd() {
    const work = path.join(this.peers.work, 'stream');
    fs.mkdirSync(work, { recursive: true });
    const env = { 'LOG.LEVEL': '4', FLOWTYPENAME: STREAM_JOB_TYPE, 'WORKER.STREAMENABLED': 'true' };
    try {
      const { cmd } = await startCmd(this.opts.build, Object.assign({}, this.peers, { work }), env, this.conf);
      return { cmd };
    } catch (e) {
      const log = fs.existsSync(path.join(work, 'cmd.log')) ? fs.readFileSync(path.join(work, 'cmd.log'), 'utf8') : '';
      const lines = log.split('\n').filter((l) => l.trim() !== '');
      const why = lines.find((l) => /streamenabled/i.test(l)) || lines[lines.length - 1] || e.message;
      return { refused: why.trim() };
    }
  }

  stop() {
    this.stopping = true;
    for (const c of this.own) {
      if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
    }
    stopAll();
  }
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

// "met" when every run's figure passes, else "NOT met"; with the figures by
// run. A run without a figure (its reference batch failed) leaves it open.
function verdict(figures, pass, d) {
  if (figures.length === 0) return 'not measured';
  const all = figures.map((f, i) => `run ${i + 1} ${fmt(f, d)}`).join(', ');
  if (!figures.every(Number.isFinite)) return `not measured in every run (${all})`;
  return `${figures.every(pass) ? 'met' : 'NOT met'} (${all})`;
}

async function throughput(bench, opts, ratios) {
  const header = `${'scenario'.padEnd(34)} ${'run'.padStart(3)} ${'jobs/s'.padStart(8)} ${'p50 ms'.padStart(8)} ${'p99 ms'.padStart(8)} ${'CPU ms/job'.padStart(10)} ${'peak RSS MB'.padStart(11)} ${'RSS +KB/job'.padStart(11)} ${'jobs/call'.padStart(9)} ${'jobs/s:ref'.padStart(10)} ${'CPU:ref'.padStart(8)}`;
  const cpuHeader = `${'scenario'.padEnd(34)} ${'run'.padStart(3)} ${'worker ms/job'.padStart(13)} ${'gw ms/job'.padStart(9)} ${'stub ms/job'.padStart(11)} ${'redis ms/job'.padStart(12)} ${'sum ms/job'.padStart(10)} ${'others ms/job'.padStart(13)} ${'cores busy'.padStart(10)} ${'jobs/s:ref'.padStart(10)} ${'CPU-bound ceiling'.padStart(17)}`;
  const scenarios = SCENARIOS.filter((x) => !opts.only || x.name === opts.only);
  let ok = true;
  let peak = 0;
  const plainCpu = [];
  for (let run = 1; run <= opts.runs; run++) {
    console.log(`run ${run}: load average at start ${loadAverage()}`);
    console.log(header);
    const row = (title, r, ratioJobs, ratioCpu) =>
      console.log(`${title.padEnd(34)} ${String(run).padStart(3)} ${fmt(r.perSecond, 0).padStart(8)} ${fmt(r.p50).padStart(8)} ${fmt(r.p99).padStart(8)} ${fmt(r.cpuPerJob, 3).padStart(10)} ${fmt(r.peakMb, 1).padStart(11)} ${fmt(r.growthKbPerJob, 1).padStart(11)} ${fmt(r.jobsPerCall, 1).padStart(9)} ${ratioJobs.padStart(10)} ${ratioCpu.padStart(8)}`);
    // The CPU table follows the main one, so that this stays whole.
    const cpuRows = [];
    const cpuRow = (title, r, ratioJobs, ceiling) =>
      cpuRows.push(`${title.padEnd(34)} ${String(run).padStart(3)} ${fmt(r.cpuPerJob, 3).padStart(13)} ${fmt(r.gwPerJob, 3).padStart(9)} ${fmt(r.stubPerJob, 3).padStart(11)} ${fmt(r.redisPerJob, 3).padStart(12)} ${fmt(r.sumPerJob, 3).padStart(10)} ${fmt(r.othersPerJob, 3).padStart(13)} ${fmt(r.coresBusy).padStart(10)} ${ratioJobs.padStart(10)} ${ceiling.padStart(17)}`);
    const problems = (r) => {
      for (const p of r.problems) {
        ok = false;
        console.log(`  FAILED: ${p}`);
      }
    };
    const ref = await bench.scenario(EMPTY, EMPTY_JOB_TYPE, bench.empty.pid, false);
    row(EMPTY.title, ref, '', '');
    cpuRow(EMPTY.title, ref, '', '');
    problems(ref);
    for (const s of scenarios) {
      const r = await bench.scenario(s, JOB_TYPE, bench.cmd.pid, true);
      peak = Math.max(peak, r.peakMb);
      if (s.name === 'plain') plainCpu.push(r.cpuPerJob);
      // No ratio against a reference batch that did not complete whole.
      const jobsRatio = ref.problems.length ? NaN : r.perSecond / ref.perSecond;
      const cpuRatio = ref.problems.length ? NaN : r.cpuPerJob / ref.cpuPerJob;
      const ceiling = ref.problems.length ? NaN : ref.sumPerJob / r.sumPerJob;
      ratios[s.name].jobs.push(jobsRatio);
      ratios[s.name].cpu.push(cpuRatio);
      ratios[s.name].ceiling.push(ceiling);
      row(s.title, r, fmt(jobsRatio), fmt(cpuRatio));
      cpuRow(s.title, r, fmt(jobsRatio), fmt(ceiling));
      problems(r);
    }
    console.log(`run ${run}: CPU per job of each process over the same batches; sum = worker + gw + stub + redis; ` +
      'others = the idle worker, the MongoDB test server and this script; cores busy = all of them / wall time');
    console.log(cpuHeader);
    for (const line of cpuRows) console.log(line);
    console.log(`run ${run}: load average at end ${loadAverage()}`);
  }
  return { ok, peak, plainCpu };
}

// p50/p99 of one-job-at-a-time latency for each process that should be
// measured; returns the streaming cmd's p50 (NaN when not measured) and the
// reason it was not.
async function latency(bench, opts) {
  console.log(`latency, one job at a time (${opts.latencyJobs} jobs each), activation to completion as the gateway recorded it:`);
  console.log(`  load average at start ${loadAverage()}`);
  let ok = true;
  const show = (title, { lat, problems }) => {
    console.log(`  ${title.padEnd(40)} p50 ${fmt(percentile(lat, 50)).padStart(7)} ms   p99 ${fmt(percentile(lat, 99)).padStart(7)} ms`);
    for (const p of problems) {
      ok = false;
      console.log(`    FAILED: ${p}`);
    }
    return problems.length ? NaN : percentile(lat, 50);
  };
  show('empty worker, default options', await bench.oneAtATime(EMPTY_JOB_TYPE, bench.empty, false));
  show('cmd, default settings', await bench.oneAtATime(JOB_TYPE, bench.cmd, true));
  let streamP50 = NaN;
  let streamNote = 'not measured (pass --stream)';
  if (opts.stream) {
    const emptyStream = await startEmptyWorker(opts.build, bench.peers.grpcPort, EMPTY_STREAM_JOB_TYPE, ['--stream']);
    if (emptyStream.refused) {
      console.log(`  ${'empty worker, --stream'.padEnd(40)} not measured: ${emptyStream.refused}`);
    } else {
      bench.own.push(emptyStream.child);
      show('empty worker, --stream', await bench.oneAtATime(EMPTY_STREAM_JOB_TYPE, emptyStream.child, false));
      emptyStream.child.kill('SIGTERM');
    }
    const streaming = await bench.startStreamingCmd();
    if (streaming.refused) {
      streamNote = `not measured: cmd refused WORKER.STREAMENABLED=true at start-up: ${streaming.refused}`;
      console.log(`  ${'cmd, WORKER.STREAMENABLED=true'.padEnd(40)} not measured: cmd refused the setting at start-up:`);
      console.log(`    ${streaming.refused}`);
    } else {
      streamP50 = show('cmd, WORKER.STREAMENABLED=true', await bench.oneAtATime(STREAM_JOB_TYPE, streaming.cmd, true));
      streamNote = Number.isFinite(streamP50) ? `${streamP50 < 2 ? 'met' : 'NOT met'} (${fmt(streamP50)} ms)` : 'not measured: the scenario failed';
    }
  }
  console.log(`  load average at end ${loadAverage()}`);
  return { ok, streamNote };
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const bench = new Bench(opts);
  let ok = true;
  process.on('SIGINT', () => {
    bench.stop();
    process.exit(130);
  });
  try {
    await bench.startPeers();
    console.log(`end-to-end load: ${opts.jobs} jobs per scenario after ${opts.warmup} warm-up jobs, ${opts.runs} runs; ` +
      `latency: ${opts.latencyJobs} jobs one at a time${opts.stream ? ', with streaming' : ''}`);
    console.log(`host: ${os.cpus().length} CPUs (${os.cpus()[0].model}), load average at start ${loadAverage()}`);
    console.log(`cmd pid ${bench.cmd.pid}, peak RSS after start-up ${fmt(bench.startupPeakKb / 1024, 1)} MB; ` +
      `empty worker pid ${bench.empty.pid} on job type ${EMPTY_JOB_TYPE}`);
    const four = await bench.fourScriptsAtOnce();
    console.log(`four script jobs at once on the fresh cmd: peak RSS ${fmt(four.peakMb, 1)} MB` +
      (four.together ? ' (all four activated before the first completed)' : ' (the four did not overlap)'));
    if (!four.allDone) {
      ok = false;
      console.log('  FAILED: not every script job completed');
    }

    const ratios = Object.fromEntries(SCENARIOS.map((s) => [s.name, { jobs: [], cpu: [], ceiling: [] }]));
    let overallPeak = Math.max(bench.startupPeakKb / 1024, four.peakMb);
    let plainCpu = [];
    if (opts.only !== 'latency') {
      const t = await throughput(bench, opts, ratios);
      ok = ok && t.ok;
      overallPeak = Math.max(overallPeak, t.peak);
      plainCpu = t.plainCpu;
    }
    let streamNote = 'not measured (--only)';
    if (!opts.only || opts.only === 'latency') {
      const l = await latency(bench, opts);
      ok = ok && l.ok;
      streamNote = l.streamNote;
    }

    console.log(`peak RSS of cmd over the whole run: ${fmt(overallPeak, 1)} MB`);
    console.log('targets (cmd against the empty worker of the same run):');
    for (const name of ['plain', 'placeholders']) {
      console.log(`  ${name}: jobs/s >= 0.8 x the empty worker's: ${verdict(ratios[name].jobs, (x) => x >= 0.8)}`);
    }
    console.log(`  script: jobs/s >= 0.5 x the empty worker's: ${verdict(ratios.script.jobs, (x) => x >= 0.5)}`);
    console.log(`  plain: CPU per job <= 1.3 x the empty worker's: ${verdict(ratios.plain.cpu, (x) => x <= 1.3)}`);
    console.log(`  p50 latency one job at a time with streaming < 2 ms: ${streamNote}`);
    console.log(`  peak RSS < 64 MB with four script jobs at once: ${four.peakMb < 64 ? 'met' : 'NOT met'} on the fresh cmd (${fmt(four.peakMb, 1)} MB); ` +
      `${overallPeak < 64 ? 'met' : 'NOT met'} over the whole run (${fmt(overallPeak, 1)} MB)`);
    console.log(`  CPU per plain job < 1 ms (absolute): ${verdict(plainCpu, (x) => x < 1, 3)}`);
    const measured = SCENARIOS.filter((s) => ratios[s.name].jobs.length > 0);
    if (measured.length) {
      console.log('jobs/s ratio against its CPU-bound ceiling, sum(empty)/sum(cmd) of worker + gw + stub + redis CPU per job ' +
        '(a ratio near its ceiling means the cores, with the peers\' share, set it):');
      for (const s of measured) {
        const byRun = ratios[s.name].jobs.map((x, i) => `run ${i + 1} ${fmt(x)} of ${fmt(ratios[s.name].ceiling[i])}`);
        console.log(`  ${s.name}: ${byRun.join(', ')}`);
      }
    }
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
