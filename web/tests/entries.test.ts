import { describe, expect, it } from 'vitest'
import { apartGroups, appFields, base64OfBytes, choicesFor, entryToSave, fieldGroups, inertGroup, isPng, isUploadedCover, memberOf, moveItem, testidOf, validateEntry } from '../src/lib/appFields'
import { hasPermission, maskWithUntouched, permissions, setPermission } from '../src/lib/permissions'

describe('application entries', () => {
  it('saves without the list answer\'s own members and without empty optional texts', () => {
    const saved = entryToSave({
      uuid: 'U', name: 'Game', cmd: '', id: '3', index: 2, 'image-version': 5, 'remote-session': 'input',
      'prep-cmd': [{ do: 'a', undo: '', elevated: false }, { do: ' ', undo: '', elevated: false }],
      'state-cmd': [{ do: '', undo: '', elevated: false }],
      detached: [' x ', ''],
      'exit-timeout': 5,
    })
    expect(saved).toEqual({ uuid: 'U', name: 'Game', 'prep-cmd': [{ do: 'a', undo: '', elevated: false }], detached: ['x'], 'exit-timeout': 5 })
  })

  it.each([
    [{ name: 'ok' }, []],
    [{ name: ' ' }, ['The name is required.']],
    [{ name: 'a', 'exit-timeout': 2.5 }, ['Exit timeout (s): a whole number is needed.']],
    [{ name: 'a', 'scale-factor': 0 }, ['Scale factor (%): from 1 to 1000.']],
    [{ name: 'a', 'gen1-framegen-fix': true }, ['Frame generation capture fixes are only supported on Windows hosts.']],
    [{ name: 'a', 'prep-cmd': [{ do: '', undo: 'u', elevated: false }] }, ['Prepare command 1: an undo command needs its do command.']],
  ])('checks %o', (entry, problems) => {
    expect(validateEntry(entry)).toEqual(problems)
  })

  it('gives every field its own test id', () => {
    const ids = appFields.map((f) => testidOf(f.key))
    expect(new Set(ids).size).toBe(ids.length)
    expect(testidOf('working-dir')).toBe('app-field-working-dir')
  })

  it('groups the fields by purpose, the basics first and the ones that do nothing here last, each with its reason', () => {
    const groups = fieldGroups()
    expect(groups[0].items.map((f) => f.key)).toEqual(['name', 'cmd', 'working-dir', 'image-path'])
    expect(groups[groups.length - 1].name).toBe(inertGroup)
    for (const g of groups.slice(0, -1)) expect(g.items.every((f) => !f.inert), g.name).toBe(true)
    expect(groups[groups.length - 1].items.map((f) => f.key)).toEqual(
      expect.arrayContaining(['elevated', 'playnite-id', 'use-app-identity', 'per-client-app-identity', 'virtual-display-primary', 'frame-gen-limiter-fix']))
    for (const f of groups[groups.length - 1].items) expect(f.inert, f.key).toMatch(/nothing on (Linux|this host) reads/)
  })

  it('keeps the groups nothing here acts on after the working ones, each with its reason', () => {
    const names = fieldGroups().map((g) => g.name)
    const apart = Object.keys(apartGroups)
    expect(apart).toContain('Lossless Scaling')
    expect(names.slice(-1 - apart.length, -1)).toEqual(apart)
    for (const name of apart) expect(apartGroups[name as keyof typeof apartGroups], name).toMatch(/^Nothing on this host runs/)
    expect(appFields.filter((f) => f.key.startsWith('lossless-scaling-')).every((f) => f.group === 'Lossless Scaling')).toBe(true)
  })

  it('gives every checkbox a default it can show', () => {
    for (const f of appFields.filter((x) => x.kind === 'flag')) expect(typeof f.default, f.key).toBe('boolean')
  })

  const legacy = appFields.find((f) => f.key === 'lossless-scaling-legacy-auto-detect')!
  const timeout = appFields.find((f) => f.key === 'exit-timeout')!
  const mode = appFields.find((f) => f.key === 'virtual-display-mode')!
  it.each([
    ['a switch left to the host', legacy, '', undefined],
    ['a switch on', legacy, 'true', true],
    ['a switch off', legacy, 'false', false],
    ['a number', timeout, '30', 30],
    ['a number emptied', timeout, '', undefined],
    ['a word', mode, 'shared', 'shared'],
  ])('stores %s as the entry\'s member', (_what, field, text, member) => {
    expect(memberOf(field, text)).toBe(member)
  })

  const profile = appFields.find((f) => f.key === 'lossless-scaling-profile')!
  const layout = appFields.find((f) => f.key === 'virtual-display-layout')!
  it.each([
    ['unset, with a default: the default', profile, undefined, 'custom', 2],
    ['unset, without one: the host\'s setting', layout, '', '', layout.choices!.length],
    ['in another case: the list\'s spelling', profile, ' Recommended ', 'recommended', 2],
    ['unknown: kept, as one more choice', layout, 'sideways', 'sideways', layout.choices!.length + 1],
  ])('shows a select\'s value %s', (_what, field, held, selected, count) => {
    const shown = choicesFor(field, held)
    expect(shown.selected).toBe(selected)
    expect(shown.choices.length).toBe(count)
    expect(shown.choices.map((c) => c.value)).toContain(selected)
  })

  it('words every choice', () => {
    for (const f of appFields.filter((x) => x.kind === 'choice')) {
      for (const c of f.choices!) expect(c.label, `${f.key} ${c.value}`).not.toMatch(/_|^$/)
    }
  })

  it.each([
    ['covers/app-1.png', true],
    ['./covers/app-1.png', true],
    ['.\\covers\\app-1.png', true],
    ['/home/me/covers/app.png', false],
    ['box.png', false],
    [undefined, false],
  ])('tells an uploaded cover by its path: %s', (path, uploaded) => {
    expect(isUploadedCover(path)).toBe(uploaded)
  })

  it('moves one entry and leaves the list alone for a move out of range', () => {
    expect(moveItem(['a', 'b', 'c', 'd'], 0, 2)).toEqual(['b', 'c', 'a', 'd'])
    expect(moveItem(['a', 'b', 'c'], 2, 0)).toEqual(['c', 'a', 'b'])
    expect(moveItem(['a', 'b'], 1, 5)).toEqual(['a', 'b'])
  })

  it('encodes picked files as base64, also past the size of one chunk', () => {
    expect(base64OfBytes(new TextEncoder().encode('hello'))).toBe('aGVsbG8=')
    const big = new Uint8Array(0x8000 * 2 + 3).map((_, i) => i & 255)
    const back = Uint8Array.from(atob(base64OfBytes(big)), (c) => c.charCodeAt(0))
    expect(back).toEqual(big)
    expect(isPng(new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0]))).toBe(true)
    expect(isPng(new Uint8Array([0xff, 0xd8, 0xff]))).toBe(false)
  })
})

describe('client permissions', () => {
  const full = 0x071f1f00
  it('the switches cover the full mask but its one untested bit', () => {
    const all = permissions.reduce((m, p) => m | p.bit, 0)
    expect(all | 0x00080000).toBe(full)
  })
  it('switches one bit and keeps the untested bit as it was', () => {
    const without = setPermission(full, 0x00000800, false)
    expect(hasPermission(without, 0x00000800)).toBe(false)
    expect(setPermission(without, 0x00000800, true)).toBe(full)
    expect(maskWithUntouched(full, setPermission(full, 0x00080000, false))).toBe(full)
    expect(maskWithUntouched(0, full)).toBe(full & ~0x00080000)
  })
})
