'use strict';
// S3 error answers and the XML text helpers the answers share.

class S3Error extends Error {
  constructor(status, code, message, extra = {}, headers = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
    this.headers = headers;
  }
}

const E = {
  noSuchBucket: () => new S3Error(404, 'NoSuchBucket', 'The specified bucket does not exist.'),
  noSuchKey: () => new S3Error(404, 'NoSuchKey', 'The specified key does not exist.'),
  noSuchUpload: () => new S3Error(404, 'NoSuchUpload', 'The specified multipart upload does not exist.'),
  precondition: () => new S3Error(412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold'),
  keyTooLong: () => new S3Error(400, 'KeyTooLongError', 'Your key is too long'),
  invalidArgument: (m) => new S3Error(400, 'InvalidArgument', m),
  notImplemented: (m) => new S3Error(501, 'NotImplemented', m || 'A header or query you provided implies functionality that is not implemented.'),
  badDigest: (m) => new S3Error(400, 'BadDigest', m),
};

// Text for XML: markup escaped, and characters that XML text cannot hold as they are written
// as character references.
function xmlText(s) {
  return String(s).replace(/[&<>"\u0000-\u0008\u000b\u000c\u000d\u000e-\u001f\ufffe\uffff]/g, (c) => {
    switch (c) {
      case '&': return '&amp;';
      case '<': return '&lt;';
      case '>': return '&gt;';
      case '"': return '&quot;';
      default: return `&#x${c.charCodeAt(0).toString(16).toUpperCase()};`;
    }
  });
}

function xmlUnescape(s) {
  return s.replace(/&(lt|gt|quot|apos|amp|#x[0-9a-fA-F]+|#[0-9]+);/g, (m, e) => {
    switch (e) {
      case 'lt': return '<';
      case 'gt': return '>';
      case 'quot': return '"';
      case 'apos': return "'";
      case 'amp': return '&';
      default: return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    }
  });
}

function errorDocument(code, message, extra = {}) {
  return `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${xmlText(code)}</Code><Message>${xmlText(message)}</Message>` +
    Object.entries(extra).map(([k, v]) => `<${k}>${xmlText(v)}</${k}>`).join('') + '<RequestId>store</RequestId></Error>';
}

module.exports = { S3Error, E, xmlText, xmlUnescape, errorDocument };
