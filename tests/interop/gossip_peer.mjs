// Stock js-libp2p nodes with the gossipsub service (StrictSign, the library's defaults), driven by
// line-delimited JSON commands on stdin like peer.mjs. `node gossip_peer.mjs [count] [quiet]`
// starts `count` nodes (default 1); commands name a node by index ("node"). Unless "quiet", every
// message a node receives is printed as a "message" event with its data as text and its ID in hex.
import { out, percentile, serveNodes } from './commands.mjs'
import { dial, newStockNodes, pickNode } from './stock_node.mjs'
import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { publicKeyToProtobuf } from '@libp2p/crypto/keys'

const enc = new TextEncoder()
const dec = new TextDecoder()
const hex = (u) => Buffer.from(u).toString('hex')

const quiet = process.argv[3] === 'quiet'
const nodes = await newStockNodes(parseInt(process.argv[2] ?? '1', 10), () => ({
  pubsub: gossipsub({ allowPublishToZeroTopicPeers: true })
}))

// Per node, the arrival time of each message by its data, for the latency runs.
const arrivals = nodes.map(() => new Map())
let waiters = []

nodes.forEach((n, i) => {
  n.services.pubsub.addEventListener('message', (evt) => {
    const m = evt.detail
    const data = dec.decode(m.data)
    arrivals[i].set(data, performance.now())
    if (waiters.length > 0) waiters = waiters.filter((w) => !w())
    if (quiet || m.type !== 'signed') return
    const seqno = Buffer.from(m.sequenceNumber.toString(16).padStart(16, '0'), 'hex')
    out({ event: 'message', node: i, topic: m.topic, data, from: m.from.toString(), id: hex(publicKeyToProtobuf(m.key)) + hex(seqno) })
  })
})

const pick = (cmd) => pickNode(nodes, cmd)

// Resolves once pred holds after a delivery, or with false after ms.
function waitFor (pred, ms) {
  return new Promise((resolve) => {
    if (pred()) { resolve(true); return }
    const timer = setTimeout(() => { waiters = waiters.filter((w) => w !== check); resolve(false) }, ms)
    const check = () => {
      if (!pred()) return false
      clearTimeout(timer)
      resolve(true)
      return true
    }
    waiters.push(check)
  })
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial':
      return dial(pick(cmd), cmd)
    case 'subscribe': {
      const targets = cmd.node == null ? nodes : [pick(cmd)]
      for (const n of targets) n.services.pubsub.subscribe(cmd.topic)
      return {}
    }
    case 'publish': {
      const r = await pick(cmd).services.pubsub.publish(cmd.topic, enc.encode(cmd.data))
      return { recipients: r.recipients.length }
    }
    case 'peers': {
      const ps = pick(cmd).services.pubsub
      return {
        subscribers: ps.getSubscribers(cmd.topic).map((p) => p.toString()),
        mesh: ps.getMeshPeers(cmd.topic)
      }
    }
    case 'ring': {
      // Node i dials nodes i+1 .. i+k (mod count): every node ends with 2k neighbours.
      const k = cmd.k ?? 3
      const dials = []
      for (let i = 0; i < nodes.length; i++) {
        for (let j = 1; j <= k; j++) dials.push(nodes[i].dial(nodes[(i + j) % nodes.length].getMultiaddrs()[0]))
      }
      await Promise.all(dials)
      return {}
    }
    case 'bench_latency': {
      // Node 0 publishes `count` messages one after the other; each counts once every other node
      // has it. Latencies in ms.
      const lat = []
      let lost = 0
      for (let i = 0; i < cmd.count; i++) {
        const data = JSON.stringify({ post_json: `{"bench":${i},"pad":"${'x'.repeat(cmd.size ?? 200)}"}` })
        const t0 = performance.now()
        await nodes[0].services.pubsub.publish(cmd.topic, enc.encode(data))
        const all = () => arrivals.every((a, n) => n === 0 || a.has(data))
        if (await waitFor(all, 5000)) {
          let last = 0
          arrivals.forEach((a, n) => { if (n !== 0) last = Math.max(last, a.get(data)) })
          lat.push(last - t0)
        } else {
          lost++
        }
        for (const a of arrivals) a.delete(data)
      }
      lat.sort((a, b) => a - b)
      return { p50: percentile(lat, 0.5), p99: percentile(lat, 0.99), lost }
    }
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

serveNodes(nodes, run)
