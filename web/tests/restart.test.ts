import { afterEach, describe, expect, it, vi } from 'vitest'
import { restartHost } from '../src/lib/restart'

// One answer of the fake host: a JSON body with its status, or a refused
// connection.
type Answer = { status: number; body: unknown } | 'refused'

const json = (body: unknown, status = 200): Answer => ({ status, body })

// A host whose GET /api/config/running answers `running` in turn (the last
// one again once they run out) and whose restart answers `restart`.
function fakeHost(running: Answer[], restart: Answer) {
  const asked: string[] = []
  const answer = (a: Answer) => {
    if (a === 'refused') return Promise.reject(new TypeError('Failed to fetch'))
    return Promise.resolve(new Response(JSON.stringify(a.body), { status: a.status, headers: { 'Content-Type': 'application/json' } }))
  }
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    asked.push(`${init.method} ${url}`)
    if (url === '/api/csrf-token') return answer(json({ csrf_token: 't' }))
    if (url === '/api/auth/status') return answer(json({ authenticated: true, credentials_configured: true, login_required: false }))
    if (url === '/api/restart') return answer(restart)
    if (url === '/api/config/running') return answer(running.length > 1 ? running.shift()! : running[0])
    return answer(json({ error: 'Not Found' }, 404))
  })
  return asked
}

const waits = { tries: 6, everyMs: 1 }

describe('restartHost', () => {
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('is back only once another run of the host answers', async () => {
    const words: string[] = []
    // The old run still answers once after the request, then is away.
    const asked = fakeHost([json({ instance: 'a' }), json({ instance: 'a' }), 'refused', 'refused', json({ instance: 'b' })], 'refused')
    expect(await restartHost((w) => words.push(w), waits)).toBe('back')
    expect(words).toEqual(['The host is restarting…', 'The host is back.'])
    expect(asked.filter((a) => a === 'GET /api/config/running')).toHaveLength(5)
  })

  it('without the run it started from, waits until the host was away', async () => {
    const words: string[] = []
    fakeHost([json({ error: 'Not Found' }, 404), json({}), 'refused', json({})], json({ status: true }))
    expect(await restartHost((w) => words.push(w), waits)).toBe('back')
    expect(words).toEqual(['The host is restarting…', 'The host is back.'])
  })

  it('reports a refused restart and does not wait', async () => {
    const words: string[] = []
    const asked = fakeHost([json({ instance: 'a' })], json({ error: 'Forbidden: Token does not have permission for this path/method.' }, 403))
    expect(await restartHost((w) => words.push(w), waits)).toBe('refused')
    expect(words).toHaveLength(1)
    expect(words[0]).toMatch(/^The host did not restart: /)
    expect(asked.filter((a) => a === 'GET /api/config/running')).toHaveLength(1)
  })

  it('gives up in words when the host stays away', async () => {
    const words: string[] = []
    fakeHost([json({ instance: 'a' }), 'refused'], json({ status: true }))
    expect(await restartHost((w) => words.push(w), waits)).toBe('away')
    expect(words[words.length - 1]).toMatch(/has not come back .* Is it running\?$/)
  })
})
