// Saved rules in the page: "/learn" and the "Remember this?" button under a
// correction ask the chat's model for one to three rules, shown on a card in
// the chat; nothing is saved until the user presses Save on a rule. The
// Rules page lists every saved rule to change or delete. Every text from a
// model or a file goes in as text.
(function () {
  'use strict';

  const RULE_MAX = 300;
  const RULES_KEPT = 3;
  const MESSAGES_READ = 12;
  const MESSAGE_CHARS = 4000;
  const TITLE_CHARS = 60;
  const FALLBACK_PICK = { kind: 'claude', model: 'claude-haiku-5-5', level: 'low', fast: false };
  const CORRECTION = /^\s*(no+\b|nope\b|nah\b|wrong\b|don'?t\b|do not\b|didn'?t i\b|stop\b|never\b|not like that\b|that'?s (not|wrong)\b|i (told|asked) you\b|i said\b|you (forgot|keep|missed|ignored)\b|why did you\b|please don'?t\b|again,? )|\b(i told you|i already (said|told)|how many times|like i said)\b/i;
  const ASK = 'Read the chat above and find what the user corrected or asked to be done differently. Write 1 to 3 short rules so that every AI model stops repeating that mistake in later chats. Plain words, one sentence each, under 25 words, written as an instruction. Only lasting preferences, not details of this one task. If nothing is worth keeping, answer []. Answer with only a JSON array of strings.';
  const EVERYWHERE_LINE = "Goes in: Quorvane's rules.md. Every chat in every folder gets it.";

  // Chats (by id) waiting for a card, and the text of each proposal so far (by pane id).
  const proposing = new Set();
  const heard = new Map();
  // The other tools' files of a folder, looked up once while the page runs.
  const whereFiles = new Map();

  function single(text) { return String(text || '').replace(/\s+/g, ' ').trim(); }

  function chatOfPane(pane) {
    for (const v of all()) if (paneOf(v.chat) === pane || paneOf(v.chat).id === pane.id) return v.chat;
    return chats.find((c) => paneOf(c).id === pane.id) || null;
  }

  function redraw(chat) { for (const v of all()) if (v.chat.id === chat.id) drawLog(v); }

  function keep(chat) {
    if (chats.some((c) => c.id === chat.id)) save();
  }

  function isCard(m) { return !!(m && m.learn); }

  function isCorrection(pane, m) {
    if (!m || m.role !== 'user' || m.slash || m.learn || !CORRECTION.test(m.text || '')) return false;
    const messages = pane.messages || [];
    const at = messages.indexOf(m);
    return messages.slice(0, at < 0 ? messages.length : at).some((x) => x && x.role === 'assistant' && x.text && !isCard(x));
  }

  // ---- The proposal --------------------------------------------------------

  function pickFor(chat) {
    const pane = paneOf(chat);
    if (pane.pick && pane.pick.kind !== 'auto') return { ...pane.pick };
    const used = (pane.messages || []).filter((m) => m && m.role === 'assistant' && m.used);
    if (used.length) return { ...used[used.length - 1].used, fast: false };
    return { ...FALLBACK_PICK };
  }

  function readable(messages) {
    return messages
      .filter((m) => m && !m.slash && !m.learn && (m.role === 'user' || m.text))
      .slice(-MESSAGES_READ)
      .map((m) => ({ role: m.role, text: String(m.text || '').slice(0, MESSAGE_CHARS), files: [], who: m.who }));
  }

  function question(remember, correction) {
    let text = 'The user typed /learn. ';
    if (remember) text += `They want this remembered: "${remember}". `;
    else if (correction) text += `They corrected you with: "${correction}". `;
    return text + ASK;
  }

  // The rules of a model's answer: the JSON list between its first "[" and its last "]".
  function rulesOf(text, remember) {
    let list = [];
    const from = text.indexOf('[');
    const to = text.lastIndexOf(']');
    if (from >= 0 && to > from) {
      try {
        const parsed = JSON.parse(text.slice(from, to + 1));
        if (Array.isArray(parsed)) list = parsed;
      } catch (e) {
        list = [];
      }
    }
    const rules = list
      .filter((x) => typeof x === 'string')
      .map((x) => x.replace(/\s+/g, ' ').replace(/^[-*•]\s*/, '').trim().slice(0, RULE_MAX))
      .filter(Boolean)
      .slice(0, RULES_KEPT);
    if (!rules.length && remember) rules.push(remember.slice(0, RULE_MAX));
    return rules;
  }

  // Asks the model on a pane of its own; the card shows thinking meanwhile.
  async function propose(chat, { upTo, remember, correction }) {
    const pane = paneOf(chat);
    const pick = pickFor(chat);
    const card = { role: 'assistant', id: uuid(), text: '', who: nameOf(pick), learn: { state: 'thinking', folder: chat.folder || null, who: nameOf(pick), rules: [] } };
    const messages = readable(upTo);
    messages.push({ role: 'user', text: question(remember, correction), files: [] });
    pane.messages.push(card);
    proposing.add(chat.id);
    redraw(chat);
    keep(chat);
    const asking = `${pane.id}:learn`;
    heard.set(asking, '');
    let end;
    try {
      end = await S.ask(asking, pick, messages, false, null, 'ask');
    } catch (e) {
      end = { error: plain(e) };
    }
    const text = heard.get(asking) || '';
    heard.delete(asking);
    // Only tidies the side pane away; the card has the answer already.
    S.drop(asking).catch(() => {});
    proposing.delete(chat.id);
    const learn = card.learn;
    if (end && end.error) {
      learn.state = 'error';
      learn.why = end.error;
    } else {
      const rules = rulesOf(text, remember);
      learn.rules = rules.map((r) => ({ text: r, where: learn.folder ? 'folder' : 'everywhere', state: 'open' }));
      learn.state = rules.length ? 'open' : 'none';
    }
    redraw(chat);
    keep(chat);
  }

  function waitNote(chat, v) {
    if (proposing.has(chat.id) || busy[paneOf(chat).id]) {
      note('Wait until the answer is finished.', v);
      return true;
    }
    return false;
  }

  function pinTo(v, message) {
    v.pin = message;
    drawView(v);
    const el = v.shownAs && v.shownAs.get(message);
    if (el) v.log.scrollTop = el.offsetTop - v.log.offsetTop;
  }

  // From "/learn" (with `text`), or from the "+" menu (without: the whole chat).
  function learn(v, options) {
    const chat = v.chat;
    if (waitNote(chat, v)) return undefined;
    const pane = paneOf(chat);
    const typed = options && typeof options.text === 'string' ? options.text.trim() : null;
    if (typed === null) return propose(chat, { upTo: (pane.messages || []).slice(), remember: '' });
    const remember = typed.replace(/^\/learn/i, '').trim();
    const before = (pane.messages || []).slice();
    const message = { role: 'user', text: typed, slash: 'learn', files: [], id: uuid() };
    pane.messages.push(message);
    v.text.value = '';
    v.files = [];
    drawFiles(v);
    grow(v);
    const at = chats.findIndex((c) => c.id === chat.id);
    if (at >= 0) chats.splice(at, 1);
    chats.unshift(chat);
    if (!chat.title) {
      chat.title = typed.replace(/\s+/g, ' ').trim().slice(0, TITLE_CHARS);
      if (window.Topbar) window.Topbar.sync();
    }
    drawChats();
    const asked = propose(chat, { upTo: before, remember });
    pinTo(v, message);
    return asked;
  }

  function fromCorrection(pane, m, v) {
    const chat = (v && v.chat) || chatOfPane(pane);
    if (!chat || waitNote(chat, v)) return;
    m.remembered = true;
    const messages = paneOf(chat).messages || [];
    const at = messages.indexOf(m);
    propose(chat, { upTo: messages.slice(0, at + 1), correction: m.text || '' });
  }

  function tryAgain(chat, card) {
    const messages = paneOf(chat).messages;
    const at = messages.indexOf(card);
    if (at >= 0) messages.splice(at, 1);
    const lastOne = messages[messages.length - 1];
    if (lastOne && lastOne.slash === 'learn') {
      const remember = String(lastOne.text || '').trim().replace(/^\/learn/i, '').trim();
      propose(chat, { upTo: messages.slice(0, messages.length - 1), remember });
    } else {
      propose(chat, { upTo: messages.slice(), remember: '' });
    }
  }

  // ---- The "Remember this?" button ----------------------------------------

  function rememberButton(pane, m, el, v) {
    if (!isCorrection(pane, m)) return;
    const row = make('div', 'remember');
    if (m.remembered) {
      row.appendChild(make('span', 'proposed', 'Rules proposed below'));
    } else {
      const b = make('button', 'rb', 'Remember this?');
      b.type = 'button';
      b.title = 'The AI writes a short rule from this correction. You check it before anything is saved.';
      b.addEventListener('click', () => fromCorrection(pane, m, v));
      row.appendChild(b);
    }
    el.appendChild(row);
  }

  // ---- The card ------------------------------------------------------------

  function shimmerLine() {
    const line = make('div', 'lph');
    line.style.animationDelay = `-${Date.now() % 1600}ms`;
    return line;
  }

  function filesOf(folder) {
    if (!whereFiles.has(folder)) whereFiles.set(folder, S.rulesWhere(folder).then((l) => (Array.isArray(l) ? l : []), () => []));
    return whereFiles.get(folder);
  }

  function goesIn(learnState, rule, line) {
    if (rule.state === 'saved') { line.textContent = 'Change or delete it on the Rules page.'; return; }
    if (rule.where !== 'folder' || !learnState.folder) { line.textContent = EVERYWHERE_LINE; return; }
    const place = `${leaf(learnState.folder)}/.quorvane/rules.md`;
    line.textContent = `Goes in: ${place}`;
    filesOf(learnState.folder).then((files) => {
      if (rule.where === 'folder' && rule.state === 'open') line.textContent = `Goes in: ${[place, ...files].join(', ')}`;
    });
  }

  function whereButtons(chat, learnState, rule, n) {
    const where = make('div', 'lwhich');
    where.setAttribute('role', 'group');
    where.setAttribute('aria-label', `Where rule ${n} goes`);
    for (const [value, label] of [['everywhere', 'Everywhere'], ['folder', 'This folder']]) {
      const b = make('button', rule.where === value ? 'lw on' : 'lw', label);
      b.type = 'button';
      b.setAttribute('aria-pressed', String(rule.where === value));
      if (value === 'folder' && !learnState.folder) {
        b.disabled = true;
        b.title = 'This chat has no folder';
      }
      b.addEventListener('click', () => {
        rule.where = value;
        redraw(chat);
        keep(chat);
      });
      where.appendChild(b);
    }
    return where;
  }

  // Where the rule goes, Save and Don't save. A refused save leaves the rule open to try again.
  function ruleControls(chat, learnState, rule, n, box) {
    const controls = make('div', 'lbtns');
    const where = whereButtons(chat, learnState, rule, n);
    const bad = make('span', 'bad');
    const saveButton = make('button', 'cb yes', 'Save');
    saveButton.type = 'button';
    const skip = make('button', 'cb', "Don't save");
    skip.type = 'button';
    saveButton.addEventListener('click', async () => {
      saveButton.disabled = true;
      skip.disabled = true;
      bad.textContent = '';
      const folder = rule.where === 'folder' ? learnState.folder : null;
      try {
        const places = await S.rulesAdd(box.value, folder);
        rule.saved = Array.isArray(places) ? places : [];
        rule.text = single(box.value);
        rule.state = 'saved';
        redraw(chat);
        keep(chat);
      } catch (e) {
        bad.textContent = plain(e);
        saveButton.disabled = false;
        skip.disabled = false;
      }
    });
    skip.addEventListener('click', () => {
      rule.state = 'skipped';
      redraw(chat);
      keep(chat);
    });
    controls.append(where, saveButton, skip, bad);
    return controls;
  }

  function ruleRow(chat, m, rule, n) {
    const learnState = m.learn;
    const row = make('div', `lrule ${rule.state}`);
    const box = make('textarea', 'ltext');
    box.rows = 2;
    box.maxLength = RULE_MAX;
    box.value = rule.text || '';
    box.setAttribute('aria-label', `Rule ${n}`);
    box.readOnly = rule.state !== 'open';
    box.addEventListener('input', () => { rule.text = box.value; keep(chat); });
    const line = make('div', 'lwhere');
    goesIn(learnState, rule, line);
    row.append(box, line);
    if (rule.state !== 'open') {
      const decided = rule.state === 'saved'
        ? make('div', 'ldone saved', `Saved in ${(rule.saved || []).join(', ')}`)
        : make('div', 'ldone', 'Not saved');
      row.appendChild(decided);
      return row;
    }
    row.appendChild(ruleControls(chat, learnState, rule, n, box));
    return row;
  }

  function learnCard(pane, m, v) {
    const chat = (v && v.chat) || chatOfPane(pane);
    const learnState = m.learn;
    if (learnState.state === 'thinking' && chat && !proposing.has(chat.id)) {
      learnState.state = 'error';
      learnState.why = 'Stopped';
      keep(chat);
    }
    const el = make('article', 'msg ai m lcard');
    el.dataset.id = m.id || '';
    el.appendChild(make('div', 'who', learnState.who ? `${learnState.who} · Rules to remember` : 'Rules to remember'));
    const box = make('div', 'lbox');
    box.appendChild(make('div', 'lhead', learnState.state === 'thinking' ? 'Reading your corrections' : 'Save the ones you want. Every chat, with every company, gets them.'));
    if (learnState.state === 'thinking') {
      box.append(shimmerLine(), shimmerLine());
    } else if (learnState.state === 'error') {
      const bad = make('div', 'bad', learnState.why || '');
      const again = make('button', 'cb', 'Try again');
      again.type = 'button';
      again.addEventListener('click', () => { if (chat && !waitNote(chat, v)) tryAgain(chat, m); });
      bad.append(make('br'), again);
      box.appendChild(bad);
    } else if (learnState.state === 'none') {
      box.appendChild(make('p', 'lnone', 'Nothing in this chat looks worth keeping as a rule. Type /learn and what to remember to make one yourself.'));
    } else {
      (learnState.rules || []).forEach((rule, i) => { if (rule) box.appendChild(ruleRow(chat, m, rule, i + 1)); });
    }
    el.appendChild(box);
    return el;
  }

  // ---- The Rules page ------------------------------------------------------

  function listedRule(rule, folder, again) {
    const row = make('div', 'rrow');
    const field = make('input', 'rfield');
    field.type = 'text';
    field.value = rule;
    field.maxLength = RULE_MAX;
    field.setAttribute('aria-label', 'Rule');
    const saveButton = make('button', 'cb', 'Save');
    saveButton.type = 'button';
    saveButton.disabled = true;
    const remove = make('button', 'cb', 'Delete');
    remove.type = 'button';
    const bad = make('div', 'bad');
    field.addEventListener('input', () => { saveButton.disabled = !field.value.trim() || field.value === rule; });
    saveButton.addEventListener('click', async () => {
      saveButton.disabled = true;
      try {
        await S.rulesChange(rule, field.value, folder);
        again();
      } catch (e) {
        bad.textContent = plain(e);
      }
    });
    remove.addEventListener('click', async () => {
      const detail = folder ? "Quorvane takes it out of this folder's rule files. Chats stop getting it." : 'Chats stop getting it.';
      if (!(await S.confirm('Delete this rule?', detail, 'Delete'))) return;
      try {
        await S.rulesChange(rule, null, folder);
        again();
      } catch (e) {
        bad.textContent = plain(e);
      }
    });
    row.append(field, saveButton, remove, bad);
    return row;
  }

  function ruleList(rules, folder, again) {
    const list = make('div', 'rlist');
    if (!rules.length) list.appendChild(make('p', 'about', 'None yet.'));
    for (const rule of rules) list.appendChild(listedRule(rule, folder, again));
    return list;
  }

  function addRow(max, again) {
    const row = make('div', 'radd');
    const field = make('input', 'rfield');
    field.type = 'text';
    field.placeholder = 'Add a rule for every chat';
    field.maxLength = max;
    field.setAttribute('aria-label', 'New rule for every chat');
    const add = make('button', 'cb yes', 'Add');
    add.type = 'button';
    const bad = make('div', 'bad');
    const go = async () => {
      if (!field.value.trim() || add.disabled) return;
      add.disabled = true;
      bad.textContent = '';
      try {
        await S.rulesAdd(field.value, null);
        again();
      } catch (e) {
        bad.textContent = plain(e);
        add.disabled = false;
      }
    };
    add.addEventListener('click', go);
    field.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); go(); } });
    row.append(field, add, bad);
    return row;
  }

  function rulesPage(adminEl) {
    if (typeof stopTalk === 'function') stopTalk();
    const el = adminEl.appendChild(make('div', 'page rules'));
    const again = () => { el.remove(); rulesPage(adminEl); };
    el.append(make('h1', '', 'Rules'), make('p', 'about', 'Every chat, with every company, gets these at the end of its instructions. Type /learn in a chat, or press Remember this? under a correction, to add one.'));
    const body = make('div', 'rbody');
    for (let i = 0; i < 3; i += 1) body.appendChild(make('div', 'ph'));
    el.appendChild(body);
    S.rulesList().then((r) => {
      const parts = [make('p', 'about', `They add about ${r.tokens} tokens to each message, out of at most ${r.budget}. Folder rules add more in that folder.`)];
      parts.push(make('h2', '', 'Everywhere'), make('p', 'about', "Saved in rules.md in Quorvane's own folder."));
      parts.push(ruleList(r.everywhere || [], null, again), addRow(r.max || RULE_MAX, again));
      const folders = Array.isArray(r.folders) ? r.folders : [];
      for (const f of folders) {
        const files = Array.isArray(f.files) ? f.files : [];
        parts.push(make('h2', '', `Folder: ${leaf(f.folder)}`));
        parts.push(make('p', 'about', `${f.folder}. Saved in .quorvane/rules.md${files.length ? `, and under "Rules saved by Quorvane" in ${files.join(', ')}` : ''}.`));
        parts.push(ruleList(f.rules || [], f.folder, again));
      }
      if (!folders.length) parts.push(make('p', 'about', 'No folder has its own rules yet. On a /learn card, pick This folder.'));
      body.replaceChildren(...parts);
    }, (e) => {
      body.replaceChildren(make('p', 'bad', plain(e)));
    });
  }

  if (S) {
    S.onReply((pane, news) => {
      if (!heard.has(pane) || !news || typeof news.text !== 'string') return;
      heard.set(pane, heard.get(pane) + news.text);
    });
  }

  window.learn = learn;
  window.learnCard = learnCard;
  window.rememberButton = rememberButton;
  window.Pages = Object.assign(window.Pages || {}, { rules: rulesPage });
})();
