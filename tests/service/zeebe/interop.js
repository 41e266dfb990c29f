// Drives test-gateway with a published client library of the engine: it
// activates jobs, completes one with variables and fails another with a
// message until its retries run out. The library brings its own copy of the
// protocol, so this shows that test-gateway (and our .proto, which it is
// built from) matches the real protocol.
//
// Then a job stream: this version of the library has the stream call in its
// protocol but no API for it, so the stream is opened with @grpc/grpc-js on
// the library's own protocol file, and the pushed jobs are completed through
// the library.
//
// Usage: node interop.js PATH-TO-test-gateway
'use strict';
const { spawn } = require('node:child_process');
const assert = require('node:assert/strict');
const readline = require('node:readline');

process.env.ZEEBE_NODE_LOG_LEVEL = 'NONE';
for (const k of Object.keys(process.env)) {
  if (k.startsWith('ZEEBE_') && k !== 'ZEEBE_NODE_LOG_LEVEL') delete process.env[k];
}
const { ZBClient } = require('zeebe-node');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startGateway(bin) {
  const child = spawn(bin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', (code) => reject(new Error(`test-gateway exited with ${code}`)));
  });
  const m = /^grpc=(\d+) http=(\d+)$/.exec(line);
  assert.ok(m, `unexpected start line: ${line}`);
  return { child, grpc: Number(m[1]), http: Number(m[2]) };
}

