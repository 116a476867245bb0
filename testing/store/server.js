'use strict';
// The project's test store: an S3 endpoint on loopback for the integration tests, the
// benchmarks and the demo.
//
// - Every signed request is checked with the independent Signature Version 4 signer; a bad
//   signature is refused with 403 SignatureDoesNotMatch. Requests without a signature are
//   served too (curl in benchmarks and the demo).
// - aws-chunked bodies are decoded as they stream, their chunk signatures, trailer checksum
//   and trailer signature checked.
// - The S3 operations and the store's extensions are in s3.js, the storage layer (blob files
//   named by digest, an index of keys) in storage.js.
// - It can model a remote store: --first-byte-ms N delays every answer by N ms, and
//   --connection-mbps M paces every connection to M megabytes (10^6 bytes) per second in
//   each direction. Both can be changed through the admin endpoint.
// - It can answer as servers that keep less of the protocol: --ignore-if-match GET,PUT ignores
//   If-Match on reads (GET, HEAD) or writes (PUT, copy, CompleteMultipartUpload), --whole-ranges
//   answers every ranged GET with 200 and the whole object, --untagged-copy-completion completes
//   an upload holding a part copy without naming the object's entity tag, --etag-spelling
//   weak|upper spells the tags of GET and HEAD answers W/"…" or in upper case (s3.js says how),
//   --bare-tag-if-match compares an upload's If-Match with the tag's bare text only (a quoted
//   tag never matches) and --ignore-copy-source-conditions ignores the x-amz-copy-source-if-*
//   conditions of copies. Each can be changed through the admin endpoint too.
// - /__admin/ scripts faults, changes settings and returns the request log and the store's
//   records; /__imds/ and /__container/ stand in for the instance metadata service and the
//   container credentials endpoint.
// - No request can stop it: a failure inside answers 500 InternalError and is logged.
//
// Usage: node server.js --help (and README.md beside it). It prints "READY <port>" once it
// listens.
//
// Admin endpoint (JSON bodies and answers):
//   POST /__admin/faults   [{kind, method?, path? (prefix of the raw path), query? (part of the
//                          raw query), header? (a request header that must be present, such as
//                          x-amz-rename-source), range? (the request's Range header, exactly),
//                          times? (default 1), ...}] scripts faults,
//                          matched in order:
//                          "500", "503" or any status (an S3 error answer; "code", "message";
//                          "empty": true answers no body, with "headers"), "reset" (connection
//                          reset at once, or with "after" once that many bytes of the body of
//                          a PUT or POST have arrived, or of any other answer have left),
//                          "hang" (never answers), "late" (the request takes effect, its answer
//                          leaves "ms" milliseconds later), "short" (the body is cut after "after"
//                          bytes, default half, and the connection closed), "stall" (the body
//                          stops after "after" bytes, the connection kept open), "corrupt" (first
//                          body byte flipped), "error200" (200 with an error document, nothing
//                          stored), "replace" (a GET or HEAD of an object is answered from the
//                          current version, and a new version with another entity tag takes
//                          the key before the answer starts; a copy, CopyObject or
//                          UploadPartCopy, reads a new version that took its source key
//                          first; an upload's conditions meet a new version that took its
//                          key first), "storage" (the storage layer
//                          fails at the request's first use of it: 500), "whole" (a GET's
//                          Range header is ignored: 200 with the whole object, as HTTP
//                          allows), "headers" (nothing else). Any fault may carry
//                          "drop_headers" [names] and "set_headers" {name: value} for its
//                          answer, and "pad" N: N spaces after the answer's body.
//   GET  /__admin/log      the request log: method, url, port, headers, rawHeaders, signature
//                          ("ok", "bad", "anonymous"), chunked, decodedLength, body (POST, up
//                          to 64 KiB), fault, copySource, renameSource, forceDelete.
//   GET  /__admin/state    region, forceDeletes, uploads {id: open|done|aborted}, annotations
//                          {"bucket/key": [names]}, locks, firstByteMs, connectionMbps,
//                          lockLeaseMs, ignoreIfMatch, wholeRanges, untaggedCopyCompletion,
//                          etagSpelling, bareTagIfMatch, ignoreCopySourceConditions.
//   POST /__admin/config   {region?, enforceRegion? (refuse a signature for another region, as
//                          S3 does, naming the bucket's region), rename?, annotations?, locks?
//                          (false: the extension answers 501 NotImplemented), plain? (answer as
//                          a server without the extensions that ignores them, s3.js says how),
//                          bodyLimit? (bytes; a larger request body is refused with 413),
//                          firstByteMs?, connectionMbps?, lockLeaseMs?, ignoreIfMatch? (a list
//                          of "GET" and "PUT"), wholeRanges?, untaggedCopyCompletion?,
//                          etagSpelling? ("weak", "upper" or "": as stored), bareTagIfMatch?,
//                          ignoreCopySourceConditions?}
//   POST /__admin/locks    {advanceMs}: moves the lock clock on, so that leases end.
//   POST /__admin/capacity {bucket? ("bucket"), capacity, used?, available?} publishes the
//                          bucket capacity object; answers {document}.
//   POST /__admin/reset    faults, log, settings (back to the start values), records, locks
//                          and uploads; {"objects": true} also removes every object.
//   POST /__admin/imds, /__admin/container   settings of the credential stand-ins.
//   POST /__admin/listeners {port? (0: any free one), tls? {cert, key} (PEM file paths)}
//                          opens one more listening port on loopback that serves this same
//                          store (one index, one set of objects); answers {port}. Requests it
//                          takes are logged with "port"; a fault with "port" matches only there.
//   POST /__admin/listeners/close {port}   stops that port and cuts its open connections, as
//                          a store instance that dies; it can be opened again on the same port.
//   GET  /__admin/ping
//   POST /__admin/answers, GET|POST /__admin/memory   the Memory API and AssumeRole stubs
//                          (memory.js, sts.js; the header of memory.js lists them).
//   GET|POST /__admin/vault, POST /__admin/vault/answers   the HTTP secret store under /_vault
//                          (secret_store.js, whose header lists them).

