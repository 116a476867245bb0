'use strict';
// Checksums of S3 checksum headers and trailers, as base64 of the big-endian digest, computed
// incrementally so that bodies can stream. The CRCs are written here from their published
// parameters (CRC-32 through zlib where node has it); the hashes come from node's crypto and
// xxhash.

const crypto = require('crypto');
const zlib = require('zlib');
const xx = require('@node-rs/xxhash');

function crcTable32(poly) {
  const t = new Int32Array(256 * 8);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ poly : c >>> 1;
    t[i] = c;
  }
  // Slicing by 8: table k holds the CRC of a byte followed by k zero bytes.
  for (let i = 0; i < 256; i++) {
    for (let k = 1; k < 8; k++) t[k * 256 + i] = (t[(k - 1) * 256 + i] >>> 8) ^ t[t[(k - 1) * 256 + i] & 0xff];
  }
  return t;
}
const T32 = crcTable32(0xedb88320);
const T32C = crcTable32(0x82f63b78);

// c is the running register (already inverted at the start).
function crc32Update(t, c, buf) {
  let i = 0;
  const n = buf.length;
  for (; i + 8 <= n; i += 8) {
    const a = c ^ (buf[i] | (buf[i + 1] << 8) | (buf[i + 2] << 16) | (buf[i + 3] << 24));
    c = t[7 * 256 + (a & 0xff)] ^ t[6 * 256 + ((a >>> 8) & 0xff)] ^ t[5 * 256 + ((a >>> 16) & 0xff)] ^
      t[4 * 256 + (a >>> 24)] ^ t[3 * 256 + buf[i + 4]] ^ t[2 * 256 + buf[i + 5]] ^ t[256 + buf[i + 6]] ^
      t[buf[i + 7]];
  }
  for (; i < n; i++) c = t[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return c;
}

// CRC-64/NVME, reflected, as two 32-bit halves (no BigInt per byte).
const T64 = (() => {
  const POLY = 0x9a6c9329ac4bc9b5n;
  const lo = new Uint32Array(256);
  const hi = new Uint32Array(256);
  for (let i = 0n; i < 256n; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1n ? (c >> 1n) ^ POLY : c >> 1n;
    lo[Number(i)] = Number(c & 0xffffffffn);
    hi[Number(i)] = Number(c >> 32n);
  }
  return { lo, hi };
})();

function be32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n >>> 0);
  return b;
}

function be64(v) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt.asUintN(64, v));
  return b;
}

const HASHES = { sha1: 'sha1', sha256: 'sha256', md5: 'md5', sha512: 'sha512' };

// One running checksum: update(buf) any number of times, then value() once.
class Checksum {
  constructor(alg) {
    this.alg = alg;
    if (HASHES[alg]) this.h = crypto.createHash(HASHES[alg]);
    else if (alg === 'crc32' || alg === 'crc32c') this.c = alg === 'crc32' ? 0 : -1;
    else if (alg === 'crc64nvme') { this.lo = 0xffffffff; this.hi = 0xffffffff; }
    else if (alg === 'xxhash64') this.h = new xx.Xxh64(0n);
    else if (alg === 'xxhash3') this.h = xx.xxh3.Xxh3.withSeed(0n);
    else if (alg === 'xxhash128') this.parts = [];  // the package has no incremental 128-bit form
    else throw new Error(`unknown checksum ${alg}`);
  }

  update(buf) {
    switch (this.alg) {
      case 'crc32':
        this.c = zlib.crc32 ? zlib.crc32(buf, this.c) : ~crc32Update(T32, ~this.c, buf) >>> 0;
        break;
      case 'crc32c': this.c = crc32Update(T32C, this.c, buf); break;
      case 'crc64nvme': {
        let { lo, hi } = this;
        for (let i = 0; i < buf.length; i++) {
          const x = (lo ^ buf[i]) & 0xff;
          lo = ((lo >>> 8) | (hi << 24)) ^ T64.lo[x];
          hi = (hi >>> 8) ^ T64.hi[x];
        }
        this.lo = lo >>> 0;
        this.hi = hi >>> 0;
        break;
      }
      case 'xxhash128': this.parts.push(Buffer.from(buf)); break;
      default: this.h.update(buf);
    }
    return this;
  }

  value() {
    switch (this.alg) {
      case 'crc32': return be32(this.c).toString('base64');
      case 'crc32c': return be32(~this.c).toString('base64');
      case 'crc64nvme': return be64((BigInt((~this.hi) >>> 0) << 32n) | BigInt((~this.lo) >>> 0)).toString('base64');
      case 'xxhash64': case 'xxhash3': return be64(this.h.digest()).toString('base64');
      case 'xxhash128': {
        const v = xx.xxh3.xxh128(Buffer.concat(this.parts), 0n);
        return Buffer.concat([be64(v >> 64n), be64(v)]).toString('base64');
      }
      default: return this.h.digest('base64');
    }
  }
}

function crcValue(alg, buf) {
  return new Checksum(alg).update(buf).value();
}

// Checksums whose value the store checks and keeps; the others are only checked.
const VERIFIED = ['crc32', 'crc32c', 'crc64nvme', 'sha1', 'sha256'];
const ALL = [...VERIFIED, 'md5', 'sha512', 'xxhash64', 'xxhash3', 'xxhash128'];

module.exports = { Checksum, crcValue, VERIFIED, ALL };
