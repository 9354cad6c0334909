'use strict';
// What someone on the keyboard or behind a screen reader meets, in the light
// and the dark scheme: axe-core's findings on every view, the contrast of text
// on gradients (which axe leaves to a person), characters that no installed
// font draws, the roles and states of the page's own controls, and a download
// driven by the keyboard alone.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withFakeService, openPage, nav, shot, until, axeFindings } = require('./harness');
const { MB, task, libraryFixture } = require('./fixtures');
// The task list, plain or incremental ("?since="): a stub answers both
// with the whole list.
const TASKS_ANSWER = /\/api\/tasks(\?.*)?$/;

const VIDEO = 'https://www.bilibili.com/video/BV1QdNneVETC/';
const MEMBER_EPISODE = 'https://www.bilibili.com/bangumi/play/ep836404';

const env = withFakeService();
const { skip } = env;

// One task of every state the queue draws.
const TASKS = [
  task(6, { state: 'waiting', position: 1 }),
  task(5, { state: 'paused', stage: '已暂停', done: 30 * MB, total: 240 * MB }),
  task(4, { state: 'running', stage: '下载视频流', done: 96 * MB, total: 240 * MB, speed: '3.8 MB/s' }),
  task(3, { state: 'error', stage: '失败', done: 5 * MB, total: 240 * MB, err: '下载视频流失败: 连接超时', hint: '连不上视频服务，请检查网络后重试', canRetry: true }),
  task(2, { state: 'done', stage: '已存在，跳过', bytes: 382 * MB, qnReal: 80 }),
  task(1, { state: 'done', stage: '已完成', bytes: 376 * MB, qnReal: 80, extras: ['弹幕：已保存', '封面：已保存'] }),
];

// The task list, the library scan, a newer version and a proxy test are
// stubbed, so that every kind of row, badge and alert gets on screen;
// `status.over` lays fields over the status from then on.
async function stubs(page, status) {
  await page.route(TASKS_ANSWER, (route) => route.fulfill({ json: { ok: true, data: TASKS } }));
  await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: libraryFixture() } }));
  const update = { version: '0.3.0', url: 'https://example.org/vidarium/download', notes: '修复番剧解析' };
  await page.route('**/api/status', (route) => route.fulfill({ json: { ok: true, data: { ...status, updateTried: true, update, ...status.over } } }));
  await page.route('**/api/proxy/test', (route) =>
    route.fulfill({ json: { ok: false, error: '代理不可用: 网络请求失败: 连接被拒绝（对方没有在这个端口上提供服务）', hint: '连不上这个代理，请检查地址和端口' } }),
  );
}

// Text on a gradient background: its colour against every stop of the
// gradient, 4.5:1 (3:1 from 24px, or 18.66px bold). Decorative marks hidden
// from assistive technology (the logo's initial) and disabled controls are
// exempt, as they are from the contrast rule itself.
function gradientText() {
  const rgb = (s) => s.match(/[\d.]+/g).slice(0, 3).map(Number);
  const lum = (c) =>
    c.map((v) => v / 255).map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4)).reduce((a, v, i) => a + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const out = [];
  for (const el of document.querySelectorAll('body *')) {
    const cs = getComputedStyle(el);
    if (!cs.backgroundImage.includes('gradient') || !el.innerText || !el.innerText.trim()) continue;
    if (el.closest('[aria-hidden="true"]') || el.matches(':disabled') || !el.getClientRects().length) continue;
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const stops = cs.backgroundImage.match(/rgba?\([^)]*\)/g) || [];
    const worst = Math.min(...stops.map((s) => ratio(rgb(cs.color), rgb(s))));
    if (worst < (large ? 3 : 4.5)) out.push(`gradient text ${el.className || el.tagName}: ${worst.toFixed(2)}:1 for "${el.innerText.trim().slice(0, 20)}"`);
  }
  return out;
}

