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

export interface ClientCard extends ClientTimes {
  uuid: string
  name: string
}

// The short form of each id that two cards would otherwise share every
// word of (one name, paired from one address in one second): the shortest
// start, eight characters at least, that tells it from the others of its
// kind. Cards that differ already get none.
export function shortIds(cards: readonly ClientCard[]): Map<string, string> {
  const kinds = new Map<string, ClientCard[]>()
  for (const c of cards) {
    const words = `${c.name.trim()}\n${pairedWords(c)}`
    kinds.set(words, [...(kinds.get(words) ?? []), c])
  }
  const out = new Map<string, string>()
  for (const same of kinds.values()) {
    if (same.length < 2) continue
    const longest = Math.max(...same.map((c) => c.uuid.length))
    let length = Math.min(8, longest)
    while (length < longest && new Set(same.map((c) => c.uuid.slice(0, length))).size < same.length) length++
    for (const c of same) out.set(c.uuid, c.uuid.slice(0, length))
  }
  return out
}
