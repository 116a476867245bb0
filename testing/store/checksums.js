'use strict';
// Checksums of S3 checksum trailers, as base64 of the big-endian digest. The CRCs are written
// here from their published parameters; the hashes come from node's crypto and xxhash.

const crypto = require('crypto');
const xx = require('@node-rs/xxhash');

function crcTable32(poly) {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ poly : c >>> 1;
    t[i] = c >>> 0;
  }
  return t;
}
const T32 = crcTable32(0xedb88320);
const T32C = crcTable32(0x82f63b78);

function crc32With(table, buf) {
  let c = 0xffffffff;
  for (let i = 0; i < buf.length; i++) c = table[(c ^ buf[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const POLY64 = 0x9a6c9329ac4bc9b5n;  // CRC-64/NVME, reflected
const T64 = (() => {
  const t = new Array(256);
  for (let i = 0n; i < 256n; i++) {
    let c = i;
    for (let k = 0; k < 8; k++) c = c & 1n ? (c >> 1n) ^ POLY64 : c >> 1n;
    t[Number(i)] = c;
  }
  return t;
})();
function crc64nvme(buf) {
  let c = 0xffffffffffffffffn;
  for (let i = 0; i < buf.length; i++) c = T64[Number((c ^ BigInt(buf[i])) & 0xffn)] ^ (c >> 8n);
  return c ^ 0xffffffffffffffffn;
}

function be(n, bytes) {
  const b = Buffer.alloc(bytes);
  let v = BigInt(n);
  for (let i = bytes - 1; i >= 0; i--) { b[i] = Number(v & 0xffn); v >>= 8n; }
  return b;
}

function crcValue(alg, buf) {
  switch (alg) {
    case 'crc32': return be(crc32With(T32, buf), 4).toString('base64');
    case 'crc32c': return be(crc32With(T32C, buf), 4).toString('base64');
    case 'crc64nvme': return be(crc64nvme(buf), 8).toString('base64');
    case 'sha1': case 'sha256': case 'md5': case 'sha512':
      return crypto.createHash(alg).update(buf).digest('base64');
    case 'xxhash64': return be(xx.xxh64(buf, 0n), 8).toString('base64');
    case 'xxhash3': return be(xx.xxh3.xxh64(buf, 0n), 8).toString('base64');
    case 'xxhash128': return be(xx.xxh3.xxh128(buf, 0n), 16).toString('base64');
    default: throw new Error(`unknown checksum ${alg}`);
  }
}

module.exports = { crcValue, crc64nvme };