const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');
const sig = require('./sigv4');
const { Storage } = require('./storage');
const { S3, pctDecode, toUtf8, XML_HEAD } = require('./s3');
const { S3Error, errorDocument } = require('./errors');
const { ChunkedDecoder } = require('./chunked');
const { MemoryApi } = require('./memory');
const { SecretStore } = require('./secret_store');

const USAGE = `Usage: node server.js [OPTIONS]

The project's test store: an S3 endpoint on 127.0.0.1 with the store's extensions, the Memory
API and an admin endpoint. It prints "READY <port>" once it listens and runs until SIGINT or
SIGTERM. Objects live as long as the process (the index is kept in memory).

Options:
  --port N             port to listen on; 0 (the default) takes a free one
  --dir D              directory for the object data, whose blobs/ and tmp/ are emptied at
                       the start (default: a new one under the system's temporary directory,
                       left in place afterwards)
  --keys AK:SK,...     the accepted access key and secret key pairs
                       (default AKIDSTORETEST:store-test-secret-key)
  --buckets a,b        the buckets that exist from the start (default: bucket)
  --first-byte-ms N    models a remote store: every answer starts N ms late
  --connection-mbps M  models a remote store: each connection carries at most M megabytes
                       (10^6 bytes) per second each way
  --ignore-if-match K  answers as a server that ignores If-Match: K is GET (reads), PUT
                       (writes) or GET,PUT
  --whole-ranges       answers every ranged GET with 200 and the whole object
  --untagged-copy-completion
                       completes an upload that holds a part copy without the object's
                       entity tag in the answer
  --etag-spelling S    spells the entity tag of GET and HEAD answers another way, as some
                       servers and proxies do: S is weak (W/"...") or upper (upper-case hex)
  --bare-tag-if-match  compares the If-Match of an upload with the tag's bare text only, as a
                       gateway does: "*" or the tag without quotes matches, a quoted one never
  --ignore-copy-source-conditions
                       ignores the x-amz-copy-source-if-* conditions of copies
  --watch-stdin        stops when standard input closes (a harness that went away)
  -h, --help           prints this and exits

The admin endpoint (/__admin/...: faults, the request log, settings) is described in README.md
and at the top of server.js.
`;

if (process.argv.includes('--help') || process.argv.includes('-h')) {
  process.stdout.write(USAGE);
  process.exit(0);
}

