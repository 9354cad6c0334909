'use strict';
// The queue and library views drawn from stubbed answers of "/api/tasks",
// "/api/library" and their actions (page.route), shaped like the back end's
// records, so that their rendering and handlers are covered whatever the
// state of those endpoints. Everything else is the real program.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startApp, startFakesvc, launchBrowser, openPage, nav, shot, until } = require('./harness');
const { MB, task, item, libraryFixture } = require('./fixtures');
// The task list, plain or incremental ("?since="): a stub answers both
// with the whole list.
const TASKS_ANSWER = /\/api\/tasks(\?.*)?$/;

let app;
let svc;
let browser;
before(async () => {
  svc = await startFakesvc();
  app = await startApp({ serviceBase: svc && svc.base });
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
  if (app) app.stop();
  if (svc) svc.stop();
});

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

// The file a finished task leaves in the library.
const fileOf = (t) => item(`${t.title} ${t.id}.mp4`, { size: t.bytes || MB });

// Serves `state.tasks` as the task list and `state.files` (at first, a file
// for each finished task) as the library; clearing drops the finished tasks
// (failed ones stay until they are removed or retried), never their files.
async function stubTasks(page, state) {
  state.files = state.files || state.tasks.filter((t) => t.state === 'done').map(fileOf);
  await page.route(TASKS_ANSWER, (route) => route.fulfill({ json: { ok: true, data: state.tasks } }));
  await page.route('**/api/library', (route) =>
    route.fulfill({ json: { ok: true, data: { groups: [], singles: state.files, total: state.files.length, root: '/r', indexed: 0 } } }),
  );
  await page.route('**/api/tasks/clear', (route) => {
    assert.equal(route.request().method(), 'POST');
    const before = state.tasks.length;
    state.tasks = state.tasks.filter((t) => t.state !== 'done');
    route.fulfill({ json: { ok: true, data: { removed: before - state.tasks.length } } });
  });
}

test('stubbed queue: states, progress, counters, poll redraw and clearing', async () => {
  const state = {
    tasks: [
      task(6, { state: 'waiting' }),
      task(5, { state: 'running', stage: '下载视频流', done: 0, total: 0 }),
      task(4, { state: 'running', stage: '下载视频流', done: 96 * MB, total: 240 * MB, speed: '3.8 MB/s' }),
      task(3, { state: 'error', stage: '失败', done: 5 * MB, total: 240 * MB, speed: '1.2 MB/s', err: '下载视频流失败: <b>403</b> Forbidden' }),
      task(2, { state: 'done', stage: '已存在，跳过', done: 382 * MB, total: 382 * MB, bytes: 382 * MB, qnReal: 80 }),
      task(1, { state: 'done', stage: '已完成', done: 376 * MB, total: 376 * MB, bytes: 376 * MB, qnReal: 80, extras: ['弹幕：已保存', '封面：已保存'] }),
    ],
  };
  const w = await openPage(browser, app, { routes: (page) => stubTasks(page, state) });
  const { page } = w;
  await until(page, () => document.querySelector('#cntQueue').textContent === '3');
  await until(page, () => document.querySelector('#cntDone').textContent === '2');
  assert.equal(await text(page, '#tbSaved'), '已保存 2 项');

  await nav(page, 'queue');
  const rows = await page.$$eval('.task', (ts) =>
    ts.map((t) => ({
      id: t.dataset.id,
      badge: t.querySelector('.badge').className + ':' + t.querySelector('.badge').textContent,
      width: t.querySelector('.fill').style.width,
      meta: Array.from(t.querySelectorAll('.task-meta > span:not(.grow):not(.task-file)')).map((s) => s.textContent),
      file: t.querySelector('.task-file').textContent,
    })),
  );
  assert.deepEqual(rows.map((r) => r.id), ['t6', 't5', 't4', 't3', 't2', 't1']);
  const want = [
    // The one waiting task is next, whatever its sequence number.
    ['badge waiting:排队中', '0%', ['队列第 1 位']],
    ['badge running:下载视频流', '0%', ['0%', '— / —']],
    ['badge running:下载视频流', '40%', ['40%', '96.0 MB / 240.0 MB', '3.8 MB/s']],
    ['badge error:失败', '2%', ['下载视频流失败: <b>403</b> Forbidden']],
    ['badge done:已存在，跳过', '100%', ['382.0 MB', '格式 qn=80']],
    ['badge done:已完成', '100%', ['376.0 MB', '格式 qn=80']],
  ];
  rows.forEach((r, i) => assert.deepEqual([r.badge, r.width, r.meta], want[i], r.id));
  assert.equal(rows[5].file, '01 第1集.mp4');
  assert.equal(await page.$$eval('.task b', (b) => b.length), 0, 'the error text is not markup');
  await shot(page, 'queue');

  // The poll redraws when a task moves, and counts follow.
  // The first tick of the poll only takes note of the list.
  await until(page, () => taskSig !== null);
  state.tasks[2] = { ...state.tasks[2], done: 240 * MB, total: 240 * MB };
  state.tasks[1] = { ...state.tasks[1], state: 'done', stage: '已完成', bytes: 300 * MB, qnReal: 64 };
  state.files = [...state.files, fileOf(state.tasks[1])];
  await until(page, () => document.querySelector('.task[data-id="t4"] .fill').style.width === '100%');
  await until(page, () => document.querySelector('#cntDone').textContent === '3');
  assert.equal(await text(page, '#cntQueue'), '2');
  // A task whose done exceeds its total shows 100 %, and what arrived as
  // the whole.
  state.tasks[2] = { ...state.tasks[2], done: 250 * MB };
  await until(page, () => document.querySelector('.task[data-id="t4"] .task-meta').textContent.includes('250.0 MB / 250.0 MB'));
  assert.equal(await page.$eval('.task[data-id="t4"] .fill', (f) => f.style.width), '100%');

  await page.click('#btnClearTasks');
  await until(page, () => document.querySelectorAll('.task').length === 3);
  assert.deepEqual(await page.$$eval('.task', (ts) => ts.map((t) => t.dataset.id)), ['t6', 't4', 't3']);
  // The finished tasks are gone from the queue, their files are not: what is
  // saved is counted from the library, as the 已完成 view lists it.
  assert.equal(await text(page, '#cntDone'), '3');
  assert.equal(await text(page, '#tbSaved'), '已保存 3 项');
  await nav(page, 'done');
  assert.equal(await page.$$eval('.lrow', (r) => r.length), 3);
  assert.equal(await text(page, '.lib-count'), '3 项 · 1.03 GB');
  await nav(page, 'queue');

  state.tasks = [];
  await until(page, () => document.querySelector('.empty-t')?.textContent === '下载队列是空的');
  assert.equal(await page.$('#btnClearTasks'), null);
  await w.close();
});

