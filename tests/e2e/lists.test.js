'use strict';
// Lists in the page: a favourites folder read from the fake service, chosen
// by check box, filter, all / none / invert and queued with one button; and
// a batch of 5,000 entries through the page, whose list box draws only what
// is in view and whose queue poll stays small.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { withFakeService, openPage, nav, shot, until, axeFindings } = require('./harness');

const FOLDER = '【我的收藏】 https://space.bilibili.com/686127/favlist?fid=1052622027 快来看';

const env = withFakeService();
const { skip } = env;

const text = (page, sel) => page.$eval(sel, (e) => e.textContent.trim());

async function pasteList(page, link) {
  await page.fill('#urlInput', link);
  await page.press('#urlInput', 'Enter');
  await until(page, () => document.querySelector('#listBox'));
}

// The service's spelling of an archive number (as the fake makes it).
function bvOf(aid) {
  const alphabet = 'FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf';
  const out = 'BV1000000000'.split('');
  let t = ((1n << 51n) | BigInt(aid)) ^ 23442827791579n;
  for (let i = 11; t > 0n; i--, t /= 58n) out[i] = alphabet[Number(t % 58n)];
  [out[3], out[9]] = [out[9], out[3]];
  [out[4], out[7]] = [out[7], out[4]];
  return out.join('');
}

test('a favourites folder: greyed entries, filter, all / none / invert, one start', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await pasteList(page, FOLDER);
  assert.equal(await text(page, '.item-title'), '收藏夹标题');
  const sub = await text(page, '.item-sub');
  for (const part of ['收藏者', '共 28 项', '2 项不可下载', '收藏夹']) assert.ok(sub.includes(part), sub);
  // Every entry that can be had starts chosen; the gone and the sound are greyed.
  assert.equal(await text(page, '#listSum'), '已选 25 / 27');
  assert.equal(await page.getAttribute('#lo4', 'aria-disabled'), 'true');
  assert.equal(await page.getAttribute('#lo4', 'aria-selected'), 'false');
  assert.ok((await text(page, '#lo4')).includes('已失效视频'));
  // The row says it is disabled, so the click is forced past that check.
  await page.click('#lo4', { force: true });
  assert.equal(await text(page, '#listSum'), '已选 25 / 27', 'a greyed entry cannot be chosen');

  await page.click('[data-lpick="none"]');
  assert.equal(await text(page, '#listSum'), '已选 0 / 27');
  assert.equal(await page.isDisabled('#btnBatch'), true);
  await page.fill('#listFilter', '列表视频 90011');
  assert.equal(await text(page, '#listSum'), '已选 0 / 27 · 筛选出 1 项');
  await page.click('[data-lpick="all"]');
  assert.equal(await text(page, '#listSum'), '已选 1 / 27 · 筛选出 1 项');
  await page.fill('#listFilter', '');
  await page.click('[data-lpick="invert"]');
  assert.equal(await text(page, '#listSum'), '已选 24 / 27');
  await page.click('[data-lpick="invert"]');
  assert.equal(await text(page, '#listSum'), '已选 1 / 27');
  await page.selectOption('#listTier', '80');
  await shot(page, 'new-list');
  assert.deepEqual(await axeFindings(page), [], 'the list view has no serious accessibility finding');

  await page.click('#btnBatch');
  await until(page, () => document.querySelector('#content').dataset.view === 'queue');
  await until(page, () => document.querySelector('#content').textContent.includes('已加入 1 项，跳过 0 项'));
  const tasks = (await env.app.get('/api/tasks')).data;
  assert.equal(tasks.length, 1);
  assert.equal(tasks[0].title, '列表视频 90011');
  assert.equal(tasks[0].qn, 80);
  assert.equal(tasks[0].saveDir, path.join(env.app.rootDir, '收藏夹标题'));
  await w.close();
});