function arg(name, dflt) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

const PORT_TEXT = arg('port', '0') ?? '';
const PORT = /^[0-9]{1,5}$/.test(PORT_TEXT) ? Number(PORT_TEXT) : NaN;
if (!(PORT <= 65535)) {
  console.error(`store: --port takes a number from 0 to 65535, not "${PORT_TEXT}"`);
  process.exit(2);
}
const DIR = arg('dir', '') || fs.mkdtempSync(path.join(os.tmpdir(), 'orvek-store-'));
const KEYS = new Map(arg('keys', 'AKIDSTORETEST:store-test-secret-key').split(',').map((p) => p.split(':')));
const BUCKETS = (arg('buckets', 'bucket') || '').split(',').filter(Boolean);
const START_NET = {
  firstByteMs: Number(arg('first-byte-ms', '0')) || 0,
  connectionMbps: Number(arg('connection-mbps', '0')) || 0,
};
// The kinds of request on which If-Match can be ignored; a setting that names another is refused.
const IF_MATCH_KINDS = ['GET', 'PUT'];
const validIgnoreIfMatch = (v) => Array.isArray(v) && v.every((k) => IF_MATCH_KINDS.includes(k));
// The other spellings of an entity tag; '' answers it as stored.
const ETAG_SPELLINGS = ['', 'weak', 'upper'];
const START_LAX = {
  ignoreIfMatch: (arg('ignore-if-match', '') || '').split(',').filter(Boolean),
  wholeRanges: process.argv.includes('--whole-ranges'),
  untaggedCopyCompletion: process.argv.includes('--untagged-copy-completion'),
  etagSpelling: arg('etag-spelling', '') ?? '',
  bareTagIfMatch: process.argv.includes('--bare-tag-if-match'),
  ignoreCopySourceConditions: process.argv.includes('--ignore-copy-source-conditions'),
};
if (!validIgnoreIfMatch(START_LAX.ignoreIfMatch)) {
  console.error(`store: --ignore-if-match takes GET, PUT or GET,PUT, not "${arg('ignore-if-match', '')}"`);
  process.exit(2);
}
if (!ETAG_SPELLINGS.includes(START_LAX.etagSpelling)) {
  console.error(`store: --etag-spelling takes weak or upper, not "${START_LAX.etagSpelling}"`);
  process.exit(2);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const freshImds = () => ({ token: true, role: 'test-role', creds: null, tokenValue: 'imds-token-1', fail: null });
const freshContainer = () => ({ creds: null, status: 200 });
function freshState() {
  return {
    region: '',              // answer of GET ?location ('' means the default region)
    enforceRegion: false,    // refuse requests signed for another region than `region`
    rename: true,            // server-side rename offered
    annotations: true,       // annotations offered
    locks: true,             // advisory locks offered
    plain: false,            // a server without the extensions, ignoring them
    bodyLimit: 0,            // largest request body taken (0: no limit)
    forceDeletes: [],        // keys deleted with x-zelto-force-delete
    lockRecords: new Map(),  // "bucket/key" -> Map(uid -> {mode, owner, expires})
    lockLeaseMs: 30000,
    lockClockMs: 0,          // how far the lock clock is ahead of the wall clock
    ...START_NET,
    ...START_LAX,
    ignoreIfMatch: [...START_LAX.ignoreIfMatch],  // request kinds whose If-Match is ignored
  };
}

let faults = [];
let log = [];
let imds = freshImds();
let container = freshContainer();
let state = freshState();
let requestSeq = 0;

fs.mkdirSync(DIR, { recursive: true });
const storage = new Storage(DIR, BUCKETS);
const s3 = new S3(storage, () => state);
const memory = new MemoryApi(storage, KEYS);
const vault = new SecretStore();

function takeFault(method, p, q, port, headers) {
  const f = faults.find((x) => (x.times === undefined ? 1 : x.times) > 0 && (!x.method || x.method === method) &&
    (!x.path || p.startsWith(x.path)) && (!x.query || q.includes(x.query)) && (!x.port || x.port === port) &&
    (!x.header || headers[String(x.header).toLowerCase()] !== undefined) && (!x.range || headers.range === x.range));
  if (!f) return null;
  f.times = (f.times === undefined ? 1 : f.times) - 1;
  return f;
}

// Query parameters: the first value of each as a binary string for the handlers, and every
// value as text for the signature check.
function parseQuery(raw) {
  const first = {};
  const all = {};
  for (const pair of raw ? raw.split('&') : []) {
    if (!pair) continue;
    const eq = pair.indexOf('=');
    const k = toUtf8(pctDecode(eq < 0 ? pair : pair.slice(0, eq)));
    const v = pctDecode(eq < 0 ? '' : pair.slice(eq + 1));
    if (!(k in first)) first[k] = v;
    all[k] = k in all ? [].concat(all[k], toUtf8(v)) : toUtf8(v);
  }
  return { first, all };
}

function parseAuth(h) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(h || '');
  if (!m) return null;
  return { accessKey: m[1], day: m[2], region: m[3], service: m[4], signed: m[5].split(';'), signature: m[6] };
}

