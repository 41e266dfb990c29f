#!/usr/bin/env node
// The local run: starts every peer of the service on loopback (Redis with a
// sample project token, the MongoDB test server, the test gateway and the
// platform stand-in), then `cmd` with configs/local.yaml, runs the sample
// jobs of examples/ one after another and prints, for each, what the service
// did: the outcome the gateway recorded and the request the driver service
// received. Stops everything it started.
//
// Usage: node scripts/local_run.js BUILD_DIR
'use strict';

const { spawn, execFileSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const crypto = require('crypto');

const root = path.resolve(__dirname, '..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const children = [];
const JOB_TYPE = 'system-command';
const PROJECT = 'demo';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// Starts a program and resolves with the first stdout line matching `ready`.
function start(name, cmd, args, ready, opts = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', opts.stderr || 'ignore'], env: opts.env || process.env });
    children.push({ name, child });
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start in time`)), 20000);
    child.on('exit', (code) => reject(new Error(`${name} exited early with status ${code}`)));
    child.stdout.on('data', (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const m = ready ? line.match(ready) : null;
        if (m) {
          clearTimeout(timer);
          resolve({ child, match: m });
        }
      }
    });
  });
}

async function http(method, port, p, body) {
  const res = await fetch(`http://127.0.0.1:${port}${p}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function waitForRedis(port) {
  for (let i = 0; i < 100; i++) {
    try {
      if (execFileSync('redis-cli', ['-p', String(port), 'PING'], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim() === 'PONG') return;
    } catch {}
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('redis-server did not answer');
}

function stopAll() {
  for (const { child } of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function show(label, value) {
  console.log(`    ${label.padEnd(10)} ${value}`);
}

function maskAuth(headers) {
  const h = Object.assign({}, headers);
  if (h.authorization) h.authorization = h.authorization.replace(/^(\S+)\s.*$/, '$1 ****');
  return h;
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'syscmd-local-'));
  console.log('== Starting the peers on loopback');

  const redisPort = await freePort();
  const redis = spawn('redis-server', ['--port', String(redisPort), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', work], { stdio: 'ignore' });
  children.push({ name: 'redis-server', child: redis });
  await waitForRedis(redisPort);
  // The platform's other services keep one service token per project here.
  const token = { tokenType: 'Bearer', expiresAt: Math.floor(Date.now() / 1000) + 86400, accessToken: crypto.randomBytes(16).toString('hex') };
  execFileSync('redis-cli', ['-p', String(redisPort), 'HSET', 'authToken', PROJECT, JSON.stringify(token)]);
  console.log(`  redis-server        127.0.0.1:${redisPort} (service token for project "${PROJECT}" stored)`);

  const mongo = await start('mongo-test-server', 'node', [path.join(root, 'tests/support/mongo_server/server.js'), '--port', '0'], /^port=(\d+)/);
  const mongoPort = mongo.match[1];
  console.log(`  MongoDB test server 127.0.0.1:${mongoPort}`);

  const gw = await start('test-gateway', path.join(build, 'tests/support/test_gateway/test-gateway'), ['--grpc-port', '0', '--http-port', '0'], /grpc=(\d+) http=(\d+)/);
  const [grpcPort, gwHttp] = [gw.match[1], gw.match[2]];
  console.log(`  test gateway        grpc 127.0.0.1:${grpcPort}, control http 127.0.0.1:${gwHttp}`);

  const stub = await start('platform-stub', path.join(build, 'tests/support/platform_stub/platform-stub'), ['--port', '0'], /http=(\d+)/);
  const stubPort = stub.match[1];
  await http('POST', stubPort, '/__control/rules', [
    { method: 'GET', path: '/core/systemVariable', status: 200, body: [{ uid: 'maxSpeed', type: 'number', value: 1500 }] },
    { method: 'POST', path: '/driver/driver/batchRun', status: 200, body: { code: 0, message: 'batch accepted' } },
    { method: 'POST', path: '/driver/driver/*', status: 200, body: { code: 0, message: 'command accepted' } },
  ]);
  console.log(`  platform stand-in   http://127.0.0.1:${stubPort} (driver and core services)`);

  console.log('\n== Starting cmd with configs/local.yaml');
  const logPath = path.join(work, 'cmd.log');
  const logFd = fs.openSync(logPath, 'w');
  const env = Object.assign({}, process.env, {
    'MONGO.ADDR': `mongodb://127.0.0.1:${mongoPort}/?serverSelectionTimeoutMS=5000`,
    'REDIS.ADDRS': `127.0.0.1:${redisPort}`,
    'ZEEBE.GATEWAYADDRESS': `127.0.0.1:${grpcPort}`,
    'API.HOST': `127.0.0.1:${stubPort}`,
  });
  const cmd = spawn(path.join(build, 'src/cmd/cmd'), ['--conf', path.join(root, 'configs/local.yaml')], { stdio: ['ignore', 'ignore', logFd], env });
  children.push({ name: 'cmd', child: cmd });
  const cmdExit = new Promise((resolve) => cmd.on('exit', (code, signal) => resolve({ code, signal })));
  for (let i = 0; i < 100 && !fs.readFileSync(logPath, 'utf8').includes('服务启动'); i++) await sleep(100);
  console.log(`  cmd is running (pid ${cmd.pid}); its log: ${logPath}`);

  const examples = fs.readdirSync(path.join(root, 'examples')).filter((f) => f.endsWith('.json')).sort();
  for (const file of examples) {
    const ex = JSON.parse(fs.readFileSync(path.join(root, 'examples', file), 'utf8'));
    const before = (await http('GET', stubPort, '/__control/requests')).length;
    const { key } = await http('POST', gwHttp, '/jobs', {
      type: JOB_TYPE,
      bpmnProcessId: ex.bpmnProcessId,
      elementId: ex.elementId,
      customHeaders: { config: JSON.stringify(ex.config) },
      variables: ex.variables,
      retries: 1,
    });
    let job;
    for (let i = 0; i < 150; i++) {
      job = await http('GET', gwHttp, `/jobs/${key}`);
      if (job.state === 'completed' || job.state === 'incident') break;
      await sleep(100);
    }
    console.log(`\n== ${file}: ${ex.title}`);
    show('config', JSON.stringify(ex.config));
    show('variables', JSON.stringify(ex.variables));
    if (job.state === 'completed') {
      show('outcome', `completed; variables sent back: ${job.completion.variables}`);
    } else if (job.state === 'incident') {
      const f = job.failures[job.failures.length - 1];
      show('outcome', `failed (retries left ${f.retries}): ${f.errorMessage}`);
    } else {
      show('outcome', `still ${job.state} after 15 s`);
    }
    const requests = (await http('GET', stubPort, '/__control/requests')).slice(before);
    if (requests.length === 0) show('requests', 'none reached the platform');
    for (const r of requests) {
      show('request', `${r.method} ${r.path}${r.query ? '?' + decodeURIComponent(r.query) : ''}`);
      const h = maskAuth(r.headers);
      show('  headers', JSON.stringify({ authorization: h.authorization, 'x-request-project': h['x-request-project'], 'content-type': h['content-type'], 'request-type': h['request-type'] }));
      if (r.body) show('  body', r.body);
    }
  }

  console.log('\n== Stopping cmd with SIGTERM');
  cmd.kill('SIGTERM');
  const exit = await cmdExit;
  const log = fs.readFileSync(logPath, 'utf8').trim().split('\n');
  console.log(`  cmd exited with status ${exit.code}; last log lines:`);
  for (const line of log.slice(-2)) console.log(`    ${line}`);
}

main()
  .catch((e) => {
    console.error(`local run failed: ${e.message}`);
    process.exitCode = 1;
  })
  .finally(() => {
    stopAll();
  });
