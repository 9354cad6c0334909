'use strict';
// The page at the sizes a window takes: nothing cut off or out of reach in a
// small one, a readable column in a large one; the scroll of one view not
// carried into the next; a text selection in the queue surviving its poll.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { withFakeService, openPage, nav, shot, until } = require('./harness');
const { MB, task, libraryFixture } = require('./fixtures');
// The task list, plain or incremental ("?since="): a stub answers both
// with the whole list.
const TASKS_ANSWER = /\/api\/tasks(\?.*)?$/;

const VIDEO = 'https://www.bilibili.com/video/BV1QdNneVETC/';

const env = withFakeService();
const { skip } = env;

const TASKS = [
  task(4, { state: 'waiting' }),
  task(3, { state: 'running', stage: '下载视频流', done: 96 * MB, total: 240 * MB, speed: '3.8 MB/s' }),
  task(2, { state: 'error', stage: '失败', done: 5 * MB, total: 240 * MB, err: '下载视频流失败: 连接超时（30 秒内没有收到数据）' }),
  task(1, { state: 'done', stage: '已完成', bytes: 376 * MB, qnReal: 80, extras: ['弹幕：已保存', '封面：已保存'] }),
];

async function stubs(page, state) {
  await page.route(TASKS_ANSWER, (route) => route.fulfill({ json: { ok: true, data: state.tasks } }));
  await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: libraryFixture() } }));
}

// What is cut off or out of reach on the page as it stands:
// - a box that clips its content sideways while that content is wider than
//   it (text cut with an ellipsis on purpose, whose full text is its
//   tooltip, and text fields are left out);
// - a control that, scrolled into view, still lies partly outside the window.
function cutOff() {
  const out = [];
  const name = (e) => e.id || e.dataset.view || e.className || e.tagName;
  for (const e of document.querySelectorAll('body *')) {
    const box = e.getBoundingClientRect();
    if (!e.getClientRects().length || (box.width <= 1 && box.height <= 1)) continue; // unseen, or read out only
    const cs = getComputedStyle(e);
    // A field longer than its text box scrolls inside it.
    if (cs.overflowX === 'visible' || cs.textOverflow === 'ellipsis' || e.matches('input, textarea')) continue;
    if (e.scrollWidth > e.clientWidth + 1) out.push(`${name(e)} clips ${e.scrollWidth - e.clientWidth}px sideways`);
  }
  const controls = 'button, input, textarea, a[href], summary, [role="radio"], [role="checkbox"], [role="button"]';
  for (const e of document.querySelectorAll(controls)) {
    if (!e.getClientRects().length || e.closest('.skip, details:not([open]) > :not(summary)')) continue;
    e.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const r = e.getBoundingClientRect();
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
      out.push(`${name(e)} "${e.textContent.trim().slice(0, 12)}" out of reach at ${Math.round(r.left)},${Math.round(r.top)}-${Math.round(r.right)},${Math.round(r.bottom)}`);
    }
  }
  return out;
}

// Brings the page into each main view, with content in it, and calls
// `each(name)` there.
async function everyView(page, each) {
  await page.fill('#urlInput', VIDEO);
  await page.press('#urlInput', 'Enter');
  await until(page, () => document.querySelector('.item-title'));
  await each('new');
  await nav(page, 'queue');
  await until(page, () => document.querySelectorAll('.task').length > 0);
  await each('queue');
  for (const view of ['done', 'bangumi']) {
    await nav(page, view);
    await page.click('.lrow');
    await each(view);
  }
  await nav(page, 'cookie');
  await page.click('#cookieTutorial > summary');
  await each('cookie');
  await nav(page, 'location');
  await each('location');
  await nav(page, 'about');
  await each('about');
}

