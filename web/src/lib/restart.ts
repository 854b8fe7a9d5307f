// Restarting the host from a page, and what the running host uses: the
// one flow the Host and Settings pages share. A restart ends the process's
// answers for a moment; the flow waits until another run of the host
// answers (GET /api/config/running names the run), however the request
// itself ended.
import { api, ApiError } from './api'
import { refreshStatus } from './auth'

// GET /api/config/running: per option, the text the running host uses
// where it differs from the saved file ("" for not set: the default), and
// the options read only at start that a restart would change.
export interface RunningConfig {
  instance?: string
  running?: Record<string, string>
  restartPending?: boolean
  restartPendingOptions?: string[]
}

export function runningConfig(): Promise<RunningConfig> {
  return api.get<RunningConfig>('/api/config/running')
}

export type RestartOutcome = 'back' | 'refused' | 'away'

export interface RestartWaits {
  tries: number
  everyMs: number
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

// Asks the host to restart and waits, a try every `everyMs`, until a new
// run answers. `say` gets each step in words.
export async function restartHost(say: (words: string) => void, waits: RestartWaits = { tries: 120, everyMs: 500 }): Promise<RestartOutcome> {
  const before = await runningConfig().then((r) => r.instance, () => undefined)
  try {
    await api.post('/api/restart', {})
  } catch (e) {
    // The host may go before it answers; any other refusal means it stays.
    if (!(e instanceof ApiError && e.kind === 'network')) {
      say(`The host did not restart: ${e instanceof Error ? e.message : String(e)}`)
      return 'refused'
    }
  }
  say('The host is restarting…')
  let away = false
  for (let i = 0; i < waits.tries; i++) {
    await sleep(waits.everyMs)
    try {
      const now = await runningConfig()
      // Without a run to compare with, the host must have been seen away.
      if (before !== undefined ? now.instance !== before : away) return back(say)
    } catch (e) {
      // A refusal is an answer: once the host was away, the new run's (the
      // login form then says the rest).
      const answered = e instanceof ApiError && e.kind !== 'network' && e.kind !== 'server'
      if (answered && away) return back(say)
      if (!answered) away = true
    }
  }
  say(`The host has not come back within ${Math.round((waits.tries * waits.everyMs) / 1000)} seconds. Is it running?`)
  return 'away'
}

async function back(say: (words: string) => void): Promise<RestartOutcome> {
  await refreshStatus().catch(() => undefined)
  say('The host is back.')
  return 'back'
}