test('stubbed queue: the poll leaves other views alone', async () => {
  const state = { tasks: [task(1, { state: 'running', stage: '下载视频流', done: 1 * MB, total: 10 * MB })] };
  const w = await openPage(browser, app, { routes: (page) => stubTasks(page, state) });
  const { page } = w;
  await until(page, () => document.querySelector('#cntQueue').textContent === '1');
  await nav(page, 'location');
  await page.fill('#dirInput', 'typed but not saved');
  state.tasks = [{ ...state.tasks[0], state: 'done', stage: '已完成', done: 10 * MB, bytes: 10 * MB, qnReal: 80 }];
  state.files = [fileOf(state.tasks[0])];
  await until(page, () => document.querySelector('#cntDone').textContent === '1');
  assert.equal(await page.inputValue('#dirInput'), 'typed but not saved');
  await w.close();
});

test('stubbed queueing: one request per chosen part, then the queue view', { skip: !process.env.VD_FAKESVC && 'needs the fake video service (VD_FAKESVC)' }, async () => {
  const parsed = (await app.get('/api/parse?url=BV1QdNneVETC')).data;
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  const sent = [];
  let refuse = () => false;
  await page.route('**/api/download', (route) => {
    const body = route.request().postDataJSON();
    sent.push(body);
    if (refuse(body)) return route.fulfill({ json: { ok: false, error: '缺少 aid/cid，请先解析链接' } });
    route.fulfill({ json: { ok: true, data: task(sent.length, { title: body.title }) } });
  });
  await page.fill('#urlInput', 'BV1QdNneVETC');
  await page.click('#btnParse');
  await until(page, () => document.querySelector('.item-title'));
  await page.click('.qrow[data-qn="32"]');
  await page.click('.sw[data-extra="cover"]');
  await page.click('#btnDownload');
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');
  assert.deepEqual(
    sent,
    parsed.parts.map((p) => ({
      kind: 'video',
      bvid: parsed.bvid,
      epid: 0,
      aid: parsed.aid,
      cid: p.cid,
      qn: 32,
      qName: '480P',
      title: p.label,
      subDir: parsed.collection,
      owner: parsed.owner,
      duration: p.duration,
      cover: parsed.cover,
      desc: parsed.desc,
      pubdate: parsed.pubdate,
      wantDanmaku: false,
      wantSubtitle: false,
      wantCover: true,
      codec: '',
      audio: '',
      audioOnly: false,
    })),
  );

  // Some refused: an alert with the counts, still on to the queue.
  await nav(page, 'new');
  sent.length = 0;
  refuse = (b) => b.cid === parsed.parts[1].cid;
  await page.click('#btnDownload');
  await dialogs.waitFor(1);
  assert.equal(dialogs[0].message, '2 项已加入队列，1 项失败。\n最后一条错误：缺少 aid/cid，请先解析链接');
  await until(page, () => document.querySelector('#tbPage').textContent === '下载队列');

  // All refused: the error in place of the result.
  await nav(page, 'new');
  refuse = () => true;
  await page.click('#btnDownload');
  await until(page, () => document.querySelector('.alert.err'));
  assert.equal(await text(page, '.alert.err .at'), '加入队列失败：缺少 aid/cid，请先解析链接');
  await w.close();
});

