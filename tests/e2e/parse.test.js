'use strict';
// Pasting links and reading what the back end found, against the fake video
// service: tiers, parts, extras switches and the errors of a failed parse.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withFakeService, openPage, shot, until } = require('./harness');

const VIDEO = 'https://www.bilibili.com/video/BV1QdNneVETC/';
const EPISODE = 'https://www.bilibili.com/bangumi/play/ep836401';
const MEMBER_EPISODE = 'https://www.bilibili.com/bangumi/play/ep836404';
const CATALOGUE = path.join(__dirname, '..', 'fakesvc', 'catalogue');

const env = withFakeService();
const { skip } = env;

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const texts = (page, sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.trim()));
const parsedTitle = (page) => until(page, () => document.querySelector('.item-title'));

async function paste(page, link) {
  await page.fill('#urlInput', link);
  await page.press('#urlInput', 'Enter');
  await parsedTitle(page);
}

test('a pasted video link: metadata, tier choice, part choice and extras', { skip }, async () => {
  const expected = (await env.app.get('/api/parse?url=' + encodeURIComponent(VIDEO))).data;
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await paste(page, VIDEO);

  assert.equal(await text(page, '.item-title'), expected.title);
  const sub = await text(page, '.item-sub');
  for (const part of [expected.owner, '1:02:47', '共 3 个分P', '投稿']) assert.ok(sub.includes(part), sub);
  assert.equal(await page.inputValue('#urlInput'), expected.bvid);
  assert.equal(await page.getAttribute('.thumb img', 'referrerpolicy'), 'no-referrer');

  // Tiers in the order received; the first one without a reason is chosen.
  const qs = expected.qualities;
  assert.deepEqual(await page.$$eval('.qrow', (r) => r.map((e) => Number(e.dataset.qn))), qs.map((q) => q.qn));
  const firstOk = qs.find((q) => !q.unavailable);
  assert.deepEqual(await page.$$eval('.qrow.on', (r) => r.map((e) => Number(e.dataset.qn))), [firstOk.qn]);
  const locked = qs.find((q) => q.unavailable);
  assert.equal(await text(page, `.qrow[data-qn="${locked.qn}"] .qtip`), locked.unavailable);
  // The row says it is disabled, so the click is forced past that check.
  await page.click(`.qrow[data-qn="${locked.qn}"]`, { force: true });
  assert.deepEqual(await page.$$eval('.qrow.on', (r) => r.map((e) => Number(e.dataset.qn))), [firstOk.qn]);

  const q720 = qs.find((q) => q.qn === 64);
  await page.click('.qrow[data-qn="64"]');
  const detail = await text(page, '#detail');
  for (const part of ['720P', '1280×720', `${Math.round(q720.videoBps / 1000)} kbps`, `${q720.estimateMb} MB`, expected.saveDir]) {
    assert.ok(detail.includes(part), `detail shows ${part}`);
  }

  // Parts: every page chosen; the batch estimate of all parts is the tier's.
  assert.equal((await texts(page, '.partRow')).length, 3);
  assert.equal(await text(page, '.psum'), `已选 3 / 3 · 1:02:47 · ≈ ${q720.estimateMb} MB`);
  assert.equal(await page.getAttribute('.partRow[data-index="2"] .pt', 'title'), '将保存为：' + expected.parts[1].label + '.mp4');
  await page.click('[data-pick="none"]');
  assert.equal(await text(page, '.psum'), '已选 0 / 3');
  await page.click('.partRow[data-index="2"]');
  assert.match(await text(page, '.psum'), /^已选 1 \/ 3 · 16:27 · ≈ \d+ MB$/);
  await page.click('[data-pick="all"]');
  assert.match(await text(page, '.psum'), /^已选 3 \/ 3/);

  // The extras switches start off and keep their state across parses.
  assert.equal(await page.$$eval('.sw.on', (e) => e.length), 0);
  await page.click('.sw[data-extra="danmaku"]');
  await page.click('.sw[data-extra="cover"]');
  await paste(page, VIDEO);
  assert.deepEqual(await page.$$eval('.sw.on', (e) => e.map((x) => x.dataset.extra)), ['danmaku', 'cover']);
  // Subtitles are offered, and say how they are chosen and checked.
  assert.equal(await text(page, '.sw[data-extra="subtitle"]'), '字幕');
  await page.click('.sw[data-extra="subtitle"]');
  assert.deepEqual(await page.$$eval('.sw.on', (e) => e.map((x) => x.dataset.extra)), ['danmaku', 'subtitle', 'cover']);
  const notes = await texts(page, '.note');
  assert.ok(notes.some((n) => n.includes('zh-Hans、zh-CN') && n.includes('对不上的会跳过')), notes.join(' | '));
  await page.click('.sw[data-extra="subtitle"]');
  assert.equal(await page.isEnabled('#btnDownload'), true);
  await shot(page, 'new-parsed');

  // The start button names what it will send, following the choice.
  await page.click('.qrow[data-qn="64"]');
  assert.equal(await text(page, '#btnDownload'), `开始下载（3 项，约 ${q720.estimateMb} MB）`);
  await page.click('.partRow[data-index="1"]');
  const twoMb = Math.round((q720.estimateMb * (expected.parts[1].duration + expected.parts[2].duration)) / expected.duration);
  assert.equal(await text(page, '#btnDownload'), `开始下载（2 项，约 ${twoMb} MB）`);
  assert.match(await text(page, '.psum'), new RegExp(`≈ ${twoMb} MB$`));

  // Nothing chosen: the button is off with the reason beside it, and the
  // parsed result stays.
  await page.click('[data-pick="none"]');
  assert.equal(await page.isDisabled('#btnDownload'), true);
  assert.equal(await text(page, '#btnDownload'), '开始下载');
  assert.equal(await text(page, '#startWhy'), '没有选中任何条目');
  assert.equal(await page.getAttribute('#btnDownload', 'aria-describedby'), 'startWhy');
  await page.click('#btnDownload', { force: true });
  assert.equal(await text(page, '.item-title'), expected.title);
  assert.equal(await page.$('.alert.err'), null);
  await page.click('.partRow[data-index="3"]');
  assert.equal(await page.isEnabled('#btnDownload'), true);
  assert.equal(await page.$('#startWhy'), null);
  await w.close();
});

