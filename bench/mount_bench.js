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
//   node mount_bench.js census LOG MARKS                             the store's requests by kind and by
//                                                                    step, from the test store's request log
//                                                                    (JSON) and the log's length after each
//                                                                    step ("step length" lines)
//   node mount_bench.js kinds LOG                                    the store's requests by kind, a
//                                                                    "KIND COUNT" line each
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

// The kind of one request of the store's log. Writes: PUT, RENAME, COPY, DELETE, MPU.
const kWrites = ['PUT', 'RENAME', 'COPY', 'DELETE', 'MPU'];
const kKinds = [...kWrites, 'HEAD', 'LIST1', 'LIST', 'GET', 'OTHER'];
function requestKind(entry) {
  const q = entry.url.indexOf('?');
  const query = new URLSearchParams(q < 0 ? '' : entry.url.slice(q + 1));
  const h = entry.headers || {};
  switch (entry.method) {
    case 'HEAD': return 'HEAD';
    case 'GET':
      if (query.has('list-type') || query.has('prefix') || query.has('delimiter'))
        return query.get('max-keys') === '1' ? 'LIST1' : 'LIST';
      if (query.has('annotation') || query.has('location')) return 'OTHER';
      return 'GET';
    case 'PUT':
      if (h['x-amz-rename-source'] !== undefined) return 'RENAME';
      if (h['x-amz-copy-source'] !== undefined) return 'COPY';
      if (query.has('annotation')) return 'OTHER';
      return 'PUT';
    case 'DELETE': return query.has('annotation') ? 'OTHER' : 'DELETE';
    case 'POST':
      if (query.has('uploads') || query.has('uploadId')) return 'MPU';
      if (query.has('delete')) return 'DELETE';
      return 'OTHER';
    default: return 'OTHER';
  }
}

function census(logFile, marksFile) {
  const log = JSON.parse(fs.readFileSync(logFile, 'utf8'));
  const marks = fs.readFileSync(marksFile, 'utf8').trim().split('\n').map((l) => {
    const [step, length] = l.trim().split(/\s+/);
    return { step, length: Number(length) };
  });
  const zero = () => Object.fromEntries(kKinds.map((k) => [k, 0]));
  const total = zero();
  const rows = [];
  let from = 0;
  for (const { step, length } of marks) {
    const counts = zero();
    for (const e of log.slice(from, length)) counts[requestKind(e)] += 1;
    for (const k of kKinds) total[k] += counts[k];
    rows.push([step, counts]);
    from = length;
  }
  rows.push(['total', total]);
  const sum = (c, ks) => ks.reduce((n, k) => n + c[k], 0);
  const cells = (name, c) => [name, sum(c, kKinds), sum(c, kWrites), ...kKinds.map((k) => c[k])];
  const table = [['step', 'requests', 'writes', ...kKinds], ...rows.map(([n, c]) => cells(n, c))];
  const width = table[0].map((_, i) => Math.max(...table.map((r) => String(r[i]).length)));
  for (const r of table) console.log(r.map((v, i) => (i === 0 ? String(v).padEnd(width[i]) : String(v).padStart(width[i]))).join(' | '));
}

function kinds(logFile) {
  const counts = Object.fromEntries(kKinds.map((k) => [k, 0]));
  for (const e of JSON.parse(fs.readFileSync(logFile, 'utf8'))) counts[requestKind(e)] += 1;
  for (const k of kKinds) console.log(`${k} ${counts[k]}`);
}

async function main() {
  const [cmd, ...a] = process.argv.slice(2);
  switch (cmd) {
    case 'populate': return populate(a[0], a[1], a[2], Number(a[3]), Number(a[4]));
    case 'sdk-puts': return sdkPuts(a[0], a[1], a[2], Number(a[3]), Number(a[4]));
    case 'fs-writes': return fsWrites(a[0], Number(a[1]), Number(a[2]));
    case 'first-byte': return firstByte(a);
    case 'census': return census(a[0], a[1]);
    case 'kinds': return kinds(a[0]);
    default: throw new Error(`unknown command ${cmd}`);
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
