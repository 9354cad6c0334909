'use strict';
// Records shaped like the back end's, for tests that stub "/api/tasks" and
// "/api/library" with page.route.

const MB = 1048576;

function task(seq, fields) {
  return {
    id: 't' + seq,
    title: '星屑旅团 第二季 · 第' + seq + '集',
    kind: 'bangumi',
    bvid: '',
    epid: 836400 + seq,
    aid: 113958012412830,
    cid: 28061077790 + seq,
    qn: 80,
    qName: '1080P',
    fileName: String(seq).padStart(2, '0') + ' 第' + seq + '集.mp4',
    saveDir: '/home/u/Downloads/Vidarium/星屑旅团 第二季',
    owner: '星屑旅团 第二季',
    duration: 1420,
    wantDanmaku: true,
    wantCover: true,
    wantSubtitle: false,
    state: 'waiting',
    stage: '排队中',
    done: 0,
    total: 0,
    speed: '',
    bytes: 0,
    extras: null,
    err: '',
    seq,
    qnReal: 0,
    ...fields,
  };
}

function item(name, fields) {
  return {
    name,
    path: '/home/u/Downloads/Vidarium/' + (fields.group ? fields.group + '/' : '') + name,
    size: 300 * MB,
    modTime: 1718694000,
    group: '',
    kind: '',
    bvid: '',
    qn: 0,
    duration: 0,
    indexed: false,
    hasDanmaku: false,
    hasCover: false,
    hasSubtitle: false,
    ...fields,
  };
}

function libraryFixture() {
  const S = '星屑旅团 第二季';
  const C = '【手工】用报废机械硬盘做一个桌面时钟（全流程）';
  const ep = (n, t, f) =>
    item(`${n} ${t}.mp4`, { group: S, kind: 'bangumi', qn: 80, duration: 1420, indexed: true, modTime: 1718690000 + n, ...f });
  const groups = [
    { name: S, category: 'bangumi', size: 0, items: [ep(1, '星屑降落的夜晚', { hasDanmaku: true, hasCover: true }), ep(2, '旅团，启程', { hasDanmaku: true })] },
    {
      name: C,
      category: 'collection',
      size: 0,
      items: [
        item('P1 第一集：拆解与清洁.mp4', { group: C, kind: 'video', bvid: 'BV1QdNneVETC', qn: 64, duration: 1324, indexed: true, modTime: 1718700000, hasCover: true }),
        item('P2 P2.mp4', { group: C, kind: 'video', bvid: 'BV1QdNneVETC', qn: 64, duration: 987, indexed: true, modTime: 1718700100 }),
      ],
    },
  ];
  for (const g of groups) g.size = g.items.reduce((a, i) => a + i.size, 0);
  const singles = [
    item('一分钟看懂：网页视频为什么音画分离.mp4', { kind: 'video', bvid: 'BV1MU411S74a', qn: 80, duration: 61, indexed: true, modTime: 1718800000, size: 18 * MB }),
    item('<i>home</i> recording.MKV', { modTime: 1718600000, size: 700 * MB }),
  ];
  const all = [...groups.flatMap((g) => g.items), ...singles];
  return {
    groups,
    singles,
    total: all.length,
    totalMb: all.reduce((a, i) => a + Math.floor(i.size / MB), 0),
    root: '/home/u/Downloads/Vidarium',
    indexed: all.filter((i) => i.indexed).length,
  };
}

module.exports = { MB, task, item, libraryFixture };
