// Drawing the messages of a chat: the user's words, and the answers with their
// name line, steps, text as markup, change cards, checklist and clock.
// Everything from an answer is escaped before any markup is built, so an
// answer can never run as code in the window; only http and https addresses
// become links, and the window's navigation rule decides where they go.
(function () {
  'use strict';

  const CARD_RETRY_MS = 3000;
  const READ_NAMES_SHOWN = 4;

  const DID = {
    think: ['Thinking', () => ''],
    web: ['Searching the web', (n) => `searched the web${n > 1 ? ` ${n} times` : ''}`],
    page: ['Opening a page', (n) => `opened ${n} page${n > 1 ? 's' : ''}`],
    read: ['Reading', (n) => `read ${n} file${n > 1 ? 's' : ''}`],
    find: ['Searching the files for', (n) => `searched the files${n > 1 ? ` ${n} times` : ''}`],
    list: ['Looking through', () => 'looked through the folder'],
    see: ['Looking at', (n) => `looked at ${n} picture${n > 1 ? 's' : ''}`],
    make: ['Making the picture', (n) => `made ${n === 1 ? 'a picture' : `${n} pictures`}`],
    run: ['Running', (n) => `ran ${n} command${n > 1 ? 's' : ''}`],
    review: ['Checking with the reviewer:', (n) => `checked ${n} with the reviewer`],
    ok: ['Approved for you:', (n) => `approved ${n} for you`],
    no: ['Reviewer said no:', (n) => `the reviewer said no ${n === 1 ? 'once' : `${n} times`}`],
    ask: ['Asks you:', (n) => `asked you ${n === 1 ? 'once' : `${n} times`}`],
    said: ['You said:', (n) => `you said ${n} thing${n > 1 ? 's' : ''} while it worked`],
  };
  const OTHER = ['', (n) => `did ${n} other thing${n > 1 ? 's' : ''}`];
  const DISTINCT = new Set(['read', 'see', 'page']);
  const ACT = { run: 'Run', edit: 'Change', create: 'New file', delete: 'Delete', screen: 'Screen', note: 'Note' };
  const DONE_WORD = { run: 'Allowed', edit: 'Changed', create: 'Created', delete: 'Deleted', screen: 'Allowed', note: 'Added to the notes' };
  const STATE = { refused: 'Not done', stale: 'Not done: it changed while waiting', undone: 'Undone', failed: 'Did not work' };
  const NO_ALL = new Set(['delete', 'run', 'tool', 'site', 'screen', 'note']);
  const NO_SHOW = new Set(['run', 'tool', 'screen', 'note']);

  const shown = (window.shownDiffs ||= {});
  const isOpen = new Set();
  const asking = new Set();

  // ---- Times and counts ----------------------------------------------------

  function dur(ms) {
    const s = Math.max(1, Math.round((ms || 0) / 1000));
    if (s < 60) return `${s}s`;
    if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
    return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  }

  function tokens(n) {
    if (n < 1000) return `${Math.round(n)} tokens`;
    if (n >= 99950) return `${Math.round(n / 1000)}K tokens`;
    return `${(n / 1000).toFixed(1)}K tokens`;
  }

  // ---- The text as markup --------------------------------------------------

  // An address stops at white space, brackets and the entities of escaped quotes and angle brackets.
  const URL = '(https?:\\/\\/(?:(?!&quot;|&lt;|&gt;)[^\\s()])+)';

  function inline(escaped) {
    return escaped.split(/(`[^`\n]+`)/).map((piece, i) => {
      if (i % 2 === 1) return `<code>${piece.slice(1, -1)}</code>`;
      let out = piece;
      const links = [];
      const keep = (html) => { links.push(html); return `\u0000${links.length - 1}\u0000`; };
      out = out.replace(new RegExp(`\\[([^\\]\\n]+)\\]\\(${URL}\\)`, 'g'), (all, words, href) => keep(`<a href="${href}" rel="noreferrer">${words}</a>`));
      out = out.replace(/\[([^\]\n]+)\]\([^)\n]*\)/g, (all, words) => words);
      out = out.replace(new RegExp(`(^|[\\s(])${URL}`, 'g'), (all, before, href) => `${before}${keep(`<a href="${href}" rel="noreferrer">${href}</a>`)}`);
      out = out.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
      out = out.replace(/(^|[\s(])\*([^*\s][^*\n]*)\*/g, '$1<em>$2</em>');
      return out.replace(/\u0000(\d+)\u0000/g, (all, n) => links[Number(n)]);
    }).join('');
  }

  function mdPart(escaped) {
    const out = [];
    let para = [];
    let list = null;
    let table = null;
    const endPara = () => { if (para.length) out.push(`<p>${para.map(inline).join('<br>')}</p>`); para = []; };
    const endList = () => { if (list) out.push(`</${list}>`); list = null; };
    const endTable = () => {
      if (!table) return;
      const [headRow, ...rows] = table;
      const cells = (r, tag) => r.map((c) => `<${tag}>${inline(c)}</${tag}>`).join('');
      out.push(`<table><thead><tr>${cells(headRow, 'th')}</tr></thead><tbody>${rows.map((r) => `<tr>${cells(r, 'td')}</tr>`).join('')}</tbody></table>`);
      table = null;
    };
    for (const line of escaped.split('\n')) {
      const t = line.trim();
      if (t.startsWith('|') && t.endsWith('|') && t.length > 1) {
        endPara();
        endList();
        if (/^[|:\-\s]+$/.test(t)) continue;
        (table ||= []).push(t.slice(1, -1).split('|').map((c) => c.trim()));
        continue;
      }
      const item = /^\s*(?:([-*•])|(\d+)[.)])\s+(.*)$/.exec(line);
      if (item) {
        endPara();
        endTable();
        const kind = item[2] !== undefined ? 'ol' : 'ul';
        if (list !== kind) {
          endList();
          out.push(kind === 'ol' ? `<ol start="${Number(item[2])}">` : '<ul>');
          list = kind;
        }
        out.push(`<li>${inline(item[3])}</li>`);
        continue;
      }
      const heading = /^#{1,6}\s+(.*)$/.exec(t);
      if (heading) {
        endPara();
        endList();
        endTable();
        out.push(`<h4>${inline(heading[1])}</h4>`);
        continue;
      }
      if (!t) {
        endPara();
        endTable();
        continue;
      }
      endTable();
      endList();
      para.push(line);
    }
    endPara();
    endList();
    endTable();
    return out.join('');
  }

  function md(text) {
    const pieces = esc(text || '').split(/^```.*$/m);
    const labels = (esc(text || '').match(/^```.*$/gm) || []).map((l) => l.slice(3).trim());
    return pieces.map((piece, i) => {
      if (i % 2 === 0) return mdPart(piece.replace(/^\n/, ''));
      const label = labels[i - 1] || 'code';
      return `<div class="code"><div class="chead"><span>${label}</span><button type="button" class="copy">Copy</button></div><pre>${piece.replace(/^\n/, '').replace(/\n$/, '')}</pre></div>`;
    }).join('');
  }

  // ---- Pieces of an answer -------------------------------------------------

  function nameLine(m) {
    if ((m.changes || []).some((c) => c && c.state === 'waiting')) return `${m.who || ''} · Waiting for you`;
    const parts = [];
    if (m.who) parts.push(m.who);
    if (m.level && LEVELS[m.level]) parts.push(LEVELS[m.level]);
    if (m.why) parts.push(`Auto: ${m.why}`);
    if (m.secs) parts.push(dur(m.secs * 1000));
    if (m.secs && m.tokens) parts.push(tokens(m.tokens));
    if (m.paid) parts.push(typeof m.usd === 'number' ? `API key, $${m.usd.toFixed(4)}` : 'API key');
    else if (m.used && m.used.kind !== 'local') parts.push('Plan');
    return parts.join(' · ');
  }

  function stepWord(s) {
    const [word] = DID[s.kind] || OTHER;
    if (s.kind === 'think') return word;
    if (s.kind === 'web' && s.text) return `${word}: ${s.text}`;
    return `${word} ${s.text || ''}`.trim();
  }

  function summary(rows) {
    const groups = new Map();
    for (const s of rows) {
      const kind = DID[s.kind] ? s.kind : 'other';
      if (!groups.has(kind)) groups.set(kind, []);
      groups.get(kind).push(s);
    }
    const phrases = [];
    for (const [kind, list] of groups) {
      if (kind === 'think') {
        phrases.push(`thought for ${dur(list.reduce((a, s) => a + (s.ms || 0), 0))}`);
        continue;
      }
      const n = DISTINCT.has(kind) ? new Set(list.map((s) => s.text)).size : list.length;
      phrases.push((DID[kind] || OTHER)[1](n));
    }
    const text = phrases.join(', ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  function drawSteps(m, writing) {
    const steps = m.steps || [];
    const rows = steps.filter((s) => !(s.kind === 'think' && !s.text));
    const waiting = (m.changes || []).some((c) => c && c.state === 'waiting');
    let doing = '';
    if (writing && !waiting) {
      const open = steps.filter((s) => !s.done);
      doing = open.length ? stepWord(open[open.length - 1]) : m.status || '';
    }
    if (!doing && !rows.length) return null;
    const box = make('div', 'steps');
    const b = make('button', doing ? 'sum doing' : 'sum', doing || summary(rows));
    b.type = 'button';
    b.disabled = !rows.length;
    box.appendChild(b);
    const list = make('ol', 'srows');
    list.hidden = !isOpen.has(`steps:${m.id}`);
    for (const s of rows) {
      const li = make('li', s.done ? 'srow' : 'srow run', stepWord(s));
      if (s.out) li.appendChild(make('pre', 'out', s.out));
      for (const link of s.links || []) {
        let host = '';
        try { host = /^https?:$/.test(new window.URL(String(link.url)).protocol) ? new window.URL(link.url).host : ''; } catch (e) { host = ''; }
        if (!host) continue;
        const a = make('a', 'host', host);
        a.href = link.url;
        a.rel = 'noreferrer';
        a.dataset.tip = link.title || link.url;
        li.appendChild(a);
      }
      list.appendChild(li);
    }
    b.addEventListener('click', () => {
      const key = `steps:${m.id}`;
      if (isOpen.has(key)) isOpen.delete(key);
      else isOpen.add(key);
      list.hidden = !isOpen.has(key);
    });
    box.appendChild(list);
    return box;
  }

  function diffBox(lines) {
    const box = make('div', 'diff');
    if (!lines.length) box.appendChild(make('div', 'dl', 'An empty file'));
    for (const [kind, text] of lines) {
      if (kind === '+') box.appendChild(make('div', 'dl add', `+${text}`));
      else if (kind === '-') box.appendChild(make('div', 'dl del', `-${text}`));
      else if (kind === '@') box.appendChild(make('div', 'dl hunk', text));
      else box.appendChild(make('div', 'dl', `${kind} ${text}`));
    }
    return box;
  }

  function askCard(id, chat) {
    if (asking.has(id)) return;
    asking.add(id);
    S.card(id).then((lines) => {
      asking.delete(id);
      if (Array.isArray(lines)) {
        shown[id] = lines;
        redraw(chat);
      } else {
        setTimeout(() => redraw(chat), CARD_RETRY_MS);
      }
    }, () => {
      asking.delete(id);
      setTimeout(() => redraw(chat), CARD_RETRY_MS);
    });
  }

  function redraw(chat) {
    for (const v of all()) if (v.chat.id === chat.id) drawLog(v);
  }

  function card(c, m, v) {
    const chat = v.chat;
    const el = make('div', `card ${c.state || ''}`);
    el.dataset.id = c.id;
    const top = make('div', 'ctop');
    const word = c.state === 'waiting' ? ACT[c.act] || c.act : c.state === 'done' ? DONE_WORD[c.act] || 'Done' : STATE[c.state] || c.state;
    top.append(make('span', 'cw', word), make('b', 'cf', c.file || ''));
    if (c.add) top.appendChild(make('span', 'plus', `+${c.add}`));
    if (c.del) top.appendChild(make('span', 'minus', `-${c.del}`));
    el.appendChild(top);
    if (c.who) el.appendChild(make('div', 'cwho', c.who));
    if (c.state === 'waiting') {
      const lines = shown[c.id];
      if (Array.isArray(lines)) el.appendChild(diffBox(lines));
      else {
        el.appendChild(make('div', 'getting', 'Getting the change. You can allow it when it shows here.'));
        askCard(c.id, chat);
      }
      if (c.act === 'run') el.appendChild(make('div', 'about', `${c.again ? 'This command, or a script it uses, changed since you allowed it. ' : ''}This runs code in this folder, also code the AI changed. Quorvane remembers your yes until the command or its script changes.`));
      if (c.act === 'screen' && c.note) el.appendChild(make('div', 'about', c.note));
      if (c.act === 'note') el.appendChild(make('div', 'about', 'The AI suggests adding this line to the project notes. Nothing is saved unless you press Allow.'));
      const row = make('div', 'cbtns');
      const buttons = [['Allow', 'yes']];
      if (c.always) buttons.push(['Always allow this tool', 'always']);
      buttons.push(["Don't allow", 'no']);
      if (!NO_ALL.has(c.act)) buttons.push(['Allow the rest of this answer', 'all']);
      const made = buttons.map(([text, said]) => {
        const b = make('button', `cb ${said}`, text);
        b.type = 'button';
        // A yes always answers the exact change the user saw.
        b.disabled = said !== 'no' && !Array.isArray(lines);
        b.addEventListener('click', () => {
          for (const x of made) x.disabled = true;
          S.decide(c.id, said).catch((e) => note(plain(e), v));
        });
        return b;
      });
      row.append(...made);
      el.appendChild(row);
      return el;
    }
    if (!NO_SHOW.has(c.act) && (c.state === 'done' || c.state === 'undone')) {
      const row = make('div', 'cbtns');
      const open = isOpen.has(`card:${c.id}`);
      const show = make('button', 'cb show', open ? 'Hide' : 'Show');
      show.type = 'button';
      show.addEventListener('click', async () => {
        const key = `card:${c.id}`;
        if (isOpen.has(key)) { isOpen.delete(key); redraw(chat); return; }
        if (!Array.isArray(shown[c.id])) {
          try { shown[c.id] = await S.diff(c.id); } catch (e) { c.why = plain(e); }
        }
        if (Array.isArray(shown[c.id])) isOpen.add(key);
        redraw(chat);
      });
      row.appendChild(show);
      if (c.state === 'done') {
        const undo = make('button', 'cb undo', 'Undo');
        undo.type = 'button';
        undo.addEventListener('click', async () => {
          undo.disabled = true;
          try {
            await S.undo(c.id);
            c.state = 'undone';
            delete c.why;
            const pane = paneOf(chat);
            (pane.undone ||= []).push(c.file);
          } catch (e) {
            c.why = plain(e);
          }
          redraw(chat);
          save();
        });
        row.appendChild(undo);
      }
      el.appendChild(row);
      if (open && Array.isArray(shown[c.id])) el.appendChild(diffBox(shown[c.id]));
    }
    if (c.why) el.appendChild(make('div', 'bad', c.why));
    return el;
  }

  function checklist(plan, writing) {
    const list = make('ul', 'check');
    list.setAttribute('aria-label', 'Checklist');
    for (const item of plan) {
      const li = make('li', item.state || '');
      const mark = make('span', 'mark');
      mark.setAttribute('aria-label', item.state === 'completed' ? 'Done' : item.state === 'in_progress' && writing ? 'Working on it' : 'Not done');
      li.append(mark, make('span', '', item.text || ''));
      list.appendChild(li);
    }
    return list;
  }

  function drawAnswer(m, v) {
    const pane = paneOf(v.chat);
    const j = busy[pane.id];
    const writing = !!j && j.m === m;
    const el = make('article', 'msg ai m');
    el.dataset.id = m.id || '';
    const line = nameLine(m);
    if (line) el.appendChild(make('div', 'who', line));
    if (m.note) el.appendChild(make('div', 'note', m.note));
    if (m.ctx) el.appendChild(make('div', 'ctx', m.ctx));
    const steps = drawSteps(m, writing);
    if (steps) el.appendChild(steps);
    if (Array.isArray(m.read) && m.read.length) {
      const more = m.read.length - READ_NAMES_SHOWN;
      el.appendChild(make('div', 'read', `Read ${m.read.slice(0, READ_NAMES_SHOWN).join(', ')}${more > 0 ? ` and ${more} more` : ''}`));
    }
    const words = make('div', 'words md');
    words.innerHTML = md(m.text || '');
    el.appendChild(words);
    for (const c of m.changes || []) if (c) el.appendChild(card(c, m, v));
    if (Array.isArray(m.plan) && m.plan.length) el.appendChild(checklist(m.plan, writing));
    if (writing && !(m.changes || []).some((c) => c && c.state === 'waiting')) {
      const count = typeof window.shownTokens === 'function' ? window.shownTokens(j) : 0;
      el.appendChild(make('div', 'clock', `${dur(Date.now() - j.t0)}${count >= 1 ? ` · ${tokens(count)}` : ''}`));
    }
    if (m.error) {
      const bad = make('div', 'bad', m.error);
      const messages = pane.messages || [];
      if (m.error !== 'Stopped' && messages[messages.length - 1] === m && typeof window.again === 'function') {
        const row = make('div', 'retry');
        if (m.canPay) row.appendChild(retryButton('Use my API key for this one', () => window.again(pane.id, m, true)));
        row.appendChild(retryButton('Try again', () => window.again(pane.id, m, false)));
        bad.append(make('br'), row);
      }
      el.appendChild(bad);
    }
    return el;
  }

  function retryButton(text, run) {
    const b = make('button', 'cb', text);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  }

  function drawUser(m) {
    const el = make('article', 'msg me m user');
    el.dataset.id = m.id || '';
    const files = (m.files || []).filter((f) => f && !f.image);
    if (files.length) {
      const row = make('div', 'ufiles');
      for (const f of files) row.appendChild(make('span', 'file', f.name || leaf(f.path || '')));
      el.appendChild(row);
    }
    el.appendChild(make('div', 'words', m.text || ''));
    return el;
  }

  // The core draws each message through this name.
  drawMessage = function (m, v) { // eslint-disable-line no-global-assign
    if (!v) return make('div', 'msg', m.text || '');
    return m.role === 'user' ? drawUser(m) : drawAnswer(m, v);
  };

  window.md = md;
  window.dur = dur;
  window.tokens = tokens;
  window.DID = DID;
  window.ACT = ACT;
  window.STATE = STATE;
})();
