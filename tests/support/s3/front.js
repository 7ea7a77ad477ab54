#!/usr/bin/env node
// The S3 peer of the client tests: s3rver (bucket and object storage on
// disk) behind a front that receives every request first. s3rver checks only
// that the access key id exists, takes any payload hash, overwrites on
// If-None-Match "*" and answers the multipart abort with 405; the front
// closes those gaps:
//   - verifies the Signature Version 4 of every request with
//     @smithy/signature-v4 over exactly the headers named in SignedHeaders
//     (403 SignatureDoesNotMatch);
//   - checks x-amz-content-sha256 against the body received (400
//     XAmzContentSHA256Mismatch) and X-Amz-Date against its own clock,
//     which tests may offset (403 RequestTimeTooSkewed beyond 15 minutes);
//   - answers 412 PreconditionFailed to a PUT or completion with
//     If-None-Match "*" whose key exists, and 204 to the abort;
//   - injects faults on command, and logs method, path, query, header names,
//     body length and verdict of every request (never values or bodies).
//
// usage: front.js CONFIG.json   (prints "ready FRONT_PORT CONTROL_PORT")
'use strict';
const crypto = require('crypto');
// The signer reaches for the Web Crypto global, which Node.js 18 lacks.
if (!globalThis.crypto) globalThis.crypto = crypto.webcrypto;
const fs = require('fs');
const http = require('http');
const https = require('https');
const S3rver = require('s3rver');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('./sha256');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let clockOffset = 0;
const log = [];
let faults = [];
const held = [];
const uploads = new Map(); // uploadId -> {key, state}

function xmlError(res, status, code, message) {
  const body = `<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>${code}</Code><Message>${message}</Message></Error>`;
  res.writeHead(status, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

function parseQuery(raw) {
  const q = {};
  if (!raw) return q;
  for (const pair of raw.split('&')) {
    const eq = pair.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? pair : pair.slice(0, eq));
    const v = eq < 0 ? null : decodeURIComponent(pair.slice(eq + 1));
    q[k] = v;
  }
  return q;
}

function amzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(text || '');
  if (!m) return null;
  return new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
}

async function verify(req, rawPath, rawQuery, body) {
  const auth = req.headers['authorization'] || '';
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$/.exec(auth);
  if (!m) return 'malformed';
  const [, accessKeyId, , region, signedNames] = m;
  if (accessKeyId !== config.accessKeyId) return 'unknown key';
  const date = amzDate(req.headers['x-amz-date']);
  if (!date) return 'no date';
  const headers = {};
  for (const name of signedNames.split(';')) {
    if (req.headers[name] === undefined) return 'missing signed header ' + name;
    headers[name] = req.headers[name];
  }
  const signer = new SignatureV4({
    credentials: { accessKeyId, secretAccessKey: config.secret, sessionToken: config.sessionToken || undefined },
    region,
    service: 's3',
    sha256: Sha256,
    uriEscapePath: false,
    applyChecksum: false,
  });
  const [host, port] = (req.headers['host'] || '').split(':');
  const signed = await signer.sign(
    { method: req.method, protocol: 'https:', hostname: host, port: port ? +port : undefined, path: rawPath,
      query: parseQuery(rawQuery), headers },
    { signingDate: date },
  );
  return signed.headers['authorization'] === auth ? 'ok' : 'mismatch';
}

function takeFault(entry) {
  for (const f of faults) {
    if (f.count <= 0) continue;
    if (f.method && f.method !== entry.method) continue;
    if (f.query && !(f.query in entry.queryObject)) continue;
    if (f.noQuery && Object.keys(entry.queryObject).length > 0) continue;
    if (f.skip > 0) {
      f.skip--;
      continue;
    }
    f.count--;
    return f;
  }
  return null;
}

