'use strict';
// The test store's storage layer.
//
// Object bytes live in blob files named by the SHA-256 of their content
// (<dir>/blobs/<first two hex digits>/<digest>); bodies arrive in <dir>/tmp and are linked in
// once digested, so equal content is kept once. Keys never become file names: every key,
// its metadata and the blobs it is made of are held in an index in memory, per bucket a map
// from key to record plus the keys sorted by their bytes for listings. A record's content is a
// list of segments (blob, start, size), so copies, renames, completed multipart uploads and
// copied parts share blobs instead of copying bytes. Blobs are counted by reference and
// removed with their last user; a read holds references while it streams.
//
// Keys are kept as "binary" strings (one character per byte of the key's UTF-8), so that
// ordinary string comparison orders them by bytes, as S3 lists them.
//
// The index lasts as long as the process: the store serves one test run or one demo.

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const os = require('os');
const { Worker } = require('worker_threads');

const BATCH = 1 << 20;        // bytes handed to a worker at once
const IN_FLIGHT = 8 << 20;    // bytes a body may have queued at its worker

class HashPool {
  constructor(n) {
    this.handlers = new Map();  // job id -> function(message)
    this.owner = new Map();     // job id -> worker index
    this.workers = [];
    this.next = 0;
    this.seq = 0;
    for (let i = 0; i < n; i++) this.spawn(i);
  }

  spawn(i) {
    const w = new Worker(path.join(__dirname, 'hash_worker.js'));
    w.unref();
    w.on('message', (m) => {
      const h = this.handlers.get(m.id);
      if (m.op === 'done' || m.op === 'error') {
        this.handlers.delete(m.id);
        this.owner.delete(m.id);
      }
      if (h) h(m);
    });
    w.on('error', (e) => console.error(`store: hash worker failed: ${e && e.stack}`));
    w.on('exit', () => {
      if (this.closing) return;
      // Fail the jobs it had and put a new worker in its place.
      for (const [id, wi] of [...this.owner]) {
        if (wi !== i) continue;
        const h = this.handlers.get(id);
        this.handlers.delete(id);
        this.owner.delete(id);
        if (h) h({ id, op: 'error', message: 'hash worker exited' });
      }
      this.spawn(i);
    });
    this.workers[i] = w;
  }

  job(handler) {
    const id = ++this.seq;
    const wi = this.next++ % this.workers.length;
    this.handlers.set(id, handler);
    this.owner.set(id, wi);
    return { id, worker: this.workers[wi] };
  }

  // Digests of byte ranges of files: [{path, start, size}].
  hash(ranges, algs) {
    return new Promise((resolve, reject) => {
      const { id, worker } = this.job((m) => (m.op === 'done' ? resolve(m.result) : reject(new Error(m.message))));
      worker.postMessage({ id, op: 'hash', ranges, algs });
    });
  }

  close() {
    this.closing = true;
    return Promise.all(this.workers.map((w) => w.terminate()));
  }
}

// A body on its way to a temporary file: write() as bytes arrive (waits when the worker lags
// behind), then end() for its digests, or abort().
class Sink {
  constructor(pool, file, algs) {
    this.file = file;
    this.pending = [];
    this.pendingLen = 0;
    this.inFlight = 0;
    this.waiters = [];
    this.error = null;
    this.finished = new Promise((resolve, reject) => { this.resolve = resolve; this.reject = reject; });
    this.finished.catch(() => {});
    const { id, worker } = pool.job((m) => this.onMessage(m));
    this.id = id;
    this.worker = worker;
    worker.postMessage({ id, op: 'open', path: file, algs });
  }

  onMessage(m) {
    if (m.op === 'ack') this.inFlight -= m.n;
    else if (m.op === 'done') this.resolve(m.result);
    else if (m.op === 'error') {
      this.error = new Error(m.message);
      this.reject(this.error);
    }
    if (this.inFlight < IN_FLIGHT || this.error) for (const w of this.waiters.splice(0)) w();
  }

