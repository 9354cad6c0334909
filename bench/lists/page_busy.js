'use strict';
// The page's main thread with 5,000 tasks in the queue and one running:
// the share of wall time it spends on tasks (Chromium's TaskDuration) over
// 10 s of the queue view's polling, beside the same with 10 tasks.
//   VD_BINARY=build/vidarium VD_FAKESVC=build/fakesvc node bench/lists/page_busy.js
// (run from tests/e2e's installed packages: NODE_PATH=tests/e2e/node_modules)
const path = require('node:path');
const { startApp, startFakesvc, launchBrowser, openPage, nav } = require(path.join(__dirname, '../../tests/e2e/harness'));

function bvOf(aid) {
  const alphabet = 'FcwAPNKTMug3GV5Lj7EJnHpWsx4tb8haYeviqBz6rkCy12mUSDQX9RdoZf';
  const out = 'BV1000000000'.split('');
  let t = ((1n << 51n) | BigInt(aid)) ^ 23442827791579n;
  for (let i = 11; t > 0n; i--, t /= 58n) out[i] = alphabet[Number(t % 58n)];
  [out[3], out[9]] = [out[9], out[3]];
  [out[4], out[7]] = [out[7], out[4]];
  return out.join('');
}

async function measure(browser, svc, count) {
  const app = await startApp({ serviceBase: svc.base });
  try {
    const items = [];
    for (let i = 0; i < count; i++) items.push({ kind: 'video', bvid: bvOf(900030001 + i), title: `列表视频 ${30001 + i}`, ordinal: i + 1 });
    // The first downloads slowly, so that its progress moves all along.
    await fetch(svc.base + '/__media', { method: 'POST', body: JSON.stringify({ host: '*', mode: 'throttle', rate: 16384 }) });
    const r = await app.post('/api/download/batch', { listKind: 'space', list: 'bench', count, qn: 80, items });
    const w = await openPage(browser, app);
    await nav(w.page, 'queue');
    const cdp = await w.context.newCDPSession(w.page);
    await cdp.send('Performance.enable');
    const metric = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    await new Promise((res) => setTimeout(res, 2000));
    const t0 = Date.now();
    const b0 = await metric();
    await new Promise((res) => setTimeout(res, 10000));
    const busy = (await metric()) - b0;
    const wall = (Date.now() - t0) / 1000;
    console.log(`${count} tasks (${r.data.queued} queued): main thread busy ${(busy * 1000).toFixed(0)} ms of ${wall.toFixed(1)} s = ${((100 * busy) / wall).toFixed(1)} %`);
    await w.context.close();
  } finally {
    app.stop();
  }
}

(async () => {
  const svc = await startFakesvc();
  const browser = await launchBrowser();
  try {
    await measure(browser, svc, 10);
    await measure(browser, svc, 5000);
  } finally {
    await browser.close();
    svc.child.kill('SIGKILL');
  }
})();
