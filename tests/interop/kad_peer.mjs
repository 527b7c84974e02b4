// Stock js-libp2p nodes with the kad-dht service in server mode, protocol "/talvenor/kad/1.0.0",
// driven by line-delimited JSON commands on stdin like peer.mjs. `node kad_peer.mjs [count]
// [rules]` starts `count` nodes (default 1) in this process; commands name a node by index
// ("node").
//
// Record rules of the namespace "/talvenor/": with rules "records", the directory's own
// (user_records.mjs); otherwise ("ts", the default) the test rules: the value is JSON with a
// numeric "ts"; the oldest wins, equal times go to the value whose bytes sort first.
import { out, percentile, serveNodes } from './commands.mjs'
import { dial, newStockNodes, pickNode } from './stock_node.mjs'
import { kadDHT } from '@libp2p/kad-dht'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import * as userRecords from './user_records.mjs'

const PROTOCOL = '/talvenor/kad/1.0.0'
const enc = new TextEncoder()
const dec = new TextDecoder()

function tsOf (value) {
  const v = JSON.parse(dec.decode(value))
  if (v === null || typeof v !== 'object' || typeof v.ts !== 'number') throw new Error('value without a ts')
  return v.ts
}

const tsValidators = {
  talvenor: async (key, value) => { tsOf(value) }
}
const tsSelectors = {
  talvenor: (key, values) => userRecords.selectOldest(values, tsOf)
}

const rules = process.argv[3] ?? 'ts'
if (rules !== 'ts' && rules !== 'records') throw new Error('unknown rules ' + rules)
const { validators, selectors } = rules === 'records' ? userRecords : { validators: tsValidators, selectors: tsSelectors }

// The stock put keeps the value locally without a look; a node of this network refuses to put
// what its validator refuses, so that it never serves it.
async function checkPut (key, value) {
  const ns = key.split('/')[1]
  if (validators[ns] == null) throw new Error('unknown namespace ' + ns)
  await validators[ns](enc.encode(key), enc.encode(value))
}

const nodes = await newStockNodes(parseInt(process.argv[2] ?? '1', 10), () => ({
  dht: kadDHT({
    protocol: PROTOCOL,
    clientMode: false,
    validators,
    selectors,
    allowQueryWithZeroPeers: true,
    // Everything runs on loopback, which the default mapper would drop.
    peerInfoMapper: (peer) => peer
  })
}))

const pick = (cmd) => pickNode(nodes, cmd)

async function getValue (node, key, timeout) {
  let value = null
  for await (const event of node.services.dht.get(enc.encode(key), { signal: AbortSignal.timeout(timeout ?? 20000) })) {
    if (event.name === 'VALUE') value = event.value
  }
  return value
}

async function run (cmd) {
  switch (cmd.cmd) {
    case 'dial':
      return dial(pick(cmd), cmd)
    case 'put': {
      await checkPut(cmd.key, cmd.value)
      for await (const _ of pick(cmd).services.dht.put(enc.encode(cmd.key), enc.encode(cmd.value), { signal: AbortSignal.timeout(20000) })) { /* events */ }
      return {}
    }
    case 'get': {
      const v = await getValue(pick(cmd), cmd.key, cmd.timeout)
      if (v == null) throw new Error('not found')
      return { value: dec.decode(v) }
    }
    case 'closest': {
      const found = []
      for await (const event of pick(cmd).services.dht.getClosestPeers(enc.encode(cmd.key), { signal: AbortSignal.timeout(20000) })) {
        if (event.name === 'FINAL_PEER') found.push(event.peer.id.toString())
      }
      return { peers: found }
    }
    case 'rt': {
      const rt = pick(cmd).services.dht.routingTable
      return { peers: [...rt.kb.toIterable()].map((p) => p.peerId.toString()), size: rt.size }
    }
    case 'peerinfo': {
      const p = await pick(cmd).peerStore.get(peerIdFromString(cmd.peer))
      return { protocols: p.protocols }
    }
    case 'bootstrap': {
      // Every node joins through the hub (by default the first node here) and looks itself up.
      const hub = cmd.hub != null ? multiaddr(cmd.hub) : nodes[0].getMultiaddrs()[0]
      const joining = cmd.hub != null ? nodes : nodes.slice(1)
      await Promise.all(joining.map((n) => n.dial(hub)))
      for (const n of nodes) {
        for (let tries = 0; n.services.dht.routingTable.size === 0 && tries < 100; tries++) {
          await new Promise((resolve) => setTimeout(resolve, 20))
        }
        for await (const _ of n.services.dht.getClosestPeers(n.peerId.toMultihash().bytes, { signal: AbortSignal.timeout(20000) })) { /* events */ }
      }
      return { sizes: nodes.map((n) => n.services.dht.routingTable.size) }
    }
    case 'put_many': {
      // values[i] under keys[i], put from nodes in turn.
      for (let i = 0; i < cmd.keys.length; i++) {
        const n = nodes[i % nodes.length]
        for await (const _ of n.services.dht.put(enc.encode(cmd.keys[i]), enc.encode(cmd.values[i]), { signal: AbortSignal.timeout(20000) })) { /* events */ }
      }
      return {}
    }
    case 'bench_get': {
      // Lookups of the given keys from nodes in turn, `parallel` at a time; latencies in ms.
      const keys = cmd.keys
      const lat = []
      let failed = 0
      let next = 0
      const start = performance.now()
      async function worker () {
        for (;;) {
          const i = next++
          if (i >= cmd.count) return
          const node = nodes[i % nodes.length]
          const t0 = performance.now()
          try {
            const v = await getValue(node, keys[i % keys.length], 20000)
            if (v == null) failed++
            else lat.push(performance.now() - t0)
          } catch { failed++ }
        }
      }
      const workers = []
      for (let w = 0; w < (cmd.parallel ?? 1); w++) workers.push(worker())
      await Promise.all(workers)
      const secs = (performance.now() - start) / 1000
      lat.sort((a, b) => a - b)
      return { ok_count: lat.length, failed, p50: percentile(lat, 0.5), p99: percentile(lat, 0.99), per_sec: lat.length / secs, latencies: lat, secs }
    }
    default:
      throw new Error('unknown command ' + cmd.cmd)
  }
}

serveNodes(nodes, run)
