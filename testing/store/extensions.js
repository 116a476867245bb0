'use strict';
// What the test store adds in front of s3rver: the store's extensions (server-side rename,
// object annotations, the force-delete record, the bucket location) and the parts of
// standard S3 that s3rver lacks or gets wrong (AbortMultipartUpload, encoding-type=url,
// conditional GET, copy-source decoding and conditions, UploadPartCopy).
//
// handle(ctx) answers a request itself and returns true, or returns false to let it go to
// s3rver unchanged; ctx.transform may be set to rewrite s3rver's answer.

const crypto = require('crypto');
const http = require('http');
const { crcValue } = require('./checksums');

const VERIFIED = ['crc32', 'crc32c', 'crc64nvme', 'sha1', 'sha256'];
const ALL = [...VERIFIED, 'md5', 'sha512', 'xxhash64', 'xxhash3', 'xxhash128'];

const MAX_ANNOTATION = 1048576;

function send(res, status, headers, body) {
  const b = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  res.writeHead(status, { 'Content-Length': b.length, ...headers });
  res.end(b);
}

function xmlErr(res, status, code, message) {
  send(res, status, { 'Content-Type': 'application/xml' },
    `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message><RequestId>store</RequestId></Error>`);
}

function xmlEscape(s) {
  return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function xmlUnescape(s) {
  return s.replace(/&(lt|gt|quot|apos|amp|#x?[0-9a-fA-F]+);/g, (m, e) => {
    switch (e) {
      case 'lt': return '<';
      case 'gt': return '>';
      case 'quot': return '"';
      case 'apos': return "'";
      case 'amp': return '&';
      default: return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    }
  });
}

// Form encoding of listing fields as standard S3 sends them with encoding-type=url.
function formEncode(s) {
  let out = '';
  for (const byte of Buffer.from(s, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~/]/.test(c)) out += c;
    else if (c === ' ') out += '+';
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

// Strict percent-decoding of a path or header value ("+" stays "+").
function pctDecode(s) {
  return Buffer.from(s.replace(/%([0-9A-Fa-f]{2})/g, (m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8');
}

function isoNoMillis(d) { return d.toISOString(); }

function md5Etag(buf) { return `"${crypto.createHash('md5').update(buf).digest('hex')}"`; }

const unquote = (t) => (t || '').replace(/^"+|"+$/g, '');

class Extensions {
  constructor(backendPort, getState) {
    this.port = backendPort;
    this.state = getState;
  }

  // One request to s3rver; keys are written the way s3rver decodes them.
  backend(method, bucket, key, { query = '', headers = {}, body } = {}) {
    const p = `/${bucket}` + (key === undefined ? '' : '/' + key.split('/').map(encodeURIComponent).join('/')) + (query ? `?${query}` : '');
    return new Promise((resolve, reject) => {
      const b = body || Buffer.alloc(0);
      const r = http.request({ host: '127.0.0.1', port: this.port, method, path: p,
        headers: { ...headers, host: `127.0.0.1:${this.port}`, 'content-length': b.length } }, (res) => {
        const parts = [];
        res.on('data', (d) => parts.push(d));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(parts) }));
        res.on('error', reject);
      });
      r.on('error', reject);
      r.end(b);
    });
  }

  async head(bucket, key) {
    const r = await this.backend('HEAD', bucket, key);
    if (r.status !== 200) return null;
    return { etag: r.headers.etag, lastModified: new Date(r.headers['last-modified']), headers: r.headers };
  }

  // Keys under a prefix, in order.
  async listKeys(bucket, prefix) {
    const keys = [];
    let after = '';
    for (;;) {
      const q = `list-type=2&max-keys=1000&prefix=${encodeURIComponent(prefix)}` + (after ? `&start-after=${encodeURIComponent(after)}` : '');
      const r = await this.backend('GET', bucket, undefined, { query: q });
      const page = [...r.body.toString().matchAll(/<Key>([\s\S]*?)<\/Key>/g)].map((m) => xmlUnescape(m[1]));
      keys.push(...page);
      if (!/<IsTruncated>true<\/IsTruncated>/.test(r.body.toString()) || page.length === 0) return keys;
      after = page[page.length - 1];
    }
  }

  // Evaluates conditional headers (with an optional name prefix) against an object;
  // returns the failing status or 0.
  static conditions(h, prefix, meta, readMethod) {
    const im = h[`${prefix}if-match`];
    const inm = h[`${prefix}if-none-match`];
    const ims = h[`${prefix}if-modified-since`];
    const ius = h[`${prefix}if-unmodified-since`];
    const matches = (cond) => cond.split(',').map((t) => t.trim()).some((t) => t === '*' ? !!meta : meta && unquote(t) === unquote(meta.etag));
    const notModified = readMethod ? 304 : 412;
    const seconds = (d) => Math.floor(d.getTime() / 1000);
    if (im !== undefined) {
      if (!matches(im)) return 412;
    } else if (ius !== undefined && meta) {
      const d = new Date(ius);
      if (!isNaN(d) && seconds(meta.lastModified) > seconds(d)) return 412;
    }
    if (inm !== undefined) {
      if (matches(inm)) return notModified;
    } else if (ims !== undefined && meta) {
      const d = new Date(ims);
      if (!isNaN(d) && seconds(meta.lastModified) <= seconds(d)) return notModified;
    }
    return 0;
  }

  // "/bucket/key[?versionId=v]" with the key percent-encoded.
  static parseCopySource(v) {
    let raw = v.startsWith('/') ? v.slice(1) : v;
    const q = raw.indexOf('?');
    if (q >= 0) raw = raw.slice(0, q);
    const slash = raw.indexOf('/');
    if (slash < 0) return null;
    return { bucket: pctDecode(raw.slice(0, slash)), key: pctDecode(raw.slice(slash + 1)) };
  }

  async handle(ctx) {
    const { req, res, query, bucket, key, entry } = ctx;
    const m = req.method;
    const st = this.state();
    const h = req.headers;

    if (bucket && key === undefined && m === 'GET' && 'location' in query) {
      send(res, 200, { 'Content-Type': 'application/xml' },
        `<?xml version="1.0" encoding="UTF-8"?>\n<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">${xmlEscape(st.region)}</LocationConstraint>`);
      return true;
    }
    if (bucket && key === undefined && m === 'GET' && query['encoding-type'] === 'url') {
      ctx.transform = (status, body) => (status === 200 ? Extensions.encodeListing(body) : body);
      return false;
    }
    if (key === undefined) return false;

    if ('annotation' in query) return this.annotation(ctx);
    const id = `${bucket}/${key}`;
    const plain = !Object.keys(query).some((q) => q !== 'versionId');
    if (m === 'PUT' && h['x-amz-copy-source'] === undefined && h['x-amz-rename-source'] === undefined) {
      // Checksums sent with an upload are checked and echoed; those of single PUTs are kept
      // as the object's full-object checksum, as a store does.
      let sum = ctx.trailerChecksum || null;
      const alg = ALL.find((a) => h[`x-amz-checksum-${a}`] !== undefined);
      if (!sum && alg) {
        const value = crcValue(alg, ctx.body);
        if (value !== h[`x-amz-checksum-${alg}`]) { xmlErr(res, 400, 'BadDigest', `The ${alg} you specified did not match the calculated checksum.`); return true; }
        sum = { alg, value };
      }
      if (sum) ctx.addHeaders = { [`x-amz-checksum-${sum.alg}`]: sum.value };
      if (plain) {
        ctx.onAnswer = (status) => {
          if (status !== 200) return;
          if (sum && VERIFIED.includes(sum.alg)) st.checksums.set(id, sum);
          else st.checksums.delete(id);
        };
        return false;
      }
    }
    if (m === 'GET' && plain && h['x-amz-checksum-mode'] === 'ENABLED' && h.range === undefined && st.checksums.has(id)) {
      const sum = st.checksums.get(id);
      ctx.addHeaders = { [`x-amz-checksum-${sum.alg}`]: sum.value };
    }
    if (m === 'PUT' && h['x-amz-rename-source'] !== undefined) return this.rename(ctx);

    if (m === 'POST' && 'uploads' in query) {
      ctx.onAnswer = (status, body) => {
        const id = /<UploadId>([^<]*)<\/UploadId>/.exec(body.toString());
        if (status === 200 && id) st.uploads.set(id[1], 'open');
      };
      return false;
    }
    if ('uploadId' in query) {
      const id = query.uploadId;
      const known = st.uploads.get(id);
      if (known !== 'open') {
        xmlErr(res, 404, 'NoSuchUpload', 'The specified multipart upload does not exist.');
        return true;
      }
      if (m === 'DELETE') {
        st.uploads.set(id, 'aborted');
        send(res, 204, {});
        return true;
      }
      if (m === 'POST') {
        ctx.onAnswer = (status) => { if (status === 200) st.uploads.set(id, 'done'); };
        return false;
      }
      if (m === 'PUT' && h['x-amz-copy-source'] !== undefined) return this.uploadPartCopy(ctx);
      return false;
    }

    if (m === 'PUT' && h['x-amz-copy-source'] !== undefined) {
      const src = Extensions.parseCopySource(h['x-amz-copy-source']);
      if (!src) { xmlErr(res, 400, 'InvalidArgument', 'bad x-amz-copy-source'); return true; }
      const meta = await this.head(src.bucket, src.key);
      if (!meta) { xmlErr(res, 404, 'NoSuchKey', 'The specified key does not exist.'); return true; }
      if (Extensions.conditions(h, 'x-amz-copy-source-', meta, false)) {
        xmlErr(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
        return true;
      }
      entry.copySource = src;
      // s3rver reads the header with decodeURI.
      ctx.headers['x-amz-copy-source'] = `/${src.bucket}/${encodeURI(src.key)}`;
      return false;
    }

    if ((m === 'GET' || m === 'HEAD') && ['if-match', 'if-none-match', 'if-modified-since', 'if-unmodified-since'].some((n) => h[n] !== undefined)) {
      const meta = await this.head(bucket, key);
      if (meta) {
        const failed = Extensions.conditions(h, '', meta, true);
        if (failed === 412) { xmlErr(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold'); return true; }
        if (failed === 304) { res.writeHead(304, { ETag: meta.etag }); res.end(); return true; }
      }
      for (const n of ['if-match', 'if-none-match', 'if-modified-since', 'if-unmodified-since']) delete ctx.headers[n];
      return false;
    }

    if (m === 'DELETE') {
      if (h['x-zelto-force-delete'] !== undefined) {
        st.forceDeletes.push({ key, value: h['x-zelto-force-delete'] });
        entry.forceDelete = h['x-zelto-force-delete'];
      }
      ctx.onAnswer = (status) => { if (status < 300) { st.annotations.delete(id); st.checksums.delete(id); } };
      return false;
    }
    return false;
  }

  static encodeListing(body) {
    let x = body.toString();
    for (const tag of ['Key', 'Prefix', 'Marker', 'NextMarker', 'StartAfter', 'KeyMarker', 'NextKeyMarker']) {
      x = x.replace(new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g'), (mm, t) => `<${tag}>${formEncode(xmlUnescape(t))}</${tag}>`);
    }
    x = x.replace(/(<Name>[\s\S]*?<\/Name>)/, '$1<EncodingType>url</EncodingType>');
    return Buffer.from(x);
  }

  async uploadPartCopy(ctx) {
    const { req, res, query, bucket, key } = ctx;
    const h = req.headers;
    const src = Extensions.parseCopySource(h['x-amz-copy-source']);
    if (!src) { xmlErr(res, 400, 'InvalidArgument', 'bad x-amz-copy-source'); return true; }
    const meta = await this.head(src.bucket, src.key);
    if (!meta) { xmlErr(res, 404, 'NoSuchKey', 'The specified key does not exist.'); return true; }
    if (Extensions.conditions(h, 'x-amz-copy-source-', meta, false)) {
      xmlErr(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
      return true;
    }
    const range = h['x-amz-copy-source-range'];
    const got = await this.backend('GET', src.bucket, src.key, { headers: range ? { range } : {} });
    if (got.status !== 200 && got.status !== 206) { xmlErr(res, got.status === 416 ? 416 : 500, 'InvalidRange', 'copy range failed'); return true; }
    const put = await this.backend('PUT', bucket, key, {
      query: `partNumber=${encodeURIComponent(query.partNumber)}&uploadId=${encodeURIComponent(query.uploadId)}`, body: got.body });
    if (put.status !== 200) { send(res, put.status, put.headers, put.body); return true; }
    send(res, 200, { 'Content-Type': 'application/xml' },
      `<?xml version="1.0" encoding="UTF-8"?>\n<CopyPartResult><LastModified>${isoNoMillis(new Date())}</LastModified><ETag>${xmlEscape(put.headers.etag || md5Etag(got.body))}</ETag></CopyPartResult>`);
    return true;
  }

  async moveObject(bucket, from, to) {
    const r = await this.backend('PUT', bucket, to, { headers: { 'x-amz-copy-source': `/${bucket}/${encodeURI(from)}` } });
    if (r.status !== 200) throw new Error(`copy of ${from} failed with ${r.status}`);
    await this.backend('DELETE', bucket, from);
    const st = this.state();
    const ann = st.annotations.get(`${bucket}/${from}`);
    st.annotations.delete(`${bucket}/${from}`);
    if (ann) st.annotations.set(`${bucket}/${to}`, ann);
    else st.annotations.delete(`${bucket}/${to}`);
    st.checksums.delete(`${bucket}/${to}`);
  }

  async rename(ctx) {
    const { req, res, bucket, key: dst, entry } = ctx;
    const h = req.headers;
    if (!this.state().rename) { xmlErr(res, 501, 'NotImplemented', 'rename is not offered'); return true; }
    const raw = h['x-amz-rename-source'];
    const src = pctDecode(raw.startsWith('/') ? raw.slice(1) : raw);
    entry.renameSource = src;
    if (Buffer.byteLength(dst) > 1024) { xmlErr(res, 400, 'KeyTooLongError', 'Your key is too long'); return true; }
    const recursive = h['x-amz-rename-recursive'] === 'true';
    const preconditionFailed = () => { xmlErr(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold'); return true; };
    if (src.endsWith('/') && recursive) {
      const keys = await this.listKeys(bucket, src);
      if (keys.length === 0) { xmlErr(res, 404, 'NoSuchKey', 'The specified key does not exist.'); return true; }
      const marker = await this.head(bucket, src);
      if (Extensions.conditions(h, 'x-amz-rename-source-', marker, false)) return preconditionFailed();
      for (const k of keys) await this.moveObject(bucket, k, dst + k.slice(src.length));
      send(res, 200, {});
      return true;
    }
    const meta = await this.head(bucket, src);
    if (!meta) { xmlErr(res, 404, 'NoSuchKey', 'The specified key does not exist.'); return true; }
    if (Extensions.conditions(h, 'x-amz-rename-source-', meta, false)) return preconditionFailed();
    const dmeta = await this.head(bucket, dst);
    if (Extensions.conditions(h, '', dmeta, false)) return preconditionFailed();
    if (src !== dst) await this.moveObject(bucket, src, dst);
    send(res, 200, {});
    return true;
  }

  async annotation(ctx) {
    const { req, res, query, bucket, key, body } = ctx;
    const st = this.state();
    if (!st.annotationsOn) { xmlErr(res, 501, 'NotImplemented', 'annotations are not offered'); return true; }
    const meta = await this.head(bucket, key);
    if (!meta) { xmlErr(res, 404, 'NoSuchKey', 'The specified key does not exist.'); return true; }
    const id = `${bucket}/${key}`;
    const name = query.annotationName;
    const m = req.method;
    if ((m === 'PUT' || m === 'DELETE') && req.headers['x-amz-object-if-match'] !== undefined &&
        unquote(req.headers['x-amz-object-if-match']) !== unquote(meta.etag)) {
      xmlErr(res, 412, 'PreconditionFailed', 'The object does not have the entity tag given');
      return true;
    }
    const all = st.annotations.get(id) || new Map();
    if (m === 'GET' && name === undefined) {
      const items = [...all.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([n, a]) =>
        `<Annotation><AnnotationName>${xmlEscape(n)}</AnnotationName><ETag>${a.etag}</ETag><Size>${a.payload.length}</Size>` +
        `<LastModified>${a.lastModified.toISOString()}</LastModified></Annotation>`);
      send(res, 200, { 'Content-Type': 'application/xml' },
        `<?xml version="1.0" encoding="UTF-8"?>\n<ListAnnotationsResult>${items.join('')}</ListAnnotationsResult>`);
      return true;
    }
    if (name === undefined || name === '' || Buffer.byteLength(name) > 512) { xmlErr(res, 400, 'InvalidArgument', 'bad annotation name'); return true; }
    if (m === 'PUT') {
      if (body.length < 1 || body.length > MAX_ANNOTATION) { xmlErr(res, 400, 'InvalidArgument', 'annotation payload must be 1 byte to 1 MiB'); return true; }
      const a = { payload: body, etag: md5Etag(body), lastModified: new Date() };
      all.set(name, a);
      st.annotations.set(id, all);
      send(res, 200, { ETag: a.etag });
      return true;
    }
    const a = all.get(name);
    if (!a) { xmlErr(res, 404, 'NoSuchAnnotation', 'The specified annotation does not exist.'); return true; }
    if (m === 'GET') { send(res, 200, { 'Content-Type': 'application/octet-stream', ETag: a.etag }, a.payload); return true; }
    if (m === 'DELETE') {
      all.delete(name);
      if (all.size === 0) st.annotations.delete(id);
      send(res, 204, {});
      return true;
    }
    xmlErr(res, 405, 'MethodNotAllowed', 'The specified method is not allowed against this resource.');
    return true;
  }
}

module.exports = { Extensions, formEncode, pctDecode, VERIFIED };
