import { describe, expect, it } from 'vitest'
import { readDisplayList } from '../src/lib/displays'

describe('readDisplayList', () => {
  const words = 'Screen sharing was refused on the host'
  it.each([
    ['a plain list', [{ device_id: 'DP-1' }, 'junk'], 1, ''],
    ['a list after a refused Share dialog', { devices: [], share_refused: true, message: words }, 0, words],
    ['a refusal without words', { devices: [{ device_id: 'DP-1' }], share_refused: true }, 1, ''],
    ['no refusal', { devices: [], share_refused: false, message: words }, 0, ''],
    ['nothing usable', null, 0, ''],
  ])('%s', (_name, answer, count, refusal) => {
    const read = readDisplayList(answer)
    expect(read.devices).toHaveLength(count)
    expect(read.refusal).toBe(refusal)
  })
})
