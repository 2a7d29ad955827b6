// The Devices page and the page-wide parts of sync: ids for messages before
// they are saved (the backend's own form, so every device names a message
// alike), the mark of a chat answering here, chats answering on another
// device kept read-only, chats that sync brought in merged into the list,
// and "Sync this folder" in the folder menus. The work itself is the
// backend's device server and sync; this page only asks and draws.
(function () {
  'use strict';
  if (!window.__SHELL__) return;

  const BIG_BYTES = 2147483648;
  const HASHED_CHARS = 200;
  const KEPT_LINES = 10;
  const NAME_CHARS = 40;
  const SECOND_MS = 1000;
  const ROUND_DRAW_MS = 2000;
  const ASK = 'Ask anything';
  const RUNNING_TIP = 'Syncing with your other devices';
  const SWITCH_OFF = 'Off: nothing can reach Quorvane on this computer, and nothing syncs. Paired devices stay in the list.';
  const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
  // Keys of a chat here that only the page keeps, so a chat from elsewhere never takes them away.
  const OWN_KEYS = ['panes', ...PAGE_ONLY_KEYS];

  let state = null;  // the last `sync_state`
  let remote = null;  // the last `remote_state`
  let page = null;  // the page's element while it is drawn
  let trouble = '';  // the last refresh's failure
  let refused = '';  // why the server switch last failed, kept over the refresh that follows
  let refreshing = null;
  let again = false;
  let pairing = null;  // the open pairing panel: {el, ...}
  const armed = new Set();  // fids whose next "All files" click forces a big folder
  let elsewhere = {};  // chat id -> the device answering in it

  const call = window.shellCall;
  function listen(name, fn, options) { return window.__SHELL__.event.listen(name, (e) => fn(e.payload), options); }
  function shown() { return !!(page && page.isConnected && admin); }
  function button(text, cls, run) {
    const b = make('button', cls || '', text);
    b.type = 'button';
    if (run) b.addEventListener('click', run);
    return b;
  }
  function dots(moving) {
    const el = make('span', moving ? 'sync-dots moving' : 'sync-dots');
    for (let i = 0; i < (moving ? 3 : 1); i += 1) el.appendChild(make('i'));
    return el;
  }
  // A line that says how a step went: on the page while it is open, else under the chat.
  function tell(text, bad) {
    if (shown()) {
      const line = page.querySelector('.sync-told') || make('p', 'sync-told');
      line.className = bad ? 'sync-told bad' : 'sync-told';
      line.textContent = text;
      if (!line.isConnected) page.prepend(line);
      setTimeout(() => { if (line.textContent === text) line.remove(); }, NOTE_MS);
      return;
    }
    note(text, view, bad ? 'bad' : 'told');
  }

  // ---- Words ---------------------------------------------------------------

  function size(bytes) {
    const n = Number(bytes) || 0;
    if (n >= 1e9) return `${(n / 1e9).toFixed(1)} GB`;
    if (n >= 1e6) return `${(n / 1e6).toFixed(1)} MB`;
    if (n >= 1e3) return `${Math.floor(n / 1e3)} KB`;
    return `${n} bytes`;
  }
  function two(n) { return String(n).padStart(2, '0'); }
  function time(ms) {
    const n = Number(ms) || 0;
    if (!n) return 'Never';
    const d = new Date(n);
    const now = new Date();
    const at = `${two(d.getHours())}:${two(d.getMinutes())}`;
    if (d.toDateString() === now.toDateString()) return at;
    return `${MONTHS[d.getMonth()]} ${d.getDate()}, ${at}`;
  }
  function bigText(text) { return /^BIG:\d+$/.test(text) ? Number(text.slice(4)) : null; }

  // ---- Message ids ---------------------------------------------------------

  // SHA-256, since the page's scheme may not count as secure enough for crypto.subtle.
  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  function sha256(bytes) {
    const bits = bytes.length * 8;
    const padded = new Uint8Array(((bytes.length + 9 + 63) >> 6) << 6);
    padded.set(bytes);
    padded[bytes.length] = 0x80;
    const tail = new DataView(padded.buffer);
    tail.setUint32(padded.length - 8, Math.floor(bits / 0x100000000));
    tail.setUint32(padded.length - 4, bits >>> 0);
    const h = new Uint32Array([0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]);
    const w = new Uint32Array(64);
    const rot = (x, n) => (x >>> n) | (x << (32 - n));
    for (let at = 0; at < padded.length; at += 64) {
      for (let i = 0; i < 16; i += 1) w[i] = tail.getUint32(at + i * 4);
      for (let i = 16; i < 64; i += 1) {
        const s0 = rot(w[i - 15], 7) ^ rot(w[i - 15], 18) ^ (w[i - 15] >>> 3);
        const s1 = rot(w[i - 2], 17) ^ rot(w[i - 2], 19) ^ (w[i - 2] >>> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      let [a, b, c, d, e, f, g, k] = h;
      for (let i = 0; i < 64; i += 1) {
        const t1 = (k + (rot(e, 6) ^ rot(e, 11) ^ rot(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i]) >>> 0;
        const t2 = ((rot(a, 2) ^ rot(a, 13) ^ rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) >>> 0;
        k = g; g = f; f = e; e = (d + t1) >>> 0; d = c; c = b; b = a; a = (t1 + t2) >>> 0;
      }
      h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
    }
    return h;
  }

  // The backend's id of a message that has none: "h" and the first 16 bytes
  // of SHA-256 of chat id|position|role as JSON|the text's first 200 characters.
  function messageHash(chatId, position, m) {
    const role = m && Object.prototype.hasOwnProperty.call(m, 'role') && m.role !== undefined ? JSON.stringify(m.role) : 'null';
    const text = m && typeof m.text === 'string' ? Array.from(m.text).slice(0, HASHED_CHARS).join('') : '';
    const h = sha256(new TextEncoder().encode(`${chatId}|${position}|${role}|${text}`));
    return `h${Array.from(h.slice(0, 4), (x) => x.toString(16).padStart(8, '0')).join('')}`;
  }

  // Every save stamps the messages of a chat's pane through this hook (a chat holds one pane once loaded).
  messageId = function (chat, position, m) { return messageHash(chat.id, position, m); };

  // ---- Answering here and elsewhere ----------------------------------------

  function elsewhereIn(chat) { return (chat && elsewhere[chat.id]) || ''; }

  function takeElsewhere(map) {
    elsewhere = map && typeof map === 'object' ? Object.assign({}, map) : {};
    all().forEach(drawGo);
  }

  const ownSend = send;
  send = function (v) {
    const who = elsewhereIn(v && v.chat);
    if (!who) return ownSend(v);
    const refuse = () => note(`This chat is answering on your ${who}. You can write here when it is done.`, v);
    // Voice typing that is finishing puts its words in the box first.
    if (talk && talk.v === v) return stopTalk().then(refuse);
    refuse();
    return undefined;
  };

  const ownDrawGo = drawGo;
  drawGo = function (v) {
    ownDrawGo(v);
    const who = elsewhereIn(v.chat);
    const held = !!who && !busy[paneOf(v.chat).id];
    if (held) {
      v.go.disabled = true;
      v.text.readOnly = true;
      v.el.classList.add('elsewhere');
      v.text.placeholder = `Answering on your ${who}. You can write when it is done.`;
      v.heldElsewhere = true;
    } else if (v.heldElsewhere) {
      v.heldElsewhere = false;
      v.text.readOnly = false;
      v.el.classList.remove('elsewhere');
      v.text.placeholder = ASK;
    }
  };

  function wrapAnswer() {
    const own = window.answer;
    if (typeof own !== 'function' || own.marksBusy) return;
    const wrapped = async function (chat, ...rest) {
      const pane = chat && paneOf(chat);
      if (!pane || busy[pane.id]) return own(chat, ...rest);
      // The mark only tells the other devices; an answer never waits for it or fails by it.
      const mark = (on) => call('sync_busy', { chat: chat.id, on }).then(null, () => {});
      mark(true);
      try {
        return await own(chat, ...rest);
      } finally {
        mark(false);
      }
    };
    wrapped.marksBusy = true;
    window.answer = wrapped;
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wrapAnswer);
  else wrapAnswer();

  // ---- Chats that sync brought in ------------------------------------------

  function answering(chat) { return !!(chat && Array.isArray(chat.panes) && chat.panes[0] && busy[chat.panes[0].id]); }

  function into(here, from) {
    for (const k of Object.keys(here)) if (!(k in from)) delete here[k];
    Object.assign(here, from);
  }

  function mergeChat(here, incoming) {
    for (const k of Object.keys(here)) if (!(k in incoming) && !OWN_KEYS.includes(k)) delete here[k];
    for (const [k, value] of Object.entries(incoming)) if (k !== 'panes') here[k] = value;
    const inPane = Array.isArray(incoming.panes) && incoming.panes[0];
    if (!inPane) return;
    if (!Array.isArray(here.panes) || !here.panes.length) {
      here.panes = incoming.panes;
      return;
    }
    const pane = here.panes[0];
    const mine = new Map((pane.messages || []).filter((m) => m && m.id).map((m) => [m.id, m]));
    pane.messages = (Array.isArray(inPane.messages) ? inPane.messages : []).map((m) => {
      const old = m && m.id && mine.get(m.id);
      if (!old) return m;
      into(old, m);
      return old;
    });
    for (const [k, value] of Object.entries(inPane)) if (k !== 'messages' && k !== 'id') pane[k] = value;
  }

  // While a sync round runs its pages of chats are merged as they come, and
  // the list and the open chats they touched are drawn once: when the round
  // ends, or after ROUND_DRAW_MS, so a long first sync still shows progress.
  let round = false;
  // A `sync` event is newer than the state asked for at load.
  let roundHeard = false;
  let roundTimer = 0;
  const roundViews = new Set();
  let roundList = false;

  function drawRound() {
    clearTimeout(roundTimer);
    roundTimer = 0;
    const views = [...roundViews];
    roundViews.clear();
    for (const v of views) if (all().includes(v)) drawView(v);
    if (roundList) {
      roundList = false;
      drawChats();
    }
  }

  function drawLater(views) {
    for (const v of views) roundViews.add(v);
    roundList = true;
    if (!roundTimer) roundTimer = setTimeout(drawRound, ROUND_DRAW_MS);
  }

  function merge(p) {
    const incoming = p && Array.isArray(p.chats) ? p.chats : [];
    const gone = p && Array.isArray(p.gone) ? p.gone : [];
    // One page of a round may carry hundreds of chats into a list of thousands.
    const byId = new Map(chats.map((c) => [c.id, c]));
    const fresh = [];
    const touched = new Set();
    for (const chat of incoming) {
      if (!chat || typeof chat !== 'object' || !chat.id) continue;
      const here = byId.get(chat.id);
      if (!here) {
        fresh.push(chat);
        byId.set(chat.id, chat);
        continue;
      }
      // It comes again once the answer here is done.
      if (answering(here)) continue;
      mergeChat(here, chat);
      for (const v of all()) {
        if (v.chat.id !== chat.id) continue;
        if (v.chat !== here) mergeChat(v.chat, chat);
        touched.add(v);
      }
    }
    // Each new chat goes on top of those before it.
    if (fresh.length) chats = fresh.reverse().concat(chats);
    const dropped = new Set();
    const closing = [];
    for (const id of gone) {
      const here = byId.get(id);
      if (here && answering(here)) continue;
      const shownIn = all().filter((v) => v.chat.id === id);
      if (shownIn.some((v) => answering(v.chat))) continue;
      if (here) dropped.add(id);
      closing.push(...shownIn);
    }
    if (dropped.size) chats = chats.filter((c) => !dropped.has(c.id));
    for (const v of closing) {
      touched.delete(v);
      roundViews.delete(v);
      closeView(v);
    }
    if (round) {
      drawLater(touched);
      return;
    }
    for (const v of touched) drawView(v);
    drawChats();
  }

  // ---- The sidebar button --------------------------------------------------

  let side = null;
  function drawSide() {
    if (!side) return;
    const running = !!(state && state.running);
    side.replaceChildren(document.createTextNode('Devices'));
    if (running) side.appendChild(dots(true));
    side.classList.toggle('running', running);
    if (running) side.dataset.tip = RUNNING_TIP;
    else delete side.dataset.tip;
  }

  // ---- Refresh -------------------------------------------------------------

  function typing() {
    const here = document.activeElement;
    return !!(page && here && page.contains(here) && /^(INPUT|TEXTAREA)$/.test(here.tagName));
  }

  function refresh() {
    if (refreshing) {
      again = true;
      return refreshing;
    }
    refreshing = Promise.all([
      call('sync_state').then((s) => { state = s || {}; return ''; }, (e) => plain(e)),
      call('remote_state').then((r) => { remote = r || {}; return ''; }, (e) => plain(e)),
    ]).then((failed) => {
      trouble = failed.filter(Boolean).join(' ');
      drawSide();
      takeElsewhere(state && state.busy);
      if (shown() && !typing()) drawPage();
      else if (shown() && trouble) showTrouble();
    }).finally(() => {
      refreshing = null;
      if (again) {
        again = false;
        refresh();
      }
    });
    return refreshing;
  }

  function showTrouble() {
    if (!page) return;
    let line = page.querySelector(':scope > .sync-trouble');
    if (!trouble) {
      if (line) line.remove();
      return;
    }
    if (!line) line = make('p', 'bad sync-trouble');
    line.textContent = trouble;
    page.appendChild(line);
  }

  // ---- The page ------------------------------------------------------------

  function serving() { return !!(remote && remote.serving); }
  function meName() { return (state && state.me && state.me.name) || 'this computer'; }
  function peers() { return (state && Array.isArray(state.peers)) ? state.peers : []; }
  function phones() { return (remote && Array.isArray(remote.devices)) ? remote.devices : []; }

  function statusText() {
    if (!remote || !remote.on) return 'Off';
    if (state && state.running) return 'Syncing now';
    if (!peers().length) return 'On';
    const latest = peers().reduce((most, p) => Math.max(most, Number(p.last) || 0), 0);
    return latest ? `Up to date as of ${time(latest)}` : 'Not synced yet';
  }

  // A switch that shows its new state only once `change` (wanted) did not fail.
  function switchRow(name, about, on, change) {
    const holder = make('div', 'sync-switch');
    const put = (now) => {
      holder.replaceChildren(toggle(name, about, now, (wanted) => {
        Promise.resolve(change(wanted)).then((done) => { if (done) put(wanted); }, () => {});
      }));
    };
    put(!!on);
    return holder;
  }

  function serverPart() {
    const part = make('section', 'sync-server');
    // The line says what Off means, so it shows only while the switch is off.
    const on = !!(remote && remote.on);
    part.appendChild(switchRow('Let my devices connect', on ? '' : SWITCH_OFF, on,
      (on) => call('remote_set', { on }).then((r) => {
        remote = r || {};
        refused = '';
        return true;
      }, (e) => {
        refused = plain(e);
        remote = Object.assign({}, remote || {}, { on: false });
        return false;
      }).then((ok) => {
        drawPage();
        refresh();
        return ok;
      })));
    const problem = (remote && remote.problem) || refused;
    if (problem) part.appendChild(make('p', 'bad sync-problem', problem));
    const row = make('div', 'sync-row');
    const running = !!(state && state.running);
    const status = make('span', 'sync-status');
    status.append(dots(running), make('span', '', statusText()));
    const now = button('Sync now', 'sync-now', () => {
      call('sync_now').then(() => {
        if (state) state.running = true;
        drawSide();
        drawPage();
      }, (e) => tell(plain(e), true));
    });
    now.disabled = !serving();
    const add = button('Add a device', 'sync-add', () => {
      if (pairing) closePairing();
      else openPairing();
      drawPage();
    });
    row.append(status, now, add);
    part.appendChild(row);
    return part;
  }

  function mePart() {
    const part = make('section', 'sync-me');
    part.appendChild(make('h2', '', 'This computer'));
    const name = make('input', 'sync-name');
    name.type = 'text';
    name.maxLength = NAME_CHARS;
    name.value = (state && state.me && state.me.name) || '';
    name.setAttribute('aria-label', 'Name of this computer');
    name.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); name.blur(); } });
    name.addEventListener('change', () => {
      call('sync_rename', { name: name.value }).then(() => {
        if (state && state.me) state.me.name = name.value;
      }, (e) => tell(plain(e), true));
    });
    part.appendChild(name);
    const addr = (state && state.me && state.me.addr) || '';
    part.appendChild(make('p', 'sync-addr', serving() ? `Address: ${addr}` : 'Other devices cannot reach it now'));
    if (serving()) {
      const open = remote.https || remote.http || '';
      const more = remote.https ? 'On an iPhone: Share, then Add to Home Screen.' : `Voice typing there needs https. ${remote.note || ''}`;
      part.appendChild(make('p', 'about', `On your phone or in a browser, open ${open}. ${more}`));
    }
    return part;
  }

  function deviceSwitches(box, d, computer, fail) {
    const may = Object.assign({ remote: false, sync: false, work: false }, d.may || {});
    const ask = (what, on) => call('remote_may', { id: d.id, what, on }).then(() => {
      may[what] = on;
      d.may = Object.assign({}, d.may || {}, { [what]: on });
      fail('');
      return true;
    }, (e) => {
      fail(plain(e));
      return false;
    });
    box.appendChild(switchRow('Remote control', `It sees and uses the chats on ${meName()}, also the cards that ask for a yes.`,
      may.remote, (on) => ask('remote', on)));
    if (!computer) return;
    box.appendChild(switchRow('Sync', 'Chats, rules, skills and AI memory stay the same on both.', may.sync, (on) => ask('sync', on)));
    const work = `Chats on ${d.name} can run on ${meName()}, with the AI plans, folders and commands you set up here. It can read and change files in those folders. The cards for changes show on ${d.name}.`;
    box.appendChild(switchRow('Do work', work, may.work, async (on) => {
      if (on && !(await S.confirm(`Let ${d.name} do work on ${meName()}?`, work, 'Turn on'))) return false;
      return ask('work', on);
    }));
  }

  function deviceBox(d, computer) {
    const box = make('div', 'sync-box sync-device');
    box.dataset.device = d.id;
    box.appendChild(make('b', '', d.name || ''));
    const err = make('p', 'bad sync-err');
    const fail = (text) => { err.textContent = text; };
    if (computer) {
      let line = `Computer. Last sync: ${time(d.last)}`;
      if (Number(d.send) || Number(d.get)) line += `. Waiting: ${Number(d.send) || 0} to send, ${Number(d.get) || 0} to get`;
      box.appendChild(make('p', 'about', line));
      if (d.err && d.may && d.may.sync && remote && remote.on) fail(d.err);
    } else {
      box.appendChild(make('p', 'about', `Phone or browser. Last used: ${time((Number(d.seen) || 0) * 1000)}`));
    }
    const row = make('div', 'sync-row');
    if (computer) {
      const open = button('Open', 'sync-open');
      open.dataset.tip = `See the chats on ${d.name} in your browser. ${d.name} must allow remote control for this computer.`;
      open.addEventListener('click', () => {
        open.disabled = true;
        call('remote_open', { id: d.id }).then(() => fail(''), (e) => {
          fail(plain(e));
          tell(plain(e), true);
        }).finally(() => { open.disabled = false; });
      });
      row.appendChild(open);
    }
    row.appendChild(button('Remove', 'sync-remove', async () => {
      const yes = await S.confirm(`Remove ${d.name}?`, 'It stops working at once. Nothing is deleted on either one. To use it again, pair it again.', 'Remove');
      if (!yes) return;
      try {
        const r = await call('remote_forget', { id: d.id });
        if (r && typeof r === 'object') remote = r;
        await refresh();
        // A devices.json that could not be written is the forget's own problem.
        if (r && r.problem && remote && !remote.problem) {
          remote.problem = r.problem;
          if (shown() && !typing()) drawPage();
        }
      } catch (e) {
        fail(plain(e));
      }
    }));
    box.appendChild(row);
    deviceSwitches(box, d, computer, fail);
    box.appendChild(err);
    return box;
  }

  function devicesPart() {
    const part = make('section', 'sync-devices');
    part.appendChild(make('h2', '', 'Paired devices'));
    if (!peers().length && !phones().length) {
      part.appendChild(make('p', 'about', 'None yet. Press Add a device.'));
      return part;
    }
    for (const p of peers()) part.appendChild(deviceBox(p, true));
    for (const d of phones()) part.appendChild(deviceBox(d, false));
    return part;
  }

  function whatPart() {
    const part = make('section', 'sync-what');
    part.appendChild(make('h2', '', 'What syncs'));
    part.appendChild(make('p', 'about', 'Always: Quorvane chats (messages, names, folders), rules, skills, scheduled tasks, the pictures in chats, and settings that are not secret.'));
    part.appendChild(switchRow('AI memory and rule files',
      'Your CLAUDE.md, AGENTS.md, GEMINI.md, Claude memory notes, Advisor notes and skills in ~/.claude and ~/.agents. Never transcripts, sign-ins or keys.',
      !!(state && state.brain),
      (on) => call('sync_brain', { on }).then(() => {
        if (state) state.brain = on;
        return true;
      }, (e) => {
        tell(plain(e), true);
        return false;
      })));
    return part;
  }

  function folderBox(f) {
    const box = make('div', 'sync-box sync-folder');
    box.dataset.fid = f.fid;
    box.appendChild(make('b', '', f.name || 'Folder'));
    box.appendChild(make('p', 'about', f.github ? 'Code: on GitHub' : f.git ? 'Code: in git, not on GitHub' : 'Code: not on GitHub'));
    const err = make('p', 'bad sync-err');
    const fail = (text) => { err.textContent = text; };
    if (!f.path) {
      box.appendChild(button('Pick where it goes on this device', 'sync-place', () => {
        call('sync_place', { fid: f.fid }).then((picked) => { if (picked) refresh(); }, (e) => fail(plain(e)));
      }));
      box.appendChild(err);
      return box;
    }
    const get = button('Get latest', 'sync-git');
    get.dataset.tip = 'Gets the newest code with git pull. It never sends anything.';
    get.disabled = !f.git;
    get.addEventListener('click', () => {
      get.disabled = true;
      get.textContent = 'Getting…';
      call('sync_git', { fid: f.fid }).then((said) => tell(String(said || '')), (e) => tell(plain(e), true)).finally(() => {
        get.textContent = 'Get latest';
        get.disabled = !f.git;
      });
    });
    box.appendChild(get);
    box.appendChild(make('p', 'sync-path', f.path));
    box.appendChild(switchRow('Sync on this device', '', !!f.on, (on) => call('sync_folder', { fid: f.fid, on, full: !!f.full, force: false }).then(() => {
      f.on = on;
      fail('');
      return true;
    }, (e) => {
      fail(plain(e));
      return false;
    })));
    box.appendChild(switchRow('All files', `${size(f.size)} synced here. Off: only the CLAUDE.md, AGENTS.md, GEMINI.md and rules.`, !!f.full,
      (full) => call('sync_folder', { fid: f.fid, on: !!f.on, full, force: armed.has(f.fid) }).then(() => {
        armed.delete(f.fid);
        f.full = full;
        fail('');
        return true;
      }, (e) => {
        const big = bigText(plain(e));
        if (big === null) {
          fail(plain(e));
        } else {
          armed.add(f.fid);
          fail(`This folder is ${size(big)}, over 2 GB. Click All files again to sync it anyway.`);
        }
        return false;
      })));
    box.appendChild(err);
    return box;
  }

  function foldersPart() {
    const part = make('section', 'sync-folders');
    part.appendChild(make('h2', '', 'Folders'));
    part.appendChild(make('p', 'about', 'A folder sends its CLAUDE.md, AGENTS.md, GEMINI.md and rules. Code comes from git: press Get latest on the other device. Right click a folder in the folder menu to add it.'));
    const list = (state && Array.isArray(state.folders)) ? state.folders : [];
    if (!list.length) part.appendChild(make('p', 'about', 'No folders yet.'));
    for (const f of list) part.appendChild(folderBox(f));
    part.appendChild(button('Add a folder', 'sync-add-folder', () => {
      S.folder().then((path) => {
        if (!path) return;
        if (typeof window.rememberFolder === 'function') window.rememberFolder(path);
        syncThis(path);
      }, (e) => tell(plain(e), true));
    }));
    return part;
  }

  function keptPart() {
    const list = (state && Array.isArray(state.kept)) ? state.kept : [];
    if (!list.length) return null;
    const part = make('section', 'sync-kept');
    part.appendChild(make('h2', '', 'Changed on two devices: both kept'));
    const ul = make('ul');
    for (const k of list.slice(0, KEPT_LINES)) ul.appendChild(make('li', '', `${time(k.at)}: ${k.file}. The other version is "${leaf(k.copy)}".`));
    part.appendChild(ul);
    return part;
  }

  function drawPage() {
    if (!page) return;
    const told = page.querySelector(':scope > .sync-told');
    const head = make('h1', '', 'Devices');
    const out = [head, make('p', 'about', 'Your phone, browsers and other computers with Quorvane. They reach this computer straight over Tailscale, never over the open internet. You pair each one once, and its toggles say what it may do here. Keys and sign-ins never travel.')];
    if (told) out.unshift(told);
    if (!state || !remote) {
      head.appendChild(dots(true));
    } else {
      out.push(serverPart());
      if (pairing) out.push(pairing.el);
      out.push(mePart(), devicesPart(), whatPart(), foldersPart());
      const k = keptPart();
      if (k) out.push(k);
      const total = (state && state.total) || {};
      out.push(make('p', 'about sync-total', `Synced on this device: ${Number(total.files) || 0} files and the chats, ${size(total.bytes)} in all.`));
    }
    page.replaceChildren(...out);
    showTrouble();
  }

  function devicesPage(el) {
    page = make('div', 'page sync-page');
    el.appendChild(page);
    drawPage();
    refresh();
  }

  function showDevices() { openPage('devices'); }

  // ---- Pairing -------------------------------------------------------------

  function closePairing() {
    if (!pairing) return;
    clearInterval(pairing.clock);
    pairing.el.remove();
    pairing = null;
  }

  function openPairing() {
    const p = { el: make('section', 'sync-pair'), clock: 0, end: 0 };
    const show = make('div', 'sync-pair-show');
    show.appendChild(make('h3', '', 'On the other device'));
    p.digits = make('div', 'sync-digits gone', '000 000');
    p.square = make('div', 'sync-square');
    p.line = make('p', 'sync-line');
    p.small = make('p', 'about sync-small');
    p.fresh = button('New code', 'sync-new-code', () => askCode(p));
    show.append(p.digits, p.square, p.line, p.small, p.fresh);

    const type = make('div', 'sync-pair-type');
    type.appendChild(make('h3', '', 'Or type a code from another computer'));
    const addr = make('input', 'sync-pair-addr');
    addr.type = 'text';
    addr.placeholder = 'Its address, like macmini';
    addr.setAttribute('aria-label', "The other computer's address");
    const code = make('input', 'sync-pair-code');
    code.type = 'text';
    code.inputMode = 'numeric';
    code.maxLength = 6;
    code.placeholder = '6-digit code';
    code.setAttribute('aria-label', '6-digit code');
    const said = make('span', 'bad sync-pair-said');
    const pair = button('Pair', 'sync-pair-go', () => {
      pair.disabled = true;
      said.textContent = '';
      call('sync_pair', { addr: addr.value, code: code.value }).then((name) => {
        closePairing();
        tell(`Paired with ${name}. Syncing now.`);
        refresh();
      }, (e) => { said.textContent = plain(e); }).finally(() => { pair.disabled = false; });
    });
    const row = make('div', 'sync-row');
    row.append(pair, said);
    type.append(addr, code, row, make('p', 'about', 'It only goes to a computer on your own Tailscale.'));
    p.el.append(show, type);
    pairing = p;
    askCode(p);
  }

  function countDown(p) {
    if (pairing !== p || !p.el.isConnected) {
      clearInterval(p.clock);
      return;
    }
    const left = Math.max(0, Math.round((p.end - Date.now()) / SECOND_MS));
    if (left > 0) {
      p.line.className = 'sync-line';
      p.line.textContent = `It works for ${Math.floor(left / 60)}:${two(left % 60)} more, for one device.`;
      return;
    }
    clearInterval(p.clock);
    p.line.className = 'sync-line';
    p.line.textContent = 'The code ran out. Press New code.';
    p.digits.classList.add('gone');
    p.square.replaceChildren();
  }

  function askCode(p) {
    clearInterval(p.clock);
    p.fresh.disabled = true;
    p.line.className = 'sync-line';
    p.line.textContent = 'Making a code';
    call('remote_code').then((c) => {
      c = c || {};
      const digits = String(c.digits || '');
      p.digits.textContent = `${digits.slice(0, 3)} ${digits.slice(3)}`;
      p.digits.classList.remove('gone');
      // The square is drawn by the program on this computer and goes in as it came.
      p.square.innerHTML = String(c.qr || '');
      p.small.textContent = `Phone: scan the square. Computer: in its Quorvane, open Devices, Add a device, and type this code with the address ${c.addr || ''}.`;
      p.end = Date.now() + (Number(c.left) || 0) * SECOND_MS;
      countDown(p);
      if (p.end > Date.now()) p.clock = setInterval(() => countDown(p), SECOND_MS);
    }, (e) => {
      p.line.className = 'sync-line bad';
      p.line.textContent = plain(e);
    }).finally(() => { p.fresh.disabled = false; });
  }

  // ---- Sync this folder ----------------------------------------------------

  function askSync(path, sized) {
    const big = !!sized.big;
    const all = size(sized.bytes);
    return new Promise((resolve) => {
      const dialog = make('dialog', 'ask sync-ask');
      const body = `Its CLAUDE.md, AGENTS.md, GEMINI.md and rules go to your other devices. Code is best moved with git. All of it is ${all} in ${Number(sized.files) || 0} files${big ? ', over 2 GB' : ''}.`;
      const row = make('div');
      let answer = null;
      let sure = !big;
      const only = button('Only the AI files', 'sync-only', () => { answer = 'ai'; dialog.close(); });
      const full = button(`All files (${all})`, 'yes sync-full', () => {
        if (!sure) {
          sure = true;
          full.textContent = `Click again: sync ${all}`;
          return;
        }
        answer = 'all';
        dialog.close();
      });
      const cancel = button('Cancel', 'sync-cancel', () => dialog.close());
      row.append(only, full, cancel);
      dialog.append(make('b', '', 'Sync this folder?'), make('p', '', body), row);
      dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
      document.body.appendChild(dialog);
      dialog.showModal();
      cancel.focus();
    });
  }

  async function syncThis(path) {
    let sized;
    try {
      sized = await call('sync_size', { path });
    } catch (e) {
      tell(plain(e), true);
      return;
    }
    const answer = await askSync(path, sized || {});
    if (!answer) return;
    const full = answer === 'all';
    try {
      await call('sync_add', { path, full, force: full });
      tell(`${leaf(path)} now syncs to your other devices.`);
      if (shown()) refresh();
    } catch (e) {
      const text = plain(e);
      tell(bigText(text) === null ? text : 'That folder is over 2 GB.', true);
    }
  }

  function syncMenu(e, path) {
    e.preventDefault();
    e.stopPropagation();
    // menuAt keeps the menu 8 pixels inside the window.
    menuAt(e.clientX, e.clientY, [{ text: 'Sync this folder', run: () => syncThis(path) }]);
  }

  const ownOpenFolders = openFolders;
  openFolders = function (v) {
    ownOpenFolders(v);
    const m = $('menu');
    if (m.hidden || menuKind !== 'folders') return;
    for (const b of m.querySelectorAll('button.mi')) {
      const sub = b.querySelector('.ms');
      const path = sub && sub.textContent;
      if (path && folders.includes(path)) b.addEventListener('contextmenu', (e) => syncMenu(e, path));
    }
  };

  document.addEventListener('contextmenu', (e) => {
    const b = e.target.closest && e.target.closest('.pane button.folder');
    if (!b) return;
    const v = all().find((x) => x.folder === b);
    if (v && v.chat.folder) syncMenu(e, v.chat.folder);
  }, true);

  // ---- Start ---------------------------------------------------------------

  window.Pages = Object.assign(window.Pages || {}, { devices: devicesPage });
  Object.assign(window, { showDevices, syncThis });

  if (!ALONE) {
    side = make('button', 'item sync-btn', 'Devices');
    side.id = 'devices';
    side.type = 'button';
    side.addEventListener('click', showDevices);
    $('how').before(side);
  }

  listen('sync', (p) => {
    if (p && typeof p.running === 'boolean') {
      if (state) state.running = p.running;
      round = p.running;
      roundHeard = true;
      if (!round && roundTimer) drawRound();
    }
    drawSide();
    if (shown()) refresh();
  });
  listen('sync-busy', (map) => takeElsewhere(map));
  listen('synced', merge);
  listen('remote', (p) => {
    const what = p && p.what;
    if (what === 'paired') {
      closePairing();
      if (shown()) refresh();
    } else if (what === 'state' && shown()) {
      refresh();
    }
  }, { target: 'main' });

  // Which chats answer elsewhere, and whether a sync runs, before the page is ever opened.
  call('sync_state').then((s) => {
    if (state) return;
    state = s || {};
    if (!roundHeard) round = !!state.running;
    drawSide();
    takeElsewhere(state.busy);
  }, () => {});
})();
