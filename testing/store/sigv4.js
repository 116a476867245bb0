'use strict';
// Signature Version 4 through the independent signer: canonical request, string to sign,
// signatures of requests, aws-chunked chunks and trailers.

const crypto = require('crypto');
const { SignatureV4, getCanonicalHeaders, getCanonicalQuery, getSigningKey } = require('@smithy/signature-v4');

class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
  }
  update(data) {
    this.h.update(typeof data === 'string' ? Buffer.from(data, 'utf8') : Buffer.from(data));
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

function sha256Hex(data) {
  return crypto.createHash('sha256').update(data).digest('hex');
}

function parseAmzDate(s) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(s || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

function makeSigner(accessKeyId, secretAccessKey, sessionToken, region, service) {
  return new SignatureV4({
    credentials: { accessKeyId, secretAccessKey, sessionToken },
    region,
    service,
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
}

// request: { method, path, query: {k: v | [v]}, headers: {lower-name: value} }
async function describe(signer, request, date, signedHeaders, payloadHash, region, service) {
  const signable = new Set(signedHeaders);
  const canonicalHeaders = getCanonicalHeaders(request, new Set(), signable);
  const canonicalRequest = signer.createCanonicalRequest(request, canonicalHeaders, payloadHash);
  const iso = date.toISOString().replace(/[-:]/g, '').replace(/\.\d{3}/, '');
  const day = iso.slice(0, 8);
  const scope = `${day}/${region}/${service}/aws4_request`;
  const stringToSign = await signer.createStringToSign(iso, scope, canonicalRequest, 'AWS4-HMAC-SHA256');
  const signed = await signer.sign(
    { ...request, headers: { ...request.headers } },
    { signingDate: date, signableHeaders: signable },
  );
  const auth = signed.headers.authorization || signed.headers.Authorization;
  const signature = /Signature=([0-9a-f]{64})/.exec(auth)[1];
  return { canonicalRequest, stringToSign, signature, authorization: auth, scope, amzDate: iso };
}

async function signingKey(secret, shortDate, region, service) {
  const key = await getSigningKey(Sha256, { accessKeyId: "x", secretAccessKey: secret }, shortDate, region, service);
  return Buffer.from(key);
}

function hmacHex(key, text) {
  return crypto.createHmac('sha256', key).update(text).digest('hex');
}

function chunkSignature(key, amzDate, scope, previous, chunkHash) {
  return hmacHex(key, ['AWS4-HMAC-SHA256-PAYLOAD', amzDate, scope, previous, EMPTY_SHA256, chunkHash].join('\n'));
}

function trailerSignature(key, amzDate, scope, previous, trailerHash) {
  return hmacHex(key, ['AWS4-HMAC-SHA256-TRAILER', amzDate, scope, previous, trailerHash].join('\n'));
}

module.exports = {
  Sha256,
  EMPTY_SHA256,
  sha256Hex,
  parseAmzDate,
  makeSigner,
  describe,
  signingKey,
  chunkSignature,
  trailerSignature,
  getCanonicalQuery,
};
