'use strict';
// The views of "数据与设置": login cookie, download root and update address.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startApp, startFakesvc, launchBrowser, openPage, nav, until } = require('./harness');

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
const waitText = (page, sel, want) =>
  until(page, ([s, t]) => document.querySelector(s)?.textContent === t, [sel, want]);
const kv = (page, key) =>
  page.$$eval('#content .kv', (rows, k) => rows.find((r) => r.querySelector('.k').textContent === k)?.querySelector('.v').textContent, key);
// The storage alert is the last alert of the login view.
const storage = (page) => page.$$eval('#content > .alert', (a) => a[a.length - 1].className + ' ' + a[a.length - 1].textContent);
const keyring = process.env.VD_TEST_KEYRING === '1';

test('login: apply a cookie, remember it, forget it and log out', async () => {
  const secret = 'e2e-secret-' + Date.now();
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  await nav(page, 'cookie');
  assert.equal(await page.isDisabled('#btnCookieClear'), true);
  assert.ok((await text(page, '#content')).includes('当前没有任何凭据，「退出登录」无需操作。'));
  assert.equal(await page.$eval('#cookieTutorial', (d) => d.open), false);
  await page.click('#cookieTutorial > summary');
  assert.equal(await page.$eval('#cookieTutorial', (d) => d.open), true);
  // Linux words: the desktop keyring, never the Windows service.
  const guide = await text(page, '#content');
  assert.ok(guide.includes('勾选后，Cookie 用 桌面密钥环（Secret Service）里的密钥 加密写到本机'), guide);
  assert.ok(guide.includes('它们可以从同一个桌面密钥环里取出密钥把它解开。'), guide);
  assert.doesNotMatch(guide, /DPAPI|Windows/);

  // Remember off: in memory only.
  assert.equal(await page.$eval('#lblRemember .box', (b) => b.classList.contains('on')), false);
  await page.fill('#cookieBox', '  ' + secret + '  ');
  await page.click('#btnCookieSave');
  await waitText(page, '#tbLogin', '已登录');
  assert.equal(await kv(page, '内存'), '已设置（关掉程序即消失）');
  assert.equal(await kv(page, '磁盘'), '— 无');
  assert.match(await storage(page), /info.*当前不落盘：Cookie 只存在内存里/);
  assert.equal(await page.isEnabled('#btnCookieClear'), true);

  // Remember on: written encrypted when a keyring is there to hold the key.
  await page.click('#lblRemember');
  // "已记住" only once the cookie really is on disk.
  if (!keyring) await dialogs.waitFor(1);
  await waitText(page, '#tbLogin', keyring ? '已登录 · 已记住' : '已登录');
  if (keyring) {
    // A failed encryption shows as an alert; it says why the file is missing.
    assert.equal(await kv(page, '磁盘'), '有加密保存的文件', 'dialogs: ' + JSON.stringify(dialogs));
    assert.match(await storage(page), /ok.*🔒已用 桌面密钥环（Secret Service）里的密钥 加密保存到磁盘。密文只有本机当前用户的桌面密钥环能解开/);
    assert.ok(fs.existsSync(path.join(app.configDir, 'cookie.bin')));
  } else {
    assert.match(dialogs.at(-1).message, /^设置已保存，但凭证加密失败: /);
    assert.match(await storage(page), /warn.*已开启「记住登录」，但磁盘上还没有凭据/);
  }

  // Log out with the confirmation accepted.
  const before = dialogs.length;
  await page.click('#btnCookieClear');
  await waitText(page, '#tbLogin', '未登录');
  await dialogs.waitFor(before + 2);
  await page.waitForFunction(() => document.querySelector('#btnCookieClear').disabled);
  const asked = dialogs.slice(before);
  assert.equal(asked[0].type, 'confirm');
  assert.ok(asked[0].message.startsWith('确定要退出登录吗？\n\n· 清空内存里的 Cookie'));
  assert.ok(asked[0].message.endsWith('\n\n之后需要重新粘贴 Cookie 才能解锁 1080P 以上画质。'));
  assert.equal(asked[0].message.includes('· 删除磁盘上加密保存的凭据'), keyring);
  assert.equal(asked[1].message, keyring ? '已退出登录，磁盘上的加密凭据也已删除。' : '已退出登录。');
  assert.equal(fs.existsSync(path.join(app.configDir, 'cookie.bin')), false);
  // Remember stays on with nothing stored yet.
  assert.match(await storage(page), /warn.*已开启「记住登录」，但磁盘上还没有凭据/);

  // A refused confirmation changes nothing.
  await page.fill('#cookieBox', secret);
  await page.click('#btnCookieSave');
  await waitText(page, '#tbLogin', keyring ? '已登录 · 已记住' : '已登录');
  dialogs.answers.push(false);
  const n = dialogs.length;
  await page.click('#btnCookieClear');
  await dialogs.waitFor(n + 1);
  assert.equal(dialogs.at(-1).type, 'confirm');
  assert.equal((await app.get('/api/status')).data.hasCookie, true);

  // Remember off again deletes the file; the cookie stays in memory.
  await page.click('#lblRemember');
  await waitText(page, '#tbLogin', '已登录');
  assert.match(await storage(page), /info.*不落盘/);
  assert.equal(fs.existsSync(path.join(app.configDir, 'cookie.bin')), false);

  // The cookie itself never appears on the page.
  assert.equal((await page.content()).includes(secret), false);
  assert.equal((await page.inputValue('#cookieBox')), '');

  // An empty box applied logs out without asking.
  const m = dialogs.length;
  await page.click('#btnCookieSave');
  await waitText(page, '#tbLogin', '未登录');
  assert.equal(dialogs.length, m);
  await w.close();
});

