// Each chat view's work panel: a card over the right of the chat showing
// what its AI did, drawn from the chat's own messages (steps, the AI's tool
// calls, file changes, checklist, pictures), in the look of the company that
// answers the chat. One frame for all looks: a head, tabs, a "+" page and a
// body. The Browser tab's own content is browser.js's.
(function () {
  'use strict';

  const TOOL_LIMIT = 300;
  const TOOL_OUT_CHARS = 3000;
  const FULL_BELOW_PX = 720;
  const EDGE_PX = 24;
  const MIN_W = 300;
  const NORMAL_MIN = 380;
  const NORMAL_MAX = 640;
  const NORMAL_SHARE = 0.44;
  const GAP_PX = 8;
  const PROMPT_CHARS = 90;
  const DONE_SHOWN = 20;
  const SHORT_AGENTS = 4;
  const SHORT_FILES = 4;
  const SHORT_PICTURES = 6;
  const COMMENT_QUOTE = 120;
  const SIDE_SUFFIX = '-side';
  const SIDE_QUESTION = 'Side question';
  const NEW_TAB = 'New tab';
  const SIDE_NOTE = '[A side question about this chat. Answer it short, in plain words. You may read files, but never change a file or run a command.]';

  const LOOK = {
    claude: { title: 'Work', mark: 'Claude', first: ['tasks'], tiles: ['browser', 'tasks', 'diff', 'terminal', 'bg', 'agents', 'side'], icon: 'list' },
    codex: { title: 'Panel', mark: 'Codex', first: ['new'], tiles: ['browser', 'side', 'terminal', 'page', 'diff', 'plan', 'bg'], icon: 'terminal' },
    gemini: { title: 'Overview', mark: 'Antigravity', first: ['overview'], tiles: ['browser', 'diff', 'files', 'terminal', 'side', 'art', 'agents', 'bg', 'plan'], icon: 'folder' },
  };
  const TAB = {
    tasks: ['Tasks', 'Steps', 'Steps', 'list'],
    diff: ['Diff', 'Files changed', 'Review', 'file'],
    terminal: ['Terminal', 'Terminal', 'Terminal', 'terminal'],
    bg: ['Background', 'Background', 'Background Tasks', 'clock'],
    agents: ['Subagents', 'Agents', 'Subagents', 'person'],
    side: [SIDE_QUESTION, 'Side chat', 'Side Question', 'bubble'],
    plan: ['Plan', 'Plan', 'Plan', 'list'],
    files: ['Files', 'Files', 'Open File', 'page'],
    page: ['Web', 'Page', 'Web pages', 'globe'],
    browser: ['Browser', 'Browser', 'Browser', 'globe'],
    art: [null, null, 'Artifacts', 'cube'],
    overview: [null, null, 'Overview', 'folder'],
  };
  const LOOK_AT = { claude: 0, codex: 1, gemini: 2 };
  const ICON = {
    list: '☰', file: '±', terminal: '›_', clock: '◷', person: '◉', page: '▤', globe: '◍', cube: '▣', folder: '▭',
    read: '▤', edit: '✎', find: '⌕', list2: '▭', run: '›_', web: '◍', page2: '◍', see: '▣', make: '✦', agent: '◉',
  };
  // Drawn by the page itself: only an emoji font has these, and not every desktop has one.
  const DRAWN = {
    bubble: 'M4 5h16v11H9l-5 4z',
    think: 'M9 18h6M10 21h4M12 3a6 6 0 0 0-4 10.5c.8.8 1 1.5 1 2.5h6c0-1 .2-1.7 1-2.5A6 6 0 0 0 12 3z',
  };
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const VERB = {
    read: 'Read', edit: 'Edit', find: 'Search', list: 'List', run: 'Run', web: 'Web search', page: 'Opened', see: 'Looked at',
    make: 'Picture', agent: 'Agent', think: 'Thought',
  };
  const FILE_STEPS = new Set(['read', 'find', 'list', 'run', 'see']);
  const STATE_LABEL = { run: 'Working', done: 'Done', failed: window.STATE.failed, stopped: 'Stopped' };
  // The changes with a file use the words of their cards in the chat.
  const CHANGE_WORD = { edit: window.DONE_WORD.edit, create: window.DONE_WORD.create, delete: window.DONE_WORD.delete };
  const EMPTY = {
    tasks: 'Nothing done yet. Each step the AI takes shows here: what it read, searched, changed and ran.',
    plan: 'No plan yet. When the AI makes a checklist, it shows here.',
    diff: 'No files changed in this chat yet.',
    terminal: 'No commands ran in this chat. A command runs only when it is on your approved list and you allow it.',
    page: 'No web pages in this chat. Searches and pages the AI opens show here.',
    files: 'The AI has not opened a file in this chat.',
    agents: 'No subagents in this chat. When the AI hands work to a helper, it shows here.',
    art: 'Nothing made yet. Pictures, new files and plans show here.',
    side: 'Ask the same AI a quick question about this chat. The answer stays here and is not added to the chat.',
  };

  let width = Number(kept('workW', 0)) || 0;
  let hidden = new Set(kept('workHide', []));
  let started = false;
  const sideAsking = new Set();

  // ---- Looks and names -----------------------------------------------------

  function lookOf(chat) {
    let kind = paneOf(chat).pick && paneOf(chat).pick.kind;
    if (kind === 'auto') {
      const used = (paneOf(chat).messages || []).slice().reverse().find((m) => m && m.used);
      kind = used ? used.used.kind : null;
    }
    return LOOK[kind] ? kind : 'claude';
  }

  function tabName(look, key) {
    if (key === 'new') return look === 'codex' ? NEW_TAB : 'New';
    const row = TAB[key];
    return row ? row[LOOK_AT[look]] || row[2] : key;
  }

  function icon(name) {
    if (!DRAWN[name]) return make('span', 'wicon', ICON[name] || '•');
    const holder = make('span', 'wicon drawn');
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', DRAWN[name]);
    svg.appendChild(path);
    holder.appendChild(svg);
    return holder;
  }

  // ---- Tool calls and activities ------------------------------------------

  // Merges one `tool` news value into the answer's list of calls.
  function tool(m, news) {
    if (!m || !news || !news.id) return;
    const tools = (m.tools ||= []);
    let call = tools.find((t) => t.id === news.id);
    if (!call) {
      if (!news.kind || tools.length >= TOOL_LIMIT) return;
      call = { id: news.id, n: (m.steps || []).length, t0: Date.now() };
      tools.push(call);
    }
    for (const [k, value] of Object.entries(news)) {
      if (k === 'more' || value === null || value === undefined || value === '') continue;
      call[k] = value;
    }
    if (typeof news.more === 'string' && news.more) call.out = `${call.out || ''}${news.more}`.slice(-TOOL_OUT_CHARS);
    if (call.state && call.state !== 'run' && call.t0 !== undefined) {
      call.ms = Date.now() - call.t0;
      delete call.t0;
    }
  }

  function acts(m, live) {
    const tools = (m.tools || []).filter(Boolean);
    const own = tools.some((t) => t.mcp);
    const steps = (m.steps || []).map((s, i) => ({ s, i }))
      .filter(({ s }) => !(own && FILE_STEPS.has(s.kind)) && !(s.kind === 'think' && !s.text));
    const out = [];
    let next = 0;
    const stepAct = ({ s, i }) => ({
      id: `${m.id || 'm'}:${i}`, kind: s.kind, name: '', text: s.text || '', out: s.out || '', links: s.links || [],
      pics: s.pics || [], ms: s.ms, parent: null, state: s.done || !live ? 'done' : 'run', m,
    });
    for (const t of tools) {
      while (next < steps.length && steps[next].i < (t.n || 0)) out.push(stepAct(steps[next++]));
      const kind = t.kind || 'other';
      let state = t.state || 'run';
      if (state === 'run' && !live) state = 'stopped';
      out.push({
        id: t.id, kind, name: t.name || '', text: t.input || (kind !== 'other' ? t.name || '' : ''), out: t.out || '',
        links: [], pics: [], ms: t.ms, parent: t.parent || null, state, m,
      });
    }
    while (next < steps.length) out.push(stepAct(steps[next++]));
    return out;
  }

  function turns(chat) {
    const list = paneOf(chat).messages || [];
    const j = busy[paneOf(chat).id];
    const out = [];
    list.forEach((m, i) => {
      if (!m || m.role === 'user') return;
      const before = list[i - 1];
      const live = !!j && j.m === m;
      out.push({ m, prompt: before && before.role === 'user' ? before.text || '' : null, live, acts: acts(m, live) });
    });
    return out;
  }

  function allActs(chat) { return turns(chat).flatMap((t) => t.acts); }

  function changes(chat) {
    const out = [];
    for (const m of paneOf(chat).messages || []) for (const c of (m && m.changes) || []) if (c && c.act !== 'run') out.push(c);
    return out;
  }

  function lastPlan(chat) {
    const list = paneOf(chat).messages || [];
    for (let i = list.length - 1; i >= 0; i -= 1) if (list[i] && Array.isArray(list[i].plan) && list[i].plan.length) return { m: list[i], at: i };
    return null;
  }

  function counts(c) {
    const lines = (window.shownDiffs || {})[c.id] || [];
    let add = typeof c.add === 'number' ? c.add : 0;
    let del = typeof c.del === 'number' ? c.del : 0;
    if (!add && !del) for (const [k] of lines) { if (k === '+') add += 1; else if (k === '-') del += 1; }
    return { add, del };
  }

  // ---- Frame ---------------------------------------------------------------

  function stateOf(v) {
    if (!v.work) v.work = { open: false, tabs: null, on: null, last: null, unfolded: new Set(), look: null, held: false, later: false, wait: 0 };
    return v.work;
  }

  function firstTabs(look) { return LOOK[look].first.slice(); }

  function add(v) {
    if (v.workEl) return;
    if (!started) {
      started = true;
      S.onReply(sideNews);
      document.addEventListener('pointerup', () => { for (const x of all()) if (x.work && x.work.held) { x.work.held = false; if (x.work.later) draw(x); } });
      document.addEventListener('keydown', keys, true);
    }
    const w = stateOf(v);
    v.workBtn = make('button', 'work-btn');
    v.workBtn.type = 'button';
    v.workEl = make('aside', 'work');
    v.workEl.hidden = true;
    v.workEl.setAttribute('aria-label', 'What the AI is doing');
    v.workGrip = make('div', 'wgrip');
    v.workGrip.setAttribute('role', 'separator');
    v.workGrip.setAttribute('aria-label', 'Resize the panel');
    v.workHead = make('div', 'whead');
    v.workTabs = make('div', 'wtabs');
    v.workBody = make('div', 'wbody');
    v.workWeb = make('div', 'wweb');
    v.workWeb.hidden = true;
    v.workSide = make('form', 'wside');
    v.workSide.hidden = true;
    v.workEl.append(v.workGrip, v.workHead, v.workTabs, v.workBody, v.workWeb, v.workSide);
    v.webBtn = make('button', 'work-btn webbtn');
    v.webBtn.type = 'button';
    v.webBtn.hidden = true;
    v.webBtn.title = 'The browser of this chat (Ctrl+Shift+B)';
    v.webBtn.setAttribute('aria-label', 'Browser');
    v.webBtn.append(icon('globe'), make('span', 'wlabel', 'Browser'));
    v.workEl.addEventListener('pointerdown', () => { w.held = true; });
    v.workEl.addEventListener('focusout', () => { if (w.later) setTimeout(() => draw(v), 0); });
    v.workBtn.addEventListener('click', () => workClick(v));
    v.webBtn.addEventListener('click', () => webClick(v, true));
    grip(v);
    sideBox(v);
    v.el.appendChild(v.workEl);
  }

  function grip(v) {
    v.workGrip.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      const x0 = e.clientX;
      const w0 = v.workEl.getBoundingClientRect().width;
      const move = (ev) => {
        const most = Math.max(MIN_W, v.el.clientWidth - EDGE_PX);
        width = Math.min(most, Math.max(MIN_W, w0 + (x0 - ev.clientX)));
        for (const x of all()) if (x.workEl) place(x);
      };
      const up = () => {
        document.removeEventListener('pointermove', move);
        document.removeEventListener('pointerup', up);
        keepIn('workW', width || 0);
      };
      document.addEventListener('pointermove', move);
      document.addEventListener('pointerup', up);
    });
    v.workGrip.addEventListener('dblclick', () => {
      width = 0;
      keepIn('workW', 0);
      for (const x of all()) if (x.workEl) place(x);
    });
  }

  function targetTab(v) {
    const w = stateOf(v);
    if (w.last && w.tabs.includes(w.last)) return w.last;
    return w.tabs.find((t) => t !== 'browser') || LOOK[w.look].first[0];
  }

  function workClick(v) {
    const w = stateOf(v);
    if (w.open && w.on === 'browser') { openTab(v, targetTab(v)); draw(v); return; }
    if (w.on === 'browser') w.on = targetTab(v);
    toggle(v);
  }

  // The Browser button by the user, or the AI opening a page (user false).
  function webClick(v, user) {
    const w = stateOf(v);
    if (user && w.open && w.on === 'browser') { toggle(v, false); return; }
    if (!w.open) {
      openTab(v, 'browser');
      toggle(v, true);
      return;
    }
    if (w.on !== 'browser') openTab(v, 'browser', !user);
    draw(v);
  }

  function showWeb(v, user) { add(v); ensureTabs(v); webClick(v, !!user); }

  function hideWeb(v) {
    const w = stateOf(v);
    if (w.open && w.on === 'browser') toggle(v, false);
  }

  function toggle(v, on) {
    const w = stateOf(v);
    ensureTabs(v);
    w.open = on === undefined ? !w.open : !!on;
    if (!w.open) {
      const side = paneOf(v.chat).side;
      const sideId = paneOf(v.chat).id + SIDE_SUFFIX;
      // Only tidies the side questions' pane away; their answers stay in the chat.
      if (Array.isArray(side) && side.length && !sideAsking.has(sideId)) S.drop(sideId).catch(() => {});
    }
    drawNow(v);
  }

  function ensureTabs(v) {
    const w = stateOf(v);
    const look = lookOf(v.chat);
    if (!w.tabs) { w.tabs = firstTabs(look); w.on = w.tabs[0]; w.look = look; }
  }

  function openTab(v, key, stay) {
    const w = stateOf(v);
    ensureTabs(v);
    if (!w.tabs.includes(key)) {
      const plus = w.tabs.indexOf('new');
      if (plus >= 0 && w.on === 'new') w.tabs[plus] = key;
      else w.tabs.push(key);
    } else if (w.on === 'new' && key !== 'new') {
      w.tabs = w.tabs.filter((t) => t !== 'new');
    }
    if (!stay) w.on = key;
    if (!w.tabs.includes(w.on)) w.on = w.tabs[0];
  }

  function closeTab(v, key) {
    const w = stateOf(v);
    const at = w.tabs.indexOf(key);
    if (at < 0) return;
    w.tabs.splice(at, 1);
    if (!w.tabs.length) w.tabs = firstTabs(w.look);
    if (w.on === key) w.on = w.tabs[Math.max(0, at - 1)] || w.tabs[0];
    drawNow(v);
  }

  // ---- Drawing -------------------------------------------------------------

  function draw(v) {
    if (!v.workEl) add(v);
    const w = stateOf(v);
    if (!w.open) { drawNow(v); return; }
    if (w.wait) return;
    w.wait = requestAnimationFrame(() => { w.wait = 0; drawNow(v); });
  }

  function place(v) {
    const w = stateOf(v);
    const full = v.el.clientWidth < FULL_BELOW_PX;
    v.workEl.classList.toggle('full', full);
    const room = Math.max(0, v.el.clientWidth - EDGE_PX);
    let px;
    if (full) px = room;
    else if (width) px = Math.min(Math.max(MIN_W, room), Math.max(MIN_W, width));
    else px = Math.min(room, Math.min(NORMAL_MAX, Math.max(NORMAL_MIN, v.el.clientWidth * NORMAL_SHARE)));
    v.workEl.style.width = `${Math.round(px)}px`;
    const several = all().length > 1;
    const top = (several && v.top ? v.top.offsetTop + v.top.offsetHeight : 0) + GAP_PX;
    const boxTop = v.form ? v.form.offsetTop : v.el.clientHeight;
    const bottom = Math.max(GAP_PX, v.el.clientHeight - boxTop + GAP_PX);
    v.workEl.style.top = `${top}px`;
    v.workEl.style.bottom = `${bottom}px`;
    void w;
  }

  function typingInPanel(v) {
    const a = document.activeElement;
    return !!a && v.workEl.contains(a) && (a.tagName === 'TEXTAREA' || a.tagName === 'INPUT') && !v.workSide.contains(a);
  }

  function drawButtons(v) {
    const w = stateOf(v);
    const look = LOOK[w.look || lookOf(v.chat)];
    const running = !!busy[paneOf(v.chat).id];
    v.workBtn.replaceChildren(icon(look.icon), make('span', 'wlabel', look.title));
    v.workBtn.title = `${look.title}: what ${look.mark} is doing in this chat (Ctrl+Alt+O)`;
    if (running) v.workBtn.appendChild(make('span', 'wpulse'));
    else {
      const n = allActs(v.chat).length + changes(v.chat).length;
      if (n) v.workBtn.appendChild(make('span', 'wcount', n > 99 ? '99+' : String(n)));
    }
    v.workBtn.setAttribute('aria-pressed', String(w.open && w.on !== 'browser'));
    v.webBtn.setAttribute('aria-pressed', String(w.open && w.on === 'browser'));
    v.webBtn.hidden = !(w.tabs && w.tabs.includes('browser')) && !(window.Browser && window.Browser.made && window.Browser.made.has(paneOf(v.chat).id));
    const several = all().length > 1;
    const home = several ? v.top : $('hright');
    if (home) {
      const before = several ? v.x : null;
      if (v.webBtn.parentNode !== home || v.workBtn.parentNode !== home) {
        home.insertBefore(v.webBtn, before);
        home.insertBefore(v.workBtn, before);
      }
      if (!several) for (const x of all()) if (x !== v && x.workBtn && x.workBtn.parentNode === home) { x.workBtn.remove(); x.webBtn.remove(); }
    }
    v.workBtn.hidden = !!admin;
    if (admin) v.webBtn.hidden = true;
  }

  function drawNow(v) {
    const w = stateOf(v);
    ensureTabs(v);
    const look = lookOf(v.chat);
    if (look !== w.look) {
      const keepWeb = w.tabs.includes('browser');
      const onWeb = w.on === 'browser';
      w.tabs = firstTabs(look).filter((t) => t !== 'browser');
      w.on = w.tabs[0];
      if (keepWeb) { w.tabs.push('browser'); if (onWeb) w.on = 'browser'; }
      w.look = look;
    }
    if (w.on !== 'browser' && w.on !== 'new') w.last = w.on;
    drawButtons(v);
    const onWeb = w.open && w.on === 'browser';
    v.workWeb.hidden = !onWeb;
    v.workBody.hidden = onWeb;
    if (window.Browser && (onWeb || v.browser)) window.Browser.sync(v, onWeb);
    v.workEl.hidden = !w.open;
    v.workEl.dataset.look = look;
    if (!w.open) return;
    if (w.held || typingInPanel(v)) { w.later = true; return; }
    w.later = false;
    place(v);
    drawHead(v, look);
    drawTabRow(v, look);
    v.workSide.hidden = w.on !== 'side';
    if (onWeb) return;
    const top = v.workBody.scrollTop;
    v.workBody.replaceChildren(...content(v, look, w.on));
    v.workBody.scrollTop = top;
  }

  function drawHead(v, look) {
    const l = LOOK[look];
    const x = make('button', 'wx', '×');
    x.type = 'button';
    x.setAttribute('aria-label', `Close the ${l.title.toLowerCase()} panel`);
    x.addEventListener('click', () => toggle(v, false));
    const parts = [make('span', `wmark ${look}`), make('b', null, l.mark), make('span', 'wtitle', l.title)];
    if (busy[paneOf(v.chat).id]) parts.push(make('span', 'dots'));
    parts.push(make('span', 'gap'), x);
    v.workHead.replaceChildren(...parts);
  }

  function drawTabRow(v, look) {
    const w = stateOf(v);
    const out = [];
    const shown = look === 'gemini' ? [w.on] : w.tabs;
    for (const key of shown) {
      const t = make('button', `wtab${key === w.on ? ' on' : ''}`);
      t.type = 'button';
      t.dataset.tab = key;
      t.append(icon(key === 'new' ? 'list' : (TAB[key] || [])[3]), make('span', null, tabName(look, key)));
      t.addEventListener('click', () => { openTab(v, key); drawNow(v); });
      const sole = w.tabs.length === 1 && LOOK[look].first[0] === key;
      if (!(look === 'gemini' && key === 'overview') && !sole) {
        const close = make('span', 'wclose', '×');
        close.title = `Close ${key === 'new' ? 'this tab' : tabName(look, key)}`;
        close.addEventListener('click', (e) => { e.stopPropagation(); closeTab(v, key); });
        t.appendChild(close);
      }
      out.push(t);
    }
    const plus = make('button', 'wplus', '+');
    plus.type = 'button';
    plus.title = NEW_TAB;
    plus.addEventListener('click', () => {
      if (!w.tabs.includes('new')) w.tabs.push('new');
      w.on = 'new';
      drawNow(v);
    });
    out.push(plus);
    v.workTabs.replaceChildren(...out);
  }

  function content(v, look, key) {
    const out = [];
    if (look === 'gemini' && key !== 'overview' && key !== 'new') {
      const back = make('button', 'wback', 'Overview');
      back.type = 'button';
      back.title = 'Back to the Overview';
      back.addEventListener('click', () => { openTab(v, 'overview'); drawNow(v); });
      out.push(back);
    }
    if (key === 'new') return out.concat(plusPage(v, look));
    const draws = { tasks, plan, diff, terminal, page, files, agents, art, bg, side, overview };
    return out.concat((draws[key] || tasks)(v, look));
  }

  function plusPage(v, look) {
    const box = make('div', 'wnew');
    box.appendChild(make('h3', null, 'Open'));
    const grid = make('div', 'wtiles');
    for (const key of LOOK[look].tiles) {
      const tile = make('button', 'wtile');
      tile.type = 'button';
      tile.dataset.tab = key;
      tile.append(icon(TAB[key][3]), make('span', null, tabName(look, key)));
      tile.addEventListener('click', () => { openTab(v, key); drawNow(v); });
      grid.appendChild(tile);
    }
    box.appendChild(grid);
    return [box];
  }

  // ---- Rows ----------------------------------------------------------------

  function durText(ms) { return typeof ms === 'number' && typeof window.dur === 'function' ? window.dur(ms) : ''; }

  function verb(a) {
    if (a.kind === 'other') return a.name || 'Tool';
    if (a.kind === 'think') return a.ms ? `Thought for ${durText(a.ms)}` : 'Thought';
    return VERB[a.kind] || a.kind;
  }

  function row(v, a) {
    const w = stateOf(v);
    const open = w.unfolded.has(a.id);
    const el = make('div', `wrow${a.parent ? ' sub' : ''}${open ? ' open' : ''}`);
    const line = make('button', 'wline');
    line.type = 'button';
    line.append(icon(a.kind === 'list' ? 'list2' : a.kind === 'page' ? 'page2' : a.kind), make('b', null, verb(a)));
    if (a.kind !== 'think') line.appendChild(make('code', 'wtext', a.text));
    if (a.kind !== 'think' && a.ms) line.appendChild(make('span', 'wdur', durText(a.ms)));
    const dot = make('span', `wdot ${a.state}`);
    dot.setAttribute('aria-label', STATE_LABEL[a.state] || a.state);
    line.appendChild(dot);
    line.addEventListener('click', () => {
      if (w.unfolded.has(a.id)) w.unfolded.delete(a.id);
      else w.unfolded.add(a.id);
      drawNow(v);
    });
    el.appendChild(line);
    if (open) {
      const more = make('div', 'wmore');
      let any = false;
      if (a.kind === 'think' && a.text) { for (const p of a.text.split(/\n{2,}/)) more.appendChild(make('p', null, p)); any = true; }
      if (a.out) { more.appendChild(make('pre', 'wout', a.out)); any = true; }
      if (a.links.length) {
        const chips = make('div', 'wchips');
        for (const l of a.links) chips.appendChild(make('span', 'wchip', l.title || (window.hostOf ? window.hostOf(l.url || '') : '')));
        more.appendChild(chips);
        any = true;
      }
      if (a.pics.length) { more.appendChild(make('div', 'wpics', `${a.pics.length} picture${a.pics.length > 1 ? 's' : ''}`)); any = true; }
      if (!any) more.appendChild(make('div', 'wnone', a.state === 'run' ? 'Still working' : 'Nothing came back to show'));
      el.appendChild(more);
    }
    return el;
  }

  function empty(text) { return make('div', 'wempty', text); }

  // ---- Tabs ----------------------------------------------------------------

  function tasks(v, look) {
    const out = [];
    const p = lastPlan(v.chat);
    if (p) out.push(...plan(v, look));
    for (const t of turns(v.chat)) {
      const mine = t.acts.filter((a) => !a.parent);
      if (!mine.length) continue;
      if (t.prompt !== null) {
        const text = t.prompt.replace(/\s+/g, ' ').trim();
        out.push(make('div', 'wprompt', text.length > PROMPT_CHARS ? `${text.slice(0, PROMPT_CHARS)}…` : text));
      }
      for (const a of mine) out.push(row(v, a));
    }
    if (!out.length) out.push(empty(EMPTY.tasks));
    return out;
  }

  function plan(v) {
    const p = lastPlan(v.chat);
    if (!p) return [empty(EMPTY.plan)];
    const j = busy[paneOf(v.chat).id];
    const running = !!j && j.m === p.m;
    const box = make('div', 'wplan');
    const list = make('ol', 'wchecks');
    for (const step of p.m.plan) {
      const li = make('li', `wcheck ${step.state || 'pending'}`);
      li.appendChild(make('span', 'wtext', step.text || ''));
      if (!running) {
        const c = make('button', 'wcomment', 'Comment');
        c.type = 'button';
        c.title = 'Comment on this step';
        c.addEventListener('click', () => commentBox(v, list, li, `About the step "${step.text || ''}"`));
        li.appendChild(c);
      }
      list.appendChild(li);
    }
    box.appendChild(list);
    const msgs = paneOf(v.chat).messages;
    if (!running && p.m.plan.some((s) => s.state !== 'completed') && p.at === msgs.length - 1) {
      const ok = make('button', 'wapprove', 'Approve the plan');
      ok.type = 'button';
      ok.title = 'Tells the AI to go ahead';
      ok.addEventListener('click', () => sendToChat(v, 'The plan looks good. Go ahead with it.'));
      box.appendChild(ok);
    }
    return [box];
  }

  function commentBox(v, list, after, about) {
    for (const old of list.querySelectorAll('.wcbox')) old.remove();
    const box = make('div', 'wcbox');
    const text = make('textarea');
    text.rows = 2;
    text.placeholder = 'What should change?';
    text.setAttribute('aria-label', 'Comment');
    const go = make('button', null, 'Send to the chat');
    go.type = 'button';
    const send = () => {
      const said = text.value.trim();
      if (!said) return;
      box.remove();
      sendToChat(v, `${about}: ${said}`);
    };
    go.addEventListener('click', send);
    text.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); }
      if (e.key === 'Escape') { e.preventDefault(); box.remove(); }
    });
    box.append(text, go);
    after.after(box);
    text.focus();
  }

  function sendToChat(v, text) {
    if (busy[paneOf(v.chat).id] || v.chat.goal && v.chat.goal.on) { note('Wait for the answer to finish, then send this.', v); return; }
    v.text.value = text;
    v.text.dispatchEvent(new Event('input'));
    v.form.requestSubmit();
  }

  // A change says what its card in the chat says; a stale one is just not done.
  function changeState(c) {
    const card = window.STATE;
    if (c.state === 'waiting') return window.WAITING;
    if (c.state === 'done') return CHANGE_WORD[c.act] || 'done';
    if (c.state === 'refused' || c.state === 'stale') return card.refused;
    if (c.state === 'undone') return card.undone;
    if (c.state === 'failed') return card.failed;
    return c.state || '';
  }

  function diff(v, look) {
    const list = changes(v.chat);
    if (!list.length) return [empty(EMPTY.diff)];
    const out = [];
    const files = new Set(list.map((c) => c.file));
    let adds = 0;
    let dels = 0;
    for (const c of list) { const n = counts(c); adds += n.add; dels += n.del; }
    out.push(make('div', 'wsum', `${files.size} ${files.size === 1 ? 'file' : 'files'} +${adds} -${dels}`));
    const w = stateOf(v);
    for (const c of list) {
      const n = counts(c);
      const dim = ['refused', 'stale', 'undone'].includes(c.state);
      const el = make('div', `wchange${dim ? ' dim' : ''}`);
      const line = make('button', 'wline');
      line.type = 'button';
      const state = changeState(c);
      line.append(icon(c.act === 'delete' ? 'list' : 'edit'), make('code', 'wtext', c.file || ''), make('span', 'wstate', state),
        make('span', 'wadd', `+${n.add}`), make('span', 'wdel', `-${n.del}`));
      const open = w.unfolded.has(c.id);
      line.addEventListener('click', () => {
        if (open) w.unfolded.delete(c.id); else w.unfolded.add(c.id);
        const shown = window.shownDiffs || (window.shownDiffs = {});
        if (!open && !shown[c.id] && (c.state === 'done' || c.state === 'undone')) {
          S.diff(c.id).then((lines) => { shown[c.id] = lines || []; drawNow(v); }, (e) => { c.why = plain(e); drawNow(v); });
        }
        drawNow(v);
      });
      el.appendChild(line);
      if (open) {
        const lines = (window.shownDiffs || {})[c.id];
        if (Array.isArray(lines) && lines.length && typeof window.diffBox === 'function') {
          const box = window.diffBox(lines);
          box.addEventListener('click', (e) => {
            const at = [...box.children].indexOf(e.target.closest('.dl'));
            if (at < 0 || lines[at][0] === '@') return;
            const quoted = String(lines[at][1] || '').trim().slice(0, COMMENT_QUOTE);
            commentBox(v, el, box, `In ${c.file}, at the line "${quoted}"`);
          });
          el.appendChild(box);
        } else {
          el.appendChild(make('div', 'wnone', c.why || (c.state === 'refused' || c.state === 'stale' ? 'This change was not made.' : 'Loading the change')));
        }
      }
      out.push(el);
    }
    out.push(make('div', 'wfoot', 'Click a line to comment on it. The comment goes to this chat as a message.'));
    void look;
    return out;
  }

  function terminal(v) {
    const runs = allActs(v.chat).filter((a) => a.kind === 'run');
    if (!runs.length) return [empty(EMPTY.terminal)];
    const box = make('div', 'wterm');
    for (const a of runs) {
      box.appendChild(make('div', `wprompt${a.state === 'failed' ? ' bad' : ''}`, `$ ${a.text}`));
      if (a.out) box.appendChild(make('pre', null, a.out));
      if (a.state === 'run') box.appendChild(make('span', 'wcursor'));
    }
    return [box];
  }

  function page(v) {
    const list = allActs(v.chat).filter((a) => a.kind === 'web' || a.kind === 'page');
    if (!list.length) return [empty(EMPTY.page)];
    const w = stateOf(v);
    for (const a of list) w.unfolded.add(a.id);
    return list.map((a) => row(v, a));
  }

  function fileActs(chat) {
    const byFile = new Map();
    for (const a of allActs(chat)) {
      if ((a.kind !== 'read' && a.kind !== 'see') || !a.text) continue;
      const key = a.text.replace(/ \((?:lines? .*|from line \d+)\)$/, '');
      byFile.set(key, a);
    }
    return byFile;
  }

  function files(v) {
    const byFile = fileActs(v.chat);
    if (!byFile.size) return [empty(EMPTY.files)];
    return [...byFile.values()].map((a) => row(v, a));
  }

  function agents(v, look, short) {
    const all2 = allActs(v.chat);
    const list = all2.filter((a) => a.kind === 'agent');
    if (!list.length) return [empty(EMPTY.agents)];
    const w = stateOf(v);
    const out = [];
    for (const a of short ? list.slice(0, SHORT_AGENTS) : list) {
      out.push(row(v, a));
      if (w.unfolded.has(a.id)) for (const c of all2.filter((x) => x.parent === a.id)) out.push(row(v, c));
    }
    if (short && list.length > SHORT_AGENTS) {
      const more = make('button', 'wsee', 'See all');
      more.type = 'button';
      more.addEventListener('click', () => { openTab(v, 'agents'); drawNow(v); });
      out.push(more);
    }
    return out;
  }

  function made(chat) {
    const out = [];
    for (const m of paneOf(chat).messages || []) for (const p of (m && m.made) || []) out.push(p);
    return out;
  }

  function art(v, look, short) {
    const out = [];
    const p = lastPlan(v.chat);
    if (p) {
      const doneN = p.m.plan.filter((s) => s.state === 'completed').length;
      const line = make('button', 'wline');
      line.type = 'button';
      line.append(icon('list'), make('b', null, 'Plan'), make('span', 'wstate', `${doneN} of ${p.m.plan.length} done`));
      line.addEventListener('click', () => { openTab(v, 'plan'); drawNow(v); });
      out.push(line);
    }
    const created = changes(v.chat).filter((c) => c.act === 'create' && c.state === 'done');
    for (const c of short ? created.slice(0, SHORT_FILES) : created) {
      const line = make('button', 'wline');
      line.type = 'button';
      line.append(icon('file'), make('code', 'wtext', c.file || ''));
      line.addEventListener('click', () => { stateOf(v).unfolded.add(c.id); openTab(v, 'diff'); drawNow(v); });
      out.push(line);
    }
    const pics = made(v.chat);
    if (pics.length) {
      const row2 = make('div', 'wpics');
      for (const pic of short ? pics.slice(-SHORT_PICTURES) : pics) {
        const b = make('button', 'wpic', pic.name || 'Picture');
        b.type = 'button';
        b.addEventListener('click', () => { if (typeof window.openViewer === 'function') window.openViewer(pics, pics.indexOf(pic)); });
        row2.appendChild(b);
      }
      out.push(row2);
    }
    if (!out.length) out.push(empty(EMPTY.art));
    void look;
    return out;
  }

  function bg(v) {
    const list = allActs(v.chat).filter((a) => a.kind === 'run' || a.kind === 'agent');
    const running = list.filter((a) => a.state === 'run');
    const ended = list.filter((a) => a.state !== 'run');
    const out = [make('h4', null, 'Running')];
    if (running.length) {
      for (const a of running) out.push(row(v, a));
      const stop = make('button', 'wstop', 'Stop');
      stop.type = 'button';
      stop.title = 'Stops this answer, with everything it is running';
      stop.addEventListener('click', () => stopAll(v));
      out.push(stop);
    } else {
      out.push(empty(busy[paneOf(v.chat).id] ? 'The AI is working, with no command or helper running.' : 'Nothing is running.'));
    }
    if (ended.length) {
      out.push(make('h4', null, 'Done'));
      for (const a of ended.slice(-DONE_SHOWN)) out.push(row(v, a));
    }
    return out;
  }

  function overview(v, look) {
    const list = changes(v.chat);
    const a2 = allActs(v.chat);
    let adds = 0;
    let dels = 0;
    for (const c of list) { const n = counts(c); adds += n.add; dels += n.del; }
    const lines = [
      ['diff', list.length ? `${list.length} · +${adds} -${dels}` : ''],
      ['files', String(fileActs(v.chat).size)],
      ['terminal', String(a2.filter((a) => a.kind === 'run').length)],
      ['side', String((paneOf(v.chat).side || []).length)],
      ['bg', `${a2.filter((a) => a.state === 'run').length} running`],
    ];
    const out = [];
    for (const [key, count] of lines) {
      const b = make('button', 'wline');
      b.type = 'button';
      b.dataset.tab = key;
      b.append(icon(TAB[key][3]), make('b', null, tabName(look, key)), make('span', 'wcount', count));
      b.addEventListener('click', () => { openTab(v, key); drawNow(v); });
      out.push(b);
    }
    const p = lastPlan(v.chat);
    const artCount = made(v.chat).length + list.filter((c) => c.act === 'create' && c.state === 'done').length + (p ? 1 : 0);
    for (const [key, title, count, body] of [['art', 'Artifacts', artCount, () => art(v, look, true)],
      ['agents', 'Subagents', a2.filter((a) => a.kind === 'agent').length, () => agents(v, look, true)]]) {
      const folded = hidden.has(key);
      const head = make('button', `wsection${folded ? ' folded' : ''}`);
      head.type = 'button';
      head.append(make('b', null, title), make('span', 'wcount', String(count)), make('span', 'wfold', folded ? 'Show' : 'Hide'));
      head.addEventListener('click', () => {
        if (hidden.has(key)) hidden.delete(key); else hidden.add(key);
        keepIn('workHide', [...hidden]);
        drawNow(v);
      });
      out.push(head);
      if (!folded) out.push(...body());
    }
    return out;
  }

  // ---- Side questions ------------------------------------------------------

  function sideBox(v) {
    const text = make('textarea');
    text.rows = 2;
    text.placeholder = 'Ask on the side';
    text.setAttribute('aria-label', SIDE_QUESTION);
    const ask = make('button', null, 'Ask');
    ask.type = 'submit';
    const mic = make('button', 'mic');
    v.workSide.append(text, mic, ask);
    addMic({ text, mic });
    v.workSide.addEventListener('submit', (e) => { e.preventDefault(); askSide(v, text); });
    text.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); askSide(v, text); }
    });
  }

  function side(v) {
    const list = paneOf(v.chat).side || [];
    if (!list.length) return [empty(EMPTY.side)];
    const out = [];
    for (const q of list) {
      out.push(make('div', 'wq', q.q));
      const a = make('div', 'wa');
      if (q.a) a.innerHTML = typeof window.md === 'function' ? window.md(q.a) : esc(q.a);
      else if (q.live) a.appendChild(make('span', 'dots'));
      out.push(a);
      if (q.error) out.push(make('div', 'bad', q.error));
    }
    return out;
  }

  function sidePick(chat) {
    const pick = paneOf(chat).pick;
    if (pick && pick.kind !== 'auto') return pick;
    const used = (paneOf(chat).messages || []).slice().reverse().find((m) => m && m.used);
    return used ? used.used : copyOf(FIRST);
  }

  async function askSide(v, box) {
    const chat = v.chat;
    const pane = paneOf(chat);
    const question = box.value.trim();
    const sideId = pane.id + SIDE_SUFFIX;
    if (!question || sideAsking.has(sideId)) return;
    box.value = '';
    const messages = [];
    for (const m of pane.messages || []) {
      if (!m) continue;
      const cards = (m.changes || []).length > 0;
      if (m.role !== 'user' && !cards && !(m.text && !m.error)) continue;
      let text = m.text || '';
      if (cards) {
        const told = m.changes.filter(Boolean).map((c) => `${c.file} (${c.act}${c.state === 'done' ? ' saved' : ' not done'})`);
        text += `\n\n[File changes in this answer: ${told.join(', ')}]`;
      }
      if (text.trim()) messages.push({ role: m.role, text, files: [] });
    }
    messages.push({ role: 'user', text: `${SIDE_NOTE}\n\n${question}`, files: [] });
    const entry = { q: question, a: '', live: true };
    (pane.side ||= []).push(entry);
    sideAsking.add(sideId);
    sideAnswers[sideId] = entry;
    drawNow(v);
    let end;
    try {
      end = await S.ask(sideId, sidePick(chat), messages, false, chat.folder || null, 'ask');
    } catch (e) {
      end = { error: plain(e) };
    }
    sideAsking.delete(sideId);
    delete sideAnswers[sideId];
    delete entry.live;
    if (end && end.error && end.error !== 'Stopped') entry.error = end.error;
    if (!entry.a && !entry.error) entry.error = window.NO_ANSWER;
    save();
    for (const x of all()) if (x.chat.id === chat.id) drawNow(x);
  }

  const sideAnswers = {};

  function sideNews(paneId, news) {
    const entry = sideAnswers[paneId];
    if (!entry || !news) return;
    if (typeof news.text === 'string') entry.a += news.text;
    // A side question never changes a file. The page refuses here, not the
    // user, and a change it could not refuse still waits for a yes.
    if (news.change && news.change.id && news.change.state === 'waiting') S.decide(news.change.id, 'no').catch(() => {});
    for (const v of all()) if (paneOf(v.chat).id + SIDE_SUFFIX === paneId) draw(v);
  }

  // ---- Keys and the core's hooks -------------------------------------------

  function keys(e) {
    if (!view || admin) return;
    if (e.ctrlKey && e.altKey && !e.shiftKey && (e.key === 'o' || e.key === 'O')) {
      e.preventDefault();
      add(view);
      workClick(view);
    } else if (e.ctrlKey && e.shiftKey && !e.altKey && (e.key === 'b' || e.key === 'B')) {
      e.preventDefault();
      add(view);
      ensureTabs(view);
      webClick(view, true);
    }
  }

  const W = { add, draw, tool, box() {}, toggle, acts, LOOK, showWeb, hideWeb, openTab };
  window.W = W;
  // The core's `tool` news: merged into the answer being written.
  window.workPanel = function (chat, news) {
    const j = busy[paneOf(chat).id];
    if (!j) return;
    tool(j.m, news);
    for (const v of all()) if (v.chat.id === chat.id) draw(v);
  };
  // Every drawing of a chat view draws its panel and buttons too.
  const drawLogBefore = drawLog;
  drawLog = function (v) { // eslint-disable-line no-global-assign
    drawLogBefore(v);
    add(v);
    draw(v);
  };
})();
