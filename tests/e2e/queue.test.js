'use strict';
// The queue's own controls against the real back end and the fake video
// service: cancel, retry, remove, open and reveal per task; the start button
// while its requests run; the batch line and the window title; the notice when
// the program goes away under the open page; the notification switch.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, startFakesvc, launchBrowser, openPage, nav, shot, until } = require('./harness');

const VIDEO = 'https://www.bilibili.com/video/BV1QdNneVETC/';
const LOST = '与 Vidarium 的连接已断开，正在重试…';
const DONE = 120000; // ms; generous bound for the fake service's small files

let svc;
let app;
let browser;
let w;
let parsed;
const noSvc = !process.env.VD_FAKESVC && 'needs the fake video service (VD_FAKESVC)';

before(async () => {
  if (noSvc) return;
  svc = await startFakesvc();
  app = await startApp({ serviceBase: svc.base });
  const r = await app.get('/api/parse?url=' + encodeURIComponent(VIDEO));
  assert.ok(r.ok, JSON.stringify(r));
  parsed = r.data;
  browser = await launchBrowser();
  w = await openPage(browser, app);
});
after(async () => {
  if (w) await w.close();
  if (browser) await browser.close();
  if (app) app.stop();
  if (svc) svc.stop();
});

// What the page posts for part `i` (0-based) of the parsed video.
// Each test asks for its own tier, so that none finds an earlier one's file.
function body(i, { qn, extras = false }) {
  const p = parsed.parts[i];
  return {
    kind: parsed.kind,
    bvid: parsed.bvid,
    epid: p.epid || 0,
    aid: p.aid,
    cid: p.cid,
    qn,
    qName: String(qn),
    title: p.label,
    subDir: parsed.collection || '',
    owner: parsed.owner || '',
    duration: p.duration,
    cover: parsed.cover || '',
    wantDanmaku: extras,
    wantCover: false,
  };
}

async function queueParts(parts, opts) {
  const ids = [];
  for (const i of parts) {
    const r = await app.post('/api/download', body(i, opts));
    assert.ok(r.ok, JSON.stringify(r));
    ids.push(r.data.id);
  }
  return ids;
}

const idle = async () => {
  const r = await app.get('/api/tasks');
  return r.ok && r.data.every((t) => t.state !== 'waiting' && t.state !== 'running');
};

async function settle() {
  for (let i = 0; i < DONE / 100; i++) {
    if (await idle()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail('the queue never ran dry');
}

async function clearAll() {
  await settle();
  await app.post('/api/tasks/clear');
}

// The action buttons of task `id` as the page shows them.
const actions = (page, id) => page.$$eval(`.task[data-id="${id}"] [data-act]`, (b) => b.map((e) => e.textContent));
const hasTask = (page, id) => page.$(`.task[data-id="${id}"]`).then((e) => e !== null);

test('start is disabled while its requests run', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page } = w;
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  await page.route('**/api/download', async (route) => {
    await held;
    await route.continue();
  });
  await nav(page, 'new');
  await page.fill('#urlInput', VIDEO);
  await page.press('#urlInput', 'Enter');
  await until(page, () => document.querySelector('.item-title'));
  await page.click('.qrow[data-qn="32"]');
  await page.click('[data-pick="none"]');
  await page.click('.partRow[data-index="1"]');
  await page.click('#btnDownload');
  await until(page, () => document.querySelector('#btnDownload').disabled);
  // A second click while the first request hangs queues nothing more.
  await page.click('#btnDownload', { force: true });
  release();
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');
  await page.unroute('**/api/download');
  const list = (await app.get('/api/tasks')).data;
  assert.equal(list.length, 1, JSON.stringify(list));
  await clearAll();
});

