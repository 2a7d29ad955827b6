// Self-update in the main window: the one question in the sidebar whether
// Quorvane may update itself, and the Updates page with the switch, the state
// of the last look, "Look now" and the notes of a ready version. Restarting
// stays the user's click on "Restart to update".
(function () {
  'use strict';

  const sh = window.__SHELL__;
  // The remote page has no command channel of its own, and a chat's own window no sidebar.
  if (!sh || !sh.core || typeof sh.core.invoke !== 'function' || ALONE) return;

  const NEWER_AFTER_READY_MS = 3500;
  const AUTO_ABOUT = 'On: Quorvane downloads a new version by itself. It never restarts by itself: you click Restart, or it is there the next time you open Quorvane.';

  let now = null;
  let ask = null;
  let shown = null;  // the page's parts while it is shown

  const call = window.shellCall;

  function said(record) {
    const r = record || {};
    switch (r.state) {
      case 'idle': return r.auto === true ? 'Quorvane looks for a new version when it opens and every 4 hours.' : 'Automatic updates are off.';
      case 'looking': return 'Looking for a new version';
      case 'getting': return `Getting Quorvane ${r.version}`;
      case 'none': return 'No update has been published yet.';
      case 'newest': return `You have the newest version, ${r.have}.`;
      case 'ready': return `Quorvane ${r.version} is ready. Click Restart to update.`;
      case 'placed': return 'A newer version is already in place. Click Restart to update.';
      case 'failed': return r.why || '';
      default: return '';
    }
  }

  function busyState(record) { return !!record && (record.state === 'looking' || record.state === 'getting'); }

  function dots() {
    const d = make('span', 'dots');
    for (let i = 0; i < 3; i++) d.appendChild(make('i'));
    return d;
  }

  // ---- The sidebar question -------------------------------------------------

  function drawAsk() {
    const wanted = !!now && now.here === true && now.auto === null;
    if (!wanted) {
      if (ask) ask.box.hidden = true;
      return;
    }
    if (!ask) {
      const box = make('div', 'upd-ask');
      const yes = make('button', 'upd-yes', 'Yes');
      const no = make('button', 'upd-no', 'No');
      yes.type = 'button';
      no.type = 'button';
      const line = make('small', 'upd-line', 'It downloads new versions by itself. You choose when to restart.');
      const row = make('div', 'upd-buttons');
      row.append(yes, no);
      box.append(make('b', '', 'Update Quorvane automatically?'), line, row);
      const choose = (on) => {
        yes.disabled = true;
        no.disabled = true;
        call('updates_auto', { on }).then(take, (e) => {
          yes.disabled = false;
          no.disabled = false;
          line.textContent = plain(e);
          line.classList.add('bad');
        });
      };
      yes.addEventListener('click', () => choose(true));
      no.addEventListener('click', () => choose(false));
      $('update').parentNode.insertBefore(box, $('update'));
      ask = { box };
    }
    ask.box.hidden = false;
  }

  // ---- The page ---------------------------------------------------------------

  function drawPage() {
    if (!shown || !shown.el.isConnected || !admin) {
      shown = null;
      return;
    }
    const r = now || {};
    const line = make('p', r.state === 'failed' ? 'upd-state bad' : 'upd-state');
    if (busyState(r)) line.appendChild(dots());
    line.appendChild(document.createTextNode(said(r)));
    shown.state.replaceWith(line);
    shown.state = line;
    shown.look.disabled = busyState(r);
    const flip = toggle('Automatic updates', AUTO_ABOUT, r.auto === true, (on) => {
      call('updates_auto', { on }).then(take, (e) => take(Object.assign({}, now, { state: 'failed', why: plain(e) })));
    });
    shown.flip.replaceWith(flip);
    shown.flip = flip;
    const notes = make('div', 'upd-notes');
    if (r.state === 'ready' && Array.isArray(r.notes) && r.notes.length) {
      const list = make('ul');
      for (const n of r.notes) list.appendChild(make('li', '', n));
      notes.append(make('h2', '', `New in ${r.version}`), list);
    }
    shown.notes.replaceWith(notes);
    shown.notes = notes;
  }

  function take(record) {
    if (!record || typeof record !== 'object') return;
    now = record;
    drawAsk();
    drawPage();
  }

  function openUpdates() {
    stopTalk();
    showAdmin((el) => {
      const page = make('div', 'page updates');
      el.appendChild(page);
      shown = null;
      call('updates_state').then((record) => {
        if (!page.isConnected) return;
        now = record;
        drawAsk();
        const look = make('button', 'upd-look', 'Look now');
        look.type = 'button';
        look.addEventListener('click', () => {
          look.disabled = true;
          call('updates_look').then(take, (e) => take(Object.assign({}, now, { state: 'failed', why: plain(e) })));
        });
        const host = record.host || 'its update server';
        shown = { el: page, state: make('p'), look, flip: make('div'), notes: make('div') };
        page.append(make('h1', '', 'Updates'), make('p', '', `This is Quorvane ${record.have}.`), shown.flip, shown.state, look,
          shown.notes, make('p', 'about upd-host', `Quorvane asks ${host} for the newest version number, and downloads from there only. It sends nothing about you or your chats.`));
        drawPage();
      }, (e) => {
        if (page.isConnected) page.replaceChildren(make('p', 'bad', plain(e)));
      });
    });
  }

  const pageButton = make('button', 'item');
  pageButton.id = 'updates';
  pageButton.type = 'button';
  pageButton.hidden = true;
  pageButton.textContent = 'Updates';
  pageButton.addEventListener('click', openUpdates);
  $('update').after(pageButton);

  sh.event.listen('updates', (e) => {
    take(e.payload);
    if (e.payload && e.payload.state === 'ready') setTimeout(lookNewer, NEWER_AFTER_READY_MS);
  });
  call('updates_state').then(take, () => {});
})();
