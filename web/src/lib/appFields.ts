// The members of one application entry that the editor offers, with their
// kinds, the defaults the host uses when a member is absent, and what each
// is for: the basics open, the rest folded by purpose; the groups nothing on
// this host acts on, and the fields nothing on this host reads, folded apart
// after them with the reason.
import { foldGroups, type Fold } from './fold'

// 'flag': a checkbox, for a member with a default of its own; 'switch': on,
// off or the host's setting, for one whose default the host's options set
// (which a checkbox could not show).
export type FieldKind = 'text' | 'flag' | 'switch' | 'int' | 'choice'

export const groups = ['Basics', 'Launch and exit', 'Commands around the application', 'Display', 'Frame generation', 'Game library', 'Lossless Scaling'] as const
export type FieldGroup = (typeof groups)[number]

// A value of a select and the words the person reads for it.
export interface Choice {
  value: string
  label: string
}

export interface AppField {
  key: string
  label: string
  kind: FieldKind
  group: FieldGroup
  default?: string | boolean | number
  choices?: Choice[]
  min?: number
  max?: number
  hint?: string
  inert?: string
}

export const inertGroup = 'Fields that do nothing on this host'

// Groups whose fields the host only hands on, acting on none of them: kept
// after the working ones, each with the reason.
export const apartGroups: Partial<Record<FieldGroup, string>> = {
  'Lossless Scaling': 'Nothing on this host runs these: Lossless Scaling and RivaTuner are Windows programs. The values are only handed to '
    + 'the application and its commands as MARROWBY_LOSSLESS_SCALING_… variables, for a tool of its own that reads them.',
}

// What a group as a whole needs said.
export const groupNotes: Partial<Record<string, string>> = {
  ...apartGroups,
  [inertGroup]: 'Nothing on this host reads these fields: they belong to tools of other platforms or are no longer used. '
    + 'They are kept so that an application list written for another host still loads.',
}

const hostSetting: Choice = { value: '', label: 'The host\'s setting' }
const windowsOnly = 'A Windows setting: nothing on Linux reads it.'
const unused = 'Accepted so that older lists still load; nothing on this host reads it.'

