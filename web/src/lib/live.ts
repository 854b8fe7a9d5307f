// The live page's figures: one ring per figure and session, fed once a
// second from the active-session list; the loss counter is cumulative on
// the host, so its plot shows the losses of each interval.
import type { SessionSummary } from './session'
import { Ring } from './ring'

export interface ActiveSession extends SessionSummary {
  hdr?: boolean
  uptime_seconds?: number
  actual_fps?: number
  actual_bitrate_kbps?: number
  encode_latency_ms?: number
  frame_interval_jitter_ms?: number
  client_reported_losses?: number
}

export const liveMetrics = ['fps', 'bitrate', 'loss', 'latency'] as const
export type LiveMetric = (typeof liveMetrics)[number]

export class SessionSeries {
  readonly rings: Record<LiveMetric, Ring>
  private lastLosses: number | undefined

  constructor(capacity: number) {
    this.rings = { fps: new Ring(capacity), bitrate: new Ring(capacity), loss: new Ring(capacity), latency: new Ring(capacity) }
  }

  add(time: number, s: ActiveSession): void {
    if (typeof s.actual_fps === 'number') this.rings.fps.push(time, s.actual_fps)
    if (typeof s.actual_bitrate_kbps === 'number') this.rings.bitrate.push(time, s.actual_bitrate_kbps)
    if (typeof s.encode_latency_ms === 'number') this.rings.latency.push(time, s.encode_latency_ms)
    if (typeof s.client_reported_losses === 'number') {
      const delta = this.lastLosses === undefined ? 0 : Math.max(0, s.client_reported_losses - this.lastLosses)
      this.lastLosses = s.client_reported_losses
      this.rings.loss.push(time, delta)
    }
  }
}

// Keeps one series per running session; sessions that ended are dropped so
// the page's memory stays bounded however many come and go.
export class LiveTracker {
  readonly series = new Map<string, SessionSeries>()

  constructor(readonly capacity: number) {}

  update(time: number, sessions: ActiveSession[]): void {
    const seen = new Set<string>()
    for (const s of sessions) {
      seen.add(s.uuid)
      let series = this.series.get(s.uuid)
      if (!series) {
        series = new SessionSeries(this.capacity)
        this.series.set(s.uuid, series)
      }
      series.add(time, s)
    }
    for (const id of [...this.series.keys()]) {
      if (!seen.has(id)) this.series.delete(id)
    }
  }
}
