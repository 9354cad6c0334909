'use strict';

// The whole page: one state, renderers that turn it into HTML text, and
// handlers re-attached after every render. Nothing here is kept across reloads;
// the back end is the source of truth and is re-read after every change.

// ---- page state -----------------------------------------------------------

let status = { version: '—', hasCookie: false, rootDir: '' };
let current = 'new';

// New-download view.
let parsed = null;
let selectedQN = 0;
let parseErr = '';
// The whole text behind the parse error's sentence ('' when there is none).
let parseErrDetail = '';
let busy = false;
// The key of the parse under way, under which the page may call it off.
let parseKey = '';
const wantExtras = { danmaku: false, subtitle: false, cover: false };
// This download's own choice of codec family ('' = the settings' order) and
// of sound ('' = the settings' preference, else 'flac', 'dolby' or 'aac'),
// and whether it keeps the sound alone.
let selectedCodec = '';
let selectedAudio = '';
let audioOnly = false;
let selectedParts = new Set();
// Parts chosen again at a tier other than the one they were saved in: the
// question of keeping both copies or skipping them, until it is answered.
let tierAsk = null;
// The link as the user typed it. Shown while nothing is parsed, so that a
// failed parse leaves the text in place to be corrected.
let urlText = '';
// How far the list being read has come ({read, total}), while a parse runs.
let parseProgress = null;

// A list answer (favourites, an uploader's videos, a collection, several
// links…): its entries, the chosen ones by their place in it, the text
// filter, the batch's ceiling tier and whether only first parts are wanted.
let parsedList = null;
let listSel = new Set();
let listFilter = '';
let listQN = 127;
let firstPartOnly = false;
// The entry the list box's keyboard focus is on: a place in the filtered rows.
let listActive = 0;
// The rows the filter lets through (places in parsedList.items); made again
// when the list or the filter changes.
let listRows = null;

// Queue view.
let tasks = [];
// The task list as the incremental poll keeps it: by id, and the revision
// of the back end's list it is current to (0: none yet).
let taskMap = new Map();
let taskRev = 0;
// Whether a task list has been read: the first read has nothing to compare with.
let tasksRead = false;
// How many tasks the queue view draws; more on request. A queue of
// thousands is drawn a part at a time.
let queueShown = 100;
// What the last batch came to, shown above the queue until the next one.
let batchNotice = '';
// Whether the queue takes its next task: { paused, reason, until }.
let queueState = { paused: false };
let taskSig = null;
// True while the last poll of the task list got no answer at all.
let connLost = false;
// True from a task's failure seen while another view was open until the
// queue view is opened: the page then shows a notice under the top bar.
let failNotice = false;
// A redraw of the queue the poll put off while text in it was selected.
let redrawHeld = false;
// The batch is every task from the oldest one still waiting or running when
// the queue last woke up; 0 while the queue is idle.
let batchFrom = 0;
// Page-side samples of the batch's bytes, for the time estimate: [ms, bytes].
let batchSamples = [];

// Library views.
let library = null;
let libFilter = '';
let libSel = null;

// The 「详情」 toggles the user opened, kept open across redraws.
const openDetails = new Set();

// Login view: the QR code on screen ({key, image, state, error}) and the
// timer of its next poll, which runs only while the login view is open.
let qr = null;
let qrTimer = null;

// ---- helpers --------------------------------------------------------------

const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => Array.from(document.querySelectorAll(sel));