export const appFields: AppField[] = [
  { key: 'name', label: 'Name', kind: 'text', group: 'Basics', hint: 'required' },
  { key: 'cmd', label: 'Command', kind: 'text', group: 'Basics', hint: 'run when the stream starts; empty: the desktop' },
  { key: 'working-dir', label: 'Working folder', kind: 'text', group: 'Basics' },
  { key: 'image-path', label: 'Cover image path', kind: 'text', group: 'Basics', hint: 'a PNG on the host' },
  { key: 'output', label: 'Log output file', kind: 'text', group: 'Launch and exit' },
  { key: 'auto-detach', label: 'Treat a quick exit as detached', kind: 'flag', group: 'Launch and exit', default: true },
  { key: 'wait-all', label: 'Wait for all child processes', kind: 'flag', group: 'Launch and exit', default: true },
  { key: 'exit-timeout', label: 'Exit timeout (s)', kind: 'int', group: 'Launch and exit', default: 10, min: 0, max: 3600 },
  { key: 'terminate-on-pause', label: 'End the application when the stream pauses', kind: 'flag', group: 'Launch and exit', default: false },
  { key: 'allow-client-commands', label: 'Allow the client\'s commands', kind: 'flag', group: 'Launch and exit', default: true },
  { key: 'gamepad', label: 'Emulated controller', kind: 'choice', group: 'Launch and exit', choices: [hostSetting,
    { value: 'auto', label: 'Picked from what the client reports' }, { value: 'xone', label: 'Xbox One pad' },
    { value: 'ds4', label: 'DualShock 4' }, { value: 'ds5', label: 'DualSense' }, { value: 'switch', label: 'Switch Pro controller' }] },
  { key: 'exclude-global-prep-cmd', label: 'Skip the global prepare commands', kind: 'flag', group: 'Commands around the application', default: false },
  { key: 'exclude-global-state-cmd', label: 'Skip the global state commands', kind: 'flag', group: 'Commands around the application', default: false },
  { key: 'display-output', label: 'Display output', kind: 'text', group: 'Display' },
  { key: 'virtual-display', label: 'Private (virtual) display', kind: 'flag', group: 'Display', default: false },
  { key: 'virtual-screen', label: 'Own virtual screen', kind: 'flag', group: 'Display', default: false },
  { key: 'virtual-display-mode', label: 'Private display mode', kind: 'choice', group: 'Display', hint: 'with an own virtual screen', choices: [hostSetting,
    { value: 'disabled', label: 'No private display: the host\'s own' }, { value: 'per_client', label: 'One private display for each client' },
    { value: 'shared', label: 'One private display shared by all clients' }] },
  { key: 'virtual-display-layout', label: 'Private display layout', kind: 'choice', group: 'Display', hint: 'with an own virtual screen', choices: [hostSetting,
    { value: 'exclusive', label: 'The only display shown' }, { value: 'extended', label: 'Beside the host\'s displays' },
    { value: 'extended_primary', label: 'Beside the host\'s displays, as the main one' },
    { value: 'extended_isolated', label: 'Beside the host\'s displays, the pointer kept on it' },
    { value: 'extended_primary_isolated', label: 'Beside the host\'s displays, as the main one, the pointer kept on it' }] },
  { key: 'dd-configuration-option', label: 'Set up the display for a stream', kind: 'choice', group: 'Display', choices: [hostSetting,
    { value: 'verify_only', label: 'Only check it' }, { value: 'ensure_active', label: 'Turn it on' },
    { value: 'ensure_primary', label: 'Turn it on and make it the main display' }, { value: 'ensure_only_display', label: 'Make it the only display' },
    { value: 'disabled', label: 'Leave the displays alone' }] },
  { key: 'scale-factor', label: 'Scale factor (%)', kind: 'int', group: 'Display', default: 100, min: 1, max: 1000 },
  { key: 'prefer-10bit-sdr', label: 'Prefer 10-bit SDR', kind: 'flag', group: 'Display', default: false },
  { key: 'frame-generation-provider', label: 'Frame generation by', kind: 'choice', group: 'Frame generation', default: 'lossless-scaling',
    // The host's default names a Windows program: said so where it is chosen.
    choices: [{ value: 'lossless-scaling', label: 'Lossless Scaling (a Windows program: nothing on this host runs it)' },
      { value: 'nvidia-smooth-motion', label: 'NVIDIA Smooth Motion' }, { value: 'game-provided', label: 'The game itself' }],
    hint: 'The default, Lossless Scaling, does nothing on this host (see its group below); choose the game itself when the game makes the frames.' },
  { key: 'lossless-scaling-enabled', label: 'Lossless Scaling', kind: 'flag', group: 'Lossless Scaling', default: false },
  { key: 'lossless-scaling-framegen', label: 'Lossless Scaling frame generation', kind: 'flag', group: 'Lossless Scaling', default: false },
  { key: 'lossless-scaling-target-fps', label: 'Lossless Scaling target frame rate', kind: 'int', group: 'Lossless Scaling', min: 0, max: 1000 },
  { key: 'lossless-scaling-rtss-limit', label: 'RivaTuner frame limit', kind: 'int', group: 'Lossless Scaling', default: 0, min: 0, max: 1000 },
  { key: 'lossless-scaling-launch-delay', label: 'Lossless Scaling launch delay (s)', kind: 'int', group: 'Lossless Scaling', default: 8, min: 0, max: 600 },
  { key: 'lossless-scaling-legacy-auto-detect', label: 'Lossless Scaling: older detection', kind: 'switch', group: 'Lossless Scaling', choices: [hostSetting,
    { value: 'true', label: 'On' }, { value: 'false', label: 'Off' }] },
  { key: 'lossless-scaling-profile', label: 'Lossless Scaling profile', kind: 'choice', group: 'Lossless Scaling', default: 'custom',
    choices: [{ value: 'custom', label: 'Custom' }, { value: 'recommended', label: 'Recommended' }] },
  { key: 'steam-id', label: 'Steam app id', kind: 'text', group: 'Game library' },
  { key: 'steam-install-dir', label: 'Steam install folder', kind: 'text', group: 'Game library' },
  { key: 'lutris-id', label: 'Lutris id', kind: 'text', group: 'Game library' },
  { key: 'lutris-directory', label: 'Lutris folder', kind: 'text', group: 'Game library' },
  { key: 'elevated', label: 'Run elevated', kind: 'flag', group: 'Launch and exit', default: false, inert: windowsOnly },
  { key: 'use-app-identity', label: 'Use the application\'s identity', kind: 'flag', group: 'Launch and exit', default: false, inert: unused },
  { key: 'per-client-app-identity', label: 'One identity per client', kind: 'flag', group: 'Launch and exit', default: false, inert: unused },
  { key: 'virtual-display-primary', label: 'Make the private display primary', kind: 'flag', group: 'Display', default: false,
    inert: `${unused} Private display layout says whether it is the main display.` },
  { key: 'frame-gen-limiter-fix', label: 'Frame generation limiter fix', kind: 'flag', group: 'Frame generation', default: false,
    inert: 'RivaTuner Statistics Server is a Windows program: nothing on Linux reads this.' },
  { key: 'playnite-id', label: 'Playnite id', kind: 'text', group: 'Game library', inert: 'Playnite is a Windows game library: nothing on Linux reads this.' },
]

// The editor's groups: the basics first, then by purpose, then the groups
// nothing here acts on, then the fields that do nothing here.
export function fieldGroups(): Fold<AppField>[] {
  const all = foldGroups(appFields, (f) => f.group, inertGroup)
  const apart = (g: Fold<AppField>) => g.name === inertGroup || g.name in apartGroups
  return [...all.filter((g) => !apart(g)), ...all.filter((g) => g.name !== inertGroup && apart(g)), ...all.filter((g) => g.name === inertGroup)]
}

export function isApart(group: string): boolean {
  return group === inertGroup || group in apartGroups
}

