// The host's options as the settings page shows them: the option table's
// groups in its order, each option's plain name, what it changes and when,
// its type, default and accepted values (options.json), joined with the
// values the configuration file holds.
import table from './options.json'
import { foldGroups } from './fold'

export type OptionType = 'bool' | 'int' | 'number' | 'text' | 'path' | 'choice' | 'json'

// When a saved change is used: when the host next starts, from the next
// stream, at the next application launch, or as soon as it is saved.
export type OptionWhen = 'restart' | 'stream' | 'launch' | 'save'

export interface OptionDef {
  name: string
  label?: string
  group: string
  type: OptionType
  default?: string
  defaultText?: string
  choices?: string[]
  unit?: string
  min?: number
  max?: number
  accepted: string
  description?: string
  when?: OptionWhen
  // Why nothing on this host reads the option (it is kept so that older
  // files load); such options are listed apart.
  inert?: string
  // Earlier keys the host still reads as this option.
  oldNames?: string[]
}

export const optionTable: OptionDef[] = table as OptionDef[]

// Members of GET /api/config that are not options.
export const answerOnlyMembers = new Set(['status', 'platform', 'version'])

export const otherGroup = 'Other options in the file'
export const inertGroup = 'Options that do nothing on this host'

const whenText: Record<OptionWhen, string> = {
  restart: 'Takes effect when the host restarts.',
  stream: 'Takes effect from the next stream.',
  launch: 'Takes effect at the next application launch.',
  save: 'Takes effect when saved.',
}

// Nothing for an option nothing here reads: its reason says so instead.
export function whenWords(def: OptionDef): string {
  return def.when && !def.inert ? whenText[def.when] : ''
}

const typeText: Record<OptionType, string> = {
  bool: 'on or off',
  int: 'whole number',
  number: 'number',
  text: 'text',
  path: 'file path',
  choice: 'one of a list',
  json: 'JSON',
}

export function typeWords(def: OptionDef): string {
  return def.unit ? `${typeText[def.type]}, ${def.unit}` : typeText[def.type]
}

export interface OptionView extends OptionDef {
  // The file's text; undefined: not set (the default is in force).
  fileValue: string | undefined
  // The text the running host uses where it differs from the file's
  // ("": not set, the default); undefined: the file's is in force.
  runningValue?: string
}

export interface OptionGroup {
  name: string
  options: OptionView[]
}

export function configValues(answer: Record<string, unknown>): Record<string, string> {
  const values: Record<string, string> = {}
  for (const [k, v] of Object.entries(answer)) {
    if (answerOnlyMembers.has(k)) continue
    values[k] = typeof v === 'string' ? v : JSON.stringify(v)
  }
  return values
}

// Groups in the table's order, then the options nothing on this host reads;
// options the file holds that the table does not know are kept (and saved
// back) in a group of their own.
export function groupOptions(values: Record<string, string>, defs: OptionDef[] = optionTable, running: Record<string, string> = {}): OptionGroup[] {
  const view = (def: OptionDef): OptionView => ({ ...def, fileValue: values[def.name], runningValue: running[def.name] })
  const groups: OptionGroup[] = foldGroups(defs, (d) => d.group, inertGroup).map((g) => ({ name: g.name, options: g.items.map(view) }))
  const known = new Set(defs.map((d) => d.name))
  const unknown = Object.keys(values).filter((k) => !known.has(k)).sort()
  if (unknown.length) {
    groups.push({
      name: otherGroup,
      options: unknown.map((name) => ({ name, group: otherGroup, type: 'text', accepted: 'not an option this host knows', fileValue: values[name],
        runningValue: running[name] })),
    })
  }
  return groups
}

export function defaultLabel(def: OptionDef): string {
  if (def.default !== undefined) return def.default === '' ? '(empty)' : def.default
  return def.defaultText ?? '(none)'
}

// What the host uses: what it runs with where that differs from the file
// (an option read at start, until the restart), else the file's value,
// else the default.
export function valueInForce(option: OptionView): string {
  const text = option.runningValue ?? option.fileValue
  if (text !== undefined && text !== '') return text
  return defaultLabel(option)
}

// What names a key plainly: an option, or a field another page shows.
export type NamedKey = Pick<OptionDef, 'name' | 'label' | 'oldNames'>

// The option's plain name, else its key.
export function plainName(name: string, defs: NamedKey[] = optionTable): string {
  return defs.find((d) => d.name === name || d.oldNames?.includes(name))?.label ?? name
}

