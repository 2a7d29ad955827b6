// The frame around the chat list: its width and hiding, the sidebar that opens
// over the chat in a narrow window, the account menu and the usage ring.
'use strict';

(function () {
  const SIDEBAR_MIN = 200;
  const SIDEBAR_MAX = 480;
  const SIDEBAR_DEFAULT = 264;
  const HIDE_BELOW_PX = 140;
  const RING_FIRST_MS = 5000;
  const RING_EVERY_MS = 300000;
  const RING_RED_ABOVE = 85;
  const COMPANIES = ['claude', 'codex', 'gemini'];
  const narrowQuery = window.matchMedia('(max-width:599px)');
  const aside = $('aside');
  const grip = $('grip');

  function clampWidth(w) {
    const n = Math.round(Number(w));
    if (!Number.isFinite(n)) return SIDEBAR_DEFAULT;
    return Math.max(SIDEBAR_MIN, Math.min(SIDEBAR_MAX, n));
  }

  const state = { w: clampWidth(kept('sbw', SIDEBAR_DEFAULT)), off: kept('sbc', false) === true };
  let peek = false;

  // The remote page has a drawer of its own, so the narrow rule is not for it.
  function narrow() { return narrowQuery.matches && !document.body.classList.contains('far'); }

  function apply() {
    document.body.style.setProperty('--sw', `${state.w}px`);
    const small = narrow();
    if (!small) peek = false;
    const hidden = state.off || small;
    document.body.classList.toggle('sb-off', hidden);
    document.body.classList.toggle('sb-peek', peek);
    $('sidebtn').hidden = !hidden;
  }

  function keep() {
    keepIn('sbw', state.w);
    keepIn('sbc', state.off);
  }

  function flip() {
    if (narrow()) peek = !peek;
    else {
      state.off = !state.off;
      keep();
    }
    apply();
  }

  function closePeek() {
    if (!peek) return;
    peek = false;
    apply();
  }

  window.sidebarState = function () { return { w: state.w, off: state.off }; };
  window.sidebarSet = function (width, hidden) {
    state.w = clampWidth(width);
    state.off = !!hidden;
    keep();
    apply();
  };

  $('sidebtn').addEventListener('click', flip);
  narrowQuery.addEventListener('change', apply);

  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey && (e.key === 'b' || e.key === 'B')) {
      e.preventDefault();
      flip();
    } else if (e.key === 'Escape') {
      closePeek();
    }
  });

  document.addEventListener('pointerdown', (e) => {
    if (!peek) return;
    if (e.target.closest('aside, #grip, #menu, dialog, #sidebtn')) return;
    closePeek();
  }, true);

  document.addEventListener('click', (e) => {
    if (!peek) return;
    const hit = e.target.closest && e.target.closest('#chats .row, #new');
    if (hit) closePeek();
  });

  // Dragging the edge: letting go close to the left edge hides the sidebar
  // and keeps the width it had, for the next time it shows.
  grip.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    const before = state.w;
    const left = aside.getBoundingClientRect().left;
    grip.classList.add('held');
    if (grip.setPointerCapture) grip.setPointerCapture(e.pointerId);
    const move = (m) => {
      const from = m.clientX - left;
      if (from < HIDE_BELOW_PX) return;
      state.w = clampWidth(from);
      document.body.style.setProperty('--sw', `${state.w}px`);
    };
    const up = (u) => {
      grip.classList.remove('held');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
      if (u.type === 'pointerup' && u.clientX - left < HIDE_BELOW_PX) {
        state.w = before;
        state.off = true;
      }
      keep();
      apply();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
  });
  grip.addEventListener('dblclick', () => {
    state.w = SIDEBAR_DEFAULT;
    keep();
    apply();
  });

  apply();

  // ---- Account ----------------------------------------------------------

  const me = $('me');
  const PAGES = [
    ['usage', 'Usage and keys'], ['devices', 'Devices'], ['rules', 'Rules'], ['hive', 'Hive'],
    ['skills', 'Skills and plugins'], ['how', 'How Quorvane works'], ['updates', 'Updates'],
  ];
  let quiet = false;

  function upperFirst(text) { return text ? text.charAt(0).toUpperCase() + text.slice(1) : text; }

  me.addEventListener('click', () => {
    const menu = $('menu');
    if (!menu.hidden && menuKind === 'account') {
      closeMenu();
      return;
    }
    closeMenu();
    const items = PAGES.filter(([id]) => $(id)).map(([id, text]) => ({ text, run: () => $(id).click() }));
    menu.className = 'short';
    menu.replaceChildren(...items.map(menuEntry));
    menuKind = 'account';
    beside(menu, me);
  });

  // ---- Usage ring -------------------------------------------------------

  const ring = $('ring');
  const values = {};

  function resetsText(at) {
    const when = new Date(Number(at) * 1000);
    if (Number.isNaN(when.getTime())) return '';
    return `Resets ${when.toLocaleString(undefined, { weekday: 'short', hour: 'numeric', minute: '2-digit' })}`;
  }

  function drawRing() {
    const known = COMPANIES.filter((k) => values[k]);
    const top = known.reduce((most, k) => Math.max(most, values[k].used), 0);
    const arc = ring.querySelector('.arc');
    arc.setAttribute('stroke-dasharray', `${Math.min(100, Math.max(0, top))} 100`);
    ring.classList.toggle('bad', top > RING_RED_ABOVE);
    ring.classList.toggle('none', !known.length);
    const lines = known.map((k) => {
      let line = `${APPS[k]}: ${Math.round(values[k].used)}% used`;
      const reset = values[k].resets ? resetsText(values[k].resets) : '';
      if (reset) line += `. ${reset}`;
      return line;
    });
    ring.dataset.tip = lines.length ? lines.join('\n') : 'Usage: nothing known yet';
  }

  window.ringFeed = function (company, usage) {
    const rows = (usage && Array.isArray(usage.rows) && usage.rows) || [];
    let fullest = null;
    for (const row of rows) {
      const used = 100 - Number(row.left);
      if (!Number.isFinite(used)) continue;
      if (!fullest || used > fullest.used) fullest = { used, resets: row.resets };
    }
    if (fullest) values[company] = fullest;
    else delete values[company];
    drawRing();
  };

  function askUsage() {
    for (const k of COMPANIES) S.planUsage(k).then((u) => window.ringFeed(k, u), () => {});
  }

  ring.addEventListener('click', () => {
    closeMenu();
    $('usage').click();
  });

  drawRing();

  // A test run asks nothing by itself, so the ring waits for the profile.
  S.profile().then((p) => {
    const name = (p && p.name) || '';
    if (name) {
      me.querySelector('.badge').textContent = name.charAt(0).toUpperCase();
      me.querySelector('.who').textContent = upperFirst(name);
    }
    quiet = !!(p && p.quiet);
  }, () => {}).then(() => {
    // A chat window has no ring to show.
    if (quiet || ALONE) return;
    setTimeout(() => {
      askUsage();
      setInterval(askUsage, RING_EVERY_MS);
    }, RING_FIRST_MS);
  });

  // ---- Persona button ---------------------------------------------------

  function beeSoon() {
    setTimeout(() => { if (typeof window.drawBee === 'function') window.drawBee(view); }, 0);
  }
  document.addEventListener('pointerdown', beeSoon, true);
  document.addEventListener('focusin', beeSoon);
})();
