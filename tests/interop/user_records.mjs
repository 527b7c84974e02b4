// The directory's record rules for a stock js-libp2p kad-dht, under the namespace "talvenor", as
// every DHT peer of this network applies them:
//
// - "/talvenor/user/<username>" and "/talvenor/user-by-pubkey/<pubkey>" hold a UserRecord (JSON).
//   The key must name the record's "username" / "pubkey" byte for byte; "sig" must be an Ed25519
//   signature by "pubkey" over "username|pubkey|x25519_pub|ts|pow_difficulty|pow_nonce"; the proof
//   of work must be at least 22 bits: SHA-256("username|pubkey|ts" || base64url-decoded nonce).
// - Among valid values the oldest "ts" wins; equal times go to the value whose bytes sort first.
// - "/talvenor/channel-handle/<handle>" is refused here: its signature covers a canonical JSON
//   form this peer does not rebuild, so these peers neither store nor serve handle records.
// - Any other key is refused.
//
// The record is read the way our nodes read it: members named case-insensitively with the last
// one winning, a null member leaving its field empty, integers only as plain integer tokens, a
// wrong type failing the whole record; base64 texts in their one strict form ("sig" tolerates line
// breaks and stray low bits, as a standard decoder does).
import { createHash, createPublicKey, verify } from 'node:crypto'

const USER = '/talvenor/user/'
const USER_BY_PUBKEY = '/talvenor/user-by-pubkey/'
const MIN_POW_DIFFICULTY = 22

const textOf = new TextDecoder()

// ---- JSON members as our decoder sees them

function skipWs (s, i) {
  while (i < s.length && (s[i] === ' ' || s[i] === '\t' || s[i] === '\n' || s[i] === '\r')) i++
  return i
}

function skipString (s, i) {
  for (i++; s[i] !== '"'; i++) if (s[i] === '\\') i++
  return i + 1
}

function skipValue (s, i) {
  if (s[i] === '"') return skipString(s, i)
  if (s[i] === '{' || s[i] === '[') {
    let depth = 0
    do {
      const c = s[i]
      if (c === '"') {
        i = skipString(s, i)
        continue
      }
      if (c === '{' || c === '[') depth++
      else if (c === '}' || c === ']') depth--
      i++
    } while (depth > 0)
    return i
  }
  while (i < s.length && !',}] \t\n\r'.includes(s[i])) i++
  return i
}

// [name, raw value text] of each member in text order. The text is known to be well-formed JSON
// once JSON.parse accepted it, so the scan needs no error paths; null reads as no members.
function members (text) {
  JSON.parse(text)
  let i = skipWs(text, 0)
  if (text.startsWith('null', i)) return []
  if (text[i] !== '{') throw new Error('json: cannot unmarshal non-object into UserRecord')
  const out = []
  i = skipWs(text, i + 1)
  if (text[i] === '}') return out
  for (;;) {
    const end = skipString(text, i)
    const name = JSON.parse(text.slice(i, end))
    const at = skipWs(text, skipWs(text, end) + 1)
    const stop = skipValue(text, at)
    out.push([name, text.slice(at, stop)])
    i = skipWs(text, stop)
    if (text[i] === '}') return out
    i = skipWs(text, i + 1)
  }
}

// ASCII case folding plus the two non-ASCII letters whose simple folding reaches ASCII.
function fold (name) {
  return name.replace(/[A-Z]/g, (c) => c.toLowerCase()).replace(/\u212a/g, 'k').replace(/\u017f/g, 's')
}

function field (ms, name, nullCounts = false) {
  for (let i = ms.length - 1; i >= 0; i--) {
    if (fold(ms[i][0]) === name && (nullCounts || ms[i][1] !== 'null')) return ms[i][1]
  }
  return undefined
}

function typeError (name, type) {
  return new Error(`json: cannot unmarshal into field "${name}" of type ${type}`)
}

function stringField (ms, name) {
  const raw = field(ms, name)
  if (raw === undefined) return ''
  if (raw[0] !== '"') throw typeError(name, 'string')
  return JSON.parse(raw)
}

