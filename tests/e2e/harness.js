'use strict';
// Starts the real program (and the fake video service when one is built),
// drives Debian's chromium through playwright-core, and watches the page for
// console errors and failed requests.
//
//   VD_BINARY        path of the vidarium executable (required)
//   VD_FAKESVC       path of the fakesvc executable (optional; parse and
//                    download flows are skipped without it)
//   VD_CHROMIUM      browser executable, default /usr/bin/chromium
//   VD_E2E_ARTIFACTS folder for screenshots, default tests/e2e/artifacts

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');

const ARTIFACTS = process.env.VD_E2E_ARTIFACTS || path.join(__dirname, 'artifacts');
const NOT_YET = '此功能尚未完成';

function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs a child and resolves with the first match of `re` in its stdout.
function spawnUntil(cmd, args, opts, re, what) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...opts, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    const fail = (why) => {
      child.kill('SIGKILL');
      reject(new Error(`${what}: ${why}\nstdout:\n${out}\nstderr:\n${err}`));
    };
    // Far above a start on a loaded machine.
    const timer = setTimeout(() => fail('no start-up line within 60 s'), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(re);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    });
    child.stderr.on('data', (d) => {
      err += d;
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      fail(e.message);
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (!out.match(re)) fail(`exited with ${code}`);
    });
  });
}

async function startFakesvc() {
  const bin = process.env.VD_FAKESVC;
  if (!bin || !fs.existsSync(bin)) return null;
  const { child, match } = await spawnUntil(bin, ['--port', '0'], {}, /PORT (\d+)/, 'fakesvc');
  const base = `http://127.0.0.1:${match[1]}`;
  const svc = {
    base,
    child,
    // Makes one service path misbehave from now on (see fakesvc.cpp).
    async fault(spec) {
      const r = await fetch(base + '/__fault', { method: 'POST', body: JSON.stringify(spec) });
      assert.equal(r.status, 200, 'fakesvc refused the fault');
    },
    // How the stream hosts serve files from now on (see fakesvc.cpp).
    async media(spec) {
      const r = await fetch(base + '/__media', { method: 'POST', body: JSON.stringify(spec) });
      assert.equal(r.status, 200, 'fakesvc refused the media mode');
    },
    async reset() {
      await fetch(base + '/__reset', { method: 'POST' });
    },
    // How QR codes made from now on behave (see fakesvc.cpp).
    async qr(spec) {
      const r = await fetch(base + '/__qr', { method: 'POST', body: JSON.stringify(spec) });
      assert.equal(r.status, 200, 'fakesvc refused the QR script');
    },
    // A SESSDATA value that the account check accepts as a login.
    async account(spec) {
      const r = await fetch(base + '/__account', { method: 'POST', body: JSON.stringify(spec) });
      assert.equal(r.status, 200, 'fakesvc refused the account');
    },
    // The login cookies handed out so far.
    async logins() {
      return (await fetch(base + '/__logins')).json();
    },
    // The recorded requests to one service path.
    async requestsTo(p) {
      const all = await (await fetch(base + '/__requests')).json();
      return all.filter((r) => r.path === p);
    },
    stop() {
      svc.child.kill('SIGKILL');
    },
    // Starts it again on the same port, fresh: no faults, no media modes, no
    // requests recorded. The port may stay taken for a while after the kill.
    async restart() {
      for (let i = 0; ; i++) {
        try {
          svc.child = (await spawnUntil(bin, ['--port', match[1]], {}, /PORT (\d+)/, 'fakesvc')).child;
          return;
        } catch (e) {
          if (i >= 90) throw e;
          await new Promise((r) => setTimeout(r, 1000));
        }
      }
    },
  };
  return svc;
}