test('5,000 entries: a list box of what is in view, one request, a small poll', { skip }, async () => {
  const N = 5000;
  const items = [];
  for (let i = 0; i < N; i++) {
    const aid = 900030001 + i;
    items.push({
      kind: 'video', bvid: bvOf(aid), aid, title: `列表视频 ${aid - 900000000}`, duration: 61, owner: '五千条的 UP',
      cover: '', pubdate: 1700000000, available: true, unavailable: '', downloaded: false,
    });
  }
  const answer = {
    ok: true,
    data: {
      kind: 'list', listKind: 'space', title: '五千条的 UP', owner: '五千条的 UP', total: N, truncated: false,
      saveDir: path.join(env.app.rootDir, '五千条的 UP'), items,
    },
  };
  // The worker's look-ups are held, so that the queue stays as queued.
  await env.svc.fault({ path: '/x/web-interface/view', delayMs: 120000 });
  const w = await openPage(env.browser, env.app, {
    routes: (page) => page.route(/\/api\/parse\?/, (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) })),
  });
  const { page } = w;
  await pasteList(page, 'https://space.bilibili.com/5000/video');
  assert.equal(await text(page, '#listSum'), `已选 ${N} / ${N}`);
  const drawn = await page.$$eval('#listSpace .vrow', (r) => r.length);
  assert.ok(drawn > 5 && drawn < 60, `${drawn} rows in the page`);

  // By keyboard: to the end, the last one off; the list box names it.
  await page.focus('#listBox');
  await page.keyboard.press('End');
  assert.equal(await page.getAttribute('#listBox', 'aria-activedescendant'), `lo${N - 1}`);
  await page.keyboard.press('Space');
  assert.equal(await text(page, '#listSum'), `已选 ${N - 1} / ${N}`);
  assert.equal(await page.getAttribute(`#lo${N - 1}`, 'aria-selected'), 'false');
  assert.ok((await page.$$eval('#listSpace .vrow', (r) => r.length)) < 60);

  const before = (await env.app.get('/api/tasks')).data.length;
  const batches = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/download/batch')) batches.push(JSON.parse(r.postData()).items.length);
  });
  // Every answer of the incremental list from the start on, the ones that
  // bring the batch's tasks in included, stays small.
  const sizes = [];
  page.on('response', async (r) => {
    if (r.url().includes('/api/tasks?since=')) sizes.push((await r.body()).length);
  });
  await page.click('#btnBatch');
  await until(page, () => document.querySelector('#content').textContent.includes('已加入 4999 项，跳过 0 项'), undefined, 60000);
  assert.deepEqual(batches, [N - 1], 'one request for the whole batch');
  assert.ok((await page.$$eval('.task', (t) => t.length)) <= 100, 'the queue view draws a part at a time');
  const more = await text(page, '.row.more');
  assert.ok(more.includes(`另有 ${before + N - 1 - 100} 个任务没有显示`), more);

  // Polls after the batch came in: only what changed.
  const brought = sizes.length;
  await new Promise((r) => setTimeout(r, 4000));
  assert.ok(brought > 1, `the batch came in ${brought} answers`);
  assert.ok(sizes.length >= brought + 2, `${sizes.length - brought} polls after it`);
  for (const s of sizes) assert.ok(s < 16 * 1024, `a poll answer of ${s} bytes`);
  assert.equal((await env.app.get('/api/tasks')).data.length, before + N - 1);
  await env.svc.fault({ path: '/x/web-interface/view', delayMs: 0 });
  await env.app.post('/api/queue/pause', {});
  await w.close();
});

test('a link naming a part chooses it alone; a whole season chooses none', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  const paste = async (link) => {
    await page.fill('#urlInput', link);
    await page.press('#urlInput', 'Enter');
    await until(page, () => !busy && (parsed || parseErr));
    assert.equal(await page.evaluate(() => parseErr), '', link);
  };
  await paste('https://www.bilibili.com/video/BV1QdNneVETC?p=2&share_source=copy_web');
  assert.match(await text(page, '.psum'), /^已选 1 \/ 3/);
  assert.equal(await page.getAttribute('.partRow[data-index="2"]', 'aria-checked'), 'true');
  await paste('https://www.bilibili.com/bangumi/play/ss48923');
  assert.equal(await text(page, '.item-title'), '星屑旅团 第二季');
  assert.match(await text(page, '.psum'), /^已选 0 \/ \d+$/);
  await paste('av170001');
  assert.equal(await page.inputValue('#urlInput'), 'BV17x411w7KC');
  await w.close();
});

test('a long list shows how far it has been read and can be called off', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  // 599 videos: twenty pages at the list pacing.
  await page.fill('#urlInput', 'https://space.bilibili.com/946974/video');
  await page.press('#urlInput', 'Enter');
  await until(page, () => /^已读取 \d+ \/ 599$/.test((document.querySelector('#parseProgress') || {}).textContent || ''));
  await page.click('#btnParseCancel');
  await until(page, () => !busy);
  assert.equal(await page.evaluate(() => parseErr), '解析已取消');
  await w.close();
});

test('the naming template and the list folders are set in the location view', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  const { page, dialogs } = w;
  await nav(page, 'location');
  await page.fill('#tmplInput', '{list}/{title}');
  await page.click('#btnTmplSave');
  await dialogs.waitFor(1);
  assert.match(dialogs[0].message, /^命名模板只决定文件名/);
  await page.fill('#tmplInput', '{ordinal} {title}');
  await page.click('#btnTmplSave');
  await until(page, () => status.nameTemplate === '{ordinal} {title}');
  assert.equal((await env.app.get('/api/status')).data.nameTemplate, '{ordinal} {title}');
  assert.equal(await page.getAttribute('#swListFolders', 'aria-checked'), 'true');
  await page.click('#swListFolders');
  await until(page, () => status.listFolders === false);
  assert.equal(await page.getAttribute('#swListFolders', 'aria-checked'), 'false');
  // Back as they were, for the other tests of this file.
  await env.app.post('/api/config', { nameTemplate: '', listFolders: true });
  await w.close();
});
