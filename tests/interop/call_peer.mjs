// Call participants in Debian's chromium, driven by JSON lines (commands.mjs): each command names
// a participant. Commands:
//   add {name, port, seed, device, aiortc} connect to the node as the user of the Ed25519 seed (hex),
//                                         in a page, or in the aiortc peer script given
//   join {name, callId, groupId}          open the page's connection with fake devices, send
//                                         "sfu_join", apply the answer; gives the node's reply
//   wait_media {name, from, ms}           wait until video frames and audio were decoded from
//                                         every public key in from; gives the counts
//   counts {name}                         offers the node sent this participant, answers sent back
//   request {name, type, payload}         any request over the participant's connection; its reply
//   take {name, type, ms}                 the next kept frame of that type
//   leave {name, callId}                  "sfu_leave"
//   close {name}                          close the connection and the page, as a client that goes
//   offer_sdp {}                          an offer with fake devices from a page that then goes away,
//                                         for joiners that need no media
//   pair {ms}                             two pages connected to each other directly, no node: what
//                                         each counted from the other
import { spawn } from 'node:child_process'
import { Browser, Participant, identityFromSeed, loopbackOnly } from './call_client.mjs'
import { out, serveCommands } from './commands.mjs'

// Node.js 20 has its WebSocket client only behind a flag: run again with it, on the same stdio.
if (typeof WebSocket === 'undefined') {
  const child = spawn(process.execPath, ['--experimental-websocket', ...process.argv.slice(1)],
    { stdio: 'inherit' })
  child.on('exit', (code) => process.exit(code ?? 1))
  await new Promise(() => {})
}

const browser = await Browser.launch()
const participants = new Map()

function named (name) {
  const p = participants.get(name)
  if (!p) throw new Error('no participant ' + name)
  return p
}

async function pair (ms) {
  const a = await browser.newPage()
  const b = await browser.newPage()
  try {
    await a.evaluate(() => window.call.open(true))
    await b.evaluate(() => window.call.open(true))
    const offer = await a.evaluate(() => window.call.offer())
    const answer = await b.evaluate((sdp) => window.call.answer(sdp), offer)
    await a.evaluate((sdp) => window.call.accept(sdp), answer)
    const deadline = Date.now() + ms
    for (;;) {
      const sa = await a.evaluate(() => window.call.stats())
      const sb = await b.evaluate(() => window.call.stats())
      const flowing = (s) => Object.values(s.publishers).some((e) =>
        e.framesDecoded > 0 && (e.audioSamples > 0 || e.audioPackets > 0))
      if ((flowing(sa) && flowing(sb)) || Date.now() > deadline) return { a: sa, b: sb }
      await new Promise((resolve) => setTimeout(resolve, 250))
    }
  } finally {
    await a.close()
    await b.close()
  }
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'add': {
      const identity = identityFromSeed(cmd.seed)
      participants.set(cmd.name,
        await Participant.open(browser, cmd.port, identity, cmd.device || 'browser', cmd.aiortc))
      return { pubkey: identity.pubkey }
    }
    case 'join':
      return { reply: await named(cmd.name).join(cmd.callId, cmd.groupId) }
    case 'wait_media':
      return { stats: await named(cmd.name).waitMedia(cmd.from, cmd.ms || 30000) }
    case 'counts':
      return await named(cmd.name).counts()
    case 'request':
      return { reply: await named(cmd.name).client.request(cmd.type, cmd.payload) }
    case 'take':
      return { frame: await named(cmd.name).client.take((f) => f.type === cmd.type, cmd.ms || 10000) }
    case 'leave':
      named(cmd.name).leave(cmd.callId)
      return {}
    case 'close':
      await named(cmd.name).close()
      participants.delete(cmd.name)
      return {}
    case 'offer_sdp': {
      const page = await browser.newPage()
      try {
        await page.evaluate(() => window.call.open(true))
        return { sdp: loopbackOnly(await page.evaluate(() => window.call.offer())) }
      } finally {
        await page.close()
      }
    }
    case 'pair':
      return await pair(cmd.ms || 30000)
    case 'quit':
      await browser.close()
      out({ id: cmd.id, ok: true })
      process.exit(0)
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

out({ event: 'ready', peer: 'chromium', addrs: [browser.version()] })
serveCommands(run, () => { browser.close().finally(() => process.exit(0)) })
