// Scheduled prompts in the main window: every half minute the page asks
// which tasks are due and sends each one as a new chat, the way a typed
// message goes; and the Scheduled page with the tasks, the inbox of runs and
// the form to make or change a task. The tasks live in the backend; the runs
// are ordinary chats of the list.
'use strict';

const SCHED_TICK_MS = 30000;
const SCHED_START_MS = 100;
const SCHED_DRAW_MS = 1000;
const SCHED_PROBLEM_MS = 6000;
const SCHED_LINE_CHARS = 160;
const SCHED_RUN_GOING = 'The run before is still going. Wait for it to finish.';
const KINDS_WHEN = [
  ['daily', 'Every day'], ['weekdays', 'Weekdays'], ['weekly', 'Every week'], ['hours', 'Every few hours'], ['once', 'Once'],
];
const DAYS = ['Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday', 'Sunday'];
const SCHED_PICK_FOLDER = '\u0000pick';

let sched = { tasks: [], tick: SCHED_TICK_MS };
let schedPage = null;
let schedForm = null;
let schedSig = '';
let ticking = false;
let schedClock = 0;
let schedStarted = false;

function schedCall(name, args) { return window.shellCall(name, args); }

function schedShown() { return !!(schedPage && schedPage.el.isConnected && admin); }

function schedTime(ms) {
  return new Date(ms).toLocaleString('en-US', { weekday: 'short', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

function whenText(when) {
  const w = when || {};
  const at = w.time || '';
  if (w.kind === 'once') {
    const [y, m, d] = String(w.date || '').split('-').map(Number);
    const day = new Date(y, (m || 1) - 1, d || 1).toLocaleDateString('en-US', { weekday: 'short', month: 'short', day: 'numeric' });
    return `Once, ${day} at ${at}`;
  }
  if (w.kind === 'hours') return `Every ${Number(w.every) === 1 ? 'hour' : `${w.every} hours`} from ${at}`;
  if (w.kind === 'weekly') return `${DAYS[w.day] || ''}s at ${at}`;
  if (w.kind === 'weekdays') return `Weekdays at ${at}`;
  return `Every day at ${at}`;
}

function runs() { return chats.filter((c) => c.task); }

function runState(chat) {
  const pane = paneOf(chat);
  const messages = pane.messages || [];
  const lastOne = messages[messages.length - 1];
  if (lastOne && (lastOne.changes || []).some((c) => c && c.state === 'waiting')) return 'wait';
  if (busy[pane.id]) return 'run';
  if (lastOne && lastOne.error) return 'bad';
  return 'done';
}

// ---- Polling and sending ---------------------------------------------------

function loadSched() {
  return schedCall('schedule_list').then((answer) => { if (answer && Array.isArray(answer.tasks)) sched = answer; }, () => {})
    .then(() => drawSched(true));
}

function runTask(task) {
  const going = chats.some((c) => c.task && c.task.id === task.id && busy[paneOf(c).id]);
  if (going) return null;
  const chat = {
    id: uuid(),
    title: task.name,
    task: { id: task.id, name: task.name, at: (task.ran || Math.floor(Date.now() / 1000)) * 1000 },
    unread: true,
    panes: [{ id: uuid(), messages: [{ role: 'user', text: task.prompt, files: [], id: uuid() }], pick: copyOf(task.pick) }],
  };
  if (task.folder) chat.folder = task.folder;
  if (task.project) chat.project = task.project;
  chats.unshift(chat);
  save();
  drawSched();
  Promise.resolve(window.answer(chat)).then(() => drawSched(), () => drawSched());
  return chat;
}

function tickSched() {
  if (ticking) return Promise.resolve();
  ticking = true;
  // A failed look is dropped: nobody asked for it, and the next tick asks again.
  return schedCall('schedule_due').then((due) => {
    const list = Array.isArray(due) ? due : [];
    for (const task of list) runTask(task);
    return list.length ? loadSched() : undefined;
  }).catch(() => {}).then(() => { ticking = false; });
}

function schedEvery() { return Number(sched.tick) > 0 ? Number(sched.tick) : SCHED_TICK_MS; }

function startSched() {
  if (!view) {
    setTimeout(startSched, SCHED_START_MS);
    return;
  }
  loadSched().then(() => {
    tickSched();
    const again = () => tickSched().then(() => setTimeout(again, schedEvery()));
    setTimeout(again, schedEvery());
  });
  schedStarted = true;
  followRuns();
}

// The draw each second follows the runs' answers and cards, which change
// without an event of their own. Without a run or the page there is nothing
// to follow, so the page sleeps; a run comes by runTask or through the chat
// list's drawing (a load, a synced or remote list), which wakes the draw.
function followRuns() {
  if (!schedStarted) return;
  const follow = schedShown() || chats.some((c) => c.task);
  if (follow && !schedClock) schedClock = setInterval(() => drawSched(), SCHED_DRAW_MS);
  else if (!follow && schedClock) {
    clearInterval(schedClock);
    schedClock = 0;
  }
}

if (typeof window.drawChats === 'function') {
  const drawList = window.drawChats;
  window.drawChats = function (...args) {
    const drawn = drawList.apply(this, args);
    followRuns();
    return drawn;
  };
}

// ---- Drawing ---------------------------------------------------------------

function drawDot() {
  const count = runs().filter((c) => c.unread || runState(c) === 'wait').length;
  const button = $('scheduled');
  const dot = button.querySelector('.sched-dot');
  // Unchanged values are not written again: every write wakes the tip's watcher and the page's drawing.
  if (dot && dot.hidden !== (count === 0)) dot.hidden = count === 0;
  const tip = count > 0 ? `${count} new or waiting for you` : 'Tasks that run by themselves';
  // The tips move a title to data-tip.
  if ((button.getAttribute('title') ?? button.dataset.tip) !== tip) button.title = tip;
}

function schedProblem(text) {
  if (!schedShown()) return;
  const line = make('p', 'bad sched-problem', text);
  schedPage.form.prepend(line);
  setTimeout(() => line.remove(), SCHED_PROBLEM_MS);
}

function taskMenu(task, e) {
  e.preventDefault();
  const done = !!task.done;
  const items = [
    { text: 'Edit', key: 'E', run: () => editTask(task) },
    {
      text: 'Run now',
      key: 'N',
      run: () => schedCall('schedule_run', { id: task.id }).then((ran) => {
        if (!runTask(ran)) schedProblem(SCHED_RUN_GOING);
      }, (err) => schedProblem(plain(err))),
    },
  ];
  if (!done) items.push({ text: task.on ? 'Pause' : 'Turn on', key: 'P', run: () => pauseTask(task) });
  items.push('line', { text: 'Delete', key: 'Backspace', bad: true, run: () => deleteTask(task) });
  menuAt(e.clientX, e.clientY, items);
}

function pauseTask(task) {
  schedCall('schedule_pause', { id: task.id, on: !task.on }).then((answer) => {
    sched = answer;
    drawSched(true);
  }, (e) => schedProblem(plain(e)));
}

async function deleteTask(task) {
  if (!(await S.confirm('Delete this task?', `${task.name}. Its runs stay in the inbox.`, 'Delete'))) return;
  schedCall('schedule_delete', { id: task.id }).then((answer) => {
    sched = answer;
    drawSched(true);
  }, (e) => schedProblem(plain(e)));
}

function taskRow(task) {
  const on = !!task.on && !task.done;
  const row = make('div', on ? 'sched-task' : 'sched-task off');
  row.dataset.task = task.id;
  const open = make('button', 'sched-open');
  open.type = 'button';
  const parts = [whenText(task.when), nameOf(task.pick)];
  if (task.folder) parts.push(`Folder: ${leaf(task.folder)}`);
  open.append(make('b', '', task.name), make('small', '', parts.filter(Boolean).join(' · ')));
  open.addEventListener('click', () => editTask(task));
  open.addEventListener('contextmenu', (e) => taskMenu(task, e));
  let side = '';
  if (task.done) side = 'Done';
  else if (!task.on) side = 'Paused';
  else if (task.next !== null && task.next !== undefined) side = `Next: ${schedTime(task.next * 1000)}`;
  const flip = make('button', on ? 'switch on' : 'switch');
  flip.type = 'button';
  flip.setAttribute('role', 'switch');
  flip.setAttribute('aria-checked', String(on));
  flip.setAttribute('aria-label', `${task.name}: runs by itself`);
  flip.title = on ? 'On. Click to pause' : 'Paused. Click to turn on';
  flip.disabled = !!task.done;
  flip.addEventListener('click', () => pauseTask(task));
  row.append(open, make('span', 'sched-next', side), flip);
  return row;
}

function runLine(chat, state) {
  if (state === 'run') {
    const line = make('span', 'sched-line');
    const dots = make('span', 'dots');
    for (let i = 0; i < 3; i++) dots.appendChild(make('i'));
    line.append(dots, 'Running');
    return line;
  }
  if (state === 'wait') return make('span', 'sched-line wait', window.WAITING);
  const messages = paneOf(chat).messages || [];
  const lastOne = messages[messages.length - 1] || {};
  if (state === 'bad') return make('span', 'sched-line bad', `Did not finish: ${lastOne.error}`);
  const text = String(lastOne.text || '').replace(/[#*`>|_[\]()!-]+/g, ' ').replace(/\s+/g, ' ').trim().slice(0, SCHED_LINE_CHARS);
  return make('span', 'sched-line', text || 'Done');
}

function runRow(chat) {
  const row = {
    id: chat.id,
    title: chat.title || chat.task.name,
    chat: () => chats.find((c) => c.id === chat.id) || null,
    open: (v) => {
      const own = chats.find((c) => c.id === chat.id) || chat;
      if (own.unread) {
        delete own.unread;
        save();
      }
      show(own, v);
      drawSched();
    },
    items: () => [{ text: 'Delete', key: 'Backspace', bad: true, run: () => deleteChat(chat) }],
    app: null,
    item: null,
  };
  const b = rowElement(row, 'row sched-run');
  b.dataset.chat = chat.id;
  const state = runState(chat);
  const dot = make('span', 'sched-unread');
  dot.title = 'Not opened yet';
  dot.hidden = !chat.unread;
  const title = make(chat.unread ? 'b' : 'span', 'sched-title', row.title);
  const text = make('span', 'sched-text');
  text.append(title, make('small', 'sched-at', schedTime(chat.task.at)), runLine(chat, state));
  b.replaceChildren(dot, text);
  return b;
}

function drawSched(full) {
  drawDot();
  followRuns();
  if (!schedShown()) return;
  if (full) {
    const rows = (sched.tasks || []).map(taskRow);
    schedPage.tasks.replaceChildren(...(rows.length ? rows : [make('p', 'about', 'No tasks yet. Press New task.')]));
  }
  const list = runs().slice().sort((a, b) => (b.task.at || 0) - (a.task.at || 0));
  const signature = JSON.stringify(list.map((c) => [c.id, !!c.unread, runState(c), c.title]));
  if (!full && signature === schedSig) return;
  schedSig = signature;
  const rows = list.map(runRow);
  schedPage.inbox.replaceChildren(...(rows.length ? rows : [make('p', 'about', 'Each run shows up here as a new chat.')]));
}

function showSched() {
  stopTalk();
  showAdmin((el) => {
    const page = make('div', 'page sched');
    const top = make('div', 'sched-top');
    const add = make('button', 'sched-add', 'New task');
    add.type = 'button';
    add.addEventListener('click', () => editTask(null));
    top.append(make('h1', '', 'Scheduled'), add);
    const form = make('div', 'sched-form');
    const tasks = make('div', 'sched-tasks');
    const inbox = make('div', 'sched-inbox');
    page.append(top,
      make('p', 'about', 'A task sends its prompt by itself, as a new chat, while Quorvane is open. If Quorvane was closed at that time, it runs once when Quorvane opens, for a time in the last 7 days.'),
      form, make('h2', '', 'Tasks'), tasks, make('h2', '', 'Inbox'), inbox);
    el.appendChild(page);
    schedPage = { el: page, form, tasks, inbox };
    schedForm = null;
  });
  drawSched(true);
  loadSched();
}

// ---- The form --------------------------------------------------------------

function labelled(text, control) {
  const row = make('label', 'sched-field');
  row.append(make('span', 'sched-label', text), control);
  return row;
}

function modelList(pick) {
  const select = make('select', 'sched-model');
  select.setAttribute('aria-label', 'Model');
  const add = (parent, value, text) => {
    const option = make('option', '', text);
    option.value = value;
    parent.appendChild(option);
  };
  add(select, 'auto|', 'Auto: Quorvane picks');
  let listed = !pick || pick.kind === 'auto';
  for (const g of groups) {
    if (!g || !(g.models || []).length) continue;
    const group = make('optgroup');
    group.label = NAMES[g.id] || g.id;
    for (const m of g.models) {
      add(group, `${g.id}|${m.id}`, m.name || m.id);
      if (pick && pick.kind === g.id && pick.model === m.id) listed = true;
    }
    select.appendChild(group);
  }
  // A model that is no longer offered stays picked, so that an edit keeps it.
  if (!listed) add(select, `${pick.kind}|${pick.model}`, pick.model);
  select.value = !pick || pick.kind === 'auto' ? 'auto|' : `${pick.kind}|${pick.model}`;
  return select;
}

function chosenModel(select) {
  const [kind, ...rest] = select.value.split('|');
  return { kind, model: rest.join('|') };
}

function fillLevels(levels, select, pick) {
  const chosen = chosenModel(select);
  const model = chosen.kind === 'auto' ? null : find(chosen);
  const offered = (model && model.levels) || [];
  levels.replaceChildren(...offered.map((l) => {
    const option = make('option', '', LEVELS[l] || l);
    option.value = l;
    return option;
  }));
  levels.disabled = !offered.length;
  if (!offered.length) return;
  const same = pick && pick.kind === chosen.kind && pick.model === chosen.model;
  levels.value = same && pick.level && offered.includes(pick.level) ? pick.level : usual(model, 'high');
}

function folderList(chosen) {
  const select = make('select', 'sched-folder');
  select.setAttribute('aria-label', 'Folder');
  const none = make('option', '', 'No folder');
  none.value = '';
  select.appendChild(none);
  for (const f of folders) {
    const option = make('option', '', leaf(f));
    option.value = f;
    option.title = f;
    select.appendChild(option);
  }
  const pickOne = make('option', '', 'Pick a folder…');
  pickOne.value = SCHED_PICK_FOLDER;
  select.appendChild(pickOne);
  select.value = chosen && folders.includes(chosen) ? chosen : '';
  return select;
}

function tomorrow() {
  const d = new Date(Date.now() + 24 * 3600 * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// The model and its level; the levels follow the model picked.
function taskModelFields(pick) {
  const models = modelList(pick);
  const levels = make('select', 'sched-level');
  levels.setAttribute('aria-label', 'Level');
  fillLevels(levels, models, pick);
  models.addEventListener('change', () => fillLevels(levels, models, pick));
  const row = make('span', 'sched-pair');
  row.append(models, levels);
  return { models, levels, row };
}

// The folder list. "Pick a folder…" asks for a folder and puts a new list in
// its place that holds it, so `select` is always the list on show.
function taskFolderField(chosen, problem) {
  const field = { select: folderList(chosen) };
  let before = field.select.value;
  const change = () => {
    if (field.select.value !== SCHED_PICK_FOLDER) { before = field.select.value; return; }
    field.select.value = before;
    S.folder().then((path) => {
      if (!path) return;
      rememberFolder(path);
      const fresh = folderList(path);
      fresh.addEventListener('change', change);
      field.select.replaceWith(fresh);
      field.select = fresh;
      before = path;
    }, (e) => { problem.textContent = plain(e); });
  };
  field.select.addEventListener('change', change);
  return field;
}

function taskKindList(w) {
  const kind = make('select', 'sched-kind');
  kind.setAttribute('aria-label', 'When');
  for (const [value, text] of KINDS_WHEN) {
    const option = make('option', '', text);
    option.value = value;
    kind.appendChild(option);
  }
  kind.value = w.kind;
  return kind;
}

function taskDayList(w) {
  const day = make('select', 'sched-day');
  day.setAttribute('aria-label', 'Day of the week');
  DAYS.forEach((d, i) => {
    const option = make('option', '', d);
    option.value = String(i);
    day.appendChild(option);
  });
  day.value = String(w.kind === 'weekly' && Number.isInteger(w.day) ? w.day : 0);
  return day;
}

// When the task runs: the kind, and only the fields that kind reads.
function taskWhenFields(w) {
  const kind = taskKindList(w);
  const date = make('input', 'sched-date');
  date.type = 'date';
  date.setAttribute('aria-label', 'Day');
  date.value = w.kind === 'once' && w.date ? w.date : tomorrow();
  const hoursBox = make('span', 'sched-hours');
  const hours = make('input', 'sched-every');
  hours.type = 'number';
  hours.min = '1';
  hours.max = '12';
  hours.setAttribute('aria-label', 'Hours apart');
  hours.value = String(w.kind === 'hours' && w.every ? w.every : 2);
  hoursBox.append(hours, ' hours apart');
  const day = taskDayList(w);
  const word = make('span', 'sched-at-word');
  const time = make('input', 'sched-time');
  time.maxLength = 5;
  time.placeholder = 'HH:MM';
  time.setAttribute('aria-label', 'Time, 24 hour clock');
  time.value = w.time || '09:00';
  const showKind = () => {
    date.hidden = kind.value !== 'once';
    hoursBox.hidden = kind.value !== 'hours';
    day.hidden = kind.value !== 'weekly';
    word.textContent = kind.value === 'hours' ? 'first at' : 'at';
  };
  kind.addEventListener('change', showKind);
  showKind();
  const row = make('span', 'sched-when');
  row.append(kind, date, hoursBox, day, word, time);
  return { kind, date, hours, day, time, row };
}

function taskWhen(f) {
  const when = { kind: f.kind.value, time: f.time.value.trim() };
  if (when.kind === 'once') when.date = f.date.value;
  if (when.kind === 'hours') when.every = Number(f.hours.value);
  if (when.kind === 'weekly') when.day = Number(f.day.value);
  return when;
}

// The pick the form holds; a model without levels keeps its own level.
function pickOfForm(model, pick) {
  const chosen = chosenModel(model.models);
  if (chosen.kind === 'auto') return { kind: 'auto' };
  const found = find(chosen);
  const own = pick && pick.kind === chosen.kind && pick.model === chosen.model ? pick.level : undefined;
  return { kind: chosen.kind, model: chosen.model, level: model.levels.disabled ? (found ? found.level : own) : model.levels.value, fast: false };
}

function saveTask(task, f) {
  f.go.disabled = true;
  const folder = f.folder.select.value;
  schedCall('schedule_save', {
    task: {
      id: task ? task.id : '',
      name: f.name.value,
      prompt: f.prompt.value,
      pick: pickOfForm(f.model, f.pick),
      folder: folder && folder !== SCHED_PICK_FOLDER ? folder : null,
      project: f.project && f.project.value ? f.project.value : null,
      when: taskWhen(f.when),
    },
  }).then((answer) => {
    sched = answer;
    f.box.remove();
    schedForm = null;
    drawSched(true);
  }, (err) => {
    f.problem.textContent = plain(err);
    f.go.disabled = false;
  });
}

function editTask(task) {
  if (!schedShown()) showSched();
  const w = (task && task.when) || { kind: 'daily', time: '09:00' };
  const box = make('form', 'sched-edit');
  box.noValidate = true;
  const name = make('input', 'sched-name');
  name.maxLength = 80;
  name.placeholder = 'Morning briefing';
  name.value = task ? task.name : '';
  const prompt = make('textarea', 'sched-prompt');
  prompt.rows = 4;
  prompt.placeholder = 'What it should do each time';
  prompt.value = task ? task.prompt : '';
  const pick = task ? task.pick : firstPick();
  const model = taskModelFields(pick);
  const problem = make('p', 'bad sched-error');
  const folder = taskFolderField(task && task.folder, problem);
  const project = window.Projects && typeof window.Projects.field === 'function' ? window.Projects.field(task && task.project) : null;
  const when = taskWhenFields(w);

  const go = make('button', 'sched-save', task ? 'Save' : 'Create');
  go.type = 'submit';
  const cancel = make('button', 'sched-cancel', 'Cancel');
  cancel.type = 'button';
  cancel.addEventListener('click', () => {
    box.remove();
    schedForm = null;
  });
  const buttons = make('div', 'sched-buttons');
  buttons.append(go, cancel);

  box.append(make('h2', '', task ? 'Edit task' : 'New task'), labelled('Name', name), labelled('Prompt', prompt),
    labelled('Model', model.row), labelled('Folder', folder.select));
  if (project) box.appendChild(labelled('Project', project));
  box.append(labelled('When', when.row), buttons, problem);

  // The values are read when the form is sent, from the lists then on show.
  const fields = { box, name, prompt, pick, model, folder, project, when, go, problem };
  box.addEventListener('submit', (e) => {
    e.preventDefault();
    saveTask(task, fields);
  });

  schedPage.form.replaceChildren(box);
  schedForm = box;
  name.focus();
}

// The runs belong to the main window's chat list: a chat window claims none.
if (window.__SHELL__ && !ALONE) {
  $('scheduled').addEventListener('click', showSched);
  startSched();
}
