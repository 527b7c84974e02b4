// The stock js-libp2p node every interop peer runs: TCP on loopback, Noise, yamux, identify and
// ping, plus the services a peer adds; and the nodes of one peer process, named by index.
import './polyfill.mjs'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'

export async function newStockNode (services = {}) {
  return await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping(), ...services },
    connectionManager: {
      // Tests reconnect quickly and from one address.
      inboundConnectionThreshold: 10000,
      maxIncomingPendingConnections: 1000,
      maxConnections: 10000
    }
  })
}

// `count` nodes (at least one), each with the services `makeServices()` returns for it.
export async function newStockNodes (count, makeServices) {
  const nodes = []
  for (let i = 0; i < Math.max(1, count); i++) nodes.push(await newStockNode(makeServices()))
  return nodes
}

// The node a command names ("node", default the first).
export function pickNode (nodes, cmd) {
  const n = nodes[cmd.node ?? 0]
  if (n == null) throw new Error('no node ' + cmd.node)
  return n
}

// The "dial" command: connects node to cmd.addr and names the peer reached.
export async function dial (node, cmd) {
  const conn = await node.dial(multiaddr(cmd.addr))
  return { peer: conn.remotePeer.toString() }
}
