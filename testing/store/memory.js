'use strict';
// The Memory API of the test store, under /_mem/v1 on the store's own port, with the
// security-token service (sts.js) beside it: a request signed for the service "sts" goes
// there, whatever its path. Both need a signature that the store's verifier accepted; keys
// minted by AssumeRole reach only their bucket (an S3 request elsewhere, or a Memory Bucket
// whose storage bucket is another, is AccessDenied).
//
// Memory Buckets live in memory: creating one creates its storage bucket (named like it),
// converting one (upgradeExisting) needs the storage bucket to exist. Secrets are raw bytes
// per Memory Bucket, with a version counter. Search answers one summary frame with zero
// totals and history an empty begin/end stream, unless a script says otherwise.
// Errors are JSON {"Code", "Message"}: NoSuchOstrax 404, OstraxAlreadyExists 409,
// BucketAlreadyExists 409, NoSuchBucket 404, BucketNotEmpty 409, NoSuchSecret 404,
// KMSNotConfigured 400, AccessDenied 403, InvalidRequest 400; signature failures too.
//
// Admin endpoint (JSON bodies and answers):
//   POST /__admin/answers  [{api? ("memory", the default, or "sts"), method?, path? (prefix of
//                          the raw path; for the Memory API the part after /_mem/v1), times?
//                          (default 1), status? (200), contentType?, headers? {name: value},
//                          body? (text), lines? (values written one per line, objects as
//                          JSON: frame streams), repeat? (the body sent that many times)}]
//                          scripts answers, matched in order; a scripted answer replaces what
//                          the request would have done. Answers the scripts still pending.
//   GET  /__admin/memory   {ostraxes: [records], secrets: {name: [secret names]}, kms,
//                          scoped: {accessKey: bucket}, assumeRole: {bucket, durationSeconds}}
//   POST /__admin/memory   {ostraxes?: [records stored as given], kms? (false: a create with
//                          a kmsKeyId is KMSNotConfigured)}
// POST /__admin/reset clears all of it (records, secrets, scripts, minted keys). Faults of
// /__admin/faults (hang, reset, 5xx, ...) apply to these paths as to any other.

const crypto = require('crypto');
const { S3Error } = require('./errors');
const { pctDecode, toUtf8 } = require('./s3');
const { Sts, errorDocument } = require('./sts');

const BASE = '/_mem/v1';
const MAX_BODY = 16 << 20;

class MemoryApi {
  constructor(storage, keys) {
    this.storage = storage;
    this.sts = new Sts(keys);
    this.reset();
  }

  reset() {
    this.ostraxes = new Map();  // name -> record
    this.secrets = new Map();   // Memory Bucket name -> Map(secret name -> {value, version, created, updated})
    this.answers = [];
    this.kms = true;
    this.sts.reset();
  }

  // How an error of this request is written (errors.js writes S3's XML otherwise).
  errorShape(rawPath, auth) {
    if (/Credential=[^/]+\/\d{8}\/[^/]+\/sts\//.test(auth || '')) {
      return (ctx, e) => ctx.send(e.status, { 'Content-Type': 'text/xml' }, errorDocument(e.code, e.message));
    }
    if (rawPath !== BASE && !rawPath.startsWith(`${BASE}/`)) return undefined;
    return (ctx, e) => ctx.send(e.status, { 'Content-Type': 'application/json' }, JSON.stringify({ Code: e.code, Message: e.message }));
  }

  takes(ctx, rawPath) {
    return (ctx.sig && ctx.sig.service === 'sts') || rawPath === BASE || rawPath.startsWith(`${BASE}/`);
  }

  // The bucket a minted key may not leave (S3 requests).
  checkScope(ctx) {
    if (ctx.sig && ctx.sig.bucketScope && ctx.bucketName !== ctx.sig.bucketScope) throw denied();
  }