test('stubbed library: the four views, filter, choice, opening and fetching extras', async () => {
  let lib = libraryFixture();
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  const extrasSent = [];
  await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: lib } }));
  await page.route('**/api/reveal?*', (route) => route.fulfill({ json: { ok: false, error: '文件不存在（可能已被移动或删除）' } }));
  await page.route('**/api/openfile?*', (route) => route.fulfill({ json: { ok: false, error: '' } }));
  await page.route('**/api/extras', (route) => {
    const body = route.request().postDataJSON();
    extrasSent.push(body);
    lib = libraryFixture();
    lib.groups[0].items[1].hasCover = true;
    route.fulfill({ json: { ok: true, data: { results: ['封面：已保存'] } } });
  });
  const names = () => page.$$eval('#content .lr-name', (n) => n.map((e) => e.textContent));

  // Every file, newest first.
  await nav(page, 'done');
  assert.deepEqual(await names(), [
    '一分钟看懂：网页视频为什么音画分离.mp4',
    'P2 P2.mp4',
    'P1 第一集：拆解与清洁.mp4',
    '2 旅团，启程.mp4',
    '1 星屑降落的夜晚.mp4',
    '<i>home</i> recording.MKV',
  ]);
  assert.equal(await text(page, '.lib-count'), `6 项 · ${((lib.totalMb * MB) / 1073741824).toFixed(2)} GB`);
  assert.equal(await page.$$eval('#content i', (e) => e.length), 0);
  await shot(page, 'library-done');

  // One filter for all views, case-insensitive, typed without losing focus.
  await page.click('#libFilter');
  await page.keyboard.type('p');
  await page.keyboard.type('1');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'libFilter');
  assert.deepEqual(await names(), ['P1 第一集：拆解与清洁.mp4']);
  await page.fill('#libFilter', '');
  await page.keyboard.press('End');

  const cases = [
    ['bangumi', ['1 星屑降落的夜晚.mp4', '2 旅团，启程.mp4'], '2 项 · 600.0 MB'],
    ['collection', ['P1 第一集：拆解与清洁.mp4', 'P2 P2.mp4'], '2 项 · 600.0 MB'],
    ['single', ['一分钟看懂：网页视频为什么音画分离.mp4', '<i>home</i> recording.MKV'], null],
  ];
  for (const [view, want, groupLine] of cases) {
    await nav(page, view);
    assert.deepEqual(await names(), want, view);
    if (groupLine) assert.equal(await text(page, '.lg-n'), groupLine);
    await shot(page, 'library-' + view);
  }

  // An unindexed file: no fetching, the warning instead.
  await page.click('.lrow[data-path$="recording.MKV"]');
  assert.ok((await text(page, '#detail')).includes('外部文件'));
  assert.ok((await text(page, '#detail .alert.warn .at')).startsWith('这个文件不在索引里'));
  assert.equal(await page.$('[data-fetch]'), null);
  await page.click('#btnLibReveal');
  await dialogs.waitFor(1);
  assert.equal(dialogs[0].message, '文件不存在（可能已被移动或删除）');
  await page.click('#btnLibOpen');
  await dialogs.waitFor(2);
  assert.equal(dialogs[1].message, '打开失败');

  // A file with both extras, then one missing its cover.
  await nav(page, 'bangumi');
  await page.click('.lrow[data-path$="1 星屑降落的夜晚.mp4"]');
  assert.ok((await text(page, '#detail')).includes('弹幕和封面都已经有了'));
  await page.click('.lrow[data-path$="2 旅团，启程.mp4"]');
  const detail = await text(page, '#detail');
  for (const part of ['本工具下载', '星屑旅团 第二季', 'qn=80', '23:40']) assert.ok(detail.includes(part), part + ' in ' + detail);
  assert.deepEqual(await page.$$eval('[data-fetch]', (b) => b.map((e) => e.textContent)), ['更新弹幕', '补字幕', '补封面']);
  await shot(page, 'library-detail');
  await page.click('[data-fetch="cover"]');
  await dialogs.waitFor(3);
  assert.equal(dialogs[2].message, '封面：已保存');
  assert.deepEqual(extrasSent, [{ path: lib.groups[0].items[1].path, wantDanmaku: false, wantSubtitle: false, wantCover: true }]);
  await until(page, () => document.querySelector('#detail').textContent.includes('弹幕和封面都已经有了'));
  await w.close();
});

test('stubbed library: subtitle languages listed, the AI-made ones marked', async () => {
  const lib = libraryFixture();
  Object.assign(lib.groups[0].items[1], { hasSubtitle: true, subtitles: ['ai-zh', 'zh-Hans'] });
  const w = await openPage(browser, app);
  const { page } = w;
  await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: lib } }));
  await nav(page, 'bangumi');
  await page.click('.lrow[data-path$="2 旅团，启程.mp4"]');
  const row = '.lrow[data-path$="2 旅团，启程.mp4"]';
  assert.ok((await text(page, row)).includes('字幕'));
  assert.equal(await page.$$eval(`${row} .mini.ai`, (e) => e.length), 1);
  const subtitles = await page.$$eval('#detail .kv', (rows) => rows.find((r) => r.querySelector('.k').textContent === '字幕')?.querySelector('.v').textContent);
  assert.equal(subtitles, 'ai-zh AI、zh-Hans');
  // Subtitles there: none to fetch.
  assert.deepEqual(await page.$$eval('[data-fetch]', (b) => b.map((e) => e.textContent)), ['更新弹幕', '补封面']);
  await w.close();
});

