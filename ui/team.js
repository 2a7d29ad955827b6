// Team mode: one big job in a git folder, planned into tasks by the backend,
// each task worked in its own copy. The page shows the new-job form, one
// card per job (the plan to check, then one row per task), the settings,
// and keeps one ordinary chat per task whose answers the task's agent fills
// through the `reply` news. Jobs live in the backend; the page shows the
// last snapshot of each.
(function () {
  'use strict';
  if (!window.__SHELL__) return;

  const TEXT_CHARS = 90;
  const CLOCK_MS = 1000;
  const COMPANIES = { claude: 'Claude', codex: 'ChatGPT', gemini: 'Gemini' };
  // The level each tier asks of a task's model, as the backend picks it.
  const TIER_LEVELS = { think: 'high', code: 'medium', quick: 'low' };
  const TIERS = [['think', 'Think', 'Think (hard parts)'], ['code', 'Code', 'Code (normal work)'], ['quick', 'Quick', 'Quick (small edits)']];
  const WORDS = {
    planning: 'Opus is planning', plan: 'Check the plan', running: 'Working', reviewing: 'Opus is reviewing',
    ready: 'Finished, waiting for you', done: 'Merged or left', cancelled: 'Cancelled', stopped: 'Stopped',
    failed: 'Could not make a plan',
  };
  const STATUS = { waiting: 'Waiting', working: 'Working', checking: 'Checking', done: 'Done', failed: 'Failed', stopped: 'Stopped' };
  const NO_FOLDER = 'Pick a folder in a chat first (Work in a folder). It has to be a git folder.';
  const CHAT_NO_FOLDER = 'Team mode needs a folder: pick one for this chat first.';

  const jobs = {};  // id -> last snapshot
  const cards = {};  // id -> { el, mode, body, foot, rows, ... }
  const begun = {};  // pane -> last round begun
  let page = null;
  let typed = '';
  let chosen = '';
  let ticking = 0; // the working tasks' clock, while the page is shown

  const call = window.shellCall;
  function shown() { return !!(page && page.el.isConnected && admin); }
  // A command's failure stands in the problem line of its part of the page
  // (a card's foot, where Approve and Merge show theirs, or the settings);
  // a part that has none yet gets one.
  function showProblem(el, e) {
    let line = el.querySelector('.team-problem');
    if (!line) {
      line = make('p', 'bad team-problem');
      el.appendChild(line);
    }
    line.textContent = plain(e);
  }
  function button(text, cls, run) {
    const b = make('button', cls || '', text);
    b.type = 'button';
    if (run) b.addEventListener('click', run);
    return b;
  }

  // ---- Numbers -------------------------------------------------------------

  function tokens(n) {
    const v = Number(n) || 0;
    if (v >= 1e6) return `${(v / 1e6).toFixed(1)}M`;
    if (v >= 1e3) return `${Math.round(v / 1e3)}K`;
    return String(v);
  }
  function money(n) { const v = Number(n) || 0; return `$${v.toFixed(v < 1 ? 3 : 2)}`; }
  function clock(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
  }

  // ---- Task chats ----------------------------------------------------------

  function chatOf(pane) { return chats.find((c) => paneOf(c).id === pane) || null; }
  function needsYou(task) {
    const chat = chatOf(task.pane);
    return !!chat && paneOf(chat).messages.some((m) => (m.changes || []).some((c) => c && c.state === 'waiting'));
  }
  function firstMessage(task) {
    let text = `Task: ${task.title}\n\n${task.brief}`;
    if ((task.files || []).length) text += `\n\nFiles: ${task.files.join(', ')}`;
    return text;
  }
  function redraw(chat) {
    const v = viewOf(chat);
    if (v) { drawLog(v); drawGo(v); }
  }

  function endTurn(pane, error) {
    const j = busy[pane];
    const chat = chatOf(pane);
    if (!j || !chat) return;
    delete busy[pane];
    const m = j.m;
    for (const c of m.changes || []) if (c && c.state === 'waiting') c.state = 'refused';
    const now = Date.now();
    for (const s of m.steps || []) {
      if (s.t0 !== undefined) s.ms = now - s.t0;
      delete s.t0;
      s.done = true;
    }
    delete m.status;
    delete m.since;
    m.secs = Math.max(1, Math.floor((now - j.t0) / 1000));
    if (error) m.error = error;
    if (!m.text && !m.error && !(m.changes || []).length && !(m.made || []).length) m.error = 'No answer came back';
    redraw(chat);
    save();
    drawChats();
  }

  // The task's company and model at the tier's level when the model offers
  // it, else at the model's own level, else without one.
  function taskPick(task) {
    const pick = { kind: task.company, model: task.model, fast: false };
    const model = find(pick);
    const wanted = TIER_LEVELS[task.tier];
    if (model && (model.levels || []).includes(wanted)) pick.level = wanted;
    else if (model && typeof model.level === 'string' && model.level) pick.level = model.level;
    return pick;
  }

  function beginTurn(job, task) {
    let chat = chatOf(task.pane);
    if (!chat) {
      chat = {
        id: uuid(), title: `Team: ${task.title}`, folder: task.worktree, team: job.id,
        panes: [{ id: task.pane, messages: [{ role: 'user', text: firstMessage(task), files: [], id: uuid() }], pick: { kind: 'auto' } }],
      };
      const project = window.Projects && typeof window.Projects.ofJob === 'function' ? window.Projects.ofJob(job.id) : null;
      if (project) chat.project = project;
      chats.unshift(chat);
    } else {
      if (busy[task.pane]) endTurn(task.pane, '');
      if (Number(task.round) > 1) paneOf(chat).messages.push({ role: 'user', text: task.note || 'Try again.', files: [], id: uuid() });
    }
    const pane = paneOf(chat);
    pane.pick = taskPick(task);
    const m = { role: 'assistant', text: '', who: nameOf(pane.pick), status: 'Thinking', since: Date.now(), id: uuid() };
    pane.messages.push(m);
    busy[pane.id] = { pane: pane.id, m, t0: Date.now(), pin: m, extra: 0, tok: 0, wait: null, off: false };
    redraw(chat);
    save();
    drawChats();
  }

  function beginTurns(job) {
    for (const task of job.tasks || []) {
      if (!task.worktree || !task.pane) continue;
      const round = Number(task.round) || 0;
      if (round > (begun[task.pane] || 0)) {
        begun[task.pane] = round;
        beginTurn(job, task);
      }
    }
  }

  // ---- Cards ---------------------------------------------------------------

  function modeOf(state) {
    if (state === 'planning' || state === 'plan') return state;
    if (state === 'cancelled' || state === 'failed') return 'over';
    return 'run';
  }

  function totals(job) {
    const tasks = job.tasks || [];
    let taskTokens = 0;
    let cost = 0;
    for (const t of tasks) {
      taskTokens += (Number(t.tin) || 0) + (Number(t.tout) || 0);
      if (t.paid) cost += Number(t.usd) || 0;
    }
    let roleTokens = 0;
    for (const r of Object.values(job.roles || {})) roleTokens += (Number(r.tin) || 0) + (Number(r.tout) || 0);
    const done = tasks.filter((t) => t.status === 'done').length;
    return `${tokens(Math.max(taskTokens, roleTokens))} tokens · ${cost ? money(cost) : 'plan'} · ${done}/${tasks.length} done`;
  }

  function cardOf(job) {
    if (cards[job.id]) return cards[job.id];
    const el = make('div', 'team-job');
    el.dataset.job = job.id;
    const head = make('div', 'team-head');
    const dot = make('span', 'team-dot');
    const text = make('b', 'team-text');
    const state = make('span', 'team-state');
    const sums = make('span', 'team-sums');
    const stop = button('Stop all', 'team-stop', () => call('team_stop', { job: job.id }).catch((e) => showProblem(foot, e)));
    head.append(dot, text, state, sums, stop);
    const body = make('div', 'team-body');
    const foot = make('div', 'team-foot');
    el.append(head, body, foot);
    cards[job.id] = { el, dot, text, state, sums, stop, body, foot, mode: '', rows: {} };
    return cards[job.id];
  }

  function drawCard(job) {
    const card = cardOf(job);
    const spins = ['planning', 'running', 'reviewing'].includes(job.state);
    card.dot.className = `team-dot ${spins ? 'spin' : ['ready', 'done'].includes(job.state) ? 'full' : job.state === 'plan' ? 'accent' : 'dim'}`;
    const whole = clean(job.text);
    card.text.textContent = whole.slice(0, TEXT_CHARS);
    card.text.title = job.text || '';
    card.state.textContent = WORDS[job.state] || job.state;
    card.sums.textContent = totals(job);
    card.stop.disabled = !spins;
    const mode = modeOf(job.state);
    if (mode !== card.mode) {
      card.mode = mode;
      card.body.replaceChildren();
      card.foot.replaceChildren();
      card.rows = {};
      card.finish = null;
    }
    if (mode === 'planning') {
      if (!card.body.childElementCount) for (let i = 0; i < 3; i++) card.body.appendChild(make('div', 'team-row ghost'));
    } else if (mode === 'over') {
      card.body.replaceChildren(make('p', 'bad', job.error || 'Cancelled. Nothing ran.'));
    } else if (mode === 'plan') {
      drawPlan(job, card);
    } else {
      drawRun(job, card);
    }
    return card;
  }

  function drawPlan(job, card) {
    const rows = (job.tasks || []).map((task) => {
      const row = make('div', 'team-row plan');
      row.dataset.task = task.id;
      const words = make('div', 'team-words');
      let about = task.brief || '';
      if ((task.depends_on || []).length) about += ` (after ${task.depends_on.join(', ')})`;
      if (task.check) about += ` · checks with ${task.check}`;
      words.append(make('b', '', task.title), make('small', '', about));
      const tiers = make('div', 'team-tiers');
      for (const [tier, name] of TIERS) {
        const b = button(name, tier === task.tier ? 'on' : '', () => call('team_edit', { job: job.id, edits: [{ id: task.id, tier }] }).catch((e) => showProblem(card.foot, e)));
        tiers.appendChild(b);
      }
      const remove = button('Remove', 'team-remove', () => call('team_edit', { job: job.id, edits: [{ id: task.id, remove: true }] }).catch((e) => showProblem(card.foot, e)));
      row.append(words, tiers, remove);
      return row;
    });
    card.body.replaceChildren(...rows);
    const problem = make('p', 'bad team-problem');
    const approve = button('Approve and start', 'yes team-approve', () => {
      approve.disabled = true;
      call('team_approve', { job: job.id }).catch((e) => {
        problem.textContent = plain(e);
        approve.disabled = false;
      });
    });
    approve.disabled = !(job.tasks || []).length;
    const cancel = button('Cancel', 'team-cancel', () => call('team_cancel', { job: job.id }).catch((e) => showProblem(card.foot, e)));
    card.foot.replaceChildren(approve, cancel, problem);
  }

  function modelWords(task) {
    if (!task.company) return (TIERS.find((t) => t[0] === task.tier) || [task.tier, task.tier])[1];
    return `${String(task.model || '').replace(/^(claude-|gpt-|gemini-)/, '')} · ${COMPANIES[task.company] || task.company}`;
  }
  function useWords(task) {
    const sum = (Number(task.tin) || 0) + (Number(task.tout) || 0);
    if (!task.company) return '';
    if (!sum) return task.paid ? '$0' : 'plan';
    return `${tokens(sum)} · ${task.paid ? money(task.usd) : 'plan'}`;
  }

  function taskRow(job, card, task) {
    let row = card.rows[task.id];
    if (!row) {
      const el = make('div', 'team-row run');
      el.dataset.task = task.id;
      row = {
        el, dot: make('span', 'team-dot'), title: make('b'), under: make('small'), model: make('span', 'team-model'),
        status: make('span', 'team-status'), use: make('span', 'team-use'), time: make('span', 'team-time'),
      };
      const words = make('div', 'team-words');
      words.append(row.title, row.under);
      row.open = button('Open', 'team-open', () => { const c = chatOf(task.pane); if (c) show(c); });
      row.stop = button('Stop', 'team-task-stop', () => call('team_stop', { job: job.id, task: task.id }).catch((e) => showProblem(card.foot, e)));
      el.append(row.dot, words, row.model, row.status, row.use, row.time, row.open, row.stop);
      card.rows[task.id] = row;
    }
    const going = task.status === 'working' || task.status === 'checking';
    row.dot.className = `team-dot ${going ? 'spin' : task.status === 'done' ? 'good' : task.status === 'failed' ? 'bad' : 'dim'}`;
    row.title.textContent = task.title;
    row.title.title = task.brief || '';
    row.under.textContent = task.note || ((task.depends_on || []).length ? `After ${task.depends_on.join(', ')}` : task.fix ? 'Fix from the review' : '');
    row.model.textContent = modelWords(task);
    const asks = needsYou(task);
    row.status.textContent = asks ? 'Needs your OK' : STATUS[task.status] || task.status;
    row.status.className = `team-status ${asks ? 'asks' : task.status}`;
    row.use.textContent = useWords(task);
    const started = Number(task.started) || 0;
    row.time.textContent = started ? clock((Number(task.ended) || Date.now()) - started) : '';
    row.open.disabled = !chatOf(task.pane);
    row.stop.disabled = !going;
    return row.el;
  }

  function drawRun(job, card) {
    const rows = (job.tasks || []).map((task) => taskRow(job, card, task));
    if (rows.some((r, i) => card.body.children[i] !== r) || card.body.childElementCount !== rows.length) card.body.replaceChildren(...rows);
    if (!card.finish) {
      const first = make('p', 'team-log');
      const second = make('div', 'team-finish');
      const third = make('p', 'bad team-problem');
      card.foot.replaceChildren(first, second, third);
      card.finish = { first, second, third, key: '', sending: false };
    }
    const f = card.finish;
    const merged = (job.merged || []).length;
    if (job.state === 'done') {
      f.first.textContent = merged
        ? `Merged ${merged} ${merged > 1 ? 'branches' : 'branch'} into ${job.branch}. Nothing was pushed.`
        : 'Branches left as they are. Nothing was merged or pushed.';
    } else {
      const parts = [];
      if (job.verdict) parts.push(`Review: ${job.verdict}`);
      parts.push(...(job.notes || []).slice(-2));
      f.first.textContent = parts.join(' ');
    }
    drawFinish(job, f);
  }

  // The Merge and Leave buttons, drawn again whenever their words or their
  // being usable change, also while a finish is on its way.
  function drawFinish(job, f) {
    if (job.state !== 'ready' && job.state !== 'stopped') {
      f.second.replaceChildren();
      f.key = '';
      return;
    }
    const done = (job.tasks || []).filter((t) => t.status === 'done').length;
    const key = JSON.stringify([done, job.branch, f.sending]);
    if (f.key === key && f.second.childElementCount) return;
    f.key = key;
    const go = (how) => {
      f.sending = true;
      f.third.textContent = '';
      drawFinish(jobs[job.id] || job, f);
      call('team_finish', { job: job.id, how }).catch((e) => {
        f.third.textContent = plain(e);
        return null;
      }).then(() => {
        f.sending = false;
        const now = jobs[job.id] || job;
        if (cards[job.id] && cards[job.id].finish === f) drawFinish(now, f);
      });
    };
    const merge = button(`Merge ${done} into ${job.branch}`, 'yes team-merge', () => go('merge'));
    merge.disabled = f.sending || done === 0;
    const leave = button('Leave the branches', 'team-leave', () => go('leave'));
    leave.disabled = f.sending;
    f.second.replaceChildren(merge, leave);
  }

  function drawCards() {
    if (!shown()) return;
    const list = Object.values(jobs).sort((a, b) => (Number(b.now) || 0) - (Number(a.now) || 0));
    page.jobs.replaceChildren(...list.map((job) => drawCard(job).el));
  }

  // ---- Events --------------------------------------------------------------

  function take(job) {
    if (!job || !job.id) return;
    jobs[job.id] = job;
    // Every window hears the event; the task chats belong to the main window's list.
    if (!ALONE) beginTurns(job);
    if (shown()) drawCards();
  }

  // A command's answer may arrive after events that followed it (the planner
  // can be done before `team_plan` answers), so it never replaces a snapshot
  // that is as new or newer. Events come in the order of the job's changes.
  function takeAnswer(job) {
    if (!job || !job.id) return;
    const known = jobs[job.id];
    if (known && (Number(known.now) || 0) >= (Number(job.now) || 0)) {
      if (shown()) drawCards();
      return;
    }
    take(job);
  }

  // The backend sends `team` to every window, so the listener names no target.
  window.__SHELL__.event.listen('team', (e) => {
    const p = (e && e.payload) || {};
    if (p.job) take(p.job);
    if (p.end) endTurn(p.end.pane, p.end.error || '');
  });

  // The clock of the working tasks runs while the page is shown; the first tick that finds it gone ends it.
  function tick() {
    if (!shown()) {
      clearInterval(ticking);
      ticking = 0;
      return;
    }
    for (const job of Object.values(jobs)) {
      const card = cards[job.id];
      if (!card || card.mode !== 'run') continue;
      for (const task of job.tasks || []) if (task.status === 'working' || task.status === 'checking') taskRow(job, card, task);
    }
  }

  // ---- The page ------------------------------------------------------------

  function folderChoices() {
    const list = [];
    const here = typeof view !== 'undefined' && view && view.chat && view.chat.folder;
    if (here) list.push(here);
    for (const f of folders) if (!list.includes(f)) list.push(f);
    return list;
  }

  function drawForm(problemText) {
    const form = page.form;
    const list = folderChoices();
    const select = make('select', 'team-folder');
    select.setAttribute('aria-label', 'Folder');
    for (const f of list) {
      const option = make('option', '', leaf(f));
      option.value = f;
      option.title = f;
      select.appendChild(option);
    }
    if (list.includes(chosen)) select.value = chosen;
    chosen = select.value;
    select.addEventListener('change', () => { chosen = select.value; });
    const box = make('textarea', 'team-box');
    box.rows = 3;
    box.placeholder = 'Describe one big job. Opus splits it into tasks, cheaper models do them.';
    box.setAttribute('aria-label', 'The job');
    box.value = typed;
    box.addEventListener('input', () => { typed = box.value; });
    const problem = make('p', 'bad team-problem', problemText || (list.length ? '' : NO_FOLDER));
    const go = button('Make the plan', 'yes team-plan', () => {
      go.disabled = true;
      plan(box.value, select.value, null).then(() => { go.disabled = false; }, (e) => {
        problem.textContent = plain(e);
        go.disabled = false;
      });
    });
    go.disabled = !list.length;
    form.replaceChildren(make('h2', '', 'New job'), select, box, go,
      make('p', 'about', 'Nothing runs before you approve the plan. It starts from the last commit, so changes you have not committed are not in it.'),
      problem);
    page.box = box;
    page.problem = problem;
  }

  function plan(text, folder, chat) {
    return call('team_plan', { job: text, folder }).then((job) => {
      if (chat && window.Projects && typeof window.Projects.job === 'function') window.Projects.job(job.id, chat.project || null);
      typed = '';
      if (page && page.box) page.box.value = '';
      takeAnswer(job);
    });
  }

  function drawSettings(config, problemText) {
    const el = page.settings;
    if (problemText) { el.replaceChildren(make('p', 'bad', problemText)); return; }
    const order = (config && config.order) || {};
    const parallel = Number(config && config.parallel) || 1;
    const send = (next, n) => call('team_set', { order: next, parallel: n }).then(loadSettings, (e) => showProblem(el, e));
    const rows = [make('h2', '', 'Which company first'),
      make('p', 'about', 'Click a company to put it first for that kind of task. If a plan runs out, the task moves to the next one.')];
    for (const [tier, , name] of TIERS) {
      const row = make('div', 'team-order');
      row.dataset.tier = tier;
      row.appendChild(make('span', '', name));
      (order[tier] || []).forEach((company, i) => {
        const b = button(String(i + 1), i === 0 ? 'on' : '', () => {
          const next = copyOf(order);
          next[tier] = [company].concat(next[tier].filter((c) => c !== company));
          send(next, parallel);
        });
        b.dataset.company = company;
        b.append(make('span', `team-dot company ${company}`), ` ${COMPANIES[company] || company}`);
        row.appendChild(b);
      });
      rows.push(row);
    }
    const at = make('div', 'team-parallel');
    at.appendChild(make('span', '', 'Tasks at the same time'));
    for (const n of [1, 2, 3]) at.appendChild(button(String(n), n === parallel ? 'on' : '', () => send(order, n)));
    rows.push(at);
    el.replaceChildren(...rows);
  }

  function loadSettings() {
    return call('team_config').then((config) => { if (shown()) drawSettings(config); }, (e) => { if (shown()) drawSettings(null, plain(e)); });
  }

  function showTeam(problemText) {
    stopTalk();
    showAdmin((el) => {
      if (!ticking) ticking = setInterval(tick, CLOCK_MS);
      const root = make('div', 'page team');
      const form = make('div', 'team-form');
      const list = make('div', 'team-jobs');
      const settings = make('div', 'team-settings');
      root.append(make('h1', '', 'Team mode'),
        make('p', 'about', 'One big job in, a small team out. Opus plans, cheaper models do the tasks, each in its own copy of your folder. You approve the plan and the merge.'),
        form, list, settings);
      el.appendChild(root);
      page = { el: root, form, jobs: list, settings };
    });
    drawForm(problemText);
    drawCards();
    loadSettings();
    return call('team_state').then((all) => {
      for (const job of Array.isArray(all) ? all : []) takeAnswer(job);
      drawCards();
    }, (e) => { if (page && page.problem) page.problem.textContent = plain(e); });
  }

  function startTeam(v, text) {
    v.text.value = '';
    const folder = v.chat && v.chat.folder;
    if (!folder) {
      showTeam(CHAT_NO_FOLDER);
      return undefined;
    }
    typed = text;
    chosen = folder;
    showTeam();
    return plan(text, folder, v.chat).catch((e) => {
      if (page && page.problem) page.problem.textContent = plain(e);
    });
  }

  window.showTeam = () => showTeam();
  window.startTeam = startTeam;
  window.teamStart = startTeam;
  const open = $('team');
  if (open) open.addEventListener('click', () => showTeam());
}());
