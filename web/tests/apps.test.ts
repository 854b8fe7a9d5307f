// @vitest-environment happy-dom
// The applications page in a DOM, against a small stand-in for the host's
// application endpoints: the keyboard's moves, Back in the editor, and what
// the editor shows.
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

describe('the editor', () => {
  const uploaded: Entry = {
    uuid: 'u1', name: 'Game', cmd: 'game', 'image-path': 'covers/app-1700000000000.png', 'image-version': 42,
    'virtual-screen': true, 'virtual-display-layout': 'extended_primary_isolated', 'dd-configuration-option': 'verify_only', 'playnite-id': 'x',
  }

  it('opens on the basics, folds the rest by purpose and the fields that do nothing here apart, with the reason', async () => {
    await openPage([uploaded])
    byTestid('app-edit-u1')!.click()
    await until(() => !!byTestid('app-form'), 'the editor open')
    // The basics are no fold at all; every other group is a closed one.
    const folds = Array.from(document.querySelectorAll<HTMLDetailsElement>('[data-testid="app-form"] details'))
    expect(folds.length).toBeGreaterThan(3)
    expect(folds.filter((g) => g.open)).toEqual([])
    expect(byTestid('app-field-name')!.closest('details')).toBeNull()
    const groupOf = (testid: string) => {
      const group = byTestid(testid)!.closest('details, fieldset')!
      return group.querySelector('summary, legend')!.textContent!.trim()
    }
    expect(groupOf('app-field-name')).toBe('Basics')
    expect(groupOf('app-field-cmd')).toBe('Basics')
    expect(groupOf('app-field-exit-timeout')).toBe('Launch and exit')
    expect(groupOf('app-prep-add')).toBe('Commands around the application')
    for (const inert of ['elevated', 'playnite-id', 'use-app-identity', 'frame-gen-limiter-fix']) {
      expect(groupOf(`app-field-${inert}`), inert).toBe('Fields that do nothing on this host')
      expect(byTestid(`app-inert-${inert}`)!.textContent, inert).toMatch(/nothing on (Linux|this host) reads/)
    }
    // What the host only hands on is folded apart after the working
    // groups, saying so; frame generation, which it acts on, is not.
    expect(groupOf('app-field-frame-generation-provider')).toBe('Frame generation')
    expect(groupOf('app-field-lossless-scaling-enabled')).toBe('Lossless Scaling (does nothing on this host)')
    expect(byTestid('app-group-lossless-scaling')!.textContent).toContain('Nothing on this host runs these')
    const order = folds.map((g) => g.dataset.testid)
    expect(order.slice(-2)).toEqual(['app-group-lossless-scaling', 'app-group-fields-that-do-nothing-on-this-host'])
    // No checkbox names a default it cannot show: a member the host's
    // options decide is a choice that says so.
    expect(byTestid('app-form')!.textContent).not.toContain('default the host')
    const legacy = byTestid('app-field-lossless-scaling-legacy-auto-detect') as HTMLSelectElement
    expect(legacy.tagName).toBe('SELECT')
    expect(legacy.selectedOptions[0].textContent!.trim()).toBe('The host\'s setting')
  })

  it('words its selects and shows the default of a field left unset as chosen', async () => {
    await openPage([uploaded])
    byTestid('app-edit-u1')!.click()
    await until(() => !!byTestid('app-form'), 'the editor open')
    const shown = (testid: string) => {
      const select = byTestid(testid) as HTMLSelectElement
      return { value: select.value, words: select.selectedOptions[0]?.textContent?.trim() }
    }
    const cases: Array<[string, string, string]> = [
      ['app-field-virtual-display-layout', 'extended_primary_isolated', 'Beside the host\'s displays, as the main one, the pointer kept on it'],
      ['app-field-dd-configuration-option', 'verify_only', 'Only check it'],
      ['app-field-lossless-scaling-profile', 'custom', 'Custom'],
      ['app-field-frame-generation-provider', 'lossless-scaling', 'Lossless Scaling (a Windows program: nothing on this host runs it)'],
      ['app-field-virtual-display-mode', '', 'The host\'s setting'],
    ]
    for (const [testid, value, words] of cases) expect(shown(testid), testid).toEqual({ value, words })
    for (const select of document.querySelectorAll<HTMLSelectElement>('[data-testid="app-form"] select')) {
      for (const option of select.options) expect(option.textContent, select.dataset.testid).not.toMatch(/_/)
    }
  })

  it('shows an uploaded cover as its picture, never by its stored name, and a picked one before it is saved', async () => {
    await openPage([uploaded])
    byTestid('app-edit-u1')!.click()
    await until(() => !!byTestid('app-form'), 'the editor open')
    expect((byTestid('app-form-cover') as HTMLImageElement).getAttribute('src')).toBe('/api/apps/u1/cover?v=42')
    expect(byTestid('app-form')!.textContent).not.toContain('covers/')
    expect(byTestid('app-field-image-path')).toBeNull()
    for (const input of document.querySelectorAll<HTMLInputElement>('[data-testid="app-form"] input')) expect(input.value).not.toContain('covers/')

    // Another picture picked on the device: shown at once.
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3])
    const file = byTestid('app-cover-file') as HTMLInputElement
    Object.defineProperty(file, 'files', { value: [new File([png], 'dot.png', { type: 'image/png' })] })
    file.dispatchEvent(new Event('change'))
    await until(() => (byTestid('app-form-cover') as HTMLImageElement).getAttribute('src')!.startsWith('data:image/png;base64,'), 'the picked picture shown')

    // A path on the host instead: the field comes back, empty, and stays a
    // field while a path into the covers folder is typed.
    byTestid('app-cover-clear')!.click()
    await nextTick()
    expect((byTestid('app-field-image-path') as HTMLInputElement).value).toBe('')
    type('app-field-image-path', 'covers/')
    await nextTick()
    expect((byTestid('app-field-image-path') as HTMLInputElement).value).toBe('covers/')
  })
})
