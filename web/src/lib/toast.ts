import { reactive } from 'vue'

// The last outcome of any page's action, shown by the shell. A success is
// news of the moment: it goes after a few seconds. A failure stays until the
// person dismisses it, since it may need doing something about. Either
// belongs to the page that said it and goes when another page opens (the
// refused field keeps its own mark there).
export const toast = reactive({ text: '', bad: false, seq: 0 })

export const successShownMs = 5000

let timer: ReturnType<typeof setTimeout> | undefined

function clear(): void {
  if (timer !== undefined) clearTimeout(timer)
  timer = undefined
  toast.text = ''
  toast.bad = false
}

export function say(text: string, bad = false): void {
  clear()
  toast.text = text
  toast.bad = bad
  toast.seq++
  if (!bad && text !== '') timer = setTimeout(clear, successShownMs)
}

export function sayError(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e)
  say(text, true)
  return text
}

export function dismiss(): void {
  clear()
}

// Another page opened: what this one said is not about anything there.
export function leftPage(): void {
  clear()
}
