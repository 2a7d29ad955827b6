// The life of one answer in the page: what Send does with the box, which
// messages go to the backend, how the streamed news of `reply` is merged into
// the answer being written and how the final record ends it. It loads after
// every feature script, so it also adds the features' entries to the box.
(function () {
  'use strict';

  const CLOCK_MS = 1000;
  const NEWS_REDRAW_MS = 40;
  const STEP_LIMIT = 200;
  const STEP_TEXT_LIMIT = 8000;
  const TITLE_CHARS = 60;
  const PERSONA_PICK = { kind: 'claude', model: 'claude-haiku-5-5', level: 'low', fast: false };
  const NO_ANSWER = 'No answer came back';
  // Nothing can be sent from, or done with, a chat whose messages are not in yet.
  const STILL_OPENING = 'The chat is still opening.';

  // Every copy of the chat that holds this pane: the list's and the views'.
  function redrawAnswer(chat) {
    for (const v of viewsOf(chat)) {
      const place = scrollPlace(v);
      drawLog(v);
      drawGo(v);
      v.log.scrollTop = place.end ? v.log.scrollHeight : place.top;
    }
  }

  function cardWaits(m) { return (m.changes || []).some((c) => c && c.state === 'waiting'); }

  function titleOf(text) { return text.replace(/\s+/g, ' ').trim().slice(0, TITLE_CHARS); }

  // ---- Sending -------------------------------------------------------------

  function askIn(v) {
    if (talk && talk.v === v) {
      return stopTalk().then(() => (v.text.value.trim() ? askIn(v) : undefined));
    }
    const chat = v.chat;
    const text = v.text.value.trim();
    if (!text || anyBusy(v)) return undefined;
    const goal = /^\/goal(\s|$)/i.exec(text);
    if (goal && typeof window.startGoal === 'function') return window.startGoal(v, text.length > 5 ? text.slice(6).trim() : '');
    const team = /^\/team\s+(\S[\s\S]*)$/i.exec(text);
    if (team && typeof window.startTeam === 'function') return window.startTeam(v, team[1]);
    if (chat.loading) { note(STILL_OPENING, v); return undefined; }
    if (/^\/learn(\s|$)/i.test(text) && typeof window.learn === 'function') return window.learn(v, { text });
    if (typeof window.wantsCopy === 'function' && window.wantsCopy(chat)) {
      return window.makeCopy(v, text).then((made) => (made && v.chat === chat ? askIn(v) : undefined));
    }
    // The first message of a new chat goes on a model the agent lists: it
    // waits in the box until the list has come, failed or taken too long.
    if (typeof window.waitsForModels === 'function' && window.waitsForModels(paneOf(chat).pick)) {
      if (v.waitsForModels) return undefined;
      v.waitsForModels = true;
      window.drawGo(v);
      return window.modelsArrive().then(() => {
        v.waitsForModels = false;
        window.drawGo(v);
        return v.chat === chat ? askIn(v) : undefined;
      });
    }
    delete chat.more;
    delete chat.want;
    const at = chats.findIndex((c) => c.id === chat.id);
    if (at >= 0) chats.splice(at, 1);
    chats.unshift(chat);
    if (!chat.title) {
      chat.title = titleOf(text);
      if (window.Topbar) window.Topbar.sync();
    }
    paneOf(chat).messages.push({ role: 'user', text, files: v.files.slice(), id: uuid() });
    v.text.value = '';
    v.files = [];
    drawFiles(v);
    grow(v);
    save();
    return window.answer(chat);
  }

  // The text a model gets for an answer with change cards, so that a model
  // that joins later knows what was changed, refused or undone.
  function withCards(m) {
    const cards = (m.changes || []).filter(Boolean);
    if (!cards.length) return m.text || '';
    const told = cards.map((c) => {
      const how = c.state === 'done' ? ' saved' : c.state === 'undone' ? ' undone by the user' : ' not done';
      return `${c.file} (${c.act}${how})`;
    });
    return `${m.text || ''}\n\n[File changes in this answer: ${told.join(', ')}]`;
  }

  function toSend(pane) {
    const out = [];
    for (const m of pane.messages || []) {
      if (!m || m.slash || m.learn) continue;
      const cards = (m.changes || []).length > 0;
      // A fork's summary stands for the messages it marked.
      const forked = pane.forkSum && m.forked ? { forked: true } : {};
      if (m.role === 'user') {
        out.push({ role: 'user', text: m.text || '', files: m.files || [], who: m.who, made: m.made, ...forked });
      } else if (cards || ((m.text || (m.made || []).length) && !m.error)) {
        out.push({ role: m.role, text: withCards(m), files: m.files || [], who: m.who, made: m.made, ...forked });
      }
    }
    if (Array.isArray(pane.undone) && pane.undone.length && out.length) {
      const lastOne = out[out.length - 1];
      lastOne.text += `\n\n[The user pressed Undo on your change to: ${pane.undone.join(', ')}. Read the file again before you use it.]`;
      delete pane.undone;
    }
    return out;
  }

  async function answer(chat, useKey, quiet) {
    const pane = paneOf(chat);
    if (busy[pane.id]) return undefined;
    let messages = toSend(pane);
    const lastMessage = pane.messages[pane.messages.length - 1];
    const m = { role: 'assistant', text: '', who: nameOf(pane.pick), status: 'Thinking', since: Date.now(), id: uuid() };
    pane.messages.push(m);
    const j = { pane: pane.id, m, t0: Date.now(), pin: lastMessage && lastMessage.role === 'user' ? lastMessage : m, extra: 0, tok: 0, wait: null, off: false };
    busy[pane.id] = j;
    for (const v of viewsOf(chat)) {
      const held = v.pin === j.pin || !quiet;
      v.pin = j.pin;
      drawView(v);
      if (held) scrollToPin(v, pane, j.pin);
    }
    drawChats();
    j.clock = setInterval(() => { if (!cardWaits(m)) redrawAnswer(chat); }, CLOCK_MS);
    const folder = chat.folder || null;
    let end;
    try {
      if (pane.forkSum && typeof window.forkSaid === 'function') messages = await window.forkSaid(pane, messages);
      let pick = pane.pick;
      if (pick.kind === 'auto' && typeof window.pemmoOn === 'function' && window.pemmoOn(chat)) pick = copyOf(PERSONA_PICK);
      if (pick.kind === 'auto') {
        m.status = 'Picking a model';
        redrawAnswer(chat);
        const chosen = await S.choose(messages, folder);
        pick = { kind: chosen.kind, model: chosen.model, level: chosen.level, fast: false };
        m.who = nameOf(pick);
        if (chosen.why) m.why = chosen.why;
        m.status = 'Thinking';
      }
      m.level = pick.level;
      m.used = pick;
      if (pane.pick.kind === 'auto') { redrawAnswer(chat); drawChats(); }
      if (!j.off && window.Projects && typeof window.Projects.tell === 'function') await window.Projects.tell(chat);
      end = j.off ? { error: 'Stopped' } : await S.ask(pane.id, pick, messages, !!useKey, folder, chat.approve || 'ask');
    } catch (e) {
      end = { error: plain(e) };
    }
    finish(chat, j, end || {});
    return undefined;
  }

  function scrollToPin(v, pane, pin) {
    const at = pane.messages.indexOf(pin);
    const els = v.log.querySelectorAll('.msg');
    const el = els[at];
    if (el) v.log.scrollTop = el.offsetTop - v.log.offsetTop;
  }

  // `none` is the error of an answer that brought nothing back, when not the usual one.
  function finish(chat, j, end, none) {
    const m = j.m;
    clearInterval(j.clock);
    clearTimeout(j.wait);
    if (busy[j.pane] === j) delete busy[j.pane];
    for (const c of m.changes || []) if (c && c.state === 'waiting') c.state = 'refused';
    const now = Date.now();
    for (const s of m.steps || []) {
      if (s.done && s.t0 === undefined) continue;
      if (s.t0 !== undefined) s.ms = now - s.t0;
      delete s.t0;
      s.done = true;
    }
    delete m.status;
    delete m.since;
    delete m.gap;
    m.secs = Math.max(1, Math.floor((now - j.t0) / 1000));
    for (const [k, value] of Object.entries(end || {})) m[k] = value;
    if (!m.text && !m.error && !(m.changes || []).length && !(m.made || []).length) m.error = none || NO_ANSWER;
    redrawAnswer(chat);
    drawChats();
    save();
  }

  // Stop before the question went out ends the answer without asking.
  function stopPane(p, v) {
    const j = busy[p];
    if (!j) return undefined;
    j.off = true;
    j.stopped = true;
    // A Stop that did not get through leaves the answer running, so it says why and draws on.
    return S.stop(p).catch((e) => {
      j.stopped = false;
      note(plain(e), v || all().find((x) => paneOf(x.chat).id === p));
    });
  }

  function stopAnswers(v) {
    if (typeof window.stopGoal === 'function' && v) window.stopGoal(v);
    const panes = v ? [paneOf(v.chat).id] : Object.keys(busy);
    return Promise.all(panes.map((p) => stopPane(p, v)));
  }

  // ---- Merging news --------------------------------------------------------

  function mergeStep(m, value) {
    const steps = (m.steps ||= []);
    let step = steps.find((s) => s.id === value.id);
    if (!step) {
      if (!value.kind || steps.length >= STEP_LIMIT) return;
      step = { id: value.id, text: '', t0: Date.now() };
      steps.push(step);
    }
    for (const [k, v] of Object.entries(value)) {
      if (k === 'more' || v === null || v === undefined || v === '') continue;
      if (Array.isArray(v) && !v.length) continue;
      step[k] = v;
    }
    if (value.more) step.text = `${step.text || ''}${value.more}`;
    if (step.text && step.text.length > STEP_TEXT_LIMIT) step.text = step.text.slice(0, STEP_TEXT_LIMIT);
    if (step.done && step.t0 !== undefined) {
      step.ms = Date.now() - step.t0;
      delete step.t0;
    }
  }

  // The shown count runs on from the text between the backend's own counts.
  function countTokens(j, news) {
    if (typeof news.text === 'string') j.extra += news.text.length / 4;
    if (news.step && typeof news.step.more === 'string') j.extra += news.step.more.length / 4;
    if (typeof news.tokens === 'number') {
      j.tok = Math.round(Math.max(news.tokens, j.tok + j.extra));
      j.extra = 0;
    }
  }

  // Who answers, and the lines above the answer's text.
  function mergeLabels(m, chat, paneId, news) {
    if (Object.prototype.hasOwnProperty.call(news, 'who')) {
      const used = m.used || paneOf(chat).pick;
      m.who = news.who || nameOf(used);
      m.level = news.who && news.who !== nameOf(used) ? null : used && used.level;
    }
    if (news.plan !== undefined) m.plan = news.plan;
    if (news.note !== undefined) m.note = news.note;
    if (news.ctx && typeof news.ctx === 'object' && typeof window.ctxLine === 'function') {
      const line = window.ctxLine(paneId, news.ctx);
      if (line) m.ctx = line;
    } else if (typeof news.ctx === 'string' && news.ctx) {
      m.ctx = news.ctx;
    }
  }

  // Text after a status or a step starts a new paragraph.
  function mergeWriting(m, j, news) {
    if (typeof news.status === 'string') {
      if (news.status !== m.status) m.since = Date.now();
      m.status = news.status;
      j.para = true;
    }
    if (news.step && typeof news.step === 'object') {
      mergeStep(m, news.step);
      j.para = true;
    }
    if (typeof news.text === 'string' && news.text) {
      if (j.para && m.text && !m.text.endsWith('\n')) m.text += `\n\n${news.text.replace(/^\s+/, '')}`;
      else m.text += news.text;
      j.para = false;
      if (m.first === undefined) m.first = Date.now() - j.t0;
      delete m.status;
    }
  }

  function mergeCard(m, j, change) {
    const card = { ...change };
    const diffs = (window.shownDiffs ||= {});
    if (Array.isArray(card.diff)) diffs[card.id] = card.diff;
    delete card.diff;
    const cards = (m.changes ||= []);
    const at = cards.findIndex((c) => c.id === card.id);
    if (at >= 0) cards[at] = { ...cards[at], ...card };
    // A waiting card without its lines asks for them itself, and its yes
    // stays disabled until they show.
    else cards.push(card);
    m.status = 'Working';
    j.para = true;
  }

  // After Stop only what was paid for still counts; nothing more is drawn into the answer.
  function paidPart(news) {
    const kept = {};
    if (news.paid) kept.paid = true;
    if (news.usage && typeof news.usage === 'object') kept.usage = news.usage;
    return kept;
  }

  function merge(paneId, news) {
    const j = busy[paneId];
    if (!j || !news || typeof news !== 'object') return;
    const chat = chatOfPane(paneId);
    if (!chat) return;
    if (j.stopped) news = paidPart(news);
    const m = j.m;
    countTokens(j, news);
    mergeLabels(m, chat, paneId, news);
    mergeWriting(m, j, news);
    if (news.tool !== undefined && typeof window.workPanel === 'function') window.workPanel(chat, news.tool);
    if (news.made && news.made.path) {
      const made = (m.made ||= []);
      if (!made.some((x) => x.path === news.made.path)) made.push({ path: news.made.path, name: news.made.name });
    }
    // A card shows at once; anything else waits for the next redraw.
    const now = !!(news.change && news.change.id);
    if (now) mergeCard(m, j, news.change);
    if (news.paid) m.paid = true;
    if (news.usage && typeof news.usage === 'object') {
      if (typeof news.usage.out === 'number') { m.tokens = news.usage.out; j.tok = news.usage.out; j.extra = 0; }
      if (typeof news.usage.usd === 'number') m.usd = news.usage.usd;
    }
    if (now) {
      clearTimeout(j.wait);
      j.wait = null;
      redrawAnswer(chat);
    } else if (!cardWaits(m) && !j.wait) {
      j.wait = setTimeout(() => { j.wait = null; redrawAnswer(chat); }, NEWS_REDRAW_MS);
    }
  }

  // A step the page itself puts into the running answer of a pane; false when none runs.
  function addStep(paneId, step) {
    const j = busy[paneId];
    const chat = j && chatOfPane(paneId);
    if (!chat || !step || !step.kind) return false;
    mergeStep(j.m, step);
    j.para = true;
    redrawAnswer(chat);
    return true;
  }

  // A failed answer that changed files keeps its cards and Undo; any other is replaced.
  function again(paneId, message, useKey) {
    if (busy[paneId]) return undefined;
    const chat = chatOfPane(paneId);
    if (!chat) return undefined;
    const pane = paneOf(chat);
    if ((message.changes || []).length) {
      delete message.error;
      delete message.canPay;
    } else {
      const at = pane.messages.indexOf(message);
      if (at >= 0) pane.messages.splice(at, 1);
    }
    const before = pane.pick;
    if (useKey && message.used) pane.pick = { ...message.used, fast: false };
    // `answer` reads the pick before its first wait, so it can go back at once.
    const asked = window.answer(chat, useKey);
    pane.pick = before;
    return asked;
  }

  // The tokens to show while an answer is written.
  function shownTokens(j) { return Math.max(j.m.tokens || 0, Math.round(j.tok + j.extra)); }

  window.askIn = askIn;
  window.answer = answer;
  window.again = again;
  window.mergeNews = merge;
  window.addStep = addStep;
  window.finishAnswer = finish;
  window.shownTokens = shownTokens;
  window.NO_ANSWER = NO_ANSWER;
  window.STILL_OPENING = STILL_OPENING;
  // The live mirror draws, pins and stops the answers it follows as this script does its own.
  window.redrawAnswer = redrawAnswer;
  window.cardWaits = cardWaits;
  window.scrollToPin = scrollToPin;
  window.stopPane = stopPane;
  stopAll = stopAnswers; // eslint-disable-line no-global-assign
  S.onReply(merge);

  // ---- The features' entries in the box ------------------------------------

  if (window.Composer) {
    if (typeof window.approveMenu === 'function' && typeof window.approveName === 'function') {
      Composer.add({
        id: 'approve', section: 'mode', slash: 'approvals', label: 'Approvals', icon: 'shield',
        about: (chat) => window.approveName(chat), row: (chat) => window.approveName(chat),
        run: (chat, v, anchor) => window.approveMenu(v, anchor),
      });
    }
    if (typeof window.learn === 'function') {
      Composer.add({
        id: 'learn', section: 'chat', slash: 'learn', label: 'Learn from this chat', about: 'Turn a correction into a saved rule',
        icon: 'skill', fill: true,
        // From the menu there is nothing typed to remember: the whole chat is read.
        run: (chat, v) => window.learn(v, {}),
      });
    }
    if (typeof window.showSkills === 'function' && window.__SHELL__) {
      Composer.add({
        id: 'plugins', section: 'plugins', slash: false, label: 'Skills and plugins', about: 'Turn skills and MCP servers on or off',
        icon: 'plug', run: () => window.showSkills(false),
      });
    }
    if (typeof window.openGoal === 'function') {
      Composer.add({
        id: 'goal', section: 'goal', slash: 'goal', label: 'Goal', about: 'Keep working until a check says it is done', icon: 'target',
        chip: (chat) => (window.goalRuns(chat) && chat.goal ? `Goal: ${chat.goal.text.slice(0, 40)}` : ''),
        off: (chat, v) => { window.stopGoal(chat); stopAnswers(v); },
        run: (chat, v, anchor) => window.openGoal(v, anchor),
      });
    }
    if (typeof window.whereShows === 'function') {
      Composer.add({
        id: 'copy', section: 'copy', slash: 'copy', label: (chat) => (chat.where === 'copy' ? window.WHERE_WORD.copy : window.WHERE_WORD.local),
        about: 'Work in a separate copy of the folder (git worktree)', icon: 'copy',
        when: (chat, v) => window.whereShows(v),
        on: (chat) => chat.where === 'copy',
        chip: (chat) => (chat.where === 'copy' && !chat.copy ? window.WHERE_WORD.copy : ''),
        run: (chat, v) => window.setWhere(v, chat.where === 'copy' ? 'local' : 'copy'),
      });
    }
    Composer.redraw();
  }
})();
