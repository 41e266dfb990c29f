#!/usr/bin/env node
// Soak benchmark of the `cmd` binary: N minutes of steady mixed load against
// the stand-in peers (tests/support/peers.js), with a gateway crash and a
// Redis crash in the middle, watching whether the process keeps anything per
// job (memory, descriptors, threads) and whether every job ends exactly once.
//
// The load, at --rate jobs per second in 100 ms ticks: the three node
// configurations of bench/e2e/load.js (plain, ten placeholders, a script
// fragment) in turn, and across them the device each job commands: one in
// twenty a device whose driver answers 500 (those jobs fail on every attempt
// and end in an incident once their retries are spent), one in twenty a
// device whose driver answers after --slow-ms, the rest a device that
// answers at once. Jobs carry three retries and `cmd` runs with a retry
// back-off of one second, so a short outage costs an attempt, not the job.
//
// The crashes (SIGKILL, then a new process on the same port):
//   - the test gateway at 35 % of the run. Its jobs live only in its memory,
//     where the engine would have kept them, so the script stands in for
//     that: it first makes the gateway refuse every further command and
//     activation (the way a gateway going down answers UNAVAILABLE), takes
//     its records of every job, and kills it. The new gateway hands out keys
//     from the same start, so jobs of a type nobody serves first take every
//     key the old one had used (an acknowledgement `cmd` still sends for an
//     old job must not meet a new job of ours); then the jobs that were
//     still open are enqueued again with the retries they had left, as the
//     engine would offer them again, and the load goes on.
//   - redis-server at 65 % of the run. It keeps no data on disk, so the
//     project's token is written back as soon as it answers.
//
// Every --sample-seconds it records `cmd`'s VmRSS, open descriptors
// (/proc/<pid>/fd), threads (Threads in /proc/<pid>/status), CPU time
// (utime+stime) and the jobs ended so far (the gateway's records of each job
// the script enqueued, read back per job once it is due), prints the row and
// writes every row to <run dir>/soak.csv.
//
// At the end, with enqueueing stopped and every job ended (or a minute
// passed), it compares the gateway's full records of both gateway processes
// with what it enqueued. It fails (exit status 1) when a job is missing from
// them or one it did not enqueue appears, when one is left activatable or
// activated, when a job (counted across the redelivery) ended other than
// exactly once or was completed twice, when a job's state changed after it
// had been seen ended, or when `cmd` exited. It reports the resident-memory
// slope per 100,000 jobs ended, a least-squares fit of VmRSS over jobs ended
// on the samples after the warm-up (goal: under 1 MB); the goal is reported,
// not enforced, since it is a measurement.
//
// It is a benchmark, not a test: it takes minutes and loads the machine.
//
// Usage: node bench/soak/soak.js [BUILD_DIR] [--minutes N] [--rate JOBS_PER_S]
//            [--sample-seconds N] [--warmup-seconds N] [--slow-ms N]
// BUILD_DIR (default build) must hold cmd, test-gateway and platform-stub:
//   cmake --build build --target cmd test-gateway platform-stub
'use strict';

const { execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { root, sleep, http, start, startPeers, startCmd, stopAll } = require('../../tests/support/peers.js');
const { cpuMs, statusField } = require('../proc.js');

const JOB_TYPE = 'system-command';
const PROJECT = 'demo';
const RETRIES = 3;
const RETRY_BACKOFF_MS = 1000;
const TERMINAL = new Set(['completed', 'incident', 'error_thrown']);
// Never served: they only move the restarted gateway's keys on.
const FILLER_TYPE = 'soak-key-filler';

function parseArgs(argv) {
  const opts = { build: path.join(root, 'build'), minutes: 10, rate: 100, sampleSeconds: 5, warmupSeconds: null, slowMs: 300 };
  const numeric = { '--minutes': 'minutes', '--rate': 'rate', '--sample-seconds': 'sampleSeconds', '--warmup-seconds': 'warmupSeconds', '--slow-ms': 'slowMs' };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (numeric[a]) opts[numeric[a]] = Number(argv[++i]);
    else if (!a.startsWith('--')) opts.build = path.resolve(a);
    else throw new Error(`unknown option ${a}`);
  }
  for (const [flag, k] of Object.entries(numeric)) {
    if (opts[k] !== null && !(Number.isFinite(opts[k]) && opts[k] > 0)) throw new Error(`${flag} needs a positive number`);
  }
  // Start-up and the first connections dominate the first minute.
  if (opts.warmupSeconds === null) opts.warmupSeconds = Math.min(60, opts.minutes * 60 * 0.2);
  return opts;
}