function integerField (ms, name, min, max, type) {
  const raw = field(ms, name)
  if (raw === undefined) return 0n
  if (!/^-?(0|[1-9][0-9]*)$/.test(raw)) throw typeError(name, type)
  const v = BigInt(raw)
  if (v < min || v > max) throw typeError(name, type)
  return v
}

function stringListField (ms, name) {
  const raw = field(ms, name, true)
  if (raw === undefined || raw === 'null') return []
  const list = JSON.parse(raw)
  if (!Array.isArray(list)) throw typeError(name, '[]string')
  return list.map((e) => {
    if (e === null) return ''
    if (typeof e !== 'string') throw typeError(name, 'string')
    return e
  })
}

// ---- base64

const STD = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
const URL = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_'

function base64Decode (text, alphabet, padded, strictBits) {
  let n = text.length
  if (padded) {
    if (n % 4 !== 0) throw new Error('illegal base64 data')
    if (n > 0 && text[n - 1] === '=') n--
    if (n > 0 && text[n - 1] === '=') n--
    if (n < text.length && n % 4 < 2) throw new Error('illegal base64 data')
  } else if (n % 4 === 1) {
    throw new Error('illegal base64 data')
  }
  const out = new Uint8Array(Math.floor(n / 4) * 3 + (n % 4 === 0 ? 0 : n % 4 - 1))
  let acc = 0
  let bits = 0
  let o = 0
  for (let i = 0; i < n; i++) {
    const v = alphabet.indexOf(text[i])
    if (v < 0) throw new Error('illegal base64 data')
    acc = (acc << 6) | v
    bits += 6
    if (bits >= 8) {
      bits -= 8
      out[o++] = (acc >> bits) & 0xff
    }
    acc &= (1 << bits) - 1
  }
  if (strictBits && acc !== 0) throw new Error('illegal base64 data')
  return out
}

const rawUrlDecode = (text) => base64Decode(text, URL, false, true)
const stdDecodeLenient = (text) => base64Decode(text.replace(/[\r\n]/g, ''), STD, true, false)

// ---- the record

function decodeUserRecord (value) {
  const ms = members(textOf.decode(value))
  const rec = {
    username: stringField(ms, 'username'),
    pubkey: stringField(ms, 'pubkey'),
    x25519_pub: stringField(ms, 'x25519_pub'),
    home_nodes: stringListField(ms, 'home_nodes'),
    ts: integerField(ms, 'ts', -(1n << 63n), (1n << 63n) - 1n, 'int64'),
    pow_difficulty: integerField(ms, 'pow_difficulty', 0n, 255n, 'uint8'),
    pow_nonce: stringField(ms, 'pow_nonce')
  }
  const sig = field(ms, 'sig')
  if (sig !== undefined && sig[0] !== '"') throw typeError('sig', '[]byte')
  rec.sig = sig === undefined ? new Uint8Array(0) : stdDecodeLenient(JSON.parse(sig))
  return rec
}

// Node's Ed25519 (OpenSSL) accepts what libsodium, which our nodes verify with, refuses: a public
// key that is not the canonical encoding of its point, and a key or signature point R of small
// order. Under a small-order key anyone can make a signature that OpenSSL takes (R = identity,
// S = 0), so without these checks a name could be claimed here with no key at all.
const P = (1n << 255n) - 19n
const L = (1n << 252n) + 27742317777372353535851937790883648493n
function littleEndian (bytes) {
  let v = 0n
  for (let i = bytes.length - 1; i >= 0; i--) v = (v << 8n) | BigInt(bytes[i])
  return v
}
// The y of the points of order 8 (the others are 0, 1 and p - 1), with the encodings p and p + 1
// of 0 and 1.
const ORDER8_Y = littleEndian(Buffer.from('26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05', 'hex'))
const SMALL_ORDER_Y = [0n, 1n, ORDER8_Y, P - ORDER8_Y, P - 1n, P, P + 1n]
const yOf = (point) => littleEndian(point) & ((1n << 255n) - 1n)
const smallOrder = (point) => SMALL_ORDER_Y.includes(yOf(point))

