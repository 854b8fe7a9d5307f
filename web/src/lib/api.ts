// The console's JSON API client: one place that sends the CSRF token with
// every change, keeps the session cookie (the browser does), and turns each
// refusal the host gives into a sentence a person can act on.

export type ApiErrorKind =
  | 'network'
  | 'unauthorized'
  | 'session-expired'
  | 'not-configured'
  | 'forbidden'
  | 'csrf'
  | 'throttled'
  | 'bad-request'
  | 'not-found'
  | 'busy'
  | 'server'

export class ApiError extends Error {
  readonly kind: ApiErrorKind
  readonly status: number
  // The host's own words, kept for the detail line.
  readonly serverMessage: string
  // Seconds until the login back-off ends (only for 'throttled').
  readonly retryAfter: number | null
  // The host's "reason" beside its error, when it gives one (why a launch
  // failed).
  reason = ''

  constructor(kind: ApiErrorKind, status: number, message: string, serverMessage: string, retryAfter: number | null = null) {
    super(message)
    this.name = 'ApiError'
    this.kind = kind
    this.status = status
    this.serverMessage = serverMessage
    this.retryAfter = retryAfter
  }
}

// The host answers refusals as {"error": "..."} (sometimes with
// "status_code" or "status": false); some endpoints answer 200 with an
// "error" member instead of a failing status.
export function errorMessageOf(body: unknown): string | null {
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const b = body as Record<string, unknown>
    if (typeof b.error === 'string' && b.error) return b.error
    if (b.status === false && typeof b.message === 'string') return b.message
  }
  return null
}

export function formatSeconds(total: number): string {
  const s = Math.max(0, Math.ceil(total))
  if (s < 60) return `${s} second${s === 1 ? '' : 's'}`
  const m = Math.floor(s / 60)
  const rest = s % 60
  const mins = `${m} minute${m === 1 ? '' : 's'}`
  return rest ? `${mins} ${rest} second${rest === 1 ? '' : 's'}` : mins
}

export function parseRetryAfter(value: string | null): number | null {
  if (value === null) return null
  const trimmed = value.trim()
  if (/^\d+$/.test(trimmed)) return Number(trimmed)
  const date = Date.parse(trimmed)
  if (!Number.isNaN(date)) return Math.max(0, Math.round((date - Date.now()) / 1000))
  return null
}

// Maps one failed answer to an ApiError with words for the person.
export function mapError(status: number, body: unknown, retryAfterHeader: string | null): ApiError {
  const error = mapRefusal(status, body, retryAfterHeader)
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const reason = (body as Record<string, unknown>).reason
    if (typeof reason === 'string') error.reason = reason
  }
  return error
}

function mapRefusal(status: number, body: unknown, retryAfterHeader: string | null): ApiError {
  const said = errorMessageOf(body) ?? ''
  const lower = said.toLowerCase()
  if (status === 429) {
    const wait = parseRetryAfter(retryAfterHeader)
    const words = wait !== null
      ? `Too many failed login attempts. Try again in ${formatSeconds(wait)}.`
      : 'Too many failed login attempts. Try again later.'
    return new ApiError('throttled', status, words, said, wait)
  }
  if (lower.includes('csrf')) {
    const words = lower.includes('expired')
      ? 'The page\'s request token expired. The request was not carried out; try again.'
      : 'The request was refused: its request token (CSRF) was missing or wrong. Reload the page and try again.'
    return new ApiError('csrf', status, words, said)
  }
  if (status === 401) {
    if (lower.includes('not configured')) {
      return new ApiError('not-configured', status, 'No console credentials are set yet. Choose a user name and password first.', said)
    }
    if (lower.includes('invalid credentials')) {
      return new ApiError('unauthorized', status, 'Wrong user name or password.', said)
    }
    if (lower.includes('expired')) {
      return new ApiError('session-expired', status, 'Your login session has expired. Log in again.', said)
    }
    return new ApiError('unauthorized', status, 'You are not logged in, or your login has ended. Log in again.', said)
  }
  if (status === 403) {
    if (lower.includes('first credentials')) {
      return new ApiError('forbidden', status, 'The first credentials can be set only from this machine itself, or with the one-time set-up secret that the host wrote to its log.', said)
    }
    if (lower.includes('token')) {
      return new ApiError('forbidden', status, 'This API token may not use that route.', said)
    }
    return new ApiError('forbidden', status, 'The host refused this request from your address.', said)
  }
  if (status === 404) {
    return new ApiError('not-found', status, said && said !== 'Not Found' ? said : 'Not found on the host.', said)
  }
  if (said === 'Invalid Current Credentials') {
    return new ApiError('bad-request', status, 'The current user name or password is wrong.', said)
  }
  if (said === 'Password Mismatch') {
    return new ApiError('bad-request', status, 'The new password is empty, or its two entries differ.', said)
  }
  // Busy, not failed: another launch is starting (the host names it and
  // who started it), and a moment later the same request may go through.
  if (status === 503 && body && typeof body === 'object' && (body as Record<string, unknown>).busy === true) {
    return new ApiError('busy', status, said || 'The host is busy with another launch; try again once it has been answered.', said)
  }
  if (status >= 500) {
    return new ApiError('server', status, said ? `The host failed: ${said}` : `The host failed (HTTP ${status}).`, said)
  }
  return new ApiError('bad-request', status, said || `The host refused the request (HTTP ${status}).`, said)
}

type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE'

export interface RequestOptions {
  body?: unknown
  // A raw body (a cover upload) sent as it is with its own type.
  raw?: Blob | ArrayBuffer | string
  contentType?: string
  query?: Record<string, string | number | boolean | undefined>
  // For answers that are not JSON (log text, exports).
  text?: boolean
  signal?: AbortSignal
}