const fmt = (x, d = 2) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

// The node configurations of bench/e2e/load.js, with the device left open.
const tenVars = {};
const tenParams = {};
for (let i = 0; i < 10; i++) {
  tenVars[`v${i}`] = i % 2 ? `text-${i}` : i * 100;
  tenParams[`p${i}`] = `\${v${i}}`;
}
const SCENARIOS = [
  { name: 'plain', config: { commandType: 'node', name: 'start', params: { speed: 1450 } }, variables: { '#project': PROJECT } },
  { name: 'placeholders', config: { commandType: 'node', name: 'start', params: tenParams }, variables: Object.assign({ '#project': PROJECT }, tenVars) },
  { name: 'script', config: { commandType: 'node', name: 'start', params: { x: '{#${a}*2#}' } }, variables: { '#project': PROJECT, a: 21 } },
];

const DEVICES = {
  normal: { id: 'pump-1', name: 'Pump 1' },
  slow: { id: 'pump-slow', name: 'Slow pump' },
  failing: { id: 'pump-failing', name: 'Failing pump' },
};

// Job n of the run: 5 % failing, 5 % slow, and the scenarios in turn (3 and
// 20 share no factor, so every scenario meets every device).
function pick(n) {
  const device = n % 20 === 0 ? 'failing' : n % 20 === 10 ? 'slow' : 'normal';
  return { scenario: SCENARIOS[n % 3], device };
}

function driverRules(slowMs) {
  return [
    { method: 'POST', path: `/driver/driver/${DEVICES.failing.id}/*`, status: 500, body: { code: 500, message: 'driver fault' } },
    { method: 'POST', path: `/driver/driver/${DEVICES.slow.id}/*`, status: 200, delayMs: slowMs, body: { code: 0, message: 'command accepted' } },
    { method: 'POST', path: '/driver/driver/*', status: 200, body: { code: 0, message: 'command accepted' } },
  ];
}

function order(scenario, device) {
  const config = Object.assign({}, scenario.config, { node: [DEVICES[device]] });
  return {
    type: JOB_TYPE,
    bpmnProcessId: 'soak',
    elementId: `Task_${scenario.name}`,
    customHeaders: { config: JSON.stringify(config) },
    variables: scenario.variables,
    retries: RETRIES,
  };
}

// configs/local.yaml with the worker settings the soak relies on (an
// environment override only applies to a key the file holds).
function soakConfig(work) {
  const local = fs.readFileSync(path.join(root, 'configs/local.yaml'), 'utf8');
  if (/^worker\s*:/im.test(local)) throw new Error('configs/local.yaml now has a worker section: merge the soak settings into it');
  const file = path.join(work, 'soak.yaml');
  fs.writeFileSync(file, `${local}\nworker:\n  retryBackoff: ${RETRY_BACKOFF_MS}\n`);
  return file;
}

// Runs fn over items with at most limit calls at once.
async function eachLimit(items, limit, fn) {
  let next = 0;
  const lanes = Array.from({ length: Math.min(limit, items.length) }, async () => {
    while (next < items.length) await fn(items[next++]);
  });
  await Promise.all(lanes);
}

// Least-squares slope and intercept of y over x.
function fitLine(points) {
  const n = points.length;
  if (n < 3) return null;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  let sxx = 0;
  let sxy = 0;
  for (const p of points) {
    sxx += (p.x - mx) * (p.x - mx);
    sxy += (p.x - mx) * (p.y - my);
  }
  if (sxx === 0) return null;
  return { slope: sxy / sxx, intercept: my - (sxy / sxx) * mx };
}