const SPKI_ED25519 = Uint8Array.from([0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00])

function verifyEd25519 (pub, message, sig) {
  if (sig.length !== 64) return false
  if (yOf(pub) >= P || smallOrder(pub)) return false
  if (smallOrder(sig.subarray(0, 32)) || littleEndian(sig.subarray(32)) >= L) return false
  const key = createPublicKey({ key: Buffer.concat([SPKI_ED25519, pub]), format: 'der', type: 'spki' })
  return verify(null, message, key, sig)
}

function leadingZeroBits (digest) {
  let n = 0
  for (const b of digest) {
    if (b === 0) {
      n += 8
      continue
    }
    return n + Math.clz32(b) - 24
  }
  return n
}

function verifyRecord (rec) {
  let pub
  try {
    pub = rawUrlDecode(rec.pubkey)
  } catch (e) {
    throw new Error('invalid pubkey: decode pubkey: ' + e.message)
  }
  if (pub.length !== 32) throw new Error('invalid pubkey: invalid pubkey size: ' + pub.length)
  const signed = [rec.username, rec.pubkey, rec.x25519_pub, rec.ts, rec.pow_difficulty, rec.pow_nonce].join('|')
  if (!verifyEd25519(pub, Buffer.from(signed), rec.sig)) throw new Error('signature verification failed')
  if (rec.pow_difficulty < MIN_POW_DIFFICULTY) {
    throw new Error(`pow difficulty ${rec.pow_difficulty} < min ${MIN_POW_DIFFICULTY}`)
  }
  let nonce
  try {
    nonce = rawUrlDecode(rec.pow_nonce)
  } catch (e) {
    throw new Error('bad pow nonce: ' + e.message)
  }
  const digest = createHash('sha256').update([rec.username, rec.pubkey, rec.ts].join('|')).update(nonce).digest()
  if (leadingZeroBits(digest) < Number(rec.pow_difficulty)) throw new Error('pow check failed')
}

function hasPrefix (key, prefix) {
  return key.length >= prefix.length && Buffer.from(key.subarray(0, prefix.length)).toString('latin1') === prefix
}

function userNamespace (key) {
  if (hasPrefix(key, USER)) return { prefix: USER, names: 'username', what: 'user record', mismatch: 'user record key mismatch' }
  if (hasPrefix(key, USER_BY_PUBKEY)) return { prefix: USER_BY_PUBKEY, names: 'pubkey', what: 'user-by-pub record', mismatch: 'user-by-pub key mismatch' }
  return null
}

export const validators = {
  talvenor: async (key, value) => {
    const ns = userNamespace(key)
    if (ns == null) throw new Error('unknown_namespace')
    let rec
    try {
      rec = decodeUserRecord(value)
    } catch (e) {
      throw new Error(`decode ${ns.what}: ${e.message}`)
    }
    if (Buffer.compare(Buffer.from(key), Buffer.from(ns.prefix + rec[ns.names])) !== 0) throw new Error(ns.mismatch)
    verifyRecord(rec)
  }
}

// The index of the oldest value by tsOf (values it throws on are passed over); equal times go to
// the value whose bytes sort first.
export function selectOldest (values, tsOf) {
  if (values.length === 0) throw new Error('no values to select from')
  let best = -1
  let bestTs
  values.forEach((v, i) => {
    let ts
    try {
      ts = tsOf(v)
    } catch {
      return
    }
    if (best < 0 || ts < bestTs || (ts === bestTs && Buffer.compare(Buffer.from(v), Buffer.from(values[best])) < 0)) {
      best = i
      bestTs = ts
    }
  })
  if (best < 0) throw new Error('no valid values to select from')
  return best
}

export const selectors = {
  talvenor: (key, values) => {
    const user = userNamespace(key) != null
    return selectOldest(values, (v) => {
      if (!user) throw new Error('unknown_namespace')
      return decodeUserRecord(v).ts
    })
  }
}
