// The JSON-lines driver the interop peers share: each stdin line is a command for `run`, answered
// on stdout with its id; the end of stdin calls `onClose`.
import { createInterface } from 'node:readline'

export function out (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

export function serveCommands (run, onClose) {
  const lines = createInterface({ input: process.stdin })
  lines.on('line', (line) => {
    let cmd
    try {
      cmd = JSON.parse(line)
    } catch (e) {
      out({ ok: false, error: 'bad json' })
      return
    }
    run(cmd).then(
      (res) => out({ id: cmd.id, ok: true, ...res }),
      (err) => out({ id: cmd.id, ok: false, error: String(err && err.message ? err.message : err) })
    )
  })
  lines.on('close', onClose)
}

// The value at fraction p of an ascending list (0 for an empty one).
export function percentile (sorted, p) {
  if (sorted.length === 0) return 0
  return sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))]
}

// Announces a process of several nodes, then serves `run`; "quit", or the end of stdin, stops
// every node and exits.
export function serveNodes (nodes, run) {
  out({
    event: 'ready',
    peer: nodes[0].peerId.toString(),
    addrs: nodes[0].getMultiaddrs().map((a) => a.toString()),
    nodes: nodes.map((n) => ({ peer: n.peerId.toString(), addr: n.getMultiaddrs()[0].toString() }))
  })
  const stopAll = () => Promise.all(nodes.map((n) => n.stop()))
  serveCommands(
    async (cmd) => {
      if (cmd.cmd !== 'quit') return run(cmd)
      await stopAll()
      out({ id: cmd.id, ok: true })
      process.exit(0)
    },
    () => { stopAll().finally(() => process.exit(0)) }
  )
}
