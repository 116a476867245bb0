'use strict';
// Streaming decoder of aws-chunked bodies: chunk framing, chunk signatures (checked against the
// seed signature of the request), trailers and the trailer signature. The trailer's checksum
// value is returned for the caller to compare with what it computed over the payload.

const crypto = require('crypto');
const sig = require('./sigv4');
const { S3Error } = require('./errors');
const { ALL } = require('./checksums');

const MAX_LINE = 8192;

function fail(code, message) {
  throw new S3Error(code === 'SignatureDoesNotMatch' ? 403 : 400, code, message);
}

class ChunkedDecoder {
  // headers: the request's (lower-case) headers; ctx: the signing context of the request.
  constructor(headers, ctx) {
    const mode = headers['x-amz-content-sha256'];
    this.signed = mode === 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD' || mode === 'STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER';
    if (this.signed && !ctx) fail('AccessDenied', 'signed chunks need a signed request');
    this.ctx = ctx;
    this.prev = ctx && ctx.seed;
    this.trailerName = (headers['x-amz-trailer'] || '').toLowerCase();
    if (this.trailerName && !ALL.includes(this.trailerName.replace('x-amz-checksum-', ''))) {
      fail('InvalidRequest', `unsupported trailer ${this.trailerName}`);
    }
    this.decodedLength = headers['x-amz-decoded-content-length'];
    this.state = 'head';
    this.line = '';
    this.remaining = 0;
    this.chunkSig = null;
    this.hash = null;
    this.size = 0;
    this.trailers = {};
    this.trailerSig = null;
  }

  // Feeds raw bytes; returns the payload pieces they complete.
  push(buf) {
    const out = [];
    let pos = 0;
    while (pos < buf.length) {
      if (this.state === 'data') {
        const n = Math.min(this.remaining, buf.length - pos);
        const piece = buf.subarray(pos, pos + n);
        if (this.hash) this.hash.update(piece);
        out.push(piece);
        this.size += n;
        this.remaining -= n;
        pos += n;
        if (this.remaining === 0) this.state = 'crlf';
        continue;
      }
      if (this.state === 'done') fail('IncompleteBody', 'bytes after the trailer');
      const nl = buf.indexOf(0x0a, pos);
      const end = nl < 0 ? buf.length : nl + 1;
      this.line += buf.toString('latin1', pos, end);
      pos = end;
      if (this.line.length > MAX_LINE) fail('IncompleteBody', 'line too long');
      if (nl < 0) break;
      if (!this.line.endsWith('\r\n')) fail('IncompleteBody', 'missing line end');
      const line = this.line.slice(0, -2);
      this.line = '';
      this.onLine(line);
    }
    return out;
  }

  onLine(line) {
    switch (this.state) {
      case 'head': {
        const m = /^([0-9a-fA-F]{1,16})(;chunk-signature=([0-9a-f]{64}))?$/.exec(line);
        if (!m) fail('InvalidChunkSizeError', `bad chunk header ${JSON.stringify(line)}`);
        if (this.signed && !m[3]) fail('SignatureDoesNotMatch', 'missing chunk signature');
        this.remaining = parseInt(m[1], 16);
        this.chunkSig = m[3] || null;
        this.hash = this.signed ? crypto.createHash('sha256') : null;
        if (this.remaining === 0) {
          this.checkChunk();
          this.state = 'trailer';
        } else {
          this.state = 'data';
        }
        return;
      }
      case 'crlf':
        if (line !== '') fail('IncompleteBody', 'chunk without CRLF');
        this.checkChunk();
        this.state = 'head';
        return;
      case 'trailer': {
        if (line === '') {
          this.state = 'done';
          return;
        }
        const c = line.indexOf(':');
        if (c <= 0) fail('MalformedTrailerError', 'bad trailer line');
        const name = line.slice(0, c);
        const value = line.slice(c + 1);
        if (name === 'x-amz-trailer-signature') this.trailerSig = value;
        else this.trailers[name.toLowerCase()] = { name, value };
        return;
      }
      default:
        fail('IncompleteBody', 'unexpected line');
    }
  }

  checkChunk() {
    if (!this.signed) return;
    const digest = this.hash.digest('hex');
    const want = sig.chunkSignature(this.ctx.key, this.ctx.amzDate, this.ctx.scope, this.prev, digest);
    if (want !== this.chunkSig) fail('SignatureDoesNotMatch', 'chunk signature mismatch');
    this.prev = want;
  }

  // After the last byte: {size, trailer: {alg, value} | null}.
  finish() {
    if (this.state !== 'done') fail('IncompleteBody', this.state === 'data' ? 'short chunk' : 'body ends before its last chunk');
    let trailer = null;
    if (this.trailerName) {
      const t = this.trailers[this.trailerName];
      if (!t) fail('MalformedTrailerError', `missing trailer ${this.trailerName}`);
      if (this.signed && t.name !== this.trailerName) fail('MalformedTrailerError', 'signed trailer name must be lower case');
      if (this.signed) {
        const tsig = sig.trailerSignature(this.ctx.key, this.ctx.amzDate, this.ctx.scope, this.prev,
          sig.sha256Hex(`${this.trailerName}:${t.value}\n`));
        if (tsig !== this.trailerSig) fail('SignatureDoesNotMatch', 'trailer signature mismatch');
      }
      trailer = { alg: this.trailerName.replace('x-amz-checksum-', ''), value: t.value };
    }
    if (String(this.size) !== this.decodedLength) fail('IncompleteBody', 'decoded length mismatch');
    return { size: this.size, trailer };
  }
}

module.exports = { ChunkedDecoder };