class Soak {
  constructor(opts) {
    this.opts = opts;
    this.problems = [];
    this.events = [];
    // Every job enqueued, by "<gateway process>:<key>": { origin, device,
    // scenario, gen, key }. origin names the job across a redelivery: the id
    // it was first enqueued under.
    this.jobs = new Map();
    // Ids not yet seen ended, oldest first: { gen, key, next (ms) }.
    this.open = new Map();
    // What the per-job reads saw when the job had ended: id -> state.
    this.seenEnded = new Map();
    this.ended = 0;
    this.enqueued = 0;
    this.gen = 1;
    this.paused = false;
    this.stopEnqueue = false;
    this.samples = [];
    this.fillers = new Set();  // keys of the filler jobs, in gateway 2
    this.busy = { enqueue: false, poll: false };
  }

  async startPeers() {
    const build = this.opts.build;
    this.peers = await startPeers(build, PROJECT, 'syscmd-soak-');
    this.work = this.peers.work;
    this.gw = this.peers.gatewayHttp;
    this.stub = this.peers.stubPort;
    await http('POST', this.stub, '/__control/rules', driverRules(this.opts.slowMs));
    // A token this close to its expiry is never served from `cmd`'s cache,
    // so every job reads it from Redis, as when the platform renews tokens
    // often; with the day-long token of peers.js the process reads Redis
    // once and the Redis crash would pass unseen.
    const token = JSON.parse(execFileSync('redis-cli', ['-p', String(this.peers.redisPort), 'HGET', 'authToken', PROJECT]).toString());
    token.expiresAt = Math.floor(Date.now() / 1000);
    this.token = JSON.stringify(token);
    execFileSync('redis-cli', ['-p', String(this.peers.redisPort), 'HSET', 'authToken', PROJECT, this.token]);
    const conf = soakConfig(this.work);
    // Info level: the failing device's jobs still log an error line each.
    const { cmd, logPath } = await startCmd(build, this.peers, { 'LOG.LEVEL': '4' }, conf);
    this.cmd = cmd;
    this.logPath = logPath;
    cmd.on('exit', (code, signal) => {
      if (this.stopping) return;
      this.cmdExit = `cmd exited during the soak (status ${code}, signal ${signal}); log: ${logPath}`;
      console.error(this.cmdExit);
    });
  }

  cmdAlive() {
    return this.cmd.exitCode === null && this.cmd.signalCode === null;
  }

  event(text) {
    const t = (Date.now() - this.t0) / 1000;
    this.events.push({ t, text });
    this.pendingEvent = this.pendingEvent ? `${this.pendingEvent}; ${text}` : text;
    console.log(`  [${fmt(t, 1)} s] ${text}`);
  }

  register(gen, key, origin, device, scenario) {
    const id = `${gen}:${key}`;
    this.jobs.set(id, { origin: origin || id, device, scenario, gen, key: String(key) });
    this.open.set(id, { gen, key: String(key), next: Date.now() + 1000 });
    return id;
  }

  // The enqueue loop: the jobs due by the rate, grouped into one call per
  // scenario and device. Time spent paused is not made up afterwards.
  async enqueueLoop() {
    let budget = 0;
    let n = 0;
    let last = Date.now();
    while (!this.stopEnqueue) {
      await sleep(100);
      const now = Date.now();
      const dt = (now - last) / 1000;
      last = now;
      if (this.paused || this.stopEnqueue) continue;
      this.busy.enqueue = true;
      try {
        budget += dt * this.opts.rate;
        const groups = new Map();
        for (; budget >= 1; budget--, n++) {
          const { scenario, device } = pick(n);
          const k = `${scenario.name}/${device}`;
          if (!groups.has(k)) groups.set(k, { scenario, device, count: 0 });
          groups.get(k).count++;
        }
        for (const g of groups.values()) {
          const reply = await http('POST', this.gw, '/jobs', Object.assign(order(g.scenario, g.device), { count: g.count }));
          for (const key of reply.keys) this.register(this.gen, key, null, g.device, g.scenario.name);
          this.enqueued += g.count;
        }
      } finally {
        this.busy.enqueue = false;
      }
    }
  }