test('save location: a new root is created and shown; a blank or relative one is refused', async () => {
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  await nav(page, 'location');
  // The naming rules in this system's separator.
  assert.ok((await text(page, '#content')).includes('番剧\u3000→\u3000<根目录>/剧名/集名.mp4'));
  assert.ok((await text(page, '#detail')).includes('视频标题/分P名.mp4'));
  assert.doesNotMatch((await text(page, '#content')) + (await text(page, '#detail')), /\\/);
  const fresh = path.join(app.home, 'elsewhere', '新的 目录');
  await page.fill('#dirInput', '  ' + fresh + '  ');
  await page.click('#btnDirSave');
  await waitText(page, '#tbDir', fresh);
  assert.equal(await page.inputValue('#dirInput'), fresh);
  assert.ok(fs.statSync(fresh).isDirectory());

  await page.fill('#dirInput', '   ');
  const n = dialogs.length;
  await page.click('#btnDirSave');
  await dialogs.waitFor(n + 1);
  assert.equal(dialogs.at(-1).message, '保存目录不能为空');
  // A relative root would land wherever the program was started from.
  await page.fill('#dirInput', 'Downloads/相对');
  await page.click('#btnDirSave');
  await dialogs.waitFor(n + 2);
  assert.equal(dialogs.at(-1).message, '保存目录必须是完整路径（相对路径和「~」会落到程序启动时所在的文件夹里）: Downloads/相对');
  assert.equal(await text(page, '#tbDir'), fresh);
  assert.equal((await app.get('/api/status')).data.rootDir, fresh);
  assert.ok((await app.post('/api/config', { rootDir: app.rootDir })).ok);
  await w.close();
});

test('save location: the files beside a video, saved and refused out of bounds', async () => {
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  await nav(page, 'location');
  assert.equal(await page.inputValue('#langsInput'), 'zh-Hans, zh-CN, zh-Hant, ai-zh, en');
  const on = (sel) => page.$eval(sel, (e) => e.getAttribute('aria-checked'));
  assert.deepEqual([await on('#swFmtXml'), await on('#swFmtAss'), await on('#swEmbedTags'), await on('#swWriteNfo')], ['true', 'false', 'true', 'false']);
  // A saved change draws the view again; the next step waits for that.
  const saved = async (sel) => {
    await page.$eval('#langsInput', (e) => (e.dataset.stale = '1'));
    await page.click(sel);
    await until(page, () => !document.querySelector('#langsInput').dataset.stale);
  };

  await page.fill('#langsInput', 'en，zh-Hans  ai-zh');
  await saved('#btnLangsSave');
  assert.equal(await page.inputValue('#langsInput'), 'en, zh-Hans, ai-zh');
  await saved('#swFmtAss');
  await saved('#swWriteNfo');
  await saved('[data-overflow="wait"]');
  await page.fill('#scrollInput', '10');
  await saved('#btnAssSave');
  assert.deepEqual([await on('#swFmtAss'), await on('#swWriteNfo'), await on('[data-overflow="wait"]')], ['true', 'true', 'true']);
  assert.equal(await page.inputValue('#scrollInput'), '10');
  let st = (await app.get('/api/status')).data;
  assert.deepEqual(st.subtitleLangs, ['en', 'zh-Hans', 'ai-zh']);
  assert.deepEqual(st.danmakuFormats, ['xml', 'ass']);
  assert.equal(st.writeNfo, true);
  assert.equal(st.danmakuOverflow, 'wait');
  assert.equal(st.danmakuScrollTime, 10);

  // Out of bounds: refused with the bounds, nothing changed.
  const n = dialogs.length;
  await page.fill('#opacityInput', '0');
  await page.click('#btnAssSave');
  await dialogs.waitFor(n + 1);
  assert.equal(dialogs.at(-1).message, '弹幕的不透明度要在 0.1 到 1 之间');
  await page.fill('#langsInput', '../zh');
  await page.click('#btnLangsSave');
  await dialogs.waitFor(n + 2);
  assert.match(dialogs.at(-1).message, /^字幕语言无效: \.\.\/zh/);
  st = (await app.get('/api/status')).data;
  assert.equal(st.danmakuOpacity, 0.8);
  assert.deepEqual(st.subtitleLangs, ['en', 'zh-Hans', 'ai-zh']);
  assert.ok((await app.post('/api/config', {
    subtitleLangs: ['zh-Hans', 'zh-CN', 'zh-Hant', 'ai-zh', 'en'], danmakuFormats: ['xml'], writeNfo: false,
    danmakuOverflow: 'drop', danmakuScrollTime: 8,
  })).ok);
  await w.close();
});

