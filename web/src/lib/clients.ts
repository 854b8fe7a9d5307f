// The words of a client card that tell clients of one name apart: where
// and when each paired, and when the host last served it.

export interface ClientTimes {
  connected?: boolean
  last_seen?: number
  paired_at?: number
  paired_address?: string
}

const at = (seconds: number) => new Date(seconds * 1000).toLocaleString()

export function pairedWords(c: ClientTimes): string {
  const from = c.paired_address ? ` from ${c.paired_address}` : ''
  if (c.paired_at) return `paired${from} on ${at(Number(c.paired_at))}`
  if (from) return `paired${from}`
  // Paired by a host that did not keep where and when.
  return 'paired before the host noted where and when'
}

export function seenWords(c: ClientTimes): string {
  if (c.connected) return 'streaming now'
  return c.last_seen ? `last seen ${at(Number(c.last_seen))}` : 'not seen yet'
}