async function until(what, cond) {
  for (let i = 0; i < 200; i++) {
    if (await cond()) return;
    await sleep(50);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Jobs created after the stream opened are pushed to it and completed; a
// job from before is left to polling.
async function streamJobs(gw, call, zbc) {
  const type = 'interop-stream';
  const enqueue = async (order) => (await call('POST', '/jobs', { type, ...order })).key;
  const before = await enqueue({ variables: { i: 0 } });

  const definition = protoLoader.loadSync(require.resolve('zeebe-node/proto/zeebe.proto'),
                                          { longs: String, enums: String, defaults: true });
  const { Gateway } = grpc.loadPackageDefinition(definition).gateway_protocol;
  const gateway = new Gateway(`127.0.0.1:${gw.grpc}`, grpc.credentials.createInsecure());
  const stream = gateway.streamActivatedJobs({ type, worker: 'node-stream', timeout: 30000, tenantIds: ['<default>'] });
  const pushed = [];
  const completions = [];
  let streamError = null;
  stream.on('data', (job) => {
    pushed.push(job);
    const { i } = JSON.parse(job.variables);
    completions.push(zbc.completeJob({ jobKey: job.key, variables: { i: i * 10 } }));
  });
  stream.on('error', (e) => { streamError = e; });

  await until('the stream to open', async () => (await call('GET', '/streams')).some((s) => s.open));
  const created = [];
  for (const i of [1, 2, 3]) created.push(await enqueue({ customHeaders: { step: String(i) }, variables: { i } }));
  await until('the pushed jobs to complete', async () => {
    const states = await Promise.all(created.map(async (k) => (await call('GET', `/jobs/${k}`)).state));
    return states.every((s) => s === 'completed');
  });
  await Promise.all(completions);

  const [record] = await call('GET', '/streams');
  assert.deepEqual(
    { type: record.type, worker: record.worker, timeout: record.timeout, tenantIds: record.tenantIds, open: record.open },
    { type, worker: 'node-stream', timeout: 30000, tenantIds: ['<default>'], open: true });
  stream.cancel();
  await until('the stream to close', async () => !(await call('GET', '/streams'))[0].open);
  gateway.close();
  assert.equal(streamError && streamError.code, grpc.status.CANCELLED);

  assert.deepEqual(pushed.map((j) => j.key), created.map(String));
  assert.deepEqual(pushed.map((j) => JSON.parse(j.customHeaders).step), ['1', '2', '3']);
  for (const j of pushed) {
    assert.equal(j.worker, 'node-stream');
    assert.equal(j.type, type);
  }
  for (const [n, k] of created.entries()) {
    const job = await call('GET', `/jobs/${k}`);
    assert.deepEqual(JSON.parse(job.completion.variables), { i: (n + 1) * 10 });
    assert.equal(job.activations[0].stream, 0);
  }
  const old = await call('GET', `/jobs/${before}`);
  assert.equal(old.state, 'activatable');
  assert.deepEqual(old.activations, []);
}

async function main() {
  const gw = await startGateway(process.argv[2]);
  const control = `http://127.0.0.1:${gw.http}`;
  const call = async (method, path, body) => {
    const res = await fetch(control + path, { method, body: body && JSON.stringify(body) });
    assert.equal(res.status, 200, `${method} ${path}`);
    return res.json();
  };
  const enqueue = async (order) => (await call('POST', '/jobs', { type: 'interop', ...order })).key;

  const completeKey = await enqueue({
    bpmnProcessId: 'order', elementId: 'Task_1', retries: 3,
    customHeaders: { config: '{"a":1}' }, variables: { n: 1, name: '订单' },
  });
  const failKey = await enqueue({ elementId: 'Task_2', retries: 3, variables: { fail: true } });

  const seen = [];
  const zbc = new ZBClient(`127.0.0.1:${gw.grpc}`, { useTLS: false, loglevel: 'NONE', retry: false });
  const worker = zbc.createWorker({
    taskType: 'interop',
    id: 'node-interop',
    maxJobsToActivate: 5,
    timeout: 60000,
    taskHandler: (job) => {
      seen.push({ key: String(job.key), headers: job.customHeaders, variables: job.variables,
                  retries: job.retries, bpmnProcessId: job.bpmnProcessId, elementId: job.elementId });
      if (job.variables.fail) return job.fail(`boom on retry ${job.retries}`);
      return job.complete({ n: job.variables.n + 1, result: 'done' });
    },
  });

  let done = false;
  for (let i = 0; i < 200 && !done; i++) {
    await sleep(50);
    const a = await call('GET', `/jobs/${completeKey}`);
    const b = await call('GET', `/jobs/${failKey}`);
    done = a.state === 'completed' && b.state === 'incident';
  }
  const completed = await call('GET', `/jobs/${completeKey}`);
  const failed = await call('GET', `/jobs/${failKey}`);
  const activations = await call('GET', '/activations');
  await worker.close();
  try {
    assert.ok(done, `jobs did not reach completed and incident: ${completed.state}, ${failed.state}`);
    await streamJobs(gw, call, zbc);
  } finally {
    await zbc.close();
    gw.child.kill('SIGTERM');
  }

  const first = seen.find((s) => s.key === String(completeKey));
  assert.ok(first, 'the completed job was never handed to the worker');
  assert.deepEqual(first.headers, { config: '{"a":1}' });
  assert.deepEqual(first.variables, { n: 1, name: '订单' });
  assert.equal(first.bpmnProcessId, 'order');
  assert.equal(first.elementId, 'Task_1');
  assert.equal(first.retries, 3);
  assert.deepEqual(JSON.parse(completed.completion.variables), { n: 2, result: 'done' });

  assert.deepEqual(failed.failures.map((f) => [f.retries, f.errorMessage]),
                   [[2, 'boom on retry 3'], [1, 'boom on retry 2'], [0, 'boom on retry 1']]);

  assert.ok(activations.length >= 1);
  assert.equal(activations[0].type, 'interop');
  assert.equal(activations[0].worker, 'node-interop');
  assert.equal(activations[0].timeout, 60000);
  assert.equal(activations[0].maxJobsToActivate, 5);
  console.log('1 passed, 0 failed');
}

main().catch((e) => {
  console.error(e);
  console.log('0 passed, 1 failed');
  process.exit(1);
}).then(() => process.exit(0));
