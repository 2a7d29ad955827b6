// "Skills and plugins": the user's skills and advisors, the MCP servers set
// up in Claude, Codex and Gemini, and the other apps' browser tools, each
// skill and shareable server with its switch. Also the switched-on skills of
// the message box's "/" list and the chat's words for skill and app steps.
(function () {
  'use strict';

  const COMPANIES = ['claude', 'codex', 'gemini'];
  const FIND_SKILL = 'Find a skill';
  const PLACEHOLDERS = 7;

  let names = [];

  function readNames() {
    if (!S || typeof S.skillNames !== 'function') return;
    S.skillNames().then((list) => {
      names = Array.isArray(list) ? list.filter((s) => s && s.name) : [];
      if (window.Composer) window.Composer.redraw();
    }, () => {});
  }

  function skillAbout(s) {
    const parts = [];
    if (s.about) parts.push(s.about);
    parts.push(`From ${s.from}.`);
    if (Array.isArray(s.also) && s.also.length) parts.push(`Also in ${s.also.join(', ')}, where it is not used.`);
    if (s.claudeOnly) parts.push("It uses a tool only Claude's own apps have, so it starts off.");
    return parts.join(' ');
  }

  function skillsPart(page, again) {
    const part = make('section', 'skills');
    const skills = Array.isArray(page.skills) ? page.skills : [];
    const count = make('span', 'about');
    const counted = () => { count.textContent = `${skills.length} found, ${skills.filter((s) => s.on).length} on`; };
    counted();
    const head = make('div', 'shead');
    head.append(make('h2', '', 'Skills'), count);
    const find = make('input', 'sfind');
    find.type = 'search';
    find.placeholder = FIND_SKILL;
    find.setAttribute('aria-label', FIND_SKILL);
    const look = make('button', 'cb', 'Look again');
    look.type = 'button';
    look.title = 'Reads the skill folders again';
    look.addEventListener('click', () => again(true));
    const tools = make('div', 'stools');
    tools.append(find, look);
    part.append(head, tools);
    if (!skills.length) {
      part.appendChild(make('p', 'about', 'No skills were found.'));
      return part;
    }
    const list = make('div', 'slist');
    const rows = skills.map((s) => {
      const b = window.onOff(s.name, skillAbout(s), s.on, async (on) => {
        try {
          const now = await S.skillSet(s.name, on);
          s.on = typeof now === 'boolean' ? now : on;
          counted();
          readNames();
          return s.on;
        } catch (e) {
          return s.on;
        }
      });
      b.dataset.find = `${s.name} ${s.about || ''} ${s.from || ''}`.toLowerCase();
      list.appendChild(b);
      return b;
    });
    find.addEventListener('input', () => {
      const typed = find.value.trim().toLowerCase();
      for (const b of rows) b.hidden = !!typed && !b.dataset.find.includes(typed);
    });
    part.appendChild(list);
    return part;
  }

  function serversPart(page) {
    const part = make('section', 'plugins');
    part.append(make('h2', '', 'Plugins (MCP servers)'), make('p', 'about', 'Quorvane starts each one itself the first time a model asks for it. Its passwords and keys go only to that server, never to a model. Every tool that changes something asks you first.'));
    const servers = Array.isArray(page.servers) ? page.servers : [];
    if (!servers.length) {
      part.appendChild(make('p', 'about', 'No MCP servers were found in Claude, Codex or Gemini.'));
      return part;
    }
    const table = make('table', 'servers');
    const headRow = make('tr');
    for (const title of ['Server', 'From', ...COMPANIES.map((k) => APPS[k]), 'On']) headRow.appendChild(make('th', '', title));
    table.appendChild(make('thead')).appendChild(headRow);
    const body = table.appendChild(make('tbody'));
    for (const s of servers) {
      const tr = make('tr');
      const name = make('td');
      name.appendChild(make('b', '', s.name));
      if (s.why) name.appendChild(make('div', 'sub', s.why));
      tr.append(name, make('td', '', s.from || ''));
      const who = Array.isArray(s.who) ? s.who : [];
      for (const key of COMPANIES) tr.appendChild(make('td', '', who.includes(key) ? (s.shared ? 'Yes' : 'Only in its app') : 'No'));
      const on = make('td');
      if (s.shared) {
        const b = window.onOff('', '', s.on, async (want) => {
          try {
            const now = await S.serverSet(s.name, want);
            s.on = typeof now === 'boolean' ? now : want;
          } catch (e) {
            // The switch stays as it was.
          }
          return s.on;
        });
        b.classList.add('sswitch');
        b.setAttribute('aria-label', `Use ${s.name}`);
        on.appendChild(b);
      }
      tr.appendChild(on);
      body.appendChild(tr);
    }
    part.appendChild(table);
    return part;
  }

  function chromePart(page) {
    const part = make('section', 'chrome');
    part.appendChild(make('h2', '', 'Chrome'));
    const list = make('ul', 'clist');
    for (const c of Array.isArray(page.chrome) ? page.chrome : []) {
      const li = make('li');
      li.append(make('b', '', `${c.who}:`), ` ${c.what}`);
      list.appendChild(li);
    }
    part.appendChild(list);
    return part;
  }

  function skillsPage(adminEl, rescan) {
    if (typeof stopTalk === 'function') stopTalk();
    const el = adminEl.appendChild(make('div', 'page skillspage'));
    el.append(make('h1', '', 'Skills and plugins'), make('p', 'about', 'Claude, ChatGPT and Gemini all get these. A chat gets only each name and one line, and opens the whole skill when it needs it. Type / and the name at the start of a message to load one yourself.'));
    const body = make('div', 'sbody');
    for (let i = 0; i < PLACEHOLDERS; i += 1) body.appendChild(make('div', 'ph'));
    el.appendChild(body);
    const again = (fresh) => { el.remove(); skillsPage(adminEl, fresh); };
    (rescan ? S.skillsRescan() : S.skillsPage()).then((page) => {
      if (!page) throw new Error('Quorvane is still reading your skills. Try again in a moment.');
      body.replaceChildren(skillsPart(page, again), serversPart(page), chromePart(page));
    }).catch((e) => {
      body.replaceChildren(make('p', 'bad', plain(e)));
    });
  }

  function showSkills(again) { showAdmin((el) => skillsPage(el, !!again)); }

  // The chat's words for the steps and cards of skills and apps.
  if (window.DID) {
    window.DID.skill = ['Opening the skill', (n) => `opened ${n} skill${n > 1 ? 's' : ''}`];
    window.DID.app = ['Using', (n) => `used another app${n > 1 ? ` ${n} times` : ''}`];
  }
  if (window.ACT) window.ACT.tool = 'Use';
  if (window.DONE_WORD) window.DONE_WORD.tool = 'Allowed';

  if (window.Composer) window.Composer.skills = () => names.map((s) => ({ name: s.name, about: s.about || '' }));
  readNames();
  window.addEventListener('focus', readNames);

  window.Pages = Object.assign(window.Pages || {}, { skills: (el) => skillsPage(el, false) });
  window.showSkills = showSkills;
})();
