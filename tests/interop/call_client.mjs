// A call participant as a real client of the node: a WebSocket with the Ed25519 challenge
// handshake, and a page of Debian's chromium that holds the participant's one peer connection
// with a fake camera and microphone (or an aiortc peer in its place). The client relays SDP between the node's call frames and the
// page; the page counts what it decodes from each publisher.
import { spawn } from 'node:child_process'
import { createPrivateKey, createPublicKey, sign } from 'node:crypto'
import { createServer } from 'node:http'
import { createInterface } from 'node:readline'
import { chromium } from 'playwright-core'

// PKCS #8 framing of a raw 32-byte Ed25519 seed (RFC 8410).
const kPkcs8Ed25519 = Buffer.from('302e020100300506032b657004220420', 'hex')

export function identityFromSeed (seedHex) {
  const key = createPrivateKey({
    key: Buffer.concat([kPkcs8Ed25519, Buffer.from(seedHex, 'hex')]),
    format: 'der',
    type: 'pkcs8'
  })
  // The JWK "x" member is the raw public key in unpadded URL-safe base64, the form clients send.
  const pubkey = createPublicKey(key).export({ format: 'jwk' }).x
  return { key, pubkey }
}

// One authenticated WebSocket connection; frames are kept until someone takes them.
export class NodeClient {
  static async connect (port, identity, deviceId) {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`)
    const c = new NodeClient(ws, identity)
    await new Promise((resolve, reject) => {
      ws.addEventListener('open', resolve, { once: true })
      ws.addEventListener('error', () => reject(new Error('websocket did not open')), { once: true })
    })
    const challenge = await c.take((f) => f.type === 'auth_challenge', 10000)
    const nonce = challenge.payload.nonce
    c.send('auth', {
      pubkey: identity.pubkey,
      device_id: deviceId,
      nonce,
      sig: sign(null, Buffer.from(nonce, 'utf8'), identity.key).toString('base64')
    })
    const ack = await c.take(() => true, 10000)
    if (ack.type !== 'ack') throw new Error('handshake refused: ' + JSON.stringify(ack))
    return c
  }

  constructor (ws, identity) {
    this.ws = ws
    this.identity = identity
    this.frames = []
    this.waiters = []
    this.handlers = new Map() // push type -> handler; such frames are not kept
    this.nextReq = 1
    ws.addEventListener('message', (ev) => {
      let f
      try { f = JSON.parse(ev.data) } catch { return }
      const h = this.handlers.get(f.type)
      if (h && f.req_id === undefined) {
        h(f)
        return
      }
      this.frames.push(f)
      this.wake()
    })
    ws.addEventListener('close', () => { this.closed = true; this.wake() })
  }

  wake () {
    const waiters = this.waiters
    this.waiters = []
    for (const w of waiters) w()
  }

  on (type, handler) { this.handlers.set(type, handler) }

  send (type, payload, reqId) {
    const f = { type, payload }
    if (reqId) f.req_id = reqId
    this.ws.send(JSON.stringify(f))
  }

  // The first kept frame for which pred holds, waiting up to ms for one.
  async take (pred, ms) {
    const deadline = Date.now() + ms
    for (;;) {
      const i = this.frames.findIndex(pred)
      if (i >= 0) return this.frames.splice(i, 1)[0]
      if (this.closed) throw new Error('connection closed')
      const left = deadline - Date.now()
      if (left <= 0) throw new Error('no matching frame within ' + ms + ' ms')
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left)
        this.waiters.push(() => { clearTimeout(t); resolve() })
      })
    }
  }

  async request (type, payload, ms = 20000) {
    const req = 'r' + this.nextReq++
    this.send(type, payload, req)
    return this.take((f) => f.req_id === req, ms)
  }

  close () { this.ws.close() }
}

// Debian's chromium with a fake camera and microphone, loopback candidates allowed and host
// addresses in the clear, and a page origin on loopback so that pages may open the devices.
export class Browser {
  static async launch () {
    const b = new Browser()
    b.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
        '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
        '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required']
    })
    b.server = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html' })
      res.end('<!doctype html><title>call participant</title>')
    })
    await new Promise((resolve) => b.server.listen(0, '127.0.0.1', resolve))
    b.origin = `http://127.0.0.1:${b.server.address().port}/`
    return b
  }

  version () { return this.browser.version() }

  async newPage () {
    const page = await this.browser.newPage()
    page.setDefaultTimeout(30000)
    await page.goto(this.origin)
    await page.evaluate(kPageScript)
    return page
  }

  async close () {
    await this.browser.close()
    this.server.close()
  }
}