test('cancel, retry, remove, open and reveal act on their task', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page } = w;
  const opened = [];
  for (const p of ['**/api/openfile?*', '**/api/reveal?*']) {
    await page.route(p, (route) => {
      opened.push(new URL(route.request().url()));
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' });
    });
  }
  await svc.media({ host: '*', mode: 'throttle', rate: 2048 });
  const [first, second, third] = await queueParts([0, 1, 2], { qn: 80, extras: true });
  await nav(page, 'queue');
  await until(page, (id) => document.querySelector(`.task[data-id="${id}"].running`), first);
  await until(page, (id) => document.querySelector(`.task[data-id="${id}"] [data-act]`), third);
  assert.deepEqual(await actions(page, first), ['暂停', '取消']);
  assert.deepEqual(await actions(page, second), ['暂停', '取消', '移除']);
  await shot(page, 'queue-controls');

  await page.click(`.task[data-id="${third}"] [data-act="remove"]`);
  await until(page, (id) => !document.querySelector(`.task[data-id="${id}"]`), third);
  await page.click(`.task[data-id="${second}"] [data-act="cancel"]`);
  await until(page, (id) => !document.querySelector(`.task[data-id="${id}"]`), second);
  await page.click(`.task[data-id="${first}"] [data-act="cancel"]`);
  await until(page, (id) => document.querySelector(`.task[data-id="${id}"].error`), first);
  assert.equal(await page.textContent(`.task[data-id="${first}"] .badge`), '已取消');
  assert.equal(await page.textContent(`.task[data-id="${first}"] .terr`), '已取消');
  assert.deepEqual(await actions(page, first), ['重试', '移除']);

  await svc.media({ host: '*', mode: 'normal' });
  // Retried in place: the same card and id, never a copy beside it.
  await page.click(`.task[data-id="${first}"] [data-act="retry"]`);
  await until(page, (id) => !document.querySelector(`.task[data-id="${id}"].error`), first);
  assert.equal(await page.$$eval('.task', (t) => t.length), 1);
  await until(page, () => document.querySelector('.task.done'), undefined, DONE);
  const done = (await app.get('/api/tasks')).data.find((x) => x.state === 'done');
  assert.equal(done.id, first);
  assert.equal(await page.$$eval('.task', (t) => t.length), 1);
  assert.deepEqual(await actions(page, done.id), ['打开文件', '在文件夹中显示', '移除']);
  // The results of the extras stand under the finished task.
  const extras = await page.textContent(`.task[data-id="${done.id}"] .task-extras`);
  assert.equal(extras, done.extras.join(''));
  assert.match(extras, /^弹幕 /);

  await page.click(`.task[data-id="${done.id}"] [data-act="open"]`);
  await page.click(`.task[data-id="${done.id}"] [data-act="reveal"]`);
  await until(page, (n) => document.querySelectorAll('[data-act]:disabled').length === 0, 2);
  const file = done.saveDir + '/' + done.fileName;
  assert.deepEqual(
    opened.map((u) => [u.pathname, u.searchParams.get('path')]),
    [
      ['/api/openfile', file],
      ['/api/reveal', file],
    ],
  );

  await page.click(`.task[data-id="${done.id}"] [data-act="remove"]`);
  await until(page, () => document.querySelector('.empty-t')?.textContent === '下载队列是空的');
  assert.equal(await hasTask(page, done.id), false);
  for (const p of ['**/api/openfile?*', '**/api/reveal?*']) await page.unroute(p);
});

test('the batch shows its progress, and a lost program is announced until it answers again', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page, faults } = w;
  await nav(page, 'queue');
  assert.equal(await page.title(), 'Vidarium');
  await svc.media({ host: '*', mode: 'throttle', rate: 4096 });
  await queueParts([0, 1], { qn: 64 });
  await until(page, () => /^\(\d+%\) Vidarium$/.test(document.title));
  await until(page, () => document.querySelector('#batchHead'));
  // The estimate shows once the batch has a rate to go by.
  await until(page, () => document.querySelector('#batchHead')?.textContent.includes('预计还需'));
  const head = await page.textContent('#batchHead');
  assert.match(head, /剩余 [12] 个任务/);
  assert.match(head, /本批已下载 /);
  assert.doesNotMatch(head, /预计还需 0 秒/);
  // Half the batch is done once the first task is.
  await until(page, () => document.querySelector('.task.done'), undefined, DONE);
  await until(page, () => document.querySelector('.task.running'));
  const pct = Number((await page.title()).match(/^\((\d+)%\)/)[1]);
  assert.ok(pct >= 50 && pct < 100, await page.title());
  assert.match(await page.textContent('#batchHead'), /剩余 1 个任务/);
  await shot(page, 'queue-batch');

  const before = faults.length;
  await app.kill();
  await until(page, () => !document.querySelector('#connLost').hidden);
  assert.equal(await page.textContent('#connLost'), LOST);
  // The speed of the last answer is not shown as if it were current.
  await until(page, () => document.querySelector('.task.running .task-meta').textContent.includes('连接已断开'));
  assert.doesNotMatch(await page.textContent('.task.running .task-meta'), /\/s/);
  await shot(page, 'queue-connection-lost');

  // Meanwhile the settings change on disk: once the program answers again
  // the page shows what the restarted one says, not what it had read.
  const cfgFile = path.join(app.configDir, 'config.json');
  const cfg = JSON.parse(fs.readFileSync(cfgFile, 'utf8'));
  assert.equal(cfg.rootDir, app.rootDir);
  const moved = path.join(app.home, 'moved-root');
  fs.mkdirSync(moved);
  fs.writeFileSync(cfgFile, JSON.stringify({ ...cfg, rootDir: moved }, null, 2));

  await svc.media({ host: '*', mode: 'normal' });
  await app.restart();
  await until(page, () => document.querySelector('#connLost').hidden);
  await until(page, (d) => document.querySelector('#tbDir').textContent === d, moved);
  // What the page reported while the program was gone were the failed polls.
  const outage = faults.splice(before);
  assert.ok(outage.length > 0);
  for (const f of outage) assert.match(f, /ERR_CONNECTION_REFUSED|ERR_EMPTY_RESPONSE|ERR_CONNECTION_RESET/, f);
  await until(page, () => document.title === 'Vidarium', undefined, DONE);
  await settle();
  assert.equal(await page.$$eval('.task.running, .task.waiting', (e) => e.length), 0);
  await clearAll();
});