// Characters that every font of their element's stack lacks, so that the
// browser draws its missing-glyph box: each drawn on a canvas and compared
// with the drawing of a code point that no font has.
function missingGlyphs() {
  const pic = (s, font) => {
    const c = document.createElement('canvas');
    c.width = c.height = 48;
    const g = c.getContext('2d');
    g.font = '32px ' + font;
    g.textBaseline = 'top';
    g.fillText(s, 4, 4);
    return g.getImageData(0, 0, 48, 48).data.join();
  };
  const byFont = new Map();
  const add = (font, text) => {
    if (!byFont.has(font)) byFont.set(font, new Set());
    for (const ch of text) if (ch.trim()) byFont.get(font).add(ch);
  };
  const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n; (n = walk.nextNode()); ) {
    const el = n.parentElement;
    const box = el && el.getBoundingClientRect();
    // Text that is read out only (a 1 px box) is never drawn.
    if (el && el.getClientRects().length && (box.width > 1 || box.height > 1)) add(getComputedStyle(el).fontFamily, n.textContent);
  }
  for (const el of document.querySelectorAll('body *')) {
    for (const pseudo of ['::before', '::after']) {
      const c = getComputedStyle(el, pseudo).content;
      if (c.startsWith('"')) add(getComputedStyle(el).fontFamily, JSON.parse(c));
    }
  }
  const out = [];
  for (const [font, chars] of byFont) {
    const none = pic('\uffff', font);
    for (const ch of chars) if (pic(ch, font) === none) out.push(`no glyph for U+${ch.codePointAt(0).toString(16).toUpperCase()} "${ch}" in ${font}`);
  }
  return out;
}

async function findings(page, where) {
  const all = [...(await axeFindings(page)), ...(await page.evaluate(gradientText)), ...(await page.evaluate(missingGlyphs))];
  return all.map((f) => `${where}: ${f}`);
}

const parsedTitle = (page) => until(page, () => document.querySelector('.item-title'));

for (const scheme of ['light', 'dark']) {
  test(`every view in the ${scheme} scheme: no serious finding, no low contrast, no missing glyph`, { skip }, async () => {
    const status = (await env.app.get('/api/status')).data;
    const w = await openPage(env.browser, env.app, { colorScheme: scheme, routes: (page) => stubs(page, status) });
    const { page } = w;
    const found = [];
    const check = async (where) => found.push(...(await findings(page, where)));

    await check('new download, nothing parsed');
    // A parse held back by the test shows the spinner in the button.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route('**/api/parse?*', async (route) => {
      await held;
      await route.continue();
    });
    await page.fill('#urlInput', VIDEO);
    await page.press('#urlInput', 'Enter');
    await until(page, () => document.querySelector('#btnParse .spin'));
    await check('new download, parsing');
    release();
    await parsedTitle(page);
    await page.click('.sw[data-extra="danmaku"]');
    await check('new download, parsed video');
    await page.$eval('#content', (c) => (c.scrollTop = 0));
    await shot(page, scheme + '-new-parsed');
    await page.fill('#urlInput', MEMBER_EPISODE);
    await page.press('#urlInput', 'Enter');
    await until(page, () => document.querySelector('.alert.warn'));
    await check('new download, preview episode');
    await page.fill('#urlInput', 'https://example.com/nothing-here');
    await page.press('#urlInput', 'Enter');
    await until(page, () => document.querySelector('.alert.err'));
    await check('new download, parse failed');

    await nav(page, 'queue');
    await until(page, () => document.querySelectorAll('.task').length === 6);
    await check('queue');
    await page.click('.task[data-id="t3"] summary');
    await check('queue, a failure\'s details open');

    for (const view of ['done', 'bangumi', 'collection', 'single']) {
      await nav(page, view);
      await check(view);
    }
    await page.click('.lrow[data-path$="recording.MKV"]');
    await check('single, file not indexed');
    await nav(page, 'bangumi');
    await page.click('.lrow[data-path$="2 旅团，启程.mp4"]');
    await check('bangumi, indexed file');

    await nav(page, 'cookie');
    await check('login');
    await page.click('#cookieTutorial > summary');
    await page.click('#cookieTutorial .guide-sub > summary');
    await check('login, guide open');
    await page.click('#btnQrStart');
    await until(page, () => document.querySelector('#qrImg'));
    await check('login, QR code');

    await nav(page, 'location');
    await check('location');
    await page.click('#btnProxyTest');
    await until(page, () => document.querySelector('#proxyResult .alert'));
    await page.click('#proxyResult summary');
    await check('location, a proxy test failed');
    await nav(page, 'about');
    await check('about');

    // A saved login the service no longer accepts: the warning in the top bar.
    status.over = { hasCookie: true, cookieSaved: true, account: { checked: true, isLogin: false, uname: '', vip: false } };
    await w.reload();
    await until(page, () => !document.querySelector('#loginLost').hidden);
    await check('a stale login');

    assert.deepEqual(found, [], found.join('\n'));
    await w.close();
  });
}

