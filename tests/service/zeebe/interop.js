// Drives test-gateway with a published client library of the engine: it
// activates jobs, completes one with variables and fails another with a
// message until its retries run out. The library brings its own copy of the
// protocol, so this shows that test-gateway (and our .proto, which it is
// built from) matches the real protocol.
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
  await zbc.close();
  gw.child.kill('SIGTERM');
  assert.ok(done, `jobs did not reach completed and incident: ${completed.state}, ${failed.state}`);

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
