import { describe, expect, it } from 'vitest'
import { changedOptions, configValues, filterGroups, groupOptions, inertGroup, optionTable, otherGroup, outcomeWords, refusalOf, typeWords,
  validateOption, valueInForce, whenWords, withPlainNames, type OptionDef } from '../src/lib/options'

const def = (over: Partial<OptionDef>): OptionDef => ({ name: 'x', group: 'G', type: 'text', accepted: '', ...over })

describe('option table', () => {
  it('names every option once, each in a group, with a type the page can edit', () => {
    const names = optionTable.map((o) => o.name)
    expect(new Set(names).size).toBe(names.length)
    for (const o of optionTable) {
      expect(o.group).not.toBe('')
      expect(['bool', 'int', 'number', 'text', 'path', 'choice', 'json']).toContain(o.type)
      expect(o.default !== undefined || o.defaultText !== undefined).toBe(true)
    }
  })

  it('keeps the groups in the table order, then the options that do nothing here, and puts options it does not know last', () => {
    const values = configValues({ status: true, platform: 'linux', version: '2.0.0', port: '48000', my_own_option: 'x' })
    expect(values).toEqual({ port: '48000', my_own_option: 'x' })
    const groups = groupOptions(values)
    const order = [...new Set(optionTable.filter((o) => !o.inert).map((o) => o.group))]
    expect(groups.map((g) => g.name)).toEqual([...order, inertGroup, otherGroup])
    const inert = groups.find((g) => g.name === inertGroup)!.options.map((o) => o.name)
    expect(inert).toEqual(optionTable.filter((o) => o.inert).map((o) => o.name))
    expect(inert).toEqual(expect.arrayContaining(['rtss_install_path', 'vt_coder', 'wgc_pacing_smoothing']))
    expect(groups.flatMap((g) => g.options).filter((o) => o.name === 'rtss_install_path')).toHaveLength(1)
    const port = groups.flatMap((g) => g.options).find((o) => o.name === 'port')!
    expect(port.fileValue).toBe('48000')
    expect(groups[groups.length - 1].options.map((o) => o.name)).toEqual(['my_own_option'])
  })

  it('shows the default as the value in force while the file does not set it', () => {
    const groups = groupOptions({})
    const port = groups.flatMap((g) => g.options).find((o) => o.name === 'port')!
    expect(valueInForce(port)).toBe('47989')
    expect(valueInForce({ ...port, fileValue: '48010' })).toBe('48010')
  })

  it('shows what the running host uses where it differs from the file', () => {
    const running = { bind_address: '', port: '47989' }
    const options = groupOptions({ bind_address: '127.0.0.1', port: '48010' }, optionTable, running).flatMap((g) => g.options)
    const byName = (name: string) => options.find((o) => o.name === name)!
    // Started with no listen address: every address, until the restart.
    expect(valueInForce(byName('bind_address'))).toBe('(empty)')
    expect(valueInForce(byName('port'))).toBe('47989')
    expect(valueInForce({ ...byName('port'), runningValue: undefined })).toBe('48010')
  })

  it('turns non-text members of the answer into their JSON text', () => {
    expect(configValues({ global_prep_cmd: [{ do: 'a' }] })).toEqual({ global_prep_cmd: '[{"do":"a"}]' })
  })
})

