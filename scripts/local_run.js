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

const fs = require('fs');
const path = require('path');
const { root, sleep, http, startPeers, startCmd, stopAll } = require('../tests/support/peers.js');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const JOB_TYPE = 'system-command';
const PROJECT = 'demo';

function show(label, value) {
  console.log(`    ${label.padEnd(10)} ${value}`);
}

function maskAuth(headers) {
  const h = Object.assign({}, headers);
  if (h.authorization) h.authorization = h.authorization.replace(/^(\S+)\s.*$/, '$1 ****');
  return h;
}

async function main() {
  console.log('== Starting the peers on loopback');
  const peers = await startPeers(build, PROJECT, 'syscmd-local-');
  console.log(`  redis-server        127.0.0.1:${peers.redisPort} (service token for project "${PROJECT}" stored)`);
  console.log(`  MongoDB test server 127.0.0.1:${peers.mongoPort}`);
  console.log(`  test gateway        grpc 127.0.0.1:${peers.grpcPort}, control http 127.0.0.1:${peers.gatewayHttp}`);
  const stubPort = peers.stubPort;
  const gwHttp = peers.gatewayHttp;
  await http('POST', stubPort, '/__control/rules', [
    { method: 'GET', path: '/core/systemVariable', status: 200, body: [{ uid: 'maxSpeed', type: 'number', value: 1500 }] },
    { method: 'POST', path: '/driver/driver/batchRun', status: 200, body: { code: 0, message: 'batch accepted' } },
    { method: 'POST', path: '/driver/driver/*', status: 200, body: { code: 0, message: 'command accepted' } },
  ]);
  console.log(`  platform stand-in   http://127.0.0.1:${stubPort} (driver and core services)`);

  console.log('\n== Starting cmd with configs/local.yaml');
  const { cmd, logPath } = await startCmd(build, peers);
  const cmdExit = new Promise((resolve) => cmd.on('exit', (code, signal) => resolve({ code, signal })));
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
      process.exitCode = 1;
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
  if (exit.code !== 0) process.exitCode = 1;
  for (const line of log.slice(-2)) console.log(`    ${line}`);
}

main()
  .catch((e) => {
    console.error(`local run failed: ${e.message}`);
    process.exitCode = 1;
  })
  .finally(stopAll);
