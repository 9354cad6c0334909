'use strict';

(async () => {
  const el = document.getElementById('status');
  try {
    const res = await fetch('/api/status');
    const body = await res.json();
    if (!body.ok) throw new Error(body.error || '未知错误');
    const d = body.data;
    el.textContent = `版本 ${d.version} · 下载目录 ${d.rootDir} · ${d.hasCookie ? '已登录' : '未登录'}`;
  } catch (e) {
    el.textContent = '无法连接本地服务：' + e.message;
  }
})();
