// A chat's own copy of its folder: the Local or Own copy row under the box,
// making the copy on the first send, the copy line in the chat's header
// (what is not yet in the user's folder, Hand off, Open folder), removing
// the copy from the chat list, and the folder menu of a chat with a copy.
// The backend does all the git work.
(function () {
  'use strict';

  const LOOK_OLD_MS = 10000;
  const AFTER_CHANGE_MS = 700;
  const SHOWN_FILES = 6;
  const NAME_CHARS = 60;
  const NARROW_PX = 400;
  // The names of the two places a chat can work in.
  const WHERE_WORD = { local: 'Local', copy: 'Own copy' };
  const CHANGED_FILE = 'changed file';

  const canHave = new Map(); // folder -> true, false, or the pending question
  const states = new Map(); // chat id -> the page's last look at its copy
  let changeTimer = null;
  const changed = new Set();

  function stateOf(chat) {
    let s = states.get(chat.id);
    if (!s) states.set(chat.id, (s = { look: null, at: 0, looking: false, handing: false, msg: '', bad: false }));
    return s;
  }
  function plural(n, word) { return `${n} ${word}${n === 1 ? '' : 's'}`; }
  function fileList(files) {
    const shown = files.slice(0, SHOWN_FILES).join(', ');
    return files.length > SHOWN_FILES ? `${shown} and ${files.length - SHOWN_FILES} more` : shown;
  }
  function hasMessages(chat) { return (paneOf(chat).messages || []).length > 0; }
  function goalRunning(chat) { return typeof window.goalRuns === 'function' && window.goalRuns(chat); }
  function answering(chat) { return !!busy[paneOf(chat).id] || goalRunning(chat); }
  function viewsOf(chat) { return all().filter((v) => v.chat.id === chat.id); }
  function narrow(v) { return v.el.clientWidth > 0 && v.el.clientWidth <= NARROW_PX; }
  function dots() { return typeof window.movingDots === 'function' ? window.movingDots() : make('span', 'dots'); }

  // ---- Local or Own copy ---------------------------------------------------

  function whereCan(v) {
    const chat = v.chat;
    return !!chat.folder && !chat.copy && !chat.from && !hasMessages(chat) && typeof S.copyCan === 'function';
  }

  function askCan(v) {
    const chat = v.chat;
    const folder = chat.folder;
    if (canHave.has(folder)) return canHave.get(folder);
    const asked = S.copyCan(folder).then((yes) => !!yes, () => false).then((yes) => {
      canHave.set(folder, yes);
      if (v.chat === chat && chat.folder === folder) {
        if (!yes) delete chat.where;
        drawWhere(v);
        if (window.Composer) window.Composer.draw(v);
      }
      return yes;
    });
    canHave.set(folder, asked);
    return asked;
  }

  function whereShows(v) { return !!v && whereCan(v) && canHave.get(v.chat.folder) === true; }

  function setWhere(v, where) {
    if (v.making) return;
    if (where === 'copy') v.chat.where = 'copy';
    else v.chat.where = 'local';
    drawWhere(v);
    if (window.Composer) window.Composer.draw(v);
  }

  function drawWhere(v) {
    if (!v.where) {
      v.where = make('div', 'where');
      v.form.after(v.where);
    }
    const row = v.where;
    if (!whereCan(v)) {
      row.hidden = true;
      row.replaceChildren();
      return;
    }
    const known = canHave.get(v.chat.folder);
    if (known !== true) {
      row.hidden = true;
      row.replaceChildren();
      if (known === undefined) askCan(v);
      return;
    }
    const chat = v.chat;
    const own = chat.where === 'copy';
    const group = make('div', 'wherepick');
    group.setAttribute('role', 'group');
    group.setAttribute('aria-label', 'Where this chat works');
    const choices = [
      ['local', WHERE_WORD.local, 'This chat changes the files in your folder itself'],
      ['copy', WHERE_WORD.copy, 'This chat works in its own copy of the folder, on its own branch. Hand off brings the changes into your folder.'],
    ];
    for (const [id, text, tip] of choices) {
      const b = make('button', id === 'copy' ? 'own' : 'local', text);
      b.type = 'button';
      b.dataset.tip = tip;
      b.setAttribute('aria-pressed', String(own === (id === 'copy')));
      b.addEventListener('click', () => setWhere(v, id));
      group.appendChild(b);
    }
    const words = make('span', 'words');
    if (v.making) words.append(dots(), make('span', '', 'Making its own copy'));
    else if (own) words.textContent = `A copy of ${leaf(chat.folder)} on its own branch, made when you send. Starts from your last commit.`;
    else words.textContent = `Works in ${leaf(chat.folder)} itself`;
    row.classList.toggle('narrow', narrow(v));
    row.replaceChildren(group, words);
    row.hidden = false;
  }

  // ---- Making the copy -----------------------------------------------------

  function wantsCopy(chat) { return !chat.copy && chat.where === 'copy' && !!chat.folder && !hasMessages(chat); }

  async function makeCopy(v, text) {
    if (v.making) return false;
    const chat = v.chat;
    v.making = true;
    drawGo(v);
    drawWhere(v);
    let made = false;
    try {
      const copy = await S.copyMake(chat.folder, chat.title || String(text || '').slice(0, NAME_CHARS));
      chat.copy = copy;
      chat.folder = copy.path;
      delete chat.where;
      made = true;
    } catch (e) {
      note(plain(e), v);
    }
    v.making = false;
    drawPicks(v);
    drawWhere(v);
    if (made) {
      if (isSaved(chat)) save();
      fromBar(v);
      ready(chat);
    }
    return made && v.chat === chat;
  }

  // ---- The copy line ---------------------------------------------------------

  function stateWords(s) {
    const look = s.look;
    if (!look) return '…';
    if (look.gone) return "The copy's folder is not there any more";
    const parts = [];
    if (look.changed) parts.push(plural(look.changed, CHANGED_FILE));
    if (look.ahead) parts.push(`${plural(look.ahead, 'commit')} not in your folder`);
    if (parts.length) return parts.join(' · ');
    if (look.merged) return `All in ${look.into || 'your folder'}`;
    return 'No changes yet';
  }

  function copyLine(v) {
    const chat = v.chat;
    const copy = chat.copy;
    const s = stateOf(chat);
    const line = make('div', 'copyline');
    const label = make('span', 'own', WHERE_WORD.copy);
    label.hidden = narrow(v);
    const branch = make('span', 'branch', copy.branch);
    branch.title = `Own copy in ${copy.root}`;
    const state = make('span', 'state', stateWords(s));
    const look = s.look;
    const hand = make('button', 'hand');
    hand.type = 'button';
    if (s.handing) hand.append(dots(), make('span', '', 'Handing off'));
    else hand.textContent = 'Hand off';
    hand.title = `Commits the copy's changes and merges them into ${(look && look.into) || 'the branch'} of your folder. Nothing is pushed.`;
    hand.disabled = s.handing || !look || !!look.gone || (!look.changed && !look.ahead);
    hand.addEventListener('click', () => handOff(v));
    const open = make('button', 'open', 'Open folder');
    open.type = 'button';
    open.title = copy.path;
    open.disabled = !!(look && look.gone);
    open.addEventListener('click', () => S.copyOpen(copy.path).catch((e) => note(plain(e), v)));
    line.append(label, branch, state, make('span', 'gap'), hand, open);
    if (s.msg) line.appendChild(make('div', s.bad ? 'handmsg bad' : 'handmsg', s.msg));
    if (!s.looking && (!s.at || Date.now() - s.at > LOOK_OLD_MS)) lookAt(chat);
    return line;
  }

  function barOf(v) { return v.chat.copy ? [copyLine(v)] : []; }

  function redrawHeader(chat) { for (const v of viewsOf(chat)) fromBar(v); }

  function lookAt(chat) {
    const s = stateOf(chat);
    const copy = chat.copy;
    if (!copy || s.looking) return;
    s.looking = true;
    s.at = Date.now();
    S.copyLook(copy.path).then(
      (look) => { s.look = look && typeof look === 'object' ? look : null; },
      (e) => { s.look = { branch: copy.branch, gone: true }; s.msg = plain(e); s.bad = true; },
    ).then(() => {
      s.looking = false;
      s.at = Date.now();
      redrawHeader(chat);
    });
  }

  function handOffText(r) {
    const into = r.into || 'your folder';
    if (r.done && r.nothing) return { text: `Nothing new to hand off. ${into} already has it all.`, bad: false };
    if (r.done) {
      const files = r.files || [];
      return { text: `Handed off ${plural(files.length, 'file')} into ${into}: ${fileList(files)}. Nothing was pushed.`, bad: false };
    }
    if (r.conflict) {
      const left = r.left ? 'Git left the merge open in your folder.' : 'Nothing in your folder changed.';
      return { text: `Stopped: ${fileList(r.conflict)} also changed in ${into}, in a different way. ${left} The copy's work is saved on ${r.branch}.`, bad: true };
    }
    const busyFiles = r.busy || [];
    const have = busyFiles.length === 1 ? 'has' : 'have';
    return {
      text: `Stopped: ${fileList(busyFiles)} ${have} changes in your folder that are not committed. Commit or undo them there, then hand off again. Nothing in your folder changed.`,
      bad: true,
    };
  }

  async function handOff(v) {
    const chat = v.chat;
    if (answering(chat)) { note('Wait for the answer to finish, then hand off.', v); return; }
    const s = stateOf(chat);
    if (s.handing) return;
    s.handing = true;
    s.msg = '';
    redrawHeader(chat);
    try {
      const r = await S.copyHandOff(chat.copy.path, chat.title || '');
      const told = handOffText({ ...r, branch: chat.copy.branch });
      s.msg = told.text;
      s.bad = told.bad;
    } catch (e) {
      s.msg = plain(e);
      s.bad = true;
    }
    s.handing = false;
    s.at = 0;
    redrawHeader(chat);
    lookAt(chat);
  }

  // A done or undone change in a chat with a copy changes what the line says.
  S.onReply((paneId, news) => {
    const change = news && news.change;
    if (!change || (change.state !== 'done' && change.state !== 'undone')) return;
    const chat = all().map((v) => v.chat).find((c) => paneOf(c).id === paneId);
    if (!chat || !chat.copy) return;
    changed.add(chat);
    clearTimeout(changeTimer);
    changeTimer = setTimeout(() => {
      changeTimer = null;
      for (const c of changed) if (c.copy) { stateOf(c).at = 0; lookAt(c); }
      changed.clear();
    }, AFTER_CHANGE_MS);
  });

  window.addEventListener('focus', () => {
    for (const v of all()) if (v.chat.copy) lookAt(v.chat);
  });

  // ---- Removing the copy -----------------------------------------------------

  function removeQuestion(ask, branch) {
    const parts = [];
    if (ask.changed) parts.push(plural(ask.changed, CHANGED_FILE));
    if (ask.ahead) parts.push(plural(ask.ahead, 'commit'));
    const what = parts.length ? parts.join(' and ') : 'work';
    const are = (ask.changed || 0) + (ask.ahead || 0) > 1 ? 'are' : 'is';
    return `It has ${what} that ${are} not in your folder. Quorvane commits the changed files on the branch ${branch} first, and keeps that branch, so nothing is lost. The copy's folder is deleted, also files git ignores there, like build output.`;
  }

  async function removeCopy(chat) {
    const v = viewOf(chat);
    if (answering(chat)) { note('Wait for the answer to finish, then remove the copy.', v); return; }
    const copy = chat.copy;
    if (!copy) return;
    try {
      let r = await S.copyRemove(copy.path, false);
      if (r && r.ask) {
        const yes = await S.confirm('Remove this copy?', removeQuestion(r.ask, copy.branch), 'Remove copy');
        if (!yes) return;
        r = await S.copyRemove(copy.path, true);
      }
      states.delete(chat.id);
      delete chat.copy;
      chat.folder = copy.main;
      if (isSaved(chat)) save();
      const shown = viewOf(chat);
      if (shown) {
        drawView(shown);
        note(r && r.kept
          ? `The copy is removed. Its work stays on the branch ${r.kept}. This chat now works in your folder.`
          : 'The copy is removed. This chat now works in your folder.', shown);
        ready(chat);
      }
      drawChats();
    } catch (e) {
      note(plain(e), v);
    }
  }

  // ---- The folder menu of a chat with a copy ---------------------------------

  function copyNote(v) {
    const copy = v.chat.copy;
    const out = document.createDocumentFragment();
    out.appendChild(make('p', 'about', `This chat works in its own copy of ${leaf(copy.main)}, on the branch ${copy.branch}. To work somewhere else, start a new chat. Right click this chat in the list to remove the copy.`));
    if (typeof window.commandsItem === 'function') {
      const extra = window.commandsItem(v);
      if (extra) out.appendChild(extra);
    }
    return out;
  }

  window.drawWhere = drawWhere;
  window.whereShows = whereShows;
  window.setWhere = setWhere;
  window.wantsCopy = wantsCopy;
  window.makeCopy = makeCopy;
  window.barOf = barOf;
  window.copyNote = copyNote;
  window.removeCopy = removeCopy;
  window.WHERE_WORD = WHERE_WORD;
})();
