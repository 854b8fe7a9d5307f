// Scales samples into an SVG polyline of a fixed view box: time across,
// value up, with a "nice" top so the axis does not jump at every sample.
export interface PlotFrame {
  points: string
  top: number
  from: number
  to: number
}

export function niceCeiling(value: number): number {
  if (!(value > 0) || !Number.isFinite(value)) return 1
  const power = Math.pow(10, Math.floor(Math.log10(value)))
  for (const step of [1, 2, 2.5, 5, 10]) {
    if (value <= step * power) return step * power
  }
  return 10 * power
}

export function scalePoints(
  samples: ReadonlyArray<readonly [number, number]>,
  width: number,
  height: number,
  window?: { from: number; to: number },
): PlotFrame {
  const finite = samples.filter(([t, v]) => Number.isFinite(t) && Number.isFinite(v))
  if (finite.length === 0) return { points: '', top: 1, from: window?.from ?? 0, to: window?.to ?? 0 }
  const from = window?.from ?? finite[0][0]
  const to = window?.to ?? finite[finite.length - 1][0]
  const span = to - from
  const shown = finite.filter(([t]) => t >= from && t <= to)
  const top = niceCeiling(Math.max(0, ...shown.map(([, v]) => v)))
  const pts = shown.map(([t, v]) => {
    const x = span > 0 ? ((t - from) / span) * width : width
    const y = height - (Math.max(0, v) / top) * height
    return `${round(x)},${round(y)}`
  })
  return { points: pts.join(' '), top, from, to }
}

function round(n: number): number {
  return Math.round(n * 10) / 10
}

export function formatRate(bitsPerSecond: number): string {
  if (!Number.isFinite(bitsPerSecond)) return '–'
  if (bitsPerSecond >= 1e9) return `${(bitsPerSecond / 1e9).toFixed(2)} Gbit/s`
  if (bitsPerSecond >= 1e6) return `${(bitsPerSecond / 1e6).toFixed(1)} Mbit/s`
  if (bitsPerSecond >= 1e3) return `${(bitsPerSecond / 1e3).toFixed(0)} kbit/s`
  return `${bitsPerSecond.toFixed(0)} bit/s`
}