// What the focused element stands for, in the terms the walk below uses.
const focused = (page) =>
  page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    if (e.matches('.ni')) return 'nav:' + e.dataset.view;
    if (e.dataset.qn) return 'tier:' + e.dataset.qn;
    if (e.dataset.pick) return 'pick:' + e.dataset.pick;
    if (e.dataset.index) return 'part:' + e.dataset.index;
    if (e.dataset.extra) return 'extra:' + e.dataset.extra;
    if (e.dataset.codec !== undefined) return 'codec:' + e.dataset.codec;
    if (e.dataset.audio !== undefined) return 'audio:' + e.dataset.audio;
    return e.id || e.className || e.tagName;
  });

const state = (page, sel) => page.$eval(sel, (e) => e.getAttribute('aria-checked'));

test('a download driven by the keyboard alone: link, tier, parts, extras, start', { skip }, async () => {
  const expected = (await env.app.get('/api/parse?url=' + encodeURIComponent(VIDEO))).data;
  const qs = expected.qualities;
  const first = qs.findIndex((q) => !q.unavailable);
  assert.ok(first > 0 && !qs[first + 1].unavailable, 'the catalogue has a greyed tier before the first one to be had, and one after it');
  const w = await openPage(env.browser, env.app);
  const { page } = w;

  // Tab order: the way past the navigation, the navigation in its order,
  // then the link field.
  const order = [];
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused(page));
  }
  const views = ['new', 'queue', 'done', 'bangumi', 'collection', 'single', 'cookie', 'location', 'about'];
  assert.deepEqual(order, ['skip', ...views.map((v) => 'nav:' + v), 'urlInput', 'btnParse']);
  // Enter on a navigation item switches to its view; the focus stays there.
  await page.keyboard.down('Shift');
  for (let i = 0; i < 3; i++) await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.equal(await focused(page), 'nav:location');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#tbPage').textContent === '保存位置');
  assert.equal(await page.getAttribute('.ni[data-view="location"]', 'aria-current'), 'page');
  assert.equal(await page.getAttribute('.ni[data-view="new"]', 'aria-current'), null);
  await page.keyboard.down('Shift');
  for (let i = 0; i < 7; i++) await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  assert.equal(await focused(page), 'nav:new');
  await page.keyboard.press(' ');
  await until(page, () => document.querySelector('#tbPage').textContent === '新建下载');

  // The way past the navigation lands in the content; the link is typed
  // and parsed with Enter, the focus staying in the field.
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focused(page), 'skip');
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'urlInput');
  await page.keyboard.insertText(VIDEO);
  await page.keyboard.press('Enter');
  await parsedTitle(page);
  assert.equal(await focused(page), 'urlInput');
  await until(page, (t) => document.querySelector('#live').textContent === '解析完成：' + t, expected.title);

  // One tab stop for the tiers: the chosen one.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'tier:' + qs[first].qn);
  assert.equal(await state(page, `.qrow[data-qn="${qs[first].qn}"]`), 'true');
  // Up reaches the greyed tier above: focused and read out with its reason,
  // but not chosen.
  await page.keyboard.press('ArrowUp');
  const locked = `.qrow[data-qn="${qs[first - 1].qn}"]`;
  assert.equal(await focused(page), 'tier:' + qs[first - 1].qn);
  assert.equal(await page.getAttribute(locked, 'aria-disabled'), 'true');
  assert.equal(await state(page, locked), 'false');
  const reason = await page.$eval(locked, (e) => document.getElementById(e.getAttribute('aria-describedby')).textContent);
  assert.equal(reason, qs[first - 1].unavailable);
  assert.equal(await state(page, `.qrow[data-qn="${qs[first].qn}"]`), 'true');
  // Down twice: back over the first tier to the one after it, which is chosen.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  const tier = qs[first + 1];
  assert.equal(await focused(page), 'tier:' + tier.qn);
  assert.deepEqual(await page.$$eval('.qrow[aria-checked="true"]', (r) => r.map((e) => Number(e.dataset.qn))), [tier.qn]);
  assert.equal(await page.evaluate(() => selectedQN), tier.qn);
  await shot(page, 'keyboard-tier');

  // One stop for each group of codec and sound (the settings' choice), the
  // audio-only switch, the part buttons, then each part a check box: Space
  // leaves out the first.
  const stops = [];
  for (let i = 0; i < 9; i++) {
    await page.keyboard.press('Tab');
    stops.push(await focused(page));
  }
  assert.deepEqual(stops, ['codec:', 'audio:', 'swAudioOnly', 'pick:all', 'pick:none', 'pick:fresh', 'part:1', 'part:2', 'part:3']);
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await state(page, '.partRow[data-index="1"]'), 'true');
  await page.keyboard.press(' ');
  assert.equal(await state(page, '.partRow[data-index="1"]'), 'false');
  assert.equal(await focused(page), 'part:1');
  assert.match(await page.textContent('.psum'), /^已选 2 \/ 3/);

  // The danmaku switch on with Space, the cover switch left off.
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'extra:danmaku');
  await page.keyboard.press(' ');
  assert.equal(await state(page, '.sw[data-extra="danmaku"]'), 'true');
  assert.equal(await state(page, '.sw[data-extra="cover"]'), 'false');

  // On over the subtitle and cover switches to the start button in the
  // detail pane, which names what it will send.
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'extra:subtitle');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'extra:cover');
  await page.keyboard.press('Tab');
  assert.equal(await focused(page), 'btnDownload');
  assert.match(await page.textContent('#btnDownload'), /^开始下载（2 项，约 \d+ MB）$/);
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');
  await until(page, () => document.querySelectorAll('.task').length === 2);
  await until(page, () => document.querySelector('#live').textContent === '2 项已加入队列');
  const queued = (await env.app.get('/api/tasks')).data.filter((t) => t.bvid === expected.bvid && t.qn === tier.qn);
  assert.deepEqual(
    queued.map((t) => [t.title, t.wantDanmaku, t.wantCover]).sort(),
    expected.parts.slice(1).map((p) => [p.label, true, false]).sort(),
  );
  // The focus did not fall back to the start of the page.
  assert.equal(await focused(page), 'content');
  await w.close();
});