function esc(v) {
  if (v === null || v === undefined) return '';
  return String(v)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Addresses from the back end or the version file end up in href/src; only
// web addresses may, so a "javascript:" text can never become a live link.
function webUrl(u) {
  return typeof u === 'string' && /^https?:\/\//i.test(u.trim()) ? u.trim() : '';
}

// Every answer is the envelope {ok, error, data}; the HTTP status carries no
// meaning, so it is not looked at.
async function api(path, options) {
  const res = await fetch(path, options);
  return res.json();
}

function post(path, body) {
  return api(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
}

const pad2 = (n) => String(n).padStart(2, '0');

// The system's own names for its services (the desktop keyring or DPAPI, the
// path separator), as the status gives them for the system the program runs on.
const word = (key) => (status.platform && status.platform[key]) || '';
const sep = () => esc(word('pathSeparator') || '/');

function fmtDur(sec) {
  if (!sec) return '—';
  sec = Math.floor(sec);
  const h = Math.floor(sec / 3600);
  const m = Math.floor((sec % 3600) / 60);
  const s = sec % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`;
}

// Batch estimates arrive as fractions; whole megabytes are all the precision
// an estimate has.
function fmtSize(mb) {
  if (!mb) return '—';
  if (mb >= 1024) return (mb / 1024).toFixed(2) + ' GB';
  return Math.round(mb) + ' MB';
}

function fmtBps(bps) {
  if (!bps) return '—';
  return Math.round(bps / 1000) + ' kbps';
}

function fmtBytes(b) {
  if (!b) return '—';
  if (b >= 1073741824) return (b / 1073741824).toFixed(2) + ' GB';
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' MB';
  return Math.round(b / 1024) + ' KB';
}
const fmtSizeB = fmtBytes;

function fmtDate(t) {
  if (!t) return '—';
  const d = new Date(t * 1000);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// `desc` is HTML written by this file, never text from the back end.
function soon(icon, title, desc) {
  return `<div class="empty"><div class="empty-ic" aria-hidden="true">${icon}</div><div class="empty-t">${esc(title)}</div><div class="empty-d">${desc}</div></div>`;
}

// The drawn box only shows the state; the element around it carries the
// role and aria-checked (see `checkAttrs`).
function box(on) {
  return `<span class="box${on ? ' on' : ''}" aria-hidden="true">${on ? '✓' : ''}</span>`;
}

// A span that stands for a check box, with its state for assistive
// technology; the page's keyboard handler makes Space and Enter click it.
function checkAttrs(on) {
  return ` role="checkbox" tabindex="0" aria-checked="${on ? 'true' : 'false'}"`;
}

// Only colour-emoji fonts draw the padlock, and a desktop without one would
// show a missing-glyph box: it is drawn here and the character stays as the
// icon's text.
const ICON_SVG = {
  '🔒':
    '<svg viewBox="0 0 16 16" aria-hidden="true"><rect x="3" y="7" width="10" height="7.5" rx="1.6"/>' +
    '<path d="M5.3 7V5.2a2.7 2.7 0 0 1 5.4 0V7"/></svg>',
};

function alertBlock(kind, icon, html) {
  const ai = ICON_SVG[icon] ? `${ICON_SVG[icon]}<span class="sr">${icon}</span>` : icon;
  return `<div class="alert ${kind}"><span class="ai">${ai}</span><div class="at">${html}</div></div>`;
}

// An error answer (or a failed task) as the user meets it: the plain
// sentence first, and the whole text (the library's or the service's own
// words) only on request. `detail` is empty when there is nothing more to say.
function errParts(r, fallback) {
  const full = String((r && (r.error || r.err)) || fallback || '未知错误');
  const hint = String((r && r.hint) || '');
  return hint && hint !== full ? { hint, detail: full } : { hint: full, detail: '' };
}

// The sentence, then a 「详情」 toggle over the raw text. `key` names the
// toggle so that a redraw keeps it open.
function errHtml(e, key) {
  if (!e.detail) return esc(e.hint);
  const open = key && openDetails.has(key) ? ' open' : '';
  return `<span class="ehint">${esc(e.hint)}</span><details class="edetail"${key ? ` data-detail="${esc(key)}"` : ''}${open}><summary>详情</summary><div class="mono">${esc(e.detail)}</div></details>`;
}

// A dialog cannot fold: the raw text follows the sentence.
function errDialog(e) {
  return e.detail ? e.hint + '\n\n详情：' + e.detail : e.hint;
}

function kv(k, vHtml, cls) {
  return `<div class="kv"><span class="k">${esc(k)}</span><span class="v${cls ? ' ' + cls : ''}">${vHtml}</span></div>`;
}

const dtH = (t) => `<div class="dt-h">${esc(t)}</div>`;
const note = (html) => `<div class="dt-note">${html}</div>`;

// ---- frame ----------------------------------------------------------------

const VIEWS = {
  new: { title: '新建下载', content: renderNew, detail: detailNew },
  queue: { title: '下载队列', content: renderQueue, detail: detailQueue },
  done: { title: '已完成', content: renderDone, detail: detailLib },
  bangumi: { title: '番剧影视', content: renderBangumi, detail: detailLib },
  collection: { title: '合集 / 多P', content: renderColl, detail: detailLib },
  single: { title: '单条投稿', content: renderSingle, detail: detailLib },
  cookie: { title: '登录与 Cookie', content: renderCookie, detail: detailCookie },
  location: { title: '保存位置', content: renderLocation, detail: detailLocation },
  about: { title: '关于与更新', content: renderAbout, detail: detailAbout },
};
const LIB_VIEWS = ['done', 'bangumi', 'collection', 'single'];

async function show(key) {
  if (!Object.prototype.hasOwnProperty.call(VIEWS, key)) return;
  current = key;
  $$('.ni').forEach((n) => {
    n.classList.toggle('on', n.dataset.view === key);
    if (n.dataset.view === key) n.setAttribute('aria-current', 'page');
    else n.removeAttribute('aria-current');
  });
  $('#tbPage').textContent = VIEWS[key].title;
  if (LIB_VIEWS.includes(key)) await refreshLibrary();
  // The poll redraws the queue when the list differs from the one drawn
  // here, even when this happens before its first tick.
  if (key === 'queue') {
    taskSig = taskSignature();
    failNotice = false;
    showFailNotice(taskCounts().failed);
  }
  render();
  qrSchedule();
}

function render() {
  const v = VIEWS[current];
  const content = $('#content');
  const detail = $('#detail');
  // A redraw of the same view keeps the keyboard focus and the scroll of the
  // inner lists; another view starts at its top.
  const same = content.dataset.view === current;
  const keep = redrawState();
  content.innerHTML = v.content();
  content.dataset.view = current;
  detail.innerHTML = v.detail();
  bind();
  if (same) restoreRedrawState(keep);
  else for (const el of [$('.body'), content, detail]) el.scrollTop = 0;
  // What had the focus is gone (a finished task's button, the start button
  // after the switch to the queue): the pane takes it, so that Tab goes on
  // from there rather than from the start of the page.
  if (keep.inPanes && (!document.activeElement || document.activeElement === document.body)) {
    content.focus({ preventScroll: true });
  }
}

// A selector that finds, in the next render, the element standing for `el`:
// its id, or its tag and data attributes (a tier, a part, a task's button).
function focusKey(el) {
  if (!el || !el.closest('#content, #detail')) return null;
  if (el.id) return '#' + CSS.escape(el.id);
  const data = Array.from(el.attributes).filter((a) => a.name.startsWith('data-'));
  if (data.length === 0) return null;
  return el.tagName.toLowerCase() + data.map((a) => `[${a.name}="${CSS.escape(a.value)}"]`).join('');
}

function redrawState() {
  const el = document.activeElement;
  const text = el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA');
  return {
    inPanes: !!(el && el.closest('#content, #detail')),
    focus: focusKey(el),
    caret: text ? [el.selectionStart, el.selectionEnd] : null,
    lists: $$('#content .plist').map((l) => l.scrollTop),
  };
}

function restoreRedrawState(keep) {
  $$('#content .plist').forEach((l, i) => {
    if (i < keep.lists.length) l.scrollTop = keep.lists[i];
  });
  const el = keep.focus && $(keep.focus);
  if (!el) return;
  el.focus(); // scrolls only when the element left the visible part
  if (keep.caret && el.setSelectionRange) el.setSelectionRange(keep.caret[0], keep.caret[1]);
}

// Says `text` through the live region, for status changes that happen
// without the user's doing (a parse ending, a task failing).
function announce(text) {
  const live = $('#live');
  live.textContent = '';
  // A fresh text node after a tick is read out even when the text repeats.
  setTimeout(() => {
    live.textContent = text;
  }, 50);
}

async function loadStatus() {
  const r = await api('/api/status');
  if (!r.ok) return;
  status = r.data || status;
  $('#verTag').textContent = 'v' + status.version;
  const login = $('#tbLogin');
  // "已记住" only for a cookie that really is on disk: a remember switch
  // whose encryption failed keeps nothing.
  login.textContent = cookieRejected()
    ? 'Cookie 无效或已过期'
    : status.hasCookie && status.cookieSaved
      ? '已登录 · 已记住'
      : status.hasCookie
        ? '已登录'
        : '未登录';
  login.classList.toggle('bad', cookieRejected());
  updateLoginBar();
  const user = $('#tbUser');
  const acct = accountKnown();
  user.hidden = !acct;
  user.textContent = acct ? acct.uname + ' · ' + (acct.vip ? '大会员' : '普通用户') : '';
  const dir = $('#tbDir');
  dir.textContent = status.rootDir || '';
  dir.title = status.rootDir || '';
  const up = $('#tbUpdate');
  if (status.update) {
    up.hidden = false;
    up.style.cursor = 'pointer';
    up.innerHTML = `<b>↑ 有新版本 v${esc(status.update.version)}</b>`;
    up.onclick = () => show('about');
  } else {
    up.hidden = true;
    up.innerHTML = '';
    up.onclick = null;
  }
}

// Handlers are assigned, not added, so a second bind after a render never
// doubles them; elements the last render did not produce are skipped.
function on(sel, event, fn) {
  const el = $(sel);
  if (el) el['on' + event] = fn;
}

function onAll(sel, event, fn) {
  $$(sel).forEach((el) => {
    el['on' + event] = (e) => fn(el, e);
  });
}

// Remembers which 「详情」 toggles are open, for the next redraw.
function bindDetails() {
  onAll('details[data-detail]', 'toggle', (el) => {
    if (el.open) openDetails.add(el.dataset.detail);
    else openDetails.delete(el.dataset.detail);
  });
}

function bind() {
  bindDetails();
  bindNew();
  bindQueue();
  bindLib();
  bindCookie();
  bindLocation();
  bindAbout();
}

// ---- new download ---------------------------------------------------------

// In a small window the detail pane sits below the content, out of view:
// the start button then lives in an action bar that sticks to the bottom of
// the window under the list.
const narrow = matchMedia('(max-width: 1100px)');
narrow.addEventListener('change', () => render());
const actionBar = (button) => (narrow.matches ? `<div class="actionbar">${button}</div>` : '');

const isTrailer = (p) => (p.badge || '').includes('预告');
// An episode for members only, which this login would get as a preview.
const isLocked = (p) => !!p.membersOnly && !(accountKnown() && accountKnown().vip);
// What a fresh parse ticks: the main parts not saved yet that the login can
// fetch in full.
const freshParts = (parts) => parts.filter((x) => !x.downloaded && !isTrailer(x) && !isLocked(x));

function selectedQuality() {
  if (!parsed) return null;
  return (parsed.qualities || []).find((q) => q.qn === selectedQN) || null;
}

function renderNew() {
  const field = parsed ? parsed.bvid || (parsed.epid ? 'ep' + parsed.epid : urlText) : urlText;
  let h = `<div class="grp">
    <label class="glabel" for="urlInput">粘贴视频 / 番剧 / 合集链接</label>
    <div class="row">
      <input id="urlInput" class="f grow" autocomplete="off" spellcheck="false"
        placeholder="https://www.bilibili.com/video/BV…   或   /bangumi/play/ep…   或   收藏夹、UP 主空间、合集链接" value="${esc(field)}">
      <button id="btnParse" class="btn primary wide"${busy ? ' disabled' : ''}>${busy ? '<span class="spin" aria-hidden="true"></span><span class="sr">正在解析</span>' : '解析'}</button>
    </div>
    <div class="hint">自动识别：普通投稿 · av 号 · 番剧影视 · b23.tv 短链 · 收藏夹 · UP 主投稿 · 合集 / 系列 · 稍后再看 · 一次粘贴多条</div>
  </div>`;

  if (parseErr) return h + alertBlock('err', '✕', errHtml({ hint: parseErr, detail: parseErrDetail }, 'parse'));
  if (parsedList) return h + renderList();
  if (!parsed) {
    if (busy) return h + `<div class="loading"><span class="spin"></span><span id="parseProgress">${esc(progressText())}</span><button id="btnParseCancel" class="btn">取消</button></div>`;
    return h;
  }

  const p = parsed;
  const parts = p.parts || [];
  if (p.isPreview) {
    h += alertBlock('warn', '⚠', `<b>这是试看片段</b> — 接口返回的是 ${esc(fmtDur(p.duration))} 的预览，完整剧集需要大会员登录。`);
  }

  const cover = webUrl(p.cover);
  const meta = [];
  if (p.owner) meta.push(`<span class="owner">${esc(p.owner)}</span>`);
  meta.push(`<span class="mono">${esc(fmtDur(p.duration))}</span>`);
  if (parts.length > 1) meta.push(`共 ${parts.length} 个分P`);
  meta.push(`<span class="mini${p.kind === 'bangumi' ? ' pink' : ''}">${p.kind === 'bangumi' ? '番剧' : '投稿'}</span>`);
  h += `<div class="card item">
    <div class="thumb">${cover ? `<img src="${esc(cover)}" referrerpolicy="no-referrer" alt="">` : ''}</div>
    <div class="item-meta"><div class="item-title">${esc(p.title)}</div><div class="item-sub">${meta.join('<i class="dot">·</i>')}</div></div>
  </div>`;

  h += `<div class="grp"><div class="glabel" id="qLabel">选择画质<span class="sub">（档位由接口实时拉取，不可用的档位已置灰）</span></div>`;
  const qs = p.qualities || [];
  updateLoginBar();
  if (qs.length === 0) {
    h += alertBlock('warn', '⚠', '接口没有返回任何可用档位。');
  } else {
    // A radio group: one tab stop (the chosen tier, else the first row),
    // arrows move between the rows; a greyed row can be reached and reads
    // out its reason, but cannot be chosen.
    h += '<div class="qlist" role="radiogroup" aria-labelledby="qLabel">';
    const stop = qs.some((q) => !q.unavailable && q.qn === selectedQN) ? selectedQN : qs[0].qn;
    for (const q of qs) {
      const ok = !q.unavailable;
      const chosen = ok && q.qn === selectedQN;
      // A member whose member tiers are withheld: the login has most likely
      // lapsed, which is worth more than "需要大会员".
      const lapsed = q.unavailable && q.needsVip && status.account && status.account.vip;
      const tip = lapsed ? '大会员档位没有给出：登录可能已失效，请重新登录' : q.unavailable || (q.needsVip ? '大会员' : '');
      const id = 'q' + esc(q.qn);
      h += `<div class="qrow${chosen ? ' on' : ''}${ok ? '' : ' dis'}" data-qn="${esc(q.qn)}" role="radio"
        aria-checked="${chosen}" tabindex="${q.qn === stop ? 0 : -1}"${ok ? '' : ' aria-disabled="true"'}
        aria-labelledby="${id}n ${id}r ${id}c ${id}s"${tip ? ` aria-describedby="${id}t"` : ''}>
        ${box(chosen)}
        <span class="qname" id="${id}n">${esc(q.name || 'qn' + q.qn)}</span>
        <span class="qres mono" id="${id}r">${q.width ? esc(q.width + '×' + q.height) : '—'}</span>
        <span class="qcodec" id="${id}c">${esc(q.codec)}</span>
        <span class="qsize mono" id="${id}s">${ok ? '≈ ' + esc(fmtSize(q.estimateMb)) : '—'}</span>
        <span class="qtip${q.unavailable ? '' : q.needsVip ? ' vip' : ''}" id="${id}t">${esc(tip)}</span>
      </div>`;
    }
    h += '</div>';
  }
  h += '</div>';

  h += tracksBlock(p);

  if (parts.length > 1) h += partsBlock(parts);

  h += `<div class="grp">
    <div class="glabel">附加内容（主文件下完后自动抓取，失败不影响视频）</div>
    <div class="row">
      <span class="sw${wantExtras.danmaku ? ' on' : ''}" data-extra="danmaku"${checkAttrs(wantExtras.danmaku)}>${box(wantExtras.danmaku)}弹幕</span>
      <span class="sw${wantExtras.subtitle ? ' on' : ''}" data-extra="subtitle"${checkAttrs(wantExtras.subtitle)}>${box(wantExtras.subtitle)}字幕</span>
      <span class="sw${wantExtras.cover ? ' on' : ''}" data-extra="cover"${checkAttrs(wantExtras.cover)}>${box(wantExtras.cover)}封面</span>
    </div>
    ${wantExtras.subtitle ? `<div class="note">${subtitleNote()}</div>` : ''}
  </div>`;
  return h + actionBar(startButton());
}

// What the subtitle switch fetches, as the settings say.
function subtitleNote() {
  const langs = (status.subtitleLangs || []).join('、');
  const ai = status.subtitleAI === false ? '不用 AI 生成的字幕' : 'AI 生成的字幕标为 <span class="mini ai">AI</span>';
  return `按语言顺序（${esc(langs)}）取字幕，存为 .srt；${ai}。字幕先和视频核对过才写入，对不上的会跳过。`;
}

// The extras of a finished task; subtitles the service's speech recognition
// made carry a mark.
function extraLine(x) {
  const ai = /^字幕 .*（AI 生成）/.test(x) ? ' <span class="mini ai">AI</span>' : '';
  return `<div>${esc(x)}${ai}</div>`;
}

// Subtitle languages of a library file; AI-made ones ("ai-…") marked.
function subtitleLangs(it) {
  const list = it.subtitles || [];
  if (list.length === 0) return it.hasSubtitle ? '有' : '无';
  return list.map((l) => esc(l) + (/^ai-/i.test(l) ? ' <span class="mini ai">AI</span>' : '')).join('、');
}

// A row of choices drawn as a radio group; `items` are [value, label, sub].
function chips(label, attr, items, chosen) {
  const id = 'grp' + attr;
  let h = `<div class="row chips" role="radiogroup" aria-labelledby="${id}"><span class="clabel" id="${id}">${esc(label)}</span>`;
  for (const [value, text, sub] of items) {
    const on = value === chosen;
    h += `<span class="chip${on ? ' on' : ''}" data-${attr}="${esc(value)}" role="radio" aria-checked="${on}" tabindex="${on ? 0 : -1}">${esc(text)}${sub ? `<span class="csub mono">${esc(sub)}</span>` : ''}</span>`;
  }
  return h + '</div>';
}

const AUDIO_PREF_NAME = { aac: 'AAC', best: '最佳' };

// The codec families the chosen tier offers and the sounds of the item,
// with the size each would come to.
function tracksBlock(p) {
  const q = selectedQuality();
  const audios = p.audios || [];
  let h = '<div class="grp"><div class="glabel">编码与声音</div>';
  if (q && (q.codecs || []).length > 1 && !audioOnly) {
    const items = [['', '按设置', '']];
    for (const c of q.codecs) items.push([c.key, c.name, '≈ ' + fmtSize(c.estimateMb)]);
    h += chips('编码', 'codec', items, selectedCodec);
  }
  if (audios.length === 0) {
    h += '<div class="note">这个视频没有音轨，只保存画面。</div>';
  } else {
    const pref = status.audioPreference || 'aac';
    const items = [['', '按设置（' + (AUDIO_PREF_NAME[pref] || pref) + '）', '']];
    const seen = new Set();
    for (const a of audios) {
      if (seen.has(a.kind)) continue;
      seen.add(a.kind);
      items.push([a.kind, a.name, fmtBps(a.bps)]);
    }
    h += chips('声音', 'audio', items, selectedAudio);
    h += `<div class="row"><span class="sw${audioOnly ? ' on' : ''}" id="swAudioOnly"${checkAttrs(audioOnly)}>${box(audioOnly)}仅音频（AAC、杜比存为 .m4a，Hi-Res 无损存为 .flac）</span></div>`;
  }
  return h + '</div>';
}

// The estimate of one item at the choices made: the chosen codec's figure,
// or the sound alone.
function chosenEstimateMb(q, duration) {
  if (!q) return 0;
  if (audioOnly) {
    const a = chosenAudio();
    return a && duration ? (duration * a.bps) / 8 / 1048576 : 0;
  }
  const c = (q.codecs || []).find((x) => x.key === selectedCodec);
  return c ? c.estimateMb : q.estimateMb;
}

function chosenAudio() {
  const audios = (parsed && parsed.audios) || [];
  const kind = selectedAudio || (status.audioPreference === 'best' ? '' : 'aac');
  return audios.find((a) => (kind ? a.kind === kind : true)) || audios[0] || null;
}

// What 「开始下载」 would send at the choices made: how many items, about
// how many megabytes (0: not known) and, when it can send nothing, why.
// Each part counts by its own length at the chosen tier's rate: the tier's
// figure is for the parsed item's length, not for every part together.
function startPlan() {
  if (!parsed) return { n: 0, mb: 0, why: '' };
  const q = selectedQuality();
  const parts = parsed.parts || [];
  const chosen = parts.length ? parts.filter((x) => selectedParts.has(x.index)) : [{ duration: parsed.duration }];
  const n = chosen.length;
  if (!q) return { n, mb: 0, why: '没有可以下载的画质档位' };
  if (n === 0) return { n, mb: 0, why: '没有选中任何条目' };
  const whole = chosenEstimateMb(q, parsed.duration);
  let mb = 0;
  if (whole > 0) {
    const per = parsed.duration > 0 ? whole / parsed.duration : 0;
    for (const x of chosen) mb += per > 0 && x.duration > 0 ? per * x.duration : whole;
  }
  return { n, mb, why: '' };
}

function startLabel(n, mb) {
  return mb > 0 ? `开始下载（${n} 项，约 ${fmtSize(mb)}）` : `开始下载（${n} 项）`;
}

function partsBlock(parts) {
  const n = parts.length;
  const d = parts.filter((x) => x.downloaded).length;
  const chosen = parts.filter((x) => selectedParts.has(x.index));
  const s = chosen.length;
  let sum = `已选 <b>${s}</b> / ${n}`;
  if (s > 0) {
    const c = chosen.reduce((a, x) => a + (x.duration || 0), 0);
    sum += ' · ' + esc(fmtDur(c));
    const est = startPlan().mb;
    if (est) sum += ' · ≈ ' + esc(fmtSize(est));
  }
  let h = `<div class="grp" id="partsBlock">
    <div class="ph" id="partsHead">分P / 剧集<span class="sub">共 ${n} 项${d ? `，其中 ${d} 项已下载` : ''}</span></div>
    <div class="row parts-tools">
      <button class="btn sm" data-pick="all">全选</button>
      <button class="btn sm" data-pick="none">全不选</button>
      <button class="btn sm" data-pick="fresh">只选未下载</button>
      <span class="grow"></span>
      <span class="psum">${sum}</span>
    </div>
    <div class="plist" role="group" aria-labelledby="partsHead">`;
  for (const x of parts) {
    const sel = selectedParts.has(x.index);
    const saveAs = (x.label || x.title) + '.mp4';
    h += `<div class="partRow${sel ? ' on' : ''}${x.downloaded ? ' dl' : ''}" data-index="${esc(x.index)}"${checkAttrs(sel)}>
      ${box(sel)}
      <span class="pno mono">${x.ordinal ? esc(x.ordinal) : '—'}</span>
      <span class="pt" title="将保存为：${esc(saveAs)}">${esc(x.title)}</span>
      ${x.badge ? `<span class="mini tag">${esc(x.badge)}</span>` : ''}
      ${isLocked(x) ? '<span class="mini warn" title="这一集只有大会员能看完整版，当前登录只能拿到试看片段">需要大会员</span>' : ''}
      ${x.downloaded ? `<span class="mini ok">已下载${x.savedTier ? ' ' + esc(x.savedTier) : ''}</span>` : ''}
      <span class="pdur mono">${esc(fmtDur(x.duration))}</span>
    </div>`;
  }
  h += `</div>
    <div class="note">同一批共用一个画质档位；某一项若拿不到该档位，会自动退到它能拿到的最高档。已下载的项会被跳过，不会重复下载。</div>
  </div>`;
  return h;
}

// ---- lists ----------------------------------------------------------------

const LIST_KIND_NAME = {
  favorites: '收藏夹',
  space: 'UP 主投稿',
  collection: '合集',
  series: '系列',
  watchlater: '稍后再看',
  links: '多个链接',
};

// The tiers a batch may take as its ceiling, highest first.
const TIERS = [
  [127, '8K（有什么拿什么）'],
  [126, '杜比视界'],
  [125, 'HDR'],
  [120, '4K'],
  [116, '1080P60'],
  [112, '1080P 高码率'],
  [80, '1080P'],
  [74, '720P60'],
  [64, '720P'],
  [32, '480P'],
  [16, '360P'],
];

// One row of the list box is this tall; only the rows in view (and a few
// around them) are in the page, so a list of thousands costs what a
// screenful does.
const ROW_H = 36;
const ROWS_AROUND = 6;

function progressText() {
  const p = parseProgress;
  if (!p || !p.read) return '正在解析…';
  return p.total ? `已读取 ${p.read} / ${p.total}` : `已读取 ${p.read} 项`;
}

const listItems = () => (parsedList && parsedList.items) || [];
const itemOk = (it) => it.available !== false && !it.unavailable;

function itemText(it) {
  return [it.title, it.owner, it.bvid, it.epid ? 'ep' + it.epid : ''].join(' ').toLowerCase();
}

function visibleRows() {
  if (listRows) return listRows;
  const items = listItems();
  const f = listFilter.trim().toLowerCase();
  listRows = [];
  for (let i = 0; i < items.length; i++) if (!f || itemText(items[i]).includes(f)) listRows.push(i);
  if (listActive >= listRows.length) listActive = Math.max(0, listRows.length - 1);
  return listRows;
}

function listCounts() {
  const items = listItems();
  let gone = 0;
  let held = 0;
  for (const it of items) {
    if (!itemOk(it)) gone++;
    else if (it.downloaded) held++;
  }
  return { n: items.length, chosen: listSel.size, gone, held };
}

function listSumText() {
  const c = listCounts();
  const rows = visibleRows().length;
  return `已选 <b>${c.chosen}</b> / ${c.n}` + (rows !== c.n ? ` · 筛选出 ${rows} 项` : '');
}

function renderList() {
  const l = parsedList;
  const c = listCounts();
  let h = '';
  if (l.stopped) h += alertBlock('warn', '⚠', `<b>${esc(l.stopped)}</b> — 下面是已经读到的条目，可以先下载它们。`);
  if (l.truncated) h += alertBlock('info', 'ℹ', `列表太长，只读取了前 ${esc(c.n)} 项。`);
  const meta = [];
  if (l.owner) meta.push(`<span class="owner">${esc(l.owner)}</span>`);
  meta.push(`共 ${esc(l.total || c.n)} 项`);
  if (c.gone) meta.push(`${c.gone} 项不可下载`);
  if (c.held) meta.push(`${c.held} 项已下载`);
  meta.push(`<span class="mini pink">${esc(LIST_KIND_NAME[l.listKind] || '列表')}</span>`);
  h += `<div class="card item">
    <div class="item-meta"><div class="item-title">${esc(l.title)}</div><div class="item-sub">${meta.join('<i class="dot">·</i>')}</div></div>
  </div>`;

  h += `<div class="grp"><label class="glabel" for="listTier">画质上限<span class="sub">（每一项取不高于它的最高档；都高于它时取最低档）</span></label>
    <div class="row"><select id="listTier" class="f">${TIERS.map(([qn, name]) => `<option value="${qn}"${qn === listQN ? ' selected' : ''}>${esc(name)}</option>`).join('')}</select></div></div>`;

  const rows = visibleRows();
  h += `<div class="grp" id="listBlock">
    <div class="ph" id="listHead">条目<span class="sub">共 ${c.n} 项</span></div>
    <div class="row parts-tools">
      <label class="sr" for="listFilter">筛选条目</label>
      <input id="listFilter" class="f grow" placeholder="筛选：标题、UP 主、BV 号" autocomplete="off" spellcheck="false" value="${esc(listFilter)}">
      <button class="btn sm" data-lpick="all">全选</button>
      <button class="btn sm" data-lpick="none">全不选</button>
      <button class="btn sm" data-lpick="invert">反选</button>
    </div>
    <div class="row"><span class="psum" id="listSum" aria-live="polite">${listSumText()}</span></div>
    <div id="listBox" class="plist vlist" role="listbox" aria-multiselectable="true" aria-labelledby="listHead" tabindex="0"${rows.length ? ` aria-activedescendant="lo${rows[listActive]}"` : ''}>
      <div id="listSpace" class="vspace" style="height:${rows.length * ROW_H}px"></div>
    </div>
    ${rows.length ? '' : '<div class="note">没有符合筛选的条目。</div>'}
    <div class="note">不可下载的项（已失效、音频等）已置灰，不会加入队列；已下载的项在同一画质下会被跳过。</div>
  </div>`;

  h += `<div class="grp">
    <div class="glabel">附加内容与分P</div>
    <div class="row">
      <span class="sw${wantExtras.danmaku ? ' on' : ''}" data-extra="danmaku"${checkAttrs(wantExtras.danmaku)}>${box(wantExtras.danmaku)}弹幕</span>
      <span class="sw${wantExtras.cover ? ' on' : ''}" data-extra="cover"${checkAttrs(wantExtras.cover)}>${box(wantExtras.cover)}封面</span>
      <span class="sw${firstPartOnly ? ' on' : ''}" id="swFirstPart"${checkAttrs(firstPartOnly)}>${box(firstPartOnly)}只要第一P</span>
    </div>
    <div class="note">多P视频默认下载全部分P；分P要等轮到它时才向 B 站查询，每次查询至少间隔 0.3 秒。</div>
  </div>`;
  return h + actionBar(batchButton());
}

function listRowHtml(i, pos, setsize) {
  const it = listItems()[i];
  const ok = itemOk(it);
  const sel = ok && listSel.has(i);
  const tags = [];
  if (!ok) tags.push(`<span class="mini dim">${esc(it.unavailable || '不可下载')}</span>`);
  else if (it.downloaded) tags.push('<span class="mini ok">已下载</span>');
  if (it.parts > 1) tags.push(`<span class="mini">${esc(it.parts)}P</span>`);
  return `<div class="vrow${sel ? ' on' : ''}${ok ? '' : ' dis'}${i === visibleRows()[listActive] ? ' act' : ''}" id="lo${i}" data-li="${i}" role="option"
    aria-selected="${sel}"${ok ? '' : ' aria-disabled="true"'} aria-setsize="${setsize}" aria-posinset="${pos + 1}" style="top:${pos * ROW_H}px">
    ${box(sel)}<span class="pno mono">${i + 1}</span><span class="pt" title="${esc(it.title)}">${esc(it.title)}</span>
    ${tags.join('')}<span class="vown">${esc(it.owner || '')}</span><span class="pdur mono">${esc(fmtDur(it.duration))}</span>
  </div>`;
}

// Draws the rows in view of the list box (and a few around them).
function drawListRows() {
  const boxEl = $('#listBox');
  const space = $('#listSpace');
  if (!boxEl || !space) return;
  const rows = visibleRows();
  const top = boxEl.scrollTop;
  const height = boxEl.clientHeight || 330;
  const first = Math.max(0, Math.floor(top / ROW_H) - ROWS_AROUND);
  const last = Math.min(rows.length, Math.ceil((top + height) / ROW_H) + ROWS_AROUND);
  let h = '';
  for (let pos = first; pos < last; pos++) h += listRowHtml(rows[pos], pos, rows.length);
  // The row the keyboard is on stays in the page even out of view, so that
  // the list box always names an element that is there.
  const act = listActive;
  if (rows.length && (act < first || act >= last)) h += listRowHtml(rows[act], act, rows.length);
  space.innerHTML = h;
  space.style.height = rows.length * ROW_H + 'px';
  if (rows.length) boxEl.setAttribute('aria-activedescendant', 'lo' + rows[act]);
  else boxEl.removeAttribute('aria-activedescendant');
}

// After a change of the choice: the rows and the count, not the whole view.
function listChanged() {
  drawListRows();
  const sum = $('#listSum');
  if (sum) sum.innerHTML = listSumText();
  const btn = $('#btnBatch');
  if (btn) {
    btn.disabled = busy || listSel.size === 0;
    btn.textContent = listSel.size ? startLabel(listSel.size, 0) : '开始下载';
    if (listSel.size) btn.removeAttribute('aria-describedby');
    else btn.setAttribute('aria-describedby', 'batchWhy');
  }
  const why = $('#batchWhy');
  if (why) why.hidden = listSel.size > 0;
  const chosen = $('#listChosen');
  if (chosen) chosen.textContent = String(listSel.size);
}

function toggleListItem(i) {
  if (!itemOk(listItems()[i])) return;
  if (listSel.has(i)) listSel.delete(i);
  else listSel.add(i);
  listChanged();
}

// Moves the keyboard's place in the list box and keeps it in view.
function moveListActive(to) {
  const rows = visibleRows();
  if (!rows.length) return;
  listActive = Math.max(0, Math.min(rows.length - 1, to));
  const boxEl = $('#listBox');
  const top = listActive * ROW_H;
  if (top < boxEl.scrollTop) boxEl.scrollTop = top;
  else if (top + ROW_H > boxEl.scrollTop + boxEl.clientHeight) boxEl.scrollTop = top + ROW_H - boxEl.clientHeight;
  drawListRows();
}

function onListKey(e) {
  const rows = visibleRows();
  const page = Math.max(1, Math.floor(($('#listBox').clientHeight || 330) / ROW_H) - 1);
  const step = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page }[e.key];
  if (step) {
    e.preventDefault();
    moveListActive(listActive + step);
  } else if (e.key === 'Home' || e.key === 'End') {
    e.preventDefault();
    moveListActive(e.key === 'Home' ? 0 : rows.length - 1);
  } else if (e.key === ' ' || e.key === 'Enter') {
    e.preventDefault();
    if (rows.length) toggleListItem(rows[listActive]);
  } else if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
    e.preventDefault();
    pickList('all');
  }
}

// Select all, none or the other ones: of the rows the filter shows.
function pickList(how) {
  const items = listItems();
  for (const i of visibleRows()) {
    if (!itemOk(items[i])) continue;
    if (how === 'all' || (how === 'invert' && !listSel.has(i))) listSel.add(i);
    else listSel.delete(i);
  }
  listChanged();
}

function bindList() {
  if (!parsedList) return;
  on('#listTier', 'change', (e) => {
    listQN = Number(e.target.value);
  });
  on('#listFilter', 'input', (e) => {
    listFilter = e.target.value;
    listRows = null;
    listActive = 0;
    const boxEl = $('#listBox');
    if (boxEl) boxEl.scrollTop = 0;
    listChanged();
  });
  onAll('[data-lpick]', 'click', (el) => pickList(el.dataset.lpick));
  on('#swFirstPart', 'click', () => {
    firstPartOnly = !firstPartOnly;
    render();
  });
  const boxEl = $('#listBox');
  if (boxEl) {
    boxEl.onscroll = () => drawListRows();
    boxEl.onkeydown = onListKey;
    boxEl.onclick = (e) => {
      const row = e.target.closest('[data-li]');
      if (!row) return;
      const i = Number(row.dataset.li);
      listActive = Math.max(0, visibleRows().indexOf(i));
      toggleListItem(i);
    };
    drawListRows();
  }
  on('#btnBatch', 'click', () => doBatch());
}

function batchButton() {
  const c = listCounts();
  return `<button id="btnBatch" class="btn primary block"${c.chosen && !busy ? '' : ' disabled'}${c.chosen ? '' : ' aria-describedby="batchWhy"'}>${c.chosen ? startLabel(c.chosen, 0) : '开始下载'}</button>
      <div class="dt-note start-why" id="batchWhy"${c.chosen ? ' hidden' : ''}>没有选中任何条目</div>`;
}

function detailList() {
  const l = parsedList;
  const c = listCounts();
  const tier = (TIERS.find(([qn]) => qn === listQN) || [0, '—'])[1];
  return `<div class="dt-block">${dtH('详情')}
      <div class="dt-title">${esc(l.title)}</div>
      ${kv('类型', esc(LIST_KIND_NAME[l.listKind] || '列表'))}
      ${kv('UP 主', esc(l.owner || '—'))}
      ${kv('条目', esc(c.n))}
      ${kv('已选', `<span id="listChosen">${esc(c.chosen)}</span>`)}
      ${kv('画质上限', esc(tier))}
      ${narrow.matches ? '' : batchButton()}
    </div>
    <div class="dt-block">${dtH('保存位置')}<div class="path mono">${esc(l.saveDir || status.rootDir || '—')}</div>
      ${note(status.listFolders === false ? '列表的文件直接放在下载根目录里（可在「保存位置」里改）。' : '列表的文件放在以列表命名的文件夹里，每个视频在里面按单独下载时的规则命名。')}</div>`;
}

async function doBatch() {
  if (!parsedList || busy) return;
  const items = listItems();
  const send = [];
  for (let i = 0; i < items.length; i++) {
    if (!listSel.has(i) || !itemOk(items[i])) continue;
    const it = items[i];
    send.push({
      kind: it.kind,
      bvid: it.bvid || '',
      aid: it.aid || 0,
      epid: it.epid || 0,
      cid: it.cid || 0,
      title: it.title || '',
      parts: it.parts || 0,
      owner: it.owner || '',
      cover: it.cover || '',
      duration: it.duration || 0,
      pubdate: it.pubdate || 0,
      ordinal: i + 1,
    });
  }
  if (send.length === 0) {
    parseErr = '没有选中任何条目';
    parseErrDetail = '';
    render();
    return;
  }
  busy = true;
  render();
  let r;
  try {
    r = await post('/api/download/batch', {
      listKind: parsedList.listKind,
      list: parsedList.title || '',
      count: items.length,
      qn: listQN,
      qName: (TIERS.find(([qn]) => qn === listQN) || [0, ''])[1].replace(/（.*/, ''),
      firstPartOnly,
      wantDanmaku: wantExtras.danmaku,
      wantCover: wantExtras.cover,
      items: send,
    });
  } catch (e) {
    r = { ok: false, error: '与 Vidarium 的连接已断开' };
  }
  busy = false;
  if (!r.ok) {
    const e = errParts(r);
    parseErr = '加入队列失败：' + e.hint;
    parseErrDetail = e.detail;
    render();
    announce(parseErr);
    return;
  }
  const d = r.data || {};
  batchNotice = `已加入 ${d.queued || 0} 项，跳过 ${d.skipped || 0} 项（已在队列中或已下载）` +
    (d.invalid ? `，${d.invalid} 项缺少编号` : '');
  await refreshTasks();
  updateCounts();
  await show('queue');
  announce(batchNotice);
}

function detailNew() {
  if (parsedList) return detailList();
  if (!parsed) {
    return `<div class="dt-block">${dtH('详情')}${note('解析一条链接后，这里会显示视频信息、各档位码率与预估体积。')}</div>
      <div class="dt-block">${dtH('保存位置')}<div class="path mono">${esc(status.rootDir || '—')}</div></div>`;
  }
  const p = parsed;
  const q = selectedQuality() || {};
  return `<div class="dt-block">${dtH('详情')}
      <div class="dt-title">${esc(p.title)}</div>
      ${kv('UP 主', esc(p.owner || '—'))}
      ${kv('时长', esc(fmtDur(p.duration)))}
      ${kv('已选档位', esc(q.name || '—'))}
      ${kv('分辨率', q.width ? esc(q.width + '×' + q.height) : '—')}
      ${kv('视频码率', esc(fmtBps(q.videoBps)))}
      ${kv('音频码率', esc(fmtBps(q.audioBps)))}
      ${kv('预估体积', esc(fmtSize(chosenEstimateMb(q, p.duration))), 'accent')}
      ${narrow.matches ? '' : startButton()}
    </div>
    <div class="dt-block">${dtH('保存位置')}<div class="path mono">${esc(p.saveDir || status.rootDir || '—')}</div></div>
    <div class="dt-block">${dtH('归档规则')}
      <div class="rules mono"><div>番剧 → 剧名${sep()}第N集 标题.mp4</div><div>合集 → 合集名${sep()}序号 标题.mp4</div><div>单条 → 根目录${sep()}标题.mp4</div></div>
    </div>`;
}

// The choices a question about saved parts was asked for; another choice
// makes it void.
const askKey = () => [parsed && parsed.title, selectedQN, selectedCodec, audioOnly, ...selectedParts].join('|');

// The start button names what it will do, and says why when it cannot.
function startButton() {
  const plan = startPlan();
  const off = busy || !!plan.why;
  if (tierAsk && tierAsk.key === askKey() && !busy) {
    const a = tierAsk;
    return `<div id="tierAsk" class="tier-ask" role="group" aria-labelledby="tierAskText">
        <div id="tierAskText" class="dt-note">选中的 ${a.total} 项里有 ${a.n} 项已下载为 ${esc(a.tiers)}。保留两份时，新文件名会带上档位，如「… [${esc((selectedQuality() || {}).name || '')}].mp4」。</div>
        <div class="row">
          <button class="btn primary" data-keep="both">保留两份</button>
          <button class="btn" data-keep="skip">跳过已下载</button>
          <button class="btn" data-keep="">取消</button>
        </div>
      </div>`;
  }
  return `<button id="btnDownload" class="btn primary block"${off ? ' disabled' : ''}${plan.why ? ' aria-describedby="startWhy"' : ''}>${esc(plan.why ? '开始下载' : startLabel(plan.n, plan.mb))}</button>
      ${plan.why ? `<div class="dt-note start-why" id="startWhy">${esc(plan.why)}</div>` : ''}`;
}

function bindNew() {
  bindList();
  on('#btnParse', 'click', () => doParse());
  on('#btnParseCancel', 'click', (e) => {
    e.currentTarget.disabled = true;
    post('/api/parse/cancel', { key: parseKey }).catch(() => {});
  });
  on('#urlInput', 'input', (e) => {
    urlText = e.target.value;
  });
  on('#urlInput', 'keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) doParse();
  });
  onAll('.qrow', 'click', (el) => {
    if (el.classList.contains('dis')) return;
    selectedQN = Number(el.dataset.qn);
    render();
  });
  onAll('[data-codec]', 'click', (el) => {
    selectedCodec = el.dataset.codec;
    render();
  });
  onAll('[data-audio]', 'click', (el) => {
    selectedAudio = el.dataset.audio;
    render();
  });
  on('#swAudioOnly', 'click', () => {
    audioOnly = !audioOnly;
    render();
  });
  onAll('.sw[data-extra]', 'click', (el) => {
    const k = el.dataset.extra;
    wantExtras[k] = !wantExtras[k];
    render();
  });
  onAll('.partRow', 'click', (el) => {
    const i = Number(el.dataset.index);
    if (selectedParts.has(i)) selectedParts.delete(i);
    else selectedParts.add(i);
    render();
  });
  onAll('[data-pick]', 'click', (el) => {
    const parts = (parsed && parsed.parts) || [];
    const pick = el.dataset.pick;
    if (pick === 'all') selectedParts = new Set(parts.map((x) => x.index));
    else if (pick === 'none') selectedParts = new Set();
    else selectedParts = new Set(freshParts(parts).map((x) => x.index));
    render();
  });
  on('#btnDownload', 'click', () => doDownload());
  onAll('[data-keep]', 'click', (el) => {
    if (el.dataset.keep) return doDownload(el.dataset.keep);
    tierAsk = null;
    render();
    const start = $('#btnDownload');
    if (start) start.focus();
  });
}

async function doParse() {
  const input = $('#urlInput');
  const text = input ? input.value : urlText;
  if (!text.trim()) return;
  urlText = text;
  busy = true;
  parseErr = '';
  parseErrDetail = '';
  parsed = null;
  parsedList = null;
  parseProgress = null;
  selectedQN = 0;
  const key = Date.now().toString(36) + Math.random().toString(36).slice(2, 10);
  parseKey = key;
  render();
  // A list is read page by page, gently: its progress is shown meanwhile.
  const ticker = setInterval(async () => {
    try {
      const p = await api('/api/parse/progress?key=' + key);
      if (parseKey !== key || !busy || !p.ok || !p.data) return;
      parseProgress = p.data;
      const el = $('#parseProgress');
      if (el) el.textContent = progressText();
    } catch (e) {
      // the parse itself reports a lost connection
    }
  }, 400);
  let r;
  try {
    r = await api('/api/parse?url=' + encodeURIComponent(text) + '&key=' + key);
  } finally {
    clearInterval(ticker);
  }
  // A parse called off and begun again: only the latest one's answer counts.
  if (parseKey !== key) return;
  busy = false;
  parseProgress = null;
  if (!r.ok) {
    const e = errParts(r, '解析失败');
    parseErr = e.hint;
    parseErrDetail = e.detail;
  } else if (r.data && r.data.kind === 'list') {
    parsedList = r.data;
    listFilter = '';
    listRows = null;
    listActive = 0;
    firstPartOnly = false;
    // Every entry that can be had starts chosen.
    listSel = new Set();
    parsedList.items.forEach((it, i) => {
      if (itemOk(it)) listSel.add(i);
    });
  } else {
    parsed = r.data;
    selectedCodec = '';
    selectedAudio = '';
    audioOnly = false;
    const first = (parsed.qualities || []).find((q) => !q.unavailable);
    selectedQN = first ? first.qn : 0;
    const parts = parsed.parts || [];
    const main = parts.filter((x) => !isTrailer(x) && !isLocked(x));
    const fresh = freshParts(parts);
    const pick = fresh.length ? fresh : main;
    selectedParts = new Set(pick.map((x) => x.index));
    // A link that named a part chooses it alone; a whole season none.
    if (parsed.selectedPage) selectedParts = new Set([parsed.selectedPage]);
    else if (parsed.selectNone) selectedParts = new Set();
  }
  render();
  announce(
    parsedList
      ? `读取完成：${parsedList.title}，共 ${parsedList.items.length} 项` + (parsedList.stopped ? '。' + parsedList.stopped : '')
      : parsed
        ? '解析完成：' + parsed.title
        : parseErr,
  );
}

// `keep` answers the question about parts saved at another tier: "both"
// keeps the saved copies and names the new ones after their tier, "skip"
// leaves those parts out; without it the question is asked first.
async function doDownload(keep) {
  if (!parsed || !selectedQN || busy) return;
  const it = parsed;
  const q = selectedQuality() || {};
  let send;
  if (!it.parts || it.parts.length === 0) {
    send = [{ index: 1, title: it.title, aid: it.aid, cid: it.cid, epid: it.epid, duration: it.duration, cover: it.cover }];
  } else {
    send = it.parts.filter((x) => selectedParts.has(x.index));
  }
  // Nothing to send keeps the results on screen; the button says why.
  if (send.length === 0) return;
  const otherTier = (x) => x.downloaded && x.savedQn > 0 && x.savedQn !== selectedQN;
  const twice = send.filter(otherTier);
  if (twice.length && !keep) {
    const tiers = [...new Set(twice.map((x) => x.savedTier || 'qn' + x.savedQn))].join('、');
    tierAsk = { n: twice.length, tiers, total: send.length, key: askKey() };
    render();
    const first = $('#tierAsk button');
    if (first) first.focus();
    return;
  }
  tierAsk = null;
  if (keep === 'skip') send = send.filter((x) => !otherTier(x));
  if (send.length === 0) {
    render();
    announce('已下载的项都已跳过，没有加入新的任务');
    return;
  }
  busy = true;
  parseErr = '';
  render();
  let accepted = 0;
  let lastErr = null;
  for (const x of send) {
    let r;
    try {
      r = await post('/api/download', {
        kind: it.kind,
        bvid: it.bvid || '',
        epid: x.epid || it.epid || 0,
        aid: x.aid || it.aid,
        cid: x.cid || it.cid,
        qn: selectedQN,
        qName: q.name || '',
        title: x.label || x.title,
        subDir: it.collection || '',
        owner: it.owner || '',
        duration: x.duration || it.duration || 0,
        cover: x.cover || it.cover || '',
        desc: it.desc || '',
        pubdate: x.pubdate || it.pubdate || 0,
        wantDanmaku: wantExtras.danmaku,
        wantSubtitle: wantExtras.subtitle,
        wantCover: wantExtras.cover,
        codec: selectedCodec,
        audio: selectedAudio,
        audioOnly: audioOnly,
        ...(keep === 'both' && otherTier(x) ? { keepBoth: true } : {}),
      });
    } catch (e) {
      r = { ok: false, error: '与 Vidarium 的连接已断开' };
    }
    if (r.ok) accepted++;
    else lastErr = errParts(r);
  }
  busy = false;
  if (accepted === 0) {
    parseErr = '加入队列失败：' + lastErr.hint;
    parseErrDetail = lastErr.detail;
    render();
    announce(parseErr);
    return;
  }
  const failed = send.length - accepted;
  if (failed > 0) alert(`${accepted} 项已加入队列，${failed} 项失败。\n最后一条错误：${errDialog(lastErr)}`);
  await refreshTasks();
  updateCounts();
  await show('queue');
  announce(accepted + ' 项已加入队列');
}

// ---- queue ----------------------------------------------------------------

// One read of the task list at a time. A caller arriving during a read
// gets the read after it, which starts once the first is over and so sees
// everything up to the moment it asked.
let tasksReading = null;
let tasksNext = null;
function refreshTasks() {
  if (!tasksReading) {
    tasksReading = readTasks().finally(() => {
      tasksReading = null;
    });
    return tasksReading;
  }
  if (!tasksNext) {
    tasksNext = tasksReading
      .catch(() => {})
      .then(() => {
        tasksNext = null;
        return refreshTasks();
      });
  }
  return tasksNext;
}

// Applies one answer of "?since=" to the list: `first` says whether it is
// the first page of the read (only then may it say the list is whole).
// Returns whether the list's make-up changed, and the changed ids.
function applyTaskPage(d, first) {
  const changed = d.tasks || [];
  announceTaskChanges(changed);
  // A finished task has put a file into the library.
  if (tasksRead && changed.some((t) => t.state === 'done' && (taskMap.get(t.id) || {}).state !== 'done')) refreshLibrary();
  let reshaped = (first && !!d.full) || (d.removed || []).length > 0;
  if (first && d.full) taskMap = new Map();
  for (const id of d.removed || []) taskMap.delete(id);
  for (const t of changed) {
    const before = taskMap.get(t.id);
    // A retried task keeps its id but may take a new place in the list.
    if (!before || before.seq !== t.seq) reshaped = true;
    taskMap.set(t.id, t);
  }
  // Waiting tasks whose place moved are not sent again: the order says
  // where each stands now.
  const moved = Array.isArray(d.order) ? applyOrder(d.order) : [];
  return { reshaped, ids: changed.map((t) => t.id).concat(moved) };
}

// Reads what changed in the task list since the last read (the whole list
// the first time, or when the back end cannot tell) and keeps `tasks`
// newest first. A large change (a batch of thousands) comes in pages of a
// few kilobytes, read one after another. Returns the ids of the tasks that
// changed, or null when the list's make-up changed (tasks came or went) and
// everything is new.
async function readTasks() {
  // Read beside the pages; a failure of it is reported once they are over.
  const queueRead = api('/api/queue').catch((e) => ({ ok: false, lost: e }));
  const since = taskRev;
  let reshaped = false;
  const ids = new Set();
  let revision = since;
  let read = false;
  try {
    for (let after = 0, page = 0; page < 10000; page++) {
      const r = await api('/api/tasks?since=' + since + (after ? '&after=' + after : ''));
      if (!r.ok || !r.data) break;
      // An answer in the plain form (a back end from before the incremental
      // poll) is the whole list.
      const d = Array.isArray(r.data) ? { revision: 0, full: true, tasks: r.data, removed: [] } : r.data;
      const got = applyTaskPage(d, page === 0);
      reshaped = reshaped || got.reshaped;
      for (const id of got.ids) ids.add(id);
      revision = d.revision;
      read = true;
      if (!d.more || !(d.next > after)) break;
      after = d.next;
    }
  } catch (e) {
    // Cut off half way: the list holds what came, and the next read asks
    // again from the same revision.
    if (read) tasks = Array.from(taskMap.values()).sort((a, b) => b.seq - a.seq);
    throw e;
  }
  const q = await queueRead;
  if (q.lost) throw q.lost;
  // The queue held or let go by the back end (throttling, a timer) changes
  // the view's head: everything is drawn again.
  const heldBefore = JSON.stringify(queueState);
  if (q.ok) queueState = q.data;
  const held = JSON.stringify(queueState) !== heldBefore;
  if (!read) return held ? null : [];
  taskRev = revision;
  tasksRead = true;
  if (reshaped || held) {
    tasks = Array.from(taskMap.values()).sort((a, b) => b.seq - a.seq);
    return null;
  }
  // Changed tasks take their places in the list as they are.
  if (ids.size) {
    const at = new Map(tasks.map((t, i) => [t.id, i]));
    for (const id of ids) if (at.has(id)) tasks[at.get(id)] = taskMap.get(id);
  }
  return Array.from(ids);
}

// Sets each waiting task's place from the run order (ids, next first);
// returns the ids whose place changed.
function applyOrder(order) {
  const moved = [];
  const placed = new Set(order);
  order.forEach((id, i) => {
    const t = taskMap.get(id);
    if (!t || t.position === i + 1) return;
    taskMap.set(id, { ...t, position: i + 1 });
    moved.push(id);
  });
  // The order names the front of the queue only; further back the place is
  // counted here (queuePlace).
  for (const [id, t] of taskMap) {
    if (t.position > 0 && !placed.has(id)) {
      taskMap.set(id, { ...t, position: 0 });
      moved.push(id);
    }
  }
  return moved;
}

// A waiting task's place in the queue, 1 = next: the back end's, or
// counted from the waiting tasks ahead when it sent none.
function queuePlace(t) {
  if (t.position > 0) return t.position;
  return tasks.filter((x) => x.state === 'waiting' && x.seq <= t.seq).length || 1;
}

// Tasks that finished or failed since the last read are read out, whatever
// view is on screen; the first read has nothing to compare with.
function announceTaskChanges(changed) {
  if (!tasksRead) return;
  const said = [];
  for (const t of changed) {
    const before = taskMap.get(t.id);
    if (!before || before.state === t.state) continue;
    if (t.state === 'done') said.push('下载完成：' + t.title);
    else if (t.state === 'error') {
      said.push('下载失败：' + t.title + '：' + errParts(t).hint);
      if (current !== 'queue') failNotice = true;
    }
  }
  if (said.length) announce(said.join('；'));
}

// The counts of the queue, all from the one task list (what is saved is
// counted from the library).
function taskCounts() {
  const c = { active: 0, done: 0, failed: 0 };
  for (const t of tasks) {
    if (isActive(t)) c.active++;
    else if (t.state === 'done') c.done++;
    else if (t.state === 'error') c.failed++;
  }
  return c;
}

function updateCounts() {
  const c = taskCounts();
  $('#cntQueue').textContent = String(c.active);
  $('#cntDone').textContent = String(savedCount());
  $('#tbSaved').textContent = '已保存 ' + savedCount() + ' 项';
  const bad = $('#cntFailed');
  bad.hidden = c.failed === 0;
  $('#cntFailedN').textContent = String(c.failed);
  showFailNotice(c.failed);
  updateBatch(c);
}

// The notice of failures met on another view, counted like the badge.
function showFailNotice(failed) {
  const n = $('#failNotice');
  n.hidden = !(failNotice && failed > 0);
  $('#failNoticeText').textContent = `${failed} 个任务下载失败，原因写在任务里。`;
}

// Waiting, running or paused: the task still has work to do.
function isActive(t) {
  return t.state === 'running' || t.state === 'waiting' || t.state === 'paused';
}

// Follows the batch as the poll sees it and shows its progress in the
// window title while anything is left to do.
function updateBatch(counts) {
  const active = tasks.filter(isActive);
  // Failed tasks stay in the title until they are removed or retried, so
  // that a failure on another view or window is not missed.
  const failed = counts.failed ? `(${counts.failed} 失败) ` : '';
  if (active.length === 0) {
    batchFrom = 0;
    batchSamples = [];
    document.title = failed + 'Vidarium';
    return;
  }
  let oldest = Infinity;
  for (const t of active) if (t.seq < oldest) oldest = t.seq;
  if (batchFrom === 0 || oldest < batchFrom) batchFrom = oldest;
  const b = batchStats();
  const now = Date.now();
  const last = batchSamples[batchSamples.length - 1];
  if (last && b.bytes < last[1]) batchSamples = [];
  batchSamples.push([now, b.bytes]);
  while (batchSamples.length > 2 && now - batchSamples[0][0] > 10000) batchSamples.shift();
  document.title = `${failed}(${b.percent}%) Vidarium`;
}

// Tasks left, bytes on disk and an overall percentage of the current batch.
// A finished or failed task counts whole; a running one by its progress.
function batchStats() {
  const batch = batchFrom ? tasks.filter((t) => t.seq >= batchFrom) : [];
  let bytes = 0;
  let parts = 0;
  const finished = [];
  for (const t of batch) {
    if (t.state === 'done') {
      bytes += t.bytes || 0;
      finished.push(t.bytes || 0);
      parts += 100;
    } else if (t.state === 'error') {
      parts += 100;
    } else if (t.state === 'running' || t.state === 'paused') {
      bytes += t.done || 0;
      parts += taskPercent(t);
    }
  }
  const left = batch.filter(isActive);
  const percent = batch.length ? Math.min(100, Math.floor(parts / batch.length)) : 0;
  // What is left: the running stage's rest, and for each waiting task the
  // average size of the finished ones (or the running task's stage size).
  const run = left.find((t) => t.state === 'running');
  const each = finished.length ? finished.reduce((a, x) => a + x, 0) / finished.length : run && run.total > 0 ? run.total : 0;
  let rest = run && run.total > 0 ? Math.max(0, run.total - run.done) : 0;
  rest += left.filter((t) => t.state === 'waiting').length * each;
  let eta = null;
  if (batchSamples.length >= 2 && rest > 0) {
    const [t0, b0] = batchSamples[0];
    const [t1, b1] = batchSamples[batchSamples.length - 1];
    const rate = t1 > t0 ? ((b1 - b0) * 1000) / (t1 - t0) : 0;
    // Under a second left with bytes still to come is a guess the next
    // tick would take back: no estimate rather than "0 秒".
    if (rate > 0 && rest / rate >= 1) eta = rest / rate;
  }
  return { count: batch.length, left: left.length, bytes, percent, eta };
}

function fmtEta(sec) {
  if (sec === null || !isFinite(sec)) return '—';
  sec = Math.ceil(sec);
  if (sec < 60) return sec + ' 秒';
  const m = Math.floor(sec / 60);
  if (m < 60) return m + ' 分 ' + (sec % 60) + ' 秒';
  return Math.floor(m / 60) + ' 小时 ' + (m % 60) + ' 分';
}

function showConnection() {
  const n = $('#connLost');
  if (n) n.hidden = !connLost;
}

// Only what the queue view draws from these four values decides a redraw;
// speed and sizes follow "done", which moves with every progress report.
const taskSignature = () => JSON.stringify(tasks.slice(0, queueShown).map((t) => [t.id, t.state, t.done, t.stage, t.position]));

async function pollTasks() {
  let changed;
  try {
    changed = await refreshTasks();
  } catch (e) {
    // Back end gone; the next tick tries again. The speeds of the last
    // answer would be stale, so the queue view drops them until then.
    if (!connLost) {
      connLost = true;
      showConnection();
      if (current === 'queue') render();
    }
    return;
  }
  const back = connLost;
  connLost = false;
  showConnection();
  // The program may have restarted meanwhile (another login, another
  // download root): what the page shows of its status is read again.
  if (back) {
    try {
      await loadStatus();
    } catch (e) {
      // the next tick tries again
    }
    if (current !== 'queue') render();
  }
  updateCounts();
  const sig = taskSignature();
  if ((back || redrawHeld || (taskSig !== null && sig !== taskSig)) && current === 'queue') {
    // Rebuilding the list would drop the text the user is selecting in it;
    // the redraw waits until the selection is gone.
    redrawHeld = selectingIn($('#content'));
    if (!redrawHeld && !(changed && !back && patchTasks(changed))) render();
  }
  taskSig = sig;
}

// Redraws just the tasks `ids` where they stand, when that is all that
// changed in what the view shows; false when the view must be drawn whole
// (one of them is not drawn, or holds the keyboard focus).
function patchTasks(ids) {
  const head = $('#batchHead');
  const nextHead = batchHead();
  if (!head !== !nextHead) return false;
  const blocks = [];
  for (const id of ids) {
    const t = taskMap.get(id);
    const el = document.querySelector(`.task[data-id="${CSS.escape(id)}"]`);
    if (!el) {
      if (tasks.indexOf(t) < queueShown) return false;
      continue; // not drawn: beyond the part of the queue shown
    }
    if (el.contains(document.activeElement)) return false;
    blocks.push([el, t]);
  }
  for (const [el, t] of blocks) el.outerHTML = taskBlock(t);
  if (head) head.outerHTML = nextHead;
  bindQueue();
  bindDetails();
  return true;
}

function selectingIn(el) {
  const s = window.getSelection();
  return !!(s && !s.isCollapsed && s.rangeCount > 0 && el.contains(s.getRangeAt(0).commonAncestorContainer));
}

function taskPercent(t) {
  if (t.state === 'done') return 100;
  if (t.total > 0) return Math.min(100, Math.round((t.done * 100) / t.total));
  return 0;
}

const STATE_CLASS = { running: 'running', waiting: 'waiting', paused: 'paused', done: 'done', error: 'error' };

function renderQueue() {
  if (tasks.length === 0) {
    return soon('☰', '下载队列是空的', '在「新建下载」里解析链接、选好画质，点「开始下载」就会出现在这里。');
  }
  const paused = queueState.paused;
  let h = `<div class="row qhead"><span class="glabel flat">串行下载 · 避免打满带宽与触发风控</span><span class="grow"></span>
    <button id="btnQueuePause" class="btn sm">${paused ? '继续队列' : '暂停队列'}</button>
    <button id="btnClearTasks" class="btn sm">清除已完成</button></div>`;
  if (paused) {
    const until = queueState.until ? `，约 ${esc(fmtClock(queueState.until))} 自动继续` : '';
    h += alertBlock('warn', '‖', `<b>${esc(queueState.reason || '队列已暂停')}</b>${until}。正在下载的任务也已停下（已下载的部分保留），继续时从断点接着下；排队的任务暂不开始。`);
  }
  if (batchNotice) h += alertBlock('info', 'ℹ', esc(batchNotice));
  h += batchHead();
  h += '<div class="tasks">';
  for (const t of tasks.slice(0, queueShown)) h += taskBlock(t);
  h += '</div>';
  if (tasks.length > queueShown) {
    h += `<div class="row more"><span class="note">另有 ${tasks.length - queueShown} 个任务没有显示</span>
      <button id="btnMoreTasks" class="btn sm">再显示 ${Math.min(200, tasks.length - queueShown)} 个</button></div>`;
  }
  return h;
}

function batchHead() {
  const b = batchStats();
  if (b.left === 0) return '';
  return `<div id="batchHead" class="batch mono"><span>剩余 ${b.left} 个任务</span><span>本批已下载 ${esc(fmtBytes(b.bytes))}</span>
      <span>本批进度 ${b.percent}%</span>${b.eta === null ? '' : `<span>预计还需 ${esc(fmtEta(b.eta))}</span>`}</div>`;
}

function taskBlock(t) {
  const st = STATE_CLASS[t.state] || 'waiting';
  const pct = taskPercent(t);
  let meta;
  if (t.state === 'running' || t.state === 'paused') {
    const speed = connLost ? '<span class="terr">连接已断开</span>' : t.state === 'running' && t.speed ? `<span>${esc(t.speed)}</span>` : '';
    // What arrived is never shown above the whole.
    const total = t.total > 0 ? Math.max(t.total, t.done || 0) : 0;
    // The tier the streams were chosen at, when below the one picked: said
    // before the bytes arrive, not found out from the file.
    const lower = t.qnReal > 0 && t.qn > 0 && t.qnReal < t.qn && !t.upTo
      ? `<span class="terr">将以较低档位保存（qn=${esc(t.qnReal)}，所选 ${esc(t.qName || 'qn=' + t.qn)}）</span>` : '';
    meta = `<span>${pct}%</span><span>${esc(fmtBytes(t.done))} / ${esc(fmtBytes(total))}</span>${speed}${lower}`;
  } else if (t.state === 'done') {
    meta = `<span>${esc(fmtBytes(t.bytes))}</span><span>格式 qn=${esc(t.qnReal)}</span>`;
  } else if (t.state === 'error') {
    meta = `<span class="terr">${esc(errParts(t).hint)}</span>`;
  } else {
    meta = `<span>队列第 ${esc(queuePlace(t))} 位</span>`;
  }
  return `<div class="task ${st}" data-id="${esc(t.id)}">
      <div class="task-top"><span class="task-title" title="${esc(t.title)}">${esc(t.title)}</span><span class="badge ${st}">${esc(t.stage)}</span></div>
      <div class="bar" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" aria-label="${esc(t.title)}"><div class="fill${t.state === 'done' ? ' ok' : ''}" style="width:${pct}%"></div></div>
      <div class="task-meta mono">${meta}<span class="grow"></span><span class="task-file" title="${esc(t.fileName)}">${esc(t.fileName)}</span></div>
      ${taskFailure(t)}${taskExtras(t)}${taskActions(t)}
    </div>`;
}

// The raw text behind a failed task's sentence, folded.
function taskFailure(t) {
  if (t.state !== 'error') return '';
  const e = errParts(t);
  if (!e.detail) return '';
  const key = 'task:' + t.id;
  return `<details class="edetail task-detail" data-detail="${esc(key)}"${openDetails.has(key) ? ' open' : ''}><summary>详情</summary><div class="mono">${esc(e.detail)}</div></details>`;
}

function taskExtras(t) {
  if (t.state !== 'done' || !Array.isArray(t.extras) || t.extras.length === 0) return '';
  return `<div class="task-extras">${t.extras.map(extraLine).join('')}</div>`;
}

function taskActions(t) {
  const btn = (act, label) => `<button class="btn sm" data-act="${act}" data-id="${esc(t.id)}">${label}</button>`;
  let h = '';
  if (t.state === 'done') h += btn('open', '打开文件') + btn('reveal', '在文件夹中显示');
  if (t.state === 'waiting' || t.state === 'running') h += btn('pause', '暂停');
  if (t.state === 'paused') h += btn('resume', '继续');
  if (t.state === 'waiting' || t.state === 'running' || t.state === 'paused') h += btn('cancel', '取消');
  // A failure that trying again cannot mend (a member-only tier without
  // the membership, a video that is gone) offers no retry.
  if (t.state === 'error' && t.canRetry !== false) h += btn('retry', '重试');
  if (t.state === 'done' || t.state === 'error' || t.state === 'waiting') h += btn('remove', '移除');
  return h ? `<div class="task-actions">${h}</div>` : '';
}

function taskPath(t) {
  return (t.saveDir || '').replace(/[\\/]+$/, '') + '/' + t.fileName;
}

async function taskAction(el) {
  const t = tasks.find((x) => x.id === el.dataset.id);
  if (!t) return;
  const act = el.dataset.act;
  el.disabled = true;
  let r;
  try {
    if (act === 'open' || act === 'reveal') {
      r = await api((act === 'open' ? '/api/openfile' : '/api/reveal') + '?path=' + encodeURIComponent(taskPath(t)));
    } else {
      r = await post('/api/tasks/' + act, { id: t.id });
    }
  } catch (e) {
    r = { ok: false, error: '与 Vidarium 的连接已断开' };
  }
  if (!r.ok) alert(errDialog(errParts(r, '操作失败')));
  if (act === 'open' || act === 'reveal') {
    el.disabled = false;
    return;
  }
  try {
    await refreshTasks();
  } catch (e) {
    // the poll reports the lost connection
  }
  updateCounts();
  taskSig = taskSignature();
  render();
}

function detailQueue() {
  return `<div class="dt-block">${dtH('为什么是一个一个下')}
      ${note('任务按加入的顺序一个接一个地下载：不会打满你的带宽，也不容易触发 B 站的风控。一批任务的总耗时和同时下载差不多。')}</div>
    <div class="dt-block">${dtH('每个任务会经过的阶段')}
      ${kv('排队中', '等前面的任务')}
      ${kv('取流', '向 B 站要流地址')}
      ${kv('下载视频流', '通常占大头')}
      ${kv('下载音频流', '几 MB，很快')}
      ${kv('合并音视频', '自带重封装，不用外部工具')}
      ${kv('抓取附加内容', '弹幕、字幕和封面')}</div>
    <div class="dt-block">${dtH('失败会怎样')}
      ${note('每条流自动重试 3 次，间隔逐次拉长；三次都不行才把任务标为失败，原因写在任务里。附加内容抓取失败不影响视频。')}</div>
    <div class="dt-block">${dtH('「已存在，跳过」是什么意思')}
      ${note('同一来源、同一画质档位以前下过，任务会标为「已存在，跳过」，不占额外空间。想强制重下，删掉旧文件或换一个档位。')}</div>`;
}

function fmtClock(unix) {
  const d = new Date(unix * 1000);
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

function bindQueue() {
  onAll('[data-act]', 'click', (el) => taskAction(el));
  on('#btnMoreTasks', 'click', () => {
    queueShown += 200;
    render();
  });
  on('#btnQueuePause', 'click', async (e) => {
    e.currentTarget.disabled = true;
    let r;
    try {
      r = await post(queueState.paused ? '/api/queue/resume' : '/api/queue/pause', {});
    } catch (err) {
      r = { ok: false, error: '与 Vidarium 的连接已断开' };
    }
    if (!r.ok) alert(errDialog(errParts(r, '操作失败')));
    await refreshTasks();
    updateCounts();
    taskSig = taskSignature();
    render();
  });
  on('#btnClearTasks', 'click', async () => {
    await api('/api/tasks/clear', { method: 'POST' });
    await refreshTasks();
    render();
  });
}

// ---- library --------------------------------------------------------------

// The library is the one source of what is saved: the 已完成 count and
// "已保存 N 项" count its files, as the 已完成 view lists them. It is read
// at start, on entering a library view and when a task has finished; one
// read at a time, with one more after it when asked for meanwhile.
let libReading = null;
let libAgain = false;
async function refreshLibrary() {
  if (libReading) {
    libAgain = true;
    return libReading;
  }
  libReading = (async () => {
    const before = libSignature();
    do {
      libAgain = false;
      try {
        const r = await api('/api/library');
        if (r.ok) library = r.data;
      } catch (e) {
        // the task poll reports the lost connection
      }
    } while (libAgain);
    libReading = null;
    updateCounts();
    // A library view on screen lists what the count says.
    if (LIB_VIEWS.includes(current) && libSignature() !== before && !selectingIn($('#content'))) render();
  })();
  return libReading;
}

const savedCount = () => libAll().length;
const libSignature = () => libAll().map((it) => it.path + ':' + it.size).join('|');
const bytesOf = (items) => items.reduce((a, it) => a + (Number(it.size) || 0), 0);

function libAll() {
  if (!library) return [];
  const out = [];
  for (const g of library.groups || []) for (const it of g.items || []) out.push(Object.assign({}, it, { groupName: g.name }));
  for (const it of library.singles || []) out.push(it);
  return out;
}

function libMatch(it) {
  return !libFilter || String(it.name || '').toLowerCase().includes(libFilter.toLowerCase());
}

function libFind(path) {
  return libAll().find((it) => it.path === path) || null;
}

function libEmpty(title, desc) {
  return `<div class="empty"><div class="empty-ic" aria-hidden="true">□</div><div class="empty-t">${esc(title)}</div><div class="empty-d">${desc}</div></div>`;
}

// A magnifier drawn here: the one text character for it (U+2315) is missing
// from most fonts and came out in whatever face had it.
const SEARCH_SVG =
  '<svg class="search-ic" viewBox="0 0 16 16" aria-hidden="true"><circle cx="7" cy="7" r="4.6"/><path d="M10.4 10.4l3.6 3.6"/></svg>';

function libHead(count, extra) {
  return `<div class="row lib-head">
    <div class="search">${SEARCH_SVG}<input id="libFilter" class="f" placeholder="按文件名过滤…" aria-label="按文件名过滤" autocomplete="off" value="${esc(libFilter)}"></div>
    <span class="lib-count">${esc(count)} 项${extra ? ' · ' + esc(extra) : ''}</span>
  </div>`;
}

function libRow(it) {
  const sel = libSel && libSel.path === it.path;
  const badges = [it.indexed ? '<span class="mini ok">已索引</span>' : '<span class="mini dim">未分类</span>'];
  if (it.hasDanmaku) badges.push('<span class="mini">弹幕</span>');
  if (it.hasSubtitle || (it.subtitles || []).length) {
    const ai = (it.subtitles || []).some((l) => /^ai-/i.test(l));
    badges.push(`<span class="mini">字幕${ai ? '<span class="sr">（含 AI 生成）</span>' : ''}</span>`);
    if (ai) badges.push('<span class="mini ai" aria-hidden="true">AI</span>');
  }
  if (it.hasCover) badges.push('<span class="mini">封面</span>');
  return `<div class="lrow${sel ? ' on' : ''}" data-path="${esc(it.path)}" role="button" tabindex="0"${sel ? ' aria-current="true"' : ''}>
    <span class="lr-ic" aria-hidden="true">▶</span>
    <div class="lr-main"><div class="lr-name" title="${esc(it.name)}">${esc(it.name)}</div>
      <div class="lr-sub mono">${esc(fmtSizeB(it.size))} · ${esc(fmtDate(it.modTime))}</div></div>
    <div class="lr-badges">${badges.join('')}</div>
  </div>`;
}

function libGroups(cond) {
  let h = '';
  for (const g of (library && library.groups) || []) {
    if (!cond(g)) continue;
    const items = (g.items || []).filter(libMatch);
    if (items.length === 0) continue;
    h += `<div class="lgroup"><div class="lg-h"><b>${esc(g.name)}</b><span class="lg-n">${items.length} 项 · ${esc(fmtSizeB(bytesOf(items)))}</span></div>
      ${items.map((it) => libRow(Object.assign({}, it, { groupName: g.name }))).join('')}</div>`;
  }
  return h;
}

function groupMatches(cond) {
  let n = 0;
  for (const g of (library && library.groups) || []) if (cond(g)) n += (g.items || []).filter(libMatch).length;
  return n;
}

// Files the last run finished but a power loss cut short before they reached
// the disk: the program renamed them aside at this start.
function libSetAside() {
  const list = (library && library.setAside) || [];
  if (list.length === 0) return '';
  const rows = list
    .map((a) => `<li><span class="mono">${esc(a.path)}</span>${a.aside ? ` → <span class="mono">${esc(a.aside)}</span>` : ''}（${esc(a.why)}）</li>`)
    .join('');
  return alertBlock('warn', '!', `上次退出前有 ${list.length} 个下载好的文件没有完整写入磁盘（多半是突然断电），已改名放在原处，索引记录也已删除。重新下载一次即可。<ul class="aside-list">${rows}</ul>`);
}

function renderDone() {
  if (!library) return libEmpty('正在读取…', '');
  const all = libAll();
  if (all.length === 0) return libSetAside() + libEmpty('下载目录还是空的', '去「新建下载」下一条试试。下好的文件会出现在这里。');
  const items = all.filter(libMatch).sort((a, b) => (b.modTime || 0) - (a.modTime || 0));
  return libSetAside() + libHead(items.length, fmtSizeB(bytesOf(items))) + `<div class="lgroup">${items.map(libRow).join('')}</div>`;
}

const isBangumi = (g) => g.category === 'bangumi';
const isColl = (g) => g.category !== 'bangumi';

function renderBangumi() {
  if (!library) return libEmpty('正在读取…', '');
  if (!(library.groups || []).some(isBangumi)) {
    return libEmpty('没有识别到番剧', '番剧会按剧名各建一个子文件夹，下载后出现在这里。识别靠的是下载时写入的索引。');
  }
  return libHead(groupMatches(isBangumi)) + libGroups(isBangumi);
}

function renderColl() {
  if (!library) return libEmpty('正在读取…', '');
  if (!(library.groups || []).some(isColl)) {
    return libEmpty('没有识别到合集', '多 P 视频和合集会按名字建子文件夹，下载后出现在这里。');
  }
  return libHead(groupMatches(isColl)) + libGroups(isColl);
}

function renderSingle() {
  if (!library) return libEmpty('正在读取…', '');
  const singles = library.singles || [];
  const items = singles.filter(libMatch);
  const empty = libEmpty('没有单条投稿', '直接保存在下载根目录里的视频会出现在这里。');
  if (singles.length === 0) return empty;
  // Keep the filter on screen while singles exist, or a filter that matches
  // nothing would take away the very field it was typed into.
  if (items.length === 0) return libHead(0) + empty;
  return libHead(items.length) + `<div class="lgroup">${items.map(libRow).join('')}</div>`;
}

function detailLib() {
  const it = libSel;
  if (!it) {
    return `<div class="dt-block">${dtH('说明')}
      ${note('点左侧任意一项查看详情。<span class="mini ok">已索引</span> 表示本工具下载的文件，知道它的 BV 号、画质档位和时长；<span class="mini dim">未分类</span> 表示用别的方式放进来的文件，只能按路径归类。')}</div>`;
  }
  const yn = (b) => (b ? '有' : '无');
  let h = `<div class="dt-block">${dtH('详情')}<div class="dt-title">${esc(it.name)}</div>
    ${kv('大小', esc(fmtSizeB(it.size)))}
    ${kv('修改时间', esc(fmtDate(it.modTime)))}
    ${kv('来源', it.indexed ? '本工具下载' : '外部文件')}
    ${it.groupName ? kv('所属', esc(it.groupName)) : ''}
    ${it.bvid ? kv('BV 号', esc(it.bvid)) : ''}
    ${it.qn ? kv('画质档位', 'qn=' + esc(it.qn)) : ''}
    ${it.duration ? kv('时长', esc(fmtDur(it.duration))) : ''}
    ${kv('弹幕', yn(it.hasDanmaku))}
    ${kv('字幕', subtitleLangs(it))}
    ${kv('封面', yn(it.hasCover))}
  </div>`;
  if (it.indexed) {
    h += `<div class="dt-block">${dtH('补下载')}`;
    const hasSub = it.hasSubtitle || (it.subtitles || []).length > 0;
    h += note(it.hasDanmaku && it.hasCover ? '弹幕和封面都已经有了' : '已经下过这条视频，可以单独补抓缺失的附加内容。');
    // Comments keep coming after the upload: they can be fetched again.
    h += '<div class="row">';
    h += `<button class="btn sm" data-fetch="danmaku">${it.hasDanmaku ? '更新弹幕' : '补弹幕'}</button>`;
    if (!hasSub) h += '<button class="btn sm" data-fetch="subtitle">补字幕</button>';
    if (!it.hasCover) h += '<button class="btn sm" data-fetch="cover">补封面</button>';
    h += '</div>';
    h += '</div>';
  } else {
    h += alertBlock('warn', '⚠', '这个文件不在索引里（不是本工具下载的），无法确定它对应哪个视频，因此不能补抓附加内容。');
  }
  h += `<div class="dt-actions"><button id="btnLibReveal" class="btn block">打开所在文件夹</button>
    <button id="btnLibOpen" class="btn block">用默认程序打开</button></div>
    <div class="dt-block">${dtH('完整路径')}<div class="path mono">${esc(it.path)}</div></div>`;
  return h;
}

async function openPath(endpoint) {
  if (!libSel) return;
  const r = await api(endpoint + '?path=' + encodeURIComponent(libSel.path));
  if (!r.ok) alert(errDialog(errParts(r, '打开失败')));
}

const EXTRA_LABEL = { danmaku: '弹幕', subtitle: '字幕', cover: '封面' };

async function fetchExtra(kind, btn) {
  if (!libSel) return;
  const label = EXTRA_LABEL[kind] || kind;
  btn.disabled = true;
  btn.textContent = '抓取中…';
  const r = await post('/api/extras', {
    path: libSel.path,
    wantDanmaku: kind === 'danmaku',
    wantSubtitle: kind === 'subtitle',
    wantCover: kind === 'cover',
  });
  if (!r.ok) {
    alert(errDialog(errParts(r, '补' + label + '失败')));
    render();
    return;
  }
  const results = (r.data && r.data.results) || [];
  alert(results.length ? results.join('\n') : '没有抓到' + label);
  const path = libSel.path;
  await refreshLibrary();
  libSel = libFind(path);
  render();
}

function bindLib() {
  onAll('.lrow', 'click', (el) => {
    libSel = libFind(el.dataset.path);
    render();
    // Below the list in a small window: brought up to where it is seen.
    if (narrow.matches && libSel) $('#detail').scrollIntoView({ block: 'start' });
  });
  const f = $('#libFilter');
  if (f) {
    const apply = () => {
      libFilter = f.value;
      const caret = f.selectionStart;
      render();
      const nf = $('#libFilter');
      if (nf) {
        nf.focus();
        nf.setSelectionRange(caret, caret);
      }
    };
    // Re-rendering in the middle of an input-method composition would throw
    // the half-typed syllables away; apply the filter once it is committed.
    f.oninput = (e) => {
      if (!e.isComposing) apply();
    };
    f.oncompositionend = apply;
  }
  on('#btnLibReveal', 'click', () => openPath('/api/reveal'));
  on('#btnLibOpen', 'click', () => openPath('/api/openfile'));
  onAll('[data-fetch]', 'click', (el) => fetchExtra(el.dataset.fetch, el));
}

// ---- settings: cookie, location, about -----------------------------------

async function postConfig(patch) {
  const r = await post('/api/config', patch);
  if (!r.ok) {
    alert(errDialog(errParts(r, '保存失败')));
    return;
  }
  if (r.data && r.data.warn) alert(r.data.warn);
  await loadStatus();
  render();
}

// The account check of the cookie in force said the service rejects it.
// A member's login whose member tiers the service withheld in the last
// parse: most likely lapsed, though the account check has not said so yet.
function tiersWithheld() {
  const a = status.account;
  return !!(a && a.vip && parsed && (parsed.qualities || []).some((q) => q.unavailable && q.needsVip));
}

function updateLoginBar() {
  const rejected = cookieRejected();
  $('#loginLost').hidden = !(rejected || tiersWithheld());
  $('#loginLostText').textContent = rejected
    ? '登录已失效：B 站不再接受保存的 Cookie，请重新登录。'
    : '大会员档位没有给出：登录可能已失效，请重新登录。';
}

function cookieRejected() {
  const a = status.account;
  return !!(status.hasCookie && a && a.checked && !a.isLogin);
}

// The account behind the cookie in force, once the service named it.
function accountKnown() {
  const a = status.account;
  return status.hasCookie && a && a.checked && a.isLogin ? a : null;
}

// The login with its membership, once the service named the account.
function loginName() {
  const a = accountKnown();
  if (!a) return '已登录';
  return a.vip ? '已登录（大会员）' : '已登录（普通用户，会员档位不可用）';
}

// Heading, state alert and account of the login view; redrawn on its own
// when a background check ends, so that a half-typed cookie is not lost.
function loginHead() {
  const mem = !!status.hasCookie;
  const bad = cookieRejected();
  const named = loginName();
  let h = `<div id="loginHead"><div class="ph">登录状态<span class="sub">${bad ? 'Cookie 无效或已过期' : mem ? esc(named) : '匿名，画质限制在 480P / 720P'}</span></div>`;
  if (bad) h += alertBlock('err', '✕', '<b>Cookie 无效或已过期</b> — B 站不认这个 Cookie，请重新扫码登录或粘贴新的 Cookie。');
  else if (mem && accountKnown()) {
    // Only a membership unlocks the member tiers: the status says which
    // the account has rather than promising every tier.
    h += alertBlock('ok', '✓', `<b>${esc(named)}</b> — ${accountKnown().vip ? '可获取全部画质档位。' : '可获取 1080P，1080P 高码率、4K、HDR 等会员档位需要大会员。'}`);
  } else if (mem) h += alertBlock('ok', '✓', '<b>已登录</b> — 账号核对后显示可用的画质档位。');
  else h += alertBlock('warn', '⚠', '<b>未登录</b> — 免登录最高只能拿到 480P（DASH）或 720P（单文件）。');
  if (mem) {
    const a = status.account;
    const acct = accountKnown();
    let rows;
    if (acct) rows = kv('用户名', esc(acct.uname)) + kv('会员', acct.vip ? '大会员' : '普通用户');
    else if (bad) rows = kv('账号', '— 未登录');
    else if (a && !a.checked) rows = kv('账号', '暂时无法核对（连不上 B 站）');
    else rows = kv('账号', '正在核对…');
    h += `<div class="glabel">账号</div><div class="row acct"><div class="card kvcard grow">${rows}</div>
      <button id="btnAccountCheck" class="btn sm">重新检查</button></div>`;
  }
  return h + '</div>';
}

function redrawLoginHead() {
  const el = $('#loginHead');
  if (current !== 'cookie' || !el) return;
  el.outerHTML = loginHead();
  bind();
}

// Asks the back end to check the cookie in force (or to wait for the check
// under way) and shows the outcome; the answer itself is in the status.
async function checkAccount() {
  let r;
  try {
    r = await api('/api/login/check', { method: 'POST' });
  } catch (e) {
    return null;
  }
  await loadStatus();
  redrawLoginHead();
  return r;
}

const QR_TEXT = { waiting: '等待扫码', scanned: '已扫码，请在手机上确认', expired: '二维码已过期', done: '登录成功' };

// The picture is made by the back end; nothing but its own data address may
// become an image source here.
const qrSrc = (u) => (typeof u === 'string' && u.startsWith('data:image/svg+xml;base64,') ? u : '');

function qrBlock() {
  let h = '<div id="qrBlock"><div class="glabel">扫码登录</div>';
  if (!qr) {
    return (
      h +
      `<div class="row"><button id="btnQrStart" class="btn primary">扫码登录</button>
      <span class="note flat">用 B 站手机客户端扫码，在手机上确认后自动登录，不用手动复制 Cookie。</span></div></div>`
    );
  }
  const src = qrSrc(qr.image);
  const ended = qr.state === 'expired' || qr.state === 'error';
  const text = qr.state === 'error' ? qr.error : QR_TEXT[qr.state] || '';
  h += `<div class="card qr-card">
    <div class="qr-pic${ended || qr.state === 'done' ? ' faded' : ''}">${src ? `<img id="qrImg" src="${esc(src)}" alt="登录二维码">` : ''}</div>
    <div class="qr-side">
      <div id="qrState" class="qr-state ${esc(qr.state)}">${esc(text)}</div>
      ${ended ? '<button id="btnQrRefresh" class="btn sm primary">刷新二维码</button>' : ''}
      ${qr.state === 'waiting' || qr.state === 'scanned' ? '<div class="note flat">打开 B 站手机客户端，扫一扫这个二维码。二维码约 3 分钟内有效。</div>' : ''}
    </div>
  </div></div>`;
  return h;
}

function redrawQr() {
  const el = $('#qrBlock');
  if (current !== 'cookie' || !el) return;
  el.outerHTML = qrBlock();
  bind();
}

function qrStop() {
  if (qrTimer !== null) clearTimeout(qrTimer);
  qrTimer = null;
}

// One poll every 2 s while the login view is open and the code still
// counts; leaving the view stops it, coming back goes on with the same code.
function qrSchedule() {
  qrStop();
  if (qr && current === 'cookie' && (qr.state === 'waiting' || qr.state === 'scanned')) qrTimer = setTimeout(qrPoll, 2000);
}

async function qrStart() {
  qrStop();
  const r = await api('/api/login/qr', { method: 'POST' });
  qr = r.ok
    ? { key: r.data.key, image: r.data.image, state: 'waiting', error: '' }
    : { key: '', image: '', state: 'error', error: errParts(r, '获取二维码失败').hint };
  redrawQr();
  qrSchedule();
}

async function qrPoll() {
  qrTimer = null;
  if (!qr || current !== 'cookie') return;
  const key = qr.key;
  let r;
  try {
    r = await api('/api/login/qr/poll?key=' + encodeURIComponent(key));
  } catch (e) {
    qrSchedule(); // back end unreachable for a moment; try again
    return;
  }
  if (!qr || qr.key !== key) return; // a new code replaced this one meanwhile
  const was = qr.state;
  if (!r.ok) {
    qr.state = 'error';
    qr.error = errParts(r, '扫码登录失败').hint;
  } else {
    qr.state = r.data.state;
  }
  if (qr.state !== was) announce(qr.state === 'error' ? qr.error : QR_TEXT[qr.state] || '');
  if (qr.state === 'done') {
    if (r.data.warn) alert(r.data.warn);
    await loadStatus();
    if (current === 'cookie') render();
    checkAccount();
  } else {
    redrawQr();
  }
  qrSchedule();
}

function renderCookie() {
  const mem = !!status.hasCookie;
  const disk = !!status.cookieSaved;
  const none = !mem && !disk;
  let h = loginHead();
  h += qrBlock();
  h += `<div class="glabel">凭据存放位置</div><div class="card kvcard">
    ${kv('内存', mem ? '已设置（关掉程序即消失）' : '— 未设置')}
    ${kv('磁盘', disk ? '有加密保存的文件' : '— 无')}
  </div>`;
  h += `<label class="glabel" for="cookieBox">粘贴 Cookie</label>
    <textarea id="cookieBox" class="f area" spellcheck="false" placeholder="只填 SESSDATA 的值就够了，例如 a1b2c3d4%2C1767225600%2Cabcde*11&#10;也可以粘贴整段 Cookie（SESSDATA=…; bili_jct=…）"></textarea>
    <div class="row cookie-actions">
      <button id="btnCookieSave" class="btn primary">应用</button>
      <button id="btnCookieClear" class="btn danger"${none ? ' disabled' : ''}>退出登录</button>
      <span class="grow"></span>
      <span id="lblRemember" class="sw${status.remember ? ' on' : ''}"${checkAttrs(status.remember)}>${box(!!status.remember)}记住登录</span>
    </div>
    <div id="cookieResult"></div>`;
  h += none
    ? '<div class="note">当前没有任何凭据，「退出登录」无需操作。</div>'
    : `<div class="note">「退出登录」会清空内存里的 Cookie${disk ? '，并<b>删除磁盘上加密保存的文件</b>' : ''}。点它会再确认一次。</div>`;
  h += cookieGuide();
  if (status.remember && disk) {
    h += alertBlock('ok', '🔒', `已用 <b>${esc(word('secretStore'))}</b> 加密保存到磁盘。密文只有${esc(word('secretOwner'))}能解开，复制到别的电脑无效。`);
  } else if (status.remember) {
    h += alertBlock('warn', '⚠', '已开启「记住登录」，但磁盘上还没有凭据 —— 粘贴 Cookie 后会自动加密保存。');
  } else {
    h += alertBlock('info', 'ℹ', '当前<b>不落盘</b>：Cookie 只存在内存里，程序关闭即消失。<br>想省去每次粘贴，勾选「记住登录」。');
  }
  h += `<div class="note">Cookie 等同于账号凭据。开启「记住登录」后，密文写入 <span class="mono path-inline">${esc(status.cookiePath || '—')}</span>。
    这能防止文件被拷到别处后直接使用，但防不住同一台电脑上、同一个用户运行的其他程序 —— 它们可以${esc(word('secretSameUser'))}把它解开。请自行权衡。</div>`;
  return h;
}

function cookieGuide() {
  return `<details id="cookieTutorial" class="guide">
    <summary><b>怎么获取 Cookie？</b><span class="faint">点开看步骤</span></summary>
    <div class="guide-body">
      ${alertBlock('warn', '⚠', '<b>Cookie 和账号密码一样重要。</b>只粘贴到本程序里，不要发给任何网站、群聊或在线解析工具。')}
      <p>只需要 <code>SESSDATA</code> 这一项的值：不用整段 Cookie，也不用 B 站的其他 Cookie。</p>
      <ol class="steps">
        <li>确认已经在浏览器里登录了 B 站网页版（www.bilibili.com）。</li>
        <li>按 <kbd>F12</kbd> 打开开发者工具。</li>
        <li>切到「存储」标签（英文界面叫 Application）。</li>
        <li>在左侧 Cookie 列表里找到 https://www.bilibili.com。</li>
        <li>双击 <code>SESSDATA</code> 的值，全选并复制，两端不要带空格。</li>
        <li>粘贴到上面的输入框，点「应用」，顶栏会显示「已登录」。</li>
      </ol>
      <details class="guide-sub">
        <summary>在列表里翻不到 SESSDATA？可以从实际请求里捞</summary>
        <ol class="steps">
          <li>在开发者工具里切到「网络」标签（Network）。</li>
          <li>按 <kbd>F5</kbd> 刷新视频页面。</li>
          <li>在过滤框里输入 <code>playurl</code>。</li>
          <li>点开一条发往 api.bilibili.com 的请求。</li>
          <li>在请求标头的 cookie 里，复制 <code>SESSDATA=</code> 后面、第一个 <code>;</code> 之前的文字。</li>
        </ol>
      </details>
      <div class="guide-h">常见问题</div>
      <dl class="faq">
        <dt>粘贴后还是只有 480P？</dt>
        <dd>多半是复制时带上了空格、Cookie 已经过期（大约一个月），或者复制错了项。程序会核对 Cookie：过期时顶栏提示「登录已失效」，重新扫码或粘贴新的 Cookie 即可。</dd>
        <dt>会不会被封号？</dt>
        <dd>不会。程序只用 B 站网页自己的接口，而且一次只下载一条。</dd>
        <dt>Cookie 泄露了怎么办？</dt>
        <dd>在 B 站网页上退出登录，旧的 Cookie 随即作废。</dd>
        <dt>一定要登录吗？</dt>
        <dd>不是必须。不登录能拿到 480P 或 720P；1080P 需要登录，更高的档位需要大会员。</dd>
      </dl>
      <div class="safe-box"><div class="guide-h">关于安全</div>
        <ul>
          <li>不勾选「记住登录」时，Cookie 只在内存里，关掉程序就没了。</li>
          <li>勾选后，Cookie 用 ${esc(word('secretStore'))} 加密写到本机，换一台电脑无法解密。</li>
          <li>程序没有自己的服务器，只连 B 站，以及启动时连一次更新地址（不带任何用户数据，可在「关于与更新」里关掉）。</li>
          <li>永远不要把 Cookie 粘贴到在线解析网站。</li>
        </ul>
      </div>
    </div>
  </details>`;
}

function detailCookie() {
  return `<div class="dt-block">${dtH('为什么需要 Cookie')}
      ${note('不登录时 B 站只给低画质：DASH 最高 480P，单文件的 html5 流最高 720P。1080P 需要登录；1080P 高码率、4K 和 HDR 需要大会员。')}</div>
    <div class="dt-block">${dtH('安全说明')}
      ${note('Cookie 只会随请求发给 B 站本身，不会发给任何其他服务器。')}</div>
    <div class="dt-block">${dtH('扫码登录')}
      ${note('二维码在本机生成，不经过任何第三方网站。手机上确认后，B 站给出的登录 Cookie 直接生效，和粘贴的一样遵循「记住登录」。')}</div>`;
}

async function clearCookie(btn) {
  const hadFile = !!status.cookieSaved;
  const lines = ['确定要退出登录吗？', '', '· 清空内存里的 Cookie'];
  if (hadFile) lines.push('· 删除磁盘上加密保存的凭据', '  ' + (status.cookiePath || ''));
  lines.push('', '之后需要重新粘贴 Cookie 才能解锁 1080P 以上画质。');
  if (!confirm(lines.join('\n'))) return;
  btn.disabled = true;
  await post('/api/cookie', { cookie: '' });
  await loadStatus();
  render();
  const left = [];
  if (status.hasCookie) left.push('· 内存里的 Cookie 仍在');
  if (status.cookieSaved) left.push('· 磁盘上的文件仍在（可能被占用或权限不足）');
  if (left.length) alert('退出不完整：\n' + left.join('\n'));
  else alert(hadFile ? '已退出登录，磁盘上的加密凭据也已删除。' : '已退出登录。');
}

function bindCookie() {
  on('#btnCookieSave', 'click', async () => {
    const r = await post('/api/cookie', { cookie: $('#cookieBox').value });
    if (!r.ok) {
      // Refused (a cookie that does not log in): the login in force stays,
      // and the reason shows beside the box that holds the pasted text.
      const out = $('#cookieResult');
      if (out) out.innerHTML = alertBlock('err', '✕', errHtml(errParts(r, '应用失败'), 'cookie'));
      announce(errParts(r, '应用失败').hint);
      return;
    }
    if (r.data && r.data.warn) alert(r.data.warn);
    await loadStatus();
    render();
    if (status.hasCookie) checkAccount();
  });
  on('#btnQrStart', 'click', () => qrStart());
  on('#btnQrRefresh', 'click', () => qrStart());
  on('#btnAccountCheck', 'click', async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    b.textContent = '检查中…';
    const r = await checkAccount();
    if (r && !r.ok && r.error !== 'Cookie 无效或已过期') alert(errDialog(errParts(r)));
    redrawLoginHead();
  });
  on('#btnCookieClear', 'click', (e) => clearCookie(e.currentTarget));
  on('#lblRemember', 'click', () => postConfig({ rememberCookie: !status.remember }));
}

function renderLocation() {
  return `<div class="ph">保存位置</div>
    <label class="glabel" for="dirInput">下载根目录（落盘时按来源自动建子文件夹）</label>
    <div class="row">
      <input id="dirInput" class="f grow mono" spellcheck="false" value="${esc(status.rootDir)}">
      <button id="btnDirPick" class="btn">选择…</button>
      <button id="btnDirSave" class="btn primary">保存</button>
      <button id="btnDirOpen" class="btn">打开</button>
    </div>
    <div class="glabel">归档规则</div>
    <div class="card rules mono">
      <div>番剧　→　&lt;根目录&gt;${sep()}剧名${sep()}集名.mp4</div>
      <div>合集　→　&lt;根目录&gt;${sep()}合集名${sep()}标题.mp4</div>
      <div>单条　→　&lt;根目录&gt;${sep()}标题.mp4</div>
      <div>列表　→　&lt;根目录&gt;${sep()}列表名${sep()}（以上规则）</div>
    </div>
    <label class="glabel" for="tmplInput">文件命名模板（留空 = 默认命名；只决定文件名，文件夹仍按上面的规则）</label>
    <div class="row">
      <input id="tmplInput" class="f grow mono" spellcheck="false" placeholder="例如 {ordinal} {title}" value="${esc(status.nameTemplate || '')}">
      <button id="btnTmplSave" class="btn primary">保存</button>
    </div>
    <div class="note">可用字段：<span class="mono">{title} {part} {ordinal} {owner} {bvid} {tier} {date} {list}</span>。<span class="mono">{ordinal}</span> 按总数补零，<span class="mono">{date}</span> 是投稿日期。改模板不会重复下载已经下过的视频。</div>
    <div class="row"><span id="swListFolders" class="sw${status.listFolders !== false ? ' on' : ''}"${checkAttrs(status.listFolders !== false)}>${box(status.listFolders !== false)}收藏夹、UP 主、合集等列表的文件放进以列表命名的文件夹</span></div>
    <div class="glabel">通知</div>
    <div class="row"><span id="swNotify" class="sw${notifyOn() ? ' on' : ''}"${checkAttrs(notifyOn())}>${box(notifyOn())}队列完成时发送桌面通知</span></div>
    <div class="glabel">画质与声音（新建下载时可以逐条改）</div>
    ${chips('编码', 'order', CODEC_ORDERS.map(([v, t]) => [v, t, '']), (status.codecOrder || []).join(','))}
    ${chips('声音', 'pref', [['aac', 'AAC（默认）', ''], ['best', '最佳：Hi-Res 无损 > 杜比 > AAC', '']], status.audioPreference || 'aac')}
    <label class="glabel" for="speedInput">限速（KB/s，0 表示不限；和别人共用网络时可以设一个上限）</label>
    <div class="row">
      <input id="speedInput" class="f mono" type="number" min="0" step="100" inputmode="numeric" value="${esc(Math.round((status.maxSpeed || 0) / 1024))}">
      <button id="btnSpeedSave" class="btn primary">保存</button>
    </div>
    ${proxySettings()}
    ${sideSettings()}`;
}

// The proxy the program's requests go through: tried with 「测试」 before
// it is saved. The status gives it with the password masked.
function proxySettings() {
  return `<label class="glabel" for="proxyInput">代理（留空 = 跟随系统的代理设置；none = 不用代理；支持 http://、https://、socks5h://）</label>
    <div class="row">
      <input id="proxyInput" class="f grow mono" spellcheck="false" autocomplete="off" placeholder="例如 socks5h://127.0.0.1:1080 或 http://用户名:密码@主机:3128" value="${esc(status.proxy || '')}">
      <button id="btnProxyTest" class="btn">测试</button>
      <button id="btnProxySave" class="btn primary">保存</button>
    </div>
    <div id="proxyResult" aria-live="polite"></div>`;
}

async function testProxy(btn) {
  const out = $('#proxyResult');
  btn.disabled = true;
  out.innerHTML = '';
  let r;
  try {
    r = await post('/api/proxy/test', { proxy: $('#proxyInput').value });
  } catch (e) {
    r = { ok: false, error: '与 Vidarium 的连接已断开' };
  }
  // The view may have been left or redrawn meanwhile.
  const now = $('#proxyResult');
  if (now) {
    now.innerHTML = r.ok
      ? alertBlock('ok', '✓', esc((r.data && r.data.message) || '代理可用'))
      : alertBlock('err', '✕', errHtml(errParts(r, '测试失败'), 'proxy'));
  }
  const b = $('#btnProxyTest');
  if (b) b.disabled = false;
}

// The files beside a video: subtitles, comments, the file's own tags.
function sideSettings() {
  const on = (v) => v !== false;
  const sw = (id, v, text) => `<span id="${id}" class="sw${v ? ' on' : ''}"${checkAttrs(v)}>${box(v)}${text}</span>`;
  const formats = status.danmakuFormats || ['xml'];
  const num = (id, v, min, max, step) =>
    `<input id="${id}" class="f mono num" type="number" min="${min}" max="${max}" step="${step}" value="${esc(v)}">`;
  return `<div class="glabel">字幕（新建下载里勾选「字幕」时抓取）</div>
    <label class="glabel sub-l" for="langsInput">语言顺序（逗号分隔；第一个找到的同时存为「文件名.srt」）</label>
    <div class="row">
      <input id="langsInput" class="f grow mono" spellcheck="false" value="${esc((status.subtitleLangs || []).join(', '))}">
      <button id="btnLangsSave" class="btn primary">保存</button>
    </div>
    <div class="row">${sw('swSubtitleAI', on(status.subtitleAI), '也用 AI 生成的字幕（标为 <span class="mini ai">AI</span>）')}</div>
    <div class="glabel">弹幕</div>
    <div class="row">${sw('swFmtXml', formats.includes('xml'), 'XML（原始弹幕文件）')}${sw('swFmtAss', formats.includes('ass'), 'ASS（播放器可以直接显示）')}</div>
    <div class="row nums">
      <label for="scrollInput">滚动时间（秒）</label>${num('scrollInput', status.danmakuScrollTime ?? 8, 2, 30, 0.5)}
      <label for="fixedInput">顶部/底部停留（秒）</label>${num('fixedInput', status.danmakuFixedTime ?? 4, 1, 20, 0.5)}
      <label for="opacityInput">不透明度</label>${num('opacityInput', status.danmakuOpacity ?? 0.8, 0.1, 1, 0.05)}
      <button id="btnAssSave" class="btn primary">保存</button>
    </div>
    ${chips('放不下时', 'overflow', [['drop', '略去', ''], ['wait', '等有空位再出', '']], status.danmakuOverflow || 'drop')}
    <div class="glabel">文件信息</div>
    <div class="row">${sw('swEmbedTags', on(status.embedTags), '把标题、UP 主、日期、简介、封面和章节写进视频文件')}</div>
    <div class="row">${sw('swWriteNfo', status.writeNfo === true, '另存一份 .nfo（Kodi、Jellyfin 等媒体库用）')}</div>`;
}

// Orders of codec families the settings offer; '' keeps the highest
// bandwidth whatever the codec.
const CODEC_ORDERS = [
  ['', '码率最高'],
  ['avc,hevc,av1', '优先 H.264（兼容最好）'],
  ['hevc,av1,avc', '优先 HEVC（体积更小）'],
  ['av1,hevc,avc', '优先 AV1（体积最小）'],
];

function notifyOn() {
  return status.notifyDone !== false;
}

function detailLocation() {
  return `<div class="dt-block">${dtH('归档规则')}
      ${kv('多 P 视频', '视频标题' + sep() + '分P名.mp4')}
      ${kv('番剧', '剧名' + sep() + '集名.mp4')}
      ${kv('单条投稿', '标题.mp4')}
      ${note('子文件夹在加入队列时就明确给出，而不是事后从文件名里猜：标题里带「 · 」的视频会被错拆成多级目录。')}</div>
    <div class="dt-block">${dtH('同名文件不会被覆盖')}
      ${note('目标文件已存在时，会另存为 <span class="mono">xxx (2).mp4</span>。同一来源、同一画质档位会直接跳过；想强制重下，删掉文件或换一个档位。')}</div>
    <div class="dt-block">${dtH('下载目录占用')}
      <div class="path mono">${esc(status.rootDir || '—')}</div>
      ${note('4K 一集大约 1–3 GB，1080P 一集大约 300 MB–1 GB。批量下载前，先看一眼分P列表上方的总量估算。')}</div>`;
}

function bindLocation() {
  on('#btnDirSave', 'click', () => postConfig({ rootDir: $('#dirInput').value }));
  // The desktop's folder chooser; its answer comes once the user has chosen.
  on('#btnDirPick', 'click', async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    const r = await post('/api/choosedir', {});
    b.disabled = false;
    if (!r.ok) return alert(errDialog(errParts(r)));
    if (r.data.cancelled) return;
    $('#dirInput').value = r.data.path;
    await postConfig({ rootDir: r.data.path });
  });
  on('#swNotify', 'click', () => postConfig({ notifyDone: !notifyOn() }));
  on('#btnTmplSave', 'click', () => postConfig({ nameTemplate: $('#tmplInput').value }));
  on('#swListFolders', 'click', () => postConfig({ listFolders: status.listFolders === false }));
  onAll('[data-order]', 'click', (el) => postConfig({ codecOrder: el.dataset.order ? el.dataset.order.split(',') : [] }));
  onAll('[data-pref]', 'click', (el) => postConfig({ audioPreference: el.dataset.pref }));
  on('#btnProxyTest', 'click', (e) => testProxy(e.currentTarget));
  on('#btnProxySave', 'click', () => postConfig({ proxy: $('#proxyInput').value }));
  on('#btnSpeedSave', 'click', () => {
    const kb = Math.max(0, Math.round(Number($('#speedInput').value) || 0));
    postConfig({ maxSpeed: kb * 1024 });
  });
  on('#btnDirOpen', 'click', () => {
    api('/api/opendir').catch(() => {});
  });
  on('#btnLangsSave', 'click', () => {
    const langs = $('#langsInput').value.split(/[,，\s]+/).filter((x) => x);
    postConfig({ subtitleLangs: langs });
  });
  on('#swSubtitleAI', 'click', () => postConfig({ subtitleAI: status.subtitleAI === false }));
  const toggleFormat = (f) => {
    const now = new Set(status.danmakuFormats || ['xml']);
    if (now.has(f)) now.delete(f);
    else now.add(f);
    postConfig({ danmakuFormats: ['xml', 'ass'].filter((x) => now.has(x)) });
  };
  on('#swFmtXml', 'click', () => toggleFormat('xml'));
  on('#swFmtAss', 'click', () => toggleFormat('ass'));
  on('#btnAssSave', 'click', () =>
    postConfig({
      danmakuScrollTime: Number($('#scrollInput').value),
      danmakuFixedTime: Number($('#fixedInput').value),
      danmakuOpacity: Number($('#opacityInput').value),
    }),
  );
  onAll('[data-overflow]', 'click', (el) => postConfig({ danmakuOverflow: el.dataset.overflow }));
  on('#swEmbedTags', 'click', () => postConfig({ embedTags: status.embedTags === false }));
  on('#swWriteNfo', 'click', () => postConfig({ writeNfo: status.writeNfo !== true }));
}

function updateBlock() {
  const u = status.update;
  if (u) {
    const href = webUrl(u.url);
    const link = href
      ? `<a class="link" href="${esc(href)}" target="_blank" rel="noopener noreferrer">前往下载</a>`
      : `<span class="mono">${esc(u.url)}</span>`;
    return alertBlock('ok', '↑', `<b>有新版本 v${esc(u.version)}</b><br>${esc(u.notes)}<br>${link}`);
  }
  // Once the check is off, the failure of an earlier check no longer says
  // anything about the current setting.
  if (!status.updateUrl) return alertBlock('info', 'ℹ', '更新检查<b>已关闭</b>（地址为空）。想恢复就把地址填回来。');
  if (status.updateTried && status.updateErr) return alertBlock('warn', '⚠', '更新检查失败：' + esc(status.updateErr));
  if (status.updateTried) return alertBlock('info', '✓', '已是最新版本。');
  return '';
}

function renderAbout() {
  const site = webUrl(status.siteUrl);
  let h = `<div class="ph">关于与更新</div>
    <div class="card kvcard">
      ${kv('当前版本', 'v' + esc(status.version))}
      ${kv('合并引擎', '内置重封装，无需 ffmpeg')}
      ${kv('程序位置', esc(status.exePath || '—'))}
      ${kv('配置文件', esc(status.configPath || '—'))}
    </div>`;
  const btns = [];
  if (status.exePath) btns.push('<button id="btnExeReveal" class="btn sm">打开所在文件夹</button>');
  if (site) btns.push(`<a class="btn sm" href="${esc(site)}" target="_blank" rel="noopener noreferrer">打开官方下载页</a>`);
  if (btns.length) h += `<div class="row">${btns.join('')}</div>`;
  h += `<label class="glabel" for="updInput">更新检查地址</label>
    <div class="row">
      <input id="updInput" class="f grow mono" spellcheck="false" placeholder="留空 = 不检查更新" value="${esc(status.updateUrl)}">
      <button id="btnUpdSave" class="btn primary">保存</button>
      <button id="btnUpdCheck" class="btn">立即检查</button>
    </div>`;
  h += updateBlock();
  h += `<div class="note">默认指向官方下载页；地址留空就不检查更新；只填域名时会自动补全为 <span class="mono">https://域名/version.json</span>。</div>
    <div class="note">B 站的接口时常变动，旧版本会渐渐失效，所以默认开启更新检查。版本文件的格式：<br>
      <code class="mono">{"version": "0.2.3", "url": "https://…/download", "notes": "修复番剧解析"}</code></div>`;
  return h;
}

function detailAbout() {
  const online = status.update ? ' · 线上 v' + esc(status.update.version) : '';
  return `<div class="dt-block">${dtH('更新检查做什么')}
      ${note('启动时向下面的地址发一次 GET，只读取版本号：')}
      <div class="path mono">${esc(status.updateUrl || '（已关闭）')}</div>
      ${note('有新版本时会在顶栏提示。不会发送任何用户数据。')}</div>
    <div class="dt-block">${dtH('这个程序会联网吗')}
      ${note('只连 B 站（解析和下载）和更新地址（启动时一次）。没有自己的服务器，没有统计，也没有任何第三方 SDK。Cookie、下载记录和设置都只保存在这台电脑上。')}</div>
    <div class="dt-block">${dtH('版本号怎么比')}
      ${note('按 主版本.次版本.修订号 逐段比较，线上版本更高时提示。')}
      <div class="path mono">本地 v${esc(status.version)}${online}</div></div>
    <div class="dt-block">${dtH('使用须知')}
      ${note('本程序只保存你在网页上本来就能看的内容，供个人学习和备份，请勿二次分发或商用。版权归创作者和平台所有。')}</div>`;
}

function bindAbout() {
  on('#btnUpdSave', 'click', () => postConfig({ updateUrl: $('#updInput').value }));
  on('#btnUpdCheck', 'click', async (e) => {
    const b = e.currentTarget;
    b.disabled = true;
    b.textContent = '检查中…';
    await api('/api/update', { method: 'POST' });
    await loadStatus();
    render();
  });
  on('#btnExeReveal', 'click', async () => {
    const r = await api('/api/reveal?path=' + encodeURIComponent(status.exePath));
    if (!r.ok) alert(errDialog(errParts(r, '打开失败')));
  });
}

// ---- start ----------------------------------------------------------------

// Rows and switches drawn as spans act as the controls their roles name:
// Space and Enter press them, and the arrows move through a radio group,
// choosing the tier they land on (a greyed one only takes the focus).
function onControlKey(e) {
  const el = e.target;
  if (!(el instanceof Element) || el.matches('button, a, input, textarea, select, summary')) return;
  const role = el.getAttribute('role');
  if (role !== 'checkbox' && role !== 'radio' && role !== 'button') return;
  if (e.key === ' ' || e.key === 'Enter') {
    e.preventDefault();
    el.click();
    return;
  }
  const step = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[e.key];
  const group = el.closest('[role="radiogroup"]');
  if (role !== 'radio' || !step || !group) return;
  e.preventDefault();
  const radios = Array.from(group.querySelectorAll('[role="radio"]'));
  const next = radios[(radios.indexOf(el) + step + radios.length) % radios.length];
  radios.forEach((r) => (r.tabIndex = r === next ? 0 : -1));
  next.focus();
  if (next.getAttribute('aria-disabled') !== 'true') next.click();
}

(async function start() {
  $$('.ni').forEach((n) => {
    n.onclick = () => show(n.dataset.view);
  });
  document.addEventListener('keydown', onControlKey);
  $('#btnLoginAgain').onclick = () => show('cookie');
  $('#btnSeeFailed').onclick = () => show('queue');
  $('.skip').onclick = (e) => {
    e.preventDefault();
    $('#content').focus();
  };
  await loadStatus();
  await refreshTasks();
  refreshLibrary();
  updateCounts();
  await show('new');
  const q = new URLSearchParams(location.search);
  const url = q.get('url');
  if (url !== null) {
    urlText = url;
    const f = $('#urlInput');
    if (f) f.value = url;
    doParse();
  }
  const view = q.get('view');
  if (view !== null && Object.prototype.hasOwnProperty.call(VIEWS, view)) show(view);
  setInterval(pollTasks, 800);
})();
