'use strict';
// The S3 operations of the test store and its extensions, on top of the storage layer:
// objects (PUT, GET, HEAD, DELETE, copy), listings (V1 and V2), multipart uploads (with
// UploadPartCopy), and the store's extensions: server-side rename, object annotations,
// advisory locks, listings with user metadata, the force-delete record and the bucket
// location. The front (server.js) checks signatures, injects faults and paces the answers;
// a handler here gets a context with the request and answers through it.
//
// With the setting `plain` it answers as an S3 server that has none of the extensions and
// ignores what it does not know, as real ones do: a rename PUT is an upload of its empty
// body, `?annotation` requests act on the object itself (GET reads it, PUT overwrites it,
// DELETE deletes it), `metadata=true` lists no metadata, a POST `?lock` is an upload of its
// body, the force-delete header is ignored, and entity tags in If-Match / If-None-Match
// count only when quoted (RFC 9110).
//
// Six more settings answer as servers that keep less of the protocol do, each on its own:
// `ignoreIfMatch` (a list of "GET" and "PUT") ignores If-Match on reads (GET, HEAD) or on
// writes (PUT, copy, CompleteMultipartUpload), which then act on whatever the key holds;
// `wholeRanges` answers every ranged GET with 200 and the whole object, as HTTP allows;
// `untaggedCopyCompletion` completes an upload that holds a server-side part copy without
// naming the new object's entity tag (no ETag element, no header); `etagSpelling`
// ("weak" or "upper") spells the entity tag of GET and HEAD answers another way, W/"…" or
// its hex in upper case, as some servers and proxies in front of them do, and then compares
// the tags of conditional headers as they do: weakly, hex in either case; `bareTagIfMatch`
// compares the If-Match of an upload (a PUT with a body) with the tag's bare text only, as
// one gateway does: "*" or the tag without its quotes matches, a quoted tag (the object's own
// included) never does (412); and `ignoreCopySourceConditions` ignores the
// x-amz-copy-source-if-* conditions of copies (CopyObject, UploadPartCopy), which then copy
// whatever the source key holds.

const crypto = require('crypto');
const { Storage } = require('./storage');
const { S3Error, E, xmlText, xmlUnescape } = require('./errors');
const { Checksum, VERIFIED, ALL } = require('./checksums');

const MAX_KEY = 1024;
const MIN_PART = 5 << 20;
const MAX_ANNOTATION = 1048576;
const NS = 'xmlns="http://s3.amazonaws.com/doc/2006-03-01/"';
const XML_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n';

// The reserved key under which a bucket's size figures are published (see capacityDocument).
const CAPACITY_KEY = '.system-d26a9498-cb7c-4a87-a44a-8ae204f5ba6c/capacity.xml';

// Keys travel as binary strings (one character per byte); these convert at the edges.
const toUtf8 = (bin) => Buffer.from(bin, 'latin1').toString('utf8');
const fromUtf8 = (s) => Buffer.from(s, 'utf8').toString('latin1');
// Strict percent-decoding to bytes ("+" stays "+"); the input is a binary string.
const pctDecode = (s) => s.replace(/%([0-9A-Fa-f]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16)));

// Form encoding of listing fields with encoding-type=url, byte by byte.
function formEncode(bin) {
  let out = '';
  for (let i = 0; i < bin.length; i++) {
    const c = bin.charCodeAt(i);
    const ch = bin[i];
    if (/[A-Za-z0-9\-._~/]/.test(ch)) out += ch;
    else if (ch === ' ') out += '+';
    else out += '%' + c.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

const unquote = (t) => String(t || '').trim().replace(/^W\//, '').replace(/^"+|"+$/g, '');
const iso = (ms) => new Date(ms).toISOString();
const httpDate = (ms) => new Date(ms).toUTCString();
const seconds = (ms) => Math.floor(ms / 1000);

const HEX_TAG = /^[0-9a-f]+(-[0-9]+)?$/i;

// `strict`: only "*" and entity tags in double quotes (optionally weak) can match;
// `anyCase`: hex tags match in either case.
function etagMatches(list, etag, { strict, anyCase }) {
  const valid = (t) => !strict || t === '*' || /^(W\/)?"[^"]*"$/.test(t);
  const same = (a, b) => a === b || (anyCase && HEX_TAG.test(a) && a.toLowerCase() === b.toLowerCase());
  return list.split(',').map((t) => t.trim()).some((t) => valid(t) && (t === '*' || same(unquote(t), unquote(etag))));
}

// A tag as a server that spells it another way answers it ("weak" or "upper").
function respell(etag, spelling) {
  if (spelling === 'weak') return `W/${etag}`;
  if (spelling === 'upper') return etag.toUpperCase();
  return etag;
}

// Conditional headers (with an optional name prefix) against a record or null: 0, 304 or 412.
function conditions(h, prefix, r, read, tags, ignoreIfMatch = false) {
  const im = ignoreIfMatch ? undefined : h[`${prefix}if-match`];
  const inm = h[`${prefix}if-none-match`];
  const ims = h[`${prefix}if-modified-since`];
  const ius = h[`${prefix}if-unmodified-since`];
  if (im !== undefined) {
    if (!r || !etagMatches(im, r.etag, tags)) return 412;
  } else if (ius !== undefined && r) {
    const d = Date.parse(ius);
    if (!isNaN(d) && seconds(r.lastModified) > seconds(d)) return 412;
  }
  if (inm !== undefined) {
    if (r && etagMatches(inm, r.etag, tags)) return read ? 304 : 412;
  } else if (ims !== undefined && r) {
    const d = Date.parse(ims);
    if (!isNaN(d) && seconds(r.lastModified) <= seconds(d)) return read ? 304 : 412;
  }
  return 0;
}

// If-Match / If-None-Match of a write (PUT, CompleteMultipartUpload, copy) against the
// current record of the key, as S3 evaluates them; `bareTag`: If-Match as the setting
// bareTagIfMatch compares it.
function writeConditions(h, r, tags, ignoreIfMatch = false, bareTag = false) {
  const inm = h['if-none-match'];
  const im = ignoreIfMatch ? undefined : h['if-match'];
  if (inm !== undefined) {
    if (inm.trim() !== '*') throw E.notImplemented('If-None-Match on a write takes only "*".');
    if (r) throw E.precondition();
  }
  if (im !== undefined) {
    if (!r) throw E.noSuchKey();
    const matches = bareTag ? im.trim() === '*' || im.trim() === unquote(r.etag) : etagMatches(im, r.etag, tags);
    if (!matches) throw E.precondition();
  }
}

// RFC 9110 byte ranges as S3 serves them: null (whole object), {start, end} or 'unsatisfiable'.
// Syntax it cannot serve (other units, several ranges, last < first) is ignored.
function parseRange(v, size) {
  const m = /^bytes=(\d*)-(\d*)$/.exec(v.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0 || size === 0) return 'unsatisfiable';
    return { start: Math.max(0, size - n), end: size - 1 };
  }
  const a = Number(m[1]);
  if (m[2] !== '' && Number(m[2]) < a) return null;
  if (a >= size) return 'unsatisfiable';
  return { start: a, end: m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1) };
}

