import { createRouter, createWebHashHistory, type RouteRecordRaw } from 'vue-router'
import { leftPage } from './lib/toast'

// Hash routing: the host answers the same page at "/", "/v2/..." and
// "/api-tokens", and never needs to know the console's own paths.
export const pages = [
  { path: '/', name: 'home', title: 'Home', component: () => import('./pages/HomePage.vue') },
  { path: '/pairing', name: 'pairing', title: 'Pairing', component: () => import('./pages/PairingPage.vue') },
  { path: '/apps', name: 'apps', title: 'Applications', component: () => import('./pages/AppsPage.vue') },
  { path: '/clients', name: 'clients', title: 'Clients', component: () => import('./pages/ClientsPage.vue') },
  { path: '/live', name: 'live', title: 'Live', component: () => import('./pages/LivePage.vue') },
  { path: '/history', name: 'history', title: 'History', component: () => import('./pages/HistoryPage.vue') },
  { path: '/settings', name: 'settings', title: 'Settings', component: () => import('./pages/SettingsPage.vue') },
  { path: '/logs', name: 'logs', title: 'Logs', component: () => import('./pages/LogsPage.vue') },
  { path: '/tokens', name: 'tokens', title: 'API tokens', component: () => import('./pages/TokensPage.vue') },
  { path: '/host', name: 'host', title: 'Host', component: () => import('./pages/HostPage.vue') },
  { path: '/account', name: 'account', title: 'Account', component: () => import('./pages/AccountPage.vue') },
] as const

const routes: RouteRecordRaw[] = [
  ...pages.map((p) => ({ path: p.path, name: p.name, component: p.component, meta: { title: p.title } })),
  { path: '/history/:id', name: 'history-session', component: () => import('./pages/HistorySessionPage.vue'), meta: { title: 'Session' } },
  { path: '/:rest(.*)*', redirect: '/' },
]

export const router = createRouter({ history: createWebHashHistory(), routes })

router.afterEach((to, from, failure) => {
  // A navigation that did not happen (a "no" to a page's question) leaves
  // the page, and what it said, as they were.
  if (failure) return
  if (to.path !== from.path) leftPage()
  document.title = `${String(to.meta.title ?? 'Console')} · quillmere`
})