  async handle(ctx, rawPath) {
    const chunks = [];
    let size = 0;
    for await (const c of ctx.req) {
      size += c.length;
      if (size > MAX_BODY) throw new S3Error(400, 'InvalidRequest', 'request body too large');
      chunks.push(c);
    }
    const body = Buffer.concat(chunks);
    ctx.entry.body = body.toString('utf8');
    if (!ctx.sig) throw new S3Error(403, 'AccessDenied', 'requests must be signed');
    const sha = ctx.h['x-amz-content-sha256'];
    if (!/^[0-9a-f]{64}$/.test(sha || '') || sha !== crypto.createHash('sha256').update(body).digest('hex')) {
      throw new S3Error(400, 'XAmzContentSHA256Mismatch', 'X-Amz-Content-SHA256 does not match the body');
    }
    const api = ctx.sig.service === 'sts' ? 'sts' : 'memory';
    const sub = api === 'sts' ? rawPath : rawPath.slice(BASE.length);
    const scripted = this.take(api, ctx.method, sub);
    if (scripted) return this.answer(ctx, scripted);
    if (api === 'sts') return this.sts.handle(ctx, body);
    return this.route(ctx, sub, body);
  }

  take(api, method, sub) {
    const a = this.answers.find((x) => (x.times === undefined ? 1 : x.times) > 0 && (x.api || 'memory') === api &&
      (!x.method || x.method === method) && (!x.path || sub.startsWith(x.path)));
    if (a) a.times = (a.times === undefined ? 1 : a.times) - 1;
    return a;
  }

  answer(ctx, a) {
    const text = a.lines ? a.lines.map((l) => (typeof l === 'string' ? l : JSON.stringify(l))).join('\n') + '\n' : (a.body || '');
    const piece = Buffer.from(text);
    const repeat = a.repeat === undefined ? 1 : Number(a.repeat);
    const headers = { 'Content-Type': a.contentType || (a.lines ? 'application/x-ndjson' : 'application/json'), ...(a.headers || {}) };
    return ctx.write(a.status || 200, headers, piece.length * repeat, (function* () {
      for (let i = 0; i < repeat && piece.length; i++) yield piece;
    })());
  }

  json(ctx, status, value) {
    return ctx.send(status, { 'Content-Type': 'application/json' }, JSON.stringify(value));
  }

  ostrax(name) {
    const o = this.ostraxes.get(name);
    if (!o) throw new S3Error(404, 'NoSuchOstrax', `Memory Bucket ${name} does not exist`);
    return o;
  }

  // A minted key reaches the Memory Bucket whose storage bucket is its own, nothing else.
  allow(ctx, name) {
    const scope = ctx.sig.bucketScope;
    if (!scope) return;
    const o = name === undefined ? undefined : this.ostraxes.get(name);
    if (name === undefined || (o ? o.bucket : name) !== scope) throw denied();
  }

  route(ctx, sub, body) {
    const raw = sub.split('/');
    if (raw[0] !== '' || raw[1] !== 'ostraxes') throw new S3Error(404, 'InvalidRequest', 'no such Memory API resource');
    const seg = raw.slice(2).map((s) => toUtf8(pctDecode(s)));
    const m = ctx.method;
    this.allow(ctx, seg[0]);
    if (seg.length === 0) {
      if (m === 'POST') return this.create(ctx, body);
      if (m === 'GET') return this.list(ctx);
    } else if (seg.length === 1) {
      if (m === 'GET') return this.json(ctx, 200, this.ostrax(seg[0]));
      if (m === 'DELETE') return this.remove(ctx, seg[0]);
    } else if (seg[1] === 'secrets') {
      this.ostrax(seg[0]);
      if (seg.length === 2 && m === 'GET') return this.json(ctx, 200, { secrets: [...this.secretsOf(seg[0]).keys()].sort() });
      if (seg.length > 2) return this.secret(ctx, seg[0], seg.slice(2).join('/'), body);
    } else if (seg.length === 2 && seg[1] === 'search' && m === 'POST') {
      this.ostrax(seg[0]);
      return ctx.send(200, { 'Content-Type': 'application/x-ndjson' }, `${JSON.stringify({ type: 'summary', stats: {}, truncated: false })}\n`);
    } else if (seg.length === 2 && seg[1] === 'bio' && m === 'GET') {
      this.ostrax(seg[0]);
      const key = toUtf8(ctx.query.key || '');
      return ctx.send(200, { 'Content-Type': 'application/x-ndjson' },
        `${JSON.stringify({ type: 'begin', key })}\n${JSON.stringify({ type: 'end', key, returned: 0, totalVersions: 0 })}\n`);
    }
    throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }

