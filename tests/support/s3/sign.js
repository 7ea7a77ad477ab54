#!/usr/bin/env node
// Known answers for the S3 request signer: reads a JSON list of requests on
// standard input and prints the Authorization header @smithy/signature-v4
// computes for each (one per line).
// Each request: {method, host, port, path, query: {name: value}, headers: {name: value},
//   region, accessKeyId, secret, sessionToken, date: "YYYYMMDDTHHMMSSZ", payloadHash}
'use strict';
const fs = require('fs');
// The signer reaches for the Web Crypto global, which Node.js 18 lacks.
if (!globalThis.crypto) globalThis.crypto = require('crypto').webcrypto;
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('./sha256');

(async () => {
  const requests = JSON.parse(fs.readFileSync(0, 'utf8'));
  for (const r of requests) {
    const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(r.date);
    const date = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
    const signer = new SignatureV4({
      credentials: { accessKeyId: r.accessKeyId, secretAccessKey: r.secret, sessionToken: r.sessionToken || undefined },
      region: r.region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: false,
    });
    const headers = Object.assign({ host: r.port ? `${r.host}:${r.port}` : r.host, 'x-amz-content-sha256': r.payloadHash }, r.headers);
    const signed = await signer.sign(
      { method: r.method, protocol: 'https:', hostname: r.host, port: r.port || undefined, path: r.path, query: r.query, headers },
      { signingDate: date },
    );
    process.stdout.write(signed.headers['authorization'] + '\n');
  }
})();
