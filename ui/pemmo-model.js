// Pemmo's model in the screen menu: the pick (Auto or an offered model) and
// the speed test, which sends real messages only after the user allows its
// card. The box redraws only itself; model names and notes are set as text.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!S || !shell) return;

  const call = window.shellCall;
  if (!S.pemmoModels) S.pemmoModels = () => call('pemmo_models');
  if (!S.pemmoSetModel) S.pemmoSetModel = (id) => call('pemmo_set_model', { id });
  if (!S.pemmoTestPlan) S.pemmoTestPlan = (ids) => call('pemmo_test_plan', { ids });
  if (!S.pemmoTestRun) S.pemmoTestRun = (ids) => call('pemmo_test_run', { ids });
  if (!S.pemmoUseBest) S.pemmoUseBest = () => call('pemmo_use_best');
  if (!S.pemmoRun) S.pemmoRun = (pane, task) => call('pemmo_run', { pane, task });

  const TASKS = 5;
  const BM = { st: null, phase: 'idle', pick: new Set(), plan: null, err: '', box: null, asking: false };

  function dots() {
    const d = make('span', 'dots');
    for (let i = 0; i < 3; i += 1) d.appendChild(make('i'));
    return d;
  }

  function offered() { return (BM.st && Array.isArray(BM.st.offered) && BM.st.offered) || []; }
  function nameOf(id) { const m = offered().find((o) => o.id === id); return m ? String(m.name) : String(id || ''); }
  function seconds(ms) { return `${(Number(ms || 0) / 1000).toFixed(1)} s`; }

  function failed(e) {
    BM.err = plain(e);
    draw();
  }

  function store(st) {
    BM.st = st && typeof st === 'object' ? st : BM.st;
    draw();
  }

  function head() {
    const row = make('div', 'pemmo-head');
    row.appendChild(make('span', 'tname', 'Pemmo model'));
    const list = make('select', 'pemmo-pick');
    list.setAttribute('aria-label', 'Pemmo model');
    const uses = (BM.st.uses && BM.st.uses.name) || '';
    const auto = make('option', '', `Auto (now ${uses})`);
    auto.value = 'auto';
    list.appendChild(auto);
    for (const m of offered()) {
      const o = make('option', '', m.confirmed ? String(m.name) : `${m.name} (not confirmed)`);
      o.value = String(m.id);
      list.appendChild(o);
    }
    list.value = BM.st.pick || 'auto';
    list.addEventListener('change', () => {
      S.pemmoSetModel(list.value).then(store, failed);
    });
    row.appendChild(list);
    return row;
  }

  function about() {
    const pick = BM.st.pick || 'auto';
    let text;
    if (pick === 'auto') {
      text = BM.st.winner
        ? `Auto uses the winner of your last speed test: ${nameOf(BM.st.winner)}.`
        : 'Auto uses Claude Haiku 5.5 until you run the speed test.';
    } else {
      const m = offered().find((o) => o.id === pick);
      text = m && m.note ? String(m.note) : '';
    }
    return make('small', 'pemmo-about', text);
  }

  function table(last) {
    const t = make('table', 'pemmo-table');
    const top = make('tr');
    for (const h of ['Model', 'Right', 'First action', 'Total']) top.appendChild(make('th', '', h));
    t.appendChild(top);
    for (const r of Array.isArray(last.rows) ? last.rows : []) {
      const tr = make('tr');
      for (const cell of [String(r.name), `${Number(r.right) || 0}/5`, seconds(r.firstMs), seconds(r.totalMs)]) tr.appendChild(make('td', '', cell));
      t.appendChild(tr);
    }
    return t;
  }

  function results(area) {
    const last = BM.st.last;
    if (!last) return;
    area.appendChild(table(last));
    if (!last.best) return;
    const using = BM.st.pick === last.best;
    const use = make('button', 'pemmo-best', using ? 'Using the best' : 'Use the best');
    use.type = 'button';
    use.disabled = using;
    use.addEventListener('click', () => { S.pemmoUseBest().then(store, failed); });
    area.appendChild(use);
    const name = nameOf(last.best);
    area.appendChild(make('p', 'pemmo-said', last.perfect
      ? `${name} got all 5 and was the fastest.`
      : `${name} got the most right, but nobody got all 5.`));
  }

  // The plan is asked each time the card is drawn; a new count draws it again.
  function askPlan() {
    const ids = [...BM.pick];
    S.pemmoTestPlan(ids).then((plan) => {
      if (BM.phase !== 'card' || !plan) return;
      if (BM.plan && BM.plan.messages === plan.messages) return;
      BM.plan = plan;
      draw();
    }, () => {});
  }

  function card(area) {
    const c = make('div', 'change waiting pemmo-card');
    const plan = BM.plan || { messages: 0, models: 0, tasks: TASKS };
    c.appendChild(make('b', '', `This sends ${plan.messages} real messages on your plans (${plan.models} models x ${plan.tasks} tasks).`));
    c.appendChild(make('small', 'about', 'The tasks use made-up screens, not yours. Allow it?'));
    for (const m of offered()) {
      const id = String(m.id);
      c.appendChild(toggle(String(m.name), m.confirmed ? '' : 'not confirmed', BM.pick.has(id), (on) => {
        if (on) BM.pick.add(id);
        else BM.pick.delete(id);
        BM.plan = null;
        draw();
      }));
    }
    const row = make('div', 'cbtns');
    const run = make('button', 'cb yes', 'Run the test');
    run.type = 'button';
    run.disabled = BM.pick.size === 0;
    run.addEventListener('click', () => {
      const ids = [...BM.pick];
      BM.phase = 'running';
      draw();
      S.pemmoTestRun(ids).then((st) => {
        if (st && typeof st === 'object') BM.st = st;
      }, (e) => { BM.err = plain(e); }).then(() => {
        BM.phase = 'done';
        draw();
      });
    });
    const cancel = make('button', 'cb no', 'Cancel');
    cancel.type = 'button';
    cancel.addEventListener('click', () => {
      BM.phase = 'idle';
      draw();
    });
    row.append(run, cancel);
    c.appendChild(row);
    area.appendChild(c);
    askPlan();
  }

  function testArea() {
    const area = make('div', 'pemmo-test');
    if (BM.phase === 'card') {
      card(area);
    } else if (BM.phase === 'running') {
      const line = make('div', 'pemmo-running');
      line.append(dots(), document.createTextNode('Testing: each model gets the same 5 tasks'));
      area.appendChild(line);
    } else {
      const test = make('button', 'pemmo-go', 'Test Pemmo models');
      test.type = 'button';
      test.addEventListener('click', () => {
        BM.pick = new Set(offered().filter((m) => m.confirmed).map((m) => String(m.id)));
        BM.plan = null;
        BM.phase = 'card';
        draw();
      });
      area.appendChild(test);
      results(area);
    }
    return area;
  }

  function ask() {
    if (BM.asking) return;
    BM.asking = true;
    S.pemmoModels().then((st) => {
      BM.asking = false;
      store(st);
    }, (e) => {
      BM.asking = false;
      failed(e);
    });
  }

  // A box not yet in the menu is drawn too: the menu is built before it is shown.
  function draw(box = BM.box && BM.box.isConnected ? BM.box : null) {
    if (!box) return;
    if (!BM.st) {
      const line = make('div', 'pemmo-looking');
      line.append(dots(), document.createTextNode('Looking up Pemmo models'));
      const parts = [line];
      if (BM.err) parts.push(make('div', 'bad', BM.err));
      BM.err = '';
      box.replaceChildren(...parts);
      return;
    }
    const parts = [head(), about(), testArea()];
    // A message shows once, then it is forgotten.
    if (BM.err) parts.push(make('div', 'bad', BM.err));
    BM.err = '';
    box.replaceChildren(...parts);
  }

  function pemmoModelBox() {
    const box = make('div', 'pemmo-model');
    BM.box = box;
    draw(box);
    if (!BM.st) ask();
    return box;
  }

  window.pemmoModelBox = pemmoModelBox;
})();
