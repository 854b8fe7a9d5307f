// Filters of the history list (the host pages by limit and offset only).
import type { SessionSummary } from './session'

export interface HistorySession extends SessionSummary {
  start_time_unix?: number
  end_time_unix?: number
  duration_seconds?: number
  verdict?: string
  // The figures a "degraded" or "failed" verdict was taken from.
  verdict_figures?: VerdictFigures
}

export interface VerdictFigures {
  samples: number
  slow_samples: number
  reported_losses: number
  frames_sent: number
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`

// Which rule gave the verdict, in words: a session fails when more than
// 5 % of its frames were reported lost, and is degraded by any reported
// loss or any sample whose encode latency was over 16 ms.
export function verdictReason(s: HistorySession): string {
  const f = s.verdict_figures
  if (!f || (s.verdict !== 'degraded' && s.verdict !== 'failed')) return ''
  const lost = f.frames_sent > 0
    ? `${plural(f.reported_losses, 'frame', 'frames')} of ${f.frames_sent} reported lost (${(f.reported_losses * 100 / f.frames_sent).toFixed(1)} %)`
    : `${plural(f.reported_losses, 'frame', 'frames')} reported lost`
  if (s.verdict === 'failed') return `${lost}: more than 5 % of the frames`
  const reasons: string[] = []
  if (f.slow_samples > 0) reasons.push(`${plural(f.slow_samples, 'sample', 'samples')} of ${f.samples} with an encode latency over 16 ms`)
  if (f.reported_losses > 0) reasons.push(lost)
  return reasons.join('; ')
}

export interface HistoryFilter {
  client: string
  app: string
  // yyyy-mm-dd, the browser's own day boundaries
  from: string
  to: string
}

function dayStart(date: string): number | null {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(date)) return null
  const [y, m, d] = date.split('-').map(Number)
  return new Date(y, m - 1, d).getTime() / 1000
}

export function matchesFilter(s: HistorySession, f: HistoryFilter): boolean {
  const client = f.client.trim().toLowerCase()
  if (client && !`${s.client_name ?? ''} ${s.device_name ?? ''}`.toLowerCase().includes(client)) return false
  const app = f.app.trim().toLowerCase()
  if (app && !(s.app_name ?? '').toLowerCase().includes(app)) return false
  const start = s.start_time_unix ?? 0
  const from = dayStart(f.from)
  if (from !== null && start < from) return false
  const to = dayStart(f.to)
  if (to !== null && start >= to + 86400) return false
  return true
}

export function formatDuration(seconds: number | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds < 0) return '–'
  const s = Math.round(seconds)
  const h = Math.floor(s / 3600)
  const m = Math.floor((s % 3600) / 60)
  const r = s % 60
  return h ? `${h} h ${m} min` : m ? `${m} min ${r} s` : `${r} s`
}

// Samples of one session as [time, value] pairs of one member; readings
// the host could not take (negative) are left out.
export function seriesOf(samples: Array<Record<string, unknown>>, member: string): Array<[number, number]> {
  const out: Array<[number, number]> = []
  for (const s of samples) {
    const t = s.timestamp_unix
    const v = s[member]
    if (typeof t === 'number' && typeof v === 'number' && Number.isFinite(v) && v >= 0) out.push([t, v])
  }
  return out
}
