'use strict';
// Logging in by QR code and the account check, against the fake video
// service: the code's states, expiry and refresh, polling only while the
// login view is open, and a cookie the service rejects.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withFakeService, openPage, nav, shot, until } = require('./harness');

const POLL = '/x/passport-login/web/qrcode/poll';

const env = withFakeService();
const { skip } = env;

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (page, sel, want) =>
  until(page, ([s, t]) => document.querySelector(s)?.textContent === t, [sel, want]);
const qrState = (page, want) => waitText(page, '#qrState', want);
const kv = (page, key) =>
  page.$$eval('#content .kv', (rows, k) => rows.find((r) => r.querySelector('.k').textContent === k)?.querySelector('.v').textContent, key);
const polls = async () => (await env.svc.requestsTo(POLL)).length;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// The page asks about its code every two seconds (app.js, qrSchedule).
const POLL_EVERY = 2000;

// The number of polls once it is `ok` with it, or the last one seen when
// `within` ran out first.
async function pollsUntil(ok, within = 15000) {
  const end = Date.now() + within;
  let n = await polls();
  while (!ok(n) && Date.now() < end) {
    await sleep(100);
    n = await polls();
  }
  return n;
}

// The number of polls once none has landed for a whole poll interval: a poll
// under way when the page stopped asking may still land. A page that goes on
// asking never settles, and the count it ends with shows that.
async function pollsSettled(within = 30000) {
  const end = Date.now() + within;
  let n = await polls();
  while (Date.now() < end) {
    await sleep(POLL_EVERY + 500);
    const now = await polls();
    if (now === n) break;
    n = now;
  }
  return n;
}

// The back end's answer to the page's next account check; it answers once
// the check it asked for, and any before it, has reached the service.
const accountChecked = (page) => page.waitForResponse((r) => new URL(r.url()).pathname === '/api/login/check');

async function loggedOut() {
  assert.ok((await env.app.post('/api/cookie', { cookie: '' })).ok);
  await env.svc.reset();
}

test('QR login: waiting, scanned, then logged in, with the account in the top bar', { skip }, async () => {
  await loggedOut();
  await env.svc.qr({ script: ['waiting', 'waiting', 'scanned', 'scanned', 'done'], user: { uname: '扫码用户', vip: true } });
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await nav(page, 'cookie');
  assert.equal(await page.isHidden('#tbUser'), true);
  assert.equal(await page.$('#qrImg'), null);
  await page.click('#btnQrStart');
  await qrState(page, '等待扫码');
  assert.match(await page.getAttribute('#qrImg', 'src'), /^data:image\/svg\+xml;base64,/);
  await page.waitForFunction(() => document.querySelector('#qrImg').complete);
  assert.ok((await page.$eval('#qrImg', (i) => i.naturalWidth)) > 100, 'the picture is drawn');
  await shot(page, 'login-qr');

  await qrState(page, '已扫码，请在手机上确认');
  // A cookie being typed meanwhile is not wiped out by the next poll.
  await page.fill('#cookieBox', 'half typed');
  assert.ok((await pollsUntil((n) => n >= 4)) >= 4, 'the page went on polling');
  await sleep(200);
  assert.equal(await page.inputValue('#cookieBox'), 'half typed');
  await qrState(page, '登录成功');
  await waitText(page, '#tbLogin', '已登录');
  await waitText(page, '#tbUser', '扫码用户 · 大会员');
  await until(page, () => document.querySelector('#loginHead')?.textContent.includes('扫码用户'));
  assert.equal(await kv(page, '用户名'), '扫码用户');
  assert.equal(await kv(page, '会员'), '大会员');
  assert.equal(await kv(page, '内存'), '已设置（关掉程序即消失）');
  // The status names the membership rather than promising every tier.
  assert.equal(await text(page, '#loginHead .ph .sub'), '已登录（大会员）');
  assert.ok((await text(page, '#loginHead')).includes('已登录（大会员） — 可获取全部画质档位。'));
  await shot(page, 'login-qr-done');

  // No more polls once logged in, and no cookie value on the page.
  const n = await polls();
  assert.equal(n, 5);
  await sleep(2500);
  assert.equal(await polls(), n);
  const html = await page.content();
  const [cookies] = await env.svc.logins();
  for (const [name, value] of Object.entries(cookies)) {
    if (name !== 'DedeUserID') assert.equal(html.includes(value), false, name);
  }
  await w.close();
});

