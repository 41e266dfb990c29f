// Starts the stand-in peers of the service on loopback, and `cmd` against
// them, for the local run and the load benchmark: redis-server holding a
// service token for one project, the MongoDB test server, test-gateway and
// the platform stand-in. Every process started here is stopped by stopAll().
'use strict';

const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const root = path.resolve(__dirname, '../..');
const children = [];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

// Starts a program and resolves with the match of the first line it prints
// on standard output that matches `ready`, the program's pid in its `pid`.
function start(name, cmd, args, ready) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    children.push(child);
    let buf = '';
    const timer = setTimeout(() => reject(new Error(`${name} did not start in time`)), 20000);
    child.on('exit', (code) => reject(new Error(`${name} exited early with status ${code}`)));
    child.stdout.on('data', (d) => {
      buf += d.toString();
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const m = buf.slice(0, nl).match(ready);
        buf = buf.slice(nl + 1);
        if (m) {
          clearTimeout(timer);
          m.pid = child.pid;
          resolve(m);
        }
      }
    });
  });
}

// One JSON call to a control port; throws on a status other than 2xx.
async function http(method, port, p, body) {
  const res = await fetch(`http://127.0.0.1:${port}${p}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${p}: HTTP ${res.status} ${text}`);
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

async function waitForRedis(port) {
  for (let i = 0; i < 100; i++) {
    try {
      const out = execFileSync('redis-cli', ['-p', String(port), 'PING'], { stdio: ['ignore', 'pipe', 'ignore'] });
      if (out.toString().trim() === 'PONG') return;
    } catch {}
    await sleep(100);
  }
  throw new Error('redis-server did not answer');
}

// Starts every peer; `project` gets a service token in Redis. `pids` holds
// the process id of each peer.
async function startPeers(build, project, workPrefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), workPrefix));
  const redisPort = await freePort();
  const redis = spawn('redis-server', ['--port', String(redisPort), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', work], { stdio: 'ignore' });
  children.push(redis);
  await waitForRedis(redisPort);
  const token = { tokenType: 'Bearer', expiresAt: Math.floor(Date.now() / 1000) + 86400, accessToken: crypto.randomBytes(16).toString('hex') };
  execFileSync('redis-cli', ['-p', String(redisPort), 'HSET', 'authToken', project, JSON.stringify(token)]);

  const mongo = await start('mongo-test-server', 'node', [path.join(root, 'tests/support/mongo_server/server.js'), '--port', '0'], /^port=(\d+)/);
  const gw = await start('test-gateway', path.join(build, 'tests/support/test_gateway/test-gateway'), ['--grpc-port', '0', '--http-port', '0'], /grpc=(\d+) http=(\d+)/);
  const stub = await start('platform-stub', path.join(build, 'tests/support/platform_stub/platform-stub'), ['--port', '0'], /http=(\d+)/);
  const pids = { redis: redis.pid, mongo: mongo.pid, gateway: gw.pid, stub: stub.pid };
  return { work, redisPort, mongoPort: mongo[1], grpcPort: gw[1], gatewayHttp: gw[2], stubPort: stub[1], pids };
}

// Starts `cmd` (or SYSCMD_CMD_BIN) with configs/local.yaml (or conf) pointed at the peers
// through environment overrides, its standard error in <work>/cmd.log, and waits for
// its start-up line.
async function startCmd(build, peers, extraEnv = {}, conf = path.join(root, 'configs/local.yaml')) {
  const logPath = path.join(peers.work, 'cmd.log');
  const logFd = fs.openSync(logPath, 'w');
  const env = Object.assign({}, process.env, {
    'MONGO.ADDR': `mongodb://127.0.0.1:${peers.mongoPort}/?serverSelectionTimeoutMS=5000`,
    'REDIS.ADDRS': `127.0.0.1:${peers.redisPort}`,
    'ZEEBE.GATEWAYADDRESS': `127.0.0.1:${peers.grpcPort}`,
    'API.HOST': `127.0.0.1:${peers.stubPort}`,
  }, extraEnv);
  // SYSCMD_CMD_BIN runs another build of the service (an installed package, say).
  const bin = process.env.SYSCMD_CMD_BIN || path.join(build, 'src/cmd/cmd');
  const cmd = spawn(bin, ['--conf', conf], { stdio: ['ignore', 'ignore', logFd], env });
  children.push(cmd);
  const started = () => fs.readFileSync(logPath, 'utf8').includes('服务启动');
  const exited = () => cmd.exitCode !== null || cmd.signalCode !== null;
  for (let i = 0; i < 200 && !started() && !exited(); i++) await sleep(100);
  if (!started()) throw new Error(`cmd did not start${exited() ? ` (it exited, status ${cmd.exitCode})` : ''}; log: ${logPath}`);
  return { cmd, logPath };
}

function stopAll() {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) c.kill('SIGTERM');
  }
}

module.exports = { root, sleep, freePort, start, http, startPeers, startCmd, stopAll };
