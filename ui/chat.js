// One chat's view: building it (title bar, the bar above the messages, the
// messages and the box), the box's files and height, which view the user is
// in, and the pickers and Send button under the box. Drawing the messages is
// the page core's (drawView, drawLog), which the answer drawing replaces.
(function () {
  'use strict';

  const BOX_MAX_PX = 240;
  const VOICE_BARS = 14;
  const SEND = 'Send';
  const STOP = 'Stop';
  // Send while a first message waits for the agent's list of models.
  const LOADING_MODELS = 'Loading models…';
  // What a view held for a chat it left, by chat id, given back when the chat comes back in this run.
  const unsent = new Map();

  // Measured once the box is laid out: a box without a width yet (a window
  // still getting its size) grows when it gets one, and again whenever its
  // width changes (the window, a zoom, the columns).
  function grow(v) {
    const t = v.text;
    v.grownAt = t.clientWidth;
    if (!t.isConnected || !t.clientWidth) return;
    t.style.height = 'auto';
    t.style.height = `${Math.min(t.scrollHeight, BOX_MAX_PX)}px`;
  }

  function focusBox(v) {
    if (v && !admin) v.text.focus();
  }

  // The title bar: the chat's name, the plan that pays, and the close button.
  function makeTop(v) {
    v.top = make('div', 'ptop');
    v.top.dataset.tip = 'Drag to move this chat';
    v.name = make('span', 'name');
    v.plan = make('span', 'plan');
    v.x = make('button', 'x', '×');
    v.x.type = 'button';
    v.x.dataset.tip = 'Close this chat. It stays in your list.';
    v.x.setAttribute('aria-label', 'Close this chat');
    v.top.append(v.name, v.plan, v.x);
  }

  // The message box: the files' chips, the text, and the row of buttons under it.
  function makeBox(v) {
    v.form = make('form', 'box');
    v.list = make('div', 'list');
    v.text = make('textarea', 'text');
    v.text.rows = 1;
    v.text.placeholder = 'Ask anything';
    v.text.setAttribute('aria-label', 'Message');
    const row = make('div', 'row');
    v.add = make('button', 'add', 'Add file');
    v.folder = make('button', 'folder');
    v.pick = make('button', 'pick');
    v.bars = make('span', 'bars');
    for (let i = 0; i < VOICE_BARS; i++) v.bars.appendChild(make('i'));
    v.bars.hidden = true;
    v.mic = make('button', 'mic');
    v.mic.dataset.tip = 'Voice typing (Ctrl+D)';
    v.mic.setAttribute('aria-label', 'Voice typing');
    v.mic.hidden = typeof window.voiceTyping !== 'function';
    v.go = make('button', 'go', SEND);
    for (const b of [v.add, v.folder, v.pick, v.mic]) b.type = 'button';
    v.go.type = 'submit';
    row.append(v.add, v.folder, v.pick, make('span', 'gap'), v.bars, v.mic, v.go);
    v.form.append(v.list, v.text, row);
  }

  function hearFrame(v) {
    v.el.addEventListener('pointerdown', () => work(v), true);
    v.el.addEventListener('focusin', () => work(v));
    v.top.addEventListener('pointerdown', (e) => {
      if (e.button !== 0 || e.target.closest('button')) return;
      startDrag(e, { view: v, title: v.chat.title || NEW_CHAT });
    });
    v.x.addEventListener('click', () => closeView(v));
    v.log.addEventListener('scroll', () => {
      v.down.hidden = v.log.scrollHeight - v.log.scrollTop - v.log.clientHeight <= NEAR_END_PX;
    });
    v.down.addEventListener('click', () => { v.log.scrollTop = v.log.scrollHeight; });
  }

  // Send and Stop go through the page's replaceable `send` and `stopAll`; the
  // Send button is drawn by the replaceable `drawGo`.
  function hearBox(v) {
    v.form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (busy[paneOf(v.chat).id] || goalRunsIn(v)) stopAll(v);
      else send(v);
    });
    v.text.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        v.form.requestSubmit();
      }
    });
    v.text.addEventListener('input', () => {
      if (talk && talk.v === v) stopTalk(true);
      grow(v);
      window.drawGo(v);
    });
    v.text.addEventListener('paste', (e) => pasteInto(e, v));
    new ResizeObserver(() => { if (v.text.clientWidth !== v.grownAt) grow(v); }).observe(v.text);
    v.add.addEventListener('click', () => S.files().then((list) => addFiles(list, v), (e) => note(plain(e), v)));
    v.pick.addEventListener('click', () => openModels(v));
    v.folder.addEventListener('click', () => openFolders(v));
    v.mic.addEventListener('click', () => { if (typeof window.voiceTyping === 'function') window.voiceTyping(v); });
  }

  // A view of one chat: title bar, the bar above the messages, the messages
  // and the box. Features add their own parts to it last.
  function newView(chat) {
    const v = { chat, files: [], h: 1 };
    v.el = make('section', 'pane');
    makeTop(v);
    v.bar = make('div', 'pbar');
    v.log = make('div', 'log');
    v.tail = make('div', 'tail');
    v.down = make('button', 'down', '↓');
    v.down.type = 'button';
    v.down.hidden = true;
    makeBox(v);
    v.el.append(v.top, v.bar, v.log, v.down, v.form);
    hearFrame(v);
    hearBox(v);
    if (window.Composer && typeof window.Composer.attach === 'function') window.Composer.attach(v);
    if (typeof window.onNewView === 'function') window.onNewView(v);
    if (window.Projects && typeof window.Projects.view === 'function') window.Projects.view(v);
    return v;
  }

  function pasteInto(e, v) {
    const items = Array.from((e.clipboardData && e.clipboardData.items) || []);
    const pictures = items.filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (!pictures.length) return;
    e.preventDefault();
    for (const item of pictures) {
      const file = item.getAsFile();
      if (!file) continue;
      S.pasted(item.type, file).then((rec) => addFiles([rec], v), (err) => note(plain(err), v));
    }
  }

  function addFiles(list, v) {
    v = v || view;
    if (!v) return;
    for (const rec of list || []) {
      if (!rec) continue;
      if (rec.problem) note(rec.problem, v);
      else v.files.push(rec);
    }
    drawFiles(v);
    window.drawGo(v);
  }

  // Takes the file at `i` out of the box.
  function unfile(v, i) {
    v.files.splice(i, 1);
    drawFiles(v);
    window.drawGo(v);
  }

  // A picture in the box: 64 pixels high, with a round × that takes it out.
  function boxPicture(v, f, i) {
    const name = f.name || leaf(f.path);
    const box = make('span', 'boxpic');
    box.dataset.tip = name;
    const img = make('img');
    img.alt = name;
    const x = make('button', 'unpic', '×');
    x.type = 'button';
    x.title = `Remove ${name}`;
    x.setAttribute('aria-label', x.title);
    x.addEventListener('click', () => unfile(v, i));
    box.append(img, x);
    // A picture whose bytes cannot be had shows its name instead.
    const gone = () => box.replaceChildren(make('span', 'gone', name), x);
    if (typeof window.pictureUrl === 'function' && f.path) window.pictureUrl(f.path).then((url) => { img.src = url; }, gone);
    else gone();
    return box;
  }

  // Pictures show above the text; every other file is a chip under the box.
  function drawFiles(v) {
    for (const el of v.list.querySelectorAll('.boxpic')) el.remove();
    const shown = [];
    v.files.forEach((f, i) => {
      if (f.image) shown.push(boxPicture(v, f, i));
    });
    v.list.prepend(...shown);
    if (window.Composer && typeof window.Composer.draw === 'function') window.Composer.draw(v);
  }

  // Keeps what the view's box holds for its chat, for when that chat comes back.
  function keepUnsent(v) {
    if (!v.chat) return;
    if (v.text.value || v.files.length) unsent.set(v.chat.id, { text: v.text.value, files: v.files.slice() });
    else unsent.delete(v.chat.id);
  }

  function setChat(v, chat) {
    if (v.chat === chat) return;
    stopTalk(v);
    keepUnsent(v);
    v.chat = chat;
    const back = unsent.get(chat.id);
    unsent.delete(chat.id);
    v.files = back ? back.files : [];
    v.text.value = back ? back.text : '';
    v.pin = null;
    for (const line of v.list.querySelectorAll('.bad')) line.remove();
    drawFiles(v);
    grow(v);
  }

  function work(v) {
    if (view === v) return;
    view = v;
    for (const x of all()) x.el.classList.toggle('here', x === view);
    drawChats();
    if (window.Topbar) window.Topbar.sync();
  }

  function drawPicks(v) {
    const chat = v.chat;
    const pick = paneOf(chat).pick;
    v.plan.textContent = planOf(pick);
    v.plan.dataset.tip = `The plan that pays for this chat: ${v.plan.textContent}`;
    v.pick.innerHTML = pickWords(pick);
    const folder = (chat.copy && chat.copy.main) || chat.folder;
    if (folder) {
      v.folder.textContent = `Folder: ${leaf(folder)}`;
      v.folder.dataset.tip = folder;
      v.folder.classList.add('on');
    } else {
      v.folder.textContent = 'Work in a folder';
      delete v.folder.dataset.tip;
      v.folder.classList.remove('on');
    }
    if (typeof window.drawScreen === 'function') window.drawScreen(v);
    if (typeof window.drawWhere === 'function') window.drawWhere(v);
    if (window.Composer && typeof window.Composer.draw === 'function') window.Composer.draw(v);
    window.drawGo(v);
  }

  function goalRunsIn(v) { return typeof window.goalRuns === 'function' && window.goalRuns(v); }

  function drawGo(v) {
    const running = !!busy[paneOf(v.chat).id] || goalRunsIn(v);
    if (v.waitsForModels && !running) {
      v.go.textContent = LOADING_MODELS;
      v.go.disabled = true;
      return;
    }
    v.go.textContent = running ? STOP : SEND;
    v.go.disabled = !!v.making || (!running && !v.text.value.trim() && !v.files.length);
  }

  Object.assign(window, { grow, focusBox, newView, addFiles, drawFiles, unfile, keepUnsent, setChat, work, drawPicks, drawGo });
})();
