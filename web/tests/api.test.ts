import { describe, expect, it } from 'vitest'
import { ApiClient, ApiError, mapError, parseRetryAfter } from '../src/lib/api'

describe('mapError', () => {
  // Each refusal the host gives, with the kind the pages act on and words
  // a person can follow.
  const cases: Array<[string, number, unknown, string | null, string, RegExp]> = [
    ['wrong password', 401, { error: 'Invalid credentials', status: false }, null, 'unauthorized', /wrong user name or password/i],
    ['back-off with its time', 429, { error: 'Too many failed login attempts; try again later' }, '75', 'throttled', /try again in 1 minute 15 seconds/i],
    ['back-off without a time', 429, { error: 'Too many failed login attempts; try again later' }, null, 'throttled', /try again later/i],
    ['expired session', 401, { error: 'Invalid or expired session token' }, null, 'session-expired', /expired/i],
    ['no login', 401, { error: 'Unauthorized' }, null, 'unauthorized', /not logged in/i],
    ['no credentials yet', 401, { error: 'Credentials not configured' }, null, 'not-configured', /no console credentials/i],
    ['missing CSRF', 400, { error: 'Missing CSRF token' }, null, 'csrf', /request token/i],
    ['expired CSRF', 400, { error: 'CSRF token expired' }, null, 'csrf', /expired/i],
    ['first credentials from afar', 403, { error: 'Forbidden: first credentials need this machine or the set-up secret' }, null, 'forbidden', /set-up secret/i],
    ['token scope', 403, { error: 'Forbidden: Token does not have permission for this path/method.' }, null, 'forbidden', /token/i],
    ['host failure', 500, { error: 'Internal server error' }, null, 'server', /host failed/i],
    ['wrong current password on a change', 400, { error: 'Invalid Current Credentials', status: false }, null, 'bad-request', /current user name or password is wrong/],
    ['new passwords differ', 400, { error: 'Password Mismatch', status: false }, null, 'bad-request', /two entries differ/],
    ['plain refusal keeps the host words', 400, { error: 'Invalid token request' }, null, 'bad-request', /Invalid token request/],
    ['refusal without a body', 400, undefined, null, 'bad-request', /HTTP 400/],
  ]
  it.each(cases)('%s', (_name, status, body, retry, kind, words) => {
    const e = mapError(status, body, retry)
    expect(e).toBeInstanceOf(ApiError)
    expect(e.kind).toBe(kind)
    expect(e.message).toMatch(words)
  })

  // A 503 the host marks busy is said as busy, in the host's own words (the
  // launch under way and who started it); any other 503 is a failure.
  const busyCases: Array<[string, unknown, string, string]> = [
    ['a launch from this console under way', { error: 'Another launch is starting: Slow start, from this console; try again once it has been answered', busy: true },
      'busy', 'Another launch is starting: Slow start, from this console; try again once it has been answered'],
    ["a client's launch under way", { error: 'Another launch is starting: Desk, from Living room TV; try again once it has been answered', busy: true },
      'busy', 'Another launch is starting: Desk, from Living room TV; try again once it has been answered'],
    ['busy without words', { busy: true }, 'busy', 'The host is busy with another launch; try again once it has been answered.'],
    ['a 503 that is a failure', { error: 'Unable to write credentials file' }, 'server', 'The host failed: Unable to write credentials file'],
  ]
  it.each(busyCases)('503: %s', (_name, body, kind, words) => {
    const e = mapError(503, body, null)
    expect(e.kind).toBe(kind)
    expect(e.message).toBe(words)
  })

  it('keeps the reason the host gives beside its error', () => {
    const failed = mapError(400, { error: 'Failed to start the specified application', reason: 'The command game could not run: No such file or directory' }, null)
    expect(failed.message).toBe('Failed to start the specified application')
    expect(failed.reason).toBe('The command game could not run: No such file or directory')
    expect(mapError(400, { error: 'Failed to start the specified application' }, null).reason).toBe('')
    expect(mapError(400, { error: 'x', reason: 7 }, null).reason).toBe('')
  })

  it('reads Retry-After as seconds or as a date', () => {
    expect(parseRetryAfter('30')).toBe(30)
    expect(parseRetryAfter(null)).toBeNull()
    expect(parseRetryAfter('soon')).toBeNull()
    const later = new Date(Date.now() + 60_000).toUTCString()
    expect(parseRetryAfter(later)).toBeGreaterThanOrEqual(58)
  })
})

