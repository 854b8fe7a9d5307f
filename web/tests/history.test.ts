import { describe, expect, it } from 'vitest'
import { verdictReason, type HistorySession } from '../src/lib/history'

const figures = (slow: number, lost: number, frames = 1000) => ({ samples: 30, slow_samples: slow, reported_losses: lost, frames_sent: frames })

describe('the reason of a verdict', () => {
  it.each<[string, HistorySession, string]>([
    ['slow encoding only', { uuid: 'u', verdict: 'degraded', verdict_figures: figures(3, 0) }, '3 samples of 30 with an encode latency over 16 ms'],
    ['loss only', { uuid: 'u', verdict: 'degraded', verdict_figures: figures(0, 1) }, '1 frame of 1000 reported lost (0.1 %)'],
    ['both rules', { uuid: 'u', verdict: 'degraded', verdict_figures: figures(1, 12) },
      '1 sample of 30 with an encode latency over 16 ms; 12 frames of 1000 reported lost (1.2 %)'],
    ['loss without a frame count', { uuid: 'u', verdict: 'degraded', verdict_figures: figures(0, 4, 0) }, '4 frames reported lost'],
    ['a failed session', { uuid: 'u', verdict: 'failed', verdict_figures: figures(2, 80) }, '80 frames of 1000 reported lost (8.0 %): more than 5 % of the frames'],
    ['a healthy session says nothing', { uuid: 'u', verdict: 'healthy', verdict_figures: figures(0, 0) }, ''],
    ['no figures (an older host) says nothing', { uuid: 'u', verdict: 'degraded' }, ''],
  ])('%s', (_what, session, reason) => {
    expect(verdictReason(session)).toBe(reason)
  })
})
