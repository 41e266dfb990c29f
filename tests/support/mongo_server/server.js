#!/usr/bin/env node
// In-memory MongoDB test server: speaks enough of the wire protocol (OP_QUERY
// handshake, OP_MSG commands) for the C driver to connect, ping and run the
// document operations of the data layer. Collections live in memory and are
// queried with mingo. For tests and the local run only.
//
// Usage: node server.js [--port N] [--host 127.0.0.1]
// Prints "port=N" on standard output once it listens (N is the chosen port
// when started with --port 0). Stops on SIGTERM/SIGINT.
'use strict';

const net = require('net');
const BSON = require('bson');
require('mingo/init/system');
const mingo = require('mingo');

const OP_REPLY = 1;
const OP_QUERY = 2004;
const OP_MSG = 2013;
const OP_COMPRESSED = 2012;

const args = process.argv.slice(2);
function arg(name, def) {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : def;
}

// ---- storage ---------------------------------------------------------------

// db name -> collection name -> array of documents
const databases = new Map();
function collection(db, name, create) {
  let d = databases.get(db);
  if (!d) {
    if (!create) return null;
    d = new Map();
    databases.set(db, d);
  }
  let c = d.get(name);
  if (!c && create) {
    c = [];
    d.set(name, c);
  }
  return c || null;
}

// Stored documents keep the BSON wrapper objects that the driver sent
// (Int32, Double, Long, ObjectId...). mingo needs plain values, so queries
// run on a plain copy: numbers become JS numbers and an ObjectId becomes a
// tagged text that compares and sorts like the identifier itself. Results
// get their BSON types back from the stored values they came from
// (restoreTypes), so a document read back is the document written.
const OID_TAG = '\u0000oid:';

function plain(v) {
  if (v === null || typeof v !== 'object') return v;
  if (v instanceof Date) return v;
  if (v._bsontype === 'ObjectId' || v._bsontype === 'ObjectID') return OID_TAG + v.toHexString();
  if (v._bsontype === 'Long') return v.toNumber();
  if (v._bsontype === 'Int32' || v._bsontype === 'Double') return v.valueOf();
  if (v._bsontype === 'Decimal128') return Number(v.toString());
  if (v._bsontype) return v;
  if (Array.isArray(v)) return v.map(plain);
  const o = {};
  for (const k of Object.keys(v)) o[k] = plain(v[k]);
  return o;
}

function num(v) {
  return v === undefined || v === null ? v : Number(plain(v));
}

function canon(v) {
  return JSON.stringify(plain(v));
}

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Date) && !v._bsontype;
}

// out: a plain result; orig: the stored value it may have come from; byId:
// stored documents by the canonical text of their _id, for results whose
// origin is not known by position (pipelines, joined documents).
function restoreTypes(out, orig, byId) {
  if (orig !== undefined && canon(out) === canon(orig)) return orig;
  if (typeof out === 'string' && out.startsWith(OID_TAG)) return new BSON.ObjectId(out.slice(OID_TAG.length));
  if (Array.isArray(out)) {
    return out.map((e, i) => restoreTypes(e, Array.isArray(orig) ? orig[i] : undefined, byId));
  }
  if (!isPlainObject(out)) return out;
  let base = isPlainObject(orig) ? orig : undefined;
  if (!base && out._id !== undefined && byId) base = byId.get(canon(out._id));
  const o = {};
  for (const k of Object.keys(out)) o[k] = restoreTypes(out[k], base ? base[k] : undefined, byId);
  return o;
}

function indexById(db) {
  const byId = new Map();
  const d = databases.get(db);
  if (!d) return byId;
  for (const coll of d.values()) for (const doc of coll) if (doc._id !== undefined) byId.set(canon(doc._id), doc);
  return byId;
}

let nextCursorId = 1n;
const cursors = new Map(); // id (string) -> {ns, docs}

function idsEqual(a, b) {
  return canon(a) === canon(b);
}

function matches(filter) {
  const q = new mingo.Query(plain(filter || {}));
  return (doc) => q.test(plain(doc));
}

class CommandError extends Error {
  constructor(code, message, codeName) {
    super(message);
    this.code = code;
    this.codeName = codeName || 'CommandFailed';
  }
}

function resolverFor(db) {
  return (name) => (collection(db, name, false) || []).map(plain);
}

// Runs a pipeline on the plain form of the documents and gives the results
// their stored BSON types back.
function runPipeline(db, docs, pipeline) {
  const agg = new mingo.Aggregator(pipeline.map(plain), { collectionResolver: resolverFor(db) });
  const out = agg.run(docs.map(plain));
  const byId = indexById(db);
  // The server puts _id first in what its stages emit.
  return out.map((d) => {
    const r = restoreTypes(d, undefined, byId);
    if (!isPlainObject(r) || r._id === undefined) return r;
    const { _id, ...rest } = r;
    return { _id, ...rest };
  });
}