// Installed in every page: one peer connection, its offers and answers, and per-publisher
// counts of what it decoded. A publisher is known by the stream id of its tracks, "stream-" and
// its public key; a stream id of another form counts under itself.
const kPageScript = `(() => {
  const state = { pc: null, streams: new Map() }
  window.call = state
  state.open = async (withMedia) => {
    const pc = new RTCPeerConnection()
    state.pc = pc
    pc.ontrack = (ev) => {
      const sid = ev.streams.length ? ev.streams[0].id : ev.track.id
      state.streams.set(ev.track.id, sid)
    }
    if (withMedia) {
      const media = await navigator.mediaDevices.getUserMedia({
        audio: true, video: { width: 320, height: 240, frameRate: 15 } })
      for (const t of media.getTracks()) pc.addTrack(t, media)
    }
  }
  const gathered = (pc) => new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve()
    const t = setTimeout(resolve, 5000)
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') { clearTimeout(t); resolve() }
    })
  })
  state.offer = async () => {
    await state.pc.setLocalDescription(await state.pc.createOffer())
    await gathered(state.pc)
    return state.pc.localDescription.sdp
  }
  state.answer = async (sdp) => {
    await state.pc.setRemoteDescription({ type: 'offer', sdp })
    await state.pc.setLocalDescription(await state.pc.createAnswer())
    await gathered(state.pc)
    return state.pc.localDescription.sdp
  }
  state.accept = async (sdp) => state.pc.setRemoteDescription({ type: 'answer', sdp })
  state.stats = async () => {
    const by = {}
    const report = await state.pc.getStats()
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp') return
      const sid = state.streams.get(s.trackIdentifier) || s.trackIdentifier || 'unknown'
      const key = sid.startsWith('stream-') ? sid.slice(7) : sid
      const e = by[key] || (by[key] = { framesDecoded: 0, audioSamples: 0, audioPackets: 0 })
      if (s.kind === 'video') e.framesDecoded += s.framesDecoded || 0
      if (s.kind === 'audio') {
        e.audioSamples += s.totalSamplesReceived || 0
        e.audioPackets += s.packetsReceived || 0
      }
    })
    return { publishers: by, connection: state.pc.connectionState }
  }
  state.close = () => { if (state.pc) state.pc.close() }
})()`

// The SDP with only its loopback candidates: this machine has other addresses, and a call test
// stays on 127.0.0.1.
export function loopbackOnly (sdp) {
  return sdp.split('\r\n').filter((line) => {
    if (!line.startsWith('a=candidate:')) return true
    return line.split(' ')[4] === '127.0.0.1'
  }).join('\r\n')
}

// The peer connection of a participant in a chromium page.
class PageMedia {
  static async open (browser) {
    const m = new PageMedia()
    m.page = await browser.newPage()
    return m
  }

  async offer () {
    await this.page.evaluate(() => window.call.open(true))
    return this.page.evaluate(() => window.call.offer())
  }

  accept (sdp) { return this.page.evaluate((s) => window.call.accept(s), sdp) }
  answer (sdp) { return this.page.evaluate((s) => window.call.answer(s), sdp) }
  stats () { return this.page.evaluate(() => window.call.stats()) }
  close () { return this.page.close() }
}

// The peer connection of a participant in aiortc (tests/e2e/calls/aiortc_peer.py, Debian's
// python3-aiortc), which sends its own synthetic audio and video. Its lines come in the order of
// its requests, so each request takes the next line of the type it expects.
class AiortcMedia {
  static open (script) {
    const m = new AiortcMedia()
    m.proc = spawn('/usr/bin/python3', [script], { stdio: ['pipe', 'pipe', 'pipe'] })
    m.stderr = ''
    m.proc.stderr.on('data', (d) => { m.stderr = (m.stderr + d).slice(-4000) })
    m.lines = []
    m.waiters = []
    createInterface({ input: m.proc.stdout }).on('line', (line) => {
      try { m.lines.push(JSON.parse(line)) } catch { return }
      const w = m.waiters
      m.waiters = []
      for (const f of w) f()
    })
    m.queue = Promise.resolve()
    return m
  }

  async next (type, ms = 30000) {
    const deadline = Date.now() + ms
    for (;;) {
      const i = this.lines.findIndex((l) => l.type === type || l.type === 'error')
      if (i >= 0) {
        const l = this.lines.splice(i, 1)[0]
        if (l.type === 'error') throw new Error('aiortc: ' + l.message)
        return l
      }
      if (Date.now() > deadline) throw new Error('aiortc said no ' + type + ': ' + this.stderr)
      await new Promise((resolve) => {
        const t = setTimeout(resolve, deadline - Date.now())
        this.waiters.push(() => { clearTimeout(t); resolve() })
      })
    }
  }