  create(ctx, body) {
    let req;
    try {
      req = JSON.parse(body.toString('utf8'));
    } catch {
      throw new S3Error(400, 'InvalidRequest', 'the body is not JSON');
    }
    if (!req || typeof req.name !== 'string' || !req.name) throw new S3Error(400, 'InvalidRequest', 'name is required');
    if (this.ostraxes.has(req.name)) throw new S3Error(409, 'OstraxAlreadyExists', `Memory Bucket ${req.name} already exists`);
    if (req.kmsKeyId !== undefined && !this.kms) throw new S3Error(400, 'KMSNotConfigured', 'no KMS on this server');
    const exists = this.storage.buckets.has(req.name);
    if (req.upgradeExisting && !exists) throw new S3Error(404, 'NoSuchBucket', 'The specified bucket does not exist.');
    if (!req.upgradeExisting && exists) throw new S3Error(409, 'BucketAlreadyExists', 'convert the existing bucket instead');
    if (!exists) this.storage.createBucket(req.name);
    const record = {
      name: req.name, bucket: req.name, uuid: crypto.randomUUID(), createdAt: new Date().toISOString(),
      encryption: true, compression: true, format: 'ostrax-v1', upgraded: !!req.upgradeExisting, metadata: req.metadata || null,
    };
    if (req.kmsKeyId !== undefined) record.kmsKeyId = req.kmsKeyId;
    this.ostraxes.set(req.name, record);
    return this.json(ctx, 200, record);
  }

  list(ctx) {
    const q = ctx.query;
    const search = q.search === undefined ? '' : toUtf8(q.search);
    const size = q.pageSize === undefined || Number(q.pageSize) === 0 ? 100 : Number(q.pageSize);
    const after = q.pageToken === undefined ? '' : Buffer.from(q.pageToken, 'base64url').toString('utf8');
    const names = [...this.ostraxes.keys()].filter((n) => n.includes(search) && n > after).sort();
    const page = names.slice(0, size);
    const out = { ostraxes: page.map((n) => this.ostraxes.get(n)) };
    if (names.length > size) out.nextPageToken = Buffer.from(page[page.length - 1]).toString('base64url');
    return this.json(ctx, 200, out);
  }

  remove(ctx, name) {
    const o = this.ostrax(name);
    const b = this.storage.bucket(o.bucket);
    if (b && b.keys.length && ctx.query.force !== 'true') throw new S3Error(409, 'BucketNotEmpty', 'The bucket you tried to delete is not empty');
    if (b) {
      for (const k of [...b.keys]) this.storage.remove(b, k);
      this.storage.buckets.delete(b.name);
    }
    this.ostraxes.delete(name);
    this.secrets.delete(name);
    return ctx.send(204, {});
  }

  secretsOf(name) {
    if (!this.secrets.has(name)) this.secrets.set(name, new Map());
    return this.secrets.get(name);
  }

  secret(ctx, bucket, name, body) {
    const all = this.secretsOf(bucket);
    const s = all.get(name);
    if (ctx.method === 'PUT') {
      const now = new Date().toISOString();
      const next = { value: body, version: s ? s.version + 1 : 1, created: s ? s.created : now, updated: now };
      all.set(name, next);
      return this.json(ctx, 200, { version: next.version, created_time: next.created, updated_time: next.updated });
    }
    if (!s) throw new S3Error(404, 'NoSuchSecret', `secret ${name} does not exist`);
    if (ctx.method === 'GET') return ctx.send(200, { 'Content-Type': 'application/octet-stream' }, s.value);
    if (ctx.method === 'DELETE') {
      all.delete(name);
      return ctx.send(204, {});
    }
    throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }

  admin(p, m, body) {
    if (p === '/__admin/answers' && m === 'POST') {
      if (!Array.isArray(body)) return [400, { error: 'answers are a JSON list' }];
      this.answers.push(...body);
      return [200, this.answers];
    }
    if (p === '/__admin/memory' && m === 'POST') {
      for (const o of body.ostraxes || []) this.ostraxes.set(o.name, o);
      if ('kms' in body) this.kms = !!body.kms;
      return [200, {}];
    }
    if (p === '/__admin/memory') {
      return [200, {
        ostraxes: [...this.ostraxes.values()],
        secrets: Object.fromEntries([...this.secrets].map(([b, s]) => [b, [...s.keys()].sort()])),
        kms: this.kms,
        scoped: Object.fromEntries([...this.sts.scoped].map(([k, v]) => [k, v.bucket])),
        assumeRole: this.sts.last,
      }];
    }
    return null;
  }
}

function denied() {
  return new S3Error(403, 'AccessDenied', 'Access Denied');
}

module.exports = { MemoryApi };
