'use strict';
// The project's test store: an S3 endpoint on loopback for the integration tests.
//
// - Objects are kept by s3rver, which listens on a second loopback port behind this front.
// - Every signed request is checked with the independent Signature Version 4 signer; a bad
//   signature is refused with 403 SignatureDoesNotMatch.
// - aws-chunked bodies are decoded here, their chunk signatures, trailer checksum and
//   trailer signature checked.
// - /__admin/ scripts faults and returns the request log; /__imds/ and /__container/ stand in
//   for the instance metadata service and the container credentials endpoint.
//
// Usage: node server.js --port N [--dir D] [--keys AK:SK,...]   (prints "READY <port>")

const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const S3rver = require('s3rver');
const sig = require('./sigv4');
const { crcValue } = require('./checksums');
const { Extensions, pctDecode, VERIFIED } = require('./extensions');

function arg(name, dflt) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

const PORT = parseInt(arg('port', '0'), 10);
const DIR = arg('dir', fs.mkdtempSync(path.join(os.tmpdir(), 'orvek-store-')));
const KEYS = new Map(
  arg('keys', 'AKIDSTORETEST:store-test-secret-key')
    .split(',')
    .map((p) => p.split(':')),
);
const BUCKETS = (arg('buckets', 'bucket') || '').split(',').filter(Boolean);

let faults = [];
let log = [];
let imds = { token: true, role: 'test-role', creds: null, tokenValue: 'imds-token-1', fail: null };
let container = { creds: null, status: 200 };
// The store's own state beside s3rver's objects.
let state = freshState();
function freshState() {
  return {
    region: '',              // answer of GET ?location ('' means the default region)
    rename: true,            // server-side rename offered
    annotations: new Map(),  // "bucket/key" -> Map(name -> { payload, etag, lastModified })
    annotationsOn: true,     // annotations offered
    uploads: new Map(),      // upload id -> 'open' | 'done' | 'aborted'
    forceDeletes: [],        // keys deleted with x-zelto-force-delete
    checksums: new Map(),    // "bucket/key" -> { alg, value } of single PUTs that sent one
  };
}