// The attributes of a new object from the request: content type, the standard headers kept
// with an object, user metadata (names as sent, so that case-sensitive names survive), tags.
function requestAttributes(req) {
  const h = req.headers;
  const system = [];
  for (const n of ['cache-control', 'content-disposition', 'content-language', 'expires', 'x-amz-website-redirect-location']) {
    if (h[n] !== undefined) system.push([n, h[n]]);
  }
  if (h['content-encoding'] !== undefined) {
    const enc = h['content-encoding'].split(',').map((s) => s.trim()).filter((s) => s && s.toLowerCase() !== 'aws-chunked');
    if (enc.length) system.push(['content-encoding', enc.join(',')]);
  }
  const meta = new Map();
  for (let i = 0; i < req.rawHeaders.length; i += 2) {
    const name = req.rawHeaders[i];
    if (!name.toLowerCase().startsWith('x-amz-meta-') || name.length === 11) continue;
    const old = meta.get(name.toLowerCase());
    meta.set(name.toLowerCase(), old ? [old[0], `${old[1]},${req.rawHeaders[i + 1]}`] : [name.slice(11), req.rawHeaders[i + 1]]);
  }
  return {
    contentType: h['content-type'] || 'binary/octet-stream',
    system,
    meta: [...meta.values()],
    tags: h['x-amz-tagging'] || null,
    storageClass: h['x-amz-storage-class'] || 'STANDARD',
  };
}

function objectHeaders(r) {
  const out = {
    'Content-Type': r.contentType,
    ETag: r.etag,
    'Last-Modified': httpDate(r.lastModified),
    'Accept-Ranges': 'bytes',
  };
  for (const [n, v] of r.system) out[n] = v;
  for (const [n, v] of r.meta) out[`x-amz-meta-${n}`] = v;
  if (r.tags) out['x-amz-tagging-count'] = String(r.tags.split('&').filter(Boolean).length);
  if (r.storageClass !== 'STANDARD') out['x-amz-storage-class'] = r.storageClass;
  if (r.parts) out['x-amz-mp-parts-count'] = String(r.parts);
  return out;
}

// "/bucket/key[?versionId=v]" with the key percent-encoded (binary strings out).
function parseSource(v) {
  let raw = v.startsWith('/') ? v.slice(1) : v;
  const q = raw.indexOf('?');
  if (q >= 0) raw = raw.slice(0, q);
  const slash = raw.indexOf('/');
  if (slash <= 0 || slash === raw.length - 1) throw E.invalidArgument('Copy Source must mention the source bucket and key: sourcebucket/sourcekey');
  return { bucket: toUtf8(pctDecode(raw.slice(0, slash))), key: pctDecode(raw.slice(slash + 1)) };
}

function intParam(v, what) {
  if (!/^\d{1,15}$/.test(v)) throw E.invalidArgument(`${what} must be a non-negative integer`);
  return Number(v);
}

class S3 {
  constructor(storage, state) {
    this.storage = storage;
    this.state = state;  // function returning the store's mutable settings and records
  }

  // How tags of conditional headers match: only quoted ones on a server that keeps to RFC 9110
  // (plain), hex in either case on one that spells tags in upper case.
  tagRules() {
    return { strict: !!this.state().plain, anyCase: !!this.state().etagSpelling };
  }

  // Whether If-Match is ignored on requests of that kind ("GET": reads, "PUT": writes).
  ignoresIfMatch(kind) {
    const list = this.state().ignoreIfMatch;
    return Array.isArray(list) && list.includes(kind);
  }

  bucketOf(name) {
    const b = this.storage.bucket(name);
    if (!b) throw E.noSuchBucket();
    return b;
  }