test('stubbed library: empty scans and filters that match nothing', async () => {
  const empty = { groups: null, singles: null, total: 0, totalMb: 0, root: '/r', indexed: 0 };
  const w = await openPage(browser, app);
  const { page } = w;
  let lib = empty;
  await page.route('**/api/library', (route) => route.fulfill({ json: { ok: true, data: lib } }));
  for (const [view, title] of [
    ['done', '下载目录还是空的'],
    ['bangumi', '没有识别到番剧'],
    ['collection', '没有识别到合集'],
    ['single', '没有单条投稿'],
  ]) {
    await nav(page, view);
    assert.equal(await text(page, '.empty-t'), title, view);
  }
  lib = libraryFixture();
  await nav(page, 'done');
  await page.fill('#libFilter', 'NO SUCH');
  for (const view of ['done', 'bangumi', 'collection', 'single']) {
    await nav(page, view);
    assert.equal(await page.inputValue('#libFilter'), 'NO SUCH', view);
    assert.equal(await page.$$eval('.lrow', (r) => r.length), 0, view);
  }
  await w.close();
});

test('stubbed update: a newer version is announced and linked only to a web address', async () => {
  const real = (await app.get('/api/status')).data;
  for (const [url, linked] of [
    ['https://example.org/vidarium/download', true],
    ['javascript:alert(1)', false],
  ]) {
    const update = { version: '0.3.0<b>', url, notes: '修复番剧解析 <i>x</i>' };
    const w = await openPage(browser, app, {
      routes: (page) =>
        page.route('**/api/status', (route) => route.fulfill({ json: { ok: true, data: { ...real, updateTried: true, update } } })),
    });
    const { page } = w;
    await until(page, () => !document.querySelector('#tbUpdate').hidden);
    assert.equal(await text(page, '#tbUpdate'), '↑ 有新版本 v0.3.0<b>');
    await page.click('#tbUpdate');
    await until(page, () => document.querySelector('#tbPage').textContent === '关于与更新');
    const block = await text(page, '#content .alert.ok .at');
    assert.ok(block.startsWith('有新版本 v0.3.0<b>修复番剧解析 <i>x</i>'), block);
    const links = await page.$$eval('#content .alert.ok a', (a) => a.map((e) => [e.getAttribute('href'), e.rel, e.target]));
    assert.deepEqual(links, linked ? [[url, 'noopener noreferrer', '_blank']] : []);
    if (linked) await shot(page, 'about-update');
    await w.close();
  }
});

// The incremental task list as the back end keeps it: each change bumps the
// revision, and a poll "?since=N" gets only the tasks changed after N, and
// the waiting order when it moved after N.
function taskLog(tasks) {
  const log = { rev: 1, tasks: tasks.map((t) => ({ ...t, rev: 1 })), order: null, orderRev: 0 };
  log.change = (id, fields) => {
    log.rev++;
    log.tasks = log.tasks.map((t) => (t.id === id ? { ...t, ...fields, rev: log.rev } : t));
  };
  log.reorder = (ids) => {
    log.rev++;
    log.order = ids;
    log.orderRev = log.rev;
  };
  log.answer = (route) => {
    const since = Number(new URL(route.request().url()).searchParams.get('since') || 0);
    const full = since === 0;
    const data = { revision: log.rev, full, tasks: full ? log.tasks : log.tasks.filter((t) => t.rev > since), removed: [] };
    if (log.order && log.orderRev > since) data.order = log.order;
    route.fulfill({ json: { ok: true, data } });
  };
  return log;
}

const taskActions = (page, id) => page.$$eval(`.task[data-id="${id}"] [data-act]`, (b) => b.map((x) => x.textContent));
const taskMeta = (page, id) => page.$eval(`.task[data-id="${id}"] .task-meta`, (m) => Array.from(m.querySelectorAll(':scope > span:not(.grow):not(.task-file)')).map((s) => s.textContent));

