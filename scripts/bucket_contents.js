'use strict';
// Prints what a bucket holds, asked of the store itself with signed requests: every key with
// its size, its user metadata and the names of its annotations.
//
// Usage: node bucket_contents.js <endpoint-url> <bucket> [<prefix>]
// Credentials come from ORVEK_ACCESS_KEY / ORVEK_SECRET_KEY (ORVEK_SESSION_TOKEN), the
// signing region from ORVEK_REGION (default us-east-1). The signer is the test store's.

const http = require('http');
const https = require('https');
const path = require('path');
const { makeSigner } = require(path.join(__dirname, '..', 'testing', 'store', 'sigv4'));

const [endpoint, bucket, prefix] = process.argv.slice(2);
if (!endpoint || !bucket) {
  console.error('usage: node bucket_contents.js <endpoint-url> <bucket> [<prefix>]');
  process.exit(2);
}
const base = new URL(endpoint);
const region = process.env.ORVEK_REGION || 'us-east-1';
const signer = makeSigner(process.env.ORVEK_ACCESS_KEY || '', process.env.ORVEK_SECRET_KEY || '',
  process.env.ORVEK_SESSION_TOKEN || undefined, region, 's3');

// The S3 form of a path segment: every byte but the unreserved ones percent-encoded.
const enc = (s) => encodeURIComponent(s).replace(/[!'()*]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());

async function call(method, key, query) {
  const basePath = base.pathname.replace(/\/$/, '');
  const rawPath = `${basePath}/${enc(bucket)}${key === undefined ? '' : '/' + key.split('/').map(enc).join('/')}`;
  const request = {
    method,
    protocol: base.protocol,
    hostname: base.hostname,
    port: base.port,
    path: rawPath,
    query,
    headers: { host: base.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' },
  };
  const signed = await signer.sign(request);
  const qs = Object.entries(query).map(([k, v]) => (v === '' ? enc(k) : `${enc(k)}=${enc(v)}`)).join('&');
  const lib = base.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request({
      method, host: base.hostname, port: base.port || undefined,
      path: rawPath + (qs ? '?' + qs : ''), headers: signed.headers,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end();
  });
}

const unxml = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;/g, "'").replace(/&amp;/g, '&');
const tags = (xml, name) => [...xml.matchAll(new RegExp(`<${name}>([\\s\\S]*?)</${name}>`, 'g'))].map((m) => unxml(m[1]));

async function main() {
  const keys = [];
  let token;
  do {
    const query = { 'list-type': '2' };
    if (prefix) query.prefix = prefix;
    if (token) query['continuation-token'] = token;
    const page = await call('GET', undefined, query);
    if (page.status !== 200) throw new Error(`listing answered ${page.status}: ${page.body}`);
    for (const c of tags(page.body, 'Contents')) keys.push({ key: tags(c, 'Key')[0], size: Number(tags(c, 'Size')[0]) });
    token = tags(page.body, 'IsTruncated')[0] === 'true' ? tags(page.body, 'NextContinuationToken')[0] : undefined;
  } while (token);

  const width = Math.max(0, ...keys.map((k) => k.key.length));
  for (const { key, size } of keys) {
    const head = await call('HEAD', key, {});
    const meta = Object.entries(head.headers).filter(([h]) => h.startsWith('x-amz-meta-'))
      .map(([h, v]) => `${h.slice('x-amz-meta-'.length)}=${v}`).sort();
    const notes = await call('GET', key, { annotation: '' });
    const names = notes.status === 200 ? tags(notes.body, 'AnnotationName') : [];
    let line = `  ${key.padEnd(width)}  ${String(size).padStart(6)} B`;
    if (meta.length) line += `  ${meta.join(' ')}`;
    if (names.length) line += `  annotations: ${names.join(', ')}`;
    console.log(line);
  }
  if (!keys.length) console.log('  (no keys)');
}

main().catch((e) => {
  console.error(`bucket_contents: ${e.message}`);
  process.exit(1);
});