  flush() {
    if (this.pendingLen === 0) return;
    const b = Buffer.allocUnsafeSlow(this.pendingLen);
    let off = 0;
    for (const p of this.pending) { p.copy(b, off); off += p.length; }
    this.pending = [];
    this.inFlight += this.pendingLen;
    this.pendingLen = 0;
    this.worker.postMessage({ id: this.id, op: 'data', buf: b.buffer }, [b.buffer]);
  }

  async write(buf) {
    if (this.error) throw this.error;
    if (buf.length === 0) return;
    this.pending.push(buf);
    this.pendingLen += buf.length;
    if (this.pendingLen >= BATCH) this.flush();
    while (this.inFlight >= IN_FLIGHT && !this.error) await new Promise((r) => this.waiters.push(r));
    if (this.error) throw this.error;
  }

  end() {
    this.flush();
    this.worker.postMessage({ id: this.id, op: 'end' });
    return this.finished;
  }

  abort() {
    this.worker.postMessage({ id: this.id, op: 'abort' });
  }
}

class Bucket {
  constructor(name) {
    this.name = name;
    this.objects = new Map();  // key -> record
    this.keys = [];            // sorted by bytes
    this.created = new Date();
  }

  // Index of the first key not below k.
  lowerBound(k) {
    let lo = 0;
    let hi = this.keys.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (this.keys[mid] < k) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
}

class Storage {
  constructor(dir, buckets) {
    this.dir = dir;
    this.blobDir = path.join(dir, 'blobs');
    this.tmpDir = path.join(dir, 'tmp');
    fs.rmSync(this.blobDir, { recursive: true, force: true });
    fs.rmSync(this.tmpDir, { recursive: true, force: true });
    fs.mkdirSync(this.blobDir, { recursive: true });
    fs.mkdirSync(this.tmpDir, { recursive: true });
    this.pool = new HashPool(Math.max(2, Math.min(8, os.cpus().length)));
    this.refs = new Map();      // blob digest -> references
    this.buckets = new Map();
    this.uploads = new Map();   // upload id -> upload
    this.failures = 0;          // injected failures still to happen
    for (const b of buckets) this.buckets.set(b, new Bucket(b));
  }

  // Every entry point calls this first, so that an injected failure looks like one of the
  // storage layer's own.
  check() {
    if (this.failures > 0) {
      this.failures -= 1;
      throw new Error('injected storage failure');
    }
  }

  blobPath(digest) {
    return path.join(this.blobDir, digest.slice(0, 2), digest);
  }

  ref(segments) {
    for (const s of segments) this.refs.set(s.blob, (this.refs.get(s.blob) || 0) + 1);
  }

  unref(segments) {
    for (const s of segments) {
      const n = (this.refs.get(s.blob) || 0) - 1;
      if (n > 0) {
        this.refs.set(s.blob, n);
        continue;
      }
      this.refs.delete(s.blob);
      // Synchronous, so that a body linked in right after cannot lose its file to this unlink.
      try { fs.unlinkSync(this.blobPath(s.blob)); } catch (e) { console.error(`store: cannot remove blob ${s.blob}: ${e.message}`); }
    }
  }

  // A new body: returns a Sink whose end() gives {size, md5, sha256, sums, segments}; the
  // segments' references belong to the caller (hand them to a record or unref them).
  receive(algs) {
    this.check();
    const file = path.join(this.tmpDir, crypto.randomBytes(12).toString('hex'));
    const sink = new Sink(this.pool, file, algs);
    const end = sink.end.bind(sink);
    sink.end = async () => {
      const d = await end();
      d.segments = this.link(file, d.sha256, d.size);
      return d;
    };
    return sink;
  }

  link(file, digest, size) {
    if (size === 0) {
      fs.unlinkSync(file);
      return [];
    }
    if (this.refs.has(digest)) {
      fs.unlinkSync(file);
    } else {
      fs.mkdirSync(path.dirname(this.blobPath(digest)), { recursive: true });
      fs.renameSync(file, this.blobPath(digest));
    }
    const segments = [{ blob: digest, start: 0, size }];
    this.ref(segments);
    return segments;
  }