test('stubbed errors: the sentence first, the whole text under 详情, no retry where trying again cannot help', async () => {
  const RAW = '取视频信息失败: 啥都木有 (code=-404)';
  const HINT = '找不到这个视频（可能已删除或链接有误）';
  const log = taskLog([
    task(4, { state: 'running', stage: '下载视频流', done: 1 * MB, total: 10 * MB }),
    task(3, { state: 'error', stage: '失败', err: RAW, hint: HINT, canRetry: false }),
    task(2, { state: 'error', stage: '失败', err: '下载视频流失败: 网络请求失败: 连接超时', hint: '连不上视频服务，请检查网络后重试', canRetry: true }),
    task(1, { state: 'error', stage: '已取消', err: '已取消', canRetry: true }),
  ]);
  const w = await openPage(browser, app, {
    routes: async (page) => {
      await page.route(TASKS_ANSWER, log.answer);
      await page.route('**/api/tasks/retry', (route) =>
        route.fulfill({ json: { ok: false, error: '重试失败: 任务的分段文件不可读 (EACCES)', hint: '没法接着下载，请移除后重新加入' } }),
      );
      await page.route('**/api/parse?*', (route) => route.fulfill({ json: { ok: false, error: RAW, hint: HINT } }));
    },
  });
  const { page, dialogs } = w;
  await nav(page, 'queue');
  // Each failed task: its sentence, the raw text folded behind 详情 (none
  // when there is no more to say), and a retry only where it can help.
  const cases = [
    ['t3', HINT, RAW, ['移除']],
    ['t2', '连不上视频服务，请检查网络后重试', '下载视频流失败: 网络请求失败: 连接超时', ['重试', '移除']],
    ['t1', '已取消', null, ['重试', '移除']],
  ];
  for (const [id, said, raw, acts] of cases) {
    assert.equal(await text(page, `.task[data-id="${id}"] .terr`), said, id);
    const folded = await page.$(`.task[data-id="${id}"] details`);
    if (raw === null) {
      assert.equal(folded, null, id);
    } else {
      assert.equal(await folded.evaluate((d) => d.open), false, id);
      assert.equal(await folded.$eval('summary', (s) => s.textContent), '详情');
      assert.equal(await folded.$eval('div', (d) => d.textContent), raw, id);
      assert.equal(await page.isVisible(`.task[data-id="${id}"] details div`), false, id);
    }
    assert.deepEqual(await taskActions(page, id), acts, id);
  }
  // Opened by the keyboard, and kept open while the poll redraws the card.
  await page.focus('.task[data-id="t3"] summary');
  await page.keyboard.press('Enter');
  await until(page, () => document.querySelector('.task[data-id="t3"] details').open);
  await page.focus('#btnClearTasks');
  log.change('t3', { stage: '失败（已核对）' });
  await until(page, () => document.querySelector('.task[data-id="t3"] .badge').textContent === '失败（已核对）');
  assert.equal(await page.$eval('.task[data-id="t3"] details', (d) => d.open), true);
  assert.equal(await page.isVisible('.task[data-id="t3"] details div'), true);

  // A refused action: the sentence, then the raw text, in the dialog.
  await page.click('.task[data-id="t2"] [data-act="retry"]');
  await dialogs.waitFor(1);
  assert.equal(dialogs[0].message, '没法接着下载，请移除后重新加入\n\n详情：重试失败: 任务的分段文件不可读 (EACCES)');

  // A failure that happens while another view is open is read out by its sentence.
  await nav(page, 'location');
  log.change('t4', { state: 'error', stage: '失败', err: RAW, hint: HINT, canRetry: false });
  await until(page, (h) => document.querySelector('#live').textContent.includes(h), HINT);
  assert.equal(await text(page, '#live'), '下载失败：' + log.tasks[0].title + '：' + HINT);

  // A parse error: the sentence, the raw text under 详情, the link kept.
  await nav(page, 'new');
  await page.fill('#urlInput', 'BV1xx411c7XZ');
  await page.click('#btnParse');
  await until(page, () => document.querySelector('.alert.err'));
  assert.equal(await text(page, '.alert.err .ehint'), HINT);
  assert.equal(await text(page, '.alert.err details div'), RAW);
  assert.equal(await page.inputValue('#urlInput'), 'BV1xx411c7XZ');
  await page.click('.alert.err summary');
  assert.equal(await page.isVisible('.alert.err details div'), true);
  await shot(page, 'error-detail');
  await w.close();
});

