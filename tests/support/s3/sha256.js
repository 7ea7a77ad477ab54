// The SHA-256 and HMAC-SHA-256 hash class @smithy/signature-v4 asks for,
// over Node's built-in crypto.
'use strict';
const crypto = require('crypto');

class Sha256 {
  constructor(secret) {
    this.h = secret ? crypto.createHmac('sha256', Buffer.from(secret)) : crypto.createHash('sha256');
  }
  update(data) {
    this.h.update(typeof data === 'string' ? Buffer.from(data) : data);
  }
  async digest() {
    return new Uint8Array(this.h.digest());
  }
}

module.exports = { Sha256 };
