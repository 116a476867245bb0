'use strict';
// Writes the signing vectors of zeltokit's unit tests, computed by the independent signer:
//   node gen_sign_vectors.js > ../../zeltokit/tests/data/sigv4_vectors.json

const s = require('./sigv4');

const AK = 'AKIDEXAMPLE';
const SK = 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY';

const cases = [
  {
    name: 'get-object',
    method: 'GET', path: '/bucket/some%20key/x.txt', query: {},
    headers: { host: 'localhost:9000', 'x-amz-date': '20240102T030405Z', 'x-amz-content-sha256': s.EMPTY_SHA256 },
    region: 'us-east-1', service: 's3', token: undefined, payload: s.EMPTY_SHA256,
  },
  {
    name: 'list-with-query',
    method: 'GET', path: '/bucket',
    query: { prefix: 'a b/c', 'list-type': '2', delimiter: '/', 'max-keys': '1000', 'encoding-type': 'url', 'continuation-token': '' },
    headers: { host: 's3.example.com', 'x-amz-date': '20240229T235959Z', 'x-amz-content-sha256': s.EMPTY_SHA256 },
    region: 'us-east-1', service: 's3', token: undefined, payload: s.EMPTY_SHA256,
  },
  {
    name: 'put-with-token-and-headers',
    method: 'PUT', path: '/bucket/k%C3%A9y~._-',
    query: { partNumber: '3', uploadId: 'abc/def=' },
    headers: {
      host: '127.0.0.1:8000', 'x-amz-date': '20240515T120000Z', 'content-type': 'application/octet-stream',
      'content-length': '5', 'x-amz-content-sha256': '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824',
      'x-amz-meta-note': '  a   b  ', 'x-amz-security-token': 'TOKEN+/=',
    },
    region: 'eu-west-3', service: 's3', token: 'TOKEN+/=',
    payload: '2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824',
  },
  {
    name: 'streaming-signed-trailer',
    method: 'PUT', path: '/b/obj', query: {},
    headers: {
      host: 'localhost', 'x-amz-date': '20240102T030405Z', 'content-encoding': 'aws-chunked',
      'x-amz-decoded-content-length': '70000', 'x-amz-trailer': 'x-amz-checksum-crc32c', 'content-length': '70387',
      'x-amz-content-sha256': 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER',
    },
    region: 'us-east-1', service: 's3', token: undefined, payload: 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER',
    chunks: [
      s.sha256Hex(Buffer.alloc(65536, 0x61)),
      s.sha256Hex(Buffer.alloc(4464, 0x61)),
      s.EMPTY_SHA256,
    ],
    trailer: 'x-amz-checksum-crc32c:AAAAAA==\n',
  },
  {
    name: 'memory-api-sts',
    method: 'POST', path: '/', query: { Action: 'AssumeRole' },
    headers: { host: 'sts.example.org', 'x-amz-date': '20241231T000000Z', 'content-type': 'application/x-www-form-urlencoded', 'x-amz-content-sha256': s.EMPTY_SHA256 },
    region: 'us-west-2', service: 'sts', token: undefined, payload: s.EMPTY_SHA256,
  },
];

(async () => {
  const out = [];
  for (const c of cases) {
    const signer = s.makeSigner(AK, SK, c.token, c.region, c.service);
    const date = s.parseAmzDate(c.headers['x-amz-date']);
    const request = { method: c.method, protocol: 'https:', hostname: c.headers.host, path: c.path, query: c.query, headers: c.headers };
    const d = await s.describe(signer, request, date, Object.keys(c.headers), c.payload, c.region, c.service);
    const v = {
      name: c.name, method: c.method, path: c.path, query: c.query, headers: c.headers,
      region: c.region, service: c.service, access_key: AK, secret_key: SK, payload: c.payload,
      canonical_request: d.canonicalRequest, string_to_sign: d.stringToSign, signature: d.signature,
      authorization: d.authorization,
    };
    if (c.chunks) {
      const key = await s.signingKey(SK, d.amzDate.slice(0, 8), c.region, c.service);
      let prev = d.signature;
      v.chunk_hashes = c.chunks;
      v.chunk_signatures = [];
      for (const h of c.chunks) {
        prev = s.chunkSignature(key, d.amzDate, d.scope, prev, h);
        v.chunk_signatures.push(prev);
      }
      v.trailer = c.trailer;
      v.trailer_signature = s.trailerSignature(key, d.amzDate, d.scope, prev, s.sha256Hex(c.trailer));
    }
    out.push(v);
  }
  process.stdout.write(JSON.stringify(out, null, 1) + '\n');
})();
