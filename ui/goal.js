// Goals: one chat keeps working on one goal, turn after turn, until a check
// says it is met. After each answer either a named command of the folder
// runs (asked for and allowed like any command the AI runs) or the model
// answers YES or NO in one line. The loop runs in the page; the backend
// answers the turns and runs the command check.
(function () {
  'use strict';

  const DEFAULT_TURNS = 10;
  const MOST_TURNS = 50;
  const TURNS_LABEL = 'Most turns';
  const REDRAW_MS = 400;
  const CHECK_CLOCK_MS = 1000;
  const TITLE_CHARS = 60;
  const CHIP_CHARS = 40;
  const REASON_CHARS = 400;
  const OUTPUT_LINES = 30;

  const runs = new Map(); // chat id -> { off }
  let redrawTimer = null;

  function chatOf(x) { return x && x.chat ? x.chat : x; }
  function viewsOf(chat) { return all().filter((v) => v.chat.id === chat.id); }
  function goalRuns(x) { const chat = chatOf(x); return !!chat && runs.has(chat.id); }

  function turnsOf(value) {
    let n = Math.round(Number(value));
    if (!Number.isFinite(n) || !n) n = DEFAULT_TURNS;
    return Math.min(MOST_TURNS, Math.max(1, n));
  }

  function cardWaits(m) { return !!m && (m.changes || []).some((c) => c && c.state === 'waiting'); }

  // What the bar shows: a goal the page does not run now cannot be working.
  function shownState(chat) {
    const g = chat.goal;
    if (!g) return null;
    const running = goalRuns(chat);
    if (!running && (g.state === 'working' || g.state === 'checking')) return 'stopped';
    const ms = paneOf(chat).messages || [];
    if (running && cardWaits(ms[ms.length - 1])) return 'waiting';
    return g.state;
  }

  // ---- The verdict of the AI check ----------------------------------------

  function verdictOf(text) {
    const whole = String(text || '').trim();
    for (const raw of whole.split('\n')) {
      const line = raw.replace(/[*_`#>]/g, '').trim();
      const word = /^(yes|no)\b/i.exec(line);
      if (!word) continue;
      const met = word[1].toLowerCase() === 'yes';
      const why = line.slice(word[0].length).replace(/^[\s:.,\-–—]+/, '').slice(0, REASON_CHARS);
      return { met, why: why || (met ? 'the AI says it is done' : 'the AI did not say it is done') };
    }
    return { met: false, why: whole.slice(0, REASON_CHARS) || 'the AI did not say it is done' };
  }

  // ---- Starting --------------------------------------------------------------

  function startText(g) {
    const lines = [`Goal: ${g.text}`];
    if (g.check.command) lines.push(`Quorvane checks it by running ${g.check.command}. It is met when that ends with no error.`);
    else if (g.check.words) lines.push(`How it is checked: ${g.check.words}`);
    else lines.push('It is checked with real evidence after each answer.');
    lines.push(`Work on this until it is done. After each answer Quorvane checks the goal, and you get another turn if it is not met, at most ${g.max} turns. Do real work each turn. End with one short line on what is left.`);
    return lines.join('\n');
  }

  function refuse(v, why) {
    note(why, v);
    return { ok: false, why };
  }

  function startGoal(v, options) {
    if (typeof options === 'string') {
      if (!options.trim()) { openGoal(v); return { ok: false, why: '' }; }
      options = { text: options };
    }
    const chat = v.chat;
    const text = String(options.text || '').trim();
    if (!text) return refuse(v, 'Write the goal first.');
    if (anyBusy(v) || goalRuns(chat)) return refuse(v, 'Wait for the answer to finish, or press Stop.');
    if (chat.loading) return refuse(v, window.STILL_OPENING);
    if (options.command && !chat.folder) return refuse(v, 'A check command needs a folder.');
    const check = options.command ? { command: options.command } : { words: String(options.words || '').trim() };
    const g = { text, check, max: turnsOf(options.max), turn: 0, state: 'working' };
    chat.goal = g;
    delete chat.more;
    delete chat.want;
    const at = chats.findIndex((c) => c.id === chat.id);
    if (at >= 0) chats.splice(at, 1);
    chats.unshift(chat);
    if (!chat.title) {
      chat.title = `Goal: ${text}`.replace(/\s+/g, ' ').trim().slice(0, TITLE_CHARS);
      if (window.Topbar) window.Topbar.sync();
    }
    paneOf(chat).messages.push({ role: 'user', text: startText(g), files: v.files.slice(), goal: 'start', id: uuid() });
    v.files = [];
    drawFiles(v);
    const typed = v.text.value.trim();
    if (/^\/goal(\s|$)/i.test(typed) || typed === text) v.text.value = '';
    grow(v);
    save();
    run(chat);
    return { ok: true };
  }

  function stopGoal(x) {
    const chat = chatOf(x);
    const r = chat && runs.get(chat.id);
    if (r) r.off = true;
  }

  // ---- The turns ---------------------------------------------------------------

  function lastAnswer(chat, from) {
    const ms = paneOf(chat).messages;
    for (let i = ms.length - 1; i >= from; i -= 1) if (ms[i].role === 'assistant') return ms[i];
    return null;
  }

  async function aiCheck(chat, g) {
    let question = `Goal check, short answer. Is this goal fully met now: "${g.text}"?`;
    if (g.check.words) question += ` Check: ${g.check.words}.`;
    question += ' Use real evidence from this chat or the files. Change nothing. Reply with one line only: YES: <the evidence> or NO: <what is left>.';
    const pane = paneOf(chat);
    pane.messages.push({ role: 'user', text: question, files: [], goal: 'check', id: uuid() });
    const from = pane.messages.length;
    const asked = window.answer(chat, false, true);
    const m = pane.messages[from];
    if (m && m.role === 'assistant') m.goal = 'check';
    await asked;
    const got = lastAnswer(chat, from);
    if (!got) return { error: window.NO_ANSWER };
    if (got.error) return { error: got.error };
    return verdictOf(got.text);
  }

  async function commandCheck(chat, g, r) {
    const name = g.check.command;
    const pane = paneOf(chat);
    const m = { role: 'assistant', who: 'Goal check', goal: 'check', text: '', status: `Running ${name}`, since: Date.now(), id: uuid() };
    pane.messages.push(m);
    const j = { pane: pane.id, m, t0: Date.now(), pin: m, extra: 0, tok: 0, wait: null, off: false };
    busy[pane.id] = j;
    for (const v of viewsOf(chat)) drawView(v);
    j.clock = setInterval(() => { if (!cardWaits(m)) for (const v of viewsOf(chat)) { drawLog(v); drawGo(v); } }, CHECK_CLOCK_MS);
    let got;
    try {
      got = r.off ? { error: 'Stopped' } : await S.goalCheck(pane.id, chat.folder, name);
    } catch (e) {
      got = { error: plain(e) };
    }
    let verdict;
    let end;
    if (got.error) {
      end = { error: got.error };
      verdict = { error: got.error };
    } else if (got.refused) {
      end = { text: `You did not allow ${name}, so the goal cannot be checked.` };
      verdict = { error: `you did not allow ${name}` };
    } else if (got.code === 0) {
      end = { text: `${name} passed.` };
      verdict = { met: true, why: `${name} passed (exit code 0)` };
    } else {
      const said = `${name} failed with exit code ${got.code}.`;
      const out = String(got.out || '').trim();
      end = { text: said };
      verdict = { met: false, why: out ? `${said}\nThe end of its output:\n${out.split('\n').slice(-OUTPUT_LINES).join('\n')}` : said };
    }
    window.finishAnswer(chat, j, end);
    return verdict;
  }

  async function run(chat) {
    const g = chat.goal;
    const r = { off: false };
    runs.set(chat.id, r);
    delete g.why;
    clearInterval(redrawTimer);
    redrawTimer = setInterval(drawGoals, REDRAW_MS);
    if (window.Composer) window.Composer.redraw();
    const pane = paneOf(chat);
    try {
      for (;;) {
        g.turn += 1;
        g.state = 'working';
        drawGoals();
        const from = pane.messages.length;
        await window.answer(chat, false, g.turn > 1);
        const m = lastAnswer(chat, from);
        if (r.off || !m || m.error) {
          g.state = 'stopped';
          if (r.off) delete g.why;
          else g.why = m ? m.error : window.NO_ANSWER;
          break;
        }
        g.state = 'checking';
        drawGoals();
        const verdict = g.check.command ? await commandCheck(chat, g, r) : await aiCheck(chat, g);
        if (r.off || verdict.error) {
          g.state = 'stopped';
          if (r.off) delete g.why;
          else g.why = verdict.error;
          break;
        }
        g.why = verdict.why;
        if (verdict.met) { g.state = 'met'; break; }
        if (g.turn >= g.max) { g.state = 'limit'; break; }
        pane.messages.push({ role: 'user', text: `Keep working on the goal: ${g.text}\nNot met yet: ${verdict.why}`, files: [], goal: 'next', id: uuid() });
      }
    } catch (e) {
      g.state = 'stopped';
      g.why = plain(e);
    } finally {
      runs.delete(chat.id);
      if (!runs.size) { clearInterval(redrawTimer); redrawTimer = null; }
      save();
      drawGoals();
      for (const v of viewsOf(chat)) drawGo(v);
      if (window.Composer) window.Composer.redraw();
    }
  }

  // ---- The bar -----------------------------------------------------------------

  function reasonOf(g) { return g.why && g.why !== 'Stopped' ? g.why : ''; }

  function lineTwo(chat, state) {
    const g = chat.goal;
    const why = reasonOf(g);
    switch (state) {
      case 'working': return ['Working', ''];
      case 'checking': return [g.check.command ? `Checking: running ${g.check.command}` : 'Checking if the goal is met', ''];
      case 'waiting': return [window.WAITING, 'wait'];
      case 'met': return [`Goal met: ${why || 'the check passed'}`, 'met'];
      case 'limit': return [`Not met after ${g.max} turns${why ? `. Last check: ${why}` : ''}`, 'bad'];
      default: return [`Stopped${why ? `: ${why}` : ''}`, 'bad'];
    }
  }

  function goalBar(v) {
    const chat = v.chat;
    const g = chat.goal;
    if (!g) { v.goalEl = null; return null; }
    const state = shownState(chat);
    const running = goalRuns(chat);
    const [said, tone] = lineTwo(chat, state);
    const turn = Math.max(1, g.turn || 0);
    const key = JSON.stringify([g.text, turn, g.max, said, running, state === 'met', state === 'waiting']);
    if (v.goalEl && v.goalKey === key) return v.goalEl;
    const bar = make('div', 'goalbar');
    bar.setAttribute('role', 'status');
    const one = make('div', 'one');
    let mark;
    if (running && state !== 'waiting') mark = typeof window.movingDots === 'function' ? window.movingDots() : make('span', 'dots');
    else mark = make('span', `ring${state === 'met' ? ' met' : ''}${state === 'waiting' ? ' wait' : ''}`);
    const what = make('span', 'text', g.text);
    what.title = g.text;
    const button = make('button', 'gb', running ? 'Stop goal' : 'Clear');
    button.type = 'button';
    button.addEventListener('click', () => {
      if (goalRuns(chat)) { stopGoal(chat); stopAll(v); return; }
      delete chat.goal;
      save();
      drawGoals();
    });
    one.append(mark, make('b', '', 'Goal'), what, make('span', 'turns', `Turn ${turn} of ${g.max}`), button);
    const two = make('div', `two${tone ? ` ${tone}` : ''}`, said);
    bar.append(one, two);
    v.goalEl = bar;
    v.goalKey = key;
    return bar;
  }

  function drawGoals() {
    for (const v of all()) {
      const before = v.goalEl || null;
      if (goalBar(v) !== before) fromBar(v);
    }
  }

  // ---- The form ------------------------------------------------------------------

  // How the goal is checked: by the AI, or by one of the folder's commands once
  // they are read. `chosen` is the command picked, null for the AI.
  function checkChoices(chat, words) {
    const list = make('div', 'checks');
    list.setAttribute('role', 'radiogroup');
    const checks = { list, chosen: null };
    function choice(title, about, command) {
      const b = make('button', 'choice');
      b.type = 'button';
      b.setAttribute('role', 'radio');
      b.append(make('span', 'mt', title), make('small', 'ms', about));
      b.addEventListener('click', () => pick(b, command));
      return b;
    }
    function pick(b, command) {
      checks.chosen = command;
      for (const c of list.querySelectorAll('.choice')) c.setAttribute('aria-checked', String(c === b));
      words.disabled = !!command;
    }
    const ai = choice('The AI checks it', 'It answers yes or no, with the evidence', null);
    const waiting = make('div', 'wait', 'Looking for the folder\'s commands');
    list.append(ai, waiting);
    pick(ai, null);
    if (!chat.folder) waiting.textContent = 'Work in a folder to check with a command, like Tests.';
    else {
      S.goalCommands(chat.folder).then((names) => {
        if (!names || !names.length) { waiting.textContent = 'This folder has no commands in commands.json.'; return; }
        waiting.replaceWith(...names.map((name) => choice(`Run ${name}`, 'It passes when it ends with no error', name)));
      }, (e) => { waiting.textContent = plain(e); });
    }
    return checks;
  }

  function openGoal(v, anchor) {
    const m = $('menu');
    if (!m.hidden && m.classList.contains('goal') && menuView === v) { closeMenu(); return; }
    closeMenu();
    menuView = v;
    menuKind = 'goal';
    const box = make('textarea', 'goaltext');
    box.rows = 3;
    box.placeholder = 'What should be true when it is done?';
    box.setAttribute('aria-label', 'The goal');
    box.value = v.text.value.trim().replace(/^\/goal(\s|$)/i, '').trim();
    const words = make('input', 'words');
    words.placeholder = 'How to check, in plain words (optional)';
    words.setAttribute('aria-label', 'How the AI checks the goal');
    const checks = checkChoices(v.chat, words);
    const most = make('input', 'most');
    most.type = 'number';
    most.min = '1';
    most.max = String(MOST_TURNS);
    most.value = String(DEFAULT_TURNS);
    most.setAttribute('aria-label', TURNS_LABEL);
    const start = make('button', 'start', 'Start goal');
    start.type = 'button';
    const why = make('div', 'why');
    function go() {
      const started = startGoal(v, { text: box.value, command: checks.chosen, words: words.value, max: most.value });
      if (started.ok) closeMenu();
      else why.textContent = started.why;
    }
    start.addEventListener('click', go);
    box.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter' && e.ctrlKey) { e.preventDefault(); go(); }
    });
    const row = make('div', 'row');
    row.append(make('span', '', TURNS_LABEL), most, make('span', 'gap'), start);
    m.className = 'goal';
    m.replaceChildren(make('p', 'about', 'Quorvane keeps this chat working until the goal is checked as done.'), box,
      make('div', 'head', 'How to check'), checks.list, words, row, why);
    beside(m, anchor || v.add);
    box.focus();
  }

  window.goalRuns = goalRuns;
  window.startGoal = startGoal;
  window.stopGoal = stopGoal;
  window.openGoal = openGoal;
  window.goalBar = goalBar;
  window.drawGoals = drawGoals;
})();
