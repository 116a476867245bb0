'use strict';
// Checksums of S3 checksum headers and trailers, as base64 of the big-endian digest, computed
// incrementally so that bodies can stream. CRC-32 and CRC-32C come from a native package,
// CRC-64/NVME is written here from its published parameters; the hashes come from node's
// crypto and xxhash.

const crypto = require('crypto');
const crc = require('@node-rs/crc32');
const xx = require('@node-rs/xxhash');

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
    else if (alg === 'crc32' || alg === 'crc32c') this.c = 0;
    else if (alg === 'crc64nvme') { this.lo = 0xffffffff; this.hi = 0xffffffff; }
    else if (alg === 'xxhash64') this.h = new xx.Xxh64(0n);
    else if (alg === 'xxhash3') this.h = xx.xxh3.Xxh3.withSeed(0n);
    else if (alg === 'xxhash128') this.parts = [];  // the package has no incremental 128-bit form
    else throw new Error(`unknown checksum ${alg}`);
  }

  update(buf) {
    switch (this.alg) {
      case 'crc32': this.c = crc.crc32(buf, this.c); break;
      case 'crc32c': this.c = crc.crc32c(buf, this.c); break;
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
      case 'crc32': case 'crc32c': return be32(this.c).toString('base64');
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