test('a series batch is the sum of the chosen episodes\' own estimates', { skip }, async () => {
  const expected = (await env.app.get('/api/parse?url=' + encodeURIComponent(EPISODE))).data;
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  await paste(page, EPISODE);
  await page.click('[data-pick="all"]');
  const q = expected.qualities.find((x) => !x.unavailable); // the tier chosen at first
  // The tier's figure is for the episode parsed; every other episode at the
  // same rate for its own length.
  const perSecond = q.estimateMb / expected.duration;
  const sum = expected.parts.reduce((a, x) => a + perSecond * x.duration, 0);
  assert.ok(expected.parts.length > 1 && sum > q.estimateMb * 1.5, 'the season holds several episodes');
  const want = sum >= 1024 ? (sum / 1024).toFixed(2) + ' GB' : Math.round(sum) + ' MB';
  assert.equal(await text(page, '#btnDownload'), `开始下载（${expected.parts.length} 项，约 ${want}）`);
  assert.match(await text(page, '.psum'), new RegExp(`≈ ${want}$`));
  await w.close();
});

test('a series episode opened through "?url=": trailers and member-only episodes left out, only-not-downloaded', { skip }, async () => {
  const w = await openPage(env.browser, env.app, { query: '?url=' + encodeURIComponent(EPISODE) });
  const { page } = w;
  await parsedTitle(page);
  assert.equal(await page.inputValue('#urlInput'), 'ep836401');
  assert.ok((await text(page, '.item-sub')).includes('番剧'));
  const rows = await page.$$eval('.partRow', (r) =>
    r.map((e) => ({ no: e.querySelector('.pno').textContent, on: e.classList.contains('on'), tag: e.querySelector('.tag')?.textContent })),
  );
  assert.deepEqual(rows.map((r) => r.no), ['—', '1', '2', '3', '4']);
  // Without a membership the member-only episode would come as a preview:
  // not chosen, and it says why.
  assert.deepEqual(rows.map((r) => r.on), [false, true, true, true, false], 'neither the trailer nor the member-only episode is chosen');
  assert.equal(rows[0].tag, '预告');
  assert.equal(await text(page, '.partRow[data-index="5"] .mini.warn'), '需要大会员');
  assert.match(await page.getAttribute('.partRow[data-index="5"] .mini.warn', 'title'), /只有大会员能看完整版/);
  await page.click('[data-pick="all"]');
  assert.match(await text(page, '.psum'), /^已选 5 \/ 5/);
  await page.click('[data-pick="fresh"]');
  assert.match(await text(page, '.psum'), /^已选 3 \/ 5/);
  await page.click('.partRow[data-index="1"]');
  assert.match(await text(page, '.psum'), /^已选 4 \/ 5/);
  await w.close();
});