  // Reads back each open job once it is due, until it has ended.
  async pollLoop() {
    while (!this.stopPolling) {
      await sleep(200);
      if (this.paused) continue;
      this.busy.poll = true;
      const now = Date.now();
      const due = [];
      for (const [id, j] of this.open) {
        if (j.next <= now) due.push(id);
        if (due.length >= 2000) break;
      }
      await this.readBack(due).finally(() => {
        this.busy.poll = false;
      });
    }
  }

  // Reads the jobs named in due once each; the ended ones leave open.
  readBack(due) {
    return eachLimit(due, 8, async (id) => {
      const j = this.open.get(id);
      if (!j || j.gen !== this.gen) return;
      let rec;
      try {
        rec = await http('GET', this.gw, `/jobs/${j.key}`);
      } catch (e) {
        if (/HTTP 404/.test(e.message)) {
          this.problems.push(`job ${id} is unknown to the gateway that took it`);
          this.open.delete(id);
        } else {
          j.next = Date.now() + 500;
        }
        return;
      }
      if (TERMINAL.has(rec.state)) {
        this.open.delete(id);
        this.seenEnded.set(id, rec.state);
        this.ended++;
      } else {
        j.next = Date.now() + 500;
      }
    });
  }

  async idle() {
    while (this.busy.enqueue || this.busy.poll) await sleep(10);
  }

