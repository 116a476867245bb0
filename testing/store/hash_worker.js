'use strict';
// A worker thread of the blob store: writes incoming bodies to their temporary files and
// digests them (MD5 for the entity tag, SHA-256 for the blob's name and the payload check, and
// any checksums asked for), or digests byte ranges of stored blobs. Keeps that work off the
// thread that serves requests.

const fs = require('fs');
const crypto = require('crypto');
const { parentPort } = require('worker_threads');
const { Checksum } = require('./checksums');

const jobs = new Map();

function start(algs) {
  return { size: 0, md5: crypto.createHash('md5'), sha: crypto.createHash('sha256'), sums: algs.map((a) => new Checksum(a)) };
}

function feed(j, b) {
  j.size += b.length;
  j.md5.update(b);
  j.sha.update(b);
  for (const s of j.sums) s.update(b);
}

function result(j) {
  const sums = {};
  for (const s of j.sums) sums[s.alg] = s.value();
  return { size: j.size, md5: j.md5.digest('hex'), sha256: j.sha.digest('hex'), sums };
}

function writeAll(fd, b) {
  for (let off = 0; off < b.length;) off += fs.writeSync(fd, b, off, b.length - off);
}

function close(j) {
  if (j.fd !== null) {
    try { fs.closeSync(j.fd); } catch { /* already closed */ }
    j.fd = null;
  }
}

parentPort.on('message', (m) => {
  const j = jobs.get(m.id);
  try {
    switch (m.op) {
      case 'open':
        jobs.set(m.id, { ...start(m.algs), fd: fs.openSync(m.path, 'w', 0o600), path: m.path, failed: null });
        return;
      case 'data':
        if (!j || j.failed) return;
        try {
          const b = Buffer.from(m.buf);
          writeAll(j.fd, b);
          feed(j, b);
        } catch (e) {
          j.failed = e.message;
        }
        parentPort.postMessage({ id: m.id, op: 'ack', n: m.buf.byteLength });
        return;
      case 'end':
        jobs.delete(m.id);
        close(j);
        if (j.failed) {
          try { fs.unlinkSync(j.path); } catch { /* never written */ }
          throw new Error(j.failed);
        }
        parentPort.postMessage({ id: m.id, op: 'done', result: result(j) });
        return;
      case 'abort':
        jobs.delete(m.id);
        if (j) {
          close(j);
          try { fs.unlinkSync(j.path); } catch { /* never written */ }
        }
        return;
      case 'hash': {
        // Digests of byte ranges of stored files, read in order.
        const h = start(m.algs);
        const buf = Buffer.allocUnsafe(1 << 20);
        for (const r of m.ranges) {
          const fd = fs.openSync(r.path, 'r');
          try {
            for (let done = 0; done < r.size;) {
              const n = fs.readSync(fd, buf, 0, Math.min(buf.length, r.size - done), r.start + done);
              if (n <= 0) throw new Error(`short read of ${r.path}`);
              feed(h, buf.subarray(0, n));
              done += n;
            }
          } finally {
            fs.closeSync(fd);
          }
        }
        parentPort.postMessage({ id: m.id, op: 'done', result: result(h) });
        return;
      }
      default:
        throw new Error(`unknown op ${m.op}`);
    }
  } catch (e) {
    parentPort.postMessage({ id: m.id, op: 'error', message: String(e && e.message) });
  }
});