// Forwards to s3rver and returns {status, headers, body}; with stream set,
// returns {status, headers, stream} as soon as the headers arrive, so a large
// object reaches the client while it is still being read.
function forward(req, path, rawQuery, body, method, stream) {
  return new Promise((resolve, reject) => {
    const headers = { 'content-length': body.length };
    for (const n of ['content-type', 'authorization', 'x-amz-date', 'x-amz-content-sha256']) {
      if (req.headers[n] !== undefined) headers[n] = req.headers[n];
    }
    // A connection of its own for every request: Node's agent keeps idle
    // connections (since Node 19), and one that the storage closes on its
    // idle timer just as a request goes out on it fails that request with a
    // reset that no client caused.
    const r = http.request(
      { host: '127.0.0.1', port: config.s3rverPort, method: method || req.method, path: path + (rawQuery ? '?' + rawQuery : ''), headers, agent: false },
      (res) => {
        if (stream) return resolve({ status: res.statusCode, headers: res.headers, stream: res });
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    r.on('error', reject);
    r.end(body);
  });
}

async function exists(req, path) {
  const r = await forward(req, path, '', Buffer.alloc(0), 'HEAD');
  return r.status === 200;
}

// A listing of fault.total bundles under the requested prefix, served in
// pages of max-keys with the offset as continuation token, that the storage
// itself never holds; fault.emptyToken leaves the first page's token empty.
function fabricatedListing(res, q, fault) {
  const start = q['continuation-token'] ? +q['continuation-token'] : 0;
  const end = Math.min(fault.total, start + +(q['max-keys'] || 1000));
  let contents = '';
  for (let i = start; i < end; i++) {
    contents += `<Contents><Key>${q.prefix}${String(i).padStart(6, '0')}.vqxbak</Key><LastModified>2026-01-02T03:04:05.000Z</LastModified><Size>100</Size></Contents>`;
  }
  const truncated = end < fault.total;
  const token = truncated ? `<NextContinuationToken>${fault.emptyToken ? '' : end}</NextContinuationToken>` : '';
  const doc = `<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>${config.bucket}</Name><Prefix>${q.prefix}</Prefix><KeyCount>${end - start}</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>${truncated}</IsTruncated>${contents}${token}</ListBucketResult>`;
  res.writeHead(200, { 'Content-Type': 'application/xml', 'Content-Length': Buffer.byteLength(doc) });
  res.end(doc);
}

async function handle(req, res, body, entry) {
  const [rawPath, rawQuery] = req.url.split('?');
  const q = entry.queryObject;
  const verdict = await verify(req, rawPath, rawQuery, body);
  entry.verdict = verdict;
  if (verdict !== 'ok') return xmlError(res, 403, 'SignatureDoesNotMatch', 'The request signature we calculated does not match the signature you provided.');
  const hash = crypto.createHash('sha256').update(body).digest('hex');
  if (req.headers['x-amz-content-sha256'] !== hash) return xmlError(res, 400, 'XAmzContentSHA256Mismatch', 'The provided x-amz-content-sha256 header does not match what was computed.');
  const date = amzDate(req.headers['x-amz-date']);
  if (Math.abs(date.getTime() - (Date.now() + clockOffset)) > 15 * 60 * 1000) {
    return xmlError(res, 403, 'RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.');
  }
  const fault = takeFault(entry);
  entry.fault = fault ? fault.action : undefined;
  if (fault) {
    switch (fault.action) {
      case 'status':
        if (fault.location) res.setHeader('Location', fault.location);
        return xmlError(res, fault.status, fault.code || (fault.status === 429 ? 'SlowDown' : 'ServiceUnavailable'), 'injected');
      case 'stall':
        return; // never answered
      case 'hold':
        await new Promise((resolve) => held.push({ entry, resolve }));
        break;
      case 'completeError':
        res.writeHead(200, { 'Content-Type': 'application/xml' });
        return res.end('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>InternalError</Code><Message>injected</Message></Error>');
      case 'uploadId': {
        const id = fault.value === 'long' ? 'u'.repeat(2049) : '';
        const doc = `<?xml version="1.0" encoding="UTF-8"?>\n<InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Bucket>${config.bucket}</Bucket><Key>k</Key><UploadId>${id}</UploadId></InitiateMultipartUploadResult>`;
        res.writeHead(200, { 'Content-Type': 'application/xml' });
        return res.end(doc);
      }
      default:
        break;
    }
  }
  if (fault && fault.action === 'listing') return fabricatedListing(res, q, fault);
  const key = rawPath.split('/').slice(2).join('/');
  if (req.method === 'DELETE' && 'uploadId' in q) {
    if (uploads.has(q.uploadId)) uploads.get(q.uploadId).state = 'aborted';
    res.writeHead(204);
    return res.end();
  }
  const ifNoneMatch = req.headers['if-none-match'] === '*';
  if (ifNoneMatch && ((req.method === 'PUT' && !('partNumber' in q)) || (req.method === 'POST' && 'uploadId' in q))) {
    if (await exists(req, rawPath)) return xmlError(res, 412, 'PreconditionFailed', 'At least one of the pre-conditions you specified did not hold');
  }
  // A repeated token is the test's own: the storage sees the first page again.
  const forwardQuery = fault && fault.action === 'repeatToken'
    ? (rawQuery || '').split('&').filter((p) => !p.startsWith('continuation-token=')).join('&')
    : rawQuery;
  // An object read that no fault rewrites is passed through as it arrives:
  // headers first, then the body, never held whole.
  const rewritesBody = fault && ['readback', 'repeatToken', 'length', 'noLength'].includes(fault.action);
  if (req.method === 'GET' && !rewritesBody && !('uploadId' in q) && !('uploads' in q)) {
    const r = await forward(req, rawPath, forwardQuery, body, undefined, true);
    const headers = {};
    for (const n of ['content-type', 'etag', 'last-modified', 'content-length']) if (r.headers[n] !== undefined) headers[n] = r.headers[n];
    if (fault && fault.action === 'etag') {
      if (fault.value === 'drop') delete headers['etag'];
      else headers['etag'] = '"' + 'e'.repeat(255) + '"';
    }
    if (headers['content-length'] === undefined) {
      // Without a length from the storage the body is gathered after all.
      const chunks = [];
      for await (const c of r.stream) chunks.push(c);
      const whole = Buffer.concat(chunks);
      headers['content-length'] = whole.length;
      res.writeHead(r.status, headers);
      return res.end(whole);
    }
    // A client that left while the request was held is not waited for: its
    // response closed before anyone listened for that.
    if (res.destroyed || !res.socket || res.socket.destroyed) {
      r.stream.destroy();
      return;
    }
    res.writeHead(r.status, headers);
    return new Promise((resolve) => {
      // A storage read that fails midway cuts the response short, as a real
      // store's would; a client that leaves stops the read.
      r.stream.on('error', () => res.destroy());
      res.on('close', () => {
        r.stream.destroy();
        resolve();
      });
      r.stream.pipe(res);
    });
  }
  const r = await forward(req, rawPath, forwardQuery, body);
  let out = r.body;
  const headers = {};
  for (const n of ['content-type', 'etag', 'last-modified']) if (r.headers[n] !== undefined) headers[n] = r.headers[n];
  if (req.method === 'POST' && 'uploads' in q && r.status === 200) {
    const id = /<UploadId>([^<]*)<\/UploadId>/.exec(out.toString());
    if (id) uploads.set(id[1], { key, state: 'open' });
  }
  if (req.method === 'POST' && 'uploadId' in q && r.status === 200 && uploads.has(q.uploadId)) uploads.get(q.uploadId).state = 'completed';
  // The storage did the work; its answer is lost on the way back.
  if (fault && fault.action === 'lostAnswer') return xmlError(res, fault.status, 'ServiceUnavailable', 'injected');
  if (fault && fault.action === 'etag') {
    if (fault.value === 'drop') delete headers['etag'];
    else headers['etag'] = '"' + 'e'.repeat(255) + '"';
  }
  if (fault && fault.action === 'readback' && r.status === 200) {
    if (fault.value === 'extra') out = Buffer.concat([out, Buffer.from('x')]);
    else if (fault.value === 'short') out = out.subarray(0, out.length - 1);
    else if (fault.value === 'change') { out = Buffer.from(out); out[fault.index % out.length] ^= 1; }
  }
  if (fault && fault.action === 'repeatToken' && r.status === 200) {
    // A truncated page whose token is the one just used (or a fixed one).
    const token = q['continuation-token'] || 'first page token';
    out = Buffer.from(out.toString().replace(/<IsTruncated>false<\/IsTruncated>/, '<IsTruncated>true</IsTruncated>')
      .replace(/<NextContinuationToken>[^<]*<\/NextContinuationToken>/, '')
      .replace('</ListBucketResult>', `<NextContinuationToken>${token}</NextContinuationToken></ListBucketResult>`));
  }
  if (fault && fault.action === 'length' && r.status === 200) {
    // A Content-Length that lies: over 5 TiB, or one byte more or less than
    // the body that follows. The connection ends with the body.
    const announced = fault.value === 'over5TiB' ? 5 * 2 ** 40 + 1 : out.length + (fault.value === 'short' ? 1 : -1);
    res.writeHead(r.status, Object.assign(headers, { 'content-length': announced }));
    res.write(out);
    return req.socket.end();
  }
  if (fault && fault.action === 'noLength') {
    res.writeHead(r.status, headers); // chunked: no Content-Length
    res.write(out);
    return res.end();
  }
  headers['content-length'] = out.length;
  res.writeHead(r.status, headers);
  res.end(req.method === 'HEAD' ? undefined : out);
}

function serveFront() {
  const server = https.createServer({ cert: fs.readFileSync(config.cert), key: fs.readFileSync(config.key) }, (req, res) => {
    const [rawPath, rawQuery] = req.url.split('?');
    const entry = {
      method: req.method, path: rawPath, query: rawQuery || '', queryObject: parseQuery(rawQuery),
      headers: Object.keys(req.headers).sort(), bodyLength: 0, verdict: 'pending',
    };
    log.push(entry);
    const reset = faults.find((f) => f.action === 'reset' && f.count > 0 && (!f.method || f.method === req.method));
    if (reset) reset.count--;
    const chunks = [];
    req.on('data', (c) => {
      entry.bodyLength += c.length;
      chunks.push(c);
      if (reset && entry.bodyLength >= reset.after) {
        entry.verdict = 'reset';
        req.socket.destroy();
      }
    });
    // A client that goes away in the middle of its body (killed, or given up
    // on the upload) never ends the request: its entry is done with then.
    let ended = false;
    req.on('close', () => {
      if (ended || entry.settled || entry.verdict === 'reset') return;
      entry.verdict = 'client left';
      entry.settled = true;
    });
    req.on('end', () => {
      ended = true;
      if (reset) return;
      handle(req, res, Buffer.concat(chunks), entry)
        .catch((e) => {
          entry.verdict = 'front error: ' + e.message;
          xmlError(res, 500, 'InternalError', 'front');
        })
        .finally(() => {
          entry.settled = true;
        });
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function serveControl() {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const arg = chunks.length ? JSON.parse(Buffer.concat(chunks).toString()) : {};
      let reply = {};
      if (req.url === '/fault') faults.push(Object.assign({ count: 1 }, arg));
      else if (req.url === '/reset') { faults = []; log.length = 0; clockOffset = 0; }
      else if (req.url === '/clock') clockOffset = arg.offsetMs;
      else if (req.url === '/log') reply = log.map(({ queryObject, ...e }) => e);
      else if (req.url === '/unsettled') {
        reply = log.filter((e) => !(e.settled || e.verdict === 'reset' || e.fault === 'stall'))
          .map((e) => `${e.method} ${e.path}${e.query ? '?' + e.query : ''}: ${e.verdict}, ${e.bodyLength} body bytes` +
            (e.fault ? `, fault ${e.fault}` : '') + (held.some((h) => h.entry === e) ? ', held' : ''));
      }
      else if (req.url === '/held') reply = held.map((h) => h.entry.method + ' ' + h.entry.query);
      else if (req.url === '/release') { while (held.length) held.shift().resolve(); }
      else if (req.url === '/uploads') reply = [...uploads.entries()].filter(([, u]) => u.state === 'open').map(([id, u]) => ({ id, key: u.key }));
      const text = JSON.stringify(reply);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
      res.end(text);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

(async () => {
  const s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: config.directory,
    configureBuckets: [{ name: config.bucket }],
  });
  const addr = await s3rver.run();
  config.s3rverPort = addr.port;
  const front = await serveFront();
  const control = await serveControl();
  process.stdout.write(`ready ${front} ${control}\n`);
})().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + '\n');
  process.exit(1);
});
