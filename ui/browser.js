// The Browser tab of each chat's work panel. The page loads nothing of the
// web itself: the backend lays one native browser view over the tab's empty
// box, for the chat the user is in. This script draws the tab (address
// field, back, reload, notes, the dev server's line and output), places the
// native view, and shows the `browser` event. It does nothing outside the
// desktop program.
(function () {
  'use strict';

  if (typeof S.browserPlace !== 'function') return;

  const FAST_MS = 40;
  const SLOW_MS = 250;
  const FOLLOW_MS = 250;
  const SMALLEST = 20;

  const panes = {};       // pane id -> {url, loading, bad, signin, blocked, dev}
  const made = new Set(); // panes whose browser exists in the backend
  const panels = [];      // one per view that showed its Browser tab
  let owner = null;
  let lastSent = null;
  let chain = Promise.resolve();
  let timer = 0;
  let following = 0;

  function paneState(id) { return (panes[id] ||= { url: '', loading: false, bad: '', signin: false, blocked: null, dev: null }); }

  function shownUrl(st) { return st.url && st.url !== 'about:blank' ? st.url : ''; }

  function of(v) {
    let p = panels.find((x) => x.v === v);
    if (p) return p;
    p = { v, on: false, pane: null, folder: null, plan: null, showOut: false };
    build(p);
    panels.push(p);
    v.browser = p;
    wake();
    return p;
  }

  function build(p) {
    const root = make('div', 'wb');
    const bar = make('form', 'wbbar');
    p.back = make('button', 'wbnav', '‹');
    p.back.type = 'button';
    p.back.title = 'Back';
    p.reload = make('button', 'wbnav', '↻');
    p.reload.type = 'button';
    p.reload.title = 'Reload';
    p.field = make('input', 'wbaddr');
    p.field.placeholder = 'Type an address, like localhost:3000';
    p.field.setAttribute('aria-label', 'Address');
    p.field.spellcheck = false;
    p.field.autocomplete = 'off';
    bar.append(p.back, p.reload, p.field);
    p.note = make('div', 'wbnote');
    p.devLine = make('div', 'wbdev');
    p.out = make('pre', 'wbout');
    p.out.hidden = true;
    p.box = make('div', 'wbox');
    p.bar = make('div', 'wbload');
    p.empty = make('div', 'wbempty');
    p.elsewhere = make('div', 'wbelse');
    p.box.append(p.bar, p.empty, p.elsewhere);
    root.append(bar, p.note, p.devLine, p.out, p.box);
    p.v.workWeb.appendChild(root);
    bar.addEventListener('submit', (e) => { e.preventDefault(); go(p); });
    p.field.addEventListener('keydown', (e) => e.stopPropagation());
    p.back.addEventListener('click', () => nav(p, 'back'));
    p.reload.addEventListener('click', () => nav(p, 'reload'));
  }

  function failureText(e) { return plain(e).replace(/^Error: /, ''); }

  // A failed Back or Reload shows in the note line, as a failed address does.
  function nav(p, what) {
    const pane = p.pane;
    if (!pane) return;
    S.browserNav(pane, what).catch((e) => {
      paneState(pane).bad = failureText(e);
      drawPane(pane);
    });
  }

  async function go(p) {
    const text = p.field.value.trim();
    if (!p.pane || !text) return;
    const st = paneState(p.pane);
    try {
      const opened = await S.browserGo(p.pane, text);
      st.url = opened;
      st.loading = true;
      st.bad = '';
      made.add(p.pane);
      p.field.blur();
    } catch (e) {
      st.bad = failureText(e);
    }
    drawPane(p.pane);
    place();
  }

  function currentPane(v) { return v && v.chat ? paneOf(v.chat).id : null; }

  // Follows the chat its view shows now, and asks for its folder's dev server.
  function follow(p) {
    const pane = currentPane(p.v);
    const folder = (p.v.chat && p.v.chat.folder) || null;
    if (pane === p.pane && folder === p.folder) return;
    p.pane = pane;
    p.folder = folder;
    p.plan = null;
    drawPanel(p);
    if (!pane || !folder) return;
    S.browserDev(folder).then((plan) => {
      if (currentPane(p.v) === pane && ((p.v.chat && p.v.chat.folder) || null) === folder) {
        p.plan = plan || null;
        drawPanel(p);
      }
    }, () => {});
  }

  function button(text, title, fn) {
    const b = make('button', null, text);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', fn);
    return b;
  }

  function drawPanel(p) {
    const st = p.pane ? paneState(p.pane) : null;
    const url = st ? shownUrl(st) : '';
    if (document.activeElement !== p.field) p.field.value = url;
    p.back.disabled = !url;
    p.reload.disabled = !url;

    p.note.replaceChildren();
    p.note.className = 'wbnote';
    if (st && st.bad) {
      p.note.classList.add('bad');
      p.note.textContent = st.bad;
    } else if (st && st.signin) {
      p.note.classList.add('accent');
      p.note.append(make('span', null, 'Sign in here yourself. The AI does not type passwords: tell it to go on when you are done.'),
        button('Hide', null, () => { st.signin = false; drawPane(p.pane); }));
    } else if (st && st.blocked) {
      const { address, host } = st.blocked;
      p.note.classList.add('accent');
      p.note.append(make('span', null, `The page tried to open ${host}. It stayed here.`),
        button(`Open ${host}`, null, () => { p.field.value = address; st.blocked = null; go(p); }),
        button('Hide', null, () => { st.blocked = null; drawPane(p.pane); }));
    }
    p.note.hidden = !p.note.childNodes.length;

    const dev = st && st.dev;
    const live = dev && (dev.state === 'starting' || dev.state === 'running');
    p.devLine.replaceChildren();
    p.devLine.hidden = !(p.plan || live);
    if (!p.devLine.hidden) {
      const show = (p.plan && p.plan.show) || (dev && dev.show) || '';
      const toggle = live
        ? button('Stop dev server', 'Stops it, and everything it started', () => stopDev(p))
        : button('Start dev server', `Runs ${show} in this chat's folder`, () => startDev(p));
      const state = !dev ? '' : dev.state === 'starting' ? 'Starting' : dev.state === 'running' ? 'Running'
        : dev.state === 'stopped' ? 'Stopped' : dev.why || `It stopped${typeof dev.code === 'number' ? ` (code ${dev.code})` : ''}`;
      const stateEl = make('span', `wbstate${dev && dev.state === 'ended' ? ' bad' : ''}`, state);
      const outBtn = button(p.showOut ? 'Hide output' : 'Output', null, () => { p.showOut = !p.showOut; drawPanel(p); });
      outBtn.disabled = !(dev && dev.out);
      p.devLine.append(toggle, make('code', 'wbshow', show), stateEl, outBtn);
    }
    p.out.hidden = !(p.showOut && dev && dev.out);
    if (!p.out.hidden) { p.out.textContent = dev.out; p.out.scrollTop = p.out.scrollHeight; }

    p.bar.classList.toggle('on', !!st && (st.loading || (dev && dev.state === 'starting')));
    p.empty.textContent = !p.pane ? 'Open a chat first.' : url ? '' : p.plan
      ? 'Nothing open yet. Start the dev server, or type an address.'
      : 'Nothing open yet. Type an address, or ask the AI to check its work.';
    p.empty.hidden = !p.empty.textContent;
    p.elsewhere.textContent = p.on && url && owner && owner !== p ? 'The browser shows in the chat you are using. Click this chat to bring it here.' : '';
    p.elsewhere.hidden = !p.elsewhere.textContent;
  }

  function startDev(p) {
    if (currentPane(p.v) !== p.pane) { follow(p); return; }
    if (!p.plan) return;
    const st = paneState(p.pane);
    st.dev = { state: 'starting', show: p.plan.show };
    made.add(p.pane);
    drawPanel(p);
    S.browserDevStart(p.pane, p.folder, p.plan.show).catch((e) => {
      st.dev = { state: 'ended', why: plain(e), out: '' };
      drawPane(p.pane);
    });
  }

  function stopDev(p) {
    const st = paneState(p.pane);
    S.browserDevStop(p.pane).catch((e) => {
      st.dev = { ...(st.dev || {}), state: 'ended', why: plain(e) };
      drawPane(p.pane);
    });
  }

  function drawPane(pane) { for (const p of panels) if (p.pane === pane) drawPanel(p); }

  // ---- Placing the native view ---------------------------------------------

  function pickOwner() {
    const showing = panels.filter((p) => p.on && all().includes(p.v));
    const next = showing.find((p) => p.v === view) || (owner && showing.includes(owner) ? owner : showing[0]) || null;
    if (next !== owner) {
      const before = owner;
      owner = next;
      if (before) drawPanel(before);
      if (next) drawPanel(next);
    }
    return owner;
  }

  function covered(rect) {
    const over = ['dialog[open]', '#menu:not([hidden])', '.dropmark', '.mlist:not([hidden])'];
    if (document.body.classList.contains('sideover')) return true;
    for (const sel of over) {
      for (const el of document.querySelectorAll(sel)) {
        const r = el.getBoundingClientRect();
        if (r.width > 0 && r.height > 0 && r.left < rect.right && r.right > rect.left && r.top < rect.bottom && r.bottom > rect.top) return true;
      }
    }
    return false;
  }

  function wanted() {
    const p = pickOwner();
    if (!p || !p.pane || !shownUrl(paneState(p.pane))) return null;
    if (!p.v.work || !p.v.work.open) return null;
    const r = p.box.getBoundingClientRect();
    if (!(r.width > SMALLEST && r.height > SMALLEST)) return null;
    if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) return null;
    if (covered(r)) return null;
    const zoom = typeof window.zoomNow === 'function' ? window.zoomNow() : 1;
    return { pane: p.pane, rect: [r.left, r.top, r.width, r.height].map((n) => Math.round(n * zoom)) };
  }

  function place() {
    const want = wanted() || { pane: null, rect: null };
    const text = JSON.stringify(want);
    if (text === lastSent) return chain;
    lastSent = text;
    // One after another, so an older placement never lands last.
    chain = chain.then(() => S.browserPlace(want.pane, want.rect)).catch(() => { lastSent = null; });
    return chain;
  }

  function schedule() {
    clearTimeout(timer);
    timer = 0;
    if (!following) return;
    const fast = panels.some((p) => p.on);
    timer = setTimeout(() => { place(); schedule(); }, fast ? FAST_MS : SLOW_MS);
  }

  // ---- Following the chats -------------------------------------------------

  function followAll() {
    const shown = new Set(all().map((v) => paneOf(v.chat).id));
    for (const pane of [...made]) {
      if (shown.has(pane) || busy[pane]) continue;
      made.delete(pane);
      delete panes[pane];
      // No view shows this chat any more, so there is no one to tell.
      S.browserClose(pane).catch(() => {});
    }
    for (let i = panels.length - 1; i >= 0; i -= 1) if (!all().includes(panels[i].v)) forgetAt(i);
    for (const p of panels) follow(p);
    place();
    if (!panels.length && !made.size) rest();
  }

  // The two loops run only while a browser or a Browser tab is there to follow.
  function wake() {
    if (following) return;
    following = setInterval(followAll, FOLLOW_MS);
    schedule();
  }

  function rest() {
    clearInterval(following);
    following = 0;
    schedule();
  }

  function forgetAt(i) {
    const [p] = panels.splice(i, 1);
    if (owner === p) owner = null;
    if (p.v.browser === p) delete p.v.browser;
  }

  function forget(v) {
    const i = panels.findIndex((p) => p.v === v);
    if (i >= 0) forgetAt(i);
  }

  function sync(v, on) {
    if (!on && !v.browser) return;
    const p = of(v);
    if (on && currentPane(v) !== p.pane) follow(p);
    if (on && !p.on) owner = p;
    p.on = on;
    drawPanel(p);
    place();
  }

  // ---- The `browser` event -------------------------------------------------

  S.onBrowser((e) => {
    if (!e || !e.pane) return;
    made.add(e.pane);
    wake();
    const st = paneState(e.pane);
    if (Object.prototype.hasOwnProperty.call(e, 'url')) {
      if (e.loading === false && e.url !== st.url) st.signin = false;
      st.url = e.url || '';
      st.loading = !!e.loading;
      st.bad = '';
    }
    if (e.blocked) st.blocked = { address: e.blocked, host: e.host || '' };
    if (e.signin) st.signin = true;
    if (e.dev) st.dev = { ...(st.dev || {}), ...e.dev };
    for (const v of all()) {
      if (paneOf(v.chat).id !== e.pane || !window.W) continue;
      if (e.open) window.W.showWeb(v, false);
      if (e.closed) window.W.hideWeb(v);
    }
    drawPane(e.pane);
    place();
  });

  addEventListener('resize', () => place());
  followAll();
  if (panels.length || made.size) wake();

  window.Browser = { of, sync, forget, place, made };
})();