  // Digests of the bytes of some segments.
  digest(segments, algs) {
    this.check();
    return this.pool.hash(segments.map((s) => ({ path: this.blobPath(s.blob), start: s.start, size: s.size })), algs);
  }

  // Bytes [start, end) of a list of segments, as [{blob, start, size}].
  static slice(segments, start, end) {
    const out = [];
    let pos = 0;
    for (const s of segments) {
      const a = Math.max(start, pos);
      const b = Math.min(end, pos + s.size);
      if (a < b) out.push({ blob: s.blob, start: s.start + (a - pos), size: b - a });
      pos += s.size;
      if (pos >= end) break;
    }
    return out;
  }

  // The bytes of segments as a stream of buffers; the caller holds references meanwhile.
  // One read stays ahead of the consumer, so that disk and socket work overlap.
  async * read(segments) {
    for (const s of segments) {
      const fh = await fs.promises.open(this.blobPath(s.blob), 'r');
      let ahead = null;
      try {
        const next = (done) => {
          const want = Math.min(1 << 20, s.size - done);
          return fh.read(Buffer.allocUnsafe(want), 0, want, s.start + done);
        };
        ahead = next(0);
        for (let done = 0; done < s.size;) {
          const { bytesRead, buffer } = await ahead;
          ahead = null;
          if (bytesRead <= 0) throw new Error(`blob ${s.blob} is shorter than its record`);
          done += bytesRead;
          if (done < s.size) ahead = next(done);
          yield bytesRead === buffer.length ? buffer : buffer.subarray(0, bytesRead);
        }
      } finally {
        if (ahead) await ahead.catch(() => {});
        await fh.close();
      }
    }
  }

  // A small buffer stored as a blob (the store's own objects, replaced objects).
  async store(buf) {
    const sink = this.receive([]);
    try {
      await sink.write(buf);
    } catch (e) {
      sink.abort();
      throw e;
    }
    return sink.end();
  }

  // ---- the index ----

  createBucket(name) {
    this.buckets.set(name, new Bucket(name));
  }

  bucket(name) {
    this.check();
    return this.buckets.get(name) || null;
  }

  get(bucket, key) {
    return bucket.objects.get(key) || null;
  }

  // Puts a record (whose segment references it owns) under a key; returns the old record,
  // whose references are already given up.
  set(bucket, key, record) {
    this.check();
    const old = bucket.objects.get(key) || null;
    bucket.objects.set(key, record);
    if (old) this.unref(old.segments);
    else bucket.keys.splice(bucket.lowerBound(key), 0, key);
    return old;
  }

  remove(bucket, key) {
    this.check();
    const old = bucket.objects.get(key);
    if (!old) return null;
    bucket.objects.delete(key);
    bucket.keys.splice(bucket.lowerBound(key), 1);
    this.unref(old.segments);
    return old;
  }

  // Drops every object and upload (the admin endpoint's wipe).
  clear() {
    for (const b of this.buckets.values()) {
      for (const r of b.objects.values()) this.unref(r.segments);
      b.objects.clear();
      b.keys = [];
    }
    for (const u of this.uploads.values()) this.dropParts(u);
    this.uploads.clear();
  }

  // ---- multipart uploads ----

  createUpload(bucket, key, init) {
    this.check();
    const id = crypto.randomBytes(24).toString('base64url');
    const u = { id, bucket: bucket.name, key, init, parts: new Map(), state: 'open', created: new Date() };
    this.uploads.set(id, u);
    return u;
  }

  setPart(upload, n, part) {
    this.check();
    const old = upload.parts.get(n);
    upload.parts.set(n, part);
    if (old) this.unref(old.segments);
  }

  dropParts(upload) {
    for (const p of upload.parts.values()) this.unref(p.segments);
    upload.parts.clear();
  }

  // Ends an upload as 'done' or 'aborted'; its parts' references are given up (a completed
  // object has taken its own).
  finishUpload(upload, state) {
    this.dropParts(upload);
    upload.state = state;
  }

  close() {
    return this.pool.close();
  }
}

module.exports = { Storage };
