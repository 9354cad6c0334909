'use strict';
// The whole road of a download against the real back end and the fake video
// service: queue parts, watch them finish, clear them, find them in the
// library views and fetch a missing extra. Each step is skipped while the
// endpoint it needs still answers the placeholder failure, and switches on by
// itself once that endpoint lands.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { startApp, startFakesvc, launchBrowser, openPage, nav, shot, until, NOT_YET } = require('./harness');

const VIDEO = 'https://www.bilibili.com/video/BV1QdNneVETC/';
const SINGLE = 'https://www.bilibili.com/video/BV1MU411S74a/';
const EPISODE = 'https://www.bilibili.com/bangumi/play/ep836402';

let svc;
let app;
let browser;
let w;
let mediaOk = false;
const pending = {};
const noSvc = !process.env.VD_FAKESVC && 'needs the fake video service (VD_FAKESVC)';

before(async () => {
  if (noSvc) return;
  svc = await startFakesvc();
  app = await startApp({ serviceBase: svc.base });
  // POST-only endpoints are asked with POST, or the method rule answers
  // first; an empty body queues and writes nothing once they have landed.
  for (const [p, m] of [['/api/download', 'POST'], ['/api/tasks', 'GET'], ['/api/library', 'GET'], ['/api/extras', 'POST']]) {
    pending[p] = await app.pending(p, m);
  }
  mediaOk = await fakeServesMedia();
  browser = await launchBrowser();
  w = await openPage(browser, app);
});
after(async () => {
  if (w) await w.close();
  if (browser) await browser.close();
  if (app) app.stop();
  if (svc) svc.stop();
});

// Downloads can only finish offline when the stream addresses of the fake
// service's playurl answers are served by something reachable.
async function fakeServesMedia() {
  try {
    const view = await (await fetch(svc.base + '/x/web-interface/view?bvid=BV1QdNneVETC')).json();
    const q = `avid=${view.data.aid}&cid=${view.data.cid}&qn=127&fnval=4048&fnver=0&fourk=1`;
    const play = await (await fetch(svc.base + '/x/player/playurl?' + q)).json();
    const r = await fetch(play.data.dash.video[0].baseUrl, { headers: { Range: 'bytes=0-0' }, signal: AbortSignal.timeout(5000) });
    return r.ok;
  } catch {
    return false;
  }
}

