// The console's page figures in the test browser (Debian's Chromium through
// playwright-core), against a running host:
//   first load   - bytes of the HTML, scripts and styles as sent (compressed
//                  when the host compresses) and as gzip -9 would send them,
//                  and the time from navigation to a usable form, for the
//                  login page and for the logged-in home page, each cold
//                  (a fresh profile, no cache), five times;
//   live page    - how often it updates (its API answers and text changes
//                  of the frame rate per second) and its JavaScript heap,
//                  DOM nodes and listeners after a forced collection, every
//                  `--sample` seconds for `--minutes`.
// Prints one JSON document; exit status 1 when a goal is missed.
//
//   node bench/web/console_perf.cjs --url https://127.0.0.1:47990/ --user admin --password pw --minutes 10
'use strict';

const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) => {
  if (a.startsWith('--')) pairs.push([a.slice(2), all[i + 1]]);
  return pairs;
}, []));
const url = args.url;
const user = args.user || 'admin';
const password = args.password || 'pw';
const minutes = Number(args.minutes || 10);
const sampleSeconds = Number(args.sample || 30);
const modules = process.env.QM_NODE_MODULES || path.join(__dirname, '..', '..', 'web', 'node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const goals = { firstLoadBytes: 300 * 1024, interactiveMs: 1000, updatesPerSecond: 1 };

function chromiumOnPath() {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir, 'chromium');
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error('chromium is not on PATH');
}

async function launch() {
  const userDataDir = fs.mkdtempSync('/tmp/quillmere-perf-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumOnPath(),
    headless: true,
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,
    viewport: { width: 1280, height: 800 },
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, page: context.pages()[0] || await context.newPage(), close };
}

async function logIn(page) {
  await page.getByTestId('login-username').fill(user);
  await page.getByTestId('login-password').fill(password);
  await page.getByTestId('login-submit').click();
  await page.getByTestId('nav-home').waitFor({ state: 'visible', timeout: 10000 });
}

// One cold load: every response's bytes on the wire (CDP's encoded length)
// and its body gzipped, the resource kinds a first load is made of.
async function coldLoad(readyTestId, loggedIn) {
  const browser = await launch();
  const { page, context } = browser;
  try {
    if (loggedIn) {
      await page.goto(url, { waitUntil: 'load' });
      await logIn(page);
      // A new page in the same profile: the session cookie stays, the cache goes.
      await page.close();
    }
    const fresh = loggedIn ? await context.newPage() : page;
    const cdp = await context.newCDPSession(fresh);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });
    const responses = new Map();
    cdp.on('Network.responseReceived', (e) => responses.set(e.requestId, { url: e.response.url, type: e.type, encoding: e.response.headers['content-encoding'] || e.response.headers['Content-Encoding'] || '' }));
    const wire = new Map();
    cdp.on('Network.loadingFinished', (e) => wire.set(e.requestId, e.encodedDataLength));
    const start = Date.now();
    await fresh.goto(url, { waitUntil: 'commit' });
    await fresh.getByTestId(readyTestId).waitFor({ state: 'visible', timeout: 10000 }).catch(async (e) => {
      throw new Error(`${readyTestId} never showed; the page held: ${(await fresh.content()).slice(0, 1500)}\n${e.message}`);
    });
    // Interactive: the form reacts to typing (the framework's handlers are on).
    const probe = loggedIn ? 'nav-settings' : 'login-username';
    if (!loggedIn) await fresh.getByTestId(probe).fill('x', { timeout: 10000 });
    const interactiveMs = Date.now() - start;
    await fresh.waitForLoadState('networkidle', { timeout: 10000 }).catch(() => {});
    const timing = await fresh.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return { domInteractive: n.domInteractive, loadEventEnd: n.loadEventEnd };
    });
    let wireBytes = 0;
    let gzipBytes = 0;
    let rawBytes = 0;
    const files = [];
    for (const [id, r] of responses) {
      if (!['Document', 'Script', 'Stylesheet'].includes(r.type)) continue;
      const body = await cdp.send('Network.getResponseBody', { requestId: id }).catch(() => null);
      const bytes = body ? Buffer.from(body.body, body.base64Encoded ? 'base64' : 'utf8') : Buffer.alloc(0);
      const gz = zlib.gzipSync(bytes, { level: 9 }).length;
      wireBytes += wire.get(id) || 0;
      gzipBytes += gz;
      rawBytes += bytes.length;
      files.push({ url: new URL(r.url).pathname, type: r.type, wire: wire.get(id) || 0, raw: bytes.length, gzip: gz, encoding: r.encoding });
    }
    return { interactiveMs, domInteractiveMs: Math.round(timing.domInteractive), loadEventEndMs: Math.round(timing.loadEventEnd), wireBytes, rawBytes, gzipBytes, files };
  } finally {
    await browser.close();
  }
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