test('stubbed queue control: pause and resume per task and for the queue, places from the order, retry on the same card', async () => {
  const log = taskLog([
    task(5, { state: 'error', stage: '失败', err: '下载视频流失败: 连接被重置', canRetry: true }),
    task(4, { state: 'paused', stage: '已暂停', done: 30 * MB, total: 100 * MB }),
    task(3, { state: 'waiting', position: 2 }),
    task(2, { state: 'waiting', position: 1 }),
    task(1, { state: 'running', stage: '下载视频流', done: 50 * MB, total: 100 * MB, speed: '2.0 MB/s' }),
  ]);
  let queue = { paused: false, reason: '', until: 0 };
  const posted = [];
  const w = await openPage(browser, app, {
    routes: async (page) => {
      await page.route(TASKS_ANSWER, log.answer);
      await page.route('**/api/queue', (route) => route.fulfill({ json: { ok: true, data: queue } }));
      for (const act of ['pause', 'resume', 'retry']) {
        await page.route('**/api/tasks/' + act, (route) => {
          const { id } = route.request().postDataJSON();
          posted.push([act, id]);
          if (act === 'pause') log.change(id, { state: 'paused', stage: '已暂停', speed: '' });
          if (act === 'resume') log.change(id, { state: 'waiting', stage: '排队中', position: 3 });
          // Retried in place: the same id, behind the waiting ones.
          if (act === 'retry') log.change(id, { state: 'waiting', stage: '排队中', err: '', position: 3 });
          route.fulfill({ json: { ok: true, data: null } });
        });
      }
      for (const act of ['pause', 'resume']) {
        await page.route('**/api/queue/' + act, (route) => {
          posted.push(['queue', act]);
          queue = act === 'pause' ? { paused: true, reason: '已手动暂停', until: 0 } : { paused: false, reason: '', until: 0 };
          if (act === 'pause') log.change('t1', { state: 'paused', stage: '已暂停', speed: '' });
          else log.change('t1', { state: 'running', stage: '下载视频流', speed: '2.0 MB/s' });
          route.fulfill({ json: { ok: true, data: queue } });
        });
      }
    },
  });
  const { page } = w;
  await nav(page, 'queue');
  assert.deepEqual(await taskActions(page, 't1'), ['暂停', '取消']);
  assert.deepEqual(await taskActions(page, 't2'), ['暂停', '取消', '移除']);
  assert.deepEqual(await taskActions(page, 't4'), ['继续', '取消']);
  assert.equal(await text(page, '.task[data-id="t4"] .badge'), '已暂停');
  assert.deepEqual(await taskMeta(page, 't4'), ['30%', '30.0 MB / 100.0 MB']);
  // Places count the waiting tasks ahead, not the sequence numbers.
  assert.deepEqual(await taskMeta(page, 't2'), ['队列第 1 位']);
  assert.deepEqual(await taskMeta(page, 't3'), ['队列第 2 位']);

  // The order alone moves the places of tasks that are not sent again.
  await until(page, () => taskSig !== null);
  log.reorder(['t3', 't2']);
  await until(page, () => document.querySelector('.task[data-id="t3"] .task-meta').textContent.includes('队列第 1 位'));
  assert.deepEqual(await taskMeta(page, 't2'), ['队列第 2 位']);

  // Pause the running task, resume the paused one.
  await page.click('.task[data-id="t1"] [data-act="pause"]');
  await until(page, () => document.querySelector('.task[data-id="t1"].paused'));
  assert.deepEqual(await taskActions(page, 't1'), ['继续', '取消']);
  assert.deepEqual(await taskMeta(page, 't1'), ['50%', '50.0 MB / 100.0 MB'], 'a paused task shows no speed');
  await page.click('.task[data-id="t4"] [data-act="resume"]');
  await until(page, () => document.querySelector('.task[data-id="t4"].waiting'));
  assert.deepEqual(await taskMeta(page, 't4'), ['队列第 3 位']);

  // Retry: the same card goes back to waiting; no second card appears.
  await page.click('.task[data-id="t5"] [data-act="retry"]');
  await until(page, () => document.querySelector('.task[data-id="t5"].waiting'));
  assert.equal(await page.$$eval('.task', (t) => t.length), 5);
  assert.deepEqual(await taskActions(page, 't5'), ['暂停', '取消', '移除']);
  assert.deepEqual(posted, [['pause', 't1'], ['resume', 't4'], ['retry', 't5']]);

  // The whole queue: the running task stops too, and goes on again.
  log.change('t1', { state: 'running', stage: '下载视频流', speed: '2.0 MB/s' });
  await until(page, () => document.querySelector('.task[data-id="t1"].running'));
  await page.click('#btnQueuePause');
  await until(page, () => document.querySelector('#btnQueuePause').textContent === '继续队列');
  await until(page, () => document.querySelector('.task[data-id="t1"].paused'));
  assert.match(await text(page, '.alert.warn .at'), /^已手动暂停。正在下载的任务也已停下（已下载的部分保留）/);
  await shot(page, 'queue-paused');
  await page.click('#btnQueuePause');
  await until(page, () => document.querySelector('#btnQueuePause').textContent === '暂停队列');
  await until(page, () => document.querySelector('.task[data-id="t1"].running'));
  assert.equal(await page.$('.alert.warn'), null);
  assert.deepEqual(posted.slice(3), [['queue', 'pause'], ['queue', 'resume']]);

  // Held by the service's throttling: the reason and when it goes on by
  // itself; the user may go on at once.
  queue = { paused: true, reason: '服务暂时限制了访问（风控），队列暂停 1 分钟', until: Math.floor(Date.now() / 1000) + 60 };
  log.change('t1', { state: 'waiting', stage: '服务暂时限制了访问（风控），队列暂停 1 分钟', speed: '' });
  await until(page, () => document.querySelector('#btnQueuePause').textContent === '继续队列', undefined, 10000);
  assert.match(await text(page, '.alert.warn .at'), /^服务暂时限制了访问（风控），队列暂停 1 分钟，约 \d\d:\d\d(:\d\d)? 自动继续。/);
  await page.click('#btnQueuePause');
  await until(page, () => document.querySelector('#btnQueuePause').textContent === '暂停队列');
  assert.deepEqual(posted.slice(5), [['queue', 'resume']]);
  await w.close();
});

