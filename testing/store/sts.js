'use strict';
// The security-token service of the test store: AssumeRole as a signed form POST (signed for
// the service "sts") on the store's own port. It checks the form and the inline session
// policy, and mints keys that the store's verifier then accepts, with their session token,
// only for the policy's bucket (scopeOf). Temporary credentials cannot mint more.
// Answers and errors use the STS document shapes; memory.js routes requests here and holds
// the scripted answers (error documents, malformed XML) of the admin endpoint.

const crypto = require('crypto');
const { S3Error, xmlText } = require('./errors');

const NS = 'https://sts.amazonaws.com/doc/2011-06-15/';
const ROLE_ARN = 'arn:aws:iam::orvek:role/ostrax-scoped';

// The one policy a client may send for bucket b: compact, keys in byte order.
function scopedPolicy(b) {
  return JSON.stringify({
    Statement: [
      { Action: ['s3:*'], Effect: 'Allow', Resource: [`arn:aws:s3:::${b}`, `arn:aws:s3:::${b}/*`] },
      { Action: ['memory:*'], Effect: 'Allow', Resource: [`arn:zelto:memory:::${b}`, `arn:zelto:memory:::${b}/*`] },
    ],
    Version: '2012-10-17',
  });
}

function errorDocument(code, message) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<ErrorResponse xmlns="${NS}"><Error><Type>Sender</Type>` +
    `<Code>${xmlText(code)}</Code><Message>${xmlText(message)}</Message></Error><RequestId>store</RequestId></ErrorResponse>`;
}

class Sts {
  constructor(keys) {
    this.keys = keys;  // the store's access keys (minted ones are added here)
    this.scoped = new Map();  // minted access key -> {bucket, token, expires}
    this.last = null;  // the last accepted form: {bucket, durationSeconds}
  }

  reset() {
    for (const k of this.scoped.keys()) this.keys.delete(k);
    this.scoped.clear();
    this.last = null;
  }

  // The bucket a minted key may reach, null for the store's own keys; throws for a minted key
  // without its token or past its time.
  scopeOf(accessKey, token) {
    const s = this.scoped.get(accessKey);
    if (!s) return null;
    if (token !== s.token) throw new S3Error(403, 'InvalidToken', 'The provided token is malformed or otherwise invalid.');
    if (Date.now() > s.expires) throw new S3Error(400, 'ExpiredToken', 'The provided token has expired.');
    return s.bucket;
  }

  send(ctx, status, doc) {
    return ctx.send(status, { 'Content-Type': 'text/xml' }, `<?xml version="1.0" encoding="UTF-8"?>\n${doc}`);
  }

  fail(ctx, status, code, message) {
    return ctx.send(status, { 'Content-Type': 'text/xml' }, errorDocument(code, message));
  }

  handle(ctx, body) {
    if (ctx.method !== 'POST') return this.fail(ctx, 405, 'InvalidAction', 'AssumeRole is a POST');
    if ((ctx.h['content-type'] || '') !== 'application/x-www-form-urlencoded') {
      return this.fail(ctx, 400, 'InvalidParameterValue', 'the form must be application/x-www-form-urlencoded');
    }
    if (ctx.sig.bucketScope || ctx.h['x-amz-security-token'] !== undefined) {
      return this.fail(ctx, 403, 'AccessDenied', 'temporary credentials cannot assume a role');
    }
    const form = new URLSearchParams(body.toString('utf8'));
    const get = (k) => (form.getAll(k).length === 1 ? form.get(k) : null);
    if (get('Action') !== 'AssumeRole') return this.fail(ctx, 400, 'InvalidAction', 'Action must be AssumeRole');
    if (get('Version') !== '2011-06-15') return this.fail(ctx, 400, 'InvalidParameterValue', 'unknown Version');
    if (get('RoleArn') !== ROLE_ARN) return this.fail(ctx, 400, 'InvalidParameterValue', 'unknown RoleArn');
    const session = get('RoleSessionName') || '';
    const bucket = session.startsWith('orvek-') ? session.slice('orvek-'.length) : '';
    if (!/^[A-Za-z0-9._-]{3,255}$/.test(bucket)) {
      return this.fail(ctx, 400, 'ValidationError', 'RoleSessionName must be orvek- and a bucket name');
    }
    if (get('Policy') !== scopedPolicy(bucket)) {
      return this.fail(ctx, 400, 'MalformedPolicyDocument', 'the policy is not the scoped policy of the bucket');
    }
    let duration = 3600;
    if (form.has('DurationSeconds')) {
      const d = get('DurationSeconds');
      if (d === null || !/^(0|[1-9][0-9]*)$/.test(d)) return this.fail(ctx, 400, 'ValidationError', 'DurationSeconds');
      duration = Number(d);
    }
    this.last = { bucket, durationSeconds: form.has('DurationSeconds') ? duration : null };
    const accessKey = `ASIA${crypto.randomBytes(8).toString('hex').toUpperCase()}`;
    const secretKey = crypto.randomBytes(30).toString('base64url');
    const token = crypto.randomBytes(32).toString('hex');
    this.keys.set(accessKey, secretKey);
    this.scoped.set(accessKey, { bucket, token, expires: Date.now() + duration * 1000 });
    const expiration = new Date(Date.now() + duration * 1000).toISOString().replace(/\.\d{3}Z$/, 'Z');
    return this.send(ctx, 200, `<AssumeRoleResponse xmlns="${NS}"><AssumeRoleResult><Credentials>` +
      `<AccessKeyId>${accessKey}</AccessKeyId><SecretAccessKey>${secretKey}</SecretAccessKey>` +
      `<SessionToken>${token}</SessionToken><Expiration>${expiration}</Expiration></Credentials>` +
      `<AssumedRoleUser><Arn>${ROLE_ARN}/${xmlText(session)}</Arn><AssumedRoleId>AROA:${xmlText(session)}</AssumedRoleId>` +
      '</AssumedRoleUser></AssumeRoleResult><ResponseMetadata><RequestId>store</RequestId></ResponseMetadata></AssumeRoleResponse>');
  }
}

module.exports = { Sts, errorDocument, scopedPolicy };
