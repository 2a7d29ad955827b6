// The Hive: one map of how the user's models, folders, chats, rules, notes,
// skills and devices connect, drawn as honeycomb cells on a dark canvas in
// the main area. The backend gives the files (`hive_map`); the page adds the
// chats, the other apps' lists, the models, the devices and the team jobs.
// Only names and dates are on the map.
(function () {
  'use strict';

  // ---- Limits and looks ----------------------------------------------------

  const OWN_MAX = 120;
  const CHATS_MAX = 300;
  const POS_MAX = 4000;
  const LIST_WAIT_MS = 15000;
  const LIST_POLL_MS = 100;
  const ACTIVE_MS = 2500;
  const IDLE_FRAME_MS = 32;
  const DT_MAX_MS = 50;
  const TALK_MS = 4000;
  const SPARK_EVERY_MS = 170;
  const SOFT_EVERY_MS = 450;
  const SPARKS_MAX = 400;
  const DRAG_PX = 4;
  const HITS_LISTED = 8;
  const BLUR_CLOSE_MS = 120;
  const NAMES_MAX = 220;
  const NAME_MAX = 34;
  const NOTE_SHOWN_MS = 6000;
  const ZOOM_MIN = 0.12;
  const ZOOM_MAX = 4;
  const ZOOM_START = 0.55;
  // The brain's glow at the top of its breath.
  const GLOW_PEAK = 0.19;

  const D = 17.5;
  const MODEL_RING = 170;
  const SKILL_RING = 290;
  const THIS_COMPUTER = 'This computer';
  // The sidebar's account name when the system gave none.
  const NO_NAME = 'You';
  const MAP_FAILED = 'The Hive could not read your rules, notes and skills:';

  const RADIUS = { brain: 46, model: 28, folder: 15, chat: 6.5, note: 6, rule: 7, skill: 6.5, advisor: 7.5, device: 18 };
  const GLOW = { brain: 34, model: 24, folder: 12, chat: 9, note: 8, rule: 8, skill: 9, advisor: 10, device: 14 };
  const LABEL = { brain: 'Brain', model: 'Model', folder: 'Folder', chat: 'Chat', note: 'Note', rule: 'Rules', skill: 'Skill', advisor: 'Advisor', device: 'Device' };
  const GROUP_OF = { model: 'Models', chat: 'Chats', folder: 'Folders', note: 'Knowledge', rule: 'Knowledge', skill: 'Skills', advisor: 'Skills', device: 'Devices' };
  const GROUPS = ['Models', 'Chats', 'Folders', 'Knowledge', 'Skills', 'Devices'];
  const DRAW_ORDER = ['chat', 'note', 'rule', 'skill', 'advisor', 'folder', 'device', 'model', 'brain'];
  const SMALL = new Set(['chat', 'note', 'rule']);
  const BIG = new Set(['brain', 'model', 'folder', 'device']);
  const COMPANIES = [['claude', 'Claude'], ['codex', 'ChatGPT'], ['gemini', 'Gemini']];

  const HONEY = '#FDC01F';
  const LIGHT = '#FFE38A';
  const EDGE = '#E8A317';
  const POT = '#FB9E26';
  const BEE = '#FAAB1C';
  const NIGHT = '#0c0a06';
  const CREAM = '#FFF3CF';
  const LINK_COLOUR = {
    model: HONEY, folder: EDGE, section: EDGE, device: LIGHT, fork: LIGHT, plan: POT, note: CREAM, rule: POT, reads: POT, skill: BEE,
  };

  // ---- State ---------------------------------------------------------------

  let nodes = new Map();
  let list = [];          // shown or not, in drawing order
  let links = [];         // {a, b, kind, quiet}
  let rings = [];
  let fieldR = 600;       // the outermost ring, for the pollen picture
  let page = null;
  let cam = { x: 0, y: 0, z: ZOOM_START };
  let flight = null;
  let focusId = null;
  let hoverId = null;
  let query = '';
  let hits = [];
  let sparks = [];
  const talking = new Map();
  let fillNo = 0;
  let loading = false;
  // A refill asked for while a fill runs; the fill asks for the map once more at its end.
  let filling = false;
  let refillWanted = false;
  // Measured when the card is filled, so placing it each frame reads no layout.
  let cardHeight = 0;
  let fitted = false;
  let extra = {};
  let loopId = 0;
  let lastFrame = 0;
  let activeUntil = 0;
  let busyUntil = 0;
  let frames = 0;
  let sparkClock = 0;
  let softClock = 0;
  let clockTimer = null;
  let press = null;
  let sprites = new Map();
  let pollen = null;
  let background = null;
  let brainGlow = null;
  // The still layers of the last frame and what they showed.
  const scene = { key: '', last: '', links: null, cells: null };
  let sceneVersion = 0;
  let dpr = 1;
  let W = 0;
  let H = 0;

  let shownGroups = kept('hive-show', {});
  if (!shownGroups || typeof shownGroups !== 'object') shownGroups = {};
  let quality = kept('hive-q', 'balanced') === 'high' ? 'high' : 'balanced';
  let moved = kept('hive-moved', {});
  if (!moved || typeof moved !== 'object') moved = {};
  let pos = kept('hive-pos', {});
  if (!pos || typeof pos !== 'object') pos = {};

  // Deferred, so that a page without the shell (a phone) gets a failure and not a throw.
  function invoke(name, args) {
    return Promise.resolve().then(() => window.shellCall(name, args));
  }

  function groupOn(name) { return shownGroups[name] !== false; }
  function isShown(n) { return n.kind === 'brain' || groupOn(GROUP_OF[n.kind] || 'Knowledge'); }
  function linkShown(l) { return isShown(l.a) && isShown(l.b); }
  function onPage() { return !!page && page.root.isConnected && !$('admin').hidden; }
  function active() { activeUntil = performance.now() + ACTIVE_MS; }

  // ---- Gathering -------------------------------------------------------------

  function folderKey(path) {
    const p = String(path || '').replace(/\\/g, '/').replace(/\/+$/, '');
    return p ? `folder:${p}` : '';
  }

  function chatFolder(chat) { return chat.copy && chat.copy.main ? chat.copy.main : chat.folder; }

  function chatAt(chat) {
    if (chat.at) return chat.at;
    let newest = 0;
    for (const p of chat.panes || []) for (const m of p.messages || []) newest = Math.max(newest, Number(m.at || m.t) || 0);
    return newest || undefined;
  }

  function appOf(chat) {
    try { return homeOf(chat); } catch (e) { return 'auto'; }
  }

  function ownChats() {
    return pinnedChats((c) => c && c.id && !c.task);
  }

  function mapFolders() {
    const out = [];
    const seen = new Set();
    const take = (f) => {
      if (typeof f !== 'string' || !f || seen.has(f)) return;
      seen.add(f);
      out.push(f);
    };
    for (const c of ownChats()) take(chatFolder(c));
    for (const [app] of COMPANIES) for (const gr of shelfGroups(app)) for (const item of gr.chats || []) if (item) take(item.folder);
    return out;
  }

  function gather(back) {
    const made = new Map();
    const raw = [];
    const add = (n) => { if (!made.has(n.id)) made.set(n.id, n); return made.get(n.id); };
    const link = (a, b, kind) => raw.push([a, b, kind]);

    const who = ($('me') && $('me').querySelector('.who') && $('me').querySelector('.who').textContent.trim()) || '';
    const mine = who && who !== NO_NAME ? `${who}'s brain` : 'Your brain';
    add({ id: 'brain', kind: 'brain', name: mine, sub: 'Everything you work with', open: { home: true } });
    const sync = extra.sync || {};
    const here = (sync.me && typeof sync.me.name === 'string' && sync.me.name) || THIS_COMPUTER;
    add({ id: 'device:pc', kind: 'device', name: here, sub: 'This computer', open: { devices: true } });
    link('brain', 'device:pc', 'device');
    for (const [kind, name] of COMPANIES) {
      const g = groupOf(kind);
      add({ id: `model:${kind}`, kind: 'model', name, sub: (g && g.plan) || `${name} plan`, open: { model: true } });
      link('brain', `model:${kind}`, 'model');
    }
    const local = groupOf('local');
    const servers = new Map();
    for (const m of (local && Array.isArray(local.models) && local.models) || []) {
      const name = (m && m.server) || THIS_COMPUTER;
      const key = name.toLowerCase();
      if (!servers.has(key)) servers.set(key, { name, n: 0 });
      servers.get(key).n += 1;
    }
    for (const [key, s] of servers) {
      add({ id: `model:local:${key}`, kind: 'model', name: s.name, sub: `Model server, ${s.n} models`, open: { model: true } });
      link('brain', `model:local:${key}`, 'model');
    }

    const hereKey = here.toLowerCase();
    const deviceId = (name) => {
      const key = String(name || '').toLowerCase();
      return !key || key === hereKey ? 'device:pc' : `device:${key}`;
    };
    const addDevice = (name, sub, phone) => {
      if (typeof name !== 'string' || !name) return;
      const id = deviceId(name);
      if (made.has(id)) return;
      add({ id, kind: 'device', name, sub, open: { devices: true } });
      link('brain', id, 'device');
      if (phone) link(id, 'device:pc', 'device');
    };
    for (const m of Array.isArray(macs) ? macs : []) if (m) addDevice(m.name, 'Mac with Claude chats', false);
    for (const p of Array.isArray(sync.peers) ? sync.peers : []) if (p) addDevice(p.name, 'Synced over Tailscale', false);
    const remote = extra.remote || {};
    for (const d of Array.isArray(remote.devices) ? remote.devices : []) if (d) addDevice(d.name, 'Remote control', true);

    const own = ownChats().map((c) => {
      const from = c.from && c.from.app && c.from.id ? c.from : null;
      const pane = (c.panes && c.panes[0]) || {};
      return {
        id: from ? `chat:${from.app}:${from.id}` : `chat:s:${c.id}`,
        kind: 'chat',
        name: c.title || NEW_CHAT,
        sub: from ? `${APPS[from.app] || from.app} chat, continued in Quorvane` : 'Quorvane chat',
        at: chatAt(c),
        app: appOf(c),
        folder: chatFolder(c),
        pane: pane.id,
        chat: c.id,
        fork: c.forkOf,
        title: c.title || '',
        open: { own: c.id },
      };
    });
    const others = [];
    for (const [app, appName] of COMPANIES) {
      for (const gr of shelfGroups(app)) {
        for (const item of (gr && gr.chats) || []) {
          if (!item || !item.id) continue;
          const mac = typeof item.mac === 'string' ? item.mac : '';
          const section = app === 'claude' && !mac && gr.id !== 'pinned' && gr.id !== 'sessions' ? String(gr.name || gr.id || '') : '';
          others.push({
            id: `chat:${app}:${item.id}`,
            kind: 'chat',
            name: item.title || 'Chat',
            sub: `${appName} chat${mac ? ` on your ${mac}` : ''}`,
            at: item.at,
            app,
            folder: item.folder,
            section,
            group: gr.id,
            device: mac || null,
            title: item.title || '',
            open: { app, item: item.id },
          });
        }
      }
    }
    others.sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));

    const folderCell = (key, path, app, group) => {
      if (made.has(key)) return;
      const name = leaf(path);
      add({ id: key, kind: 'folder', name, sub: String(path), path: String(path), open: { list: app, group, find: name } });
      link('brain', key, 'folder');
    };
    const seen = new Set();
    let added = 0;
    const place = (e, allowed) => {
      if (seen.has(e.id)) return;
      seen.add(e.id);
      const fkey = folderKey(e.folder);
      let sid = '';
      if (fkey) {
        folderCell(fkey, e.folder, e.app, e.group);
      } else if (e.section) {
        sid = `section:${e.section.toLowerCase()}`;
        if (!made.has(sid)) {
          add({ id: sid, kind: 'folder', name: e.section, sub: 'Claude section', open: { list: 'claude', group: e.group, find: '' } });
          link('brain', sid, 'folder');
        }
      }
      if (allowed && added < CHATS_MAX) {
        added += 1;
        add(e);
        if (made.has(`model:${e.app}`)) link(e.id, `model:${e.app}`, 'model');
        if (fkey) link(e.id, fkey, 'folder');
        if (sid) link(e.id, sid, 'section');
        const dev = e.device ? deviceId(e.device) : 'device:pc';
        link(made.has(dev) ? dev : 'device:pc', e.id, 'device');
      } else {
        const home = made.get(fkey || sid || `model:${e.app}`);
        if (home) home.more = (home.more || 0) + 1;
      }
    };
    for (const e of own.slice(0, OWN_MAX)) place(e, true);
    for (const e of others) place(e, true);
    for (const e of own.slice(OWN_MAX)) place(e, false);

    const cellOfChat = new Map(own.map((e) => [e.chat, e.id]));
    for (const e of own) {
      if (!made.has(e.id) || made.get(e.id) !== e) continue;
      if (e.fork && cellOfChat.has(e.fork)) {
        link(e.id, cellOfChat.get(e.fork), 'fork');
      } else if (e.title.endsWith(' (fork)')) {
        const base = e.title.slice(0, -' (fork)'.length);
        const from = own.find((o) => o !== e && o.title === base);
        if (from) link(e.id, from.id, 'fork');
      }
    }

    for (const job of Array.isArray(extra.team) ? extra.team : []) {
      if (!job || !job.id) continue;
      const tid = `team:${job.id}`;
      add({ id: tid, kind: 'chat', name: `Team job in ${leaf(job.folder)}`, sub: `Team job, ${job.state || ''}`, at: job.now, pane: `team:${job.id}:plan` });
      link(tid, 'model:claude', 'plan');
      const fkey = folderKey(job.folder);
      if (fkey) {
        folderCell(fkey, job.folder, 'claude', null);
        link(tid, fkey, 'folder');
      }
      for (const task of Array.isArray(job.tasks) ? job.tasks : []) {
        if (!task || task.id === undefined) continue;
        const id = `task:${job.id}:${task.id}`;
        add({ id, kind: 'chat', name: task.title || 'Task', sub: `Team task${task.tier ? `, ${task.tier}` : ''}`, at: job.now, pane: `team:${job.id}:${task.id}` });
        link(id, tid, 'plan');
        link(id, 'model:claude', 'plan');
      }
    }

    const backNodes = back && Array.isArray(back.nodes) ? back.nodes : [];
    for (const n of backNodes) {
      if (!n || typeof n.id !== 'string' || !n.id || !RADIUS[n.kind]) continue;
      const mine = made.get(n.id);
      if (mine) Object.assign(mine, n, { name: mine.name, open: mine.open });
      else add(Object.assign({}, n));
    }
    for (const l of back && Array.isArray(back.links) ? back.links : []) {
      if (Array.isArray(l) && l.length === 3 && l.every((x) => typeof x === 'string')) raw.push(l);
    }
    return { made, raw };
  }

  // ---- Placing ---------------------------------------------------------------

  function spiral(i) {
    if (i === 0) return [0, 0];
    let k = 1;
    while (1 + 3 * k * (k + 1) <= i) k += 1;
    let j = i - (1 + 3 * (k - 1) * k);
    let q = -k;
    let r = k;
    const dirs = [[1, 0], [1, -1], [0, -1], [-1, 0], [-1, 1], [0, 1]];
    for (const [dq, dr] of dirs) {
      const steps = Math.min(j, k);
      q += dq * steps;
      r += dr * steps;
      j -= steps;
      if (j === 0) break;
    }
    return [q, r];
  }

  function ringsFor(n) {
    let k = 0;
    while (1 + 3 * k * (k + 1) < n) k += 1;
    return k;
  }

  function kindRank(kind) { return kind === 'rule' ? 0 : kind === 'note' ? 1 : 2; }

  function layout() {
    const all = [...nodes.values()];
    const brain = nodes.get('brain');
    brain.tx = 0;
    brain.ty = 0;
    const models = all.filter((n) => n.kind === 'model');
    models.forEach((m, i) => {
      m.angle = -Math.PI / 2 + (2 * Math.PI * i) / models.length;
      m.tx = MODEL_RING * Math.cos(m.angle);
      m.ty = MODEL_RING * Math.sin(m.angle);
    });
    const combs = new Map();
    const loose = [];
    for (const n of all) {
      n.owner = null;
      if (!SMALL.has(n.kind)) continue;
      let folder = null;
      let model = null;
      for (const l of n.links) {
        const other = l.a === n ? l.b : l.a;
        if (!folder && other.kind === 'folder') folder = other;
        if (!model && other.kind === 'model') model = other;
      }
      const owner = folder || model;
      if (!owner) { loose.push(n); continue; }
      n.owner = owner;
      if (!combs.has(owner)) combs.set(owner, []);
      combs.get(owner).push(n);
    }
    for (const cells of combs.values()) {
      cells.sort((a, b) => kindRank(a.kind) - kindRank(b.kind) || (Number(a.at) || 0) - (Number(b.at) || 0) || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
    }
    const folders = all.filter((n) => n.kind === 'folder');
    const owners = folders.concat(models.filter((m) => combs.has(m))).map((o) => {
      const cells = combs.get(o) || [];
      const cr = ringsFor(cells.length) * D;
      let lean = 9;
      if (o.kind === 'model') {
        lean = o.angle;
      } else {
        const votes = new Map();
        for (const c of cells) {
          for (const l of c.links) {
            const other = l.a === c ? l.b : l.a;
            if (other.kind === 'model') votes.set(other, (votes.get(other) || 0) + 1);
          }
        }
        let best = 0;
        for (const [m, v] of votes) if (v > best) { best = v; lean = m.angle; }
      }
      return { o, cells, cr, lean, w: 0 };
    });
    owners.sort((a, b) => a.lean - b.lean || b.cells.length - a.cells.length || (a.o.id < b.o.id ? -1 : a.o.id > b.o.id ? 1 : 0));
    const FR = Math.max(440, (folders.length * 46) / (2 * Math.PI));
    const widths = (R) => { for (const w of owners) w.w = Math.max(2 * w.cr + 2.2 * D, (46 * R) / FR); return owners.reduce((s, w) => s + w.w, 0); };
    const R0 = Math.max(600, FR + 140, widths(600) / (2 * Math.PI));
    const sum = widths(R0);
    const spare = Math.max(0, 2 * Math.PI * R0 - sum) / Math.max(1, owners.length);
    let start = 0;
    let far = R0;
    for (const w of owners) {
      w.w += spare;
      const angle = -Math.PI / 2 + 0.12 + (start + w.w / 2) / R0;
      start += w.w;
      if (w.o.kind === 'folder') {
        w.o.tx = FR * Math.cos(angle);
        w.o.ty = FR * Math.sin(angle);
      }
      const mx = (R0 + w.cr) * Math.cos(angle);
      const my = (R0 + w.cr) * Math.sin(angle);
      w.cells.forEach((c, i) => {
        const [q, r] = spiral(i);
        c.tx = mx + D * (q + r / 2);
        c.ty = my + D * 0.866 * r;
      });
      far = Math.max(far, R0 + 2 * w.cr);
    }
    const ring = all.filter((n) => n.kind === 'skill' || n.kind === 'advisor').concat(loose);
    ring.forEach((n, i) => {
      const a = -Math.PI / 2 + 0.1 + (2 * Math.PI * i) / ring.length;
      const r = ring.length > 70 ? (i % 2 ? 315 : 265) : SKILL_RING;
      n.tx = r * Math.cos(a);
      n.ty = r * Math.sin(a);
    });
    const devices = all.filter((n) => n.kind === 'device');
    devices.forEach((n, i) => {
      const a = -0.82 * Math.PI + (0.64 * Math.PI * (i + 0.5)) / devices.length;
      n.tx = (far + 150) * Math.cos(a);
      n.ty = (far + 150) * Math.sin(a);
    });
    rings = [MODEL_RING, SKILL_RING, FR, R0 + 30, far + 150];
    fieldR = far + 150;
    for (const n of all) {
      const m = moved[n.id];
      if (Array.isArray(m) && m.length === 2 && m.every(Number.isFinite)) {
        n.tx = m[0];
        n.ty = m[1];
      }
      if (n.x === undefined) {
        const p = pos[n.id];
        const from = n.owner || brain;
        if (Array.isArray(p) && p.length === 2 && p.every(Number.isFinite)) { n.x = p[0]; n.y = p[1]; }
        else { n.x = from.tx; n.y = from.ty; }
      }
    }
    keepPositions();
    pollen = null;
    sceneVersion += 1;
  }

  function keepPositions() {
    for (const n of nodes.values()) {
      delete pos[n.id];
      pos[n.id] = [Math.round(n.tx), Math.round(n.ty)];
    }
    const keys = Object.keys(pos);
    for (const k of keys.slice(0, Math.max(0, keys.length - POS_MAX))) delete pos[k];
    keepIn('hive-pos', pos);
  }

  // ---- Loading a map -----------------------------------------------------------

  function load(back) {
    const { made, raw } = gather(back);
    for (const [id, n] of made) {
      const was = nodes.get(id);
      if (was && was.x !== undefined) { n.x = was.x; n.y = was.y; }
      n.links = [];
    }
    nodes = made;
    links = [];
    const seen = new Set();
    for (const [from, to, kind] of raw) {
      const a = nodes.get(from);
      const b = nodes.get(to);
      if (!a || !b || a === b) continue;
      const key = `${from}\n${to}`;
      if (seen.has(key)) continue;
      seen.add(key);
      const l = { a, b, kind, quiet: (a.kind === 'device' && b.kind === 'chat') || (a.kind === 'chat' && b.kind === 'device') };
      links.push(l);
      a.links.push(l);
      b.links.push(l);
    }
    const rank = new Map(DRAW_ORDER.map((k, i) => [k, i]));
    list = [...nodes.values()].sort((x, y) => rank.get(x.kind) - rank.get(y.kind));
    layout();
    if (!fitted) {
      fitted = true;
      const goal = homeGoal();
      cam = { x: goal.x, y: goal.y, z: goal.z };
    }
    if (focusId && (!nodes.has(focusId) || !isShown(nodes.get(focusId)))) focusId = null;
    if (hoverId && !nodes.has(hoverId)) hoverId = null;
    afterChange();
    active();
  }

  // The count line, the search and the card follow every change of what is shown.
  function afterChange() {
    sceneVersion += 1;
    if (!page) return;
    const shown = list.filter(isShown).length;
    const count = links.filter(linkShown).length;
    page.count.textContent = `${shown} cells · ${count} links`;
    runSearch();
    drawCard();
  }

  // ---- Filling ---------------------------------------------------------------

  // A failed map still draws the page's own cells, and says why the rest is missing.
  function askMap() {
    return invoke('hive_map', { folders: mapFolders() }).then((m) => {
      mapTrouble('');
      return m && typeof m === 'object' ? m : {};
    }, (e) => {
      mapTrouble(plain(e));
      return {};
    });
  }

  // Stays until a map comes, unlike the short notes of `tell`.
  function mapTrouble(text) {
    if (!page) return;
    if (!text && page.told.dataset.map === undefined) return;
    clearTimeout(tell.timer);
    if (text) page.told.dataset.map = '';
    else delete page.told.dataset.map;
    page.told.textContent = text ? `${MAP_FAILED} ${text}` : '';
    page.told.hidden = !text;
  }

  function waitLists(apps, n) {
    for (const app of apps) fetchList(app);
    const until = Date.now() + LIST_WAIT_MS;
    return new Promise((resolve) => {
      const look = () => {
        const done = apps.every((app) => listState(app).fetched && !listState(app).asking);
        if (done || n !== fillNo || Date.now() >= until) resolve();
        else setTimeout(look, LIST_POLL_MS);
      };
      look();
    });
  }

  function setLoading(on) {
    loading = on;
    if (page) page.dots.hidden = !on;
  }

  async function fill() {
    const n = ++fillNo;
    filling = true;
    refillWanted = false;
    setLoading(true);
    let back = await askMap();
    if (n !== fillNo) return;
    load(back);
    const [sync, remote, team] = await Promise.all(['sync_state', 'remote_state', 'team_state'].map((c) => invoke(c).catch(() => null)));
    if (n !== fillNo) return;
    extra = { sync: sync || {}, remote: remote || {}, team: Array.isArray(team) ? team : [] };
    load(back);
    const missing = COMPANIES.map(([app]) => app).filter((app) => !listState(app).fetched);
    if (missing.length) {
      await waitLists(missing, n);
      if (n !== fillNo) return;
      refillWanted = false;
      back = await askMap();
      if (n !== fillNo) return;
      load(back);
    }
    while (refillWanted) {
      refillWanted = false;
      back = await askMap();
      if (n !== fillNo) return;
      load(back);
    }
    filling = false;
    setLoading(false);
  }

  async function refill() {
    if (!onPage()) return;
    if (filling) { refillWanted = true; return; }
    const n = ++fillNo;
    setLoading(true);
    const back = await askMap();
    if (n !== fillNo) return;
    load(back);
    setLoading(false);
  }

  // ---- The page --------------------------------------------------------------

  function build() {
    if (page) return;
    const root = make('div', 'hive');
    const canvas = make('canvas', 'hive-canvas');
    const top = make('div', 'hive-top');
    const title = make('div', 'hive-title');
    const count = make('span', 'hive-count', '');
    const dots = make('span', 'hive-dots');
    dots.append(make('i'), make('i'), make('i'));
    dots.hidden = true;
    title.append(make('h1', '', 'The Hive'), count, dots);
    const find = make('div', 'hive-find');
    const search = make('input', 'hive-search');
    search.type = 'search';
    search.placeholder = 'Search the hive';
    search.setAttribute('aria-label', 'Search the hive');
    search.autocomplete = 'off';
    const results = make('div', 'hive-hits');
    results.hidden = true;
    find.append(search, make('kbd', '', '/'), results);
    const live = make('div', 'hive-live');
    const clock = make('span', 'hive-clock', '');
    live.append(make('span', 'hive-blink'), make('span', 'hive-live-word', 'LIVE'), clock);
    top.append(title, find, live);
    const panel = make('div', 'hive-panel');
    const keys = make('div', 'hive-keys');
    keys.append(make('span', 'hive-motto', 'Every chat a cell. Every link a line.'));
    for (const [k, what] of [['Drag', 'move'], ['Wheel', 'zoom'], ['Click', 'focus'], ['Double click', 'open'], ['/', 'search'], ['Esc', 'back to the chat']]) {
      const pair = make('span', 'hive-pair');
      pair.append(make('kbd', '', k), document.createTextNode(` ${what}`));
      keys.appendChild(pair);
    }
    const card = make('div', 'hive-card');
    card.hidden = true;
    const told = make('div', 'hive-note bad');
    told.hidden = true;
    root.append(canvas, top, panel, keys, card, told);
    page = { root, canvas, ctx: canvas.getContext('2d'), top, count, dots, search, results, clock, panel, keys, card, told, find };
    drawPanel();
    hearPointer(canvas);
    hearSearch();
    new ResizeObserver(() => { if (onPage()) size(); }).observe(root);
    new MutationObserver(() => {
      if (!page.root.isConnected) {
        $('admin').classList.remove('hive-on');
        stop();
      }
    }).observe($('admin'), { childList: true });
  }

  function drawPanel() {
    const out = [make('h2', '', 'Show')];
    for (const name of GROUPS) {
      out.push(toggle(name, '', groupOn(name), (on) => {
        shownGroups[name] = on;
        keepIn('hive-show', shownGroups);
        if (focusId && !isShown(nodes.get(focusId))) focusId = null;
        if (hoverId && nodes.has(hoverId) && !isShown(nodes.get(hoverId))) hoverId = null;
        drawPanel();
        afterChange();
        active();
      }));
    }
    out.push(make('h2', '', 'Quality'));
    const row = make('div', 'hive-quality');
    for (const [q, text] of [['balanced', 'Balanced'], ['high', 'High']]) {
      const b = make('button', quality === q ? 'on' : '', text);
      b.type = 'button';
      b.addEventListener('click', () => {
        quality = q;
        keepIn('hive-q', q);
        sprites = new Map();
        pollen = null;
        background = null;
        drawPanel();
        size();
        active();
      });
      row.appendChild(b);
    }
    out.push(row);
    const again = make('button', 'hive-again', 'Lay out again');
    again.type = 'button';
    again.addEventListener('click', () => {
      moved = {};
      keepIn('hive-moved', moved);
      layout();
      active();
    });
    out.push(again);
    page.panel.replaceChildren(...out);
  }

  function size() {
    if (!page) return;
    const box = page.root.getBoundingClientRect();
    W = Math.max(1, box.width);
    H = Math.max(1, box.height);
    dpr = Math.min(window.devicePixelRatio || 1, quality === 'high' ? 2 : 1.25);
    page.canvas.width = Math.round(W * dpr);
    page.canvas.height = Math.round(H * dpr);
    page.root.classList.toggle('narrow', W < 900);
    background = null;
    sceneVersion += 1;
    placeCard();
    active();
  }

  function tickClock() {
    if (!page) return;
    const t = new Date();
    const two = (v) => String(v).padStart(2, '0');
    page.clock.textContent = `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
  }

  function start() {
    tickClock();
    if (!clockTimer) clockTimer = setInterval(tickClock, 1000);
    lastFrame = 0;
    if (!loopId) loopId = requestAnimationFrame(frame);
  }

  function stop() {
    if (clockTimer) { clearInterval(clockTimer); clockTimer = null; }
    if (loopId) { cancelAnimationFrame(loopId); loopId = 0; }
  }

  function showHive() {
    build();
    showAdmin((el) => {
      el.appendChild(page.root);
      el.classList.add('hive-on');
    });
    const el = $('admin');
    el.scrollTop = 0;
    if (document.activeElement && document.activeElement !== document.body && document.activeElement.blur) document.activeElement.blur();
    size();
    focusId = null;
    hoverId = null;
    start();
    fill();
  }

  function leave() {
    quit();
    draw();
  }

  // Leaves the page mode without drawing, for callers that draw themselves.
  function quit() {
    stop();
    admin = false;
  }

  // ---- Camera ------------------------------------------------------------------

  function toScreen(x, y) { return [W / 2 + (x - cam.x) * cam.z, H / 2 + (y - cam.y) * cam.z]; }
  function toMap(sx, sy) { return [cam.x + (sx - W / 2) / cam.z, cam.y + (sy - H / 2) / cam.z]; }

  function homeGoal() {
    let most = 300;
    for (const n of list) if (isShown(n)) most = Math.max(most, Math.hypot(n.tx || 0, n.ty || 0));
    const w = W || 1280;
    const h = H || 800;
    const z = Math.min(w - 240, h - 120) / (2 * (most + 60));
    return { x: 0, y: 0, z: Math.min(1.2, Math.max(ZOOM_MIN, z)) };
  }

  function fly(x, y, z) {
    flight = { x, y, z: Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z)) };
    active();
  }

  function home() {
    const g = homeGoal();
    fly(g.x, g.y, g.z);
  }

  function focusOn(id, flyThere) {
    const n = nodes.get(id);
    if (!n || !isShown(n)) return;
    focusId = id;
    if (flyThere) fly(n.tx, n.ty, Math.max(cam.z, n.kind === 'chat' || n.kind === 'note' ? 1.4 : 0.9));
    drawCard();
    active();
  }

  // ---- Focus, hits, lighting -----------------------------------------------------

  function neighbours(id) {
    const out = new Set();
    const n = nodes.get(id);
    if (!n) return out;
    for (const l of n.links) if (linkShown(l)) out.add(l.a === n ? l.b.id : l.a.id);
    return out;
  }

  function litTest() {
    if (focusId) {
      const near = neighbours(focusId);
      return (n) => n.id === focusId || near.has(n.id);
    }
    if (query) {
      const set = new Set(hits.map((n) => n.id));
      return (n) => set.has(n.id);
    }
    return () => true;
  }

  function runSearch() {
    if (!page) return;
    const q = query.toLowerCase();
    hits = q ? list.filter((n) => isShown(n) && (String(n.name || '').toLowerCase().includes(q) || String(n.sub || '').toLowerCase().includes(q))) : [];
    const shownLinks = (n) => n.links.filter(linkShown).length;
    hits.sort((a, b) => {
      const sa = String(a.name || '').toLowerCase().startsWith(q) ? 0 : 1;
      const sb = String(b.name || '').toLowerCase().startsWith(q) ? 0 : 1;
      return sa - sb || shownLinks(b) - shownLinks(a);
    });
    const rows = hits.slice(0, HITS_LISTED).map((n) => {
      const b = make('button', 'hive-hit');
      b.type = 'button';
      b.dataset.id = n.id;
      b.append(make('span', 'hive-hit-name', n.name), make('small', '', LABEL[n.kind] || ''));
      b.addEventListener('mousedown', (e) => e.preventDefault());
      b.addEventListener('click', () => pickHit(n.id));
      return b;
    });
    page.results.replaceChildren(...rows);
    if (!q) page.results.hidden = true;
  }

  function pickHit(id) {
    page.results.hidden = true;
    focusOn(id, true);
  }

  function hearSearch() {
    const box = page.search;
    let closing = null;
    box.addEventListener('input', () => {
      query = box.value.trim();
      runSearch();
      page.results.hidden = !query;
      active();
    });
    box.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (hits.length) pickHit(hits[0].id);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        e.stopPropagation();
        page.results.hidden = true;
      }
    });
    box.addEventListener('focus', () => { if (closing) { clearTimeout(closing); closing = null; } if (query) page.results.hidden = false; });
    box.addEventListener('blur', () => { closing = setTimeout(() => { closing = null; page.results.hidden = true; }, BLUR_CLOSE_MS); });
  }

  // ---- Card -------------------------------------------------------------------

  function dayText(at) {
    const t = new Date(at);
    const today = new Date();
    const day0 = (d) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
    const days = Math.round((day0(today) - day0(t)) / 86400000);
    const two = (v) => String(v).padStart(2, '0');
    const day = days === 0 ? 'today' : days === 1 ? 'yesterday' : t.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
    return `${day} ${two(t.getHours())}:${two(t.getMinutes())}`;
  }

  function cardLines(n) {
    const count = n.links.filter(linkShown).length;
    const parts = [LABEL[n.kind] || '', `${count} ${count === 1 ? 'link' : 'links'}`];
    if (Number(n.at) > 0) parts.push(`edited ${dayText(Number(n.at))}`);
    const out = [n.more ? `${n.name}  +${n.more}` : n.name, parts.filter(Boolean).join(' · ')];
    if (n.kind === 'chat') {
      const dev = n.device || (nodes.get('device:pc') || {}).name || THIS_COMPUTER;
      out.push(`On ${dev}`);
    }
    if (n.sub) out.push(String(n.sub));
    if (n.more) out.push(`${n.more} older chats folded in here`);
    return out;
  }

  // Filled when hover, focus, the map or "Show" change; only placed while the
  // camera or the cells move, so a frame touches no more than its position.
  function drawCard() {
    if (!page) return;
    const id = hoverId || focusId;
    const n = id && nodes.get(id);
    if (!n || !isShown(n)) {
      page.card.hidden = true;
      page.card.replaceChildren();
      return;
    }
    const lines = cardLines(n);
    page.card.replaceChildren(make('b', '', lines[0]), ...lines.slice(1).map((t) => make('div', '', t)));
    page.card.hidden = false;
    cardHeight = page.card.offsetHeight;
    placeCard();
  }

  function placeCard() {
    if (!page || page.card.hidden) return;
    const n = nodes.get(hoverId || focusId);
    if (!n) return;
    const [sx, sy] = toScreen(n.x, n.y);
    const r = RADIUS[n.kind] * cam.z;
    const left = Math.min(Math.max(8, sx + r + 14), Math.max(8, W - 248));
    const top = Math.min(Math.max(60, sy - 20), Math.max(60, H - cardHeight - 8));
    page.card.style.left = `${left}px`;
    page.card.style.top = `${top}px`;
  }

  // ---- Pointer and keys --------------------------------------------------------

  function hitAt(sx, sy) {
    const [mx, my] = toMap(sx, sy);
    let best = null;
    let bestD = Infinity;
    for (const n of list) {
      if (!isShown(n)) continue;
      const r = Math.max(RADIUS[n.kind], 6 / cam.z);
      const d = Math.hypot(n.x - mx, n.y - my);
      if (d <= r && d - r < bestD) { best = n; bestD = d - r; }
    }
    return best;
  }

  function local(e) {
    const box = page.canvas.getBoundingClientRect();
    return [e.clientX - box.left, e.clientY - box.top];
  }

  function hearPointer(canvas) {
    canvas.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const [sx, sy] = local(e);
      const cell = hitAt(sx, sy);
      press = { sx, sy, cell: cell && cell.kind !== 'brain' ? cell : null, at: cell, cam: { x: cam.x, y: cam.y }, dragged: false, id: e.pointerId };
      if (canvas.setPointerCapture) { try { canvas.setPointerCapture(e.pointerId); } catch (x) { /* a synthetic press has no capture */ } }
      active();
    });
    canvas.addEventListener('pointermove', (e) => {
      const [sx, sy] = local(e);
      active();
      if (press) {
        if (!press.dragged && Math.hypot(sx - press.sx, sy - press.sy) >= DRAG_PX) press.dragged = true;
        if (!press.dragged) return;
        flight = null;
        if (press.cell) {
          const [mx, my] = toMap(sx, sy);
          press.cell.x = press.cell.tx = mx;
          press.cell.y = press.cell.ty = my;
        } else {
          cam.x = press.cam.x - (sx - press.sx) / cam.z;
          cam.y = press.cam.y - (sy - press.sy) / cam.z;
        }
        placeCard();
        return;
      }
      const cell = hitAt(sx, sy);
      const id = cell ? cell.id : null;
      canvas.style.cursor = cell ? 'pointer' : '';
      if (id !== hoverId) { hoverId = id; drawCard(); }
    });
    const up = (e) => {
      if (!press) return;
      const p = press;
      press = null;
      if (e.type !== 'pointerup') return;
      if (p.dragged) {
        sceneVersion += 1;
        if (p.cell) {
          const at = [Math.round(p.cell.tx), Math.round(p.cell.ty)];
          moved[p.cell.id] = at;
          keepIn('hive-moved', moved);
          delete pos[p.cell.id];
          pos[p.cell.id] = at;
          keepIn('hive-pos', pos);
        }
        return;
      }
      const id = p.at ? p.at.id : null;
      focusId = id && focusId !== id ? id : null;
      drawCard();
    };
    canvas.addEventListener('pointerup', up);
    canvas.addEventListener('pointercancel', up);
    canvas.addEventListener('pointerleave', () => { if (!press && hoverId) { hoverId = null; drawCard(); } });
    canvas.addEventListener('dblclick', (e) => {
      const [sx, sy] = local(e);
      const cell = hitAt(sx, sy);
      if (cell) openCell(cell.id);
    });
    canvas.addEventListener('wheel', (e) => {
      e.preventDefault();
      const [sx, sy] = local(e);
      const [mx, my] = toMap(sx, sy);
      const z = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, cam.z * Math.exp(-0.0015 * e.deltaY)));
      flight = null;
      cam.z = z;
      cam.x = mx - (sx - W / 2) / z;
      cam.y = my - (sy - H / 2) / z;
      placeCard();
      active();
    }, { passive: false });
  }

  function typing() {
    const el = document.activeElement;
    return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable);
  }

  document.addEventListener('keydown', (e) => {
    if (!onPage() || e.defaultPrevented) return;
    if (e.key === '/' && !typing()) {
      e.preventDefault();
      page.search.focus();
    } else if (e.key === 'Escape' && !typing() && $('menu').hidden && !document.querySelector('dialog[open]')) {
      e.preventDefault();
      leave();
    }
  });

  function tell(text) {
    delete page.told.dataset.map;
    page.told.textContent = text;
    page.told.hidden = false;
    clearTimeout(tell.timer);
    tell.timer = setTimeout(() => { page.told.hidden = true; }, NOTE_SHOWN_MS);
  }

  function openList(o) {
    const app = SIDES.includes(o.list) ? o.list : 'quorvane';
    quit();
    const tab = document.querySelector(`#apps button[data-app="${app}"]`);
    if (tab) tab.click();
    draw();
    if (!APPS[app]) return;
    if (o.group) {
      const head = [...document.querySelectorAll('#chats .ghead')].find((b) => b.dataset.group === String(o.group));
      if (head && head.getAttribute('aria-expanded') === 'false') head.click();
    } else if (o.find) {
      const box = $('find');
      box.value = o.find;
      box.dispatchEvent(new Event('input'));
    }
  }

  function openCell(id) {
    const n = nodes.get(id);
    if (!n) return;
    const o = n.open || {};
    if (n.kind === 'brain') { home(); return; }
    if (n.kind === 'model') { focusOn(id, true); return; }
    if (n.kind === 'device') { if ($('devices')) $('devices').click(); return; }
    if (o.own) {
      const chat = chats.find((c) => c.id === o.own);
      if (!chat) return;
      quit();
      show(chat, view);
      return;
    }
    if (o.app && o.item) {
      const item = findItem(o.app, o.item) || { id: o.item, title: n.name };
      quit();
      if (view) openOther(view, o.app, item, 0);
      // A Mac that is off only leaves a note in the chat view, without drawing it.
      if (!$('admin').hidden) draw();
      return;
    }
    if (n.kind === 'folder' && o.list !== undefined) { openList(o); return; }
    if (typeof n.path === 'string' && n.path) {
      invoke('hive_reveal', { path: n.path }).catch((e) => tell(plain(e)));
    }
  }

  // ---- Answers light their chats --------------------------------------------------

  if (S && typeof S.onReply === 'function') {
    S.onReply((pane) => {
      if (!onPage()) return;
      for (const n of nodes.values()) {
        if (n.kind !== 'chat') continue;
        if (n.pane === pane || (n.chat && n.chat === pane)) talking.set(n.id, performance.now() + TALK_MS);
      }
      active();
    });
  }

  function sendSparks(now, dt) {
    for (const [id, until] of talking) if (until <= now || !nodes.has(id)) talking.delete(id);
    sparkClock += dt;
    softClock += dt;
    if (sparkClock >= SPARK_EVERY_MS) {
      sparkClock %= SPARK_EVERY_MS;
      for (const id of talking.keys()) {
        const n = nodes.get(id);
        if (!isShown(n)) continue;
        for (const l of n.links) {
          if (!linkShown(l) || !(l.kind === 'model' || l.kind === 'folder' || l.kind === 'section')) continue;
          const out = Math.random() >= 0.4;
          const fromA = (l.a === n) === out;
          sparks.push({ l, fromA, t: 0, v: 0.0009 + Math.random() * 0.0006, bee: Math.random() < 0.35, soft: false });
        }
      }
    }
    if (softClock >= SOFT_EVERY_MS) {
      softClock %= SOFT_EVERY_MS;
      const open = links.filter((l) => l.kind !== 'device' && linkShown(l));
      if (open.length) sparks.push({ l: open[Math.floor(Math.random() * open.length)], fromA: Math.random() < 0.5, t: 0, v: 0.0005, bee: false, soft: true });
    }
    for (const s of sparks) s.t += s.v * dt;
    sparks = sparks.filter((s) => s.t < 1 && linkShown(s.l));
    if (sparks.length > SPARKS_MAX) sparks = sparks.slice(sparks.length - SPARKS_MAX);
  }

  // ---- Frame loop ---------------------------------------------------------------

  function sliding() {
    for (const n of list) if (n.x !== n.tx || n.y !== n.ty) return true;
    return false;
  }

  function busyNow(now) {
    return now < activeUntil || now < busyUntil || talking.size > 0 || sparks.some((s) => !s.soft) || !!flight || sliding();
  }

  function frame(now) {
    loopId = 0;
    if (!onPage()) { stop(); return; }
    loopId = requestAnimationFrame(frame);
    if (document.hidden) return;
    if (!busyNow(now) && lastFrame && now - lastFrame < IDLE_FRAME_MS) return;
    const dt = Math.min(DT_MAX_MS, lastFrame ? now - lastFrame : 16);
    lastFrame = now;
    frames += 1;
    move(dt);
    sendSparks(now, dt);
    paint(now);
  }

  function move(dt) {
    let moving = !!flight;
    if (flight) {
      const f = Math.min(1, dt / 140);
      cam.x += (flight.x - cam.x) * f;
      cam.y += (flight.y - cam.y) * f;
      cam.z *= Math.pow(flight.z / cam.z, f);
      if (Math.hypot(flight.x - cam.x, flight.y - cam.y) < 0.5 && Math.abs(flight.z - cam.z) < 0.002) {
        cam = { x: flight.x, y: flight.y, z: flight.z };
        flight = null;
      }
    }
    const f = Math.min(1, dt / 160);
    for (const n of list) {
      if (n.x === n.tx && n.y === n.ty) continue;
      if (press && press.dragged && press.cell === n) continue;
      moving = true;
      n.x += (n.tx - n.x) * f;
      n.y += (n.ty - n.y) * f;
      if (Math.hypot(n.tx - n.x, n.ty - n.y) < 0.3) { n.x = n.tx; n.y = n.ty; }
    }
    if (moving) placeCard();
  }

  // ---- Drawing ------------------------------------------------------------------

  function hexPath(ctx, x, y, r) {
    ctx.beginPath();
    for (let i = 0; i < 6; i += 1) {
      const a = -Math.PI / 2 + (i * Math.PI) / 3;
      const px = x + r * Math.cos(a);
      const py = y + r * Math.sin(a);
      if (i) ctx.lineTo(px, py);
      else ctx.moveTo(px, py);
    }
    ctx.closePath();
  }

  function zoomStep() {
    const raw = cam.z * dpr;
    const step = Math.pow(2, Math.round(Math.log2(Math.max(raw, 1e-6))));
    return Math.min(4, Math.max(0.5, step));
  }

  // Each kind is drawn once per zoom step and then copied, which keeps a thousand cells fast.
  function sprite(kind, step) {
    const key = `${kind}|${step}|${quality}`;
    let s = sprites.get(key);
    if (s) return s;
    const r = RADIUS[kind];
    const glow = GLOW[kind] * (quality === 'balanced' && r <= 10 ? 0.6 : 1);
    const half = (r + glow * 1.5 + 2) * step;
    const c = document.createElement('canvas');
    c.width = c.height = Math.max(2, Math.ceil(half * 2));
    const g = c.getContext('2d');
    const m = c.width / 2;
    const R = r * step;
    g.shadowColor = kind === 'note' ? 'rgba(255,243,207,.9)' : 'rgba(253,192,31,.85)';
    g.shadowBlur = glow * step;
    hexPath(g, m, m, R);
    if (kind === 'brain' || kind === 'model') {
      const grad = g.createLinearGradient(m, m - R, m, m + R);
      grad.addColorStop(0, '#FFF6CC');
      grad.addColorStop(0.55, HONEY);
      grad.addColorStop(1, EDGE);
      g.fillStyle = grad;
      g.fill();
      g.shadowBlur = 0;
      g.strokeStyle = LIGHT;
      g.lineWidth = Math.max(1, 1.5 * step);
      g.stroke();
    } else if (kind === 'folder') {
      g.fillStyle = '#2a1f08';
      g.fill();
      g.shadowBlur = 0;
      g.strokeStyle = EDGE;
      g.lineWidth = Math.max(1, 1.6 * step);
      g.stroke();
      hexPath(g, m, m, R * 0.45);
      g.fillStyle = 'rgba(253,192,31,.22)';
      g.fill();
    } else if (kind === 'rule') {
      g.fillStyle = '#3a2606';
      g.fill();
      g.shadowBlur = 0;
      g.strokeStyle = POT;
      g.lineWidth = Math.max(1, 1.2 * step);
      g.stroke();
    } else if (kind === 'advisor') {
      g.fillStyle = POT;
      g.fill();
      g.shadowBlur = 0;
      g.strokeStyle = LIGHT;
      g.lineWidth = Math.max(1, step);
      g.stroke();
    } else if (kind === 'device') {
      g.fillStyle = '#1d1606';
      g.fill();
      g.shadowBlur = 0;
      g.strokeStyle = LIGHT;
      g.lineWidth = Math.max(1, 1.4 * step);
      g.stroke();
      hexPath(g, m, m, R * 0.78);
      g.stroke();
    } else {
      g.fillStyle = kind === 'note' ? CREAM : kind === 'skill' ? BEE : LIGHT;
      g.fill();
    }
    s = { c, half: c.width / 2 / step };
    sprites.set(key, s);
    return s;
  }

  function mulberry32(seed) {
    let a = seed >>> 0;
    return () => {
      a = (a + 0x6D2B79F5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
  }

  // Golden dust drawn once per set of rings, from a fixed seed, so the same map looks the same.
  function makePollen() {
    const R = fieldR + 120;
    const q = (quality === 'high' ? 1 : 0.6) * Math.min(1, 1300 / R);
    const c = document.createElement('canvas');
    c.width = c.height = Math.max(2, Math.round(2 * R * q));
    const g = c.getContext('2d');
    const rand = mulberry32(42);
    const share = quality === 'high' ? 1 : 0.6;
    const bands = [[rings[1], 500, 30], [rings[2], 900, 45], [rings[3] + 40, 1600, 110], [rings[4], 700, 40]];
    for (const [radius, count, spread] of bands) {
      for (let i = 0; i < Math.round(count * share); i += 1) {
        const a = rand() * 2 * Math.PI;
        const d = radius + (rand() + rand() + rand() - 1.5) * spread;
        const z = rand();
        g.globalAlpha = 0.08 + 0.35 * z;
        g.fillStyle = z > 0.8 ? CREAM : HONEY;
        const size = (z > 0.93 ? 2 : 1.2) * q;
        g.fillRect((R + d * Math.cos(a)) * q, (R + d * Math.sin(a)) * q, size, size);
      }
    }
    return { c, R };
  }

  function makeBackground() {
    const r = 26;
    const w = Math.sqrt(3) * r;
    const h = 3 * r;
    const c = document.createElement('canvas');
    c.width = Math.ceil(w);
    c.height = Math.ceil(h);
    const g = c.getContext('2d');
    g.strokeStyle = 'rgba(253,192,31,.055)';
    g.lineWidth = 1;
    hexPath(g, w / 2, r, r);
    g.stroke();
    hexPath(g, 0, r * 2.5, r);
    g.stroke();
    hexPath(g, w, r * 2.5, r);
    g.stroke();
    return c;
  }

  function makeBrainGlow() {
    const size = 256;
    const c = document.createElement('canvas');
    c.width = c.height = size;
    const g = c.getContext('2d');
    const grad = g.createRadialGradient(size / 2, size / 2, 0, size / 2, size / 2, size / 2);
    grad.addColorStop(0, `rgba(253,192,31,${GLOW_PEAK})`);
    grad.addColorStop(0.35, `rgba(232,163,23,${(0.07 * GLOW_PEAK) / 0.16})`);
    grad.addColorStop(1, 'rgba(232,163,23,0)');
    g.fillStyle = grad;
    g.fillRect(0, 0, size, size);
    return c;
  }

  function onScreen(x, y, pad) {
    const [sx, sy] = toScreen(x, y);
    return sx > -pad && sy > -pad && sx < W + pad && sy < H + pad;
  }

  function paint(now) {
    const ctx = page.ctx;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.fillStyle = NIGHT;
    ctx.fillRect(0, 0, W, H);
    if (!background) background = ctx.createPattern(makeBackground(), 'repeat');
    ctx.save();
    ctx.translate((-cam.x * cam.z) / 2, (-cam.y * cam.z) / 2);
    ctx.fillStyle = background;
    ctx.fillRect((cam.x * cam.z) / 2, (cam.y * cam.z) / 2, W, H);
    ctx.restore();
    // The brain's glow is drawn once and breathes through its alpha.
    if (!brainGlow) brainGlow = makeBrainGlow();
    const [bx, by] = toScreen(0, 0);
    const glowR = 1100 * cam.z;
    ctx.globalAlpha = (0.16 + 0.03 * Math.sin(now / 1400)) / GLOW_PEAK;
    ctx.drawImage(brainGlow, bx - glowR, by - glowR, glowR * 2, glowR * 2);
    ctx.globalAlpha = 1;

    // Map units from here.
    ctx.setTransform(dpr * cam.z, 0, 0, dpr * cam.z, dpr * (W / 2 - cam.x * cam.z), dpr * (H / 2 - cam.y * cam.z));
    if (!pollen) pollen = makePollen();
    ctx.globalAlpha = focusId ? 0.35 : 0.9;
    ctx.drawImage(pollen.c, -pollen.R, -pollen.R, pollen.R * 2, pollen.R * 2);
    ctx.globalAlpha = 1;
    ctx.strokeStyle = 'rgba(253,192,31,.07)';
    ctx.lineWidth = 1 / cam.z;
    ctx.setLineDash([2 / cam.z, 7 / cam.z]);
    for (const r of rings) {
      ctx.beginPath();
      ctx.arc(0, 0, r, 0, 2 * Math.PI);
      ctx.stroke();
    }
    ctx.setLineDash([]);

    // Links, cells and names are drawn again only when something in them
    // changed; the breathing brain, sparks and outlines go on top each frame.
    const lit = litTest();
    const still = !sliding() && !(press && press.dragged);
    const key = [cam.x, cam.y, cam.z, W, H, dpr, quality, focusId, hoverId, query, sceneVersion].join('|');
    // While the camera moves every frame, layers would be drawn only to be thrown away.
    const steady = key === scene.last;
    scene.last = key;
    if (still && (steady || key === scene.key)) {
      if (key !== scene.key) {
        const [lctx, cctx] = prepareScene();
        paintLinks(lctx, lit);
        paintCells(cctx, lit);
        paintNames(cctx, lit);
        scene.key = key;
      }
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.drawImage(scene.links, 0, 0);
      paintSparks(ctx);
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.globalAlpha = 1;
      ctx.drawImage(scene.cells, 0, 0);
    } else {
      scene.key = '';
      paintLinks(ctx, lit);
      paintSparks(ctx);
      paintCells(ctx, lit);
      paintNames(ctx, lit);
    }
    paintTop(ctx, lit, now);
    ctx.globalAlpha = 1;
  }

  function prepareScene() {
    const w = page.canvas.width;
    const h = page.canvas.height;
    if (!scene.links || scene.links.width !== w || scene.links.height !== h) {
      scene.links = document.createElement('canvas');
      scene.cells = document.createElement('canvas');
      for (const c of [scene.links, scene.cells]) { c.width = w; c.height = h; }
    }
    const out = [scene.links.getContext('2d'), scene.cells.getContext('2d')];
    for (const c of out) {
      c.setTransform(1, 0, 0, 1, 0, 0);
      c.globalAlpha = 1;
      c.clearRect(0, 0, w, h);
    }
    return out;
  }

  function mapTransform(ctx) {
    ctx.setTransform(dpr * cam.z, 0, 0, dpr * cam.z, dpr * (W / 2 - cam.x * cam.z), dpr * (H / 2 - cam.y * cam.z));
  }

  function paintLinks(ctx, lit) {
    mapTransform(ctx);
    const hitSet = new Set(hits.map((n) => n.id));
    const bright = focusId || hoverId;
    const dim = !!(focusId || query);
    const byKind = new Map();
    const loud = [];
    const [x0, y0] = toMap(-40, -40);
    const [x1, y1] = toMap(W + 40, H + 40);
    for (const l of links) {
      if (!linkShown(l)) continue;
      const ax = l.a.x;
      const ay = l.a.y;
      const cx = l.b.x;
      const cy = l.b.y;
      if (Math.max(ax, cx) < x0 || Math.min(ax, cx) > x1 || Math.max(ay, cy) < y0 || Math.min(ay, cy) > y1) continue;
      if ((bright && (l.a.id === bright || l.b.id === bright)) || (hitSet.has(l.a.id) && hitSet.has(l.b.id))) { loud.push(l); continue; }
      if (l.quiet) continue;
      if (!byKind.has(l.kind)) byKind.set(l.kind, []);
      byKind.get(l.kind).push(l);
    }
    for (const [kind, set] of byKind) {
      ctx.beginPath();
      for (const l of set) { ctx.moveTo(l.a.x, l.a.y); ctx.lineTo(l.b.x, l.b.y); }
      ctx.strokeStyle = LINK_COLOUR[kind] || EDGE;
      ctx.globalAlpha = dim ? 0.04 : kind === 'device' ? 0.06 : kind === 'folder' || kind === 'model' ? 0.16 : 0.22;
      ctx.lineWidth = (kind === 'note' ? 0.8 : 0.7) / cam.z;
      ctx.stroke();
    }
    if (loud.length) {
      ctx.beginPath();
      for (const l of loud) { ctx.moveTo(l.a.x, l.a.y); ctx.lineTo(l.b.x, l.b.y); }
      ctx.strokeStyle = LIGHT;
      ctx.globalAlpha = 0.9;
      ctx.lineWidth = 1.6 / cam.z;
      ctx.shadowColor = HONEY;
      ctx.shadowBlur = 8;
      ctx.stroke();
      ctx.shadowBlur = 0;
    }
  }

  function beePicture() {
    if (!page.bee) page.bee = Object.assign(new Image(), { src: 'bee.svg' });
    return page.bee.complete && page.bee.naturalWidth ? page.bee : null;
  }

  function paintSparks(ctx) {
    mapTransform(ctx);
    const bee = beePicture();
    for (const s of sparks) {
      const t = s.fromA ? s.t : 1 - s.t;
      const x = s.l.a.x + (s.l.b.x - s.l.a.x) * t;
      const y = s.l.a.y + (s.l.b.y - s.l.a.y) * t;
      const edge = 4 * Math.min(s.t, 1 - s.t);
      if (s.bee && bee) {
        const w = 13 / Math.max(cam.z, 0.6);
        ctx.globalAlpha = Math.min(1, edge + 0.2);
        ctx.drawImage(bee, x - w / 2, y - w / 2, w, w);
      } else {
        ctx.globalAlpha = Math.min(1, edge + 0.15) * (s.soft ? 0.45 : 1);
        ctx.fillStyle = s.soft ? LIGHT : '#FFF6CC';
        ctx.beginPath();
        ctx.arc(x, y, (s.soft ? 1.6 : 2.6) / Math.min(1, cam.z), 0, 2 * Math.PI);
        ctx.fill();
      }
    }
  }

  function paintCell(ctx, n, lit, grow, step) {
    const s = sprite(n.kind, step);
    const [sx, sy] = toScreen(n.x, n.y);
    const half = s.half * cam.z * grow;
    ctx.globalAlpha = (lit(n) ? 1 : 0.13) * (n.off ? 0.5 : 1);
    ctx.drawImage(s.c, sx - half, sy - half, half * 2, half * 2);
  }

  // Every shown cell on screen but the brain, which breathes.
  function paintCells(ctx, lit) {
    const step = zoomStep();
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (const n of list) {
      if (n.kind === 'brain' || !isShown(n)) continue;
      if (!onScreen(n.x, n.y, (RADIUS[n.kind] + GLOW[n.kind]) * cam.z + 4)) continue;
      paintCell(ctx, n, lit, 1, step);
    }
  }

  function paintTop(ctx, lit, now) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const brain = nodes.get('brain');
    if (brain) paintCell(ctx, brain, lit, 1 + 0.04 * Math.sin(now / 900), zoomStep());
    for (const n of list) {
      if (!(n.id === focusId || n.id === hoverId || talking.has(n.id)) || !isShown(n)) continue;
      const [sx, sy] = toScreen(n.x, n.y);
      const r = RADIUS[n.kind] * cam.z;
      if (n.id === focusId || n.id === hoverId) {
        ctx.globalAlpha = 0.9;
        ctx.strokeStyle = LIGHT;
        ctx.lineWidth = 1.5;
        hexPath(ctx, sx, sy, r + 5);
        ctx.stroke();
      }
      if (talking.has(n.id)) {
        ctx.globalAlpha = 0.5 + 0.5 * Math.sin(now / 160);
        ctx.strokeStyle = HONEY;
        ctx.lineWidth = 1.5;
        hexPath(ctx, sx, sy, r + 5 + 3 * cam.z);
        ctx.stroke();
      }
    }
    const bee = beePicture();
    if (brain && bee) {
      const [sx, sy] = toScreen(brain.x, brain.y);
      const w = RADIUS.brain * 1.15 * cam.z;
      ctx.globalAlpha = 1;
      ctx.drawImage(bee, sx - w / 2, sy - w / 2, w, w);
    }
  }

  function paintNames(ctx, lit) {
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const near = focusId ? neighbours(focusId) : new Set();
    const hitSet = new Set(hits.map((n) => n.id));
    const wanted = [];
    for (const n of list) {
      if (!isShown(n) || !onScreen(n.x, n.y, 60)) continue;
      let rank = 3;
      if (n.id === focusId || n.id === hoverId) rank = 0;
      else if (near.has(n.id) || hitSet.has(n.id)) rank = 1;
      else if (BIG.has(n.kind)) rank = 2;
      const r = RADIUS[n.kind] * cam.z;
      if (rank > 0) {
        if (!lit(n)) continue;
        if (rank === 3 && cam.z < 1.5) continue;
        if (BIG.has(n.kind) && rank === 2 && r < 4) continue;
      }
      wanted.push({ n, rank });
    }
    wanted.sort((a, b) => a.rank - b.rank);
    const placed = [];
    ctx.textAlign = 'center';
    ctx.textBaseline = 'top';
    for (const { n, rank } of wanted) {
      if (placed.length >= NAMES_MAX) break;
      const [sx, sy] = toScreen(n.x, n.y);
      const r = RADIUS[n.kind] * cam.z;
      let text = String(n.name || '');
      if (text.length > NAME_MAX) text = `${text.slice(0, NAME_MAX - 1)}…`;
      if (n.more) text += `  +${n.more}`;
      let y = sy + r + 4;
      if (n.kind === 'brain') {
        ctx.font = 'italic 28px Georgia, "DejaVu Serif", serif';
        y = sy + Math.max(r + 14, Math.min(175 * cam.z, 130));
      } else if (BIG.has(n.kind)) {
        ctx.font = `600 ${n.kind === 'model' ? 13 : 11.5}px system-ui, sans-serif`;
      } else {
        ctx.font = '500 11.5px system-ui, sans-serif';
      }
      const w = ctx.measureText(text).width;
      const h = n.kind === 'brain' ? 30 : 14;
      const box = { x: sx - w / 2, y, w, h };
      if (rank > 0 && placed.some((p) => box.x < p.x + p.w && p.x < box.x + box.w && box.y < p.y + p.h && p.y < box.y + box.h)) continue;
      placed.push(box);
      ctx.globalAlpha = 1;
      ctx.fillStyle = n.kind === 'brain' ? CREAM : BIG.has(n.kind) || rank <= 1 ? '#FFE9A8' : 'rgba(255,243,207,.85)';
      ctx.fillText(text, sx, y);
    }
  }

  // ---- The sidebar's button and the page's views -------------------------------

  if ($('hive')) $('hive').addEventListener('click', showHive);

  function box(el) {
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.x, y: r.y, w: r.width, h: r.height };
  }

  function lookState() {
    const counts = {};
    const shown = {};
    for (const n of list) {
      counts[n.kind] = (counts[n.kind] || 0) + 1;
      if (isShown(n)) shown[n.kind] = (shown[n.kind] || 0) + 1;
    }
    const lit = litTest();
    return {
      open: onPage(),
      running: !!loopId,
      counts,
      shown,
      links: links.filter(linkShown).length,
      focus: focusId,
      neighbours: focusId ? [...neighbours(focusId)].sort() : [],
      hits: hits.map((n) => n.id),
      dimmed: list.filter((n) => isShown(n) && !lit(n)).map((n) => n.id),
      sparks: sparks.length,
      talking: [...talking.keys()],
      loading,
      card: page && !page.card.hidden ? [...page.card.children].map((el) => el.textContent).join('\n') : '',
      hover: hoverId,
      more: Object.fromEntries(list.filter((n) => n.more).map((n) => [n.id, n.more])),
    };
  }

  window.showHive = showHive;
  window.hive = {
    refill,
    state: lookState,
    at(id) { const n = nodes.get(id); return n ? [n.tx, n.ty] : null; },
    home,
    still() {
      if (flight) { cam = { x: flight.x, y: flight.y, z: flight.z }; flight = null; }
      for (const n of list) { n.x = n.tx; n.y = n.ty; }
      sceneVersion += 1;
      drawCard();
    },
    screen(id) {
      const n = nodes.get(id);
      if (!n || !page) return null;
      const r = page.canvas.getBoundingClientRect();
      const [sx, sy] = toScreen(n.x, n.y);
      return [r.left + sx, r.top + sy];
    },
    focus(id) { focusOn(id, true); },
    open: openCell,
    fps(ms) {
      const wait = Math.max(1, Number(ms) || 1000);
      const begin = performance.now();
      const first = frames;
      busyUntil = begin + wait;
      return new Promise((resolve) => setTimeout(() => {
        const took = performance.now() - begin;
        resolve(((frames - first) * 1000) / Math.max(1, took));
      }, wait));
    },
    view() { return { x: cam.x, y: cam.y, zoom: cam.z }; },
    links() { return links.filter(linkShown).map((l) => [l.a.id, l.b.id, l.kind]); },
    boxes() {
      if (!page) return {};
      return { top: box(page.top), panel: box(page.panel), keys: box(page.keys), search: box(page.find) };
    },
  };
})();