  write (msg) { this.proc.stdin.write(JSON.stringify(msg) + '\n') }

  // One exchange at a time, so that a reply is matched to its request.
  exchange (fn) {
    const run = this.queue.then(fn)
    this.queue = run.catch(() => {})
    return run
  }

  async offer () { return (await this.next('offer', 60000)).sdp }
  accept (sdp) { return this.exchange(async () => { this.write({ type: 'answer', sdp }) }) }
  answer (sdp) {
    return this.exchange(async () => {
      this.write({ type: 'offer', sdp })
      return (await this.next('answer')).sdp
    })
  }

  // The frames it decoded, by publisher: the node names a forwarded track publisher-kind.
  stats () {
    return this.exchange(async () => {
      this.write({ type: 'report' })
      const r = await this.next('report')
      const by = {}
      for (const t of r.tracks) {
        const cut = t.id.lastIndexOf('-')
        const key = cut > 0 ? t.id.slice(0, cut) : t.id
        const e = by[key] || (by[key] = { framesDecoded: 0, audioSamples: 0, audioPackets: 0 })
        if (t.kind === 'video') e.framesDecoded += t.frames
        if (t.kind === 'audio') e.audioPackets += t.frames
      }
      return { publishers: by, connection: r.state }
    })
  }

  async close () {
    this.write({ type: 'quit' })
    this.proc.stdin.end()
    await new Promise((resolve) => {
      if (this.proc.exitCode !== null) return resolve()
      const t = setTimeout(() => { this.proc.kill(); resolve() }, 5000)
      this.proc.on('exit', () => { clearTimeout(t); resolve() })
    })
  }
}

// A participant: its node connection and its peer connection, in a chromium page or in aiortc.
// Offers the node sends are answered at once and counted.
export class Participant {
  static async open (browser, port, identity, deviceId, aiortcScript) {
    const p = new Participant()
    p.identity = identity
    p.client = await NodeClient.connect(port, identity, deviceId)
    p.media = aiortcScript ? AiortcMedia.open(aiortcScript) : await PageMedia.open(browser)
    p.offers = 0
    p.answered = 0
    p.offerErrors = []
    p.pending = new Set()
    p.joining = Promise.resolve()
    p.client.on('sfu_offer', (f) => {
      p.offers++
      // The node sends an offer only after its answer to the join, but this event may fire before
      // the join's own continuation has applied that answer: the offer waits for it.
      const done = p.joining.then(() => p.media.answer(loopbackOnly(f.payload.sdp))).then(
        (answer) => {
          p.client.send('sfu_answer', { callId: f.payload.callId, sdp: loopbackOnly(answer) })
          p.answered++
        },
        (err) => p.offerErrors.push(String(err)))
      p.pending.add(done)
      done.finally(() => p.pending.delete(done))
    })
    return p
  }

  get pubkey () { return this.identity.pubkey }

  // Offers answered or failed so far, once those in hand have settled.
  async counts () {
    await Promise.all([...this.pending])
    return { offers: this.offers, answered: this.answered, offerErrors: this.offerErrors }
  }

  // Joins with the connection's fake devices; returns the node's reply frame.
  async join (callId, groupId) {
    let joined
    this.joining = new Promise((resolve) => { joined = resolve })
    try {
      const offer = loopbackOnly(await this.media.offer())
      const reply = await this.client.request('sfu_join', { callId, groupId, sdp: offer }, 30000)
      if (reply.type === 'sfu_answer') await this.media.accept(loopbackOnly(reply.payload.sdp))
      return reply
    } finally {
      joined()
    }
  }

  leave (callId) { this.client.send('sfu_leave', { callId }) }

  stats () { return this.media.stats() }

  // Waits until video frames and audio were decoded from every publisher in from.
  async waitMedia (from, ms) {
    const deadline = Date.now() + ms
    for (;;) {
      const s = await this.stats()
      const missing = from.filter((k) => {
        const e = s.publishers[k]
        return !e || e.framesDecoded === 0 || (e.audioSamples === 0 && e.audioPackets === 0)
      })
      if (missing.length === 0) return s
      if (Date.now() > deadline) {
        throw new Error('no media from ' + missing.join(',') + ': ' + JSON.stringify(s) +
          (this.media.stderr ? '; its stderr: ' + this.media.stderr : ''))
      }
      await new Promise((resolve) => setTimeout(resolve, 250))
    }
  }

  async close () {
    this.client.close()
    await this.media.close()
  }
}
