// Forks: a new chat with every message up to one message of another chat, to
// the same pick or to another company's model; the chat it came from never
// changes. A long fork gets a short summary of the earlier chat, made by a
// cheap model, which its first question carries instead of the whole chat.
(function () {
  'use strict';

  const LONG = 20000;
  const TITLE_CHARS = 92;
  const MESSAGE_CHARS = 12000;
  const SUMMARY_CHARS = 150000;
  const COMPANIES = ['claude', 'codex', 'gemini'];
  const SUMMARY_PICK = { kind: 'claude', model: 'claude-haiku-5-5', level: 'low', fast: false };
  const ASK_SUMMARY = 'Summarize this chat so another AI can carry on from its end. Keep every decision, fact, file name, number, open question and what the user asked for last. Plain short lines, at most 400 words. Only the summary.';
  const SUMMARY_HEAD = '[A summary of the earlier chat this one was forked from, made to save tokens:]';
  const BUTTON_TIP = 'A new chat with everything up to here. This chat stays as it is.';
  const FORK_HERE = 'Fork from here';

  // The summaries being made, by the fork's pane: the text so far and their end.
  const making = new Map();

  function sizeOf(messages) {
    let n = 0;
    for (const m of messages) {
      n += String((m && m.text) || '').length;
      for (const f of (m && m.files) || []) if (f && typeof f.text === 'string') n += f.text.length;
    }
    return n;
  }

  function holdsPrivate(chat) {
    if (chat.private || chat.folder || chat.from) return true;
    return (paneOf(chat).messages || []).some((m) => (m.files || []).some((f) => f && !f.image && typeof f.text === 'string'));
  }

  // The model the user last picked for that company, else its first; Fast off.
  function forkPick(company) {
    const g = groupOf(company);
    const models = (g && g.models) || [];
    if (!models.length) return null;
    const keptPick = (kept('picks', {}) || {})[company];
    const listed = keptPick && models.find((m) => m.id === keptPick.model);
    if (listed) return { kind: company, model: listed.id, level: usual(listed, keptPick.level), fast: false };
    return { kind: company, model: models[0].id, level: usual(models[0], 'high'), fast: false };
  }

  function chatOf(paneId) {
    return chats.find((c) => paneOf(c).id === paneId) || (all().find((v) => paneOf(v.chat).id === paneId) || {}).chat || null;
  }

  function settled(m) {
    delete m.status;
    delete m.since;
    delete m.gap;
    delete m.id;
    for (const c of m.changes || []) if (c && c.state === 'waiting') c.state = 'refused';
    for (const s of m.steps || []) {
      if (!s || s.done) continue;
      delete s.t0;
      s.done = true;
    }
    return m;
  }

  async function summarize(chat, pane, letters) {
    const side = `${pane.id}:fork-summary`;
    const kept = pane.messages;
    for (const m of kept) m.forked = true;
    const text = kept.map((m) => `${m.role === 'user' ? 'User' : m.who || 'Assistant'}: ${String(m.text || '').slice(0, MESSAGE_CHARS)}`)
      .join('\n\n').slice(-SUMMARY_CHARS);
    pane.forkSum = { state: 'making' };
    const job = { text: '' };
    making.set(side, job);
    job.done = (async () => {
      let end;
      try {
        end = await S.ask(side, SUMMARY_PICK, [{ role: 'user', text: `${ASK_SUMMARY}\n\n${text}`, files: [] }], false, null, 'ask');
      } catch (e) {
        end = { error: plain(e) };
      }
      const said = job.text.trim();
      pane.forkSum = !(end && end.error) && said ? { state: 'done', text: said, letters } : { state: 'failed' };
      making.delete(side);
      // Only tidies the summary's own pane away; the fork has what it needs.
      S.drop(side).catch(() => {});
      save();
    })();
    return job.done;
  }

  function forkChat(chat, last, company) {
    const pane = paneOf(chat);
    const v = viewOf(chat) || view;
    const messages = pane.messages || [];
    let count = last === undefined ? messages.length : Math.min(last + 1, messages.length);
    const j = busy[pane.id];
    if (j) {
      const writing = messages.indexOf(j.m);
      if (writing >= 0) count = Math.min(count, writing);
    }
    if (count <= 0) {
      note('There is nothing to fork yet.', v);
      return null;
    }
    let pick = copyOf(pane.pick);
    if (company) {
      pick = forkPick(company);
      if (!pick) {
        note(`${APPS[company] || company} has no models right now.`, v);
        return null;
      }
    }
    const fork = copyOf(Object.assign({}, chat, { panes: [] }));
    const forkPane = copyOf(Object.assign({}, pane, { messages: [] }));
    forkPane.messages = messages.slice(0, count).map((m) => settled(copyOf(m)));
    forkPane.id = uuid();
    forkPane.pick = pick;
    fork.panes = [forkPane];
    fork.id = uuid();
    fork.forkOf = chat.id;
    fork.title = `${(chat.title || 'New chat').slice(0, TITLE_CHARS)} (fork)`;
    if (holdsPrivate(chat)) fork.private = true;
    for (const k of ['from', 'pinned', 'more', 'want', 'loading']) delete fork[k];
    // A summary still being made belongs to the source's own pane.
    if (forkPane.forkSum && forkPane.forkSum.state === 'making') delete forkPane.forkSum;
    const at = chats.findIndex((c) => c.id === chat.id);
    if (at >= 0) chats.splice(at + 1, 0, fork);
    else chats.unshift(fork);
    const letters = sizeOf(forkPane.messages);
    if (letters > LONG) summarize(fork, forkPane, letters);
    save();
    show(fork, v);
    ready(fork);
    return fork;
  }

  function forkFrom(paneId, message, company) {
    const chat = chatOf(paneId);
    if (!chat) return null;
    const at = (paneOf(chat).messages || []).indexOf(message);
    if (at < 0) return null;
    return forkChat(chat, at, company);
  }

  // What the fork's question carries: its summary in place of the forked messages.
  async function forkSaid(pane, messages) {
    const job = making.get(`${pane.id}:fork-summary`);
    if (job) await job.done;
    const sum = pane.forkSum;
    const out = [];
    if (sum && sum.state === 'done') out.push({ role: 'user', text: `${SUMMARY_HEAD}\n${sum.text}`, files: [] });
    for (const m of messages) {
      if (sum && sum.state === 'done' && m.forked) continue;
      const copy = Object.assign({}, m);
      delete copy.forked;
      out.push(copy);
    }
    return out;
  }

  function forkButton(paneId, message) {
    const b = make('button', 'forkbtn', FORK_HERE);
    b.type = 'button';
    b.dataset.tip = BUTTON_TIP;
    b.addEventListener('click', (e) => {
      e.stopPropagation();
      forkFrom(paneId, message);
    });
    return b;
  }

  // The right-click menu on a message of an open chat, but not on the answer being written.
  document.addEventListener('contextmenu', (e) => {
    const el = e.target && e.target.closest && e.target.closest('.msg.m');
    if (!el) return;
    const v = all().find((x) => x.log.contains(el));
    if (!v) return;
    const pane = paneOf(v.chat);
    const messages = pane.messages || [];
    const message = messages[Array.prototype.indexOf.call(v.log.children, el)];
    if (!message || (busy[pane.id] && busy[pane.id].m === message)) return;
    e.preventDefault();
    const items = [];
    const selected = String(window.getSelection ? window.getSelection() : '');
    if (selected) {
      // A clipboard the browser refuses has no sentence of ours, and the selection stays for Ctrl+C.
      items.push({ text: 'Copy', key: 'Ctrl+C', run: () => { if (navigator.clipboard) navigator.clipboard.writeText(selected).catch(() => {}); } }, 'line');
    }
    items.push({ text: FORK_HERE, key: 'F', run: () => forkFrom(pane.id, message) }, 'line');
    for (const company of COMPANIES) {
      if (pane.pick && pane.pick.kind === company) continue;
      items.push({ text: `Fork to ${APPS[company]}`, run: () => forkFrom(pane.id, message, company) });
    }
    menuAt(e.clientX, e.clientY, items);
  });

  S.onReply((paneId, news) => {
    const job = making.get(paneId);
    if (job && news && typeof news.text === 'string') job.text += news.text;
  });

  window.forkChat = forkChat;
  window.forkFrom = forkFrom;
  window.forkSaid = forkSaid;
  window.forkButton = forkButton;
})();
