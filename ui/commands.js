// "Commands the AI may run": the named commands of a chat's folder. Agents
// can run only these, by name, and each asks the user before it runs; only
// this page changes the list. Every text from the backend goes in as text.
(function () {
  'use strict';

  const NAME_MAX = 60;
  const TITLE = 'Commands the AI may run';

  function stateWords(c) {
    if (!c.on) return 'Off: the AI does not see it';
    return c.allowed ? 'You allowed it' : 'Asks you before it first runs';
  }

  // The page's title, what the list is for, and the way back to the chat.
  function pageHead(el, folder) {
    const back = make('button', 'cb back', 'Back to the chat');
    back.type = 'button';
    back.addEventListener('click', () => {
      admin = false;
      draw();
      if (view) focusBox(view);
    });
    el.append(
      make('h1', '', TITLE),
      make('p', 'about', `The AI can run only these, by name, in ${leaf(folder)}. Each one asks you before it runs. If a command, or a script it runs, changes, it asks you again. Switch one off and the AI no longer sees it. Only you can change this list: it is kept on this computer, out of the AI's reach.`),
      back,
    );
  }

  // `pg` is one open page: its folder, its elements, the list as the backend
  // last gave it, the index being edited (list.length for a new one) and the
  // editor's draft, kept when a save fails.
  function setEditing(pg, at) {
    pg.editing = at;
    const old = at === null ? null : pg.list[at];
    pg.draft = at === null ? null : { name: old ? old.name : '', run: old ? old.run : '' };
  }

  function startEditing(pg, at) {
    setEditing(pg, at);
    fill(pg);
  }

  function showError(pg, text) {
    pg.bad.textContent = text || '';
    pg.bad.hidden = !text;
  }

  // Sends the whole list; the backend's answer replaces the page's list.
  async function store(pg, next) {
    try {
      const saved = await S.commandsSet(pg.folder, next.map((c) => ({ name: c.name, run: c.run, on: c.on })));
      pg.list = Array.isArray(saved) ? saved : [];
      showError(pg, '');
      return true;
    } catch (e) {
      showError(pg, plain(e));
      return false;
    }
  }

  function editor(pg, at) {
    const old = pg.list[at];
    const form = make('div', 'cedit');
    const name = make('input', 'cname');
    name.type = 'text';
    name.placeholder = 'Name, like Tests';
    name.maxLength = NAME_MAX;
    name.setAttribute('aria-label', 'Name of the command');
    name.value = pg.draft.name;
    name.addEventListener('input', () => { pg.draft.name = name.value; });
    const run = make('textarea', 'crun');
    run.rows = 3;
    run.placeholder = 'What to run, like npm test';
    run.spellcheck = false;
    run.setAttribute('aria-label', 'What the command runs');
    run.value = pg.draft.run;
    run.addEventListener('input', () => { pg.draft.run = run.value; });
    const saveButton = make('button', 'cb yes', 'Save');
    saveButton.type = 'button';
    const cancel = make('button', 'cb', 'Cancel');
    cancel.type = 'button';
    saveButton.addEventListener('click', async () => {
      const made = { name: name.value.trim(), run: run.value.trim(), on: old ? old.on : true };
      const next = pg.list.slice();
      if (old) next[at] = made;
      else next.push(made);
      saveButton.disabled = true;
      if (await store(pg, next)) setEditing(pg, null);
      saveButton.disabled = false;
      fill(pg);
    });
    cancel.addEventListener('click', () => {
      setEditing(pg, null);
      showError(pg, '');
      fill(pg);
    });
    const buttons = make('div', 'cbtns');
    buttons.append(saveButton, cancel);
    form.append(name, run, buttons);
    setTimeout(() => name.focus(), 0);
    return form;
  }

  function row(pg, c, at) {
    const item = make('div', 'crow');
    const head = make('div', 'chead');
    const words = make('div', 'cwords');
    words.append(make('b', 'cn', c.name), make('span', 'cstate', stateWords(c)));
    const edit = make('button', 'cb', 'Edit');
    edit.type = 'button';
    edit.setAttribute('aria-label', `Edit ${c.name}`);
    edit.disabled = pg.editing !== null;
    edit.addEventListener('click', () => {
      if (pg.editing !== null) return;
      startEditing(pg, at);
    });
    const remove = make('button', 'cb', 'Remove');
    remove.type = 'button';
    remove.setAttribute('aria-label', `Remove ${c.name}`);
    remove.addEventListener('click', async () => {
      remove.disabled = true;
      if (await store(pg, pg.list.filter((x, i) => i !== at))) setEditing(pg, null);
      fill(pg);
    });
    const toggle = window.onOff('', '', c.on, async (on) => {
      const next = pg.list.map((x, i) => (i === at ? { ...x, on } : x));
      if (!(await store(pg, next))) return c.on;
      fill(pg);
      return on;
    });
    toggle.classList.add('cswitch');
    toggle.setAttribute('aria-label', `Allow the AI to run ${c.name}`);
    head.append(words, edit, remove, toggle);
    item.append(head, make('code', 'cline', c.run));
    return item;
  }

  function fill(pg) {
    const parts = [];
    if (!pg.list.length && pg.editing === null) parts.push(make('p', 'about', 'No commands yet. Add one, like Tests, and the AI can ask to run it.'));
    pg.list.forEach((c, at) => parts.push(pg.editing === at ? editor(pg, at) : row(pg, c, at)));
    if (pg.editing === pg.list.length) parts.push(editor(pg, pg.list.length));
    pg.add.disabled = pg.editing !== null;
    parts.push(pg.bad, pg.add);
    pg.body.replaceChildren(...parts);
  }

  function commandsPage(adminEl, folder) {
    if (typeof stopTalk === 'function') stopTalk();
    const el = adminEl.appendChild(make('div', 'page commands'));
    pageHead(el, folder);
    const body = make('div', 'cbody');
    for (let i = 0; i < 3; i += 1) body.appendChild(make('div', 'ph'));
    el.appendChild(body);

    const bad = make('div', 'bad');
    bad.hidden = true;
    const add = make('button', 'cb', 'Add a command');
    add.type = 'button';
    const pg = { folder, body, bad, add, list: [], editing: null, draft: null };
    add.addEventListener('click', () => {
      if (pg.editing !== null) return;
      startEditing(pg, pg.list.length);
    });

    S.commandsGet(folder).then((got) => {
      pg.list = Array.isArray(got) ? got : [];
      fill(pg);
    }, (e) => {
      body.replaceChildren(make('p', 'bad', plain(e)));
    });
  }

  function showCommands(v) {
    const folder = v && v.chat && v.chat.folder;
    if (!folder) return;
    showAdmin((el) => commandsPage(el, folder));
  }

  // The folder menu's entry for a chat with a folder.
  function commandsItem(v) {
    if (!v || !v.chat || !v.chat.folder) return null;
    return menuEntry({ text: TITLE, sub: 'The names it can run, each needing your yes', run: () => showCommands(v) });
  }

  window.commandsItem = commandsItem;
  window.showCommands = showCommands;
})();