test('save location: "选择…" takes the folder chosen in the desktop\'s chooser', async () => {
  const w = await openPage(browser, app);
  const { page, dialogs } = w;
  await nav(page, 'location');
  // Without a display the program cannot show a chooser, and says so.
  await page.click('#btnDirPick');
  await dialogs.waitFor(1);
  assert.equal(dialogs.at(-1).message, '无法打开文件夹选择框: 没有图形显示（DISPLAY 和 WAYLAND_DISPLAY 都未设置）');
  assert.equal(await page.isEnabled('#btnDirPick'), true);

  // The chooser's answers, as the program gives them from a desktop.
  const picked = path.join(app.home, 'picked', '选的 目录');
  let answer = { ok: true, data: { path: '', cancelled: true } };
  await page.route('**/api/choosedir', (route) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(answer) }));
  const before = await text(page, '#tbDir');
  await page.click('#btnDirPick');
  await until(page, () => !document.querySelector('#btnDirPick').disabled);
  assert.equal(await text(page, '#tbDir'), before, 'a cancelled choice changes nothing');
  answer = { ok: true, data: { path: picked, cancelled: false } };
  await page.click('#btnDirPick');
  await waitText(page, '#tbDir', picked);
  assert.equal(await page.inputValue('#dirInput'), picked);
  assert.equal((await app.get('/api/status')).data.rootDir, picked, 'the chosen folder is saved');
  assert.ok(fs.statSync(picked).isDirectory());
  assert.equal(dialogs.length, 1);
  assert.ok((await app.post('/api/config', { rootDir: app.rootDir })).ok);
  await w.close();
});