// Checks the request's signature; returns the signing context or throws 403.
async function verify(req, rawPath, signQuery) {
  const auth = parseAuth(req.headers.authorization);
  if (!auth) throw new S3Error(403, 'AccessDenied', 'Malformed or missing authorization');
  if (state.enforceRegion && state.region && auth.region !== state.region) {
    throw new S3Error(400, 'AuthorizationHeaderMalformed',
      `The authorization header is malformed; the region '${auth.region}' is wrong; expecting '${state.region}'`,
      { Region: state.region });
  }
  const secret = KEYS.get(auth.accessKey);
  if (!secret) throw new S3Error(403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
  const date = sig.parseAmzDate(req.headers['x-amz-date']);
  if (!date) throw new S3Error(403, 'AccessDenied', 'Missing X-Amz-Date');
  const headers = {};
  for (const h of auth.signed) headers[h] = req.headers[h] === undefined ? '' : String(req.headers[h]);
  const signer = sig.makeSigner(auth.accessKey, secret, req.headers['x-amz-security-token'], auth.region, auth.service);
  const request = { method: req.method, protocol: 'http:', hostname: headers.host || '', path: rawPath, query: signQuery, headers };
  const d = await sig.describe(signer, request, date, auth.signed, req.headers['x-amz-content-sha256'] || sig.EMPTY_SHA256, auth.region, auth.service);
  if (d.signature !== auth.signature) {
    throw new S3Error(403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
  }
  const key = await sig.signingKey(secret, d.amzDate.slice(0, 8), auth.region, auth.service);
  const bucketScope = memory.sts.scopeOf(auth.accessKey, req.headers['x-amz-security-token']);
  return { key, amzDate: d.amzDate, scope: d.scope, seed: d.signature, service: auth.service, bucketScope };
}

// Paces one direction of a connection to the configured rate (token bucket with a little
// credit, so that timer granularity does not lower the rate).
async function pace(socket, dir, n) {
  const rate = state.connectionMbps * 1000;  // bytes per millisecond
  if (!rate || !socket) return;
  const st = socket[dir] || (socket[dir] = { next: 0 });
  const now = performance.now();
  if (st.next > now + 1) await sleep(st.next - now);
  st.next = Math.max(st.next, performance.now() - 2) + n / rate;
}

function drained(res) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('drain', done);
      res.off('close', done);
      resolve();
    };
    res.on('drain', done);
    res.on('close', done);
  });
}

// One request: what the handlers read, and the ways they answer.
class Context {
  constructor(req, res) {
    this.req = req;
    this.res = res;
    this.h = req.headers;
    this.method = req.method;
    this.fault = null;
    this.sig = null;
    this.entry = {};
    this.replaceObject = false;
    this.ignoreRange = false;
    this.admin = false;  // the harness's own calls are never delayed nor paced
  }