// A select's value as the entry's member: a switch's words are booleans,
// and "the host's setting" leaves the member out.
export function memberOf(f: AppField, text: string): unknown {
  if (f.kind === 'int') return text === '' ? undefined : Number(text)
  if (f.kind === 'switch') return text === '' ? undefined : text === 'true'
  return text
}

// The select's choices for the value the entry holds, and the one to show
// chosen: the default when the entry leaves it unset, the list's own
// spelling of a value written in another case, and a value the list does
// not have kept as it is (so saving other fields leaves it alone).
export function choicesFor(f: AppField, held: unknown): { selected: string; choices: Choice[] } {
  const choices = f.choices ?? []
  const text = held === undefined || held === null ? '' : String(held).trim()
  if (text === '') return { selected: f.default === undefined ? '' : String(f.default), choices }
  const known = choices.find((c) => c.value.toLowerCase() === text.toLowerCase())
  if (known) return { selected: known.value, choices }
  return { selected: text, choices: [...choices, { value: text, label: `${text} (not a value this host knows)` }] }
}

// An "image-path" in the host's covers folder: a picture uploaded from a
// device, which the person knows by its picture, not by its stored name.
export function isUploadedCover(path: unknown): boolean {
  return typeof path === 'string' && /^(\.\/)?covers\//.test(path.trim().replace(/\\/g, '/'))
}

export interface PrepCmd { do: string; undo: string; elevated: boolean }

export type AppEntry = Record<string, unknown> & {
  uuid?: string
  name?: string
  'prep-cmd'?: PrepCmd[]
  'state-cmd'?: PrepCmd[]
  detached?: string[]
  index?: number
}

export function testidOf(key: string): string {
  return `app-field-${key.replace(/_/g, '-')}`
}

// Members the list answer adds that a save must not send back.
const answerOnly = ['id', 'index', 'image-version', 'playnite-icon-version', 'remote-session', 'launching']

// The entry to save: the edited copy without the answer's own members and
// without empty optional texts (absent means "the host's default").
export function entryToSave(edited: AppEntry): AppEntry {
  const out: AppEntry = {}
  for (const [k, v] of Object.entries(edited)) {
    if (answerOnly.includes(k)) continue
    if (typeof v === 'string' && v.trim() === '' && k !== 'name') continue
    if (v === undefined || v === null) continue
    out[k] = v
  }
  for (const list of ['prep-cmd', 'state-cmd'] as const) {
    const cmds = out[list]
    if (Array.isArray(cmds)) {
      const kept = cmds.filter((c) => c.do.trim() !== '' || c.undo.trim() !== '')
      if (kept.length) out[list] = kept
      else delete out[list]
    }
  }
  if (Array.isArray(out.detached)) {
    const kept = out.detached.map((d) => d.trim()).filter((d) => d !== '')
    if (kept.length) out.detached = kept
    else delete out.detached
  }
  return out
}

// The checks the host makes (and that the editor can make before it asks).
export function validateEntry(entry: AppEntry): string[] {
  const problems: string[] = []
  if (typeof entry.name !== 'string' || entry.name.trim() === '') problems.push('The name is required.')
  for (const f of appFields) {
    const v = entry[f.key]
    if (f.kind === 'int' && v !== undefined && v !== '') {
      const n = typeof v === 'number' ? v : Number(v)
      if (!Number.isInteger(n)) problems.push(`${f.label}: a whole number is needed.`)
      else if (f.min !== undefined && f.max !== undefined && (n < f.min || n > f.max)) problems.push(`${f.label}: from ${f.min} to ${f.max}.`)
    }
  }
  for (const key of ['gen1-framegen-fix', 'gen2-framegen-fix', 'dlss-framegen-capture-fix']) {
    if (entry[key] === true) problems.push('Frame generation capture fixes are only supported on Windows hosts.')
  }
  for (const [list, label] of [['prep-cmd', 'Prepare command'], ['state-cmd', 'State command']] as const) {
    const cmds = entry[list]
    if (Array.isArray(cmds)) {
      cmds.forEach((c, i) => {
        if (c.do.trim() === '' && c.undo.trim() !== '') problems.push(`${label} ${i + 1}: an undo command needs its do command.`)
      })
    }
  }
  return problems
}

// Moves one entry of a list (a drag or the up/down buttons).
export function moveItem<T>(list: readonly T[], from: number, to: number): T[] {
  const out = list.slice()
  if (from < 0 || from >= out.length || to < 0 || to >= out.length || from === to) return out
  const [item] = out.splice(from, 1)
  out.splice(to, 0, item)
  return out
}

// Reads a picked file as the base64 the cover upload takes.
export function base64OfBytes(bytes: Uint8Array): string {
  let binary = ''
  const chunk = 0x8000
  for (let i = 0; i < bytes.length; i += chunk) {
    binary += String.fromCharCode(...bytes.subarray(i, i + chunk))
  }
  return btoa(binary)
}

export function isPng(bytes: Uint8Array): boolean {
  const sig = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]
  return bytes.length >= 8 && sig.every((b, i) => bytes[i] === b)
}
