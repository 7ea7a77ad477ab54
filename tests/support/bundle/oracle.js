#!/usr/bin/env node
// An independent reader and writer of the encrypted bundle format, written
// from its byte layout with Node's built-in crypto only:
//   header = "VQXBKP1\n" | salt (32) | nonce prefix (8)
//   frame i = length L (u32 BE) | AES-256-GCM(L bytes) | tag (16)
//   nonce(i) = nonce prefix | u32 BE i;  aad(i) = header | u32 BE i | u32 BE L
//   key = HKDF-SHA-256(ikm = recovery key, salt, info = label, 32 bytes)
// The first frame with L = 0 ends the bundle.
//
// Usage:
//   oracle.js decrypt KEYHEX < bundle > plaintext
//   oracle.js encrypt KEYHEX FRAMESIZE < plaintext > bundle
//   oracle.js frame KEYHEX HEADERHEX INDEX PLAINHEX   (prints the frame in hex)
'use strict';
const crypto = require('crypto');
const fs = require('fs');

const MAGIC = Buffer.from('VQXBKP1\n', 'ascii');
const LABEL = Buffer.from('vqx portable backup bundle key v1', 'ascii');
const MAX_FRAME = 1048576;

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32BE(n);
  return b;
}

function bundleKey(recoveryKey, header) {
  const salt = header.subarray(8, 40);
  return Buffer.from(crypto.hkdfSync('sha256', recoveryKey, salt, LABEL, 32));
}

function sealFrame(key, header, index, plain) {
  const nonce = Buffer.concat([header.subarray(40, 48), u32(index)]);
  const c = crypto.createCipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
  c.setAAD(Buffer.concat([header, u32(index), u32(plain.length)]));
  const body = Buffer.concat([c.update(plain), c.final()]);
  return Buffer.concat([u32(plain.length), body, c.getAuthTag()]);
}

function recoveryKey(hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) fail('key must be 64 hexadecimal characters');
  return Buffer.from(hex, 'hex');
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'encrypt') {
  const rk = recoveryKey(args[0]);
  const size = Number(args[1]);
  if (!(size >= 1 && size <= MAX_FRAME)) fail('frame size must be 1 to 1048576');
  const plain = fs.readFileSync(0);
  const header = Buffer.concat([MAGIC, crypto.randomBytes(40)]);
  const key = bundleKey(rk, header);
  const parts = [header];
  let i = 0;
  for (let off = 0; off < plain.length; off += size) parts.push(sealFrame(key, header, i++, plain.subarray(off, off + size)));
  parts.push(sealFrame(key, header, i, Buffer.alloc(0)));
  fs.writeSync(1, Buffer.concat(parts));
} else if (cmd === 'decrypt') {
  const rk = recoveryKey(args[0]);
  const b = fs.readFileSync(0);
  if (b.length < 48) fail('header incomplete');
  const header = b.subarray(0, 48);
  if (!header.subarray(0, 8).equals(MAGIC)) fail('bad magic');
  const key = bundleKey(rk, header);
  const out = [];
  let off = 48;
  for (let i = 0; ; i++) {
    if (off + 4 > b.length) fail('truncated before frame ' + i);
    const len = b.readUInt32BE(off);
    if (len > MAX_FRAME) fail('frame too large');
    if (off + 4 + len + 16 > b.length) fail('frame truncated');
    const body = b.subarray(off + 4, off + 4 + len);
    const tag = b.subarray(off + 4 + len, off + 20 + len);
    const nonce = Buffer.concat([header.subarray(40, 48), u32(i)]);
    const d = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
    d.setAAD(Buffer.concat([header, u32(i), u32(len)]));
    d.setAuthTag(tag);
    let plain;
    try {
      plain = Buffer.concat([d.update(body), d.final()]);
    } catch (e) {
      fail('authentication failed at frame ' + i);
    }
    off += 20 + len;
    if (len === 0) {
      if (off !== b.length) fail('trailing data');
      break;
    }
    out.push(plain);
  }
  fs.writeSync(1, Buffer.concat(out));
} else if (cmd === 'frame') {
  const rk = recoveryKey(args[0]);
  const header = Buffer.from(args[1], 'hex');
  if (header.length !== 48) fail('header must be 48 bytes');
  const key = bundleKey(rk, header);
  process.stdout.write(sealFrame(key, header, Number(args[2]), Buffer.from(args[3], 'hex')).toString('hex') + '\n');
} else {
  fail('usage: oracle.js decrypt|encrypt|frame ...');
}
