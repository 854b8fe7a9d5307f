// The answer of GET /api/display-devices: the list, and after a refused
// Share dialog the host's words for why it may be empty.
export interface DisplayList {
  devices: Array<Record<string, unknown>>
  refusal: string
}

export function readDisplayList(answer: unknown): DisplayList {
  const wrapped = typeof answer === 'object' && answer !== null && !Array.isArray(answer) ? (answer as { devices?: unknown; share_refused?: unknown; message?: unknown }) : null
  const list = Array.isArray(answer) ? answer : Array.isArray(wrapped?.devices) ? (wrapped!.devices as unknown[]) : []
  const refusal = wrapped?.share_refused === true && typeof wrapped.message === 'string' ? wrapped.message : ''
  return { devices: list.filter((d): d is Record<string, unknown> => typeof d === 'object' && d !== null), refusal }
}