function setPath(doc, path, value) {
  const parts = path.split('.');
  if (parts.some((p) => p.startsWith('$'))) return;
  let o = doc;
  for (let i = 0; i < parts.length - 1; i++) {
    if (!isPlainObject(o[parts[i]])) return;
    o = o[parts[i]];
  }
  o[parts[parts.length - 1]] = value;
}

function cursorReply(ns, docs, batchSize, first) {
  const size = batchSize === undefined || batchSize === null ? 101 : Number(batchSize);
  const batch = size > 0 ? docs.slice(0, size) : docs.slice();
  const rest = docs.slice(batch.length);
  let id = 0n;
  if (rest.length > 0) {
    id = nextCursorId++;
    cursors.set(id.toString(), { ns, docs: rest });
  }
  const cursor = { id: BSON.Long.fromBigInt(id), ns };
  cursor[first ? 'firstBatch' : 'nextBatch'] = batch;
  return { cursor, ok: 1 };
}

function isOperatorUpdate(update) {
  const keys = Object.keys(update);
  return keys.length > 0 && keys[0].startsWith('$');
}

function applyUpdate(doc, update, isUpsertInsert) {
  if (isOperatorUpdate(update)) {
    const p = plain(doc);
    for (const op of Object.keys(update)) {
      if (op === '$setOnInsert') {
        if (isUpsertInsert) mingo.update(p, { $set: plain(update[op]) });
        continue;
      }
      mingo.update(p, { [op]: plain(update[op]) });
    }
    const restored = restoreTypes(p, doc, null);
    // Values that $set wrote keep the types the client sent.
    for (const op of ['$set', ...(isUpsertInsert ? ['$setOnInsert'] : [])]) {
      if (isPlainObject(update[op])) for (const [path, v] of Object.entries(update[op])) setPath(restored, path, v);
    }
    if (doc._id !== undefined) restored._id = doc._id;
    return restored;
  }
  // A replacement keeps the stored _id, first as the server stores it.
  const replacement = doc._id !== undefined ? { _id: doc._id } : {};
  for (const [k, v] of Object.entries(update)) if (k !== '_id' || doc._id === undefined) replacement[k] = v;
  return replacement;
}

function uniqueIdCheck(coll, doc) {
  if (doc._id === undefined) doc._id = new BSON.ObjectId();
  for (const d of coll) {
    if (idsEqual(d._id, doc._id)) {
      throw new CommandError(11000, `E11000 duplicate key error collection: dup key: { _id: ${JSON.stringify(plain(doc._id))} }`, 'DuplicateKey');
    }
  }
}

// ---- commands --------------------------------------------------------------

let connectionIds = 0;

function hello(conn) {
  return {
    helloOk: true,
    ismaster: true,
    isWritablePrimary: true,
    maxBsonObjectSize: 16 * 1024 * 1024,
    maxMessageSizeBytes: 48000000,
    maxWriteBatchSize: 100000,
    localTime: new Date(),
    logicalSessionTimeoutMinutes: 30,
    connectionId: conn.id,
    minWireVersion: 0,
    maxWireVersion: 17,
    readOnly: false,
    ok: 1,
  };
}

