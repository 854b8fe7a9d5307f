// @vitest-environment happy-dom
// The applications page in a DOM, against a small stand-in for the host's
// application endpoints: the keyboard's moves and Back in the editor.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createApp, h, nextTick, type App } from 'vue'
import { RouterView } from 'vue-router'
import { router } from '../src/router'

interface Entry { uuid: string; name: string; [key: string]: unknown }

// What the page asked the host to change, and the list it answers.
let apps: Entry[] = []
let reorders: string[][] = []

function answer(body: unknown): Response {
  return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } })
}

async function fakeHost(url: string, init: RequestInit): Promise<Response> {
  const path = new URL(url, 'http://host').pathname
  if (path === '/api/csrf-token') return answer({ csrf_token: 'token' })
  if (path === '/api/apps' && init.method === 'GET') return answer({ apps: structuredClone(apps), current_app: '' })
  if (path === '/api/apps/reorder') {
    const order = (JSON.parse(String(init.body)) as { order: string[] }).order
    reorders.push(order)
    apps = order.map((u) => apps.find((a) => a.uuid === u)!)
    return answer({ status: true })
  }
  if (/^\/api\/(steam|lutris)\/status$/.test(path)) return answer({ enabled: false, available: false, game_count: 0, importable_game_count: 0 })
  return new Response(JSON.stringify({ error: 'Not Found' }), { status: 404 })
}

const byTestid = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`)

// Until `check` holds (the page's answers and renders are asynchronous).
async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (check()) return
    await new Promise((r) => setTimeout(r, 5))
  }
  throw new Error(`never: ${what}`)
}

let app: App | null = null

async function openPage(list: Entry[]): Promise<void> {
  apps = list
  await router.push('/')
  await router.push('/apps')
  const root = document.createElement('div')
  document.body.appendChild(root)
  app = createApp({ render: () => h(RouterView) }).use(router)
  app.mount(root)
  await until(() => !!byTestid(`app-row-${list[list.length - 1].uuid}`), 'the list shown')
}

function rowOrder(): string[] {
  return Array.from(document.querySelectorAll('[data-testid^="app-row-"]')).map((e) => e.getAttribute('data-testid')!.slice('app-row-'.length))
}

function type(testid: string, text: string) {
  const input = byTestid(testid) as HTMLInputElement
  input.value = text
  input.dispatchEvent(new Event('input'))
}

function back(): Promise<void> {
  return new Promise((resolve) => {
    window.addEventListener('popstate', () => setTimeout(resolve, 0), { once: true })
    window.history.back()
  })
}

beforeEach(() => {
  reorders = []
  vi.stubGlobal('fetch', vi.fn(fakeHost))
})

afterEach(() => {
  app?.unmount()
  app = null
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('moving with the keyboard', () => {
  it('leaves the focus on the moved row\'s ↑ at the top, where one more press moves nothing', async () => {
    await openPage([{ uuid: 'a', name: 'Alpha' }, { uuid: 'b', name: 'Beta' }, { uuid: 'c', name: 'Gamma' }])
    byTestid('app-up-c')!.focus()
    byTestid('app-up-c')!.click()
    await until(() => reorders.length === 1, 'the first move sent')
    await nextTick()
    expect(rowOrder()).toEqual(['a', 'c', 'b'])
    expect(document.activeElement?.getAttribute('data-testid')).toBe('app-up-c')

    byTestid('app-up-c')!.click()
    await until(() => reorders.length === 2, 'the second move sent')
    await nextTick()
    expect(rowOrder()).toEqual(['c', 'a', 'b'])
    expect(document.activeElement?.getAttribute('data-testid')).toBe('app-up-c')
    expect(byTestid('app-up-c')!.getAttribute('aria-disabled')).toBe('true')

    // The press too many: nothing moves, the focus stays.
    byTestid('app-up-c')!.click()
    await new Promise((r) => setTimeout(r, 20))
    expect(reorders.length).toBe(2)
    expect(rowOrder()).toEqual(['c', 'a', 'b'])
    expect(document.activeElement?.getAttribute('data-testid')).toBe('app-up-c')
  })
})

describe('Back in the editor', () => {
  it('asks as Escape does when something was typed, and closes the dialog rather than leaving the page', async () => {
    await openPage([{ uuid: 'a', name: 'Alpha', cmd: 'alpha' }])
    const asked: string[] = []
    let answerYes = false
    vi.stubGlobal('confirm', (q: string) => { asked.push(q); return answerYes })

    // Untouched: Back closes it without a question, and the page stays.
    byTestid('app-edit-a')!.click()
    await until(() => !!byTestid('app-form'), 'the editor open')
    await back()
    await until(() => !byTestid('app-form'), 'the editor closed')
    expect(asked).toEqual([])
    expect(router.currentRoute.value.path).toBe('/apps')

    // Typed into and Back pressed: asked; "no" keeps the dialog and the typing.
    byTestid('app-edit-a')!.click()
    await until(() => !!byTestid('app-form'), 'the editor open again')
    type('app-field-name', 'Alpha renamed')
    await back()
    expect(asked).toEqual(['Discard your changes to Alpha renamed? They have not been saved.'])
    await new Promise((r) => setTimeout(r, 20))
    expect(byTestid('app-form')).not.toBeNull()
    expect((byTestid('app-field-name') as HTMLInputElement).value).toBe('Alpha renamed')

    // Back again, "yes": closed, still on the applications.
    answerYes = true
    await back()
    await until(() => !byTestid('app-form'), 'the editor closed after yes')
    expect(asked.length).toBe(2)
    expect(router.currentRoute.value.path).toBe('/apps')
    expect(byTestid('app-list')).not.toBeNull()
  })
})
