// A stock js-libp2p node (TCP + Noise + yamux + identify + ping) driven by line-delimited JSON
// commands on stdin; it answers and reports events as JSON lines on stdout. It serves
// /test/echo/1.0.0: everything read is written back, and the write half closes after the
// remote side's.
import { out, serveCommands } from './commands.mjs'
import { dial, newStockNode } from './stock_node.mjs'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const ECHO = '/test/echo/1.0.0'

// The byte at offset i of every test transfer; both sides compute it.
function pattern (offset, length) {
  const b = new Uint8Array(length)
  for (let i = 0; i < length; i++) {
    const k = offset + i
    b[i] = (k * 7 + Math.floor(k / 4096)) & 0xff
  }
  return b
}

const node = await newStockNode()

await node.handle(ECHO, ({ stream }) => {
  stream.sink(stream.source).catch(() => {})
}, { maxInboundStreams: 1000, maxOutboundStreams: 1000 })

node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  out({
    event: 'identify',
    peer: d.peerId.toString(),
    protocols: d.protocols,
    agent: d.agentVersion,
    listenAddrs: d.listenAddrs.map((a) => a.toString()),
    observedAddr: d.observedAddr ? d.observedAddr.toString() : ''
  })
})
node.addEventListener('peer:connect', (evt) => out({ event: 'connect', peer: evt.detail.toString() }))
node.addEventListener('peer:disconnect', (evt) => out({ event: 'disconnect', peer: evt.detail.toString() }))

function target (cmd) {
  return cmd.addr ? multiaddr(cmd.addr) : peerIdFromString(cmd.peer)
}

// Sends `bytes` of the pattern through one echo stream, half-closes, and checks the echo.
async function echoOnce (cmd, bytes) {
  const stream = await node.dialProtocol(target(cmd), ECHO, { maxOutboundStreams: 1000 })
  const chunk = 64 * 1024
  const writing = stream.sink((async function * () {
    for (let at = 0; at < bytes; at += chunk) yield pattern(at, Math.min(chunk, bytes - at))
  })())
  let received = 0
  let mismatch = -1
  for await (const part of stream.source) {
    const b = part.subarray()
    const want = pattern(received, b.length)
    for (let i = 0; i < b.length && mismatch < 0; i++) if (b[i] !== want[i]) mismatch = received + i
    received += b.length
  }
  await writing
  await stream.close()
  if (mismatch >= 0) throw new Error(`echo differs at byte ${mismatch}`)
  if (received !== bytes) throw new Error(`echo returned ${received} of ${bytes} bytes`)
  return received
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial':
      return dial(node, cmd)
    case 'hangup':
      await node.hangUp(peerIdFromString(cmd.peer))
      return {}
    case 'ping': {
      const rtt = await node.services.ping.ping(target(cmd))
      return { rtt }
    }
    case 'echo':
      return { received: await echoOnce(cmd, cmd.bytes) }
    case 'streams': {
      const all = []
      for (let i = 0; i < cmd.count; i++) all.push(echoOnce(cmd, cmd.bytes))
      const got = await Promise.all(all)
      const conns = node.getConnections(peerIdFromString(cmd.peer)).length
      return { streams: got.length, conns }
    }
    case 'peerinfo': {
      const id = peerIdFromString(cmd.peer)
      const p = await node.peerStore.get(id)
      const agent = p.metadata.get('AgentVersion')
      return {
        protocols: p.protocols,
        agent: agent ? new TextDecoder().decode(agent) : '',
        addrs: p.addresses.map((a) => a.multiaddr.toString()),
        conns: node.getConnections(id).length
      }
    }
    case 'quit':
      await node.stop()
      out({ id: cmd.id, ok: true })
      process.exit(0)
      break
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

out({ event: 'ready', peer: node.peerId.toString(), addrs: node.getMultiaddrs().map((a) => a.toString()) })

serveCommands(
  run,
  () => { node.stop().finally(() => process.exit(0)) }
)