test('a preview-only episode carries the preview warning', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  await paste(w.page, MEMBER_EPISODE);
  assert.match(await text(w.page, '.alert.warn .at'), /^这是试看片段 — 接口返回的是 .+ 的预览，完整剧集需要大会员登录。$/);
  await w.close();
});

test('a failed parse shows the back end message and keeps the typed link', { skip }, async () => {
  const w = await openPage(env.browser, env.app);
  const { page } = w;
  for (const link of ['https://example.com/nothing-here', 'BV1xx411c7XZ', ' BV1QdNneVETX ']) {
    const want = await env.app.get('/api/parse?url=' + encodeURIComponent(link));
    assert.equal(want.ok, false, link);
    await page.fill('#urlInput', link);
    await page.click('#btnParse');
    await until(page, () => document.querySelector('.alert.err'));
    // The plain sentence first; the whole text under 详情 when there is one.
    if (want.hint) {
      assert.equal(await text(page, '.alert.err .ehint'), want.hint, link);
      assert.equal(await text(page, '.alert.err details summary'), '详情', link);
      assert.equal(await text(page, '.alert.err details div'), want.error, link);
    } else {
      assert.equal(await text(page, '.alert.err .at'), want.error, link);
    }
    assert.equal(await page.inputValue('#urlInput'), link);
    assert.equal(await page.$('.item-title'), null);
  }
  await w.close();
});

test('a title the service marked up is shown plain; any other markup as text', { skip }, async () => {
  const evil = '<b>粗体</b><img src=x onerror="window.__pwned=1">';
  const view = JSON.parse(fs.readFileSync(path.join(CATALOGUE, 'view.json'), 'utf8'));
  view.data.title = evil + '标题';
  view.data.owner.name = evil + 'UP';
  view.data.pages[0].part = evil + '分P';
  await env.svc.fault({ path: '/x/web-interface/view', status: 200, body: JSON.stringify(view) });
  try {
    const w = await openPage(env.browser, env.app);
    const { page } = w;
    await paste(page, VIDEO);
    // The service's own emphasis goes; a tag it never uses stays as text.
    const plain = '粗体<img src=x onerror="window.__pwned=1">';
    assert.equal(await text(page, '.item-title'), plain + '标题');
    assert.equal(await text(page, '.item-sub .owner'), evil + 'UP');
    assert.equal(await text(page, '.partRow[data-index="1"] .pt'), plain + '分P');
    assert.equal(await text(page, '#detail .dt-title'), plain + '标题');
    assert.equal(await page.getAttribute('.partRow[data-index="1"] .pt', 'title'), `将保存为：P1 ${plain}分P.mp4`);
    assert.equal(await page.$$eval('#content img', (e) => e.filter((i) => !i.closest('.thumb')).length), 0);
    assert.equal(await page.$$eval('.item-title b, .partRow b, #detail .dt-title b', (e) => e.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await w.close();
  } finally {
    await env.svc.reset();
  }
});

test('a parse waiting on the service is called off from the page', { skip }, async () => {
  // Held far past the client's limit: only the call-off ends it.
  await env.svc.fault({ path: '/x/web-interface/view', delayMs: 120000 });
  try {
    const w = await openPage(env.browser, env.app);
    const { page } = w;
    await page.fill('#urlInput', VIDEO);
    await page.press('#urlInput', 'Enter');
    await until(page, () => document.querySelector('#btnParseCancel'));
    await page.click('#btnParseCancel');
    await until(page, () => document.querySelector('.alert.err'));
    assert.equal(await text(page, '.alert.err .at'), '解析已取消');
    assert.equal(await page.isEnabled('#btnParse'), true);
    assert.equal(await page.inputValue('#urlInput'), VIDEO);
    await w.close();
  } finally {
    await env.svc.reset();
  }
});