async function firstLoads() {
  const result = {};
  for (const [name, ready, loggedIn] of [['login', 'login-form', false], ['home', 'nav-home', true]]) {
    const runs = [];
    for (let i = 0; i < 5; ++i) runs.push(await coldLoad(ready, loggedIn));
    result[name] = {
      interactiveMs: { median: median(runs.map((r) => r.interactiveMs)), max: Math.max(...runs.map((r) => r.interactiveMs)) },
      domInteractiveMs: median(runs.map((r) => r.domInteractiveMs)),
      wireBytes: runs[0].wireBytes,
      rawBytes: runs[0].rawBytes,
      gzipBytes: runs[0].gzipBytes,
      files: runs[0].files,
    };
  }
  return result;
}

async function livePage() {
  const browser = await launch();
  const { page, context } = browser;
  try {
    await page.goto(url, { waitUntil: 'load' });
    await logIn(page);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    let answers = 0;
    page.on('response', (r) => { if (new URL(r.url()).pathname.startsWith('/api/')) answers += 1; });
    await page.evaluate(() => { window.location.hash = '#/live'; });
    // With a stream the page shows its figures, without one that none runs.
    await page.locator('[data-testid="live-fps"], [data-testid="live-none"]').first().waitFor({ state: 'visible', timeout: 15000 });
    // Text changes of the frame rate, counted in the page.
    await page.evaluate(() => {
      window.__qmChanges = 0;
      new MutationObserver(() => { window.__qmChanges += 1; })
        .observe(document.querySelector('main') || document.body, { subtree: true, childList: true, characterData: true });
    });
    const samples = [];
    const started = Date.now();
    const end = started + minutes * 60000;
    let answersBefore = answers;
    for (;;) {
      await cdp.send('HeapProfiler.collectGarbage');
      const { metrics } = await cdp.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      const changes = await page.evaluate(() => { const c = window.__qmChanges; window.__qmChanges = 0; return c; });
      const now = Date.now();
      const seconds = samples.length ? (now - samples[samples.length - 1].atMs - started) / 1000 : 0;
      samples.push({
        atMs: now - started,
        heapUsed: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners,
        apiAnswersPerSecond: seconds ? +((answers - answersBefore) / seconds).toFixed(2) : null,
        domChangesPerSecond: seconds ? +(changes / seconds).toFixed(2) : null,
      });
      answersBefore = answers;
      if (now >= end) break;
      await page.waitForTimeout(Math.min(sampleSeconds * 1000, Math.max(0, end - now)));
    }
    const after = samples.slice(1);
    return {
      minutes, samples,
      heapFirst: samples[0].heapUsed, heapLast: samples[samples.length - 1].heapUsed,
      heapMax: Math.max(...samples.map((s) => s.heapUsed)),
      nodesFirst: samples[0].nodes, nodesLast: samples[samples.length - 1].nodes,
      minApiAnswersPerSecond: after.length ? Math.min(...after.map((s) => s.apiAnswersPerSecond)) : null,
      minDomChangesPerSecond: after.length ? Math.min(...after.map((s) => s.domChangesPerSecond)) : null,
    };
  } finally {
    await browser.close();
  }
}

(async () => {
  if (!url) {
    console.error('usage: console_perf.cjs --url https://127.0.0.1:PORT/ [--user admin --password pw] [--minutes 10] [--sample 30]');
    process.exit(2);
  }
  const first = await firstLoads();
  const live = minutes > 0 ? await livePage() : null;
  const missed = [];
  for (const [name, f] of Object.entries(first)) {
    if (Math.max(f.wireBytes, f.gzipBytes) > goals.firstLoadBytes) missed.push(`${name}: ${f.wireBytes} B on the wire, ${f.gzipBytes} B gzipped`);
    if (f.interactiveMs.max > goals.interactiveMs) missed.push(`${name}: ${f.interactiveMs.max} ms to interactive`);
  }
  if (live) {
    if (live.minApiAnswersPerSecond !== null && live.minApiAnswersPerSecond < goals.updatesPerSecond) missed.push(`live: ${live.minApiAnswersPerSecond} answers per second`);
    // Growth: the last collected heap above the first by more than a quarter
    // and 1 MiB, or the DOM growing, is a leak rather than noise.
    if (live.heapLast > live.heapFirst * 1.25 && live.heapLast - live.heapFirst > 1 << 20) missed.push(`live: heap ${live.heapFirst} -> ${live.heapLast} B`);
    if (live.nodesLast > live.nodesFirst * 1.25 + 50) missed.push(`live: DOM nodes ${live.nodesFirst} -> ${live.nodesLast}`);
  }
  console.log(JSON.stringify({ goals, first, live, missed }, null, 2));
  process.exit(missed.length ? 1 : 0);
})().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(2);
});
