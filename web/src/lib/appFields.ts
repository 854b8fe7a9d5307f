// The members of one application entry that the editor offers, with their
// kinds and the defaults the host uses when a member is absent.
export type FieldKind = 'text' | 'flag' | 'int' | 'choice'

export interface AppField {
  key: string
  label: string
  kind: FieldKind
  section: 'Basics' | 'Launch' | 'Display' | 'Frame generation' | 'Game library'
  default?: string | boolean | number
  choices?: string[]
  min?: number
  max?: number
  hint?: string
}

export const appFields: AppField[] = [
  { key: 'name', label: 'Name', kind: 'text', section: 'Basics', hint: 'required' },
  { key: 'cmd', label: 'Command', kind: 'text', section: 'Basics', hint: 'run when the stream starts; empty: the desktop' },
  { key: 'working-dir', label: 'Working folder', kind: 'text', section: 'Basics' },
  { key: 'image-path', label: 'Cover image path', kind: 'text', section: 'Basics', hint: 'a PNG on the host' },
  { key: 'output', label: 'Log output file', kind: 'text', section: 'Basics' },
  { key: 'exclude-global-prep-cmd', label: 'Skip the global prepare commands', kind: 'flag', section: 'Launch', default: false },
  { key: 'exclude-global-state-cmd', label: 'Skip the global state commands', kind: 'flag', section: 'Launch', default: false },
  { key: 'elevated', label: 'Run elevated', kind: 'flag', section: 'Launch', default: false },
  { key: 'auto-detach', label: 'Treat a quick exit as detached', kind: 'flag', section: 'Launch', default: true },
  { key: 'wait-all', label: 'Wait for all child processes', kind: 'flag', section: 'Launch', default: true },
  { key: 'exit-timeout', label: 'Exit timeout (s)', kind: 'int', section: 'Launch', default: 10, min: 0, max: 3600 },
  { key: 'terminate-on-pause', label: 'End the application when the stream pauses', kind: 'flag', section: 'Launch', default: false },
  { key: 'allow-client-commands', label: 'Allow the client\'s commands', kind: 'flag', section: 'Launch', default: true },
  { key: 'use-app-identity', label: 'Use the application\'s identity', kind: 'flag', section: 'Launch', default: false },
  { key: 'per-client-app-identity', label: 'One identity per client', kind: 'flag', section: 'Launch', default: false },
  { key: 'gamepad', label: 'Gamepad type', kind: 'text', section: 'Launch', hint: 'empty: the host\'s setting' },
  { key: 'display-output', label: 'Display output', kind: 'text', section: 'Display' },
  { key: 'virtual-display', label: 'Private (virtual) display', kind: 'flag', section: 'Display', default: false },
  { key: 'virtual-display-primary', label: 'Make the private display primary', kind: 'flag', section: 'Display', default: false },
  { key: 'virtual-screen', label: 'Own virtual screen', kind: 'flag', section: 'Display', default: false },
  { key: 'virtual-display-mode', label: 'Private display mode', kind: 'choice', section: 'Display', choices: ['', 'disabled', 'per_client', 'shared'], hint: 'with an own virtual screen' },
  { key: 'virtual-display-layout', label: 'Private display layout', kind: 'choice', section: 'Display', choices: ['', 'exclusive', 'extended', 'extended_primary', 'extended_isolated', 'extended_primary_isolated'], hint: 'with an own virtual screen' },
  { key: 'dd-configuration-option', label: 'Display configuration', kind: 'choice', section: 'Display', choices: ['', 'verify_only', 'ensure_active', 'ensure_primary', 'ensure_only_display', 'disabled'] },
  { key: 'scale-factor', label: 'Scale factor (%)', kind: 'int', section: 'Display', default: 100, min: 1, max: 1000 },
  { key: 'prefer-10bit-sdr', label: 'Prefer 10-bit SDR', kind: 'flag', section: 'Display', default: false },
  { key: 'frame-gen-limiter-fix', label: 'Frame generation limiter fix', kind: 'flag', section: 'Frame generation', default: false },
  { key: 'frame-generation-provider', label: 'Frame generation provider', kind: 'text', section: 'Frame generation', default: 'lossless-scaling' },
  { key: 'lossless-scaling-enabled', label: 'Lossless Scaling', kind: 'flag', section: 'Frame generation', default: false },
  { key: 'lossless-scaling-framegen', label: 'Lossless Scaling frame generation', kind: 'flag', section: 'Frame generation', default: false },
  { key: 'lossless-scaling-target-fps', label: 'Lossless Scaling target frame rate', kind: 'int', section: 'Frame generation', min: 0, max: 1000 },
  { key: 'lossless-scaling-rtss-limit', label: 'RTSS frame limit', kind: 'int', section: 'Frame generation', default: 0, min: 0, max: 1000 },
  { key: 'lossless-scaling-launch-delay', label: 'Lossless Scaling launch delay (s)', kind: 'int', section: 'Frame generation', default: 8, min: 0, max: 600 },
  { key: 'lossless-scaling-legacy-auto-detect', label: 'Lossless Scaling legacy auto-detect', kind: 'flag', section: 'Frame generation' },
  { key: 'lossless-scaling-profile', label: 'Lossless Scaling profile', kind: 'choice', section: 'Frame generation', choices: ['custom', 'recommended'], default: 'custom' },
  { key: 'steam-id', label: 'Steam app id', kind: 'text', section: 'Game library' },
  { key: 'steam-install-dir', label: 'Steam install folder', kind: 'text', section: 'Game library' },
  { key: 'lutris-id', label: 'Lutris id', kind: 'text', section: 'Game library' },
  { key: 'lutris-directory', label: 'Lutris folder', kind: 'text', section: 'Game library' },
  { key: 'playnite-id', label: 'Playnite id', kind: 'text', section: 'Game library' },
]

export const sections = ['Basics', 'Launch', 'Display', 'Frame generation', 'Game library'] as const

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
