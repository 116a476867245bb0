'use strict';
// Helpers of mount_bench.sh that a shell cannot time without counting its own process starts.
//
//   node mount_bench.js populate ENDPOINT BUCKET PREFIX COUNT SIZE   objects for the listing rows
//   node mount_bench.js sdk-puts ENDPOINT BUCKET PREFIX COUNT SIZE   sequential PUTs on one keep-alive
//                                                                    client; prints seconds
//   node mount_bench.js fs-writes DIR COUNT SIZE                     create, write, close COUNT files
//                                                                    one after another; prints seconds
//   node mount_bench.js first-byte FILE...                           open and read one byte of each file;
//                                                                    prints the seconds of each
// Credentials come from ORVEK_ACCESS_KEY and ORVEK_SECRET_KEY.

const fs = require('fs');
const http = require('http');
const path = require('path');
const crypto = require('crypto');

function client(endpoint) {
  const { S3Client } = require('@aws-sdk/client-s3');
  return new S3Client({
    endpoint,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: process.env.ORVEK_ACCESS_KEY, secretAccessKey: process.env.ORVEK_SECRET_KEY },
    requestHandler: { httpAgent: new http.Agent({ keepAlive: true, maxSockets: 64 }) },
  });
}

const now = () => Number(process.hrtime.bigint()) / 1e9;
const name = (prefix, i) => `${prefix}f${String(i).padStart(5, '0')}`;

async function populate(endpoint, bucket, prefix, count, size) {
  const { PutObjectCommand } = require('@aws-sdk/client-s3');
  const s3 = client(endpoint);
  const body = crypto.randomBytes(size);
  let next = 0;
  const worker = async () => {
    while (next < count) {
      const i = next++;
      const put = new PutObjectCommand({ Bucket: bucket, Key: name(prefix, i), Body: body });
      await s3.send(put);
    }
  };
  await Promise.all(Array.from({ length: 32 }, worker));
  s3.destroy();
}

async function sdkPuts(endpoint, bucket, prefix, count, size) {
  const { PutObjectCommand } = require('@aws-sdk/client-s3');
  const s3 = client(endpoint);
  const bodies = Array.from({ length: count }, () => crypto.randomBytes(size));
  // One request first so that the connection and the client's lazy set-up are not timed.
  const warm = new PutObjectCommand({ Bucket: bucket, Key: `${prefix}warm`, Body: bodies[0] });
  await s3.send(warm);
  const t0 = now();
  for (let i = 0; i < count; i++) {
    const put = new PutObjectCommand({ Bucket: bucket, Key: name(prefix, i), Body: bodies[i] });
    await s3.send(put);
  }
  const t = now() - t0;
  s3.destroy();
  console.log(t.toFixed(6));
}

function fsWrites(dir, count, size) {
  const bodies = Array.from({ length: count }, () => crypto.randomBytes(size));
  const t0 = now();
  for (let i = 0; i < count; i++) {
    const fd = fs.openSync(path.join(dir, name('', i)), 'w');
    fs.writeSync(fd, bodies[i]);
    fs.closeSync(fd);
  }
  console.log((now() - t0).toFixed(6));
}

function firstByte(files) {
  const buf = Buffer.alloc(1);
  for (const f of files) {
    const t0 = now();
    const fd = fs.openSync(f, 'r');
    const n = fs.readSync(fd, buf, 0, 1, 0);
    const t = now() - t0;
    fs.closeSync(fd);
    if (n !== 1) throw new Error(`${f}: no first byte`);
    console.log(t.toFixed(6));
  }
}

async function main() {
  const [cmd, ...a] = process.argv.slice(2);
  switch (cmd) {
    case 'populate': return populate(a[0], a[1], a[2], Number(a[3]), Number(a[4]));
    case 'sdk-puts': return sdkPuts(a[0], a[1], a[2], Number(a[3]), Number(a[4]));
    case 'fs-writes': return fsWrites(a[0], Number(a[1]), Number(a[2]));
    case 'first-byte': return firstByte(a);
    default: throw new Error(`unknown command ${cmd}`);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