  // Streams the request body (aws-chunked decoded) into write(buf); returns {size, trailer}.
  // After a failure the rest of the body is still read, so that the answer can be sent.
  async pump(write) {
    const mode = this.h['x-amz-content-sha256'];
    let failure = null;
    let dec = null;
    let size = 0;
    let kept = this.method === 'POST' ? [] : null;
    let keptLen = 0;
    try {
      if (mode && mode.startsWith('STREAMING-')) dec = new ChunkedDecoder(this.h, this.sig);
    } catch (e) {
      failure = e;
    }
    const take = async (piece) => {
      size += piece.length;
      if (kept) {
        keptLen += piece.length;
        if (keptLen <= 65536) kept.push(Buffer.from(piece));
        else kept = null;
      }
      await write(piece);
    };
    const resetAt = this.uploadReset();
    let seen = 0;
    for await (const chunk of this.req) {
      seen += chunk.length;
      if (resetAt !== null && seen >= resetAt) {
        this.req.socket.resetAndDestroy();
        throw new S3Error(500, 'InternalError', 'connection reset by a scripted fault');
      }
      if (failure) continue;
      try {
        await pace(this.req.socket, 'paceIn', chunk.length);
        if (dec) for (const piece of dec.push(chunk)) await take(piece);
        else await take(chunk);
      } catch (e) {
        failure = e;
      }
    }
    if (kept) this.entry.body = Buffer.concat(kept).toString();
    let info = { size, trailer: null };
    if (dec && !failure) {
      try {
        info = dec.finish();
      } catch (e) {
        failure = e;
      }
    }
    if (dec) {
      this.entry.chunked = failure ? failure.message : 'ok';
      if (!failure) this.entry.decodedLength = info.size;
    }
    if (failure) throw failure;
    return info;
  }

  // The "reset" fault with "after" cuts an upload after that many bytes of its body, and any
  // other request after that many bytes of its answer's body.
  uploadReset() {
    const f = this.fault;
    return f && f.kind === 'reset' && f.after !== undefined && (this.method === 'PUT' || this.method === 'POST') ? f.after : null;
  }

  send(status, headers, body) {
    const b = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
    return this.write(status, headers, b.length, (function* () { if (b.length) yield b; })());
  }

  xml(status, doc) {
    return this.send(status, { 'Content-Type': 'application/xml' }, XML_HEAD + doc);
  }

  stream(status, headers, segments, length) {
    return this.write(status, headers, length, storage.read(segments));
  }

  error(e) {
    if (this.res.headersSent) {
      this.res.destroy();
      return Promise.resolve();
    }
    if (this.req.errorShape) return this.req.errorShape(this, e);
    return this.send(e.status, { 'Content-Type': 'application/xml', ...e.headers }, errorDocument(e.code, e.message, e.extra));
  }

  // Writes an answer: the first-byte delay, the fault's changes, pacing.
  async write(status, headers, length, source) {
    const { res, fault } = this;
    if (res.headersSent || res.destroyed) return;
    const pad = fault && fault.pad ? Number(fault.pad) : 0;
    if (pad > 0) {
      const body = source;
      source = (async function* () { yield* body; yield Buffer.alloc(pad, ' '); })();
      length += pad;
    }
    const out = { ...headers, 'Content-Length': String(length), 'x-amz-request-id': `store-${++requestSeq}` };
    if (fault) {
      for (const n of fault.drop_headers || []) {
        for (const k of Object.keys(out)) if (k.toLowerCase() === n.toLowerCase()) delete out[k];
      }
      Object.assign(out, fault.set_headers || {});
    }
    if (state.firstByteMs > 0 && !this.admin) await sleep(state.firstByteMs);
    if (fault && fault.kind === 'late') await sleep(Number(fault.ms) || 0);
    if (res.destroyed) return;
    res.writeHead(status, out);
    if (this.method === 'HEAD' || status === 204 || status === 304) {
      res.end();
      return;
    }
    const kind = fault && fault.kind;
    let cut = null;
    if (kind === 'short') cut = fault.after === undefined ? Math.floor(length / 2) : fault.after;
    if (kind === 'reset' && fault.after !== undefined && this.uploadReset() === null) cut = fault.after;
    if (kind === 'stall') cut = Number(fault.after) || 0;
    const piece = state.connectionMbps > 0 ? Math.max(16384, Math.floor(state.connectionMbps * 4000)) : Infinity;
    let sent = 0;
    let flip = kind === 'corrupt';
    for await (let chunk of source) {
      if (res.destroyed) return;
      if (flip && chunk.length) {
        chunk = Buffer.from(chunk);
        chunk[0] ^= 0xff;
        flip = false;
      }
      if (cut !== null && sent + chunk.length >= cut) chunk = chunk.subarray(0, cut - sent);
      for (let off = 0; off < chunk.length; off += piece) {
        const p = chunk.subarray(off, Math.min(chunk.length, off + piece));
        if (!this.admin) await pace(res.socket, 'paceOut', p.length);
        if (!res.write(p)) await drained(res);
        if (res.destroyed) return;
      }
      sent += chunk.length;
      if (cut !== null && sent >= cut) break;
    }
    if (kind === 'stall') {
      // Nothing more until the client gives up the connection.
      if (!res.destroyed) await new Promise((resolve) => res.once('close', resolve));
      return;
    }
    if (cut !== null) {
      // Cut the connection once what was written has left.
      res.write('', () => (kind === 'reset' && res.socket.resetAndDestroy ? res.socket.resetAndDestroy() : res.socket.destroy()));
      return;
    }
    res.end();
  }
}

