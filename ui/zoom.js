// Window zoom with Ctrl (Cmd on a Mac) and plus, minus or zero. Loaded in the
// head, so the window has its size before the page is first drawn. A phone or
// browser uses its own zoom, so outside the program's windows this does nothing.
(function () {
  'use strict';
  const STEPS = [80, 90, 100, 110, 125, 150, 175, 200];
  const PILL_MS = 1000;
  const shell = window.__SHELL__;

  function stored() {
    try {
      const n = JSON.parse(localStorage.getItem('zoom'));
      return STEPS.includes(n) ? n : 100;
    } catch (e) {
      return 100;
    }
  }

  let step = stored();
  window.zoomNow = function () { return shell ? step / 100 : 1; };
  if (!shell) return;

  // Best effort: the step is stored and shown already, and a window that
  // refuses keeps its size until the next step.
  function ask() { window.shellCall('zoom', { to: step / 100 }).catch(() => {}); }

  let pill = null;
  let pillTimer = null;
  function showPill() {
    if (!pill || !pill.isConnected) {
      pill = document.createElement('div');
      pill.id = 'zoom-pill';
      pill.setAttribute('popover', 'manual');
      pill.setAttribute('aria-live', 'polite');
      document.body.appendChild(pill);
    }
    pill.textContent = `${step}%`;
    pill.classList.add('on');
    // A popover shows above an open dialog too.
    if (pill.showPopover && !pill.matches(':popover-open')) pill.showPopover();
    clearTimeout(pillTimer);
    pillTimer = setTimeout(() => {
      pill.classList.remove('on');
      if (pill.hidePopover && pill.matches(':popover-open')) pill.hidePopover();
    }, PILL_MS);
  }

  const mac = /Mac/.test(navigator.platform || '');
  window.addEventListener('keydown', (e) => {
    const held = mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
    if (!held || e.altKey) return;
    let next;
    if (e.key === '+' || e.key === '=' || e.code === 'NumpadAdd') next = STEPS[Math.min(STEPS.length - 1, STEPS.indexOf(step) + 1)];
    else if (e.key === '-' || e.key === '_' || e.code === 'NumpadSubtract') next = STEPS[Math.max(0, STEPS.indexOf(step) - 1)];
    else if (e.key === '0') next = 100;
    else return;
    e.preventDefault();
    e.stopImmediatePropagation();
    if (next !== step) {
      step = next;
      try { localStorage.setItem('zoom', String(step)); } catch (err) { /* the step lasts until the window closes */ }
      ask();
    }
    showPill();
  }, true);

  if (step !== 100) ask();
})();
