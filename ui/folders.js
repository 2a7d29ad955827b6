// The folder menu under a chat's box: the recent folders, the folder another
// app's chat was about, picking a folder, and working without one. A chat on
// its own copy of the folder shows the copy's note instead. The folder may not
// change while an answer is written.
(function () {
  'use strict';

  function rememberFolder(path) {
    folders = [path].concat(folders.filter((f) => f !== path)).slice(0, RECENT_FOLDERS);
  }

  function openFolders(v) {
    const m = $('menu');
    if (!m.hidden && menuKind === 'folders' && menuView === v) { closeMenu(); return; }
    closeMenu();
    menuView = v;
    menuKind = 'folders';
    const chat = v.chat;
    if (chat.copy && typeof window.copyNote === 'function') {
      m.className = 'folders';
      m.replaceChildren(window.copyNote(v));
      beside(m, v.folder);
      return;
    }
    const items = [];
    for (const f of folders) items.push({ text: leaf(f), sub: f, on: f === chat.folder, run: () => window.useFolder(v, f) });
    const from = chat.from;
    if (from && from.folder && !folders.some((f) => f.toLowerCase() === String(from.folder).toLowerCase())) {
      items.push({
        text: leaf(from.folder),
        sub: 'The folder this chat was about',
        run: () => S.chatFolder(from.app, from.id).then(
          (path) => { rememberFolder(path); window.useFolder(v, path); },
          (e) => { closeMenu(); note(plain(e), v); },
        ),
      });
    }
    items.push({
      text: 'Pick a folder',
      run: () => S.folder().then(
        (path) => { if (path) { rememberFolder(path); window.useFolder(v, path); } },
        (e) => note(plain(e), v),
      ),
    });
    const entries = [make('p', 'about', 'The models can read the files in this folder. They ask you before every change.')];
    entries.push(...items.map(menuEntry));
    if (chat.folder) {
      if (typeof window.commandsItem === 'function') {
        const extra = window.commandsItem(v);
        if (extra) entries.push(extra);
      }
      entries.push(menuEntry({ text: 'Stop using the folder', sub: 'This chat goes back to text only', run: () => window.useFolder(v, null) }));
    }
    m.className = 'folders';
    m.replaceChildren(...entries);
    beside(m, v.folder);
  }

  function useFolder(v, path) {
    const chat = v.chat;
    const pane = paneOf(chat);
    if (busy[pane.id]) {
      note('Wait for the answer to finish, then change the folder.', v);
      return;
    }
    if (path) chat.folder = path;
    else delete chat.folder;
    closeMenu();
    if (isSaved(chat)) save();
    drawPicks(v);
    if (pane.pick.kind !== 'auto') S.warm(pane.id, pane.pick, path || null);
  }

  Object.assign(window, { rememberFolder, openFolders, useFolder });
})();