test('stubbed queue: failed tasks counted once on the queue entry and in the title, from any view; progress and estimate stay honest', async () => {
  const log = taskLog([
    task(3, { state: 'waiting', position: 1 }),
    task(2, { state: 'running', stage: '下载视频流', done: 10 * MB, total: 100 * MB }),
    task(1, { state: 'done', stage: '已完成', done: 5 * MB, total: 5 * MB, bytes: 5 * MB, qnReal: 80 }),
  ]);
  const w = await openPage(browser, app, { routes: (page) => page.route(TASKS_ANSWER, log.answer) });
  const { page } = w;
  await until(page, () => /^\(\d+%\) Vidarium$/.test(document.title));
  assert.equal(await page.isHidden('#cntFailed'), true);
  await nav(page, 'location');
  log.change('t3', { state: 'error', stage: '失败', err: '取流失败: 没有可用的流', canRetry: true });
  await until(page, () => !document.querySelector('#cntFailed').hidden);
  assert.equal(await text(page, '#cntFailed'), '失败 1');
  assert.equal(await page.$eval('.ni[data-view="queue"]', (b) => b.textContent), '下载队列1失败 1');
  assert.equal(await page.$eval('#cntFailed', (b) => getComputedStyle(b).backgroundColor), 'rgb(194, 42, 76)');
  await until(page, () => /^\(1 失败\) \(\d+%\) Vidarium$/.test(document.title));
  await shot(page, 'failed-badge');
  // A notice under the top bar, until the queue is looked at.
  assert.equal(await page.isVisible('#failNotice'), true);
  assert.equal(await text(page, '#failNoticeText'), '1 个任务下载失败，原因写在任务里。');
  await page.click('#btnSeeFailed');
  await until(page, () => document.querySelector('#content').dataset.view === 'queue');
  assert.equal(await page.isHidden('#failNotice'), true);
  assert.equal(await page.isVisible('#cntFailed'), true, 'the count stays while the task does');
  await nav(page, 'location');
  assert.equal(await page.isHidden('#failNotice'), true, 'a failure already seen raises no notice');

  // Progress above its total is shown at the total; a second left with
  // bytes to go shows no estimate rather than "0 秒".
  await nav(page, 'queue');
  log.change('t2', { done: 120 * MB });
  await until(page, () => document.querySelector('.task[data-id="t2"] .task-meta').textContent.includes('120.0 MB / 120.0 MB'));
  assert.deepEqual(await taskMeta(page, 't2'), ['100%', '120.0 MB / 120.0 MB']);
  log.change('t2', { done: 200 * MB, total: 200 * MB + 1000 });
  await until(page, () => document.querySelector('.task[data-id="t2"] .task-meta').textContent.includes('200.0 MB'));
  log.change('t2', { done: 200 * MB + 999, total: 200 * MB + 1000 });
  await until(page, () => document.querySelector('#batchHead').textContent.includes('200.0 MB'));
  assert.doesNotMatch(await text(page, '#batchHead'), /预计还需|0 秒/);

  // Streams chosen below the tier picked: the line says so while it runs.
  log.change('t2', { qn: 116, qName: '1080P60', qnReal: 80 });
  await until(page, () => document.querySelector('.task[data-id="t2"] .task-meta').textContent.includes('将以较低档位保存'));
  assert.match(await text(page, '.task[data-id="t2"] .task-meta'), /将以较低档位保存（qn=80，所选 1080P60）/);

  // Done and failed: the title keeps the failure until it is removed.
  log.change('t2', { state: 'done', stage: '已完成', bytes: 200 * MB, qnReal: 80 });
  await until(page, () => document.title === '(1 失败) Vidarium');
  log.rev++;
  log.tasks = log.tasks.filter((t) => t.id !== 't3');
  await w.reload();
  await until(page, () => document.title === 'Vidarium');
  assert.equal(await page.isHidden('#cntFailed'), true);
  await w.close();
});