test('progress, library rows and switches carry their states; a failed task is read out', { skip }, async () => {
  let tasks = TASKS.map((t) => ({ ...t }));
  const w = await openPage(env.browser, env.app, {
    routes: async (page) => {
      await page.route(TASKS_ANSWER, (route) => route.fulfill({ json: { ok: true, data: tasks } }));
      await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: libraryFixture() } }));
    },
  });
  const { page } = w;

  await nav(page, 'queue');
  const bars = await page.$$eval('.task [role="progressbar"]', (b) =>
    b.map((e) => [e.getAttribute('aria-label'), e.getAttribute('aria-valuenow'), e.getAttribute('aria-valuemin'), e.getAttribute('aria-valuemax')]),
  );
  assert.deepEqual(
    bars,
    TASKS.map((t) => [t.title, { waiting: '0', paused: '13', running: '40', error: '2', done: '100' }[t.state], '0', '100']),
  );
  // A running task fails while another view is on screen: the live region
  // says so, with the task's reason.
  await nav(page, 'about');
  await until(page, () => taskSig !== null);
  tasks = tasks.map((t) => (t.id === 't4' ? { ...t, state: 'error', stage: '失败', err: '下载视频流失败: 连接被拒绝' } : t));
  await until(page, () => document.querySelector('#live').textContent !== '');
  assert.equal(await page.textContent('#live'), `下载失败：${TASKS.find((t) => t.id === 't4').title}：下载视频流失败: 连接被拒绝`);

  // A library row is chosen with Enter, and says it is the chosen one.
  await nav(page, 'single');
  await page.focus('.lrow[data-path$="recording.MKV"]');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('#detail').textContent.includes('外部文件'));
  assert.equal(await page.getAttribute('.lrow[data-path$="recording.MKV"]', 'aria-current'), 'true');
  assert.equal(await page.$$eval('.lrow[aria-current]', (r) => r.length), 1);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.path.endsWith('recording.MKV')), true);

  // The switches of the settings views: check boxes that Space flips.
  await nav(page, 'location');
  const before = await page.getAttribute('#swNotify', 'aria-checked');
  await page.focus('#swNotify');
  await page.keyboard.press(' ');
  await until(page, (b) => document.querySelector('#swNotify').getAttribute('aria-checked') !== b, before);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'swNotify');
  await page.keyboard.press('Enter');
  await until(page, (b) => document.querySelector('#swNotify').getAttribute('aria-checked') === b, before);
  await nav(page, 'cookie');
  assert.equal(await page.getAttribute('#lblRemember', 'role'), 'checkbox');
  assert.equal(await page.getAttribute('#lblRemember', 'aria-checked'), String(!!(await env.app.get('/api/status')).data.remember));
  await w.close();
});