type Call = { url: string; init: RequestInit }

function fakeHost(answers: Array<(call: Call) => Response>) {
  const calls: Call[] = []
  const fetcher = async (url: string, init: RequestInit) => {
    const call = { url, init }
    calls.push(call)
    const answer = answers.shift()
    if (!answer) throw new Error(`unexpected request ${init.method} ${url}`)
    return answer(call)
  }
  return { calls, client: new ApiClient(fetcher) }
}

const json = (status: number, body: unknown, headers: Record<string, string> = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } })

describe('ApiClient', () => {
  it('sends the CSRF token with a change and fetches it once', async () => {
    const { calls, client } = fakeHost([
      () => json(200, { csrf_token: 'abc' }),
      () => json(200, { status: true }),
      () => json(200, { status: true }),
    ])
    await client.post('/api/apps/delete', { index: 1 })
    await client.post('/api/apps/delete', { index: 2 })
    expect(calls.map((c) => c.url)).toEqual(['/api/csrf-token', '/api/apps/delete', '/api/apps/delete'])
    expect((calls[1].init.headers as Record<string, string>)['X-CSRF-Token']).toBe('abc')
    expect(calls[1].init.body).toBe('{"index":1}')
  })

  it('takes a new CSRF token once when the host forgot the old one', async () => {
    const { calls, client } = fakeHost([
      () => json(200, { csrf_token: 'old' }),
      () => json(400, { error: 'CSRF token expired', status: false }),
      () => json(200, { csrf_token: 'new' }),
      () => json(200, { status: true }),
    ])
    await expect(client.post('/api/config', {})).resolves.toEqual({ status: true })
    expect((calls[3].init.headers as Record<string, string>)['X-CSRF-Token']).toBe('new')
  })

  it('does not retry a second CSRF refusal', async () => {
    const { client } = fakeHost([
      () => json(200, { csrf_token: 'a' }),
      () => json(400, { error: 'Invalid CSRF token' }),
      () => json(200, { csrf_token: 'b' }),
      () => json(400, { error: 'Invalid CSRF token' }),
    ])
    await expect(client.post('/api/config', {})).rejects.toMatchObject({ kind: 'csrf' })
  })

  it('treats an answer of 200 with an error member as a failure', async () => {
    const { client } = fakeHost([() => json(200, { error: 'Internal server error' })])
    await expect(client.get('/api/tokens')).rejects.toMatchObject({ kind: 'bad-request', serverMessage: 'Internal server error' })
  })

  it('tells the shell when a request finds the login gone, but not for the login itself', async () => {
    const { client } = fakeHost([
      () => json(401, { error: 'Invalid or expired session token' }),
      () => json(401, { error: 'Invalid credentials' }),
    ])
    const lost: string[] = []
    client.onAuthLost((e) => lost.push(e.kind))
    await expect(client.get('/api/apps')).rejects.toMatchObject({ kind: 'session-expired' })
    await expect(client.get('/api/auth/status')).rejects.toMatchObject({ kind: 'unauthorized' })
    expect(lost).toEqual(['session-expired'])
  })

  it('says the host is unreachable when the connection fails', async () => {
    const client = new ApiClient(async () => {
      throw new TypeError('Failed to fetch')
    })
    await expect(client.get('/api/apps')).rejects.toMatchObject({ kind: 'network' })
  })

  it('carries the back-off time from Retry-After', async () => {
    const { client } = fakeHost([
      () => json(200, { csrf_token: 't' }),
      () => json(429, { error: 'Too many failed login attempts; try again later' }, { 'Retry-After': '12' }),
    ])
    await expect(client.post('/api/auth/login', {})).rejects.toMatchObject({ kind: 'throttled', retryAfter: 12 })
  })

  it('builds query strings without empty members', () => {
    const client = new ApiClient(async () => json(200, {}))
    expect(client.url('/api/history/sessions', { limit: 20, client: '', app: 'a b' })).toBe('/api/history/sessions?limit=20&app=a+b')
  })
})