export type FetchLike = (input: string, init: RequestInit) => Promise<Response>

type Listener = (error: ApiError) => void

export class ApiClient {
  private csrf: string | null = null
  private readonly fetcher: FetchLike
  private readonly base: string
  private readonly authListeners = new Set<Listener>()

  constructor(fetcher?: FetchLike, base = '') {
    this.fetcher = fetcher ?? ((input, init) => fetch(input, init))
    this.base = base
  }

  // Called when any request finds the login gone, so the shell can show
  // the login form with the reason.
  onAuthLost(listener: Listener): () => void {
    this.authListeners.add(listener)
    return () => this.authListeners.delete(listener)
  }

  forgetCsrf(): void {
    this.csrf = null
  }

  async csrfToken(): Promise<string> {
    if (this.csrf) return this.csrf
    const body = await this.send<{ csrf_token: string }>('GET', '/api/csrf-token', {}, false)
    this.csrf = body.csrf_token
    return this.csrf
  }

  url(path: string, query?: RequestOptions['query']): string {
    let url = this.base + path
    if (query) {
      const params = new URLSearchParams()
      for (const [k, v] of Object.entries(query)) {
        if (v !== undefined && v !== '') params.set(k, String(v))
      }
      const s = params.toString()
      if (s) url += (url.includes('?') ? '&' : '?') + s
    }
    return url
  }

  get<T>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.request<T>('GET', path, options)
  }
  post<T>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.request<T>('POST', path, { ...options, body })
  }
  put<T>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.request<T>('PUT', path, { ...options, body })
  }
  patch<T>(path: string, body?: unknown, options: RequestOptions = {}): Promise<T> {
    return this.request<T>('PATCH', path, { ...options, body })
  }
  delete<T>(path: string, options: RequestOptions = {}): Promise<T> {
    return this.request<T>('DELETE', path, options)
  }

  async request<T>(method: Method, path: string, options: RequestOptions = {}): Promise<T> {
    if (method === 'GET') return this.send<T>(method, path, options, false)
    try {
      return await this.send<T>(method, path, options, true)
    } catch (e) {
      // A token the host forgot (its restart, the token's age): fetch a new
      // one and try once more. The refused request changed nothing.
      if (e instanceof ApiError && e.kind === 'csrf') {
        this.csrf = null
        return this.send<T>(method, path, options, true)
      }
      throw e
    }
  }

  private async send<T>(method: Method, path: string, options: RequestOptions, withCsrf: boolean): Promise<T> {
    const headers: Record<string, string> = { Accept: options.text ? 'text/plain, */*' : 'application/json' }
    let body: BodyInit | undefined
    if (options.raw !== undefined) {
      body = options.raw as BodyInit
      headers['Content-Type'] = options.contentType ?? 'application/octet-stream'
    } else if (options.body !== undefined) {
      body = JSON.stringify(options.body)
      headers['Content-Type'] = 'application/json'
    }
    if (withCsrf) headers['X-CSRF-Token'] = await this.csrfToken()
    let response: Response
    try {
      response = await this.fetcher(this.url(path, options.query), {
        method,
        headers,
        body,
        credentials: 'same-origin',
        cache: 'no-store',
        signal: options.signal,
      })
    } catch (e) {
      if (e instanceof DOMException && e.name === 'AbortError') throw e
      throw new ApiError('network', 0, 'The host cannot be reached. Is it running?', String(e))
    }
    const text = await response.text()
    let parsed: unknown = undefined
    if (!options.text || !response.ok) {
      try {
        parsed = text ? JSON.parse(text) : undefined
      } catch {
        parsed = undefined
      }
    }
    if (!response.ok) {
      const error = mapError(response.status, parsed ?? { error: text.slice(0, 200) }, response.headers.get('Retry-After'))
      if (error.kind === 'unauthorized' || error.kind === 'session-expired' || error.kind === 'not-configured') {
        if (!path.startsWith('/api/auth/')) this.authListeners.forEach((l) => l(error))
      }
      throw error
    }
    if (options.text) return text as unknown as T
    // An answer of 200 that says it failed is a failure all the same.
    const said = errorMessageOf(parsed)
    if (said !== null) throw mapError(400, parsed, null)
    return parsed as T
  }
}

export const api = new ApiClient()

// GET /api/pin: the clients that wait to pair and how the latest pairings
// given a PIN ended.
export interface PendingPairing {
  id: number
  name: string
  age_seconds: number
  waiting_for_pin: boolean
  pin_entered: boolean
  address: string
  received_at: number
  // What a dismissal holds: the address (an IPv6 one's /64), and for IPv4
  // the /24 the page may choose instead.
  hold_scope: string
  network_scope: string
  // The request the owner chose on the page: the host keeps it.
  chosen?: boolean
}
// Waiting requests that gave way to newer ones in the last minute, by network.
export interface PairingGivingWay {
  last_minute: number
  // The networks most requests came from; the others only counted.
  networks: { network: string; count: number }[]
  more_networks?: number
  seconds_ago?: number
}
// Where new requests are refused after a dismissal, until `until` (Unix s).
export interface PairingHold {
  scope: string
  until: number
  seconds_left: number
}
export interface PairingOutcome {
  id: number
  name: string
  outcome: 'paired' | 'refused' | 'gave_up' | 'failed' | 'no_progress' | 'dismissed'
  reason: string
  client_uuid: string
  age_seconds: number
  address: string
}
export interface PairingState {
  pending: PendingPairing[]
  finished: PairingOutcome[]
  held: PairingHold[]
  paired_clients: number
  pairing_enabled: boolean
  giving_way?: PairingGivingWay
}