  sample() {
    const pid = this.cmd.pid;
    if (!this.cmdAlive()) return;
    let fds = NaN;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    } catch {}
    const s = {
      t: (Date.now() - this.t0) / 1000,
      enqueued: this.enqueued,
      ended: this.ended,
      open: this.open.size,
      rssKb: statusField(pid, 'VmRSS'),
      fds,
      threads: statusField(pid, 'Threads'),
      cpuMs: cpuMs(pid),
      load1: os.loadavg()[0],
      event: this.pendingEvent || '',
    };
    this.pendingEvent = '';
    const prev = this.samples[this.samples.length - 1];
    s.jobsPerS = prev ? (s.ended - prev.ended) / (s.t - prev.t) : NaN;
    s.cpuPerJob = prev && s.ended > prev.ended ? (s.cpuMs - prev.cpuMs) / (s.ended - prev.ended) : NaN;
    this.samples.push(s);
    const row = [fmt(s.t, 0).padStart(6), String(s.ended).padStart(8), fmt(s.jobsPerS, 0).padStart(7), String(s.open).padStart(6),
      fmt(s.rssKb / 1024, 1).padStart(8), String(s.fds).padStart(5), String(s.threads).padStart(7), fmt(s.cpuPerJob, 3).padStart(10),
      fmt(s.load1).padStart(6)].join(' ');
    console.log(`${row}${s.event ? `  ${s.event}` : ''}`);
  }

  async restartGateway() {
    this.paused = true;
    await this.idle();
    const gw = this.gw;
    await http('POST', gw, '/faults/activations', { count: 1000000 });
    await http('POST', gw, '/faults/commands', { command: 'complete', count: 1000000 });
    await http('POST', gw, '/faults/commands', { command: 'fail', count: 1000000 });
    // Calls past their fault check when it was set finish first.
    await sleep(300);
    this.listings = { 1: await http('GET', gw, '/jobs') };
    const pid = this.peers.pids.gateway;
    process.kill(pid, 'SIGKILL');
    await waitGone(pid);
    this.event(`gateway killed (${this.listings[1].length} jobs in its records)`);

    // Jobs of the old gateway end here: as it recorded them, or redelivered.
    const redeliver = [];
    for (const rec of this.listings[1]) {
      const id = `1:${rec.key}`;
      if (!this.jobs.has(id)) continue;
      if (TERMINAL.has(rec.state)) {
        if (this.open.delete(id)) this.ended++;
      } else {
        this.open.delete(id);
        redeliver.push(rec);
      }
    }
    for (const id of this.open.keys()) {
      // Missing from the listing; the final check reports it.
      if (id.startsWith('1:')) this.open.delete(id);
    }

    const bin = path.join(this.opts.build, 'tests/support/test_gateway/test-gateway');
    const args = ['--grpc-port', String(this.peers.grpcPort), '--http-port', String(gw)];
    const restarted = Date.now();
    let m = null;
    for (let i = 0; !m; i++) {
      try {
        m = await start('test-gateway', bin, args, /grpc=(\d+) http=(\d+)/);
      } catch (e) {
        // The old process's sockets may hold the ports for a moment.
        if (i >= 40) throw new Error(`the test gateway did not start again on its ports: ${e.message}`);
        await sleep(250);
      }
    }
    this.peers.pids.gateway = m.pid;
    this.gen = 2;
    this.event('gateway started again on the same ports');

    // Keys start over in the new gateway: the fillers take the old ones
    // before any job of ours is enqueued there. An acknowledgement of an old
    // job that meets a filler is refused, since no filler is ever activated.
    const maxOld = this.listings[1].reduce((top, rec) => (BigInt(rec.key) > top ? BigInt(rec.key) : top), 0n);
    let lastKey = 0n;
    for (let count = this.listings[1].length; count > 0; count = Number(maxOld - lastKey)) {
      const reply = await http('POST', gw, '/jobs', { type: FILLER_TYPE, count });
      for (const key of reply.keys) this.fillers.add(String(key));
      lastKey = BigInt(reply.keys[reply.keys.length - 1]);
    }
    for (const rec of redeliver) {
      const old = this.jobs.get(`1:${rec.key}`);
      const reply = await http('POST', gw, '/jobs', {
        type: rec.type,
        bpmnProcessId: rec.bpmnProcessId,
        elementId: rec.elementId,
        customHeaders: rec.customHeaders,
        variables: rec.variables,
        retries: rec.retries,
      });
      this.register(2, reply.key, old.origin, old.device, old.scenario);
    }
    this.redelivered = redeliver.length;
    this.event(`${this.fillers.size} filler jobs took the old keys; ${redeliver.length} open jobs enqueued again`);
    this.paused = false;
    for (;;) {
      const calls = await http('GET', gw, '/activations');
      if (calls.some((c) => c.type === JOB_TYPE)) break;
      if (Date.now() - restarted > 60000) throw new Error('cmd did not poll the new gateway within 60 s');
      if (!this.cmdAlive()) return;
      await sleep(50);
    }
    this.gatewayReconnectS = (Date.now() - restarted) / 1000;
    this.event(`cmd polled the new gateway ${fmt(this.gatewayReconnectS, 1)} s after it started`);
  }

  async restartRedis() {
    const port = String(this.peers.redisPort);
    const pid = this.peers.pids.redis;
    process.kill(pid, 'SIGKILL');
    await waitGone(pid);
    this.event('redis-server killed');
    const args = ['--port', port, '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', this.work];
    let m = null;
    for (let i = 0; !m; i++) {
      try {
        m = await start('redis-server', 'redis-server', args, /Ready to accept connections/);
      } catch (e) {
        if (i >= 40) throw new Error(`redis-server did not start again on its port: ${e.message}`);
        await sleep(250);
      }
    }
    this.peers.pids.redis = m.pid;
    execFileSync('redis-cli', ['-p', port, 'HSET', 'authToken', PROJECT, this.token]);
    this.event('redis-server started again on the same port, token written back');
  }

  // Stops enqueueing and waits until every job has been seen ended.
  async drain(timeoutMs) {
    this.stopEnqueue = true;
    await this.idle();
    const deadline = Date.now() + timeoutMs;
    while (this.open.size > 0 && Date.now() < deadline && this.cmdAlive()) await sleep(200);
    this.stopPolling = true;
    await this.idle();
  }

  // The gateways' records against what was enqueued.
  async check() {
    this.listings[2] = await http('GET', this.gw, '/jobs');
    const outcomes = new Map();  // origin -> [{ id, state }]
    const stats = { completed: 0, incident: 0, error_thrown: 0, reactivated: 0 };
    const byDevice = {};
    let fillersListed = 0;
    for (const gen of [1, 2]) {
      const listed = new Set();
      for (const rec of this.listings[gen]) {
        const id = `${gen}:${rec.key}`;
        listed.add(id);
        if (gen === 2 && this.fillers.has(String(rec.key))) {
          fillersListed++;
          if (rec.state !== 'activatable' || rec.activations.length) this.problems.push(`filler job ${id} of type ${FILLER_TYPE} was taken: ${rec.state}`);
          continue;
        }
        const job = this.jobs.get(id);
        if (!job) {
          this.problems.push(`job ${id} is in the gateway's records but was not enqueued by the soak`);
          continue;
        }
        const seen = this.seenEnded.get(id);
        if (seen && seen !== rec.state) this.problems.push(`job ${id} was seen ${seen} and is now ${rec.state}`);
        if (rec.state === 'completed' && (rec.completion === null || rec.completedAt === null)) {
          this.problems.push(`job ${id} is completed without a recorded completion`);
        }
        // Only gateway 1's open jobs may be left open: they were redelivered.
        if (!TERMINAL.has(rec.state)) {
          if (gen === 2) this.problems.push(`job ${id} (first enqueued as ${job.origin}) is left ${rec.state}`);
          continue;
        }
        if (!outcomes.has(job.origin)) outcomes.set(job.origin, []);
        outcomes.get(job.origin).push({ id, state: rec.state });
        stats[rec.state]++;
        // More activations than attempts: one timed out and the job was offered again.
        if (rec.activations.length > rec.failures.length + (rec.state === 'completed' ? 1 : 0)) stats.reactivated++;
        const d = (byDevice[job.device] = byDevice[job.device] || { completed: 0, incident: 0, error_thrown: 0 });
        d[rec.state]++;
      }
      for (const [id, job] of this.jobs) {
        if (job.gen === gen && !listed.has(id)) this.problems.push(`job ${id} was enqueued and is missing from the gateway's records`);
      }
    }
    if (fillersListed !== this.fillers.size) this.problems.push(`${this.fillers.size - fillersListed} filler jobs are missing from the gateway's records`);
    let origins = 0;
    for (const job of this.jobs.values()) {
      if (job.origin !== `${job.gen}:${job.key}`) continue;
      origins++;
      const ends = outcomes.get(job.origin) || [];
      if (ends.length === 0) this.problems.push(`job ${job.origin} never ended`);
      if (ends.length > 1) this.problems.push(`job ${job.origin} ended ${ends.length} times: ${ends.map((e) => `${e.id} ${e.state}`).join(', ')}`);
      if (ends.filter((e) => e.state === 'completed').length > 1) this.problems.push(`job ${job.origin} was completed more than once`);
    }
    return { stats, byDevice, origins };
  }

  // `cmd` first, so that its shutdown does not meet peers already gone.
  async stop() {
    this.stopping = true;
    if (this.cmd && this.cmdAlive()) {
      const exited = new Promise((resolve) => this.cmd.once('exit', resolve));
      this.cmd.kill('SIGTERM');
      await Promise.race([exited, sleep(30000)]);
    }
    stopAll();
  }
}