test('a 900 × 600 window: nothing cut off, every control within reach', { skip }, async () => {
  const state = { tasks: TASKS };
  const w = await openPage(env.browser, env.app, { viewport: { width: 900, height: 600 }, routes: (page) => stubs(page, state) });
  const { page } = w;
  const found = [];
  await everyView(page, async (view) => {
    // Screenshots from the top, as the view opens.
    await page.evaluate(() => document.querySelectorAll('.body, #content, #detail').forEach((e) => (e.scrollTop = 0)));
    await shot(page, 'small-' + view);
    found.push(...(await page.evaluate(cutOff)).map((f) => `${view}: ${f}`));
  });
  assert.deepEqual(found, [], found.join('\n'));
  // The navigation narrowed and the detail pane went below the content.
  const box = (sel) => page.$eval(sel, (e) => e.getBoundingClientRect().toJSON());
  assert.ok((await box('.nav')).width < 212);
  assert.ok((await box('#detail')).top >= (await box('#content')).bottom - 1);

  // The start button stays in view wherever the list is scrolled to, and
  // says the same as it would in the detail pane.
  const inView = (sel) =>
    page.$eval(sel, (e) => {
      const r = e.getBoundingClientRect();
      return r.top >= 0 && r.bottom <= innerHeight && r.height > 0;
    });
  await nav(page, 'new');
  for (const at of [0, 200]) {
    await page.$eval('.body', (b, y) => (b.scrollTop = y), at);
    assert.ok(await inView('#btnDownload'), `the start button in view with the list scrolled to ${at}`);
  }
  assert.equal(await page.$$eval('#btnDownload', (b) => b.length), 1);
  assert.ok(await page.$eval('#btnDownload', (b) => !!b.closest('#content .actionbar')));
  assert.match(await page.textContent('#btnDownload'), /^开始下载（3 项，约 .+）$/);
  // A library file's details, below the list, are brought into view.
  await nav(page, 'done');
  await page.$eval('.body', (b) => (b.scrollTop = 0));
  await page.click('.lrow');
  await until(page, () => {
    const r = document.querySelector('#detail .dt-title, #detail .dt-block').getBoundingClientRect();
    return r.top >= 0 && r.top < innerHeight - 40;
  });
  await w.close();
});

test('a 1920 × 1080 window: the content keeps a readable width', { skip }, async () => {
  for (const colorScheme of ['light', 'dark']) {
    const state = { tasks: TASKS };
    const w = await openPage(env.browser, env.app, { viewport: { width: 1920, height: 1080 }, colorScheme, routes: (page) => stubs(page, state) });
    const { page } = w;
    const found = [];
    await everyView(page, async (view) => {
      if (colorScheme === 'light') await shot(page, 'large-' + view);
      found.push(...(await page.evaluate(cutOff)).map((f) => `${view}: ${f}`));
      const widest = await page.$$eval('#content > *', (els) => Math.max(...els.map((e) => e.getBoundingClientRect().width)));
      if (widest > 1100) found.push(`${view}: a block of the content is ${Math.round(widest)}px wide`);
    });
    assert.deepEqual(found, [], found.join('\n'));
    await w.close();
  }
});

test('each view opens at its top, whatever the last one was scrolled to', { skip }, async () => {
  const state = { tasks: TASKS };
  const w = await openPage(env.browser, env.app, { viewport: { width: 900, height: 600 }, routes: (page) => stubs(page, state) });
  const { page } = w;
  const scrolls = () => page.$$eval('.body, #content, #detail', (els) => els.map((e) => e.scrollTop));
  for (const [from, to] of [
    ['cookie', 'about'],
    ['about', 'location'],
    ['queue', 'done'],
  ]) {
    await nav(page, from);
    if (from === 'cookie') await page.click('#cookieTutorial > summary');
    await page.evaluate(() => document.querySelectorAll('.body, #content, #detail').forEach((e) => (e.scrollTop = e.scrollHeight)));
    assert.ok((await scrolls()).some((s) => s > 0), `${from} scrolls at all`);
    await nav(page, to);
    assert.deepEqual(await scrolls(), [0, 0, 0], `${from} → ${to}`);
  }
  await w.close();
});

test('a selection in the queue survives its poll; the list catches up once it is gone', { skip }, async () => {
  const state = { tasks: TASKS.map((t) => ({ ...t })) };
  const w = await openPage(env.browser, env.app, { routes: (page) => stubs(page, state) });
  const { page } = w;
  await nav(page, 'queue');
  await until(page, () => taskSig !== null);
  const err = '.task[data-id="t2"] .terr';
  await page.evaluate((sel) => {
    const r = document.createRange();
    r.selectNodeContents(document.querySelector(sel));
    getSelection().removeAllRanges();
    getSelection().addRange(r);
  }, err);
  const picked = await page.evaluate(() => getSelection().toString());
  assert.equal(picked, TASKS[2].err);

  // The running task moves on: several polls pass while the text is selected.
  state.tasks = state.tasks.map((t) => (t.id === 't3' ? { ...t, done: 200 * MB } : t));
  await until(page, () => tasks.some((t) => t.id === 't3' && t.done === 200 * 1048576));
  await page.waitForTimeout(2000);
  assert.equal(await page.evaluate(() => getSelection().toString()), picked);
  assert.equal(await page.evaluate((sel) => document.querySelector(sel).contains(getSelection().anchorNode), err), true);

  await page.evaluate(() => getSelection().removeAllRanges());
  await until(page, () => document.querySelector('.task[data-id="t3"] [role="progressbar"]').getAttribute('aria-valuenow') === '83');
  await w.close();
});
