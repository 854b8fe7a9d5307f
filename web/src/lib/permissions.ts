// The permission bits of a paired client, as the client list carries them.
export const permissions = [
  { bit: 0x00000100, key: 'controller', label: 'Controller input' },
  { bit: 0x00000200, key: 'touch', label: 'Touch input' },
  { bit: 0x00000400, key: 'pen', label: 'Pen input' },
  { bit: 0x00000800, key: 'mouse', label: 'Mouse input' },
  { bit: 0x00001000, key: 'keyboard', label: 'Keyboard input' },
  { bit: 0x00010000, key: 'clipboard-set', label: 'Set clipboard' },
  { bit: 0x00020000, key: 'clipboard-read', label: 'Read clipboard' },
  { bit: 0x00040000, key: 'file-upload', label: 'Upload files' },
  { bit: 0x00100000, key: 'server-cmd', label: 'Run server commands' },
  { bit: 0x01000000, key: 'list', label: 'List applications' },
  { bit: 0x02000000, key: 'view', label: 'View stream' },
  { bit: 0x04000000, key: 'launch', label: 'Launch applications' },
] as const

// Bits kept as they are whatever the switches say (one bit no operation tests).
const untouched = 0x00080000

export function hasPermission(mask: number, bit: number): boolean {
  return (mask & bit) !== 0
}

export function setPermission(mask: number, bit: number, on: boolean): number {
  const next = on ? mask | bit : mask & ~bit
  return next >>> 0
}

export function maskWithUntouched(original: number, switched: number): number {
  return ((switched & ~untouched) | (original & untouched)) >>> 0
}