// What the restarted redis-server has served: evidence that `cmd` came back
// to it.
function redisFigures(port) {
  const info = execFileSync('redis-cli', ['-p', String(port), 'INFO']).toString();
  const field = (name) => Number((info.match(new RegExp(`^${name}:(\\d+)`, 'm')) || [])[1]);
  return { commands: field('total_commands_processed'), connections: field('total_connections_received'), clients: field('connected_clients') };
}

// Resolves once no process has the pid (the child has been reaped).
async function waitGone(pid) {
  for (let i = 0; i < 200; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await sleep(25);
  }
  throw new Error(`process ${pid} did not go away`);
}

function report(soak, opts, check, endLoad) {
  const s = soak.samples;
  const warm = s.filter((x) => x.t >= opts.warmupSeconds);
  const first = s[0];
  const last = s[s.length - 1];
  const perJobMb = (fit) => (fit ? (fit.slope * 100000) / 1024 : NaN);
  const fit = fitLine(warm.map((x) => ({ x: x.ended, y: x.rssKb })));
  const redisAt = soak.events.find((e) => e.text.startsWith('redis-server started'));
  const after = redisAt ? s.filter((x) => x.t > redisAt.t) : [];
  const fitAfter = fitLine(after.map((x) => ({ x: x.ended, y: x.rssKb })));
  const w0 = warm[0];
  const cpuPerJob = w0 && last.ended > w0.ended ? (last.cpuMs - w0.cpuMs) / (last.ended - w0.ended) : NaN;
  const runS = last.t - first.t;

  console.log('');
  console.log(`soak summary (${fmt(runS / 60, 1)} min, ${s.length} samples, warm-up ${fmt(opts.warmupSeconds, 0)} s):`);
  console.log(`  jobs enqueued ${soak.enqueued} (+${soak.redelivered || 0} enqueued again after the gateway crash), ` +
    `ended ${check.stats.completed + check.stats.incident + check.stats.error_thrown}: ` +
    `${check.stats.completed} completed, ${check.stats.incident} incidents, ${check.stats.error_thrown} errors thrown; ` +
    `${check.stats.reactivated} offered again after an activation timed out`);
  for (const [device, d] of Object.entries(check.byDevice)) {
    console.log(`    ${device.padEnd(8)} device: ${d.completed} completed, ${d.incident} incidents, ${d.error_thrown} errors thrown`);
  }
  console.log(`  jobs per second over the run: ${fmt(last.ended / runS, 1)}`);
  console.log(`  VmRSS: ${fmt(first.rssKb / 1024, 1)} MB at start, ${w0 ? fmt(w0.rssKb / 1024, 1) : 'n/a'} MB after the warm-up, ` +
    `${fmt(last.rssKb / 1024, 1)} MB at the end, peak sample ${fmt(Math.max(...s.map((x) => x.rssKb)) / 1024, 1)} MB`);
  console.log(`  VmRSS slope after the warm-up: ${fmt(perJobMb(fit), 3)} MB per 100,000 jobs ` +
    `(${warm.length} samples, ${w0 ? last.ended - w0.ended : 0} jobs); goal under 1 MB: ` +
    `${fit ? (perJobMb(fit) < 1 ? 'met' : 'NOT met') : 'not measured'}`);
  if (redisAt) console.log(`  VmRSS slope after the Redis restart: ${fmt(perJobMb(fitAfter), 3)} MB per 100,000 jobs (${after.length} samples)`);
  console.log(`  descriptors: ${first.fds} at start, ${last.fds} at the end (min ${Math.min(...s.map((x) => x.fds))}, max ${Math.max(...s.map((x) => x.fds))})`);
  console.log(`  threads: ${first.threads} at start, ${last.threads} at the end (min ${Math.min(...s.map((x) => x.threads))}, max ${Math.max(...s.map((x) => x.threads))})`);
  console.log(`  CPU per job after the warm-up: ${fmt(cpuPerJob, 3)} ms (cmd's utime+stime over the jobs ended)`);
  console.log(`  load average: ${soak.startLoad} at start, ${endLoad} at the end (1, 5, 15 min)`);
  const r = soak.redisInfo;
  console.log(`  the restarted redis-server: ${r.commands} commands served over ${r.connections} connections, ` +
    `${r.clients} clients connected at the end`);
  const log = fs.readFileSync(soak.logPath, 'utf8').split('\n');
  const errors = log.filter((l) => l.includes('level=error'));
  const device = errors.filter((l) => l.includes(DEVICES.failing.name)).length;
  console.log(`  cmd log: ${errors.length} lines at error level, ${device} of them the failing device's jobs; ` +
    `${log.filter((l) => l.includes('level=warning')).length} at warning level`);
  console.log(`  samples: ${path.join(soak.work, 'soak.csv')}; cmd log: ${soak.logPath}`);
}