test('QR login: an expired code is refreshed; polling stops when the view is left', { skip }, async () => {
  await loggedOut();
  await env.svc.qr({ script: ['waiting', 'expired'] });
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await nav(page, 'cookie');
  await page.click('#btnQrStart');
  await qrState(page, '等待扫码');
  const first = await page.getAttribute('#qrImg', 'src');
  await qrState(page, '二维码已过期');
  assert.equal(await page.isVisible('#btnQrRefresh'), true);
  await shot(page, 'login-qr-expired');
  await sleep(2500);
  assert.equal(await polls(), 2, 'an expired code is not asked about again');

  await env.svc.qr({ script: ['waiting'] });
  await page.click('#btnQrRefresh');
  await qrState(page, '等待扫码');
  assert.notEqual(await page.getAttribute('#qrImg', 'src'), first);
  assert.equal(await page.$('#btnQrRefresh'), null);
  const before = await polls();
  assert.ok((await pollsUntil((n) => n > before)) > before, 'the new code is polled');

  await nav(page, 'new');
  const left = await pollsSettled();
  await sleep(4500);
  assert.equal(await polls(), left, 'no polls while another view is open');

  await nav(page, 'cookie');
  await qrState(page, '等待扫码');
  assert.ok((await pollsUntil((n) => n > left)) > left, 'coming back goes on polling the same code');
  await w.close();
});

test('a cookie the service rejects is refused beside the box, never shown as logged in, and the login in force stays', { skip }, async () => {
  await loggedOut();
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await nav(page, 'cookie');
  const refused = async (cookie) => {
    await page.fill('#cookieBox', cookie);
    await page.$eval('#cookieResult', (r) => (r.innerHTML = ''));
    await page.click('#btnCookieSave');
    await until(page, () => document.querySelector('#cookieResult .alert.err'));
    const r = await page.$eval('#cookieResult .alert.err', (a) => (a.querySelector('.ehint') || a.querySelector('.at')).textContent);
    assert.equal(r, 'Cookie 无效或已过期');
    // The text stays in the box, to be corrected.
    assert.equal(await page.inputValue('#cookieBox'), cookie);
  };
  await refused('not a cookie; foo');
  assert.equal(await text(page, '#tbLogin'), '未登录');
  assert.equal((await env.app.get('/api/status')).data.hasCookie, false);
  assert.equal((await text(page, '#loginHead')).includes('已登录'), false);
  assert.equal(await page.isHidden('#tbUser'), true);
  await shot(page, 'login-invalid');

  // A cookie the service knows, pasted as a bare value. The page checks a
  // saved cookie itself, and the top bar may show the account of the
  // program's own check before the page's has answered: the count of checks
  // below starts once the page's has.
  await env.svc.account({ sessdata: 'e2e-good-value', uname: '老用户', vip: false });
  await page.fill('#cookieBox', 'e2e-good-value');
  const savedChecked = accountChecked(page);
  await page.click('#btnCookieSave');
  await savedChecked;
  await waitText(page, '#tbUser', '老用户 · 普通用户');
  assert.equal(await text(page, '#tbLogin'), '已登录');
  assert.equal(await page.$('#loginHead .alert.err'), null);
  assert.equal(await text(page, '#loginHead .ph .sub'), '已登录（普通用户，会员档位不可用）');

  // A cookie that does not log in never replaces the one that works.
  await refused('e2e-stale-value');
  assert.equal(await text(page, '#tbUser'), '老用户 · 普通用户');
  assert.equal(await text(page, '#tbLogin'), '已登录');
  assert.equal((await env.app.get('/api/status')).data.account.uname, '老用户');

  // Checking again on demand asks the service once more.
  const checks = (await env.svc.requestsTo('/x/web-interface/nav')).length;
  const checked = accountChecked(page);
  await page.click('#btnAccountCheck');
  await checked;
  await until(page, () => document.querySelector('#btnAccountCheck')?.textContent === '重新检查');
  assert.equal((await env.svc.requestsTo('/x/web-interface/nav')).length, checks + 1);
  assert.equal(await kv(page, '会员'), '普通用户');
  await w.close();
});
