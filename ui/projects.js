// Projects: the list above the chats on the program's own tab, a page for
// each project with its chats, folder, usual model and shared notes, the
// "Move to project" items of a chat's menu and the project's name in the
// header. It keeps the backend told which pane and which team job belong to
// which project, since the backend forgets that on every start.
(function () {
  'use strict';

  const MAX_WORDS = 1000;
  const NAME_MAX = 60;
  const NOTES_SAVE_MS = 700;
  const RELOAD_MS = 5000;
  const PAGE_MS = 1000;
  const NO_CHATS = 'No chats in this project yet. New chat starts one here, or right click any chat and pick Move to project.';
  const MODEL_HINT = 'New chats here start with this folder and this model. You can pick another AI for any chat. Commands: the ones you set up for the folder.';
  const NOTES_HINT = 'The notes go to each company whose AI you use in this project: Anthropic for Claude, OpenAI for ChatGPT and Google for Gemini. Whole chats are never shared.';
  const NOTES_PLACEHOLDER = 'What this project is. The rules. What is decided. What is next.';
  const NEW_PROJECT = 'New project';
  const LEAVE_PROJECT = 'Remove from project';
  const USUAL_MODEL = 'Usual model';
  const TOO_LONG = 'Not saved: too long';

  const sh = window.__SHELL__;
  // A page without the shell (the remote page) has no projects, so nothing is hidden for them.
  const here = !!(sh && sh.core && typeof sh.core.invoke === 'function');
  const call = window.shellCall;

  let list = [];
  let loaded = false;
  let sig = '';
  let openId = null;
  let root = null;
  let at = { x: 40, y: 80 };
  const jobs = {};
  let pending = null;
  let page = null;  // the shown page's parts
  let following = 0; // the shown page's follow timer

  function wordCount(text) { return (String(text || '').match(/\S+/g) || []).length; }
  function tidy(text) { return String(text || '').replace(/\s+/g, ' ').trim(); }
  function timeOf(p) { return Number.isInteger(p && p.at) ? p.at : 0; }

  function sorted(projects) {
    return projects
      .map((p, i) => [p, i])
      .sort((a, b) => (!!b[0].pinned - !!a[0].pinned) || (timeOf(a[0]) - timeOf(b[0])) || (a[1] - b[1]))
      .map(([p]) => p);
  }

  function byId(id) { return list.find((p) => p.id === id) || null; }

  function has(chat) {
    if (!here || !chat || !chat.project) return false;
    return !loaded || !!byId(chat.project);
  }

  function chatsOf(id) { return chats.filter((c) => c.project === id && !c.task); }

  function movable(chat) {
    if (!chat || chat.task || chat.team) return false;
    const from = chat.from;
    if (!from) return true;
    return (from.app === 'claude' || from.app === 'codex') && !from.mac && !String(from.id || '').startsWith('mac:');
  }

  function stateOf(chat) {
    const pane = paneOf(chat);
    if (!busy[pane.id]) return null;
    const messages = pane.messages || [];
    const lastOne = messages[messages.length - 1];
    const waits = lastOne && (lastOne.changes || []).some((c) => c && c.state === 'waiting');
    return waits ? 'wait' : 'work';
  }

  function stateLabel(state) { return state === 'wait' ? window.WAITING : state === 'work' ? 'Working' : ''; }

  function pageShown() { return !!(root && root.isConnected && admin); }

  // ---- Keeping the backend told -------------------------------------------

  function reload() {
    if (!here) return Promise.resolve(false);
    return call('projects_list').then((answer) => {
      list = sorted(Array.isArray(answer && answer.list) ? answer.list.filter((p) => p && typeof p === 'object') : []);
      loaded = true;
      const text = JSON.stringify(list);
      const changed = text !== sig;
      sig = text;
      return changed;
    });
  }

  function tellPane(pane, project) {
    if (!here) return Promise.resolve();
    return call('project_pane', { pane, project }).then(() => {}, () => {});
  }

  function tell(chat) {
    if (!chat || !chat.project) return Promise.resolve();
    return tellPane(paneOf(chat).id, !loaded || byId(chat.project) ? chat.project : null);
  }

  function tellAll() { return Promise.all(chats.filter((c) => c.project).map(tell)); }

  function boot() {
    return reload().then(() => tellAll(), () => {}).then(() => drawChats());
  }

  function refresh() {
    return reload().then((changed) => {
      if (!changed) return;
      tellAll();
      drawChats();
    }, () => {});
  }

  function job(id, project) {
    if (project) jobs[id] = project;
    else delete jobs[id];
    // This belongs to planning a job, whose own failures show on its card;
    // a failure here only costs the job's tasks the project's notes.
    if (here) call('project_job', { job: id, project: project || null }).catch(() => {});
  }

  // ---- Changes ------------------------------------------------------------

  function put(id, patch) {
    return call('project_save', { project: Object.assign({ id }, patch) }).then((record) => {
      const i = list.findIndex((p) => p.id === id);
      if (i >= 0) list[i] = record;
      else list.push(record);
      list = sorted(list);
      sig = JSON.stringify(list);
      drawChats();
      return record;
    });
  }

  function move(chat, id) {
    if (id) chat.project = id;
    else delete chat.project;
    tellPane(paneOf(chat).id, id || null);
    if (isSaved(chat)) save();
    drawChats();
    if (pageShown()) drawPage();
  }

  function create(chat) {
    const id = uuid();
    return put(id, { name: NEW_PROJECT }).then(() => {
      if (chat) move(chat, id);
      openPage(id, true);
    }, (e) => note(plain(e)));
  }

  async function remove(project) {
    const count = chatsOf(project.id).length;
    let detail = `${project.name}. `;
    if (count) detail += `Its ${count} ${count === 1 ? 'chat stays' : 'chats stay'} and go back to your list. `;
    detail += 'Its notes are deleted. The folder and its files are not touched.';
    if (!(await S.confirm('Delete this project?', detail, 'Delete'))) return;
    for (const chat of chatsOf(project.id)) {
      delete chat.project;
      tellPane(paneOf(chat).id, null);
    }
    try {
      await call('project_delete', { id: project.id });
    } catch (e) {
      note(plain(e));
      return;
    }
    list = list.filter((p) => p.id !== project.id);
    sig = JSON.stringify(list);
    save();
    if (pageShown() && openId === project.id) leave();
    else drawChats();
  }

  // ---- The sidebar list ---------------------------------------------------

  function box() {
    let el = $('projects');
    if (!el) {
      el = make('div', 'proj-box');
      el.id = 'projects';
      $('chats').parentNode.insertBefore(el, $('chats'));
    }
    return el;
  }

  function projectDot(project) {
    const states = chatsOf(project.id).map(stateOf);
    const dot = make('span', 'proj-dot');
    if (states.includes('wait')) { dot.classList.add('wait'); dot.title = 'A chat waits for you'; }
    else if (states.includes('work')) { dot.classList.add('work'); dot.title = 'A chat is working'; }
    return dot;
  }

  function projectRow(project) {
    const b = make('button', 'proj-row');
    b.type = 'button';
    b.dataset.project = project.id;
    b.title = project.folder ? `${project.name}\n${project.folder}` : project.name;
    b.append(make('span', 'proj-name', project.name), projectDot(project));
    if (project.pinned) b.appendChild(make('small', 'proj-pin', 'Pinned'));
    if (pageShown() && openId === project.id) b.classList.add('here');
    b.addEventListener('click', () => openPage(project.id));
    b.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      menuAt(e.clientX, e.clientY, [
        { text: project.pinned ? 'Unpin' : 'Pin', run: () => put(project.id, { pinned: !project.pinned }).catch((err) => note(plain(err))) },
        { text: 'Rename', run: () => renameRow(project) },
        'line',
        { text: 'Delete', bad: true, run: () => remove(project) },
      ]);
    });
    return b;
  }

  function renameRow(project) {
    const row = box().querySelector(`[data-project="${CSS.escape(project.id)}"]`);
    if (!row) return;
    renameInPlace(row, project.name, NAME_MAX, (typed) => {
      const text = tidy(typed);
      const saving = typed !== null && text && text !== project.name ? put(project.id, { name: text }).catch((e) => note(plain(e))) : null;
      drawChats();
      Promise.resolve(saving).then(() => { if (pageShown() && openId === project.id) drawPage(); });
    });
  }

  function sidebar(app) {
    const el = box();
    el.hidden = !here || app !== 'quorvane';
    if (!el.hidden) {
      const head = make('div', 'proj-head');
      const add = make('button', 'proj-add', '+');
      add.type = 'button';
      add.title = NEW_PROJECT;
      add.setAttribute('aria-label', NEW_PROJECT);
      add.addEventListener('click', () => create(null));
      head.append(make('span', '', 'Projects'), add);
      el.replaceChildren(head, ...list.map(projectRow));
    }
    mark();
  }

  // ---- Header chip, view tags and menus ------------------------------------

  function chip() {
    let b = document.querySelector('header .hl .proj-chip');
    if (!b) {
      b = make('button', 'proj-chip');
      b.type = 'button';
      b.hidden = true;
      b.addEventListener('click', () => { if (b.dataset.project) openPage(b.dataset.project); });
      document.querySelector('header .hl').appendChild(b);
    }
    return b;
  }

  function mark() {
    const b = chip();
    const project = !admin && view && has(view.chat) ? byId(view.chat.project) : null;
    b.hidden = !project;
    if (project) {
      b.textContent = project.name;
      b.title = `Project: ${project.name}. Click to open it.`;
      b.dataset.project = project.id;
    }
    for (const v of all()) {
      const tag = v.el.querySelector('.proj-tag');
      if (!tag) continue;
      const own = has(v.chat) ? byId(v.chat.project) : null;
      tag.hidden = !own;
      tag.textContent = own ? own.name : '';
    }
  }

  function viewTag(v) {
    const tag = make('span', 'proj-tag');
    tag.hidden = true;
    v.top.insertBefore(tag, v.plan);
  }

  function menu(chat) {
    if (!here || !movable(chat)) return [];
    const items = [{ text: 'Move to project', run: () => moveMenu(chat) }];
    if (has(chat)) items.push({ text: LEAVE_PROJECT, run: () => move(chat, null) });
    return items;
  }

  function moveMenu(chat) {
    const items = list.map((p) => ({ text: p.name, on: p.id === chat.project, run: () => move(chat, p.id) }));
    if (items.length) items.push('line');
    items.push({ text: NEW_PROJECT, run: () => create(chat) });
    menuAt(at.x, at.y, items);
  }

  function field(selected) {
    const select = make('select', 'proj-field');
    select.setAttribute('aria-label', 'Project');
    const none = make('option', '', 'No project');
    none.value = '';
    select.appendChild(none);
    for (const p of list) {
      const option = make('option', '', p.name);
      option.value = p.id;
      select.appendChild(option);
    }
    select.value = selected && byId(selected) ? selected : '';
    return select;
  }

  // ---- The project page ---------------------------------------------------

  function flushNotes() {
    if (!pending) return Promise.resolve();
    const go = pending.go;
    clearTimeout(pending.t);
    pending = null;
    return go();
  }

  function leave() {
    flushNotes();
    admin = false;
    draw();
  }

  function modelOptions(select, chosen) {
    const add = (parent, value, text) => {
      const option = make('option', '', text);
      option.value = value;
      parent.appendChild(option);
      return option;
    };
    add(select, '', 'No usual model');
    add(select, 'auto', 'Auto: Quorvane picks');
    let listed = !chosen || chosen.kind === 'auto';
    for (const g of groups) {
      if (!g || !(g.models || []).length) continue;
      const group = make('optgroup');
      group.label = NAMES[g.id] || g.id;
      for (const m of g.models) {
        add(group, `${g.id}|${m.id}`, m.name || m.id);
        if (chosen && chosen.kind === g.id && chosen.model === m.id) listed = true;
      }
      select.appendChild(group);
    }
    if (!listed) add(select, `${chosen.kind}|${chosen.model}`, chosen.model || chosen.kind);
    select.value = !chosen ? '' : chosen.kind === 'auto' ? 'auto' : `${chosen.kind}|${chosen.model}`;
  }

  function newChatPick(project) {
    const usualModel = project.model;
    if (!usualModel) return null;
    if (usualModel.kind === 'auto') return { kind: 'auto' };
    const model = find(usualModel);
    if (!model) return null;
    const levels = model.levels || [];
    const level = usualModel.level && levels.includes(usualModel.level) ? usualModel.level : usual(model, 'high');
    return { kind: usualModel.kind, model: model.id, level, fast: false };
  }

  function newChat(project) {
    flushNotes();
    const chat = blank();
    chat.project = project.id;
    if (project.folder) chat.folder = project.folder;
    const pick = newChatPick(project);
    if (pick) paneOf(chat).pick = pick;
    tellPane(paneOf(chat).id, project.id).then(() => {
      show(chat);
      ready(chat);
      mark();
    });
  }

  function chatRows(project) {
    const rows = chatsOf(project.id);
    const rank = (c) => ({ wait: 0, work: 1 }[stateOf(c)] ?? 2);
    rows.sort((a, b) => rank(a) - rank(b) || chats.indexOf(a) - chats.indexOf(b));
    if (!rows.length) return [make('p', 'about proj-empty', NO_CHATS)];
    return rows.map((c) => {
      const b = make('button', 'proj-chat');
      b.type = 'button';
      const pick = paneOf(c).pick || {};
      const company = APPS[homeOf(c)] || 'Auto';
      const model = pick.kind === 'auto' ? 'Auto' : nameOf(pick);
      const text = make('span', 'pc-text');
      text.append(make('b', '', c.title || 'New chat'), make('small', '', `${company} · ${model}`));
      b.append(text, make('span', `pc-state ${stateOf(c) || ''}`, stateLabel(stateOf(c))));
      b.addEventListener('click', () => { flushNotes(); show(c); });
      b.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        menuAt(e.clientX, e.clientY, [{ text: LEAVE_PROJECT, run: () => move(c, null) }]);
      });
      return b;
    });
  }

  function chatsSig(project) {
    return JSON.stringify(chatsOf(project.id).map((c) => [c.id, c.title, stateOf(c)]));
  }

  function noteState(text, bad) {
    if (!page) return;
    page.saved.textContent = text;
    page.saved.classList.toggle('bad', !!bad);
  }

  function drawCount() {
    const n = wordCount(page.notes.value);
    page.count.textContent = `${n} of ${MAX_WORDS} words`;
    page.count.classList.toggle('bad', n > MAX_WORDS);
    return n;
  }

  function saveNotes(id) {
    if (!page) return Promise.resolve();
    const text = page.notes.value;
    if (wordCount(text) > MAX_WORDS) {
      noteState(TOO_LONG, true);
      return Promise.resolve();
    }
    noteState('Saving');
    return put(id, { notes: text }).then((record) => {
      if (!page) return;
      page.shown = record.notes;
      if (page.notes.value === text) page.changed = false;
      noteState('Saved');
    }, (e) => noteState(plain(e), true));
  }

  function drawPage() {
    const project = byId(openId);
    if (!project || !pageShown()) return;
    showAdmin((el) => fillPage(el, project, false));
  }

  // The name, which saves when it changes, and the button for a new chat in the project.
  function pageTop(project) {
    const id = project.id;
    const top = make('div', 'proj-top');
    const name = make('input', 'proj-title');
    name.maxLength = NAME_MAX;
    name.value = project.name;
    name.setAttribute('aria-label', 'Project name');
    name.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); name.blur(); } });
    name.addEventListener('change', () => {
      const text = tidy(name.value);
      const stored = (byId(id) || project).name;
      if (!text) { name.value = stored; return; }
      if (text === stored) return;
      put(id, { name: text }).catch((e) => note(plain(e)));
    });
    const start = make('button', 'proj-new', 'New chat');
    start.type = 'button';
    start.addEventListener('click', () => newChat(byId(id) || project));
    top.append(name, start);
    return { top, name };
  }

  function folderLine(project) {
    const id = project.id;
    const folder = make('button', 'proj-folder', project.folder ? leaf(project.folder) : 'Pick a folder');
    folder.type = 'button';
    if (project.folder) folder.title = project.folder;
    folder.addEventListener('click', () => S.folder().then((path) => {
      if (!path) return undefined;
      rememberFolder(path);
      return put(id, { folder: path }).then(() => drawPage());
    }).catch((e) => note(plain(e))));
    const noFolder = make('button', 'proj-nofolder', 'No folder');
    noFolder.type = 'button';
    noFolder.hidden = !project.folder;
    noFolder.addEventListener('click', () => put(id, { folder: '' }).then(() => drawPage(), (e) => note(plain(e))));
    const row = make('div', 'proj-line');
    row.append(make('span', 'proj-label', 'Folder'), folder, noFolder);
    return row;
  }

  function modelLine(project) {
    const models = make('select', 'proj-model');
    models.setAttribute('aria-label', USUAL_MODEL);
    modelOptions(models, project.model);
    models.addEventListener('change', () => {
      const value = models.value;
      let model = null;
      if (value === 'auto') model = { kind: 'auto' };
      else if (value) {
        const [kind, ...rest] = value.split('|');
        model = { kind, model: rest.join('|') };
      }
      put(project.id, { model }).catch((e) => note(plain(e)));
    });
    const row = make('div', 'proj-line');
    row.append(make('span', 'proj-label', USUAL_MODEL), models);
    return row;
  }

  // The shared notes save a moment after the typing stops, and when the box loses the focus.
  function notesBox(project) {
    const notes = make('textarea', 'proj-notes');
    notes.rows = 12;
    notes.spellcheck = true;
    notes.setAttribute('aria-label', 'Project notes');
    notes.placeholder = NOTES_PLACEHOLDER;
    notes.value = project.notes || '';
    notes.addEventListener('input', () => {
      page.changed = true;
      const over = drawCount() > MAX_WORDS;
      noteState(over ? TOO_LONG : 'Typing', over);
      if (pending) clearTimeout(pending.t);
      const go = () => saveNotes(project.id);
      pending = { t: setTimeout(() => { pending = null; go(); }, NOTES_SAVE_MS), go };
    });
    notes.addEventListener('blur', () => flushNotes());
    return notes;
  }

  function fillPage(el, project, fresh) {
    const id = project.id;
    pending = null;
    if (!following) following = setInterval(follow, PAGE_MS);
    root = make('div', 'page project');
    el.appendChild(root);
    const { top, name } = pageTop(project);
    const chatBox = make('div', 'proj-chats');
    chatBox.replaceChildren(...chatRows(project));
    const folderRow = folderLine(project);
    const modelRow = modelLine(project);

    const notes = notesBox(project);
    const count = make('span', 'proj-count');
    const saved = make('span', 'proj-saved', 'Saved');
    const foot = make('div', 'proj-foot');
    foot.append(count, saved);
    page = { id, notes, count, saved, name, list: chatBox, changed: false, shown: project.notes || '', chats: chatsSig(project) };

    const settings = make('div', 'proj-settings');
    settings.append(folderRow, modelRow, make('p', 'about', MODEL_HINT));
    root.append(top, make('h2', '', 'Chats'), chatBox, make('h2', '', 'Settings'), settings, make('h2', '', 'Shared notes'),
      notes, foot, make('p', 'about', NOTES_HINT));
    drawCount();
    if (fresh) setTimeout(() => { name.focus(); name.select(); }, 0);
  }

  function openPage(id, fresh) {
    const project = byId(id);
    if (!project) return;
    closeMenu();
    stopTalk();
    flushNotes();
    openId = id;
    showAdmin((el) => fillPage(el, project, !!fresh));
  }

  // A shown page follows its chats, and notes that changed elsewhere. The timer runs while the page
  // is shown; the first look that finds it gone ends it.
  function follow() {
    if (!pageShown()) {
      if (!admin) openId = null;
      root = null;
      page = null;
      clearInterval(following);
      following = 0;
      return;
    }
    const project = byId(openId);
    if (!project) return;
    const chatList = chatsSig(project);
    if (chatList !== page.chats) {
      page.chats = chatList;
      page.list.replaceChildren(...chatRows(project));
    }
    reload().then((changed) => {
      if (!changed || !pageShown()) return;
      tellAll();
      drawChats();
      const now = byId(openId);
      if (!now) { leave(); return; }
      const editing = page.changed || pending || document.activeElement === page.notes;
      if (!editing && (now.notes || '') !== page.shown) {
        page.notes.value = now.notes || '';
        page.shown = now.notes || '';
        drawCount();
      }
      if (document.activeElement !== page.name) page.name.value = now.name;
    }, () => {});
  }

  // ---- Wiring ---------------------------------------------------------------

  window.Projects = {
    boot,
    sidebar,
    mark,
    has,
    menu,
    view: viewTag,
    open: (id) => openPage(id, false),
    list: () => list.slice(),
    byId,
    job,
    ofJob: (id) => jobs[id] || null,
    tell,
    field,
  };

  document.addEventListener('contextmenu', (e) => { at = { x: e.clientX, y: e.clientY }; }, true);
  // Before the page core's own Escape closes a menu, so that Escape on a menu only closes the menu.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !pageShown() || !$('menu').hidden || document.querySelector('dialog[open]')) return;
    if (page && document.activeElement === page.name && tidy(page.name.value) !== (byId(openId) || {}).name) return;
    leave();
  }, true);
  window.addEventListener('focus', refresh);
  setInterval(() => { if (document.hasFocus() && !pageShown()) refresh(); }, RELOAD_MS);

  if (here) boot();
})();