function writeCsv(soak) {
  const head = 't_s,jobs_enqueued,jobs_ended,jobs_open,vmrss_kb,fds,threads,cpu_ms,jobs_per_s,cpu_ms_per_job,load1,event';
  const lines = soak.samples.map((s) => [fmt(s.t, 1), s.enqueued, s.ended, s.open, s.rssKb, s.fds, s.threads, fmt(s.cpuMs, 0),
    fmt(s.jobsPerS, 1), fmt(s.cpuPerJob, 4), fmt(s.load1), JSON.stringify(s.event)].join(','));
  fs.writeFileSync(path.join(soak.work, 'soak.csv'), `${head}\n${lines.join('\n')}\n`);
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const soak = new Soak(opts);
  process.on('SIGINT', () => {
    soak.stop().finally(() => process.exit(130));
  });
  let ok = false;
  try {
    await soak.startPeers();
    const runMs = opts.minutes * 60000;
    soak.startLoad = os.loadavg().map((x) => x.toFixed(2)).join(' ');
    console.log(`soak: ${opts.minutes} min at ${opts.rate} jobs/s (plain, placeholders, script; 5 % to a driver answering 500, ` +
      `5 % to one answering after ${opts.slowMs} ms), ${RETRIES} retries, retry back-off ${RETRY_BACKOFF_MS} ms`);
    console.log(`host: ${os.cpus().length} CPUs (${os.cpus()[0].model}), load average at start ${soak.startLoad}`);
    console.log(`cmd pid ${soak.cmd.pid}; run dir ${soak.work}`);
    console.log(`${'t s'.padStart(6)} ${'ended'.padStart(8)} ${'jobs/s'.padStart(7)} ${'open'.padStart(6)} ${'RSS MB'.padStart(8)} ` +
      `${'fds'.padStart(5)} ${'threads'.padStart(7)} ${'CPU ms/job'.padStart(10)} ${'load1'.padStart(6)}`);
    soak.t0 = Date.now();
    soak.sample();
    const sampler = setInterval(() => soak.sample(), opts.sampleSeconds * 1000);
    // A loop that throws (a peer stopped answering) ends the run.
    const loops = [soak.enqueueLoop(), soak.pollLoop()].map((p) =>
      p.catch((e) => {
        soak.fatal = soak.fatal || e;
      }));
    const running = () => soak.cmdAlive() && !soak.fatal;
    const until = async (frac) => {
      while (Date.now() - soak.t0 < runMs * frac && running()) await sleep(100);
    };
    await until(0.35);
    if (running()) await soak.restartGateway();
    await until(0.65);
    if (running()) await soak.restartRedis();
    await until(1);
    soak.event('enqueueing stopped; waiting for the open jobs');
    await soak.drain(60000);
    await Promise.all(loops);
    clearInterval(sampler);
    if (soak.fatal) throw soak.fatal;
    soak.sample();
    writeCsv(soak);
    if (soak.cmdExit) soak.problems.push(soak.cmdExit);
    if (soak.open.size) soak.problems.push(`${soak.open.size} jobs not seen ended a minute after enqueueing stopped`);
    const check = await soak.check();
    soak.redisInfo = redisFigures(soak.peers.redisPort);
    report(soak, opts, check, os.loadavg().map((x) => x.toFixed(2)).join(' '));
    if (soak.problems.length) {
      console.log(`FAILED: ${soak.problems.length} problems; the first ones:`);
      for (const p of soak.problems.slice(0, 20)) console.log(`  ${p}`);
    } else {
      console.log(`every one of the ${check.origins} jobs ended exactly once`);
      ok = true;
    }
  } finally {
    await soak.stop();
  }
  if (!ok) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`soak failed: ${e.message}`);
  stopAll();
  process.exitCode = 1;
  process.exit();
});