async function admin(ctx, p) {
  const chunks = [];
  for await (const c of ctx.req) chunks.push(c);
  const text = Buffer.concat(chunks).toString();
  let body = {};
  try {
    body = text ? JSON.parse(text) : {};
  } catch {
    return ctx.send(400, { 'Content-Type': 'application/json' }, JSON.stringify({ error: 'body is not JSON' }));
  }
  const json = (v, status = 200) => ctx.send(status, { 'Content-Type': 'application/json' }, JSON.stringify(v));
  const m = ctx.method;
  const mem = memory.admin(p, m, body) || vault.admin(p, m, body);
  if (mem) return json(mem[1], mem[0]);
  if (p === '/__admin/faults' && m === 'POST') {
    if (!Array.isArray(body)) return json({ error: 'faults are a JSON list' }, 400);
    faults.push(...body);
    return json(faults);
  }
  if (p === '/__admin/log') return json(log);
  if (p === '/__admin/state') {
    const annotations = {};
    for (const b of storage.buckets.values()) {
      for (const [k, r] of b.objects) {
        if (r.annotations && r.annotations.size) annotations[`${b.name}/${toUtf8(k)}`] = [...r.annotations.keys()];
      }
    }
    const locks = {};
    for (const [id, holders] of state.lockRecords) locks[toUtf8(id)] = Object.fromEntries(holders);
    return json({
      region: state.region, forceDeletes: state.forceDeletes, annotations, locks,
      uploads: Object.fromEntries([...storage.uploads].map(([id, u]) => [id, u.state])),
      firstByteMs: state.firstByteMs, connectionMbps: state.connectionMbps, lockLeaseMs: state.lockLeaseMs,
      ignoreIfMatch: state.ignoreIfMatch, wholeRanges: state.wholeRanges, untaggedCopyCompletion: state.untaggedCopyCompletion,
      etagSpelling: state.etagSpelling, bareTagIfMatch: state.bareTagIfMatch,
      ignoreCopySourceConditions: state.ignoreCopySourceConditions,
    });
  }
  if (p === '/__admin/config' && m === 'POST') {
    if ('ignoreIfMatch' in body && !validIgnoreIfMatch(body.ignoreIfMatch)) {
      return json({ error: 'ignoreIfMatch is a list of "GET" and "PUT"' }, 400);
    }
    if ('etagSpelling' in body && !ETAG_SPELLINGS.includes(body.etagSpelling)) {
      return json({ error: 'etagSpelling is "weak", "upper" or ""' }, 400);
    }
    for (const k of ['region', 'enforceRegion', 'rename', 'annotations', 'locks', 'plain', 'bodyLimit', 'firstByteMs',
      'connectionMbps', 'lockLeaseMs', 'ignoreIfMatch', 'wholeRanges', 'untaggedCopyCompletion', 'etagSpelling',
      'bareTagIfMatch', 'ignoreCopySourceConditions']) {
      if (k in body) state[k] = body[k];
    }
    return json({});
  }
  if (p === '/__admin/locks' && m === 'POST') {
    state.lockClockMs += Number(body.advanceMs) || 0;
    return json({});
  }
  if (p === '/__admin/capacity' && m === 'POST') {
    if (typeof body.capacity !== 'number') return json({ error: 'capacity is a number' }, 400);
    return json({ document: await s3.publishCapacity(body.bucket || 'bucket', body) });
  }
  if (p === '/__admin/reset' && m === 'POST') {
    state = freshState();
    faults = [];
    log = [];
    imds = freshImds();
    container = freshContainer();
    memory.reset();
    vault.reset();
    for (const u of storage.uploads.values()) if (u.state === 'open') storage.finishUpload(u, 'aborted');
    storage.uploads.clear();
    storage.failures = 0;
    if (body.objects) storage.clear();
    return json({});
  }
  if (p === '/__admin/imds') {
    Object.assign(imds, body);
    return json(imds);
  }
  if (p === '/__admin/container') {
    Object.assign(container, body);
    return json(container);
  }
  if (p === '/__admin/listeners' && m === 'POST') {
    try {
      return json({ port: await openListener(Number(body.port) || 0, body.tls) });
    } catch (e) {
      return json({ error: String(e && e.message) }, 400);
    }
  }
  if (p === '/__admin/listeners/close' && m === 'POST') {
    const l = listeners.get(Number(body.port));
    if (!l) return json({ error: 'no such listener' }, 404);
    listeners.delete(Number(body.port));
    await closeListener(l);
    return json({});
  }
  if (p === '/__admin/ping') return json({ ok: true });
  return json({ error: 'unknown admin call' }, 404);
}

