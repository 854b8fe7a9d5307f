import { onBeforeUnmount, onMounted } from 'vue'
import { onBeforeRouteLeave } from 'vue-router'

// The question every page asks before what was typed there is thrown away.
export function discardQuestion(what: string): string {
  return `Discard your changes to ${what}? They have not been saved.`
}

// One guard the pages with fields share: a navigation to another page asks
// first, and a reload or a closed tab gets the browser's own question.
// `unsaved` names what would be lost ('' or null: nothing is).
export function useLeaveGuard(unsaved: () => string | null | undefined): void {
  onBeforeRouteLeave(() => {
    const what = unsaved()
    return !what || confirm(discardQuestion(what))
  })
  const closing = (ev: BeforeUnloadEvent) => {
    if (!unsaved()) return
    ev.preventDefault()
    ev.returnValue = ''
  }
  onMounted(() => window.addEventListener('beforeunload', closing))
  onBeforeUnmount(() => window.removeEventListener('beforeunload', closing))
}
