'use strict';
// A generic HTTP secret store (the kind a vault or a cloud secret manager offers), under
// /_vault on the test store's own port: a GET of /_vault/v1/secret/<name> with the header
// "authorization: Bearer <token>" answers the secret's value as the body of a 200
// (application/octet-stream). A missing or wrong token is 403 "permission denied", an unknown
// secret (or any other path) 404 "secret not found", another method 405. <name> is one
// percent-decoded path segment (so %2F is a "/" inside the name).
//
// Admin endpoint (JSON bodies and answers):
//   POST /__admin/vault          {token? (the one token accepted; "vault-test-token" at the
//                                start), secrets? {name: value}} sets secrets: a value is a
//                                text, {base64} for any bytes, or null to remove the secret.
//   POST /__admin/vault/answers  [{name? (only requests for this secret; any when absent),
//                                times? (default 1), status? (200), headers? {name: value},
//                                body? (text) or base64?, repeat? (the body sent that many
//                                times), chunked? (no Content-Length), hang? (never answers)}]
//                                scripts answers, matched in order before the token is looked
//                                at: 404, 403, 500, 204, a 307 with a Location, a hang, an
//                                oversize body. Answers the scripts still pending.
//   GET  /__admin/vault          {token, secrets: [names], log: [{method, url (raw), name
//                                (decoded; null off the secret path), authorization (null
//                                when absent)}]}
// POST /__admin/reset clears it all (token, secrets, scripts, log). Faults of /__admin/faults
// apply to these paths too.

const { pctDecode, toUtf8 } = require('./s3');

const BASE = '/_vault';
const SECRET_PATH = '/v1/secret/';
const START_TOKEN = 'vault-test-token';

class SecretStore {
  constructor() {
    this.reset();
  }

  reset() {
    this.token = START_TOKEN;
    this.secrets = new Map();  // name (text) -> Buffer
    this.answers = [];
    this.log = [];
  }

  takes(rawPath) {
    return rawPath === BASE || rawPath.startsWith(`${BASE}/`);
  }

  async handle(ctx, rawPath) {
    for await (const c of ctx.req) void c;
    const sub = rawPath.slice(BASE.length);
    const name = sub.startsWith(SECRET_PATH) && sub.length > SECRET_PATH.length
      ? toUtf8(pctDecode(sub.slice(SECRET_PATH.length))) : null;
    const auth = ctx.h.authorization;
    this.log.push({ method: ctx.method, url: ctx.req.url, name, authorization: auth === undefined ? null : auth });
    const scripted = this.take(name);
    if (scripted) return this.answer(ctx, scripted);
    if (ctx.method !== 'GET') return text(ctx, 405, 'method not allowed');
    if (auth !== `Bearer ${this.token}`) return text(ctx, 403, 'permission denied');
    if (name === null || !this.secrets.has(name)) return text(ctx, 404, 'secret not found');
    return ctx.send(200, { 'Content-Type': 'application/octet-stream' }, this.secrets.get(name));
  }

  take(name) {
    const a = this.answers.find((x) => (x.times === undefined ? 1 : x.times) > 0 && (x.name === undefined || x.name === name));
    if (a) a.times = (a.times === undefined ? 1 : a.times) - 1;
    return a;
  }

  answer(ctx, a) {
    const { res } = ctx;
    if (a.hang) return undefined;
    const piece = a.base64 !== undefined ? Buffer.from(a.base64, 'base64') : Buffer.from(a.body || '');
    const repeat = a.repeat === undefined ? 1 : Number(a.repeat);
    const headers = { ...(a.headers || {}) };
    if (!a.chunked) headers['Content-Length'] = String(piece.length * repeat);
    res.writeHead(a.status || 200, headers);
    const status = a.status || 200;
    if (status === 204 || status === 304) return res.end();
    // Written as the socket takes it, so an oversize body never piles up in memory.
    return (async () => {
      for (let i = 0; i < repeat && piece.length && !res.destroyed; i++) {
        if (!res.write(piece)) await new Promise((r) => { res.once('drain', r); res.once('close', r); });
      }
      res.end();
    })();
  }

  admin(p, m, body) {
    if (p === '/__admin/vault' && m === 'POST') {
      if (typeof body.token === 'string') this.token = body.token;
      for (const [name, v] of Object.entries(body.secrets || {})) {
        if (v === null) this.secrets.delete(name);
        else this.secrets.set(name, typeof v === 'string' ? Buffer.from(v) : Buffer.from(v.base64 || '', 'base64'));
      }
      return [200, {}];
    }
    if (p === '/__admin/vault/answers' && m === 'POST') {
      if (!Array.isArray(body)) return [400, { error: 'answers are a JSON list' }];
      this.answers.push(...body);
      return [200, this.answers];
    }
    if (p === '/__admin/vault') return [200, { token: this.token, secrets: [...this.secrets.keys()].sort(), log: this.log }];
    return null;
  }
}

function text(ctx, status, message) {
  return ctx.send(status, { 'Content-Type': 'text/plain' }, message);
}

module.exports = { SecretStore };