function credsDoc(c) {
  return JSON.stringify(c || {
    Code: 'Success', AccessKeyId: 'ASIAROLE', SecretAccessKey: 'role-secret', Token: 'role-token',
    Expiration: new Date(Date.now() + 3600e3).toISOString().replace(/\.\d{3}Z$/, 'Z'),
  });
}

function stub(req, res, p) {
  req.resume();
  if (p.startsWith('/__imds/')) {
    const rest = p.slice('/__imds'.length);
    if (rest === '/latest/api/token') {
      if (req.method !== 'PUT' || !imds.token || req.headers['x-aws-ec2-metadata-token-ttl-seconds'] !== '21600') {
        res.writeHead(403);
        return res.end();
      }
      res.writeHead(200);
      return res.end(imds.tokenValue);
    }
    if (imds.token && imds.requireToken && req.headers['x-aws-ec2-metadata-token'] !== imds.tokenValue) {
      res.writeHead(401);
      return res.end();
    }
    const base = '/latest/meta-data/iam/security-credentials/';
    if (rest === base) {
      res.writeHead(200);
      return res.end(imds.role);
    }
    if (rest === base + imds.role.trim()) {
      res.writeHead(200);
      return res.end(credsDoc(imds.creds));
    }
    res.writeHead(404);
    return res.end();
  }
  res.writeHead(container.status);
  return res.end(container.status === 200 ? credsDoc(container.creds) : 'denied');
}

async function serve(req, res) {
  const ctx = new Context(req, res);
  const q = req.url.indexOf('?');
  const rawPath = q < 0 ? req.url : req.url.slice(0, q);
  const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
  if (rawPath.startsWith('/__admin/')) {
    ctx.admin = true;
    return admin(ctx, rawPath);
  }
  const port = req.socket.localPort;
  const entry = { method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, port, sni: req.socket.servername };
  req.errorShape = memory.errorShape(rawPath, req.headers.authorization);
  ctx.entry = entry;
  log.push(entry);
  if (rawPath.startsWith('/__imds/') || rawPath.startsWith('/__container/')) return stub(req, res, rawPath);

  const fault = takeFault(req.method, rawPath, rawQuery, port, req.headers);
  ctx.fault = fault;
  if (fault) {
    entry.fault = fault.kind;
    if (fault.kind === 'reset' && fault.after === undefined) {
      if (req.socket.resetAndDestroy) req.socket.resetAndDestroy();
      else req.socket.destroy();
      return undefined;
    }
    if (fault.kind === 'hang') {
      req.resume();
      return undefined;
    }
    if (/^\d+$/.test(String(fault.kind))) {
      for await (const c of req) void c;
      const status = Number(fault.kind);
      if (fault.empty) return ctx.write(status, fault.headers || {}, 0, [][Symbol.iterator]());
      return ctx.error(new S3Error(status, fault.code || (status === 503 ? 'SlowDown' : 'InternalError'), fault.message || 'scripted fault'));
    }
    if (fault.kind === 'storage') storage.failures += 1;
    if (fault.kind === 'replace') ctx.replaceObject = true;
    if (fault.kind === 'whole') ctx.ignoreRange = true;
  }

  if (vault.takes(rawPath)) return vault.handle(ctx, rawPath);
  const { first, all } = parseQuery(rawQuery);
  ctx.query = first;
  if (req.headers.authorization) {
    try {
      ctx.sig = await verify(req, rawPath, all);
      entry.signature = 'ok';
    } catch (e) {
      entry.signature = 'bad';
      req.resume();
      throw e;
    }
  } else {
    entry.signature = 'anonymous';
  }
  if (memory.takes(ctx, rawPath)) return memory.handle(ctx, rawPath);

  const segs = rawPath.split('/');
  if (rawPath.length > 1) ctx.bucketName = toUtf8(pctDecode(segs[1]));
  if (rawPath.length > segs[1].length + 2) ctx.key = pctDecode(rawPath.slice(segs[1].length + 2));
  memory.checkScope(ctx);

  if (fault && fault.kind === 'error200') {
    await ctx.pump(() => {});
    return ctx.send(200, { 'Content-Type': 'application/xml' },
      '<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code><Message>failed after 200</Message></Error>');
  }
  return s3.handle(ctx);
}