describe('option words', () => {
  // Hints that point nowhere, or speak the code's language instead of the
  // person's: a namespace, a call, a record field, a table row.
  const codeLike = /see below|see the|::|\w\(\)|\brow \d|\bconfig\.|\bthe field\b|\bengaged\b/i

  it('gives every option a plain name, a description and when a change takes effect, in words', () => {
    for (const o of optionTable) {
      expect(o.label, o.name).toBeTruthy()
      expect(o.label, o.name).not.toBe(o.name)
      expect(o.description, o.name).toMatch(/^[A-Z0-9"(].*[.)]$/)
      // An option nothing here reads says so instead of when it takes effect.
      if (o.inert) expect(whenWords(o), o.name).toBe('')
      else expect(whenWords(o), o.name).not.toBe('')
      for (const text of [o.label!, o.description!, o.accepted, o.defaultText ?? '', o.inert ?? '']) {
        expect(text, o.name).not.toMatch(codeLike)
      }
    }
  })

  it('lists the words of word options, with the encoder presets and tunes libx264 and libx265 take', () => {
    const byName = new Map(optionTable.map((o) => [o.name, o]))
    expect(byName.get('sw_preset')!.choices).toEqual(['ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow', 'placebo'])
    expect(byName.get('sw_tune')!.choices).toEqual(['zerolatency', 'animation', 'grain', 'fastdecode', 'psnr', 'ssim'])
    for (const o of optionTable.filter((d) => d.type === 'choice')) {
      expect(o.choices?.length, o.name).toBeGreaterThan(0)
      if (o.default) expect(o.choices, o.name).toContain(o.default)
    }
  })

  it('gives numbers with a unit a range in that unit', () => {
    for (const o of optionTable.filter((d) => (d.type === 'int' || d.type === 'number') && d.unit)) {
      expect(o.accepted, o.name).toMatch(/\d/)
      expect(o.accepted, o.name).toContain(o.unit!.split(' ')[0])
      expect(typeWords(o), o.name).toContain(o.unit!)
    }
  })
})

describe('withPlainNames', () => {
  const cases: Array<[string, string]> = [
    ["Option 'realtime_stats_poll_interval_ms': the value must be from 250 to 60000", '“Host figures interval”: the value must be from 250 to 60000'],
    ['"steam_enabled" must be true or false', '“Steam library” must be true or false'],
    ["Option 'nvenc_force_split_encode': the value x", '“NVIDIA: split frame encoding”: the value x'],
    // Keys the page does not know, and unquoted words, stay as they are.
    ["Option 'my_own': the value x", "Option 'my_own': the value x"],
    ['port must be a number', 'port must be a number'],
  ]
  it.each(cases)('%s', (given, shown) => {
    expect(withPlainNames(given)).toBe(shown)
  })
  it("names another page's field by that page's label", () => {
    const fields = [{ name: 'display_mode', label: 'Display mode' }]
    expect(withPlainNames('"display_mode" must be WIDTHxHEIGHTxFPS, such as 1920x1080x60', fields))
      .toBe('“Display mode” must be WIDTHxHEIGHTxFPS, such as 1920x1080x60')
  })
})

// A refused save says so first, and names the field to mark with what is
// wrong with it, whichever check of the host refused it.
describe('refusalOf', () => {
  const clientFields = [{ name: 'display_mode', label: 'Display mode' }]
  it.each([
    ['a value check', "Option 'realtime_stats_poll_interval_ms': the value must be from 250 to 60000", undefined,
      'Not saved: “Host figures interval”: the value must be from 250 to 60000', 'realtime_stats_poll_interval_ms', 'the value must be from 250 to 60000'],
    ['a certificate file', "Option 'update_ca_file': /tmp/x.pem names no file; leave it empty to use the system's certificates", undefined,
      "Not saved: “Update check certificates”: /tmp/x.pem names no file; leave it empty to use the system's certificates", 'update_ca_file',
      "/tmp/x.pem names no file; leave it empty to use the system's certificates"],
    ['a state path', "Option 'file_state': /var/x.json cannot take the host's pairing state", undefined,
      "Not saved: “State file”: /var/x.json cannot take the host's pairing state", 'file_state', "/var/x.json cannot take the host's pairing state"],
    ['an earlier key', "Option 'nvenc_force_split_encode': the value x", undefined,
      'Not saved: “NVIDIA: split frame encoding”: the value x', 'nvenc_split_encode', 'the value x'],
    ["another page's field", '"display_mode" must be WIDTHxHEIGHTxFPS, such as 1920x1080x60', clientFields,
      'Not saved: “Display mode” must be WIDTHxHEIGHTxFPS, such as 1920x1080x60', 'display_mode', 'must be WIDTHxHEIGHTxFPS, such as 1920x1080x60'],
    ['a field named later', 'The body has "display_mode" twice', clientFields,
      'Not saved: The body has “Display mode” twice', 'display_mode', 'The body has “Display mode” twice'],
    ['no field the page knows', "Option 'my_own': the value x", undefined, "Not saved: Option 'my_own': the value x", '', ''],
    ['said already', 'Not saved: the file is too big', undefined, 'Not saved: the file is too big', '', ''],
  ])('%s', (_what, said, defs, text, field, reason) => {
    expect(refusalOf(said, defs)).toEqual({ text, field, reason })
  })
})

describe('validateOption', () => {
  const cases: Array<[string, OptionDef, string, string | null]> = [
    ['empty is the default', def({ type: 'int', min: 1, max: 5 }), '', null],
    ['boolean word', def({ type: 'bool' }), 'enabled', null],
    ['not a boolean', def({ type: 'bool' }), 'maybe', 'must be true or false'],
    ['whole number in range', def({ type: 'int', min: 1019, max: 65514 }), '47989', null],
    ['below range', def({ type: 'int', min: 1019, max: 65514 }), '80', 'must be from 1019 to 65514'],
    ['not whole', def({ type: 'int' }), '2.5', 'must be a whole number'],
    ['negative without bounds', def({ type: 'int' }), '-1', null],
    ['decimal number', def({ type: 'number', min: 0, max: 1000 }), '59.94', null],
    ['not a number', def({ type: 'number' }), '1e', 'must be a number'],
    ['JSON list', def({ type: 'json' }), '[{"do":"x"}]', null],
    ['broken JSON', def({ type: 'json' }), '[{', 'must be JSON (a list or object)'],
    ['line break would add a second option', def({ type: 'text' }), 'a\nport = 1', 'must not contain control characters'],
  ]
  it.each(cases)('%s', (_n, d, text, problem) => {
    expect(validateOption(d, text)).toBe(problem)
  })
})

describe('changedOptions', () => {
  it('sends only what changed, and null for an option cleared back to its default', () => {
    const original = { port: '48000', locale: 'de', upnp: 'true' }
    const edited = { port: '48000', locale: '', upnp: 'false', min_log_level: ' info ' }
    expect(changedOptions(original, edited)).toEqual({ locale: null, upnp: 'false', min_log_level: 'info' })
  })
  it('finds nothing to save when only blanks differ', () => {
    expect(changedOptions({ a: 'x' }, { a: ' x ', b: '' })).toEqual({})
  })
})

describe('outcomeWords', () => {
  // The options whose value in force the save changed: a state file moved
  // by the save is in force at once, as a live option is; one saved as the
  // value in use already is not news.
  it.each([
    [{ status: true, appliedNow: true, deferred: false, restartRequired: false }, [], /applied now/],
    [{ status: true, appliedNow: false, deferred: true, restartRequired: false }, [], /when it ends/],
    [{ status: true, appliedNow: false, deferred: false, restartRequired: true }, [], /take effect when the host restarts/],
    [{ status: true, appliedNow: false, deferred: false, restartRequired: false, inForce: true }, ['port'], /already uses these values: nothing waits for a restart/],
    [{ status: true, appliedNow: false, deferred: false, restartRequired: false, inForce: true }, ['file_state'], /^Saved and applied now\.$/],
    [{ status: true, appliedNow: false, deferred: false, restartRequired: false, inForce: true }, ['kestrabel_file_state', 'port'], /^Saved and applied now\.$/],
  ])('%o %o', (outcome, moved, words) => {
    expect(outcomeWords(outcome, moved)).toMatch(words)
  })
})

describe('filterGroups', () => {
  const groups = groupOptions({})
  const found = (query: string) => filterGroups(groups, query).flatMap((g) => g.options.map((o) => o.name))

  it('keeps the groups that have a matching option and drops the rest', () => {
    const shown = filterGroups(groups, 'fec_percentage')
    expect(shown.map((g) => g.options.map((o) => o.name))).toEqual([['fec_percentage', 'sablewave_critical_fec_percentage']])
    expect(filterGroups(groups, '  ')).toBe(groups)
    expect(filterGroups(groups, 'no option says this')).toEqual([])
  })

  it.each([
    ['a plain name', 'Software encoder speed', ['sw_preset']],
    ['words of a description, in any order and case', 'LOST rebuilt packets', ['fec_percentage']],
    ['a key written with spaces', 'key repeat delay', ['key_repeat_delay']],
    ['an earlier key', 'nvenc_force_split_encode', ['nvenc_split_encode']],
    ['a word of a list', 'ultrafast', ['sw_preset']],
  ])('finds an option by %s', (_how, query, names) => {
    expect(found(query)).toEqual(names)
  })

  it('finds the options that do nothing here under their own heading', () => {
    const shown = filterGroups(groups, 'RivaTuner')
    expect(shown.map((g) => g.name)).toEqual([inertGroup])
  })
})
