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
