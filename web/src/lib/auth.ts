// The login state the shell shows: nothing set yet, logged out, or in.
import { reactive } from 'vue'
import { api, ApiError } from './api'

export interface AuthStatus {
  authenticated: boolean
  credentials_configured: boolean
  login_required: boolean
}

export const auth = reactive({
  loaded: false,
  configured: false,
  authenticated: false,
  // Why the login form is showing (an expired session, a logout).
  reason: '' as string,
})

export async function refreshStatus(): Promise<void> {
  const status = await api.get<AuthStatus>('/api/auth/status')
  auth.configured = status.credentials_configured
  auth.authenticated = status.credentials_configured && !status.login_required
  auth.loaded = true
}

export async function login(username: string, password: string, rememberMe: boolean): Promise<void> {
  await api.post('/api/auth/login', { username, password, remember_me: rememberMe })
  api.forgetCsrf()
  auth.reason = ''
  await refreshStatus()
}

export async function logout(): Promise<void> {
  try {
    await api.post('/api/auth/logout', {})
  } finally {
    api.forgetCsrf()
    auth.authenticated = false
    auth.reason = 'You have logged out.'
  }
}

// A request found the login gone: try the refresh cookie once, else show
// the login form with the reason.
let refreshing: Promise<void> | null = null
api.onAuthLost((error: ApiError) => {
  if (!auth.authenticated || refreshing) return
  refreshing = (async () => {
    try {
      await api.post('/api/auth/refresh', {})
      // The new session has a CSRF token of its own.
      api.forgetCsrf()
      await refreshStatus()
    } catch {
      auth.authenticated = false
      auth.reason = error.kind === 'not-configured' ? error.message : 'Your login session has expired. Log in again.'
      await refreshStatus().catch(() => undefined)
    } finally {
      refreshing = null
    }
  })()
})