function xmlError(res, status, code, message, extra = {}) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message>` +
    Object.entries(extra).map(([k, v]) => `<${k}>${v}</${k}>`).join('') + '<RequestId>store</RequestId></Error>';
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function parseQuery(raw) {
  const q = {};
  if (!raw) return q;
  for (const pair of raw.split('&')) {
    if (!pair) continue;
    const eq = pair.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? pair : pair.slice(0, eq));
    const v = eq < 0 ? '' : decodeURIComponent(pair.slice(eq + 1));
    if (k in q) q[k] = [].concat(q[k], v);
    else q[k] = v;
  }
  return q;
}

function parseAuth(h) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(h || '');
  if (!m) return null;
  return { accessKey: m[1], day: m[2], region: m[3], service: m[4], signed: m[5].split(';'), signature: m[6] };
}

// Checks the request's signature; returns the signing context, or null after answering 403.
async function verify(req, res, rawPath, rawQuery) {
  const auth = parseAuth(req.headers.authorization);
  if (!auth) {
    xmlError(res, 403, 'AccessDenied', 'Malformed or missing authorization');
    return null;
  }
  const secret = KEYS.get(auth.accessKey);
  if (!secret) {
    xmlError(res, 403, 'InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.');
    return null;
  }
  const date = sig.parseAmzDate(req.headers['x-amz-date']);
  if (!date) {
    xmlError(res, 403, 'AccessDenied', 'Missing X-Amz-Date');
    return null;
  }
  const headers = {};
  for (const h of auth.signed) headers[h] = req.headers[h] === undefined ? '' : String(req.headers[h]);
  const signer = sig.makeSigner(auth.accessKey, secret, req.headers['x-amz-security-token'], auth.region, auth.service);
  const request = { method: req.method, protocol: 'http:', hostname: headers.host || '', path: rawPath, query: parseQuery(rawQuery), headers };
  const d = await sig.describe(signer, request, date, auth.signed, req.headers['x-amz-content-sha256'] || sig.EMPTY_SHA256, auth.region, auth.service);
  if (d.signature !== auth.signature) {
    xmlError(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
    return null;
  }
  const key = await sig.signingKey(secret, d.amzDate.slice(0, 8), auth.region, auth.service);
  return { key, amzDate: d.amzDate, scope: d.scope, seed: d.signature };
}

// Decodes an aws-chunked body; throws with an S3 error code on any fault.
function decodeChunked(buf, headers, ctx) {
  const signed = headers['x-amz-content-sha256'] === 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER';
  let pos = 0;
  const out = [];
  let prev = ctx && ctx.seed;
  const fail = (code, msg) => { const e = new Error(msg); e.code = code; throw e; };
  const line = () => {
    const end = buf.indexOf('\r\n', pos);
    if (end < 0) fail('IncompleteBody', 'missing line end');
    const l = buf.slice(pos, end).toString('latin1');
    pos = end + 2;
    return l;
  };
  for (;;) {
    const head = line();
    const m = /^([0-9a-f]+)(;chunk-signature=([0-9a-f]{64}))?$/.exec(head);
    if (!m) fail('InvalidChunkSizeError', `bad chunk header ${JSON.stringify(head)}`);
    const n = parseInt(m[1], 16);
    if (signed) {
      if (!m[3]) fail('SignatureDoesNotMatch', 'missing chunk signature');
      const data = buf.slice(pos, pos + n);
      const want = sig.chunkSignature(ctx.key, ctx.amzDate, ctx.scope, prev, sig.sha256Hex(data));
      if (want !== m[3]) fail('SignatureDoesNotMatch', 'chunk signature mismatch');
      prev = want;
    }
    if (n === 0) break;
    if (pos + n + 2 > buf.length) fail('IncompleteBody', 'short chunk');
    out.push(buf.slice(pos, pos + n));
    pos += n;
    if (buf.slice(pos, pos + 2).toString() !== '\r\n') fail('IncompleteBody', 'chunk without CRLF');
    pos += 2;
  }
  const trailers = {};
  let trailerSig = null;
  for (;;) {
    const l = line();
    if (l === '') break;
    const c = l.indexOf(':');
    const name = l.slice(0, c);
    if (name === 'x-amz-trailer-signature') trailerSig = l.slice(c + 1);
    else trailers[name.toLowerCase()] = { name, value: l.slice(c + 1) };
  }
  if (pos !== buf.length) fail('IncompleteBody', 'bytes after the trailer');
  const payload = Buffer.concat(out);
  const want = (headers['x-amz-trailer'] || '').toLowerCase();
  const t = trailers[want];
  if (!t) fail('MalformedTrailerError', `missing trailer ${want}`);
  if (signed && t.name !== want) fail('MalformedTrailerError', 'signed trailer name must be lower case');
  const alg = want.replace('x-amz-checksum-', '');
  const computed = crcValue(alg, payload);
  if (computed !== t.value) fail('BadDigest', `checksum mismatch: sent ${t.value}, computed ${computed}`);
  if (signed) {
    const tsig = sig.trailerSignature(ctx.key, ctx.amzDate, ctx.scope, prev, sig.sha256Hex(`${want}:${t.value}\n`));
    if (tsig !== trailerSig) fail('SignatureDoesNotMatch', 'trailer signature mismatch');
  }
  const decoded = parseInt(headers['x-amz-decoded-content-length'] || '-1', 10);
  if (decoded !== payload.length) fail('IncompleteBody', 'decoded length mismatch');
  return payload;
}

function takeFault(method, p, q) {
  const i = faults.findIndex((f) => (!f.method || f.method === method) && (!f.path || p.startsWith(f.path)) &&
    (!f.query || q.includes(f.query)) && f.times > 0);
  if (i < 0) return null;
  faults[i].times -= 1;
  return faults[i];
}

async function admin(req, res, p) {
  const body = await readBody(req);
  const json = (status, v) => { const b = JSON.stringify(v); res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(b) }); res.end(b); };
  if (p === '/__admin/faults' && req.method === 'POST') { faults.push(...JSON.parse(body.toString())); return json(200, faults); }
  if (p === '/__admin/log') return json(200, log);
  if (p === '/__admin/state') {
    return json(200, { region: state.region, forceDeletes: state.forceDeletes, uploads: Object.fromEntries(state.uploads),
      annotations: Object.fromEntries([...state.annotations].map(([k, m]) => [k, [...m.keys()]])) });
  }
  if (p === '/__admin/config') {
    const c = JSON.parse(body.toString());
    if ('region' in c) state.region = c.region;
    if ('rename' in c) state.rename = c.rename;
    if ('annotations' in c) state.annotationsOn = c.annotations;
    return json(200, {});
  }
  if (p === '/__admin/reset') { state = freshState(); faults = []; log = []; imds = { token: true, role: 'test-role', creds: null, tokenValue: 'imds-token-1', fail: null }; container = { creds: null, status: 200 }; return json(200, {}); }
  if (p === '/__admin/imds') { Object.assign(imds, JSON.parse(body.toString())); return json(200, imds); }
  if (p === '/__admin/container') { Object.assign(container, JSON.parse(body.toString())); return json(200, container); }
  if (p === '/__admin/ping') return json(200, { ok: true });
  return json(404, { error: 'unknown admin call' });
}

function credsDoc(c) {
  return JSON.stringify(c || { Code: 'Success', AccessKeyId: 'ASIAROLE', SecretAccessKey: 'role-secret', Token: 'role-token', Expiration: new Date(Date.now() + 3600e3).toISOString().replace(/\.\d{3}Z$/, 'Z') });
}

function stub(req, res, p) {
  if (p.startsWith('/__imds/')) {
    const rest = p.slice('/__imds'.length);
    if (rest === '/latest/api/token') {
      if (req.method !== 'PUT' || !imds.token || req.headers['x-aws-ec2-metadata-token-ttl-seconds'] !== '21600') { res.writeHead(403); return res.end(); }
      res.writeHead(200); return res.end(imds.tokenValue);
    }
    if (imds.token && imds.requireToken && req.headers['x-aws-ec2-metadata-token'] !== imds.tokenValue) { res.writeHead(401); return res.end(); }
    const base = '/latest/meta-data/iam/security-credentials/';
    if (rest === base) { res.writeHead(200); return res.end(imds.role); }
    if (rest === base + imds.role.trim()) { res.writeHead(200); return res.end(credsDoc(imds.creds)); }
    res.writeHead(404); return res.end();
  }
  res.writeHead(container.status); res.end(container.status === 200 ? credsDoc(container.creds) : 'denied');
}

async function main() {
  fs.mkdirSync(DIR, { recursive: true });
  const backend = new S3rver({ port: 0, address: '127.0.0.1', silent: true, directory: DIR, allowMismatchedSignatures: true,
    configureBuckets: BUCKETS.map((name) => ({ name })) });
  const info = await backend.run();
  const backendPort = info.port;
  const ext = new Extensions(backendPort, () => state);

  const server = http.createServer(async (req, res) => {
    try {
      const q = req.url.indexOf('?');
      const rawPath = q < 0 ? req.url : req.url.slice(0, q);
      const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
      if (rawPath.startsWith('/__admin/')) return await admin(req, res, rawPath);
      const entry = { method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders };
      log.push(entry);
      if (rawPath.startsWith('/__imds/') || rawPath.startsWith('/__container/')) return stub(req, res, rawPath);

      const fault = takeFault(req.method, rawPath, rawQuery);
      if (fault && fault.kind === 'reset') { req.socket.resetAndDestroy ? req.socket.resetAndDestroy() : req.socket.destroy(); return; }
      if (fault && fault.kind === 'hang') { req.on('data', () => {}); return; }
      if (fault && /^\d+$/.test(fault.kind)) {
        await readBody(req);
        if (fault.empty) { res.writeHead(+fault.kind, fault.headers || {}); return res.end(); }
        return xmlError(res, +fault.kind, fault.code || (fault.kind === '503' ? 'SlowDown' : 'InternalError'), fault.message || 'scripted fault');
      }

      let ctx = null;
      if (req.headers.authorization) {
        ctx = await verify(req, res, rawPath, rawQuery);
        entry.signature = ctx ? 'ok' : 'bad';
        if (!ctx) { req.resume(); return; }
      } else {
        entry.signature = 'anonymous';
      }
      let body = await readBody(req);
      let trailerChecksum = null;
      const sha = req.headers['x-amz-content-sha256'];
      const headers = { ...req.headers };
      if (sha && sha.startsWith('STREAMING-')) {
        try {
          body = decodeChunked(body, req.headers, ctx);
        } catch (e) {
          entry.chunked = e.message;
          return xmlError(res, e.code === 'SignatureDoesNotMatch' ? 403 : 400, e.code || 'InvalidRequest', e.message);
        }
        entry.chunked = 'ok';
        const talg = (req.headers['x-amz-trailer'] || '').toLowerCase().replace('x-amz-checksum-', '');
        if (VERIFIED.includes(talg)) trailerChecksum = { alg: talg, value: crcValue(talg, body) };
        entry.decodedLength = body.length;
        delete headers['content-encoding'];
        delete headers['x-amz-decoded-content-length'];
        delete headers['x-amz-trailer'];
      } else if (ctx && sha && /^[0-9a-f]{64}$/.test(sha) && sig.sha256Hex(body) !== sha) {
        return xmlError(res, 400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
      }
      delete headers.authorization;
      delete headers['x-amz-content-sha256'];
      headers['content-length'] = String(body.length);
      headers.host = `127.0.0.1:${backendPort}`;

      if (fault && fault.kind === 'error200') {
        const doc = '<?xml version="1.0" encoding="UTF-8"?><Error><Code>InternalError</Code><Message>failed after 200</Message></Error>';
        res.writeHead(200, { 'Content-Type': 'application/xml' });
        return res.end(doc);
      }
      if (req.method === 'POST' && body.length <= 65536) entry.body = body.toString();
      const segs = rawPath.split('/');
      const hctx = { req, res, headers, body, entry, trailerChecksum, query: parseQuery(rawQuery),
        bucket: segs[1] ? pctDecode(segs[1]) : undefined,
        key: segs.length > 2 && rawPath.length > segs[1].length + 2 ? pctDecode(rawPath.slice(segs[1].length + 2)) : undefined };
      if (await ext.handle(hctx)) return;
      const up = http.request({ host: '127.0.0.1', port: backendPort, method: req.method, path: req.url, headers }, (ures) => {
        const outHeaders = { ...ures.headers };
        for (const n of (fault && fault.drop_headers) || []) delete outHeaders[n.toLowerCase()];
        Object.assign(outHeaders, hctx.addHeaders || {});
        if (hctx.transform || hctx.onAnswer) {
          const parts = [];
          ures.on('data', (d) => parts.push(d));
          ures.on('end', () => {
            let b = Buffer.concat(parts);
            if (hctx.onAnswer) hctx.onAnswer(ures.statusCode, b);
            if (hctx.transform) b = hctx.transform(ures.statusCode, b);
            delete outHeaders['transfer-encoding'];
            outHeaders['content-length'] = String(b.length);
            res.writeHead(ures.statusCode, outHeaders);
            res.end(b);
          });
          return;
        }
        if (fault && fault.kind === 'short') {
          res.writeHead(ures.statusCode, outHeaders);
          let sent = 0;
          const want = Math.floor(parseInt(ures.headers['content-length'] || '0', 10) / 2);
          ures.on('data', (d) => {
            if (sent >= want) return;
            const part = d.slice(0, want - sent);
            sent += part.length;
            if (sent >= want) res.write(part, () => res.socket.destroy());
            else res.write(part);
          });
          return;
        }
        if (fault && fault.kind === 'corrupt') {
          // Flips one byte of the body on its way out.
          res.writeHead(ures.statusCode, outHeaders);
          let first = true;
          ures.on('data', (d) => {
            if (first && d.length > 0) { d = Buffer.from(d); d[0] ^= 0xff; first = false; }
            res.write(d);
          });
          ures.on('end', () => res.end());
          return;
        }
        res.writeHead(ures.statusCode, outHeaders);
        ures.pipe(res);
      });
      up.on('error', (e) => { if (!res.headersSent) xmlError(res, 500, 'InternalError', e.message); else res.destroy(); });
      up.end(body);
    } catch (e) {
      if (!res.headersSent) xmlError(res, 500, 'InternalError', String(e && e.message));
      else res.destroy();
    }
  });
  server.keepAliveTimeout = 65000;
  server.listen(PORT, '127.0.0.1', () => {
    process.stdout.write(`READY ${server.address().port}\n`);
  });
  const stop = () => { server.close(); backend.close().finally(() => process.exit(0)); setTimeout(() => process.exit(0), 500).unref(); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (process.argv.includes('--watch-stdin')) {
    process.stdin.on('end', stop);  // the harness went away
    process.stdin.resume();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