// The program under test with a configuration folder, home and download root
// of its own, so that no run sees what an earlier one left.
async function startApp({ serviceBase } = {}) {
  const bin = process.env.VD_BINARY;
  assert.ok(bin && fs.existsSync(bin), 'VD_BINARY must name the vidarium executable');
  const home = tmpDir('vd-e2e-');
  const configDir = path.join(home, 'config');
  const rootDir = path.join(home, 'downloads');
  fs.mkdirSync(rootDir, { recursive: true });
  const args = ['-no-open', '-port', '0', '-config-dir', configDir];
  // Without a fake service of its own, requests meet a closed loopback port:
  // a test never reaches the real service (the login check runs at start).
  args.push('-service-base', serviceBase || 'http://127.0.0.1:9');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), TMPDIR: home };
  // Served to the browser only: with a display the program would open the
  // desktop's own dialogs (the folder chooser) where no test can answer them.
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const started = /已启动: (http:\/\/127\.0\.0\.1:\d+\/)/;
  const { child, match } = await spawnUntil(bin, args, { env }, started, 'vidarium');
  const url = match[1];
  const app = {
    url,
    home,
    configDir,
    rootDir,
    child,
    // Kills the program outright and waits until it is gone.
    async kill() {
      const gone = new Promise((resolve) => app.child.once('exit', resolve));
      app.child.kill('SIGKILL');
      await gone;
    },
    // Starts it again over the same folders and on the same port.
    async restart() {
      const again = args.slice();
      again[again.indexOf('-port') + 1] = new URL(url).port;
      // The killed program's side of the browser's kept-alive connections
      // stays half-closed for up to a minute, and the kernel refuses the port
      // meanwhile even with SO_REUSEADDR: try again until the listener gets it.
      for (let i = 0; ; i++) {
        try {
          app.child = (await spawnUntil(bin, again, { env }, started, 'vidarium')).child;
          return;
        } catch (e) {
          if (i >= 90 || !/Address already in use/.test(e.message)) throw e;
          await new Promise((r) => setTimeout(r, 1000));
        }
      }
    },
    async get(p) {
      const r = await fetch(new URL(p, url));
      return r.json();
    },
    async post(p, body) {
      const init = { method: 'POST' };
      if (body !== undefined) {
        init.headers = { 'Content-Type': 'application/json' };
        init.body = JSON.stringify(body);
      }
      const r = await fetch(new URL(p, url), init);
      return r.json();
    },
    // True when the endpoint still answers the placeholder failure.
    async pending(p, method = 'GET') {
      const r = method === 'POST' ? await app.post(p, {}) : await app.get(p);
      return !r.ok && r.error === NOT_YET;
    },
    stop() {
      app.child.kill('SIGKILL');
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  const set = await app.post('/api/config', { rootDir });
  assert.ok(set.ok, 'setting the download root failed: ' + JSON.stringify(set));
  return app;
}

async function launchBrowser() {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: process.env.VD_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// A cover picture for the pages that the tests open: the service's picture
// hosts are out of reach here, so every outside image gets this one.
const COVER_SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="400" viewBox="0 0 640 400">
<defs><linearGradient id="a" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#2b3a67"/><stop offset="1" stop-color="#e8508a"/></linearGradient>
<radialGradient id="b" cx=".72" cy=".3" r=".5"><stop offset="0" stop-color="#ffd6e4" stop-opacity=".9"/><stop offset="1" stop-color="#ffd6e4" stop-opacity="0"/></radialGradient></defs>
<rect width="640" height="400" fill="url(#a)"/><rect width="640" height="400" fill="url(#b)"/>
<circle cx="250" cy="215" r="92" fill="none" stroke="#fff" stroke-opacity=".85" stroke-width="14"/>
<circle cx="250" cy="215" r="18" fill="#fff" fill-opacity=".9"/>
<path d="M250 215 L318 160" stroke="#fff" stroke-width="10" stroke-linecap="round"/>
<path d="M250 215 L250 150" stroke="#fff" stroke-width="7" stroke-linecap="round"/>
</svg>`;

// Opens the page and records everything that counts as a fault of the page:
// console errors, uncaught exceptions, failed requests and error statuses.
// `viewport` and `colorScheme` ("light" or "dark") default to the window's
// usual size and the light scheme.
async function openPage(browser, app, { query = '', wait = true, routes, viewport, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({
    viewport: viewport || { width: 1280, height: 820 },
    deviceScaleFactor: 1,
    colorScheme,
  });
  const page = await context.newPage();
  const faults = [];
  const dialogs = [];
  page.on('console', (m) => {
    if (m.type() === 'error') faults.push('console: ' + m.text());
  });
  page.on('pageerror', (e) => faults.push('exception: ' + e.message));
  // A reload cuts off the polls in flight; only those are forgiven.
  let reloading = false;
  page.on('requestfailed', (r) => {
    const why = r.failure() && r.failure().errorText;
    if (reloading && why === 'net::ERR_ABORTED') return;
    faults.push(`request failed: ${r.url()} ${why}`);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) faults.push(`HTTP ${r.status()}: ${r.url()}`);
  });
  // Each dialog is recorded and accepted (a confirm answers OK) unless a test
  // queues a different answer in `dialogs.answers`.
  dialogs.answers = [];
  const waiting = [];
  // Resolves once `count` dialogs in all have been answered; fails when
  // they have not within `timeout` ms.
  dialogs.waitFor = (count, timeout = 30000) =>
    new Promise((resolve, reject) => {
      if (dialogs.length >= count) return resolve();
      const timer = setTimeout(() => {
        const at = waiting.indexOf(entry);
        if (at >= 0) waiting.splice(at, 1);
        reject(new Error(`${dialogs.length} of ${count} dialogs within ${timeout} ms: ${JSON.stringify(dialogs)}`));
      }, timeout);
      const entry = {
        count,
        resolve: () => {
          clearTimeout(timer);
          resolve();
        },
      };
      waiting.push(entry);
    });
  page.on('dialog', async (d) => {
    const accept = dialogs.answers.length ? dialogs.answers.shift() : true;
    if (accept) await d.accept();
    else await d.dismiss();
    dialogs.push({ type: d.type(), message: d.message() });
    for (const w of waiting.splice(0)) {
      if (dialogs.length >= w.count) w.resolve();
      else waiting.push(w);
    }
  });
  await page.route(
    (u) => u.hostname !== '127.0.0.1' && u.hostname !== 'localhost' && u.protocol.startsWith('http'),
    (route) => {
      if (route.request().resourceType() === 'image') {
        return route.fulfill({ status: 200, contentType: 'image/svg+xml', body: COVER_SVG });
      }
      return route.abort();
    },
  );
  // Stubs go in before the page loads, so that no request of the page is
  // cut off by a reload.
  if (routes) await routes(page);
  await page.goto(app.url + query);
  // The start-up steps end with the first render of a view.
  if (wait) await page.waitForFunction(() => document.querySelector('#content').childElementCount > 0);
  return {
    page,
    context,
    faults,
    dialogs,
    async reload() {
      reloading = true;
      try {
        await page.reload();
        if (wait) await page.waitForFunction(() => document.querySelector('#content').childElementCount > 0);
      } finally {
        reloading = false;
      }
    },
    async close() {
      await context.close();
      assert.deepEqual(faults, [], 'the page reported faults');
    },
  };
}

async function nav(page, view) {
  await page.click(`.ni[data-view="${view}"]`);
  // Library views render only after their scan has been read.
  await page.waitForFunction((v) => document.querySelector('#content').dataset.view === v, view);
}

async function shot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  // Transitions are finished and the spinner stopped, so the picture does
  // not depend on when it was taken; the pointer rests in a corner.
  await page.mouse.move(0, page.viewportSize().height - 1);
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), animations: 'disabled' });
}

// The findings of axe-core on the page as it stands that a user of a
// screen reader or of the keyboard, or one who sees less contrast, would
// meet: those rated serious or critical. Each is one line naming the rule and
// the element, so that a failing assertion says what to fix.
const AXE = require.resolve('axe-core/axe.min.js');
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: AXE });
  const violations = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      nodes: v.nodes.map((n) => ({ impact: n.impact, target: n.target.join(' '), why: n.failureSummary })),
    }));
  });
  const out = [];
  for (const v of violations) {
    for (const n of v.nodes) {
      const impact = n.impact || v.impact;
      if (impact === 'serious' || impact === 'critical') out.push(`${v.id} (${impact}) ${n.target}: ${n.why.replace(/\s+/g, ' ')}`);
    }
  }
  return out;
}

// Waits until `fn` (run in the page) returns a truthy value. The default
// bound is for a loaded machine, far above what the page takes.
function until(page, fn, arg, timeout = 30000) {
  return page.waitForFunction(fn, arg, { timeout });
}

// The program over a fake video service, with a browser, for the tests of
// one file: started before them, stopped after them. `skip` is the reason to
// skip them when the fake is not built.
function withFakeService() {
  const { before, after } = require('node:test');
  const env = { skip: !process.env.VD_FAKESVC && 'needs the fake video service (VD_FAKESVC)' };
  before(async () => {
    if (env.skip) return;
    env.svc = await startFakesvc();
    env.app = await startApp({ serviceBase: env.svc.base });
    env.browser = await launchBrowser();
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    if (env.app) env.app.stop();
    if (env.svc) env.svc.stop();
  });
  return env;
}

module.exports = {
  startApp,
  startFakesvc,
  launchBrowser,
  withFakeService,
  openPage,
  nav,
  shot,
  axeFindings,
  until,
  tmpDir,
  NOT_YET,
  ARTIFACTS,
};
