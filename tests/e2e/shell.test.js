'use strict';
// The frame: navigation, top bar, view switching, start-up query parameters,
// the shared formatting functions and the escaping of back-end texts.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, launchBrowser, openPage, nav, shot } = require('./harness');

let app;
let browser;
before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (app) app.stop();
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// key, top-bar title, a text the content pane shows with an empty back end
const VIEWS = [
  ['new', '新建下载', '粘贴视频 / 番剧 / 合集链接'],
  ['queue', '下载队列', '下载队列是空的'],
  ['done', '已完成', ''],
  ['bangumi', '番剧影视', ''],
  ['collection', '合集 / 多P', ''],
  ['single', '单条投稿', ''],
  ['cookie', '登录与 Cookie', '登录状态'],
  ['location', '保存位置', '下载根目录（落盘时按来源自动建子文件夹）'],
  ['about', '关于与更新', '更新检查地址'],
];

test('frame shows the status read and switches between every view', async () => {
  const w = await openPage(browser, app);
  const { page } = w;
  assert.equal(await page.title(), 'Vidarium');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  assert.equal(await text(page, '#verTag'), 'v0.2.2');
  assert.equal(await text(page, '#tbLogin'), '未登录');
  assert.equal(await text(page, '#tbSaved'), '已保存 0 项');
  assert.equal(await text(page, '#cntQueue'), '0');
  assert.equal(await text(page, '#cntDone'), '0');
  assert.equal(await text(page, '#tbDir'), app.rootDir);
  assert.equal(await page.getAttribute('#tbDir', 'title'), app.rootDir);
  assert.equal(await page.isHidden('#tbUpdate'), true);
  assert.deepEqual(
    await page.$$eval('.ni', (els) => els.map((e) => e.dataset.view)),
    VIEWS.map(([k]) => k),
  );

  for (const [key, title, shows] of VIEWS) {
    await nav(page, key);
    assert.equal(await text(page, '#tbPage'), title, key);
    assert.deepEqual(await page.$$eval('.ni.on', (els) => els.map((e) => e.dataset.view)), [key]);
    if (shows) assert.ok((await text(page, '#content')).includes(shows), `${key} shows ${shows}`);
    assert.ok((await page.$eval('#detail', (e) => e.childElementCount)) > 0, `${key} has a detail pane`);
    // Only the panes scroll, never the document.
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight), true, key);
    await shot(page, 'view-' + key);
  }
  await w.close();
});

test('start-up query picks the view; an unknown key stays on new download', async () => {
  for (const [query, title] of [
    ['?view=queue', '下载队列'],
    ['?view=about', '关于与更新'],
    ['?view=nope', '新建下载'],
    ['?view=__proto__', '新建下载'],
  ]) {
    const w = await openPage(browser, app, { query });
    await w.page.waitForFunction((t) => document.querySelector('#tbPage').textContent === t, title);
    await w.close();
  }
});

test('formatting functions', async () => {
  const w = await openPage(browser, app);
  const cases = [
    ['fmtDur(59)', '0:59'],
    ['fmtDur(3600)', '1:00:00'],
    ['fmtDur(3725)', '1:02:05'],
    ['fmtDur(0)', '—'],
    ['fmtDur(undefined)', '—'],
    ['fmtSize(1024)', '1.00 GB'],
    ['fmtSize(512)', '512 MB'],
    ['fmtSize(0)', '—'],
    ['fmtBps(1499)', '1 kbps'],
    ['fmtBps(0)', '—'],
    ['fmtBytes(1048576)', '1.0 MB'],
    ['fmtBytes(1023)', '1 KB'],
    ['fmtBytes(3 * 1073741824)', '3.00 GB'],
    ['fmtBytes(null)', '—'],
    ['fmtSizeB(1048576)', '1.0 MB'],
    ['fmtDate(0)', '—'],
    ['esc(\'<a href="x">&\\\'</a>\')', '&lt;a href=&quot;x&quot;&gt;&amp;\'&lt;/a&gt;'],
    ['esc(null)', ''],
    ['esc(0)', '0'],
  ];
  for (const [expr, want] of cases) assert.equal(await w.page.evaluate(expr), want, expr);
  // Local time, four-digit year, the other fields two digits.
  assert.match(await w.page.evaluate('fmtDate(1718694000)'), /^\d{4}-\d\d-\d\d \d\d:\d\d$/);
  await w.close();
});

test('markup in a back-end text is shown as text everywhere', async () => {
  const evil = path.join(app.home, '<b>粗体</b><img src=x onerror="window.__pwned=1">');
  const set = await app.post('/api/config', { rootDir: evil });
  assert.ok(set.ok, JSON.stringify(set));
  try {
    const w = await openPage(browser, app);
    const { page } = w;
    assert.equal(await text(page, '#tbDir'), evil);
    // The new-download detail pane, the location view and its detail pane
    // all show the root.
    assert.equal(await text(page, '#detail .path'), evil);
    await nav(page, 'location');
    assert.equal(await page.inputValue('#dirInput'), evil);
    assert.equal(await text(page, '#detail .path'), evil);
    assert.equal(await page.$$eval('#content b, #detail b, #content img, #detail img', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await w.close();
  } finally {
    assert.ok((await app.post('/api/config', { rootDir: app.rootDir })).ok);
  }
  assert.ok(fs.existsSync(evil), 'the back end created the folder');
});