test('save location: a proxy is tried with 测试, refused when it is no proxy address, saved with its password masked', async () => {
  // A program of its own over the fake service, so that a proxy that works
  // has a service to reach.
  const svc = await startFakesvc();
  assert.ok(svc, 'needs the fake video service (VD_FAKESVC)');
  const own = await startApp({ serviceBase: svc.base });
  try {
    const w = await openPage(browser, own);
    const { page, dialogs } = w;
    await nav(page, 'location');
    assert.equal(await page.inputValue('#proxyInput'), '');
    const result = async () => {
      await until(page, () => document.querySelector('#proxyResult .alert') && !document.querySelector('#btnProxyTest').disabled);
      return page.$eval('#proxyResult .alert', (a) => [a.classList.contains('ok') ? 'ok' : 'err', a.querySelector('.at').textContent]);
    };
    const tryProxy = async (text) => {
      await page.fill('#proxyInput', text);
      await page.$eval('#proxyResult', (r) => { r.innerHTML = ''; });
      await page.click('#btnProxyTest');
      return result();
    };

    // Nothing listens at the proxy's port: the failure in words.
    const [kind, said] = await tryProxy('http://127.0.0.1:9');
    assert.equal(kind, 'err');
    assert.match(said, /^代理不可用: 网络请求失败: 连接被拒绝（对方没有在这个端口上提供服务）: /);
    // Without a proxy the fake service answers.
    const [k1, s1] = await tryProxy('none');
    assert.equal(k1, 'ok');
    assert.match(s1, /^不使用代理：直接连上了视频服务（\d+ 毫秒）$/);
    assert.equal(await page.textContent('#btnProxyTest'), '测试');
    // Trying saved nothing.
    assert.equal((await own.get('/api/status')).data.proxy, '');

    // What is no proxy is refused, and the field keeps what was typed.
    await page.fill('#proxyInput', 'ftp://127.0.0.1:21');
    const n = dialogs.length;
    await page.click('#btnProxySave');
    await dialogs.waitFor(n + 1);
    assert.equal(dialogs.at(-1).message, '不支持的代理类型「ftp」（只支持 http://、https://、socks5h://）');
    assert.equal((await own.get('/api/status')).data.proxy, '');

    // Saved with a password: shown masked, kept encrypted or for this run.
    const secret = 'e2e-proxy-pw-' + Date.now();
    await page.fill('#proxyInput', `  http://alice:${secret}@127.0.0.1:9/ `);
    await page.click('#btnProxySave');
    const masked = 'http://alice:***@127.0.0.1:9';
    await until(page, (m) => document.querySelector('#proxyInput').value === m, masked);
    const st = (await own.get('/api/status')).data;
    assert.equal(st.proxy, masked);
    assert.equal(st.proxyPasswordSaved, keyring);
    if (!keyring) {
      await dialogs.waitFor(n + 2);
      assert.match(dialogs.at(-1).message, /^设置已保存，但代理密码加密失败（只在本次运行中使用）: /);
    }
    assert.equal(fs.existsSync(path.join(own.configDir, 'proxy.bin')), keyring);
    assert.equal((await page.content()).includes(secret), false);
    const config = fs.readFileSync(path.join(own.configDir, 'config.json'), 'utf8');
    assert.ok(config.includes('"proxy": "http://alice@127.0.0.1:9"'), config);
    assert.equal(config.includes(secret), false);
    // The masked text tried as it stands uses the stored password.
    const [k2, s2] = await tryProxy(masked);
    assert.equal(k2, 'err');
    assert.match(s2, /^代理不可用: 网络请求失败: 连接被拒绝（/);

    // Back to the system's setting: the encrypted password goes too.
    await page.fill('#proxyInput', '');
    await page.click('#btnProxySave');
    await until(page, () => document.querySelector('#proxyInput').value === '' && document.querySelector('#proxyResult').childElementCount === 0);
    assert.equal((await own.get('/api/status')).data.proxy, '');
    assert.equal(fs.existsSync(path.join(own.configDir, 'proxy.bin')), false);
    await w.close();
  } finally {
    own.stop();
    svc.stop();
  }
});

test('about: update address saved, turned off and restored', async () => {
  const w = await openPage(browser, app);
  const { page } = w;
  await nav(page, 'about');
  const st = (await app.get('/api/status')).data;
  assert.equal(await kv(page, '当前版本'), 'v' + st.version);
  assert.equal(await kv(page, '配置文件'), st.configPath);
  assert.equal(await page.inputValue('#updInput'), st.updateUrl);

  await page.fill('#updInput', '');
  await page.click('#btnUpdSave');
  await until(page, () => document.querySelector('#content .alert.info')?.textContent.includes('已关闭'));
  assert.equal(await text(page, '#content .alert.info .at'), '更新检查已关闭（地址为空）。想恢复就把地址填回来。');
  assert.ok((await text(page, '#detail')).includes('（已关闭）'));

  const custom = 'http://127.0.0.1:9/version.json';
  await page.fill('#updInput', custom);
  await page.click('#btnUpdSave');
  await until(page, (u) => document.querySelector('#updInput').value === u && !document.querySelector('#content .alert.info'), custom);
  assert.equal((await app.get('/api/status')).data.updateUrl, custom);
  assert.ok((await text(page, '#detail')).includes(custom));
  await w.close();
});

test('about: checking for updates reports an unreachable address', async (t) => {
  if (await app.pending('/api/update', 'POST')) return t.skip('/api/update has not landed yet (answers 此功能尚未完成)');
  assert.ok((await app.post('/api/config', { updateUrl: 'http://127.0.0.1:9/version.json' })).ok);
  const w = await openPage(browser, app);
  const { page } = w;
  await nav(page, 'about');
  await page.click('#btnUpdCheck');
  // An earlier check may already show the same warning, so wait for the
  // view drawn after this check's answer, not just for the alert.
  await until(
    page,
    () => document.querySelector('#btnUpdCheck').textContent === '立即检查' && document.querySelector('#content .alert.warn'),
  );
  assert.match(await text(page, '#content .alert.warn .at'), /^更新检查失败：.+/);
  assert.equal(await page.isEnabled('#btnUpdCheck'), true);
  await w.close();
});
