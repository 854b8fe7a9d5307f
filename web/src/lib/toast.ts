import { reactive } from 'vue'

// The last outcome of any page's action, shown by the shell.
export const toast = reactive({ text: '', bad: false, seq: 0 })

export function say(text: string, bad = false): void {
  toast.text = text
  toast.bad = bad
  toast.seq++
}

export function sayError(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e)
  say(text, true)
  return text
}