function handle(req, res) {
  res.on('error', () => {});
  req.on('error', () => {});
  serve(req, res).catch((e) => {
    const ctx = new Context(req, res);
    if (!(e instanceof S3Error)) {
      console.error(`store: ${req.method} ${req.url} failed: ${e && e.stack}`);
      e = new S3Error(500, 'InternalError', 'We encountered an internal error. Please try again.');
    }
    ctx.method = req.method;
    ctx.fault = null;
    return ctx.error(e);
  }).catch((e) => {
    console.error(`store: cannot answer ${req.method} ${req.url}: ${e && e.stack}`);
    res.destroy();
  });
}

// One listening port of the store; `tls` {cert, key} serves HTTPS with that certificate.
function makeServer(tls) {
  const opts = { maxHeaderSize: 65536 };
  const server = tls
    ? https.createServer({ ...opts, cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handle)
    : http.createServer(opts, handle);
  server.requestTimeout = 0;  // large uploads on a paced connection take long
  server.headersTimeout = 60000;
  server.keepAliveTimeout = 65000;
  server.sockets = new Set();
  server.on('connection', (socket) => {
    server.sockets.add(socket);
    socket.on('close', () => server.sockets.delete(socket));
  });
  server.on('clientError', (err, socket) => {
    if (socket.writable && !socket.destroyed) socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
    else socket.destroy();
  });
  return server;
}

// The extra ports opened through the admin endpoint, by port.
const listeners = new Map();

function openListener(port, tls) {
  return new Promise((resolve, reject) => {
    const server = makeServer(tls);
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const p = server.address().port;
      listeners.set(p, server);
      resolve(p);
    });
  });
}

// Stops accepting and cuts every connection, answered or not, as a dying process would.
function closeListener(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    for (const s of server.sockets) s.destroy();
  });
}

function main() {
  const server = makeServer(null);
  // A port that cannot be had (taken, not allowed) ends the store: nothing would ever be served.
  const cannotListen = (e) => {
    console.error(`store: cannot listen on 127.0.0.1:${PORT}: ${e.code === 'EADDRINUSE' ? 'the port is in use' : e.message}`);
    process.exit(1);
  };
  server.once('error', cannotListen);
  server.listen(PORT, '127.0.0.1', () => {
    server.off('error', cannotListen);
    process.stdout.write(`READY ${server.address().port}\n`);
  });
  const stop = () => {
    server.close();
    for (const l of listeners.values()) l.close();
    storage.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (process.argv.includes('--watch-stdin')) {
    process.stdin.on('end', stop);  // the harness went away
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

// A fault that escapes every handler is logged; the store goes on serving.
process.on('uncaughtException', (e) => console.error(`store: uncaught: ${e && e.stack}`));
process.on('unhandledRejection', (e) => console.error(`store: unhandled: ${e && e.stack}`));

main();
