// The model menu and the picks it makes: what a pick is called and which plan
// pays for it, the pick a new chat starts with, a pick mended once the models
// are listed, and the menu's tabs (Auto and one per company), models, levels
// and fast mode.
(function () {
  'use strict';

  const AUTO = { kind: 'auto' };
  const AUTO_ABOUT = 'Quorvane reads each message and picks the best model and level for it. It tells you what it picked. To override it, pick a model in another tab.';
  const LOCAL_NONE = 'None yet. Start Ollama or LM Studio, or add a model server on the Usage and keys page.';

  // How long a first message waits for the agent's list before it goes on the built-in pick.
  const MODELS_WAIT_MS = 30000;

  // The menu's tab, and the tab whose list scroll a redraw keeps.
  let tab = null;
  let tabScroll = { tab: null, top: 0 };

  // Set once a message waited the whole time in vain: later ones do not wait again.
  let waitedOut = false;

  // ---- Picks ---------------------------------------------------------------

  function groupOf(kind) { return groups.find((g) => g && g.id === kind); }

  function find(pick) {
    if (!pick) return null;
    const g = groupOf(pick.kind);
    return (g && (g.models || []).find((m) => m.id === pick.model)) || null;
  }

  function nameOf(pick) {
    if (!pick || pick.kind === 'auto') return 'Auto';
    const m = find(pick);
    return m && m.name ? m.name : pick.model || '';
  }

  function label(pick) {
    let html = `<b>${esc(nameOf(pick))}</b>`;
    if (pick && pick.kind !== 'auto' && pick.level) html += ` ${esc(LEVELS[pick.level] || pick.level)}`;
    if (pick && pick.fast) html += ' <span class="fast">Fast</span>';
    return html;
  }

  function usual(model, level) {
    const levels = (model && model.levels) || [];
    if (level && levels.includes(level)) return level;
    if (levels.includes('high')) return 'high';
    return model ? model.level : undefined;
  }

  function planOf(pick) {
    if (!pick) return '';
    if (pick.kind === 'claude' && claudeKey) return 'API key';
    if (pick.kind === 'auto') return 'Auto';
    if (pick.kind === 'local') {
      const m = find(pick);
      return m && m.server ? m.server : 'This computer';
    }
    const g = groupOf(pick.kind);
    return (g && g.plan) || APPS[pick.kind] || pick.kind;
  }

  // A pick the agent can answer: once its group has listed models, a model it
  // does not list gives way to the group's first, and a level the model does
  // not offer to its usual one. Before the list is known the pick stays.
  function listedPick(pick) {
    if (!pick || pick.kind === 'auto') return copyOf(pick);
    const g = groupOf(pick.kind);
    const models = (g && g.models) || [];
    if (!models.length) return copyOf(pick);
    const m = models.find((x) => x.id === pick.model);
    if (m) {
      if (!pick.level || (m.levels || []).includes(pick.level)) return copyOf(pick);
      return Object.assign(copyOf(pick), { level: usual(m, pick.level) });
    }
    return { kind: pick.kind, model: models[0].id, level: usual(models[0], pick.level || 'high'), fast: false };
  }

  function firstPick() {
    if (!APPS[side]) return listedPick(last);
    const g = groupOf(side);
    const models = (g && g.models) || [];
    const keptPick = (kept('picks', {}) || {})[side];
    if (keptPick && models.some((m) => m.id === keptPick.model)) return listedPick(keptPick);
    const m = models[0];
    if (!m) return copyOf(last);
    return { kind: side, model: m.id, level: usual(m, 'high'), fast: false };
  }

  function isFirst(pick) {
    return !!pick && ['kind', 'model', 'level', 'fast'].every((k) => pick[k] === FIRST[k]);
  }

  // A new chat made before the groups arrived gets a listed model now; so does
  // a chat that still holds the built-in pick after its first messages. Every
  // other saved chat keeps its pick, so that its answer can say the model is gone.
  function repickNew() {
    const seen = new Set();
    for (const chat of all().map((v) => v.chat).concat(chats)) {
      const pane = paneOf(chat);
      if (!pane || !pane.pick || seen.has(pane)) continue;
      seen.add(pane);
      const made = builtIn.delete(pane.pick);
      if (!made && (isSaved(chat) || (pane.messages || []).length)) continue;
      const pick = listedPick(pane.pick);
      if (JSON.stringify(pick) === JSON.stringify(pane.pick)) continue;
      pane.pick = pick;
      if (viewOf(chat)) ready(chat);
      if (isSaved(chat)) save();
    }
  }

  // A built-in pick that no list has named yet, while the start's list is still coming.
  function pickComing(pick) { return modelsComing && builtIn.has(pick) && !find(pick); }

  // The pick button's words: a built-in pick has no name of its own until the list comes.
  function pickWords(pick) {
    if (pickComing(pick)) return esc('Loading models…');
    return label(pick);
  }

  // Whether a message on this pick should wait for the list: the agent may
  // not list the built-in model, and would pass it on to its service as it is.
  function waitsForModels(pick) { return !waitedOut && pickComing(pick); }

  // Settles when the list has come or failed (its own handler has run), or
  // after MODELS_WAIT_MS.
  function modelsArrive() {
    return new Promise((resolve) => {
      const late = setTimeout(() => { waitedOut = true; resolve(); }, MODELS_WAIT_MS);
      const came = () => { clearTimeout(late); resolve(); };
      modelsListed.then(came, came);
    });
  }

  function choosePick(v, pick) {
    const pane = paneOf(v.chat);
    pane.pick = copyOf(pick);
    last = copyOf(pick);
    if (APPS[pick.kind]) {
      const picks = kept('picks', {}) || {};
      picks[pick.kind] = copyOf(pick);
      keepIn('picks', picks);
    }
    if (pick.kind !== 'auto') S.warm(pane.id, pane.pick, v.chat.folder || null);
    save();
    if (menuKind === 'models' && menuView === v && !$('menu').hidden) drawModelMenu();
    drawPicks(v);
    if (isSaved(v.chat)) drawChats();
  }

  // ---- Model menu ----------------------------------------------------------

  function openModels(v) {
    const m = $('menu');
    if (!m.hidden && menuKind === 'models' && menuView === v) { closeMenu(); return; }
    closeMenu();
    menuView = v;
    menuKind = 'models';
    tab = paneOf(v.chat).pick.kind || 'auto';
    tabScroll = { tab: null, top: 0 };
    drawModelMenu();
  }

  // A group that arrived without models says why, or that it has none; only a
  // group that has not arrived yet is loading.
  function noModelsText(g, kind) {
    if (g && g.problem) return g.problem;
    if (kind === 'local') return LOCAL_NONE;
    if (g) return `${NAMES[kind]} listed no models.`;
    return modelsTrouble || 'Loading';
  }

  // The Auto tab says what Auto does, with a link to where it sends things.
  function autoPart(body) {
    body.appendChild(make('p', 'about', AUTO_ABOUT));
    const b = make('button', 'link', 'See where it sends things');
    b.type = 'button';
    b.addEventListener('click', () => { closeMenu(); openPage('how'); });
    body.appendChild(b);
  }

  function modelList(v, pick, models) {
    const list = make('div', 'mlist');
    for (const model of models) {
      const b = make('button', 'model');
      b.type = 'button';
      b.appendChild(make('span', 'mname', model.name || model.id));
      if (model.note) b.appendChild(make('small', 'mnote', model.note));
      if (pick.kind === tab && pick.model === model.id) b.classList.add('on');
      b.addEventListener('click', () => choosePick(v, { kind: tab, model: model.id, level: usual(model, pick.level), fast: false }));
      list.appendChild(b);
    }
    return list;
  }

  // The picked model's levels and fast mode, shown on the tab of the chat's own pick.
  function levelPart(v, pick, body) {
    const current = pick.kind === tab ? find(pick) : null;
    if (!current) return;
    const levels = current.levels || [];
    if (levels.length) {
      const row = make('div', 'levels');
      row.appendChild(make('span', 'lname', 'Level'));
      for (const level of levels) {
        const b = make('button', level === pick.level ? 'level on' : 'level', LEVELS[level] || level);
        b.type = 'button';
        b.addEventListener('click', () => choosePick(v, Object.assign(copyOf(pick), { level })));
        row.appendChild(b);
      }
      body.appendChild(row);
    }
    if (current.fast) {
      body.appendChild(toggle('Fast mode', current.fastNote, !!pick.fast, (on) => setFast(v, current, on)));
    }
  }

  // A company's tab: its models, or why there are none.
  function companyPart(v, pick, body) {
    const g = groupOf(tab);
    const models = (g && g.models) || [];
    if (!models.length) body.appendChild(make('p', 'empty', noModelsText(g, tab)));
    else body.appendChild(modelList(v, pick, models));
    levelPart(v, pick, body);
  }

  // Picking the Auto tab picks Auto; another tab only shows its models.
  function tabRow(v) {
    const tabs = make('div', 'tabs');
    for (const id of Object.keys(NAMES)) {
      const b = make('button', id === tab ? 'tab on' : 'tab', NAMES[id]);
      b.type = 'button';
      b.dataset.tab = id;
      b.addEventListener('click', () => {
        tab = id;
        if (id === 'auto' && paneOf(v.chat).pick.kind !== 'auto') choosePick(v, copyOf(AUTO));
        else drawModelMenu();
      });
      tabs.appendChild(b);
    }
    return tabs;
  }

  // Drawn again on the same tab, the list keeps its scroll; on another tab it
  // shows the picked model.
  function drawModelMenu() {
    const m = $('menu');
    const v = menuView;
    if (!v) return;
    const pick = paneOf(v.chat).pick;
    const oldList = m.querySelector('.mlist');
    const sameTab = tabScroll.tab === tab;
    const top = sameTab && oldList ? oldList.scrollTop : 0;
    m.className = 'models';
    const body = make('div', 'mbody');
    if (tab === 'auto') autoPart(body);
    else companyPart(v, pick, body);
    m.replaceChildren(body, tabRow(v));
    m.style.height = `${Math.min(400, window.innerHeight - 120)}px`;
    beside(m, v.pick);
    const list = m.querySelector('.mlist');
    if (list) {
      if (sameTab) list.scrollTop = top;
      else {
        const on = list.querySelector('.on');
        if (on) on.scrollIntoView({ block: 'nearest' });
      }
    }
    tabScroll = { tab, top: 0 };
  }

  async function setFast(v, model, on) {
    const pick = paneOf(v.chat).pick;
    if (on && model.paidFast) {
      const yes = await S.confirm(
        'Turn on Claude fast mode?',
        'Fast mode is not part of your Claude plan. Every message costs extra money from your usage credits. It stays on until you turn it off.',
        'Turn it on',
      );
      if (!yes) return;
    }
    choosePick(v, Object.assign(copyOf(pick), { fast: on }));
  }

  Object.assign(window, {
    groupOf, find, nameOf, usual, planOf, firstPick, isFirst, repickNew, pickWords, openModels, drawModelMenu,
    waitsForModels, modelsArrive,
  });
})();
