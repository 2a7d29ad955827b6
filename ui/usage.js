// The two full pages of the main window that stand in for the chats:
// "Usage and keys" (what is left of each plan, the last seven days, API keys,
// limits and this month's use in the program) and "How Quorvane works"
// (Auto and its routing table). Every text from the backend goes in as text.
(function () {
  'use strict';

  const COMPANIES = ['claude', 'codex', 'gemini'];
  const RED_ABOVE = 85;
  const DEFAULT_LIMIT = 20;
  const WEEK_S = 7 * 24 * 3600;
  const HOUR_S = 3600;
  const CHART_PX = 132;
  const LINE_BASE_PX = 108;
  const LINE_TOP_PX = 22;
  const DAY_LABEL_MIN_PX = 26;
  const RESET_LABEL_GAP_PX = 40;
  const RESETS_SHOWN = 5;
  const SHINE_MS = 1600;
  const SVG = 'http://www.w3.org/2000/svg';

  // ---- Number forms --------------------------------------------------------

  function dateOf(t) {
    if (t === null || t === undefined || t === '') return null;
    const d = typeof t === 'number' ? new Date(t < 1e12 ? t * 1000 : t) : new Date(String(t));
    return Number.isNaN(d.getTime()) ? null : d;
  }

  function when(t) {
    const d = dateOf(t);
    if (!d) return '';
    const minute = new Date(Math.round(d.getTime() / 60000) * 60000);
    const text = minute.toLocaleString('en-US', { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    return `Resets ${text}`;
  }

  function short(n) {
    const v = Number(n) || 0;
    if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
    if (v >= 1e3) return `${Math.round(v / 1e3)}K`;
    return String(v);
  }

  function tokenWords(n) {
    const v = Number(n) || 0;
    if (v >= 1e9) return `${(v / 1e9).toFixed(1)} billion`;
    if (v >= 1e6) return `${v < 1e7 ? (v / 1e6).toFixed(1) : Math.round(v / 1e6)} million`;
    return Math.round(v).toLocaleString('en-US');
  }

  function day(s) { return new Date(s * 1000).toLocaleDateString('en-US', { month: 'short', day: 'numeric' }); }
  function two(n) { return String(n).padStart(2, '0'); }
  function clock(s) { const d = new Date(s * 1000); return `${two(d.getHours())}:${two(d.getMinutes())}`; }
  function hour(h) { return `${two(((h % 24) + 24) % 24)}:00`; }
  function weekday(s) { return new Date(s * 1000).toLocaleDateString('en-US', { weekday: 'short' }); }
  function money(n, places) { return (Number(n) || 0).toFixed(places); }

  function red(text) { return make('p', 'bad', text); }

  function shimmer(cls) {
    const el = make('div', `ph ${cls || ''}`);
    el.style.animationDelay = `-${Date.now() % SHINE_MS}ms`;
    return el;
  }

  // ---- The switch of every on-off setting ----------------------------------

  // `change` gets the wanted state and answers the state now.
  function onOff(name, about, on, change) {
    const b = make('button', 'onoff');
    b.type = 'button';
    b.setAttribute('role', 'switch');
    const words = make('span', 'owords');
    words.appendChild(make('span', 'oname', name));
    if (about) words.appendChild(make('small', 'oabout', about));
    b.append(words, make('span', 'knob'));
    let state = !!on;
    const showState = () => {
      b.setAttribute('aria-checked', String(state));
      b.classList.toggle('on', state);
    };
    showState();
    b.addEventListener('click', async () => {
      b.disabled = true;
      try {
        const now = await change(!state);
        if (typeof now === 'boolean') state = now;
      } catch (e) {
        // The setting stays as it was; the caller shows why.
      }
      b.disabled = false;
      showState();
    });
    return b;
  }

  // ---- Plans ---------------------------------------------------------------

  function readyText(ready) {
    const count = Number(ready.count) || 0;
    if (!count) return 'No free resets right now';
    const bys = (Array.isArray(ready.each) ? ready.each : []).map((e) => e && e.by).filter((by) => by !== undefined && by !== null && by !== '')
      .map((by) => (typeof by === 'number' ? day(by < 1e12 ? by : by / 1000) : String(by)));
    return `${count} free full reset${count > 1 ? 's' : ''} ready${bys.length ? `, use by ${bys.join(' and ')}` : ''}. You use it in the ChatGPT app.`;
  }

  function planRow(row) {
    const used = Math.max(0, Math.min(100, 100 - Number(row.left)));
    const el = make('div', 'prow');
    const line = make('div', 'pline');
    const bar = make('span', 'bar');
    const fill = make('span', used > RED_ABOVE ? 'fill red' : 'fill');
    fill.style.width = '0%';
    bar.appendChild(fill);
    line.append(make('span', 'pname', row.name || ''), bar, make('span', 'pused', `${Math.round(used)}% used`));
    el.appendChild(line);
    const reset = when(row.resets);
    if (reset) el.appendChild(make('div', 'preset', reset));
    // Drawn empty first, so the bar fills as it shows.
    requestAnimationFrame(() => { fill.style.width = `${used}%`; });
    return el;
  }

  function planBox(kind) {
    const box = make('section', 'planbox');
    box.dataset.kind = kind;
    const head = make('h3', 'phead', APPS[kind]);
    const body = make('div', 'pbody');
    body.append(make('p', 'pwaiting', 'Checking what you have left…'), shimmer('row'), shimmer('row'));
    const burned = S.burn(kind).then((report) => ({ report }), (e) => ({ problem: plain(e) }));
    const fold = make('button', 'fold', 'Last 7 days');
    fold.type = 'button';
    fold.setAttribute('aria-expanded', 'false');
    const days = make('div', 'days');
    days.hidden = true;
    let filled = false;
    fold.addEventListener('click', () => {
      days.hidden = !days.hidden;
      fold.setAttribute('aria-expanded', String(!days.hidden));
      if (filled || days.hidden) return;
      filled = true;
      days.append(shimmer('chart'), make('p', 'counting', 'Counting. The first time takes about 10 seconds.'));
      burned.then((r) => {
        days.replaceChildren();
        if (r.problem !== undefined) days.appendChild(red(r.problem));
        else drawBurn(kind, r.report || {}, days);
      });
    });
    box.append(head, body, fold, days);
    S.planUsage(kind).then((u) => u || {}, (e) => ({ rows: [], problem: plain(e) })).then((u) => {
      head.textContent = [APPS[kind], u.plan, u.extra].filter((x) => typeof x === 'string' && x).join(' · ');
      if (typeof window.ringFeed === 'function') window.ringFeed(kind, u);
      body.replaceChildren();
      if (u.problem) body.appendChild(red(String(u.problem)));
      for (const row of Array.isArray(u.rows) ? u.rows : []) if (row) body.appendChild(planRow(row));
      if (u.ready && typeof u.ready === 'object') body.appendChild(make('p', 'ready', readyText(u.ready)));
    });
    return box;
  }

  // ---- The last seven days -------------------------------------------------

  function svg(tag, attrs) {
    const el = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) el.setAttribute(k, String(v));
    return el;
  }

  function localMidnights(from, to) {
    const out = [];
    const d = new Date(from * 1000);
    d.setHours(24, 0, 0, 0);
    while (d.getTime() / 1000 <= to) {
      out.push(d.getTime() / 1000);
      d.setDate(d.getDate() + 1);
    }
    return out;
  }

  function tile(name, value) {
    const el = make('div', 'tile');
    el.append(make('small', 'tname', name), make('b', 'tvalue', value));
    return el;
  }

  // A chart redrawn whenever its width changes; `paint` fills the svg for a width.
  function chart(title, label, paint) {
    const wrap = make('figure', 'chart');
    wrap.appendChild(make('figcaption', 'ctitle', title));
    const area = make('div', 'carea');
    const pic = svg('svg', { height: CHART_PX, role: 'img', 'aria-label': label });
    const tip = make('div', 'ctip');
    tip.hidden = true;
    area.append(pic, tip);
    wrap.appendChild(area);
    let width = 0;
    new ResizeObserver(() => {
      const w = Math.floor(area.clientWidth);
      if (w === width || w <= 0) return;
      width = w;
      pic.setAttribute('width', w);
      pic.setAttribute('viewBox', `0 0 ${w} ${CHART_PX}`);
      pic.replaceChildren();
      paint(pic, w, tip);
    }).observe(area);
    return wrap;
  }

  function pointTip(tip, x, lines) {
    tip.replaceChildren(...lines.map((l) => make('div', '', l)));
    tip.hidden = false;
    tip.style.left = `${Math.round(x)}px`;
  }

  function drawBurn(kind, report, out) {
    const now = Number(report.now) || Math.floor(Date.now() / 1000);
    const from = now - WEEK_S;
    const hours = (Array.isArray(report.hours) ? report.hours : [])
      .filter((h) => Array.isArray(h) && Number(h[0]) >= from - HOUR_S)
      .map(([t, fresh, outTokens, again]) => ({ t: Number(t), fresh: Number(fresh) || 0, out: Number(outTokens) || 0, again: Number(again) || 0 }))
      .sort((a, b) => a.t - b.t);
    for (const h of hours) h.all = h.fresh + h.out + h.again;
    const total = hours.reduce((a, h) => a + h.all, 0);
    if (total > 0) {
      const byHour = new Array(24).fill(0);
      for (const h of hours) byHour[new Date(h.t * 1000).getHours()] += h.all;
      let busiest = 0;
      for (let i = 1; i < 24; i++) if (byHour[i] > byHour[busiest]) busiest = i;
      const midnight = new Date(now * 1000);
      midnight.setHours(0, 0, 0, 0);
      const today = hours.filter((h) => h.t >= midnight.getTime() / 1000).reduce((a, h) => a + h.all, 0);
      const tiles = make('div', 'tiles');
      tiles.append(
        tile('Estimated tokens', tokenWords(total)),
        tile('Today', tokenWords(today)),
        tile('Per hour of use', tokenWords(total / hours.length)),
        tile('Busiest hour', `${hour(busiest)} to ${hour(busiest + 1)}`),
      );
      out.appendChild(tiles);
      out.appendChild(chart('Running total', `${APPS[kind]}: ${tokenWords(total)} tokens in the last 7 days`, (pic, w, tip) => paintTotal(pic, w, tip, { hours, total, from, now, resets: report.resets })));
      out.appendChild(chart('Time of day', `Busiest from ${hour(busiest)} to ${hour(busiest + 1)}`, (pic, w, tip) => paintDay(pic, w, tip, byHour, busiest)));
      const again = hours.reduce((a, h) => a + h.again, 0);
      const fresh = hours.reduce((a, h) => a + h.fresh + h.out, 0);
      out.appendChild(make('p', 'burnnote', `${Math.round((again / total) * 100)}% of this is earlier text being read again, which costs much less. ${tokenWords(fresh)} tokens were new. This counts only this computer, not your other computers or phone.`));
    } else {
      out.appendChild(make('p', 'none', 'No use on this computer in the last 7 days.'));
    }
    out.appendChild(make('h4', 'rhead', 'Weekly limit resets'));
    const resets = (Array.isArray(report.resets) ? report.resets : []).filter((r) => r && Number.isFinite(Number(r.at)))
      .sort((a, b) => Number(b.at) - Number(a.at)).slice(0, RESETS_SHOWN);
    if (!resets.length) {
      out.appendChild(make('p', 'none', kind === 'codex' ? 'None found in the last 7 days'
        : `None seen yet. ${APPS[kind]} keeps no list, so Quorvane notes them from now on, each time you open this page.`));
      return;
    }
    const list = make('ul', 'resets');
    for (const r of resets) {
      const at = Number(r.at);
      list.appendChild(make('li', '', `${day(at)}, ${clock(at)}: ${r.early ? 'reset early' : 'normal weekly reset'}, at ${Math.round(Number(r.used) || 0)}% used`));
    }
    out.appendChild(list);
    if (resets.some((r) => r.early)) out.appendChild(make('p', 'early', 'Early means before its normal date: a free reset you used, or one the company gave to everyone.'));
  }

  function paintTotal(pic, w, tip, { hours, total, from, now, resets }) {
    const x = (t) => Math.max(0, Math.min(w, ((t - from) / (now - from)) * w));
    const y = (n) => LINE_BASE_PX - (n / total) * (LINE_BASE_PX - LINE_TOP_PX);
    const marks = localMidnights(from, now);
    const edges = [from, ...marks, now];
    for (let i = 0; i < edges.length - 1; i++) {
      const left = x(edges[i]);
      const right = x(edges[i + 1]);
      if (i > 0) pic.appendChild(svg('line', { class: 'grid', x1: left, x2: left, y1: LINE_TOP_PX - 8, y2: LINE_BASE_PX }));
      if (right - left > DAY_LABEL_MIN_PX) {
        const label = svg('text', { class: 'dayname', x: (left + right) / 2, y: LINE_BASE_PX + 16, 'text-anchor': 'middle' });
        label.textContent = weekday(edges[i] + HOUR_S);
        pic.appendChild(label);
      }
    }
    let lastLabel = -Infinity;
    for (const r of Array.isArray(resets) ? resets : []) {
      const at = Number(r && r.at);
      if (!(at >= from && at <= now)) continue;
      const rx = x(at);
      pic.appendChild(svg('line', { class: 'reset', x1: rx, x2: rx, y1: LINE_TOP_PX - 8, y2: LINE_BASE_PX, 'stroke-dasharray': '3 3' }));
      if (rx - lastLabel >= RESET_LABEL_GAP_PX) {
        const label = svg('text', { class: 'resetname', x: rx, y: LINE_TOP_PX - 10, 'text-anchor': 'middle' });
        label.textContent = 'Reset';
        pic.appendChild(label);
        lastLabel = rx;
      }
    }
    const points = [[0, LINE_BASE_PX]];
    const sums = [];
    let sum = 0;
    for (const h of hours) {
      points.push([x(h.t), y(sum)]);
      sum += h.all;
      points.push([x(h.t + HOUR_S), y(sum)]);
      sums.push({ t: h.t, sum, all: h.all });
    }
    points.push([w, y(sum)]);
    const line = points.map(([px, py]) => `${px.toFixed(1)},${py.toFixed(1)}`).join(' ');
    pic.appendChild(svg('polygon', { class: 'wash', points: `${line} ${w},${LINE_BASE_PX} 0,${LINE_BASE_PX}` }));
    pic.appendChild(svg('polyline', { class: 'total', points: line, fill: 'none' }));
    const cross = svg('line', { class: 'cross', y1: LINE_TOP_PX - 8, y2: LINE_BASE_PX, visibility: 'hidden' });
    pic.appendChild(cross);
    pic.addEventListener('pointermove', (e) => {
      const px = e.offsetX;
      const t = from + (px / w) * (now - from);
      const start = Math.floor(t / HOUR_S) * HOUR_S;
      const before = sums.filter((s) => s.t <= t);
      const sofar = before.length ? before[before.length - 1].sum : 0;
      const here = sums.find((s) => s.t === start);
      cross.setAttribute('x1', px);
      cross.setAttribute('x2', px);
      cross.setAttribute('visibility', 'visible');
      pointTip(tip, px, [`${tokenWords(sofar)} so far`, `${weekday(start)} ${hour(new Date(start * 1000).getHours())}: ${here ? tokenWords(here.all) : 'none'} this hour`]);
    });
    pic.addEventListener('pointerleave', () => { cross.setAttribute('visibility', 'hidden'); tip.hidden = true; });
  }

  function paintDay(pic, w, tip, byHour, busiest) {
    const top = byHour[busiest] || 1;
    const slot = w / 24;
    byHour.forEach((v, h) => {
      const tall = v > 0 ? Math.max(2, (v / top) * (LINE_BASE_PX - LINE_TOP_PX)) : 0;
      const bar = svg('rect', { class: h === busiest ? 'hbar top' : 'hbar', x: h * slot + 1, width: Math.max(1, slot - 2), y: LINE_BASE_PX - tall, height: tall });
      pic.appendChild(bar);
      if (h % 6 === 0) {
        const label = svg('text', { class: 'hourname', x: h * slot, y: LINE_BASE_PX + 16 });
        label.textContent = hour(h);
        pic.appendChild(label);
      }
    });
    pic.addEventListener('pointermove', (e) => {
      const h = Math.max(0, Math.min(23, Math.floor(e.offsetX / slot)));
      pointTip(tip, e.offsetX, [tokenWords(byHour[h]), `${hour(h)} to ${hour(h + 1)}, all 7 days`]);
    });
    pic.addEventListener('pointerleave', () => { tip.hidden = true; });
  }

  // ---- Keys, limits and this month ----------------------------------------

  function modelName(kind, model) {
    const m = find({ kind, model });
    return (m && m.name) || String(model || '');
  }

  function spentOn(month, kind) {
    return month.filter((r) => r && r.kind === kind && r.from === 'api').reduce((a, r) => a + (Number(r.usd) || 0), 0);
  }

  function limitBar(spent, limit) {
    const bar = make('span', 'bar');
    const share = limit > 0 ? Math.min(100, (spent / limit) * 100) : 100;
    const fill = make('span', limit <= 0 || share >= RED_ABOVE ? 'fill red' : 'fill');
    fill.style.width = `${share}%`;
    bar.appendChild(fill);
    return bar;
  }

  // A saved key shows only its last characters, and can be removed.
  function savedKeyRow(row, kind, name, saved, redrawKeys) {
    row.appendChild(make('span', 'kend', `Saved, ends in ${String(saved.end || '')}`));
    const remove = make('button', 'kremove', 'Remove');
    remove.type = 'button';
    remove.addEventListener('click', async () => {
      const yes = await S.confirm(`Remove the ${name} key?`, "Quorvane forgets it. The key keeps working until you turn it off on the company's website.", 'Remove');
      if (!yes) return;
      try {
        await S.keyRemove(kind);
        redrawKeys();
      } catch (e) {
        for (const old of row.querySelectorAll('.bad')) old.remove();
        row.appendChild(make('span', 'bad', plain(e)));
      }
    });
    row.appendChild(remove);
  }

  function newKeyRow(row, kind, name, redrawKeys) {
    const field = make('input', 'kfield');
    field.type = 'password';
    field.placeholder = 'Paste a key';
    field.autocomplete = 'off';
    field.spellcheck = false;
    field.setAttribute('aria-label', `${name} API key`);
    const keep = make('button', 'ksave', 'Save');
    keep.type = 'button';
    const problem = make('span', 'bad');
    const saveKey = async () => {
      if (keep.disabled) return;
      keep.disabled = true;
      field.readOnly = true;
      problem.textContent = '';
      // A refused key stays in the field, so a slip can be mended; a saved
      // one leaves the page, and only the backend keeps it.
      try {
        await S.keySave(kind, field.value);
        field.value = '';
        redrawKeys();
      } catch (e) {
        problem.textContent = plain(e);
        keep.disabled = false;
      }
      field.readOnly = false;
    };
    keep.addEventListener('click', saveKey);
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); saveKey(); } });
    row.append(field, keep, problem);
  }

  // The monthly limit on the key, with what this month used of it.
  function limitRow(kind, name, u) {
    const caps = u.backup.caps;
    const limit = make('div', 'limit');
    const number = make('input', 'klimit');
    number.type = 'number';
    number.min = '0';
    number.step = 'any';
    number.setAttribute('aria-label', `${name} API limit in dollars a month`);
    number.value = String(caps[kind]);
    const spent = spentOn(u.month, kind);
    const barSlot = make('span', 'barslot');
    const usedText = make('span', 'kused');
    const trouble = make('span', 'bad');
    const drawLimit = () => {
      barSlot.replaceChildren(limitBar(spent, Number(caps[kind])));
      usedText.textContent = `$${money(spent, 2)} of $${caps[kind]} used`;
    };
    drawLimit();
    number.addEventListener('change', () => {
      const raw = number.value.trim();
      const value = raw === '' ? DEFAULT_LIMIT : Number(raw);
      // Typing that is not a number at all reads as empty; it puts the old value back too.
      if (number.validity.badInput || !Number.isFinite(value) || value < 0) {
        number.value = String(caps[kind]);
        return;
      }
      caps[kind] = value;
      number.value = String(value);
      drawLimit();
      trouble.textContent = '';
      S.backup({ auto: !!u.backup.auto, caps: { ...caps } }).catch((e) => { trouble.textContent = plain(e); });
    });
    limit.append(make('span', '', 'Stop at $'), number, make('span', '', 'a month'), barSlot, usedText, trouble);
    return limit;
  }

  function keyBox(kind, u, redrawKeys) {
    const name = APPS[kind];
    const box = make('div', 'keybox');
    box.dataset.kind = kind;
    box.appendChild(make('h3', 'khead', name));
    const saved = u.keys && u.keys[kind];
    const row = make('div', 'krow');
    if (saved) savedKeyRow(row, kind, name, saved, redrawKeys);
    else newKeyRow(row, kind, name, redrawKeys);
    box.appendChild(row);
    box.appendChild(limitRow(kind, name, u));
    return box;
  }

  function autoText(u) {
    const start = 'When a plan runs out, Quorvane switches to your key for that company by itself. ';
    const saved = COMPANIES.filter((k) => u.keys && u.keys[k]);
    if (!saved.length) return `${start}You have no keys saved yet, so nothing happens until you add one.`;
    return `${start}It stops at about this much each month: ${saved.map((k) => `${APPS[k]} $${u.backup.caps[k]}`).join(', ')}.`;
  }

  function monthPart(month) {
    const part = make('section', 'month');
    part.appendChild(make('h2', '', 'This month in Quorvane'));
    const api = month.filter((r) => r && r.from === 'api');
    const total = api.reduce((a, r) => a + (Number(r.usd) || 0), 0);
    const unknown = api.some((r) => r.unknown);
    part.appendChild(make('p', 'spend', `API spend: $${money(total, 2)}${unknown ? ' plus some calls with no known price' : ''}. This counts only what you do in this app, using list prices read on December 13, 2026.`));
    if (!month.length) {
      part.appendChild(make('p', 'none', 'Nothing yet.'));
      return part;
    }
    const table = make('table', 'monthly');
    const head = make('tr');
    for (const c of ['Model', 'Paid by', 'Messages', 'Tokens in', 'Tokens out', 'Cost']) head.appendChild(make('th', '', c));
    table.appendChild(make('thead')).appendChild(head);
    const body = table.appendChild(make('tbody'));
    for (const r of month.filter(Boolean).slice().sort((a, b) => (Number(b.n) || 0) - (Number(a.n) || 0))) {
      const tr = make('tr');
      const isApi = r.from === 'api';
      const cost = isApi ? (r.unknown ? 'unknown' : `$${money(r.usd, 3)}`) : 'Included';
      for (const c of [modelName(r.kind, r.model), isApi ? 'API key' : 'Plan', String(Number(r.n) || 0), short(r.in), short(r.out), cost]) tr.appendChild(make('td', '', c));
      // A model with no list price of its own was priced by its nearest one.
      if (isApi && !r.unknown && r.estimated === true) {
        const note = make('small', 'estimated', 'estimated');
        note.title = 'This model has no list price yet, so its cost is estimated from the closest model that has one.';
        tr.lastChild.append(' ', note);
      }
      body.appendChild(tr);
    }
    part.appendChild(table);
    return part;
  }

  function normalUsage(u) {
    const out = u && typeof u === 'object' ? u : {};
    out.keys = out.keys && typeof out.keys === 'object' ? out.keys : {};
    const backup = out.backup && typeof out.backup === 'object' ? out.backup : {};
    const caps = backup.caps && typeof backup.caps === 'object' ? backup.caps : {};
    for (const k of COMPANIES) if (!Number.isFinite(Number(caps[k])) || Number(caps[k]) < 0) caps[k] = DEFAULT_LIMIT;
    out.backup = { auto: !!backup.auto, caps };
    out.month = Array.isArray(out.month) ? out.month : [];
    return out;
  }

  // Everything from `usage` on; saving or removing a key draws it again.
  async function fillKeys(part) {
    let u;
    try {
      u = normalUsage(await S.usage());
    } catch (e) {
      part.replaceChildren(red(plain(e)));
      return;
    }
    const again = () => fillKeys(part);
    const keys = make('section', 'keys');
    keys.append(make('h2', '', 'API keys'), make('p', 'about', 'API calls cost real money. Your keyring (Secret Service) locks each key on this computer, and Quorvane never shows it again.'));
    claudeKey = !!(u.claudeKey && u.keys.claude);
    all().forEach(drawPicks);
    const problem = make('p', 'bad');
    keys.appendChild(onOff('Use my API key for Claude', 'On: every Claude message, and Auto choosing a model, costs money on your key. Off: Claude uses your plan.', claudeKey, async (on) => {
      problem.textContent = '';
      // Without a saved key the answers run on the plan, so the switch may not say otherwise.
      if (on && !u.keys.claude) {
        problem.textContent = 'Save a Claude API key below first.';
        return false;
      }
      try {
        await S.claudeKey(on);
      } catch (e) {
        problem.textContent = plain(e);
        return claudeKey;
      }
      claudeKey = on;
      all().forEach(drawPicks);
      return on;
    }));
    keys.appendChild(problem);
    for (const k of COMPANIES) keys.appendChild(keyBox(k, u, again));
    keys.appendChild(onOff('Switch to the API key without asking me', 'For ChatGPT and Gemini, and for Claude when its switch is off. Only when a plan runs out, and only up to each limit above', u.backup.auto, async (on) => {
      problem.textContent = '';
      if (on && !(await S.confirm('Use API keys without asking?', autoText(u), 'Turn it on'))) return false;
      try {
        await S.backup({ auto: on, caps: { ...u.backup.caps } });
      } catch (e) {
        problem.textContent = plain(e);
        return u.backup.auto;
      }
      u.backup.auto = on;
      return on;
    }));
    const servers = make('section', 'servers');
    if (typeof window.drawServers === 'function') window.drawServers(servers);
    part.replaceChildren(keys, servers, monthPart(u.month));
  }

  function finishVoice() { if (typeof stopTalk === 'function') stopTalk(); }

  function usagePage(admin) {
    finishVoice();
    const el = admin.appendChild(make('div', 'page usage'));
    el.append(make('h1', '', 'Usage and keys'), make('p', 'about', 'Claude uses your API key when one is saved and switched on below. ChatGPT and Gemini use your plans first.'));
    const plans = make('div', 'plans');
    for (const k of COMPANIES) plans.appendChild(planBox(k));
    const rest = make('div', 'rest');
    el.append(plans, rest);
    fillKeys(rest);
  }

  function howPage(admin) {
    finishVoice();
    const el = admin.appendChild(make('div', 'page how'));
    el.appendChild(make('h1', '', 'How Quorvane works'));
    const points = make('ul', 'points');
    for (const line of [
      'Pick a model yourself, or pick Auto.',
      'On Auto, Claude Haiku reads your message and picks one model and one level. The answer says which one and why.',
      'Claude uses your Anthropic API key when one is saved and switched on. ChatGPT and Gemini use your plans.',
    ]) points.appendChild(make('li', '', line));
    el.append(points, make('h2', '', 'Where Auto sends your message'));
    const slot = make('div', 'routes');
    el.appendChild(slot);
    S.routes().then((rows) => {
      const table = make('table', 'routing');
      const head = make('tr');
      for (const c of ['You ask for', 'It goes to', 'Level']) head.appendChild(make('th', '', c));
      table.appendChild(make('thead')).appendChild(head);
      const body = table.appendChild(make('tbody'));
      for (const r of Array.isArray(rows) ? rows : []) {
        if (!r) continue;
        const tr = make('tr');
        const what = make('td');
        what.append(make('b', '', r.what || ''), make('div', 'sub', r.based || ''));
        const where = make('td');
        const group = groupOf(r.kind);
        where.append(make('b', '', r.name || ''), make('div', 'sub', (group && group.plan) || APPS[r.kind] || ''));
        const level = make('td', '', LEVELS[r.level] || r.level || '');
        if (r.hard && r.hard !== r.level) level.appendChild(make('div', 'sub', `${LEVELS[r.hard] || r.hard} when it is hard`));
        tr.append(what, where, level);
        body.appendChild(tr);
      }
      slot.appendChild(table);
      el.appendChild(make('p', 'about', 'Name a model in your message and Auto uses that one. Auto never turns on Fast mode. Quorvane cannot open video or audio files yet, so for now it can only answer questions about them.'));
    }, (e) => {
      slot.appendChild(red(plain(e)));
    });
  }

  window.Pages = Object.assign(window.Pages || {}, { usage: usagePage, how: howPage });
  // The core's showAdmin fills the full page it is given; these open the two pages by name.
  window.showUsage = () => openPage('usage');
  window.showHow = () => openPage('how');
  window.onOff = onOff;
  window.usageForms = { when, short, tokens: tokenWords, day, clock, hour };
})();
