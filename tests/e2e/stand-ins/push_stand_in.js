// A local HTTP/2 TLS server standing in for the push services in tests: the OAuth token endpoint
// ("/token"), FCM HTTP v1 ("/v1/projects/<id>/messages:send") and APNs ("<prefix>/3/device/<tok>").
// It checks the JWTs it is given with the test public keys, records every request, and answers as
// the real services do unless a test has scripted an answer.
//
// Control (same server): GET /_stand-in/requests (the record), POST /_stand-in/reset,
// POST /_stand-in/script {"path_contains", "status", "body", "times"}; status 0 drops the connection
// instead of answering.
//
// Usage: node push_stand_in.js --cert C --key K --apns-pub P --sa-pub S
// Once it listens it prints "stand-in listening on <port>" on standard output.
'use strict';
const http2 = require('http2');
const crypto = require('crypto');
const fs = require('fs');

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const apnsPub = crypto.createPublicKey(fs.readFileSync(args['apns-pub']));
const saPub = crypto.createPublicKey(fs.readFileSync(args['sa-pub']));

let requests = [];
let scripts = [];
let issued = new Set();
let tokenCount = 0;

function b64urlJson(part) {
  try { return JSON.parse(Buffer.from(part, 'base64url').toString('utf8')); } catch (e) { return null; }
}

// Splits and checks a compact JWT; the signature form is the one each algorithm prescribes.
function checkJwt(jwt, alg, key) {
  const parts = (jwt || '').split('.');
  if (parts.length !== 3) return { valid: false };
  const header = b64urlJson(parts[0]);
  const claims = b64urlJson(parts[1]);
  const sig = Buffer.from(parts[2], 'base64url');
  const data = Buffer.from(parts[0] + '.' + parts[1]);
  let valid = false;
  try {
    if (alg === 'ES256') {
      valid = sig.length === 64 && crypto.verify('sha256', data, { key, dsaEncoding: 'ieee-p1363' }, sig);
    } else {
      valid = crypto.verify('sha256', data, key, sig);
    }
  } catch (e) { valid = false; }
  valid = valid && header !== null && header.alg === alg;
  return { valid, header, claims, header_text: Buffer.from(parts[0], 'base64url').toString('utf8'),
           claims_text: Buffer.from(parts[1], 'base64url').toString('utf8') };
}

function takeScript(path) {
  const i = scripts.findIndex((s) => path.includes(s.path_contains));
  if (i < 0) return null;
  const s = scripts[i];
  s.times -= 1;
  if (s.times <= 0) scripts.splice(i, 1);
  return s;
}

function reply(stream, status, body, headers) {
  if (status === 0) {
    stream.session.destroy();
    return;
  }
  const h = Object.assign({ ':status': status }, headers || {});
  if (body !== undefined && body !== '') h['content-type'] = h['content-type'] || 'application/json';
  stream.respond(h);
  stream.end(body || '');
}

function handle(stream, headers, body) {
  const path = headers[':path'];
  const method = headers[':method'];
  if (path.startsWith('/_stand-in/')) {
    if (path === '/_stand-in/requests') return reply(stream, 200, JSON.stringify(requests));
    if (path === '/_stand-in/reset') {
      requests = []; scripts = [];
      return reply(stream, 200, '{}');
    }
    if (path === '/_stand-in/script') {
      const s = JSON.parse(body);
      s.times = s.times || 1;
      scripts.push(s);
      return reply(stream, 200, '{}');
    }
    return reply(stream, 404, '{}');
  }

  const rec = { method, path, headers: {}, body, time_ms: Date.now() };
  for (const [k, v] of Object.entries(headers)) if (!k.startsWith(':')) rec.headers[k] = String(v);
  requests.push(rec);

  if (path === '/token') {
    const form = new URLSearchParams(body);
    rec.form_grant_type = form.get('grant_type');
    const jwt = checkJwt(form.get('assertion'), 'RS256', saPub);
    rec.jwt = jwt;
    const scripted = takeScript(path);
    if (scripted) return reply(stream, scripted.status, scripted.body);
    if (!jwt.valid || rec.form_grant_type !== 'urn:ietf:params:oauth:grant-type:jwt-bearer') {
      return reply(stream, 400, JSON.stringify({ error: 'invalid_grant' }));
    }
    tokenCount += 1;
    const token = 'ya29.stand-in-' + tokenCount;
    issued.add(token);
    return reply(stream, 200, JSON.stringify({ access_token: token, expires_in: 3599, token_type: 'Bearer' }));
  }

  const fcm = path.match(/^\/v1\/projects\/([^/]+)\/messages:send$/);
  if (fcm) {
    const auth = headers['authorization'] || '';
    rec.auth_known = auth.startsWith('Bearer ') && issued.has(auth.slice(7));
    const scripted = takeScript(path + ' ' + body);
    if (scripted) return reply(stream, scripted.status, scripted.body);
    if (!rec.auth_known) return reply(stream, 401, JSON.stringify({ error: { code: 401, status: 'UNAUTHENTICATED' } }));
    return reply(stream, 200, JSON.stringify({ name: 'projects/' + fcm[1] + '/messages/' + requests.length }));
  }

  const apns = path.match(/\/3\/device\/([^/]+)$/);
  if (apns) {
    const auth = headers['authorization'] || '';
    rec.jwt = checkJwt(auth.startsWith('bearer ') ? auth.slice(7) : '', 'ES256', apnsPub);
    const scripted = takeScript(path);
    if (scripted) return reply(stream, scripted.status, scripted.body);
    if (!rec.jwt.valid) return reply(stream, 403, JSON.stringify({ reason: 'InvalidProviderToken' }));
    return reply(stream, 200, '', { 'apns-id': crypto.randomUUID() });
  }
  return reply(stream, 404, JSON.stringify({ reason: 'BadPath' }));
}

const server = http2.createSecureServer({
  cert: fs.readFileSync(args.cert),
  key: fs.readFileSync(args.key),
  allowHTTP1: false,
  // Node counts some of curl's frames on finished streams as invalid and closes the session after
  // a thousand of them; the real services do not.
  maxSessionInvalidFrames: 1e9,
  maxSessionRejectedStreams: 1e9,
});
server.on('session', (session) => session.on('error', () => {}));
server.on('stream', (stream, headers) => {
  const chunks = [];
  stream.on('data', (c) => chunks.push(c));
  stream.on('end', () => {
    try {
      handle(stream, headers, Buffer.concat(chunks).toString('utf8'));
    } catch (e) {
      reply(stream, 500, JSON.stringify({ error: String(e) }));
    }
  });
  stream.on('error', () => {});
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`stand-in listening on ${server.address().port}\n`);
});
process.on('SIGTERM', () => process.exit(0));