test('stubbed login: the membership named, a login gone stale warned in the top bar, "已记住" only for a cookie on disk', async () => {
  // The real status with the login fields of each case laid over it.
  let over = {};
  const w = await openPage(browser, app, {
    routes: (page) =>
      page.route('**/api/status', async (route) => {
        const real = await (await route.fetch()).json();
        route.fulfill({ json: { ...real, data: { ...real.data, ...over } } });
      }),
  });
  const { page } = w;
  const cases = [
    // fields, top bar, login view's heading, the stale-login warning shown
    [{ hasCookie: true, remember: true, cookieSaved: true, account: { checked: true, isLogin: true, uname: '会员甲', vip: true } }, '已登录 · 已记住', '已登录（大会员）', false],
    [{ hasCookie: true, remember: true, cookieSaved: false, account: { checked: true, isLogin: true, uname: '路人乙', vip: false } }, '已登录', '已登录（普通用户，会员档位不可用）', false],
    [{ hasCookie: true, remember: false, cookieSaved: false, account: { checked: false, isLogin: false, uname: '', vip: false } }, '已登录', '已登录', false],
    [{ hasCookie: true, remember: true, cookieSaved: true, account: { checked: true, isLogin: false, uname: '', vip: false } }, 'Cookie 无效或已过期', 'Cookie 无效或已过期', true],
    [{ hasCookie: false, remember: false, cookieSaved: false, account: null }, '未登录', '匿名，画质限制在 480P / 720P', false],
  ];
  for (const [fields, top, head, stale] of cases) {
    over = fields;
    await w.reload();
    await until(page, () => document.querySelector('#content').childElementCount > 0);
    const label = JSON.stringify(fields);
    assert.equal(await text(page, '#tbLogin'), top, label);
    assert.equal(await page.isVisible('#loginLost'), stale, label);
    await nav(page, 'cookie');
    assert.equal(await text(page, '#loginHead .ph .sub'), head, label);
    assert.equal((await text(page, '#loginHead')).includes('可获取全部画质档位'), !!(fields.account && fields.account.vip), label);
    if (fields.account && fields.account.vip) {
      // A member offered no member tier: the login has lapsed, and the
      // tier list says so rather than "需要大会员".
      await nav(page, 'new');
      await page.fill('#urlInput', 'BV1QdNneVETC');
      await page.click('#btnParse');
      await until(page, () => document.querySelector('.qrow[data-qn="116"]'));
      assert.equal(await text(page, '#q116t'), '大会员档位没有给出：登录可能已失效，请重新登录');
      assert.equal(await text(page, '#q80t'), '');
      assert.equal(await page.isVisible('#loginLost'), true, 'the top bar warns too');
      assert.match(await text(page, '#loginLost'), /^大会员档位没有给出：登录可能已失效，请重新登录。/);
    }
    if (stale) {
      await nav(page, 'queue');
      assert.match(await text(page, '#loginLost'), /^登录已失效：.*请重新登录。/);
      await shot(page, 'login-stale');
      await page.click('#btnLoginAgain');
      await until(page, () => document.querySelector('#content').dataset.view === 'cookie');
    }
  }
  await w.close();
});

test('stubbed proxy: 测试 says what happened without saving, 保存 shows the address as stored', async () => {
  let stored = '';
  const tried = [];
  let answer = null;
  const w = await openPage(browser, app, {
    routes: async (page) => {
      await page.route('**/api/status', async (route) => {
        const real = await (await route.fetch()).json();
        route.fulfill({ json: { ...real, data: { ...real.data, proxy: stored } } });
      });
      await page.route('**/api/proxy/test', async (route) => {
        tried.push(route.request().postDataJSON());
        await new Promise((r) => setTimeout(r, 300));
        route.fulfill({ json: answer });
      });
      await page.route('**/api/config', async (route) => {
        const body = route.request().postDataJSON();
        if (!('proxy' in body)) return route.fallback();
        // Stored with the password masked, as the status gives it.
        stored = body.proxy.trim().replace(/:[^:@/]*@/, ':***@');
        route.fulfill({ json: { ok: true, data: {} } });
      });
    },
  });
  const { page } = w;
  await nav(page, 'location');
  assert.equal(await page.inputValue('#proxyInput'), '');
  const cases = [
    [{ ok: false, error: '代理不可用: 网络请求失败: 连接被拒绝（对方没有在这个端口上提供服务）: Couldn\'t connect', hint: '连不上这个代理，请检查地址和端口' }, 'err', '连不上这个代理，请检查地址和端口', '代理不可用: 网络请求失败: 连接被拒绝（对方没有在这个端口上提供服务）: Couldn\'t connect'],
    [{ ok: false, error: '不支持的代理类型「ftp」（只支持 http://、https://、socks5h://）' }, 'err', '不支持的代理类型「ftp」（只支持 http://、https://、socks5h://）', null],
    [{ ok: true, data: { message: '代理可用：连上了视频服务（35 毫秒）' } }, 'ok', '代理可用：连上了视频服务（35 毫秒）', null],
  ];
  for (const [reply, kind, said, raw] of cases) {
    answer = reply;
    await page.fill('#proxyInput', 'socks5h://127.0.0.1:1080');
    await page.click('#btnProxyTest');
    assert.equal(await page.isDisabled('#btnProxyTest'), true, 'disabled while the test runs');
    await until(page, () => document.querySelector('#proxyResult .alert') && !document.querySelector('#btnProxyTest').disabled);
    const got = await page.$eval('#proxyResult .alert', (a) => [a.classList.contains('ok') ? 'ok' : 'err', (a.querySelector('.ehint') || a.querySelector('.at')).textContent]);
    assert.deepEqual(got, [kind, said]);
    if (raw) assert.equal(await text(page, '#proxyResult details div'), raw);
    else assert.equal(await page.$('#proxyResult details'), null);
    assert.equal(await text(page, '#btnProxyTest'), '测试');
  }
  assert.deepEqual(tried, Array(3).fill({ proxy: 'socks5h://127.0.0.1:1080' }));
  assert.equal(stored, '', 'trying saved nothing');

  await page.fill('#proxyInput', ' http://alice:pw@127.0.0.1:3128 ');
  await page.click('#btnProxySave');
  await until(page, () => document.querySelector('#proxyInput').value === 'http://alice:***@127.0.0.1:3128');
  assert.equal(await page.$eval('#proxyResult', (r) => r.childElementCount), 0);
  await w.close();
});
