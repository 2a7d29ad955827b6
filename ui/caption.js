// Pemmo's words while he speaks: each word shows when it is said, the word
// being said is marked, and the box turns to the next two lines when a word
// there is reached. The box keeps one size for the whole caption.
(function () {
  'use strict';
  const sh = window.__SHELL__;
  if (!sh) return;

  const LINE_PX = 40;
  const LINES_A_PAGE = 2;
  const STAYS_MS = 2000;
  const SPEAKING_TICK_MS = 33;
  const AFTER_TICK_MS = 100;

  const box = document.getElementById('caption');
  const words = document.getElementById('words');
  let now = null;

  function end() {
    if (!now) return;
    clearTimeout(now.timer);
    now = null;
    box.classList.remove('in');
  }

  function tick() {
    const c = now;
    if (!c) return;
    const t = Date.now() - c.from;
    let newest = null;
    for (const w of c.list) {
      if (w.at > t) continue;
      w.el.classList.add('on');
      newest = w;
    }
    for (const w of c.list) w.el.classList.toggle('now', w === newest && t < c.ms);
    if (newest && newest.page !== c.page) {
      c.page = newest.page;
      words.style.transform = `translateY(${-c.page * LINE_PX * LINES_A_PAGE}px)`;
    }
    if (t >= c.ms + STAYS_MS) {
      end();
      return;
    }
    c.timer = setTimeout(tick, t < c.ms ? SPEAKING_TICK_MS : AFTER_TICK_MS);
  }

  function start(p) {
    end();
    words.replaceChildren();
    words.style.transform = '';
    const list = [];
    for (const pair of Array.isArray(p.words) ? p.words : []) {
      if (!Array.isArray(pair)) continue;
      const el = document.createElement('span');
      el.className = 'w';
      el.textContent = String(pair[0] === undefined || pair[0] === null ? '' : pair[0]);
      words.append(el, document.createTextNode(' '));
      list.push({ el, at: Number(pair[1]) || 0, page: 0 });
    }
    for (const w of list) w.page = Math.floor(Math.round(w.el.offsetTop / LINE_PX) / LINES_A_PAGE);
    now = { id: p.id, list, ms: Number(p.ms) || 0, from: Date.now(), page: 0, timer: null };
    box.classList.add('in');
    tick();
  }

  sh.event.listen('caption', (e) => {
    const p = e.payload;
    if (!p || typeof p !== 'object') return;
    if (p.end) {
      // Pemmo was made quiet; a caption that ended by itself fades on its own.
      if (p.cut && now && now.id === p.id) end();
      return;
    }
    start(p);
  });
})();
