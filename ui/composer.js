// The message box's registry: features add entries to the "+" menu, the "/"
// list, the "@" file list, the chips under the box and the box's bottom row.
// A feature missing from a build has no entry, and nothing else refers to it.
// The core calls Composer.attach once per new view and Composer.draw whenever
// it draws the box's pickers and files.
(function () {
  'use strict';

  // The file search waits this long after the last key.
  const SEARCH_DELAY_MS = 90;
  const SKILLS_SHOWN = 5;
  const ADD_FILES = 'Add files or pictures';
  const IN_A_FOLDER = 'Work in a folder';
  const PLUS_LABEL = 'Add files, skills, plugins and modes';

  const SECTIONS = [
    ['add', ''], ['skills', 'Skills'], ['plugins', 'Plugins'], ['mode', 'Permissions'],
    ['plan', 'Plan'], ['goal', 'Goal'], ['copy', 'Copy of the folder'], ['chat', 'This chat'],
  ];
  const HEADINGS = Object.fromEntries(SECTIONS);

  const ICONS = {
    plus: '<path d="M12 5v14M5 12h14"/>',
    clip: '<path d="M20 11.5l-8.1 8.1a5 5 0 0 1-7.1-7.1l8.5-8.5a3.3 3.3 0 0 1 4.7 4.7l-8.5 8.5a1.7 1.7 0 0 1-2.4-2.4l7.8-7.8"/>',
    folder: '<path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/>',
    at: '<circle cx="12" cy="12" r="4"/><path d="M16 8v5a3 3 0 0 0 6 0v-1a10 10 0 1 0-4 8"/>',
    skill: '<path d="M12 3l2 7 7 2-7 2-2 7-2-7-7-2 7-2z"/>',
    plug: '<path d="M9 2v6M15 2v6M6 8h12v3a6 6 0 0 1-12 0zM12 17v5"/>',
    shield: '<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>',
    list: '<path d="M9 6h11M9 12h11M9 18h11"/><circle cx="4.5" cy="6" r="1"/><circle cx="4.5" cy="12" r="1"/><circle cx="4.5" cy="18" r="1"/>',
    target: '<circle cx="12" cy="12" r="9"/><circle cx="12" cy="12" r="5.5"/><circle cx="12" cy="12" r="2"/>',
    copy: '<rect x="8" y="8" width="12" height="12" rx="2.5"/><path d="M16 8V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v8a2 2 0 0 0 2 2h2"/>',
    model: '<path d="M12 3l8 4.5v9L12 21l-8-4.5v-9z"/><path d="M4 7.5l8 4.5 8-4.5M12 12v9"/>',
    chat: '<path d="M4 5h16v11H9l-5 4z"/>',
  };

  const items = [];
  const SVG = 'http://www.w3.org/2000/svg';

  // Icons are drawn from our own table or from a feature's own SVG text,
  // parsed as SVG so that nothing in it can run.
  function icon(name) {
    const holder = document.createElement('span');
    holder.className = 'ico';
    const text = String(name || '');
    const source = text.startsWith('<') ? text : `<svg xmlns="${SVG}" viewBox="0 0 24 24">${ICONS[text] || ''}</svg>`;
    const doc = new DOMParser().parseFromString(source, 'image/svg+xml');
    const svg = doc.documentElement;
    if (svg && svg.namespaceURI === SVG && svg.localName === 'svg') {
      for (const bad of svg.querySelectorAll('script, foreignObject')) bad.remove();
      for (const el of [svg, ...svg.querySelectorAll('*')]) {
        for (const a of Array.from(el.attributes)) if (/^on/i.test(a.name) || /href$/i.test(a.name)) el.removeAttribute(a.name);
      }
      svg.setAttribute('width', '16');
      svg.setAttribute('height', '16');
      svg.setAttribute('aria-hidden', 'true');
      holder.appendChild(document.importNode(svg, true));
    }
    return holder;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = text;
    return e;
  }

  function textOf(value, chat) {
    if (typeof value === 'function') {
      try { return String(value(chat) || ''); } catch (e) { return ''; }
    }
    return value ? String(value) : '';
  }

  // A broken feature only hides its own part.
  function holds(item, chat, v) {
    if (typeof item.when !== 'function') return true;
    try { return !!item.when(chat, v); } catch (e) { return false; }
  }

  function safe(fn, ...args) {
    try { return fn(...args); } catch (e) { return ''; }
  }

  function errorText(e) { return typeof plain === 'function' ? plain(e) : String(e && e.message ? e.message : e); }

  function views() { return typeof all === 'function' ? all() : []; }

  // Runs an item the way every click does: its failure is the view's note,
  // then the chat is saved when listed and the box drawn again.
  async function use(item, v, anchor, how) {
    const chat = v.chat;
    try {
      await (how || item.run)(chat, v, anchor);
    } catch (e) {
      if (typeof note === 'function') note(errorText(e), v);
    }
    if (typeof isSaved === 'function' && isSaved(chat) && typeof save === 'function') save();
    if (v.chat === chat) draw(v);
  }

  function add(item) {
    if (!item || !item.id || !item.section) throw new Error('Composer.add needs an id and a section');
    const at = items.findIndex((x) => x.id === item.id);
    if (at >= 0) items[at] = item;
    else items.push(item);
    redraw();
    return item;
  }

  function remove(id) {
    const at = items.findIndex((x) => x.id === id);
    if (at >= 0) items.splice(at, 1);
    redraw();
  }

  function redraw() { for (const v of views()) draw(v); }

  // ---- Chips and the bottom row ------------------------------------------

  function chipEl(text, id, title, onX) {
    const chip = el('span', 'chip');
    if (id) chip.dataset.id = id;
    chip.appendChild(el('span', 'ct', text));
    chip.title = text;
    const x = el('button', 'cx', '×');
    x.type = 'button';
    x.title = title;
    x.setAttribute('aria-label', title);
    x.addEventListener('click', onX);
    chip.appendChild(x);
    return chip;
  }

  function draw(v) {
    const c = v && v.composer;
    if (!c) return;
    const chat = v.chat;
    const chips = [];
    // The box's files that are not pictures come first; pictures show above the text.
    (v.files || []).forEach((f, i) => {
      if (!f || f.image) return;
      const name = f.name || leafOf(f.path);
      chips.push(chipEl(name, 'file', `Remove ${name}`, () => {
        if (typeof window.unfile === 'function') window.unfile(v, i);
      }));
    });
    for (const item of items) {
      if (typeof item.chip !== 'function' || !holds(item, chat, v)) continue;
      const text = String(safe(item.chip, chat) || '');
      if (!text) continue;
      const how = typeof item.off === 'function' ? item.off : item.run;
      chips.push(chipEl(text, item.id, `Turn off ${text}`, () => use(item, v, v.add, how)));
    }
    c.chips.replaceChildren(...chips);
    const buttons = [];
    for (const item of items) {
      if (typeof item.row !== 'function' || !holds(item, chat, v)) continue;
      const text = String(safe(item.row, chat) || '');
      if (!text) continue;
      const b = el('button', 'rowbtn');
      b.type = 'button';
      b.title = text;
      b.dataset.id = item.id;
      b.append(icon(item.icon), el('span', 'rt', text));
      b.addEventListener('click', () => use(item, v, b));
      buttons.push(b);
    }
    c.slot.replaceChildren(...buttons);
  }

  // ---- The "+" menu -------------------------------------------------------

  function skillList() {
    try {
      const list = Composer.skills();
      return Array.isArray(list) ? list.filter((s) => s && s.name) : [];
    } catch (e) {
      return [];
    }
  }

  function skillItem(s) {
    return {
      id: `skill:${s.name}`, section: 'skills', label: s.label || s.name, about: s.about || '', icon: s.icon || 'skill',
      run: typeof s.run === 'function' ? s.run : (chat, v) => writeCommand(v, s.name),
    };
  }

  function menuButton(item, v) {
    const chat = v.chat;
    const b = el('button', 'mi pi');
    b.type = 'button';
    b.dataset.id = item.id;
    const words = el('span', 'pw');
    words.appendChild(el('span', 'mt', textOf(item.label, chat)));
    const about = textOf(item.about, chat);
    if (about) words.appendChild(el('small', 'ms', about));
    b.append(icon(item.icon), words);
    if (typeof item.on === 'function') {
      const on = !!safe(item.on, chat);
      b.setAttribute('role', 'switch');
      b.setAttribute('aria-checked', String(on));
      b.appendChild(el('span', on ? 'knob on' : 'knob'));
      b.addEventListener('click', async () => {
        await use(item, v, v.add);
        if (isPlusOf(v)) {
          fillPlus(v);
          const again = $('menu').querySelector(`button[data-id="${CSS.escape(item.id)}"]`);
          if (again) again.focus();
        }
      });
    } else {
      b.addEventListener('click', async () => {
        closeMenu();
        await use(item, v, v.add);
        if (v.text && (document.activeElement === document.body || !document.activeElement)) v.text.focus();
      });
    }
    return b;
  }

  function isPlusOf(v) {
    const m = $('menu');
    return !m.hidden && m.classList.contains('plus-menu') && menuView === v;
  }

  function fillPlus(v) {
    const m = $('menu');
    const blocks = [];
    for (const [section, heading] of SECTIONS) {
      const list = items.filter((x) => x.section === section && x.menu !== false && holds(x, v.chat, v));
      if (section === 'skills') {
        const skills = skillList();
        list.push(...skills.slice(0, SKILLS_SHOWN).map(skillItem));
        if (skills.length) {
          list.push({
            id: 'skills-all', section: 'skills', icon: 'list', about: 'Type / in the box',
            label: skills.length > SKILLS_SHOWN ? `All ${skills.length} skills` : 'Find a skill',
            run: (chat, view) => startSlash(view),
          });
        }
      }
      if (!list.length) continue;
      const block = el('div', 'psec');
      block.dataset.section = section;
      if (blocks.length) blocks.push(el('hr'));
      if (heading) block.appendChild(el('div', 'ph', heading));
      for (const item of list) block.appendChild(menuButton(item, v));
      blocks.push(block);
    }
    m.replaceChildren(...blocks);
  }

  function open(v) {
    if (isPlusOf(v)) { closeMenu(); return; }
    closeMenu();
    const m = $('menu');
    menuView = v;
    menuKind = 'plus';
    fillPlus(v);
    m.className = 'plus-menu';
    beside(m, v.add);
    for (const b of m.querySelectorAll('[data-key]')) delete b.dataset.key;
    const first = m.querySelector('button');
    if (first) first.focus();
  }

  // ---- The word being typed ----------------------------------------------

  function wordOf(text, start, end) {
    if (start !== end) return null;
    const before = text.slice(0, end);
    const slash = /^\/([^\s/]*)$/.exec(before);
    if (slash) return { kind: 'slash', typed: slash[1], start: 0, end };
    const at = /(^|\s)@([^\s@]*)$/.exec(before);
    if (at) return { kind: 'at', typed: at[2], start: end - at[2].length - 1, end };
    return null;
  }

  function look(v) {
    const c = v.composer;
    const t = v.text;
    const word = wordOf(t.value, t.selectionStart, t.selectionEnd);
    if (!word) { closeList(v); return; }
    const was = c.word;
    const changed = c.pop.hidden || !was || was.kind !== word.kind || was.typed !== word.typed;
    c.word = word;
    if (changed) c.sel = 0;
    c.pop.hidden = false;
    if (word.kind === 'slash') drawSlash(v);
    else if (changed) drawAt(v);
  }

  function closeList(v) {
    const c = v.composer;
    if (!c) return;
    c.pop.hidden = true;
    c.word = null;
    c.rows = [];
    c.seq += 1;
    clearTimeout(c.timer);
  }

  function removeWord(v) {
    const c = v.composer;
    const word = c.word;
    if (!word) return;
    const t = v.text;
    let end = word.end;
    if (word.kind === 'slash' && word.start === 0) while (end < t.value.length && /\s/.test(t.value[end])) end += 1;
    t.value = t.value.slice(0, word.start) + t.value.slice(end);
    t.setSelectionRange(word.start, word.start);
    closeList(v);
    afterEdit(v);
  }

  function afterEdit(v) {
    if (typeof grow === 'function') grow(v);
    if (typeof drawGo === 'function') drawGo(v);
  }

  // "/name " at the start of the box, for the user to finish.
  function writeCommand(v, name) {
    const t = v.text;
    const rest = t.value.replace(/^\/\S*\s*/, '');
    t.value = `/${name} ${rest}`;
    const end = t.value.length;
    t.focus();
    t.setSelectionRange(end, end);
    closeList(v);
    afterEdit(v);
  }

  function startSlash(v) {
    const t = v.text;
    if (!t.value.startsWith('/')) t.value = `/${t.value}`;
    t.focus();
    t.setSelectionRange(1, 1);
    afterEdit(v);
    look(v);
  }

  function startAt(v) {
    const t = v.text;
    const at = t.selectionEnd;
    const before = t.value.slice(0, at);
    const mark = before && !/\s$/.test(before) ? ' @' : '@';
    t.value = before + mark + t.value.slice(at);
    const caret = at + mark.length;
    t.focus();
    t.setSelectionRange(caret, caret);
    afterEdit(v);
    look(v);
  }

  // ---- The lists ----------------------------------------------------------

  function builtIns() {
    return [
      { name: 'new', label: 'New chat', about: 'Start a new chat here', icon: 'chat', run: (chat, v) => fresh(v) },
      { name: 'model', label: 'Model and level', icon: 'model', run: (chat, v) => openModels(v) },
      { name: 'folder', label: IN_A_FOLDER, icon: 'folder', run: (chat, v) => openFolders(v) },
      { name: 'files', label: ADD_FILES, icon: 'clip', run: (chat, v) => pickFiles(v) },
    ];
  }

  function entries(v) {
    const chat = v.chat;
    const seen = new Set();
    const out = [];
    const put = (entry) => {
      if (!entry.name || seen.has(entry.name)) return;
      seen.add(entry.name);
      out.push(entry);
    };
    builtIns().forEach(put);
    for (const item of items) {
      if (item.slash === false || !holds(item, chat, v)) continue;
      put({
        name: String(item.slash || item.id), label: textOf(item.label, chat), about: textOf(item.about, chat),
        icon: item.icon, mark: HEADINGS[item.section] || '', fill: !!item.fill, item,
      });
    }
    for (const s of skillList()) {
      const it = skillItem(s);
      put({ name: s.name, label: it.label, about: it.about, icon: it.icon, mark: 'Skill', item: it });
    }
    return out;
  }

  function head(c, heading) {
    c.head.replaceChildren(el('span', 'lh', heading), el('span', 'lk', '↑↓ to pick · Enter · Esc'));
  }

  function drawSlash(v) {
    const c = v.composer;
    const typed = c.word.typed.toLowerCase();
    const fits = entries(v).filter((e) => !typed || e.name.toLowerCase().includes(typed) || (e.label || '').toLowerCase().includes(typed));
    const first = fits.filter((e) => e.name.toLowerCase().startsWith(typed));
    const later = fits.filter((e) => !e.name.toLowerCase().startsWith(typed));
    head(c, 'Commands and skills');
    c.busy = false;
    c.rows = first.concat(later).map((e) => ({
      main: `/${e.name}`, sub: e.label && e.label !== e.name ? e.label : e.about || '', mark: e.mark || '', icon: e.icon,
      name: e.name,
      run: () => {
        if (e.fill) { writeCommand(v, e.name); return; }
        removeWord(v);
        if (e.item) use(e.item, v, v.add);
        else use({ run: e.run }, v, v.add);
      },
    }));
    c.empty = `Nothing called /${c.word.typed}`;
    drawRows(v);
  }

  function leafOf(path) { return String(path || '').replace(/[\\/]+$/, '').split(/[\\/]/).pop(); }

  function drawAt(v) {
    const c = v.composer;
    const chat = v.chat;
    const word = c.word;
    clearTimeout(c.timer);
    if (chat.away && chat.away.computer) {
      head(c, 'Files');
      c.rows = [{ main: `The files are on ${chat.away.computer}`, sub: 'Write the name of the file in your message', icon: 'folder', run: () => removeWord(v) }];
      c.busy = false;
      drawRows(v);
      return;
    }
    const folder = chat.folder;
    if (!folder) {
      head(c, 'Files');
      c.rows = [{ main: 'Pick a folder first', sub: "@ lists the files in the chat's folder", icon: 'folder', run: () => { removeWord(v); openFolders(v); } }];
      c.busy = false;
      drawRows(v);
      return;
    }
    head(c, `Files in ${leafOf(folder)}`);
    const seq = (c.seq += 1);
    c.busy = true;
    if (!c.rows.length || c.rowsFolder !== folder) {
      c.rows = [];
      c.waiting = true;
    }
    drawRows(v);
    c.timer = setTimeout(() => {
      const asked = typeof S.mention === 'function'
        ? S.mention(folder, word.typed)
        : window.shellCall('mention', { folder, typed: word.typed });
      Promise.resolve(asked).then((paths) => {
        if (seq !== c.seq || !c.word || c.word.kind !== 'at') return;
        c.rows = (Array.isArray(paths) ? paths : []).map((p) => ({
          main: leafOf(p), sub: String(p), icon: 'clip', run: () => putPath(v, String(p)),
        }));
        c.rowsFolder = folder;
        c.empty = `No file has "${word.typed}" in its name`;
        c.busy = false;
        c.waiting = false;
        if (c.sel >= c.rows.length) c.sel = 0;
        drawRows(v);
      }, (e) => {
        if (seq !== c.seq || !c.word || c.word.kind !== 'at') return;
        c.rows = [];
        c.empty = errorText(e);
        c.busy = false;
        c.waiting = false;
        drawRows(v);
      });
    }, SEARCH_DELAY_MS);
  }

  function putPath(v, path) {
    const c = v.composer;
    const word = c.word;
    if (!word) return;
    const t = v.text;
    const shown = /\s/.test(path) ? `"${path}"` : path;
    const put = `@${shown} `;
    t.value = t.value.slice(0, word.start) + put + t.value.slice(word.end);
    const caret = word.start + put.length;
    closeList(v);
    t.focus();
    t.setSelectionRange(caret, caret);
    afterEdit(v);
  }

  function drawRows(v) {
    const c = v.composer;
    c.pop.classList.toggle('busy', !!c.busy);
    const rows = c.rows.map((r, i) => {
      const b = el('button', i === c.sel ? 'prow sel' : 'prow');
      b.type = 'button';
      b.tabIndex = -1;
      b.setAttribute('role', 'option');
      b.setAttribute('aria-selected', String(i === c.sel));
      const words = el('span', 'pw');
      words.appendChild(el('span', 'pm', r.main));
      if (r.sub) words.appendChild(el('small', 'ps', r.sub));
      b.append(icon(r.icon), words);
      if (r.mark) b.appendChild(el('span', 'pk', r.mark));
      b.addEventListener('mousemove', () => { if (c.sel !== i) { c.sel = i; drawRows(v); } });
      b.addEventListener('click', () => choose(v, i));
      return b;
    });
    c.list.replaceChildren(...rows);
    if (c.waiting && !c.rows.length) {
      // Names of their own: the answers' picture boxes and moving dots are styled page-wide.
      const wait = el('div', 'pload');
      wait.append(el('span', 'pdots'), el('span', '', 'Looking in the folder'));
      c.foot.replaceChildren(wait);
    } else if (!c.rows.length) {
      c.foot.replaceChildren(el('div', 'pempty', c.empty || ''));
    } else {
      c.foot.replaceChildren();
    }
    const chosen = c.list.children[c.sel];
    if (chosen && chosen.scrollIntoView) chosen.scrollIntoView({ block: 'nearest' });
  }

  function choose(v, i) {
    const row = v.composer.rows[i];
    if (row) row.run();
  }

  function keys(e, v) {
    const c = v.composer;
    if (c.pop.hidden || e.isComposing) return;
    let handled = true;
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      if (c.rows.length) {
        c.sel = (c.sel + (e.key === 'ArrowDown' ? 1 : -1) + c.rows.length) % c.rows.length;
        drawRows(v);
      }
    } else if ((e.key === 'Enter' || e.key === 'Tab') && !e.shiftKey && c.rows.length) {
      const row = c.rows[c.sel];
      c.pop.hidden = true;
      if (row) row.run();
      closeList(v);
    } else if (e.key === 'Escape') {
      closeList(v);
    } else {
      handled = false;
    }
    if (handled) {
      e.preventDefault();
      e.stopImmediatePropagation();
    }
  }

  function pickFiles(v) {
    return S.files().then((list) => addFiles(list, v));
  }

  // ---- Wiring a view ------------------------------------------------------

  function attach(v) {
    if (!v || v.composer) return;
    const add = v.add;
    add.classList.add('plus');
    add.replaceChildren(icon('plus'));
    add.title = PLUS_LABEL;
    add.setAttribute('aria-label', PLUS_LABEL);
    add.setAttribute('aria-haspopup', 'menu');
    // The core's own click (the file picker) must not run: "+" opens the menu.
    add.addEventListener('click', (e) => {
      e.stopImmediatePropagation();
      e.preventDefault();
      open(v);
    }, true);
    const slot = el('span', 'slot');
    add.after(slot);
    const chips = el('div', 'chips');
    chips.setAttribute('aria-label', 'On for this chat');
    v.form.after(chips);
    const pop = el('div', 'pop');
    pop.hidden = true;
    pop.setAttribute('role', 'listbox');
    const headEl = el('div', 'phead');
    const list = el('div', 'plist');
    const foot = el('div', 'pfoot');
    pop.append(headEl, list, foot);
    v.form.insertBefore(pop, v.form.firstChild);
    pop.addEventListener('pointerdown', (e) => e.preventDefault());
    pop.addEventListener('mousedown', (e) => e.preventDefault());
    v.composer = { slot, chips, pop, head: headEl, list, foot, rows: [], sel: 0, word: null, timer: null, seq: 0, empty: '' };
    // Capture on the form runs before the box's own Enter handler on the text area.
    v.form.addEventListener('keydown', (e) => { if (e.target === v.text) keys(e, v); }, true);
    v.text.addEventListener('input', () => look(v));
    v.text.addEventListener('click', () => look(v));
    v.text.addEventListener('blur', () => closeList(v));
    draw(v);
  }

  const Composer = {
    add, remove, redraw, draw, attach, open, entries, startSlash, startAt, ICONS,
    skills: () => [],
    get items() { return items.slice(); },
  };
  window.Composer = Composer;

  // The box's own entries.
  add({
    id: 'files', section: 'add', slash: false, icon: 'clip',
    label: ADD_FILES, about: 'Or drag them in, or paste a picture',
    run: (chat, v) => pickFiles(v),
  });
  const folderOf = (chat) => chat.folder || (chat.copy && chat.copy.main) || (chat.away && chat.away.folder) || '';
  add({
    id: 'folder-pick', section: 'add', slash: false, icon: 'folder',
    label: (chat) => (folderOf(chat) ? `Folder: ${leafOf(folderOf(chat))}` : IN_A_FOLDER),
    about: (chat) => (folderOf(chat) ? 'Change or stop using it' : 'The models can read it and ask before changes'),
    run: (chat, v) => openFolders(v),
  });
  add({
    id: 'mention', section: 'add', slash: false, icon: 'at',
    label: 'Mention a file', about: 'Or type @ in the box',
    when: (chat) => !!chat.folder,
    run: (chat, v) => startAt(v),
  });
})();
