import { describe, expect, it } from 'vitest'
import { pairedWords, seenWords, shortIds } from '../src/lib/clients'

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

// Cards that would share every word get the short form of their ids, as
// short as tells them apart; cards that differ already get none.
describe('short ids', () => {
  const t = 1767052800
  const card = (uuid: string, extra: Record<string, unknown> = {}) => ({ uuid, name: 'Legacy GameStream Client', paired_at: t, paired_address: '127.0.0.2', ...extra })
  it.each([
    ['paired from one address in one second', [card('0A1B2C3D-1'), card('9F8E7D6C-2')], { '0A1B2C3D-1': '0A1B2C3D', '9F8E7D6C-2': '9F8E7D6C' }],
    ['ids that share their first eight characters', [card('0A1B2C3D-1111'), card('0A1B2C3D-2222')],
      { '0A1B2C3D-1111': '0A1B2C3D-1', '0A1B2C3D-2222': '0A1B2C3D-2' }],
    ['another second', [card('0A1B2C3D-1'), card('9F8E7D6C-2', { paired_at: t + 1 })], {}],
    ['another address', [card('0A1B2C3D-1'), card('9F8E7D6C-2', { paired_address: '127.0.0.3' })], {}],
    ['another name', [card('0A1B2C3D-1'), card('9F8E7D6C-2', { name: 'Den tablet' })], {}],
    ['both paired before the host noted when', [card('0A1B2C3D-1', { paired_at: undefined, paired_address: undefined }),
      card('9F8E7D6C-2', { paired_at: undefined, paired_address: undefined })], { '0A1B2C3D-1': '0A1B2C3D', '9F8E7D6C-2': '9F8E7D6C' }],
  ])('%s', (_what, cards, expected) => {
    expect(Object.fromEntries(shortIds(cards))).toEqual(expected)
  })
})
