// Drives one Chromium page for the console's browser tests: one JSON command
// per line on standard input, one JSON answer per line on standard output.
// The test program decides what to do; this side only knows the page.
//
//   {"op":"goto","url":"https://127.0.0.1:47990/"}       -> {"ok":true}
//   {"op":"fill","testid":"login-username","value":"a"}  -> {"ok":true}
//   {"op":"wait_text","testid":"live-fps","pattern":"^[1-9]"} -> {"ok":true,"value":"29.8"}
//
// Every wait is bounded (the command's timeout_ms, else 10 s), and the
// driver ends when its input closes or stays silent for a minute, so a test
// that dies leaves no browser behind.
'use strict';

const fs = require('fs');
const path = require('path');
const readline = require('readline');

const modules = process.env.QM_NODE_MODULES;
const { chromium } = require(path.join(modules, 'playwright-core'));

// Chromium from PATH: Debian's, never one that Playwright would download.
function chromiumOnPath() {
  if (process.env.QM_CHROMIUM) {
    return process.env.QM_CHROMIUM;
  }
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {}
    }
  }
  return null;
}

const defaultTimeout = 10000;
const idleLimit = 60000;

async function main() {
  const executablePath = chromiumOnPath();
  if (!executablePath) {
    process.stdout.write(JSON.stringify({ ok: false, error: 'chromium is not on PATH' }) + '\n');
    process.exit(3);
  }
  const userDataDir = fs.mkdtempSync('/tmp/quillmere-browser-');
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath,
    headless: true,
    // Chromium's sandbox cannot run as root; Playwright then passes
    // --no-sandbox itself.
    chromiumSandbox: process.getuid() !== 0,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
    ignoreHTTPSErrors: true,  // the host's own self-signed certificate
    viewport: { width: 1280, height: 800 },
    timeout: 30000,
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(defaultTimeout);
  const problems = [];
  // Chromium logs every refused request as a console error; an API's refusal
  // is the page's business (the tests check what it shows), a page file that
  // does not load is a fault.
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource: the server responded with a status of')) {
      problems.push('console: ' + m.text());
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !new URL(r.url()).pathname.startsWith('/api/')) {
      problems.push(`file ${r.url()}: status ${r.status()}`);
    }
  });
  page.on('pageerror', (e) => problems.push('page error: ' + e.message));
  // The pages ask before they revoke or unpair; what they asked is kept
  // for the "dialogs" command.
  // The answer is yes unless a test asked for no ("answer_dialogs").
  const dialogs = [];
  let acceptDialogs = true;
  page.on('dialog', (d) => {
    // A reload's or a closed tab's question has no words of the page's own.
    dialogs.push(d.type() === 'beforeunload' ? '(beforeunload)' : d.message());
    (acceptDialogs ? d.accept() : d.dismiss()).catch(() => {});
  });
  // Nothing but the host under test: any other origin is a fault of the pages.
  const outside = [];
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url());
    if (url.hostname === '127.0.0.1' || url.hostname === 'localhost' || url.protocol === 'data:' || url.protocol === 'blob:') {
      return route.continue();
    }
    outside.push(route.request().url());
    return route.abort();
  });
  const session = await context.newCDPSession(page);

  // An element by its data-testid, or every element whose data-testid
  // starts with `prefix` (rows named after their ids).
  const byId = (id, prefix) => (prefix ? page.locator(`[data-testid^="${prefix}"]`) : page.getByTestId(id));
  const ops = {
    goto: async (c) => { await page.goto(c.url, { waitUntil: 'load', timeout: c.timeout_ms || 30000 }); },
    // A client-side route ("#/pairing") without a reload.
    route: async (c) => { await page.evaluate((h) => { window.location.hash = h; }, c.hash); },
    click: async (c) => { await byId(c.testid, c.prefix).click({ timeout: c.timeout_ms }); },
    fill: async (c) => { await byId(c.testid, c.prefix).fill(c.value, { timeout: c.timeout_ms }); },
    press: async (c) => { await byId(c.testid, c.prefix).press(c.key, { timeout: c.timeout_ms }); },
    select: async (c) => { await byId(c.testid, c.prefix).selectOption(c.value, { timeout: c.timeout_ms }); },
    check: async (c) => { await byId(c.testid, c.prefix).setChecked(Boolean(c.value), { timeout: c.timeout_ms }); },
    visible: async (c) => { await byId(c.testid, c.prefix).first().waitFor({ state: 'visible', timeout: c.timeout_ms }); },
    gone: async (c) => { await byId(c.testid, c.prefix).first().waitFor({ state: 'detached', timeout: c.timeout_ms }); },
    text: async (c) => byId(c.testid, c.prefix).innerText({ timeout: c.timeout_ms }),
    value: async (c) => byId(c.testid, c.prefix).inputValue({ timeout: c.timeout_ms }),
    count: async (c) => byId(c.testid, c.prefix).count(),
    // Whether the (first) element takes clicks: not disabled.
    enabled: async (c) => byId(c.testid, c.prefix).first().isEnabled({ timeout: c.timeout_ms }),
    // All texts of the matching elements, in page order.
    texts: async (c) => byId(c.testid, c.prefix).allInnerTexts(),
    // Until the element's text matches the pattern; the text it then had.
    wait_text: async (c) => {
      const re = new RegExp(c.pattern);
      const until = Date.now() + (c.timeout_ms || defaultTimeout);
      let last = '';
      while (Date.now() < until) {
        last = await byId(c.testid, c.prefix).first().innerText({ timeout: 1000 }).catch(() => '');
        if (re.test(last)) {
          return last;
        }
        await page.waitForTimeout(100);
      }
      throw new Error(`text of ${c.testid} never matched /${c.pattern}/ (last: ${JSON.stringify(last)})`);
    },
    // Until `count` elements match (bounded).
    wait_count: async (c) => {
      const until = Date.now() + (c.timeout_ms || defaultTimeout);
      let n = -1;
      while (Date.now() < until) {
        n = await byId(c.testid, c.prefix).count();
        if (n === c.count) {
          return n;
        }
        await page.waitForTimeout(100);
      }
      throw new Error(`${c.testid}: ${n} elements, expected ${c.count}`);
    },
    // Keys typed to whatever has focus, as a person at the keyboard would.
    key: async (c) => { await page.keyboard.press(c.key); },
    type: async (c) => { await page.keyboard.type(c.text); },
    // What has focus: its data-testid (else its tag), and whether it is
    // inside an open dialog.
    focused: async () => page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return { testid: '', tag: e ? 'body' : '', in_dialog: false };
      return { testid: e.getAttribute('data-testid') || '', tag: e.tagName.toLowerCase(), in_dialog: !!e.closest('[role="dialog"]') };
    }),
    // A file for a file input: name, type and base64 content.
    set_files: async (c) => {
      await byId(c.testid, c.prefix).setInputFiles({ name: c.name, mimeType: c.mime, buffer: Buffer.from(c.base64, 'base64') },
        { timeout: c.timeout_ms });
    },
    // The visible elements (inside the `within` testid, else the whole page)
    // that reach past the viewport's right edge, and the page's width.
    overflow: async (c) => page.evaluate((within) => {
      const root = within ? document.querySelector(`[data-testid="${within}"]`) : document.body;
      const width = document.documentElement.clientWidth;
      const wide = [];
      for (const e of root ? [root, ...root.querySelectorAll('*')] : []) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && (r.right > width + 0.5 || r.left < -0.5)) {
          wide.push(`${e.tagName.toLowerCase()}${e.getAttribute('data-testid') ? '[' + e.getAttribute('data-testid') + ']' : ''} ${Math.round(r.left)}..${Math.round(r.right)}`);
        }
      }
      return { viewport: width, scroll_width: document.documentElement.scrollWidth, wide };
    }, c.within || ''),
    // Where the element is in the viewport (CSS pixels) and the viewport's size.
    box: async (c) => byId(c.testid, c.prefix).first().evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height,
               viewport_width: document.documentElement.clientWidth, viewport_height: window.innerHeight };
    }),
    // The natural width of an image (0: not loaded) and where it came from.
    image: async (c) => byId(c.testid, c.prefix).first().evaluate((img) => ({ width: img.naturalWidth, src: img.currentSrc || img.src })),
    url: async () => page.url(),
    screenshot: async (c) => {
      fs.mkdirSync(path.dirname(c.path), { recursive: true });
      await page.screenshot({ path: c.path, fullPage: true });
      return c.path;
    },
    viewport: async (c) => { await page.setViewportSize({ width: c.width, height: c.height }); },
    reload: async () => { await page.reload({ waitUntil: 'load' }); },
    // The browser's Back, as a phone's Back button gives it.
    back: async () => { await page.evaluate(() => { window.history.back(); }); },
    // The questions the page asked (confirm, alert) since the last call.
    dialogs: async () => dialogs.splice(0),
    answer_dialogs: async (c) => { acceptDialogs = Boolean(c.accept); },
    // Console errors, uncaught errors and outside requests since the last call.
    problems: async () => {
      const all = problems.splice(0).concat(outside.splice(0).map((u) => 'outside request: ' + u));
      return all;
    },
    // The page's JavaScript heap and DOM size, for the memory figures.
    heap: async () => {
      await session.send('HeapProfiler.collectGarbage');
      const { metrics } = await session.send('Performance.getMetrics');
      const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
      return { used: m.JSHeapUsedSize, total: m.JSHeapTotalSize, nodes: m.Nodes, listeners: m.JSEventListeners };
    },
  };
  await session.send('Performance.enable');

  const input = readline.createInterface({ input: process.stdin });
  let idle = setTimeout(() => process.exit(4), idleLimit);
  let queue = Promise.resolve();
  const finish = async (code) => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
    process.exit(code);
  };
  input.on('line', (line) => {
    clearTimeout(idle);
    queue = queue.then(async () => {
      let answer;
      try {
        const command = JSON.parse(line);
        if (command.op === 'quit') {
          process.stdout.write(JSON.stringify({ ok: true }) + '\n');
          return finish(0);
        }
        const op = ops[command.op];
        if (!op) {
          throw new Error('no such command: ' + command.op);
        }
        const value = await op(command);
        answer = { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        answer = { ok: false, error: String(e && e.message ? e.message : e).split('\n').slice(0, 6).join('\n') };
      }
      process.stdout.write(JSON.stringify(answer) + '\n');
      idle = setTimeout(() => finish(4), idleLimit);
    });
  });
  input.on('close', () => { queue.then(() => finish(0)); });
  process.stdout.write(JSON.stringify({ ok: true, value: 'ready' }) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ ok: false, error: String(e && e.message ? e.message : e) }) + '\n');
  process.exit(2);
});