function needs(t, ...paths) {
  if (noSvc) return t.skip(noSvc), false;
  const missing = paths.filter((p) => pending[p]);
  if (missing.length) return t.skip(`${missing.join(', ')} not landed yet (answers ${NOT_YET})`), false;
  if (!mediaOk) return t.skip('the fake service does not serve the media files of its playurl answers yet'), false;
  return true;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const DONE = 120000; // ms; generous bound for the fake service's small files

async function queue(page, link, { qn, extras = [], parts } = {}) {
  await nav(page, 'new');
  await page.fill('#urlInput', link);
  await page.press('#urlInput', 'Enter');
  await until(page, () => document.querySelector('.item-title'));
  if (qn) await page.click(`.qrow[data-qn="${qn}"]`);
  if (parts) {
    await page.click('[data-pick="none"]');
    for (const i of parts) await page.click(`.partRow[data-index="${i}"]`);
  }
  for (const e of extras) {
    if (!(await page.$eval(`.sw[data-extra="${e}"]`, (s) => s.classList.contains('on')))) await page.click(`.sw[data-extra="${e}"]`);
  }
  for (const e of ['danmaku', 'subtitle', 'cover'].filter((x) => !extras.includes(x))) {
    if (await page.$eval(`.sw[data-extra="${e}"]`, (s) => s.classList.contains('on'))) await page.click(`.sw[data-extra="${e}"]`);
  }
  await page.click('#btnDownload');
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');
}

test('queue three parts, a single video and an episode, and watch them finish', async (t) => {
  if (!needs(t, '/api/download', '/api/tasks')) return;
  const { page } = w;
  await queue(page, VIDEO, { qn: 32, extras: ['danmaku', 'cover'] });
  await queue(page, SINGLE, { qn: 32, extras: ['danmaku'] });
  await queue(page, EPISODE, { qn: 32, parts: [3] });
  await until(page, () => document.querySelectorAll('.task').length === 5);
  await until(page, () => document.querySelectorAll('.task.done, .task.error').length === 5, undefined, DONE);
  const rows = await page.$$eval('.task', (ts) => ts.map((e) => [e.className, e.querySelector('.badge').textContent, e.querySelector('.task-meta').textContent]));
  for (const [cls, badge, meta] of rows) {
    assert.equal(cls, 'task done', meta);
    assert.equal(badge, '已完成');
    assert.match(meta, /格式 qn=32/);
  }
  assert.equal(await text(page, '#cntQueue'), '0');
  // What is saved is counted from the library, which the finished tasks
  // filled.
  await until(page, () => document.querySelector('#cntDone').textContent === '5');
  assert.equal(await text(page, '#tbSaved'), '已保存 5 项');
  await shot(page, 'queue-live');

  // Parsing again marks the parts as downloaded and chooses none of them.
  await nav(page, 'new');
  await page.fill('#urlInput', VIDEO);
  await page.press('#urlInput', 'Enter');
  await until(page, () => document.querySelector('.partRow'));
  assert.equal(await page.$$eval('.partRow.dl', (r) => r.length), 3);
  await page.click('[data-pick="fresh"]');
  assert.match(await text(page, '.psum'), /^已选 0 \/ 3/);
  // Each says the tier it was saved in; chosen again at another tier, the
  // page asks before it makes a second copy.
  assert.deepEqual(await page.$$eval('.partRow .mini.ok', (r) => r.map((e) => e.textContent)), Array(3).fill('已下载 480P'));
  await page.click('.qrow[data-qn="64"]');
  const tier = await text(page, '.qrow[data-qn="64"] .qname');
  await page.click('.partRow[data-index="2"]');
  await page.click('#btnDownload');
  await until(page, () => document.querySelector('#tierAsk'));
  assert.match(await text(page, '#tierAskText'), /^选中的 1 项里有 1 项已下载为 480P。/);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.keep), 'both');
  // Skipping sends nothing and stays on the view.
  await page.click('[data-keep="skip"]');
  await until(page, () => !document.querySelector('#tierAsk'));
  assert.equal(await text(page, '#tbPage'), '新建下载');
  assert.equal(await page.$$eval('.task', (t) => t.length), 0);
  await page.click('#btnDownload');
  await page.click('[data-keep="both"]');
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');
  await until(page, () => document.querySelectorAll('.task').length === 6 && document.querySelectorAll('.task.done').length === 6, undefined, DONE);
  assert.equal(await text(page, '.task .task-file'), `P2 P2 [${tier}].mp4`);

  await nav(page, 'queue');
  await page.click('#btnClearTasks');
  await until(page, () => document.querySelector('.empty-t')?.textContent === '下载队列是空的');
  // Clearing the queue leaves the files, and their count.
  await until(page, () => document.querySelector('#cntDone').textContent === '6');
  assert.equal(await text(page, '#tbSaved'), '已保存 6 项');
});

test('the library views list what was saved; filter and choose a file', async (t) => {
  if (!needs(t, '/api/download', '/api/tasks', '/api/library')) return;
  const { page } = w;
  await nav(page, 'done');
  // Five downloads and the second copy of a part at another tier.
  assert.equal(await page.$$eval('.lrow', (r) => r.length), 6);
  assert.match(await text(page, '.lib-count'), /^6 项 · /);
  await shot(page, 'library-done-live');
  for (const [view, count] of [['bangumi', 1], ['collection', 4], ['single', 1]]) {
    await nav(page, view);
    assert.equal(await page.$$eval('.lrow', (r) => r.length), count, view);
  }
  await nav(page, 'collection');
  await page.fill('#libFilter', 'P2');
  assert.equal(await page.$$eval('.lrow', (r) => r.length), 2);
  await page.click('.lrow:not([data-path*="["])');
  const detail = await text(page, '#detail');
  for (const part of ['本工具下载', 'BV1QdNneVETC', 'qn=32']) assert.ok(detail.includes(part), part);
  await page.fill('#libFilter', '');
});

test('a missing extra is fetched from the library detail', async (t) => {
  if (!needs(t, '/api/download', '/api/tasks', '/api/library', '/api/extras')) return;
  const { page, dialogs } = w;
  // The single video was saved with its danmaku but without its cover.
  await nav(page, 'single');
  await page.click('.lrow');
  // Comments keep coming, so they can always be fetched again.
  assert.deepEqual(await page.$$eval('[data-fetch]', (b) => b.map((e) => e.textContent)), ['更新弹幕', '补字幕', '补封面']);
  const path = await page.getAttribute('.lrow', 'data-path');
  const n = dialogs.length;
  await page.click('[data-fetch="cover"]');
  await dialogs.waitFor(n + 1);
  await until(page, () => document.querySelector('#detail').textContent.includes('弹幕和封面都已经有了'));
  assert.ok(fs.existsSync(path.replace(/\.mp4$/, '.cover.jpg')));
});