  async handle(ctx) {
    const { method: m, query: q } = ctx;
    if (ctx.bucketName === undefined) {
      if (m === 'GET') return this.listBuckets(ctx);
      throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
    if (ctx.key === undefined) return this.bucketRequest(ctx);
    if (ctx.key.length > MAX_KEY) throw E.keyTooLong();
    for (const sub of ['acl', 'tagging', 'retention', 'legal-hold', 'torrent', 'restore', 'select', 'attributes']) {
      if (sub in q) throw E.notImplemented();
    }
    const b = this.bucketOf(ctx.bucketName);
    const plain = !!this.state().plain;
    if ('lock' in q && m === 'POST') {
      // A server that knows no locks takes the request for an upload of its body.
      if (plain) return this.put(ctx, b);
      return this.lock(ctx, b);
    }
    if ('annotation' in q && !plain) return this.annotation(ctx, b);
    if ('uploads' in q && m === 'POST') return this.createUpload(ctx, b);
    if ('uploadId' in q) return this.uploadRequest(ctx, b);
    switch (m) {
      case 'PUT':
        if (ctx.h['x-amz-rename-source'] !== undefined && !plain) return this.rename(ctx, b);
        if (ctx.h['x-amz-copy-source'] !== undefined) return this.copy(ctx, b);
        return this.put(ctx, b);
      case 'GET':
      case 'HEAD':
        return this.get(ctx, b);
      case 'DELETE':
        return this.deleteObject(ctx, b);
      default:
        throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    }
  }

  async bucketRequest(ctx) {
    const { method: m, query: q } = ctx;
    if (m === 'PUT') {
      this.storage.check();
      if (this.storage.buckets.has(ctx.bucketName)) throw new S3Error(409, 'BucketAlreadyOwnedByYou', 'Your previous request to create the named bucket succeeded and you already own it.');
      if (!/^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/.test(ctx.bucketName)) throw new S3Error(400, 'InvalidBucketName', 'The specified bucket is not valid.');
      this.storage.createBucket(ctx.bucketName);
      return ctx.send(200, { Location: `/${ctx.bucketName}` });
    }
    const b = this.bucketOf(ctx.bucketName);
    if (m === 'HEAD') return ctx.send(200, {});
    if (m === 'DELETE') {
      if (b.keys.length) throw new S3Error(409, 'BucketNotEmpty', 'The bucket you tried to delete is not empty');
      this.storage.buckets.delete(b.name);
      return ctx.send(204, {});
    }
    if (m !== 'GET') throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    if ('location' in q) {
      return ctx.xml(200, `<LocationConstraint ${NS}>${xmlText(this.state().region)}</LocationConstraint>`);
    }
    for (const sub of ['uploads', 'versions', 'acl', 'policy', 'tagging', 'versioning', 'lifecycle', 'cors']) {
      if (sub in q) throw E.notImplemented();
    }
    return this.list(ctx, b);
  }

  listBuckets(ctx) {
    const items = [...this.storage.buckets.values()].map((b) =>
      `<Bucket><Name>${xmlText(b.name)}</Name><CreationDate>${iso(b.created.getTime())}</CreationDate></Bucket>`);
    return ctx.xml(200, `<ListAllMyBucketsResult ${NS}><Owner><ID>store</ID><DisplayName>store</DisplayName></Owner>` +
      `<Buckets>${items.join('')}</Buckets></ListAllMyBucketsResult>`);
  }

  // ---- bodies ----

  // Checks the digests of a received body against what the request announced.
  static checkDigests(h, info, d) {
    const sha = h['x-amz-content-sha256'];
    if (sha && /^[0-9a-f]{64}$/.test(sha) && sha !== d.sha256) {
      throw new S3Error(400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
    }
    const md5 = h['content-md5'];
    if (md5 !== undefined) {
      const raw = Buffer.from(md5, 'base64');
      if (raw.length !== 16) throw new S3Error(400, 'InvalidDigest', 'The Content-MD5 you specified is not valid.');
      if (raw.toString('hex') !== d.md5) throw E.badDigest('The Content-MD5 you specified did not match what we received.');
    }
    for (const alg of ALL) {
      const v = h[`x-amz-checksum-${alg}`];
      if (v !== undefined && v !== d.sums[alg]) throw E.badDigest(`The ${alg} you specified did not match the calculated checksum.`);
    }
    if (info.trailer && info.trailer.value !== d.sums[info.trailer.alg]) {
      throw E.badDigest(`checksum mismatch: sent ${info.trailer.value}, computed ${d.sums[info.trailer.alg]}`);
    }
  }

  // The checksum algorithms a request's body must be digested with.
  static bodyAlgs(h, extra = []) {
    const algs = new Set(extra.filter(Boolean));
    for (const a of ALL) if (h[`x-amz-checksum-${a}`] !== undefined) algs.add(a);
    const t = (h['x-amz-trailer'] || '').toLowerCase().replace('x-amz-checksum-', '');
    if (ALL.includes(t)) algs.add(t);
    return [...algs];
  }

  // A body streamed into a new blob; gives {size, md5, sha256, sums, segments, checksum}.
  async receive(ctx, extra = []) {
    if (ctx.h['content-length'] === undefined && ctx.h['transfer-encoding'] === undefined) {
      throw new S3Error(411, 'MissingContentLength', 'You must provide the Content-Length HTTP header.');
    }
    // The setting `bodyLimit` refuses larger bodies, as a server behind a body cap does.
    const limit = Number(this.state().bodyLimit) || 0;
    const declared = Number(ctx.h['x-amz-decoded-content-length'] || ctx.h['content-length'] || 0);
    if (limit > 0 && declared > limit) {
      for await (const c of ctx.req) void c;
      throw new S3Error(413, 'EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size',
        { ProposedSize: String(declared), MaxSizeAllowed: String(limit) });
    }
    const sink = this.storage.receive(S3.bodyAlgs(ctx.h, extra));
    let info;
    try {
      info = await ctx.pump((buf) => sink.write(buf));
    } catch (e) {
      sink.abort();
      throw e;
    }
    const d = await sink.end();
    try {
      S3.checkDigests(ctx.h, info, d);
    } catch (e) {
      this.storage.unref(d.segments);
      throw e;
    }
    const alg = ALL.find((a) => ctx.h[`x-amz-checksum-${a}`] !== undefined);
    d.checksum = alg ? { alg, value: ctx.h[`x-amz-checksum-${alg}`] } : info.trailer;
    return d;
  }

  // A small body read into memory and checked like any other.
  async readAll(ctx, limit) {
    const parts = [];
    let n = 0;
    const info = await ctx.pump((buf) => {
      n += buf.length;
      if (n > limit) throw new S3Error(400, 'MaxMessageLengthExceeded', 'Your request was too big.');
      parts.push(Buffer.from(buf));
    });
    const body = Buffer.concat(parts);
    const sums = {};
    for (const a of S3.bodyAlgs(ctx.h)) sums[a] = new Checksum(a).update(body).value();
    S3.checkDigests(ctx.h, info, {
      md5: crypto.createHash('md5').update(body).digest('hex'),
      sha256: crypto.createHash('sha256').update(body).digest('hex'),
      sums,
    });
    return body;
  }

  // ---- objects ----

  newRecord(d, attrs, etag) {
    return {
      size: d.size,
      segments: d.segments,
      etag,
      lastModified: Date.now(),
      ...attrs,
      // Checksums of single uploads are kept as the object's full-object checksum.
      checksum: d.checksum && VERIFIED.includes(d.checksum.alg) ? d.checksum : null,
      parts: 0,
      annotations: null,
    };
  }

  // Puts a record under a key. Annotations belong to the key: an overwrite keeps them.
  commit(b, key, rec) {
    const old = this.storage.get(b, key);
    if (old && !rec.annotations) rec.annotations = old.annotations;
    this.storage.set(b, key, rec);
  }

  async put(ctx, b) {
    const d = await this.receive(ctx);
    try {
      const old = ctx.replaceObject ? this.storage.get(b, ctx.key) : null;
      if (old) await this.replace(b, ctx.key, old);
      writeConditions(ctx.h, this.storage.get(b, ctx.key), this.tagRules(), this.ignoresIfMatch('PUT'),
        !!this.state().bareTagIfMatch);
    } catch (e) {
      this.storage.unref(d.segments);
      throw e;
    }
    const rec = this.newRecord(d, requestAttributes(ctx.req), `"${d.md5}"`);
    this.commit(b, ctx.key, rec);
    const headers = { ETag: rec.etag };
    if (d.checksum) headers[`x-amz-checksum-${d.checksum.alg}`] = d.checksum.value;
    return ctx.send(200, headers);
  }

  async get(ctx, b) {
    const r = this.storage.get(b, ctx.key);
    if (!r) throw E.noSuchKey();
    const failed = conditions(ctx.h, '', r, true, this.tagRules(), this.ignoresIfMatch('GET'));
    if (failed === 412) throw E.precondition();
    const etag = respell(r.etag, this.state().etagSpelling);
    if (failed === 304) return ctx.send(304, { ETag: etag, 'Last-Modified': httpDate(r.lastModified) });
    if (ctx.query.partNumber !== undefined) throw E.notImplemented('partNumber reads are not offered.');
    const headers = { ...objectHeaders(r), ETag: etag };
    for (const [q, name] of [['response-content-type', 'Content-Type'], ['response-content-language', 'content-language'],
      ['response-expires', 'expires'], ['response-cache-control', 'cache-control'],
      ['response-content-disposition', 'content-disposition'], ['response-content-encoding', 'content-encoding']]) {
      if (ctx.query[q] !== undefined) headers[name] = toUtf8(ctx.query[q]);
    }
    let start = 0;
    let end = r.size;
    let status = 200;
    const whole = ctx.ignoreRange || !!this.state().wholeRanges;
    const range = ctx.h.range === undefined || whole ? null : parseRange(ctx.h.range, r.size);
    if (range === 'unsatisfiable') {
      throw new S3Error(416, 'InvalidRange', 'The requested range is not satisfiable',
        { RangeRequested: ctx.h.range, ActualObjectSize: String(r.size) }, { 'Content-Range': `bytes */${r.size}` });
    }
    if (range) {
      start = range.start;
      end = range.end + 1;
      status = 206;
      headers['Content-Range'] = `bytes ${range.start}-${range.end}/${r.size}`;
    } else if (ctx.h['x-amz-checksum-mode'] === 'ENABLED' && r.checksum) {
      headers[`x-amz-checksum-${r.checksum.alg}`] = r.checksum.value;
      headers['x-amz-checksum-type'] = 'FULL_OBJECT';
    }
    const segments = Storage.slice(r.segments, start, end);
    this.storage.ref(segments);  // held while the body streams, whatever happens to the key
    try {
      if (ctx.replaceObject) await this.replace(b, ctx.key, r);
      await ctx.stream(status, headers, segments, end - start);
    } finally {
      this.storage.unref(segments);
    }
  }

  // The "replaced object" fault: a new version of the object (its first byte changed, so a
  // new entity tag) takes the key before the read that asked for it is answered, before the
  // copy that asked for it reads its source, or before the upload that asked for it has its
  // conditions looked at.
  async replace(b, key, r) {
    let segments;
    if (r.size === 0) {
      segments = (await this.storage.store(Buffer.from('replaced'))).segments;
    } else {
      let first = null;
      for await (const buf of this.storage.read(Storage.slice(r.segments, 0, 1))) first = buf[0];
      const head = await this.storage.store(Buffer.from([first ^ 0xff]));
      const tail = Storage.slice(r.segments, 1, r.size);
      this.storage.ref(tail);
      segments = [...head.segments, ...tail];
    }
    const d = await this.storage.digest(segments, []);
    this.storage.set(b, key, { ...r, size: d.size, segments, etag: `"${d.md5}"`, lastModified: Date.now(), checksum: null, parts: 0 });
  }

  // With If-Match, as S3 answers it: another entity tag refuses the delete (412); an absent
  // object is deleted already (204).
  deleteObject(ctx, b) {
    const force = ctx.h['x-zelto-force-delete'];
    if (force !== undefined && !this.state().plain) {
      this.state().forceDeletes.push({ key: toUtf8(ctx.key), value: force });
      ctx.entry.forceDelete = force;
    }
    const im = ctx.h['if-match'];
    const r = this.storage.get(b, ctx.key);
    if (im !== undefined && r && !etagMatches(im, r.etag, this.tagRules())) throw E.precondition();
    this.storage.remove(b, ctx.key);
    return ctx.send(204, {});
  }

  // The source record of a copy, after its conditions. The "replaced object" fault puts a new
  // version of the source first, which the copy then reads.
  async copySource(ctx) {
    const src = parseSource(ctx.h['x-amz-copy-source']);
    ctx.entry.copySource = { bucket: src.bucket, key: toUtf8(src.key) };
    if (src.key.length > MAX_KEY) throw E.keyTooLong();
    const sb = this.bucketOf(src.bucket);
    let r = this.storage.get(sb, src.key);
    if (!r) throw E.noSuchKey();
    if (ctx.replaceObject) {
      await this.replace(sb, src.key, r);
      r = this.storage.get(sb, src.key);
    }
    if (!this.state().ignoreCopySourceConditions && conditions(ctx.h, 'x-amz-copy-source-', r, false, this.tagRules())) {
      throw E.precondition();
    }
    return { ...src, r };
  }

  async copy(ctx, b) {
    const { bucket, key, r } = await this.copySource(ctx);
    const directive = (ctx.h['x-amz-metadata-directive'] || 'COPY').toUpperCase();
    const tagging = (ctx.h['x-amz-tagging-directive'] || 'COPY').toUpperCase();
    if (!['COPY', 'REPLACE'].includes(directive)) throw E.invalidArgument('Unknown metadata directive.');
    if (!['COPY', 'REPLACE'].includes(tagging)) throw E.invalidArgument('Unknown tagging directive.');
    if (bucket === b.name && key === ctx.key && directive === 'COPY' && ctx.h['x-amz-storage-class'] === undefined) {
      throw new S3Error(400, 'InvalidRequest', "This copy request is illegal because it is trying to copy an object to itself without changing the object's metadata, storage class, website redirect location or encryption attributes.");
    }
    writeConditions(ctx.h, this.storage.get(b, ctx.key), this.tagRules(), this.ignoresIfMatch('PUT'));
    const req = requestAttributes(ctx.req);
    const attrs = directive === 'REPLACE' ? req
      : { contentType: r.contentType, system: r.system, meta: r.meta, tags: r.tags, storageClass: ctx.h['x-amz-storage-class'] || r.storageClass };
    attrs.tags = tagging === 'REPLACE' ? req.tags : r.tags;
    const segments = r.segments.slice();
    this.storage.ref(segments);
    const rec = { ...r, ...attrs, segments, lastModified: Date.now(), annotations: null };
    this.commit(b, ctx.key, rec);
    return ctx.xml(200, `<CopyObjectResult ${NS}><LastModified>${iso(rec.lastModified)}</LastModified><ETag>${xmlText(rec.etag)}</ETag></CopyObjectResult>`);
  }

  // ---- listings ----

  list(ctx, b) {
    const q = ctx.query;
    const v2 = q['list-type'] === '2';
    if (q['list-type'] !== undefined && !v2) throw E.invalidArgument('Invalid list-type');
    const enc = q['encoding-type'];
    if (enc !== undefined && enc !== 'url') throw E.invalidArgument('Invalid Encoding Method specified in Request');
    const url = enc === 'url';
    const out = (bin) => (url ? formEncode(bin) : xmlText(toUtf8(bin)));
    const prefix = q.prefix || '';
    const delim = q.delimiter || '';
    const maxKeys = q['max-keys'] === undefined ? 1000 : Math.min(1000, intParam(q['max-keys'], 'max-keys'));
    const withMeta = q.metadata === 'true' && !this.state().plain;
    const owner = !v2 || q['fetch-owner'] === 'true';

    // Where to resume: after a key, and after the whole group of a common prefix the listing
    // already gave (a continuation token or marker inside a group).
    let after = '';
    let resumed = false;
    if (v2 && q['continuation-token'] !== undefined) {
      const t = q['continuation-token'];
      if (!/^[A-Za-z0-9_-]+$/.test(t)) throw E.invalidArgument('The continuation token provided is incorrect');
      after = Buffer.from(t, 'base64url').toString('latin1');
      resumed = true;
    } else if (v2 && q['start-after'] !== undefined) {
      after = q['start-after'];
    } else if (!v2 && q.marker !== undefined) {
      after = q.marker;
      resumed = true;
    }
    const groupOf = (key) => {
      if (!delim || !key.startsWith(prefix)) return null;
      const j = key.indexOf(delim, prefix.length);
      return j < 0 ? null : key.slice(0, j + delim.length);
    };
    const skipGroup = resumed ? groupOf(after) : null;
    // First index whose key does not begin with p.
    const pastGroup = (i, p) => {
      const last = p.charCodeAt(p.length - 1);
      if (last < 0xff) return Math.max(i, b.lowerBound(p.slice(0, -1) + String.fromCharCode(last + 1)));
      while (i < b.keys.length && b.keys[i].startsWith(p)) i++;
      return i;
    };

    let i = Math.max(b.lowerBound(after), b.lowerBound(prefix));
    if (b.keys[i] === after) i++;
    if (skipGroup) i = pastGroup(i, skipGroup);
    const contents = [];
    const prefixes = [];
    let last = null;
    let truncated = false;
    while (i < b.keys.length && maxKeys > 0) {
      const key = b.keys[i];
      if (!key.startsWith(prefix)) break;
      if (contents.length + prefixes.length === maxKeys) {
        truncated = true;
        break;
      }
      const group = groupOf(key);
      if (group) {
        prefixes.push(group);
        last = group;
        i = pastGroup(i, group);
      } else {
        contents.push(key);
        last = key;
        i++;
      }
    }

    const entries = contents.map((key) => {
      const r = b.objects.get(key);
      let x = `<Contents><Key>${out(key)}</Key><LastModified>${iso(r.lastModified)}</LastModified>` +
        `<ETag>${xmlText(r.etag)}</ETag><Size>${r.size}</Size>`;
      if (owner) x += '<Owner><ID>store</ID><DisplayName>store</DisplayName></Owner>';
      x += `<StorageClass>${xmlText(r.storageClass)}</StorageClass>`;
      if (withMeta) x += S3.listedMetadata(r);
      return `${x}</Contents>`;
    });
    const common = prefixes.map((p) => `<CommonPrefixes><Prefix>${out(p)}</Prefix></CommonPrefixes>`);
    let doc = `<ListBucketResult ${NS}><Name>${xmlText(b.name)}</Name><Prefix>${out(prefix)}</Prefix>`;
    if (v2) {
      doc += `<KeyCount>${contents.length + prefixes.length}</KeyCount>`;
      if (q['continuation-token'] !== undefined) doc += `<ContinuationToken>${xmlText(q['continuation-token'])}</ContinuationToken>`;
      if (q['start-after'] !== undefined) doc += `<StartAfter>${out(q['start-after'])}</StartAfter>`;
      if (truncated) doc += `<NextContinuationToken>${Buffer.from(last, 'latin1').toString('base64url')}</NextContinuationToken>`;
    } else {
      doc += `<Marker>${out(q.marker || '')}</Marker>`;
      if (truncated) doc += `<NextMarker>${out(last)}</NextMarker>`;
    }
    doc += `<MaxKeys>${maxKeys}</MaxKeys>`;
    if (delim) doc += `<Delimiter>${out(delim)}</Delimiter>`;
    if (url) doc += '<EncodingType>url</EncodingType>';
    doc += `<IsTruncated>${truncated}</IsTruncated>${entries.join('')}${common.join('')}</ListBucketResult>`;
    return ctx.xml(200, doc);
  }

  // The "metadata=true" extension: an entry's user metadata as elements named by the
  // metadata header (names as they were sent), and its tags as the tagging text. Names that
  // cannot be XML element names are left out.
  static listedMetadata(r) {
    let x = '';
    const meta = r.meta.filter(([n]) => /^[A-Za-z0-9._-]+$/.test(n));
    if (meta.length) {
      x += `<UserMetadata>${meta.map(([n, v]) => `<X-Amz-Meta-${n}>${xmlText(toUtf8(v))}</X-Amz-Meta-${n}>`).join('')}</UserMetadata>`;
    }
    if (r.tags) x += `<UserTags>${xmlText(r.tags)}</UserTags>`;
    return x;
  }

  // ---- multipart uploads ----

  createUpload(ctx, b) {
    const alg = (ctx.h['x-amz-checksum-algorithm'] || '').toLowerCase();
    if (alg && !ALL.includes(alg)) throw E.invalidArgument('Checksum algorithm provided is unsupported.');
    const u = this.storage.createUpload(b, ctx.key, { attrs: requestAttributes(ctx.req), alg: alg || null });
    return ctx.xml(200, `<InitiateMultipartUploadResult ${NS}><Bucket>${xmlText(b.name)}</Bucket>` +
      `<Key>${xmlText(toUtf8(ctx.key))}</Key><UploadId>${u.id}</UploadId></InitiateMultipartUploadResult>`);
  }

  async uploadRequest(ctx, b) {
    const u = this.storage.uploads.get(ctx.query.uploadId);
    if (!u || u.state !== 'open' || u.bucket !== b.name || u.key !== ctx.key) throw E.noSuchUpload();
    switch (ctx.method) {
      case 'PUT': return this.uploadPart(ctx, u);
      case 'POST': return this.complete(ctx, b, u);
      case 'DELETE':
        this.storage.finishUpload(u, 'aborted');
        return ctx.send(204, {});
      default: throw E.notImplemented();
    }
  }

  async uploadPart(ctx, u) {
    const n = Number(ctx.query.partNumber);
    if (!/^\d{1,5}$/.test(ctx.query.partNumber || '') || n < 1 || n > 10000) {
      throw E.invalidArgument('Part number must be an integer between 1 and 10000, inclusive');
    }
    let part;
    if (ctx.h['x-amz-copy-source'] !== undefined) {
      const { r } = await this.copySource(ctx);
      let start = 0;
      let end = r.size;
      const range = ctx.h['x-amz-copy-source-range'];
      if (range !== undefined) {
        const m = /^bytes=(\d+)-(\d+)$/.exec(range);
        if (!m) throw E.invalidArgument('The x-amz-copy-source-range value must be of the form bytes=first-last where first and last are the zero-based offsets of the first and last bytes to copy');
        start = Number(m[1]);
        end = Number(m[2]) + 1;
        if (end <= start || end > r.size) {
          throw new S3Error(416, 'InvalidRange', `Range specified is not valid for source object of size: ${r.size}`);
        }
      }
      const segments = Storage.slice(r.segments, start, end);
      this.storage.ref(segments);
      let d;
      try {
        d = await this.storage.digest(segments, u.init.alg ? [u.init.alg] : []);
      } catch (e) {
        this.storage.unref(segments);
        throw e;
      }
      part = { size: d.size, segments, md5: d.md5, checksum: u.init.alg ? { alg: u.init.alg, value: d.sums[u.init.alg] } : null, copied: true };
    } else {
      const d = await this.receive(ctx, [u.init.alg]);
      part = { size: d.size, segments: d.segments, md5: d.md5, checksum: d.checksum || (u.init.alg ? { alg: u.init.alg, value: d.sums[u.init.alg] } : null) };
    }
    part.etag = `"${part.md5}"`;
    part.lastModified = Date.now();
    if (u.state !== 'open') {  // aborted or completed while the body arrived
      this.storage.unref(part.segments);
      throw E.noSuchUpload();
    }
    this.storage.setPart(u, n, part);
    if (ctx.h['x-amz-copy-source'] !== undefined) {
      return ctx.xml(200, `<CopyPartResult ${NS}><LastModified>${iso(part.lastModified)}</LastModified><ETag>${xmlText(part.etag)}</ETag></CopyPartResult>`);
    }
    const headers = { ETag: part.etag };
    if (part.checksum) headers[`x-amz-checksum-${part.checksum.alg}`] = part.checksum.value;
    return ctx.send(200, headers);
  }

  async complete(ctx, b, u) {
    const doc = (await this.readAll(ctx, 4 << 20)).toString('utf8');
    const malformed = () => new S3Error(400, 'MalformedXML', 'The XML you provided was not well-formed or did not validate against our published schema');
    if (!/<CompleteMultipartUpload[\s>]/.test(doc)) throw malformed();
    const listed = [...doc.matchAll(/<Part>([\s\S]*?)<\/Part>/g)].map((m) => {
      const field = (name) => {
        const f = new RegExp(`<${name}>([\\s\\S]*?)</${name}>`).exec(m[1]);
        return f ? xmlUnescape(f[1]).trim() : undefined;
      };
      const n = field('PartNumber');
      if (!n || !/^\d+$/.test(n)) throw malformed();
      const sums = {};
      for (const a of ALL) {
        const v = field(`Checksum${a.toUpperCase()}`);
        if (v !== undefined) sums[a] = v;
      }
      return { n: Number(n), etag: field('ETag') || '', sums };
    });
    if (!listed.length) throw malformed();
    const invalidPart = () => new S3Error(400, 'InvalidPart', "One or more of the specified parts could not be found.  The part may not have been uploaded, or the specified entity tag may not match the part's entity tag.");
    const parts = listed.map((p, i) => {
      if (i > 0 && p.n <= listed[i - 1].n) throw new S3Error(400, 'InvalidPartOrder', 'The list of parts was not in ascending order. Parts must be ordered by part number.');
      const have = u.parts.get(p.n);
      if (!have || unquote(p.etag) !== unquote(have.etag)) throw invalidPart();
      for (const [a, v] of Object.entries(p.sums)) if (!have.checksum || have.checksum.alg !== a || have.checksum.value !== v) throw invalidPart();
      return have;
    });
    for (const p of parts.slice(0, -1)) {
      if (p.size < MIN_PART) throw new S3Error(400, 'EntityTooSmall', 'Your proposed upload is smaller than the minimum allowed object size.');
    }
    writeConditions(ctx.h, this.storage.get(b, ctx.key), this.tagRules(), this.ignoresIfMatch('PUT'));
    const segments = parts.flatMap((p) => p.segments);
    this.storage.ref(segments);
    const md5 = crypto.createHash('md5').update(Buffer.concat(parts.map((p) => Buffer.from(p.md5, 'hex')))).digest('hex');
    const size = parts.reduce((s, p) => s + p.size, 0);
    const rec = this.newRecord({ size, segments, checksum: null }, u.init.attrs, `"${md5}-${parts.length}"`);
    rec.parts = parts.length;
    this.commit(b, ctx.key, rec);
    this.storage.finishUpload(u, 'done');
    const host = ctx.h.host || '127.0.0.1';
    const untagged = !!this.state().untaggedCopyCompletion && parts.some((p) => p.copied);
    const tag = untagged ? '' : `<ETag>${xmlText(rec.etag)}</ETag>`;
    return ctx.xml(200, `<CompleteMultipartUploadResult ${NS}><Location>http://${xmlText(host)}/${xmlText(b.name)}/${formEncode(ctx.key)}</Location>` +
      `<Bucket>${xmlText(b.name)}</Bucket><Key>${xmlText(toUtf8(ctx.key))}</Key>${tag}</CompleteMultipartUploadResult>`);
  }

  // ---- server-side rename ----

  move(b, from, to) {
    const r = this.storage.get(b, from);
    this.storage.ref(r.segments);
    this.storage.set(b, to, { ...r });
    this.storage.remove(b, from);
  }

  // PUT with "x-amz-rename-source: /<key>" (same bucket): moves the object, its metadata,
  // entity tag and annotations. Source conditions come as x-amz-rename-source-if-*, the
  // destination's as If-Match / If-None-Match. With "x-amz-rename-recursive: true" and a
  // source ending in "/", every key under the source prefix moves.
  rename(ctx, b) {
    if (!this.state().rename) throw E.notImplemented('rename is not offered');
    const h = ctx.h;
    const raw = h['x-amz-rename-source'];
    const src = pctDecode(raw.startsWith('/') ? raw.slice(1) : raw);
    const dst = ctx.key;
    ctx.entry.renameSource = toUtf8(src);
    if (src.length > MAX_KEY) throw E.keyTooLong();
    if (src.endsWith('/') && h['x-amz-rename-recursive'] === 'true') {
      const keys = [];
      for (let i = b.lowerBound(src); i < b.keys.length && b.keys[i].startsWith(src); i++) keys.push(b.keys[i]);
      if (keys.length === 0) throw E.noSuchKey();
      if (conditions(h, 'x-amz-rename-source-', this.storage.get(b, src), false, this.tagRules())) throw E.precondition();
      for (const k of keys) this.move(b, k, dst + k.slice(src.length));
      return ctx.send(200, {});
    }
    const r = this.storage.get(b, src);
    if (!r) throw E.noSuchKey();
    if (conditions(h, 'x-amz-rename-source-', r, false, this.tagRules())) throw E.precondition();
    if (conditions(h, '', this.storage.get(b, dst), false, this.tagRules())) throw E.precondition();
    if (src !== dst) this.move(b, src, dst);
    return ctx.send(200, {});
  }

  // ---- annotations ----

  // Named payloads (1 byte to 1 MiB, names of 1 to 512 bytes) attached to a key:
  // GET ?annotation lists them, GET/PUT/DELETE ?annotation&annotationName=N reads, writes and
  // removes one. PUT and DELETE honour x-amz-object-if-match against the object's entity tag.
  // They live with the key: kept by an overwrite, moved by a rename, removed with the object,
  // not copied by a copy.
  async annotation(ctx, b) {
    const st = this.state();
    if (!st.annotations) throw E.notImplemented('annotations are not offered');
    const r = this.storage.get(b, ctx.key);
    const m = ctx.method;
    const body = m === 'PUT' ? await this.readAll(ctx, 2 * MAX_ANNOTATION) : null;
    if (!r) throw E.noSuchKey();
    const name = ctx.query.annotationName === undefined ? undefined : toUtf8(ctx.query.annotationName);
    const im = ctx.h['x-amz-object-if-match'];
    if ((m === 'PUT' || m === 'DELETE') && im !== undefined && unquote(im) !== unquote(r.etag)) {
      throw new S3Error(412, 'PreconditionFailed', 'The object does not have the entity tag given');
    }
    const all = r.annotations || new Map();
    if (m === 'GET' && name === undefined) {
      const items = [...all.entries()].sort(([x], [y]) => Buffer.compare(Buffer.from(x), Buffer.from(y))).map(([n, a]) =>
        `<Annotation><AnnotationName>${xmlText(n)}</AnnotationName><ETag>${xmlText(a.etag)}</ETag><Size>${a.payload.length}</Size>` +
        `<LastModified>${iso(a.lastModified)}</LastModified></Annotation>`);
      return ctx.xml(200, `<ListAnnotationsResult>${items.join('')}</ListAnnotationsResult>`);
    }
    if (name === undefined || name === '' || Buffer.byteLength(name) > 512) throw E.invalidArgument('bad annotation name');
    if (m === 'PUT') {
      if (body.length < 1 || body.length > MAX_ANNOTATION) throw E.invalidArgument('annotation payload must be 1 byte to 1 MiB');
      const a = { payload: body, etag: `"${crypto.createHash('md5').update(body).digest('hex')}"`, lastModified: Date.now() };
      all.set(name, a);
      r.annotations = all;
      return ctx.send(200, { ETag: a.etag });
    }
    const a = all.get(name);
    if (!a) throw new S3Error(404, 'NoSuchAnnotation', 'The specified annotation does not exist.');
    if (m === 'GET') return ctx.send(200, { 'Content-Type': 'application/octet-stream', ETag: a.etag }, a.payload);
    if (m === 'DELETE') {
      all.delete(name);
      return ctx.send(204, {});
    }
    throw new S3Error(405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
  }

  // ---- advisory locks ----

  // POST /<bucket>/<key>?lock with {"mode": "shared"|"exclusive", "op": "acquire"|"refresh"|
  // "release", "owner": text, "uid": text}; answers {"held": bool, "leaseMs": n}.
  // What the client leaves to the store, chosen as the least that behaves like flock:
  // - a holder is its uid (the owner is only recorded); the object need not exist;
  // - acquire is granted when no other uid holds the key, or when both are shared; an
  //   acquire by a current holder changes its mode under the same rule and renews its lease;
  //   a refused acquire answers held false and leaves the caller's existing hold alone;
  // - refresh renews the lease of a current holder of that mode, else answers held false;
  // - release drops the uid's hold (if any) and answers held false;
  // - a lease not refreshed within leaseMs (settable, 30 s by default) ends; the lock clock
  //   can be moved on through the admin endpoint to end leases without waiting.
  async lock(ctx, b) {
    const body = await this.readAll(ctx, 65536);
    if (!this.state().locks) throw E.notImplemented('locks are not offered');
    let req;
    try {
      req = JSON.parse(body.toString('utf8'));
    } catch {
      req = null;
    }
    const text = (v) => typeof v === 'string';
    if (!req || typeof req !== 'object' || !['shared', 'exclusive'].includes(req.mode) ||
        !['acquire', 'refresh', 'release'].includes(req.op) || !text(req.owner) || !text(req.uid) || req.uid === '') {
      throw E.invalidArgument('a lock request is a JSON object with mode (shared or exclusive), op (acquire, refresh or release), owner and uid');
    }
    const st = this.state();
    const now = Date.now() + st.lockClockMs;
    const id = `${b.name}/${ctx.key}`;
    const holders = st.lockRecords.get(id) || new Map();
    for (const [uid, hold] of holders) if (hold.expires <= now) holders.delete(uid);
    const mine = holders.get(req.uid);
    let held = false;
    if (req.op === 'acquire') {
      const others = [...holders].filter(([uid]) => uid !== req.uid).map(([, hold]) => hold);
      held = others.length === 0 || (req.mode === 'shared' && others.every((o) => o.mode === 'shared'));
    } else if (req.op === 'refresh') {
      held = !!mine && mine.mode === req.mode;
    } else {
      holders.delete(req.uid);
    }
    if (held) holders.set(req.uid, { mode: req.mode, owner: req.owner, expires: now + st.lockLeaseMs });
    if (holders.size) st.lockRecords.set(id, holders);
    else st.lockRecords.delete(id);
    const reply = held ? { held: true, leaseMs: st.lockLeaseMs } : { held: false };
    return ctx.send(200, { 'Content-Type': 'application/json' }, JSON.stringify(reply));
  }

  // ---- the capacity object ----

  // The bucket capacity object is an ordinary object under CAPACITY_KEY: an XML document whose
  // root has the children Capacity, Used and Available (decimal byte counts). The store
  // publishes none by itself; the admin endpoint writes one on request (used defaults to
  // the bytes the bucket holds, available to capacity minus used).
  async publishCapacity(bucketName, figures) {
    const b = this.bucketOf(bucketName);
    let used = figures.used;
    if (used === undefined) {
      used = 0;
      for (const [k, r] of b.objects) if (k !== fromUtf8(CAPACITY_KEY)) used += r.size;
    }
    const available = figures.available === undefined ? figures.capacity - used : figures.available;
    const doc = `${XML_HEAD}<BucketCapacity><Capacity>${figures.capacity}</Capacity><Used>${used}</Used>` +
      `<Available>${available}</Available></BucketCapacity>`;
    const d = await this.storage.store(Buffer.from(doc));
    d.checksum = null;
    this.commit(b, fromUtf8(CAPACITY_KEY), this.newRecord(d, {
      contentType: 'application/xml', system: [], meta: [], tags: null, storageClass: 'STANDARD',
    }, `"${d.md5}"`));
    return doc;
  }
}

module.exports = { S3, pctDecode, toUtf8, fromUtf8, formEncode, CAPACITY_KEY, XML_HEAD };