function runCommand(conn, db, cmd, sequences) {
  const name = Object.keys(cmd)[0];
  const lname = name.toLowerCase();
  switch (lname) {
    case 'hello':
    case 'ismaster':
      return hello(conn);
    case 'ping':
      return { ok: 1 };
    case 'buildinfo':
      return { version: '6.0.0', versionArray: [6, 0, 0, 0], maxBsonObjectSize: 16 * 1024 * 1024, ok: 1 };
    case 'endsessions':
    case 'killallsessions':
      return { ok: 1 };
    case 'getlasterror':
      return { ok: 1, err: null, n: 0 };
    case 'listdatabases':
      return { databases: [...databases.keys()].map((n) => ({ name: n, sizeOnDisk: 0, empty: false })), ok: 1 };
    case 'drop': {
      const d = databases.get(db);
      if (d) d.delete(cmd[name]);
      return { ok: 1 };
    }
    case 'dropdatabase':
      databases.delete(db);
      return { ok: 1 };
    case 'create':
      collection(db, cmd[name], true);
      return { ok: 1 };
    case 'insert': {
      const coll = collection(db, cmd[name], true);
      const docs = cmd.documents || sequences.documents || [];
      let n = 0;
      const writeErrors = [];
      for (let i = 0; i < docs.length; i++) {
        try {
          uniqueIdCheck(coll, docs[i]);
          // The server stores _id as the first field.
          const { _id, ...rest } = docs[i];
          coll.push({ _id, ...rest });
          n++;
        } catch (e) {
          if (!(e instanceof CommandError)) throw e;
          writeErrors.push({ index: i, code: e.code, errmsg: e.message });
          if (cmd.ordered !== false) break;
        }
      }
      const reply = { n, ok: 1 };
      if (writeErrors.length) reply.writeErrors = writeErrors;
      return reply;
    }
    case 'update': {
      const coll = collection(db, cmd[name], true);
      const updates = cmd.updates || sequences.updates || [];
      let n = 0;
      let nModified = 0;
      const upserted = [];
      const writeErrors = [];
      updates.forEach((u, index) => {
        try {
          const test = matches(u.q);
          let hit = false;
          for (let i = 0; i < coll.length; i++) {
            if (!test(coll[i])) continue;
            hit = true;
            n++;
            const updated = applyUpdate(coll[i], u.u);
            if (canon(updated) !== canon(coll[i])) nModified++;
            coll[i] = updated;
            if (!u.multi) break;
          }
          if (!hit && u.upsert) {
            const keys = Object.keys(u.u);
            let base = {};
            if (keys.length > 0 && keys[0].startsWith('$')) {
              for (const [k, v] of Object.entries(u.q || {})) if (!k.startsWith('$')) base[k] = v;
              base = applyUpdate(base, u.u, true);
            } else {
              base = Object.assign({}, u.u);
              if (u.q && u.q._id !== undefined && base._id === undefined) base._id = u.q._id;
            }
            uniqueIdCheck(coll, base);
            coll.push(base);
            n++;
            upserted.push({ index, _id: base._id });
          }
        } catch (e) {
          if (!(e instanceof CommandError)) throw e;
          writeErrors.push({ index, code: e.code, errmsg: e.message });
        }
      });
      const reply = { n, nModified, ok: 1 };
      if (upserted.length) reply.upserted = upserted;
      if (writeErrors.length) reply.writeErrors = writeErrors;
      return reply;
    }
    case 'delete': {
      const coll = collection(db, cmd[name], true);
      const deletes = cmd.deletes || sequences.deletes || [];
      let n = 0;
      for (const d of deletes) {
        const test = matches(d.q);
        for (let i = 0; i < coll.length; ) {
          if (test(coll[i])) {
            coll.splice(i, 1);
            n++;
            if (num(d.limit) === 1) break;
          } else {
            i++;
          }
        }
      }
      return { n, ok: 1 };
    }
    case 'find': {
      const coll = collection(db, cmd[name], false) || [];
      const pipeline = [];
      if (cmd.filter) pipeline.push({ $match: cmd.filter });
      if (cmd.sort) pipeline.push({ $sort: cmd.sort });
      if (num(cmd.skip)) pipeline.push({ $skip: num(cmd.skip) });
      if (num(cmd.limit)) pipeline.push({ $limit: Math.abs(num(cmd.limit)) });
      if (cmd.projection && Object.keys(cmd.projection).length) pipeline.push({ $project: cmd.projection });
      let docs = pipeline.length ? runPipeline(db, coll, pipeline) : coll.slice();
      // Documents that passed unchanged keep their stored BSON types.
      if (!cmd.projection) docs = docs.map((d) => coll.find((c) => idsEqual(c._id, d._id)) || d);
      const batch = cmd.singleBatch ? docs.length : num(cmd.batchSize);
      return cursorReply(`${db}.${cmd[name]}`, docs, batch, true);
    }
    case 'aggregate': {
      const coll = collection(db, cmd[name], false) || [];
      const docs = runPipeline(db, coll, cmd.pipeline || []);
      const batchSize = cmd.cursor ? num(cmd.cursor.batchSize) : undefined;
      return cursorReply(`${db}.${cmd[name]}`, docs, batchSize, true);
    }
    case 'count': {
      const coll = collection(db, cmd[name], false) || [];
      const test = matches(cmd.query);
      return { n: coll.filter(test).length, ok: 1 };
    }
    case 'getmore': {
      const id = BigInt(cmd[name].toString());
      const c = cursors.get(id.toString());
      if (!c) throw new CommandError(43, `cursor id ${id} not found`, 'CursorNotFound');
      cursors.delete(id.toString());
      return cursorReply(c.ns, c.docs, num(cmd.batchSize), false);
    }
    case 'killcursors': {
      const killed = [];
      for (const id of cmd.cursors || []) {
        if (cursors.delete(id.toString())) killed.push(id);
      }
      return { cursorsKilled: killed, cursorsNotFound: [], cursorsAlive: [], cursorsUnknown: [], ok: 1 };
    }
    default:
      throw new CommandError(59, `no such command: '${name}'`, 'CommandNotFound');
  }
}

function errorReply(e) {
  if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
  return { ok: 0, errmsg: String(e && e.message ? e.message : e), code: 1, codeName: 'InternalError' };
}

// ---- wire protocol ---------------------------------------------------------