test('a service gone mid-transfer: the task waits, says so, and goes on in its card once the service is back', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page, faults } = w;
  await nav(page, 'queue');
  // Slow enough to be cut off half way; progress still moves.
  await svc.media({ host: '*', mode: 'throttle', rate: 1024 });
  const [id] = await queueParts([2], { qn: 32 });
  const card = `.task[data-id="${id}"]`;
  const width = () => page.$eval(card + ' .fill', (f) => parseFloat(f.style.width) || 0);
  await until(page, (s) => parseFloat(document.querySelector(s + ' .fill')?.style.width) > 0, card);
  const first = await width();
  await until(page, (s) => document.querySelector(s + ' .task-meta').textContent.includes('/s'), card);
  await until(page, ([s, w]) => parseFloat(document.querySelector(s + ' .fill').style.width) > w, [card, first]);

  svc.stop();
  await until(page, (s) => document.querySelector(s).textContent.includes('等待网络恢复…'), card, 30000);
  assert.equal(await page.getAttribute(card, 'class'), 'task running');
  assert.deepEqual(await actions(page, id), ['暂停', '取消']);
  await shot(page, 'queue-waiting-for-network');

  await svc.restart();
  await until(page, (s) => document.querySelector(s)?.classList.contains('done'), card, DONE);
  // One card for the task from start to end, and the page itself reported
  // nothing: the program, not the page, lost the service.
  assert.equal(await page.$$eval('.task', (e, i) => e.filter((x) => x.dataset.id === i).length, id), 1);
  assert.equal(await page.$$eval('.task.error', (e) => e.length), 0);
  assert.deepEqual(faults, []);
  await clearAll();
});

test('a member-only episode without a membership fails once, says why and offers no retry', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page } = w;
  const ep = (await app.get('/api/parse?url=' + encodeURIComponent('https://www.bilibili.com/bangumi/play/ep836404'))).data;
  const r = await app.post('/api/download', {
    kind: 'bangumi', bvid: '', epid: ep.epid, aid: ep.aid, cid: ep.cid, qn: 32, qName: '480P', title: ep.title, subDir: ep.collection,
  });
  assert.ok(r.ok, JSON.stringify(r));
  const id = r.data.id;
  await nav(page, 'queue');
  await until(page, (s) => document.querySelector(s)?.classList.contains('error'), `.task[data-id="${id}"]`, DONE);
  assert.deepEqual(await actions(page, id), ['移除']);
  assert.match(await page.textContent(`.task[data-id="${id}"]`), /试看片段/);
  const task = (await app.get('/api/tasks')).data.find((x) => x.id === id);
  assert.equal(task.canRetry, false);
  await app.post('/api/tasks/remove', { id });
  assert.ok(!(await app.get('/api/tasks')).data.some((x) => x.id === id));
});

test('the notification switch is saved', async (t) => {
  if (noSvc) return t.skip(noSvc);
  const { page } = w;
  await nav(page, 'location');
  assert.equal((await app.get('/api/status')).data.notifyDone, true);
  assert.match(await page.textContent('#swNotify'), /队列完成时发送桌面通知/);
  assert.ok(await page.$eval('#swNotify', (e) => e.classList.contains('on')));
  await page.click('#swNotify');
  await until(page, () => !document.querySelector('#swNotify').classList.contains('on'));
  assert.equal((await app.get('/api/status')).data.notifyDone, false);
  await page.click('#swNotify');
  await until(page, () => document.querySelector('#swNotify').classList.contains('on'));
  assert.equal((await app.get('/api/status')).data.notifyDone, true);
});