// A refusal of the host with each quoted option key ("Option 'x'", "x" or
// 'x') in the plain name the page shows for it.
export function withPlainNames(text: string, defs: NamedKey[] = optionTable): string {
  return text.replace(/(?:Option )?(['"])([A-Za-z0-9_]+)\1/g, (whole, _quote: string, key: string) => {
    const label = plainName(key, defs)
    return label === key ? whole : `“${label}”`
  })
}

// A save the host refused, as the page shows it: the whole text starts with
// "Not saved:" and names options plainly; `field` is the option or field the
// refusal names first (the one to mark, "" for none) and `reason` what is
// said of it, for the mark beside that field.
export interface Refusal {
  text: string
  field: string
  reason: string
}

export function refusalOf(said: string, defs: NamedKey[] = optionTable): Refusal {
  const plain = withPlainNames(said, defs)
  const text = /^Not saved:/.test(plain) ? plain : `Not saved: ${plain}`
  for (const m of said.matchAll(/(?:Option )?(['"])([A-Za-z0-9_]+)\1/g)) {
    const def = defs.find((d) => d.name === m[2] || d.oldNames?.includes(m[2]))
    if (!def) continue
    const after = said.slice((m.index ?? 0) + m[0].length).replace(/^\s*:?\s*/, '')
    return { text, field: def.name, reason: m.index === 0 && after !== '' ? withPlainNames(after, defs) : withPlainNames(said, defs) }
  }
  return { text, field: '', reason: '' }
}

const trueWords = ['true', 'yes', 'enable', 'enabled', 'on', '1']
const falseWords = ['false', 'no', 'disable', 'disabled', 'off', '0']

export function boolValue(text: string | undefined): boolean | null {
  if (text === undefined) return null
  const t = text.trim().toLowerCase()
  if (trueWords.includes(t)) return true
  if (falseWords.includes(t)) return false
  return null
}

// A problem with an entered value in words, or null. Empty text means
// "not set": the default applies.
export function validateOption(def: OptionDef, text: string): string | null {
  const t = text.trim()
  if (t === '') return null
  if (/[\u0000-\u001f\u007f]/.test(text)) return 'must not contain control characters'
  switch (def.type) {
    case 'bool':
      return boolValue(t) === null ? 'must be true or false' : null
    case 'int': {
      if (!/^[+-]?\d+$/.test(t)) return 'must be a whole number'
      const n = Number(t)
      if (def.min !== undefined && def.max !== undefined && (n < def.min || n > def.max)) return `must be from ${def.min} to ${def.max}`
      return null
    }
    case 'number': {
      if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t)) return 'must be a number'
      const n = Number(t)
      if (def.min !== undefined && def.max !== undefined && (n < def.min || n > def.max)) return `must be from ${def.min} to ${def.max}`
      return null
    }
    case 'json':
      try {
        JSON.parse(t)
        return null
      } catch {
        return 'must be JSON (a list or object)'
      }
    default:
      return null
  }
}

// The members of one PATCH: each changed option with its new text, null
// for an option cleared back to its default.
export function changedOptions(original: Record<string, string>, edited: Record<string, string>): Record<string, string | null> {
  const patch: Record<string, string | null> = {}
  const names = new Set([...Object.keys(original), ...Object.keys(edited)])
  for (const name of names) {
    const before = (original[name] ?? '').trim()
    const after = (edited[name] ?? '').trim()
    if (before === after) continue
    patch[name] = after === '' ? null : after
  }
  return patch
}

export interface SaveOutcome {
  status?: boolean
  appliedNow?: boolean
  deferred?: boolean
  restartRequired?: boolean
  // Only options read at start, each put back to the value the host uses,
  // and state files, which the save itself puts in force.
  inForce?: boolean
}

// The state files: a save moves them at once, as a live option's takes effect.
const stateFiles = ['file_state', 'kestrabel_file_state']

// `moved`: the options whose value in force the save changed.
export function outcomeWords(outcome: SaveOutcome, moved: string[] = []): string {
  if (outcome.restartRequired) return 'Saved. These changes take effect when the host restarts.'
  if (outcome.inForce && moved.some((name) => stateFiles.includes(name))) return 'Saved and applied now.'
  if (outcome.inForce) return 'Saved. The host already uses these values: nothing waits for a restart.'
  if (outcome.deferred) return 'Saved. A stream is running: the changes are applied when it ends.'
  if (outcome.appliedNow) return 'Saved and applied now.'
  return 'Saved.'
}

// Everything a person may search an option by: its key (also with spaces
// for the underscores), earlier keys, plain name, words, description and
// group.
function searchText(o: OptionView, group: string): string {
  return [o.name, o.name.replace(/_/g, ' '), ...(o.oldNames ?? []), o.label ?? '', o.description ?? '', o.accepted, ...(o.choices ?? []), o.inert ?? '', o.group, group]
    .join('\n')
    .toLowerCase()
}

// An option matches when every word of the query is found in it.
export function filterGroups(groups: OptionGroup[], query: string): OptionGroup[] {
  const words = query.trim().toLowerCase().split(/\s+/).filter((w) => w !== '')
  if (!words.length) return groups
  return groups
    .map((g) => ({ ...g, options: g.options.filter((o) => { const text = searchText(o, g.name); return words.every((w) => text.includes(w)) }) }))
    .filter((g) => g.options.length > 0)
}
