// The bridge of the page a phone or another browser shows: window.quorvane
// over one socket to Quorvane on the computer. Everything runs there; the page
// keeps no chats of its own. It can also switch between the user's computers
// ("places"), each reached with its own token kept in this browser.
(function () {
  'use strict';
  if (window.quorvane) return;

  const LOST = 'The connection to your computer was lost. Try again.';
  const ONLY_THERE = 'Only on the computer. Keys, limits and these settings never leave your computer.';
  const NO_ASK = 'Answers run on the computer.';
  const NO_FOLDER = 'New folders are picked on the computer. Folders you used there are in this list.';
  const NOT_ANSWERING = 'That computer is not answering. Is Quorvane open there, with its switch on the Devices page on?';
  const RETRY_STEP_MS = 1000;
  const RETRY_MAX_MS = 10000;
  const PICTURE_MAX = 8000000;
  const TEXT_MAX = 1000000;
  const SLICE = 32768;
  const URL_KEEP_MS = 30000;
  const PICTURES = ['image/png', 'image/jpeg', 'image/webp', 'image/gif'];

  const here = { id: 'here', name: '', base: location.origin };

  let ws = null;
  let seq = 0;
  const waiting = new Map();  // call id -> {resolve, reject}
  const sent = new Set();     // ids sent on the current socket, not answered yet
  const queue = [];           // frames of calls made while not connected
  let up = false;
  let ever = false;
  let gone = false;
  let tries = 0;
  let timer = null;
  let word = 'wait';
  const replyFns = [];
  const voiceFns = [];
  const syncFns = [];

  function uuid() {
    if (crypto.randomUUID) {
      try { return crypto.randomUUID(); } catch (e) { /* an http page has none */ }
    }
    const b = crypto.getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 0x0f) | 0x40;
    b[8] = (b[8] & 0x3f) | 0x80;
    const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
    return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
  }

  // ---- Places ------------------------------------------------------------

  function stored() {
    try {
      const list = JSON.parse(localStorage.getItem('places') || '[]');
      return Array.isArray(list) ? list.filter((p) => p && typeof p.id === 'string' && typeof p.base === 'string') : [];
    } catch (e) {
      return [];
    }
  }

  function keepPlaces(list) {
    try { localStorage.setItem('places', JSON.stringify(list)); } catch (e) { /* a full storage keeps the old list */ }
  }

  function current() {
    let id = null;
    try { id = localStorage.getItem('place'); } catch (e) { /* none kept */ }
    return stored().find((p) => p.id === id) || here;
  }

  function draw(state) {
    word = state;
    if (typeof window.remoteLink === 'function') window.remoteLink(word, current());
  }

  // The /ping answer of a place, or null.
  async function look(place) {
    place = place || here;
    const headers = {};
    if (place.token) headers.Authorization = `Bearer ${place.token}`;
    try {
      const r = await fetch(`${place.base}/ping`, { cache: 'no-store', redirect: 'manual', headers });
      if (!r.ok) return null;
      return await r.json();
    } catch (e) {
      return null;
    }
  }

  // A removed device or a cookie that ran out pairs again.
  function checkHere() {
    fetch('/ping', { cache: 'no-store', redirect: 'manual' }).then((r) => {
      if (r.status === 401 && current() === here) location.href = '/pair';
    }, () => {});
  }

  async function add(base, code, name) {
    base = String(base || '').trim().replace(/\/+$/, '');
    if (!/^https?:\/\//.test(base)) base = `http://${base}`;
    let r;
    try {
      r = await fetch(`${base}/pair`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: String(code || '').replace(/\D/g, ''), name, keep: true }),
        redirect: 'manual',
      });
    } catch (e) {
      throw new Error(NOT_ANSWERING);
    }
    let body = null;
    try { body = await r.json(); } catch (e) { /* not JSON */ }
    if (!r.ok || !body || typeof body.token !== 'string') {
      throw new Error((body && typeof body.error === 'string' && body.error) || 'That did not work');
    }
    const place = { id: uuid(), name: typeof body.name === 'string' && body.name ? body.name : 'Computer', base, token: body.token };
    keepPlaces(stored().filter((p) => p.base !== base).concat([place]));
    return place;
  }

  function forget(id) {
    const inUse = current().id === id;
    keepPlaces(stored().filter((p) => p.id !== id));
    if (inUse) go('here');
  }

  function go(id) {
    try { localStorage.setItem('place', id); } catch (e) { /* stays on the old one */ }
    clearTimeout(timer);
    timer = null;
    gone = false;
    tries = 0;
    up = false;
    ever = true;
    failSent();
    // Calls made for the old computer are not sent to the new one.
    failQueued();
    const old = ws;
    ws = null;
    if (old) {
      try { old.close(); } catch (e) { /* already closed */ }
    }
    draw('wait');
    connect();
  }

  // ---- The socket --------------------------------------------------------

  function failSent() {
    for (const id of sent) {
      const w = waiting.get(id);
      waiting.delete(id);
      if (w) w.reject(new Error(LOST));
    }
    sent.clear();
  }

  function failQueued() {
    for (const frame of queue.splice(0)) {
      const w = waiting.get(frame.id);
      waiting.delete(frame.id);
      if (w) w.reject(new Error(LOST));
    }
  }

  function send(frame) {
    sent.add(frame.id);
    ws.send(JSON.stringify(frame));
  }

  function call(cmd, args) {
    return new Promise((resolve, reject) => {
      seq += 1;
      const frame = { id: seq, cmd, args: args === undefined ? {} : args };
      waiting.set(seq, { resolve, reject });
      if (up && ws) send(frame);
      else queue.push(frame);
    });
  }

  function each(list, ...values) {
    for (const fn of list.slice()) {
      try { fn(...values); } catch (e) { console.error(e); }
    }
  }

  // After a sleep or a switch: the computer's chats replace ours, deleted ones included.
  function catchUp() {
    call('load').then((d) => {
      d = d && typeof d === 'object' ? d : {};
      const chats = Array.isArray(d.chats) ? d.chats : [];
      // The second argument marks this page's own catch-up, the one delta
      // that may drop chats it does not list and bring the cards' changes.
      each(syncFns, {
        chats,
        order: chats.map((c) => c && c.id),
        live: Array.isArray(d.live) ? d.live : [],
        waiting: Array.isArray(d.waiting) ? d.waiting : [],
        full: true,
      }, true);
      if (typeof window.remoteSwitched === 'function') window.remoteSwitched(d);
    }).catch((e) => {
      // The page says what failed; the chats it shows stay as they were.
      if (typeof window.remoteReloadFailed === 'function') window.remoteReloadFailed(e);
    });
  }

  function heard(sock, e) {
    if (sock !== ws) return;
    let f;
    try { f = JSON.parse(e.data); } catch (err) { return; }
    if (!f || typeof f !== 'object') return;
    if (Object.prototype.hasOwnProperty.call(f, 'id') && !Object.prototype.hasOwnProperty.call(f, 'ev')) {
      const w = waiting.get(f.id);
      if (!w) return;
      waiting.delete(f.id);
      sent.delete(f.id);
      if (Object.prototype.hasOwnProperty.call(f, 'err')) w.reject(new Error(String(f.err)));
      else w.resolve(f.ok === undefined ? null : f.ok);
      return;
    }
    const d = f.data;
    if (f.ev === 'reply') {
      // The computer's window owns the answer, so an end means nothing here.
      if (!d || !Object.prototype.hasOwnProperty.call(d, 'news')) return;
      for (const fn of replyFns.slice()) {
        try { fn(d.pane, d.news); } catch (err) { console.error(err); }
      }
    } else if (f.ev === 'bye') {
      if (d === 'removed') {
        gone = true;
        draw('removed');
      } else {
        draw('off');
      }
    } else if (f.ev === 'voice') {
      each(voiceFns, d);
    } else if (f.ev === 'sync') {
      each(syncFns, d);
    }
  }

  function opened(sock) {
    if (sock !== ws) return;
    up = true;
    tries = 0;
    draw('on');
    for (const frame of queue.splice(0)) send(frame);
    if (ever) catchUp();
    ever = true;
  }

  function closed(sock) {
    if (sock !== ws) return;
    ws = null;
    up = false;
    failSent();
    if (!gone) draw(ever ? 'away' : 'wait');
    if (current() === here) checkHere();
    if (gone) return;
    tries += 1;
    timer = setTimeout(connect, Math.min(RETRY_MAX_MS, tries * RETRY_STEP_MS));
  }

  function connect() {
    clearTimeout(timer);
    timer = null;
    const place = current();
    const address = `${place.base.replace(/^http/, 'ws')}/ws`;
    let sock;
    try {
      sock = place.token ? new WebSocket(address, ['quorvane', place.token]) : new WebSocket(address);
    } catch (e) {
      ws = {};
      closed(ws);
      return;
    }
    ws = sock;
    sock.addEventListener('open', () => opened(sock));
    sock.addEventListener('message', (e) => heard(sock, e));
    sock.addEventListener('close', () => closed(sock));
  }

  // ---- Files of this device ----------------------------------------------

  async function base64Of(bytes) {
    let u;
    if (bytes instanceof Blob) u = new Uint8Array(await bytes.arrayBuffer());
    else if (bytes instanceof ArrayBuffer) u = new Uint8Array(bytes);
    else if (ArrayBuffer.isView(bytes)) u = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    else u = Uint8Array.from(bytes || []);
    let text = '';
    for (let i = 0; i < u.length; i += SLICE) text += String.fromCharCode.apply(null, u.subarray(i, i + SLICE));
    return btoa(text);
  }

  function bytesOf(text) {
    const raw = atob(String(text || ''));
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
    return out;
  }

  async function pasted(mime, bytes) {
    return call('pasted', { mime, data: await base64Of(bytes) });
  }

  async function readOne(file) {
    const name = file.name;
    if (PICTURES.includes(file.type)) {
      if (file.size > PICTURE_MAX) return { name, problem: `${name} is over 8 MB` };
      try {
        return Object.assign({}, await pasted(file.type, file), { name });
      } catch (e) {
        return { name, problem: e && e.message ? e.message : String(e) };
      }
    }
    if (file.size > TEXT_MAX) return { name, problem: `${name} is over 1 MB. This version takes text files up to 1 MB.` };
    const bytes = new Uint8Array(await file.arrayBuffer());
    if (bytes.includes(0)) return { name, problem: `${name} is not a text file or a picture` };
    return { name, text: new TextDecoder('utf-8').decode(bytes) };
  }

  function dropped(files) { return Promise.all(Array.from(files || []).map(readOne)); }

  function files() {
    return new Promise((resolve) => {
      const input = document.createElement('input');
      input.type = 'file';
      input.multiple = true;
      input.hidden = true;
      const end = (list) => { input.remove(); resolve(list); };
      input.addEventListener('change', () => dropped(input.files).then(end, () => end([])));
      input.addEventListener('cancel', () => end([]));
      document.body.appendChild(input);
      input.click();
    });
  }

  async function savePicture(path, name) {
    const bytes = bytesOf(await call('picture', { path }));
    const dot = String(path).lastIndexOf('.');
    const ext = dot > String(path).lastIndexOf('/') && dot >= 0 ? String(path).slice(dot + 1) : 'png';
    const stem = String(name || 'Picture').replace(/[^A-Za-z0-9_ -]+/g, ' ').trim() || 'Picture';
    const file = `${stem}.${ext}`;
    const url = URL.createObjectURL(new Blob([bytes]));
    const a = document.createElement('a');
    a.href = url;
    a.download = file;
    a.hidden = true;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), URL_KEEP_MS);
    return `${file} on this device`;
  }

  // ---- The bridge --------------------------------------------------------

  // Adds a listener; the answer takes it away again.
  function hear(list, fn) {
    list.push(fn);
    return () => {
      const at = list.indexOf(fn);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function refuse(text) { return () => Promise.reject(new Error(text)); }
  function nothing() { return Promise.resolve(); }
  function quiet() { return () => {}; }

  // Members the device socket answers as the window's bridge does: the same command, the same keys.
  const SAME = {
    profile: ['profile'],
    skillNames: ['skill_names'],
  };
  // The window bridge's members for what stays at the computer: its folders'
  // files, copies, checks and commands, its rules, skills and servers. The
  // socket does not serve them, so they are never sent. Without `copyCan`
  // no copy is offered here at all.
  const AT_THE_COMPUTER = [
    'mention', 'copyMake', 'copyLook', 'copyHandOff', 'copyRemove', 'copyOpen', 'goalCommands', 'goalCheck',
    'rulesList', 'rulesWhere', 'rulesAdd', 'rulesChange', 'commandsGet', 'commandsSet', 'skillsPage', 'skillsRescan',
    'skillSet', 'serverSet',
  ];

  function same(entry) {
    const [cmd, ...keys] = entry;
    return function () {
      const args = {};
      keys.forEach((k, i) => { args[k] = arguments[i] === undefined ? null : arguments[i]; });
      return call(cmd, args);
    };
  }

  // The page's own drop handler, since no window shell reads dropped files here.
  function onDrop(over, got) {
    const hasFiles = (e) => !!e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
    document.addEventListener('dragover', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      over(true);
    });
    document.addEventListener('dragleave', (e) => { if (!e.relatedTarget) over(false); });
    document.addEventListener('drop', (e) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      over(false);
      dropped(e.dataTransfer.files).then(got, () => {});
    });
  }

  const S = {
    far: true,
    load: () => call('load'),
    models: () => call('models'),
    routes: () => call('routes'),
    // The live mirror sends the changes.
    save: nothing,
    sync: (delta) => call('sync', { delta }),
    run: (chat, useKey) => call('run', { chat, useKey }),
    warm: (pane, pick, folder) => call('warm', { pane, pick, folder }).then(() => {}, () => {}),
    choose: (messages, folder) => call('choose', { messages, folder }),
    newer: () => Promise.resolve(false),
    ask: refuse(NO_ASK),
    stop: (pane) => call('stop', { pane }).then(() => {}),
    drop: (pane) => call('drop_pane', { pane }).then(() => {}),
    restart: refuse(ONLY_THERE),
    usage: refuse(ONLY_THERE),
    planUsage: refuse(ONLY_THERE),
    burn: refuse(ONLY_THERE),
    keySave: refuse(ONLY_THERE),
    keyRemove: refuse(ONLY_THERE),
    claudeKey: refuse(ONLY_THERE),
    backup: refuse(ONLY_THERE),
    files,
    dropped,
    pasted,
    picture: (path) => call('picture', { path }).then(bytesOf),
    savePicture,
    findPicture: (address, folder) => call('find_picture', { address, folder }),
    folder: refuse(NO_FOLDER),
    shelf: (kind) => call('shelf', { kind }),
    macs: () => call('macs'),
    macShelf: (host) => call('mac_shelf', { host }),
    openChat: (kind, id, want) => call('open_chat', { kind, id, want }),
    chatFolder: (kind, id) => call('chat_folder', { kind, id }),
    chatStamp: (kind, id) => call('chat_stamp', { kind, id }),
    resume: (pane, kind, id) => call('resume_link', { pane, kind, id }),
    decide: (id, answer) => call('decide', { id, answer }).then(() => {}),
    diff: (id) => call('diff', { id }),
    card: (id) => call('waiting_card', { id }),
    undo: (id) => call('undo', { id }).then(() => {}),
    workList: () => call('far_list'),
    workLook: (id) => call('far_look', { id }),
    workPicture: (id, address, folder) => call('far_picture', { id, address, folder }),
    confirm: yesOrCancel,
    onReply: (fn) => hear(replyFns, fn),
    onVoice: (fn) => hear(voiceFns, fn),
    onSync: (fn) => hear(syncFns, fn),
    onDrop,
    // No window to close, and the window-only events never come over the socket.
    onClose: quiet(),
    onAway: quiet(),
    onChatSaved: quiet(),
    // Chat windows of their own and the kept layout belong to the computer's windows.
    chatWindow: refuse(ONLY_THERE),
    saveOne: nothing,
    away: () => Promise.resolve([]),
    keepLayout: nothing,
    voice: {
      start: () => call('voice_start'),
      hear: (audio) => call('voice_hear', { audio }),
      end: () => call('voice_end'),
    },
    places: {
      list: () => [here].concat(stored()),
      now: () => current().id,
      go,
      add,
      look,
      forget,
    },
  };
  for (const [member, entry] of Object.entries(SAME)) S[member] = same(entry);
  for (const member of AT_THE_COMPUTER) S[member] = refuse(ONLY_THERE);
  window.quorvane = S;

  window.remoteNow = () => draw(word);

  look(here).then((answer) => {
    if (answer && typeof answer.name === 'string') here.name = answer.name;
    if (current() === here) draw(word);
  });
  connect();
})();
