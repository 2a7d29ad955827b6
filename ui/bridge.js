// The page bridge: window.quorvane, which every page script calls S. Each
// method is one named command of the backend; each event becomes a callback.
// On a phone another bridge is installed first, and then this one does nothing.
(function () {
  'use strict';
  if (window.quorvane) return;
  const sh = window.__SHELL__;
  if (!sh) return;

  const me = { target: sh.label };
  const ends = new Map();
  // The page's one command call (call.js).
  const call = window.shellCall;

  function listen(name, fn, options) {
    return sh.event.listen(name, function (e) { fn(e.payload); }, options);
  }

  // Every answer's end completes the waiting ask of its pane, whichever window listens.
  listen('reply', function (p) {
    if (!p || !Object.prototype.hasOwnProperty.call(p, 'end')) return;
    const done = ends.get(p.pane);
    if (!done) return;
    ends.delete(p.pane);
    done(p.end);
  });

  function dataOf(bytes) {
    return new Promise(function (resolve, reject) {
      const reader = new FileReader();
      reader.onload = function () {
        const text = String(reader.result || '');
        const comma = text.indexOf(',');
        resolve(comma < 0 ? '' : text.slice(comma + 1));
      };
      reader.onerror = function () {
        reject(new Error(reader.error ? reader.error.message : 'The picture could not be read'));
      };
      reader.readAsDataURL(bytes instanceof Blob ? bytes : new Blob([bytes]));
    });
  }

  const S = {
    load: function () { return call('load'); },
    save: function (chats, o) {
      o = o || {};
      return call('save', { chats: chats, last: o.last === undefined ? null : o.last, trio: o.trio === undefined ? null : o.trio })
        .then(function () {});
    },
    models: function () { return call('models'); },
    warm: function (pane, pick, folder) {
      // The question itself reports any problem with the pick or the folder.
      return call('warm', { pane: pane, pick: pick, folder: folder }).then(function () {}, function () {});
    },
    newer: function () { return call('newer'); },
    restart: function () { return call('restart').then(function () {}); },
    routes: function () { return call('routes'); },
    choose: function (messages, folder) { return call('choose', { messages: messages, folder: folder }); },
    ask: function (pane, pick, messages, useKey, folder, approve, on) {
      return new Promise(function (resolve, reject) {
        ends.set(pane, resolve);
        const sent = on
          ? call('far_ask', { on: on, pane: pane, pick: pick, messages: messages, useKey: useKey, approve: approve })
          : call('ask', { pane: pane, pick: pick, messages: messages, useKey: useKey, folder: folder, approve: approve });
        // On failure the waiter stays until the next ask of the pane replaces it.
        sent.catch(reject);
      });
    },
    stop: function (pane) { return call('stop', { pane: pane }).then(function () {}); },
    drop: function (pane) { return call('drop_pane', { pane: pane }).then(function () {}); },
    usage: function () { return call('usage'); },
    profile: function () { return call('profile'); },
    planUsage: function (kind) { return call('plan_usage', { kind: kind }); },
    burn: function (kind) { return call('burn', { kind: kind }); },
    keySave: function (kind, key) { return call('key_save', { kind: kind, key: key }).then(function () {}); },
    keyRemove: function (kind) { return call('key_remove', { kind: kind }).then(function () {}); },
    claudeKey: function (on) { return call('claude_key', { on: on }).then(function () {}); },
    backup: function (b) { return call('backup', b).then(function () {}); },
    files: function () { return call('add_files'); },
    pasted: function (mime, bytes) {
      return dataOf(bytes).then(function (data) { return call('pasted', { mime: mime, data: data }); });
    },
    picture: function (path) { return call('picture', { path: path }); },
    savePicture: function (path, name) { return call('save_picture', { path: path, name: name }); },
    findPicture: function (address, folder) { return call('find_picture', { address: address, folder: folder }); },
    folder: function () { return call('folder'); },
    shelf: function (kind) { return call('shelf', { kind: kind }); },
    macs: function () { return call('macs'); },
    macShelf: function (host) { return call('mac_shelf', { host: host }); },
    openChat: function (kind, id, want) { return call('open_chat', { kind: kind, id: id, want: want }); },
    chatFolder: function (kind, id) { return call('chat_folder', { kind: kind, id: id }); },
    chatStamp: function (kind, id) { return call('chat_stamp', { kind: kind, id: id }); },
    resume: function (pane, kind, id) { return call('resume_link', { pane: pane, kind: kind, id: id }); },
    decide: function (id, answer) { return call('decide', { id: id, answer: answer }).then(function () {}); },
    diff: function (id) { return call('diff', { id: id }); },
    card: function (id) { return call('waiting_card', { id: id }); },
    workList: function () { return call('far_list'); },
    workLook: function (id) { return call('far_look', { id: id }); },
    workPicture: function (id, address, folder) { return call('far_picture', { id: id, address: address, folder: folder }); },
    undo: function (id) { return call('undo', { id: id }).then(function () {}); },
    copyCan: function (folder) { return call('copy_can', { folder: folder }); },
    copyMake: function (folder, name) { return call('copy_make', { folder: folder, name: name }); },
    copyLook: function (path) { return call('copy_look', { path: path }); },
    copyHandOff: function (path, title) { return call('copy_hand_off', { path: path, title: title }); },
    copyRemove: function (path, sure) { return call('copy_remove', { path: path, sure: sure }); },
    copyOpen: function (path) { return call('copy_open', { path: path }); },
    goalCommands: function (folder) { return call('goal_commands', { folder: folder }); },
    goalCheck: function (pane, folder, name) { return call('goal_check', { pane: pane, folder: folder, name: name }); },
    rulesList: function () { return call('rules_list'); },
    rulesWhere: function (folder) { return call('rules_where', { folder: folder }); },
    rulesAdd: function (rule, folder) { return call('rules_add', { rule: rule, folder: folder }); },
    rulesChange: function (old, rule, folder) { return call('rules_change', { old: old, new: rule, folder: folder }); },
    commandsGet: function (folder) { return call('commands_get', { folder: folder }); },
    commandsSet: function (folder, list) { return call('commands_set', { folder: folder, list: list }); },
    skillsPage: function () { return call('skills_page'); },
    skillsRescan: function () { return call('skills_rescan'); },
    skillNames: function () { return call('skill_names'); },
    skillSet: function (name, on) { return call('skill_set', { name: name, on: on }); },
    serverSet: function (name, on) { return call('server_set', { name: name, on: on }); },
    voice: {
      start: function () { return call('voice_start'); },
      hear: function (audio) { return call('voice_hear', { audio: audio }); },
      end: function () { return call('voice_end'); },
      // Voice mode, speech and cards by voice.
      mode: function (pane, on, mic) { return call('voice_mode', { pane: pane, on: on, mic: mic }); },
      mics: function () { return call('voice_mics'); },
      say: function (text) { return call('voice_say', { text: text }); },
      hush: function () { return call('voice_hush'); },
      speaking: function () { return call('voice_speaking'); },
      read: function (pane, text, done, fresh) { return call('voice_read', { pane: pane, text: text, done: done, fresh: fresh }); },
      card: function (card) { return call('voice_card', { card: card }); },
      steer: function (pane, text) { return call('voice_steer', { pane: pane, text: text }); },
      onTalk: function (fn) { return listen('talk', fn, me); },
    },
    confirm: yesOrCancel,
    onReply: function (fn) {
      return listen('reply', function (p) {
        if (p && !Object.prototype.hasOwnProperty.call(p, 'end')) fn(p.pane, p.news);
      });
    },
    onVoice: function (fn) { return listen('voice', fn, me); },
    onDrop: function (over, files) {
      listen('over', function (flag) { over(flag); }, me);
      listen('dropped', function (list) { files(list); }, me);
    },
    onClose: function (save) {
      return listen('closing', function () {
        Promise.resolve()
          .then(function () { return save(); })
          // The window goes either way, and with it any place to show the failure.
          .catch(function () {})
          .then(function () { return call('window', { what: 'end' }); });
      }, me);
    },
    // Chat windows of their own, in the program's windows only.
    chatWindow: function (key, title, open) { return call('chat_window', { key: key, title: title, open: open }); },
    saveOne: function (chat) { return call('save_one', { chat: chat }).then(function () {}); },
    away: function () { return call('away'); },
    keepLayout: function (layout) { return call('keep_layout', { layout: layout }).then(function () {}); },
    onAway: function (fn) { return listen('away', fn, { target: 'main' }); },
    // The in-app browser of each chat.
    browserGo: function (pane, url) { return call('browser_go', { pane: pane, url: url }); },
    browserNav: function (pane, what) { return call('browser_nav', { pane: pane, what: what }).then(function () {}); },
    browserPlace: function (pane, rect) { return call('browser_place', { pane: pane, rect: rect }).then(function () {}); },
    browserClose: function (pane) { return call('browser_close', { pane: pane }).then(function () {}); },
    browserDev: function (folder) { return call('browser_dev', { folder: folder }); },
    browserDevStart: function (pane, folder, show) {
      return call('browser_dev_start', { pane: pane, folder: folder, show: show }).then(function () {});
    },
    browserDevStop: function (pane) { return call('browser_dev_stop', { pane: pane }).then(function () {}); },
    onBrowser: function (fn) { return listen('browser', fn, { target: 'main' }); },
    onChatSaved: function (fn) { return listen('chat-saved', fn, { target: 'main' }); },
  };
  window.quorvane = S;

  function windowBar() {
    const bar = document.createElement('div');
    bar.className = 'winbar';
    const buttons = [['min', 'Minimize', 'min'], ['max', 'Maximize', 'max'], ['close', 'Close', 'close']];
    for (const [cls, label, what] of buttons) {
      const b = document.createElement('button');
      b.className = cls;
      b.title = label;
      b.setAttribute('aria-label', label);
      b.tabIndex = -1;
      // The window command refuses only a malformed request; the window itself shows what it did.
      b.addEventListener('click', function () { call('window', { what: what }).catch(function () {}); });
      bar.appendChild(b);
    }
    document.body.appendChild(bar);
  }

  // Pressing on a drag region moves the window; a double click toggles maximised.
  function dragRegions() {
    for (const el of document.querySelectorAll('.drag')) {
      el.addEventListener('mousedown', function (e) {
        if (e.button !== 0 || e.target.closest('button, a, input, select, textarea')) return;
        if (e.detail === 2) {
          // As the window bar's buttons: the window shows whether it changed.
          call('window', { what: 'max' }).catch(function () {});
        } else if (sh.window && sh.window.startDragging) {
          sh.window.startDragging();
        }
      });
    }
  }

  function start() {
    windowBar();
    dragRegions();
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
