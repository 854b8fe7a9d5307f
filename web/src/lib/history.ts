// Filters of the history list (the host pages by limit and offset only).
import type { SessionSummary } from './session'

export interface HistorySession extends SessionSummary {
  start_time_unix?: number
  end_time_unix?: number
  duration_seconds?: number
  verdict?: string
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
