import { describe, expect, it } from 'vitest'
import { pairedWords, seenWords } from '../src/lib/clients'

// Two clients of one name differ by where and when they paired; a record
// from before the host kept them still reads as a sentence.
describe('client card words', () => {
  const t = 1767052800
  const when = new Date(t * 1000).toLocaleString()
  it.each([
    [{ paired_at: t, paired_address: '127.0.0.2' }, `paired from 127.0.0.2 on ${when}`],
    [{ paired_at: t }, `paired on ${when}`],
    [{ paired_address: '10.0.0.7' }, 'paired from 10.0.0.7'],
    [{}, 'paired before the host noted where and when'],
  ])('%o', (client, words) => {
    expect(pairedWords(client)).toBe(words)
  })

  it.each([
    [{ connected: true, last_seen: t }, 'streaming now'],
    [{ last_seen: t }, `last seen ${when}`],
    [{}, 'not seen yet'],
  ])('%o', (client, words) => {
    expect(seenWords(client)).toBe(words)
  })
})
