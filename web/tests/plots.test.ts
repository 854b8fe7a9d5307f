import { describe, expect, it } from 'vitest'
import { Ring } from '../src/lib/ring'
import { formatRate, niceCeiling, scalePoints } from '../src/lib/plot'
import { LiveTracker } from '../src/lib/live'
import { seriesOf, matchesFilter, formatDuration } from '../src/lib/history'

describe('Ring', () => {
  it('keeps the newest samples, oldest first, once full', () => {
    const r = new Ring(3)
    for (let i = 1; i <= 5; i++) r.push(i, i * 10)
    expect(r.size).toBe(3)
    expect(r.points()).toEqual([[3, 30], [4, 40], [5, 50]])
    expect(r.last()).toBe(50)
    r.clear()
    expect(r.points()).toEqual([])
    expect(r.last()).toBeUndefined()
  })
  it('refuses a size that cannot hold a sample', () => {
    expect(() => new Ring(0)).toThrow(RangeError)
    expect(() => new Ring(2.5)).toThrow(RangeError)
  })
})

describe('plot scaling', () => {
  it.each([[0, 1], [-3, 1], [NaN, 1], [0.7, 1], [1, 1], [1.1, 2], [3, 5], [60, 100], [61, 100], [240, 250], [0.03, 0.05]])(
    'nice ceiling of %d is %d', (v, top) => {
      expect(niceCeiling(v)).toBeCloseTo(top)
    })

  it('maps time across and value up inside the view box', () => {
    const frame = scalePoints([[0, 0], [5, 30], [10, 60]], 100, 50)
    expect(frame.top).toBe(100)
    expect(frame.points).toBe('0,50 50,35 100,20')
  })

  it('draws within a fixed window and leaves out what lies outside it or is not a number', () => {
    const frame = scalePoints([[0, 10], [50, 10], [75, NaN], [100, 10], [150, 10]], 100, 10, { from: 50, to: 150 })
    expect(frame.points).toBe('0,0 50,0 100,0')
    expect(frame.top).toBe(10)
  })

  it('draws nothing, without failing, for no samples or one sample', () => {
    expect(scalePoints([], 100, 10).points).toBe('')
    expect(scalePoints([[5, 3]], 100, 10).points).toBe('100,4')
  })

  it('says rates in their unit', () => {
    expect(formatRate(950)).toBe('950 bit/s')
    expect(formatRate(20_500_000)).toBe('20.5 Mbit/s')
    expect(formatRate(NaN)).toBe('–')
  })
})

describe('LiveTracker', () => {
  it('plots the losses of each interval from the host\'s running count', () => {
    const t = new LiveTracker(10)
    t.update(1, [{ uuid: 'a', actual_fps: 60, client_reported_losses: 5 }])
    t.update(2, [{ uuid: 'a', actual_fps: 59, client_reported_losses: 8 }])
    t.update(3, [{ uuid: 'a', actual_fps: 60, client_reported_losses: 8 }])
    const s = t.series.get('a')!
    expect(s.rings.loss.points()).toEqual([[1, 0], [2, 3], [3, 0]])
    expect(s.rings.fps.points().map(([, v]) => v)).toEqual([60, 59, 60])
  })

  it('forgets a session that ended and stays bounded for one that runs long', () => {
    const t = new LiveTracker(5)
    for (let i = 0; i < 100; i++) t.update(i, [{ uuid: 'long', actual_fps: i }, ...(i < 3 ? [{ uuid: 'short', actual_fps: 1 }] : [])])
    expect([...t.series.keys()]).toEqual(['long'])
    expect(t.series.get('long')!.rings.fps.size).toBe(5)
  })
})

describe('history', () => {
  const s = { uuid: 'u', client_name: 'Living Room', device_name: 'Shield', app_name: 'Desktop', start_time_unix: new Date(2026, 11, 19, 12).getTime() / 1000 }
  it.each([
    [{ client: '', app: '', from: '', to: '' }, true],
    [{ client: 'living', app: '', from: '', to: '' }, true],
    [{ client: 'shield', app: 'desk', from: '', to: '' }, true],
    [{ client: 'kitchen', app: '', from: '', to: '' }, false],
    [{ client: '', app: '', from: '2026-12-19', to: '2026-12-19' }, true],
    [{ client: '', app: '', from: '2026-12-20', to: '' }, false],
    [{ client: '', app: '', from: '', to: '2026-12-18' }, false],
    [{ client: '', app: '', from: 'garbage', to: '' }, true],
  ])('filter %o matches: %s', (f, expected) => {
    expect(matchesFilter(s, f)).toBe(expected)
  })

  it('leaves out readings the host could not take', () => {
    const samples = [{ timestamp_unix: 1, host_cpu_percent: 10 }, { timestamp_unix: 2, host_cpu_percent: -1 }, { timestamp_unix: 3 }]
    expect(seriesOf(samples, 'host_cpu_percent')).toEqual([[1, 10]])
  })

  it('says durations in words', () => {
    expect(formatDuration(42)).toBe('42 s')
    expect(formatDuration(125)).toBe('2 min 5 s')
    expect(formatDuration(3720)).toBe('1 h 2 min')
    expect(formatDuration(undefined)).toBe('–')
  })
})