// Values stay BSON objects so that their types survive storage.
const BSON_OPTS = { promoteLongs: false, promoteValues: false, useBigInt64: false };

function readCString(buf, off) {
  const end = buf.indexOf(0, off);
  return [buf.toString('utf8', off, end), end + 1];
}

function header(len, requestId, responseTo, opCode) {
  const h = Buffer.alloc(16);
  h.writeInt32LE(len, 0);
  h.writeInt32LE(requestId, 4);
  h.writeInt32LE(responseTo, 8);
  h.writeInt32LE(opCode, 12);
  return h;
}

let nextRequestId = 1;

function replyOpReply(socket, responseTo, doc) {
  const body = BSON.serialize(doc);
  const fixed = Buffer.alloc(20);
  fixed.writeInt32LE(0, 0); // responseFlags
  fixed.writeBigInt64LE(0n, 4); // cursorID
  fixed.writeInt32LE(0, 12); // startingFrom
  fixed.writeInt32LE(1, 16); // numberReturned
  const len = 16 + fixed.length + body.length;
  socket.write(Buffer.concat([header(len, nextRequestId++, responseTo, OP_REPLY), fixed, body]));
}

function replyOpMsg(socket, responseTo, doc) {
  const body = BSON.serialize(doc);
  const flags = Buffer.alloc(5);
  flags.writeUInt32LE(0, 0);
  flags.writeUInt8(0, 4); // section kind 0
  const len = 16 + flags.length + body.length;
  socket.write(Buffer.concat([header(len, nextRequestId++, responseTo, OP_MSG), flags, body]));
}

function handleMessage(conn, socket, msg) {
  const requestId = msg.readInt32LE(4);
  const opCode = msg.readInt32LE(12);
  if (opCode === OP_QUERY) {
    let off = 20;
    let ns;
    [ns, off] = readCString(msg, off);
    off += 8; // numberToSkip, numberToReturn
    const size = msg.readInt32LE(off);
    const query = BSON.deserialize(msg.subarray(off, off + size), BSON_OPTS);
    const db = ns.split('.')[0];
    let cmd = query;
    if (query.$query) cmd = query.$query;
    let reply;
    try {
      reply = runCommand(conn, db, cmd, {});
    } catch (e) {
      reply = errorReply(e);
    }
    replyOpReply(socket, requestId, reply);
    return;
  }
  if (opCode === OP_MSG) {
    const flagBits = msg.readUInt32LE(16);
    const end = msg.length - ((flagBits & 1) ? 4 : 0);
    let off = 20;
    let body = null;
    const sequences = {};
    while (off < end) {
      const kind = msg.readUInt8(off);
      off += 1;
      if (kind === 0) {
        const size = msg.readInt32LE(off);
        body = BSON.deserialize(msg.subarray(off, off + size), BSON_OPTS);
        off += size;
      } else if (kind === 1) {
        const size = msg.readInt32LE(off);
        const secEnd = off + size;
        let p = off + 4;
        let ident;
        [ident, p] = readCString(msg, p);
        const docs = [];
        while (p < secEnd) {
          const dsize = msg.readInt32LE(p);
          docs.push(BSON.deserialize(msg.subarray(p, p + dsize), BSON_OPTS));
          p += dsize;
        }
        sequences[ident] = docs;
        off = secEnd;
      } else {
        throw new Error(`unknown OP_MSG section kind ${kind}`);
      }
    }
    const db = body.$db || 'admin';
    let reply;
    try {
      reply = runCommand(conn, db, body, sequences);
    } catch (e) {
      reply = errorReply(e);
    }
    // moreToCome (bit 1): the client expects no answer.
    if (!(flagBits & 2)) replyOpMsg(socket, requestId, reply);
    return;
  }
  if (opCode === OP_COMPRESSED) throw new Error('compression is not supported');
  throw new Error(`unsupported opCode ${opCode}`);
}

const server = net.createServer((socket) => {
  const conn = { id: ++connectionIds };
  let pending = Buffer.alloc(0);
  socket.setNoDelay(true);
  socket.on('data', (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= 4) {
      const len = pending.readInt32LE(0);
      if (len < 16 || len > 64 * 1024 * 1024) {
        socket.destroy();
        return;
      }
      if (pending.length < len) break;
      const msg = pending.subarray(0, len);
      pending = pending.subarray(len);
      try {
        handleMessage(conn, socket, msg);
      } catch (e) {
        process.stderr.write(`mongo test server: ${e && e.stack ? e.stack : e}\n`);
        socket.destroy();
        return;
      }
    }
  });
  socket.on('error', () => {});
});

server.listen(Number(arg('--port', '0')), arg('--host', '127.0.0.1'), () => {
  process.stdout.write(`port=${server.address().port}\n`);
});

for (const sig of ['SIGTERM', 'SIGINT']) process.on(sig, () => process.exit(0));
