// Pemmo's bar: a text box, the microphone, Talk back, Stop and the pill that
// says what Pemmo does. Every state it shows is the backend's; a click only
// asks, and the buttons change when the backend's next bar state arrives.
// Texts from the backend and the models are set as text, never as markup.
(function () {
  'use strict';
  const sh = window.__SHELL__;
  if (!sh) return;

  const PROBLEM_MS = 4000;
  const LEVEL_FACTORS = [0.55, 1, 0.8, 0.45];
  const LEVEL_REST_PX = 3;
  const LEVEL_SPAN_PX = 11;
  const LEVEL_GAIN = 1.6;
  const SAID_STAYS_MS = 700;
  const DRAG_AFTER_PX = 2;

  const $ = (id) => document.getElementById(id);
  const say = $('say');
  const pill = $('pill');
  const pilltext = $('pilltext');
  const micButton = $('mic');
  const talkButton = $('talk');
  const levels = Array.from(pill.querySelectorAll('.sign i'));

  function textOf(e) {
    const text = e && typeof e.message === 'string' ? e.message : String(e);
    return text.replace(/^Error: /, '');
  }

  const call = window.shellCall;

  function listen(name, fn) { sh.event.listen(name, (e) => fn(e.payload)); }

  // ---- Drawing the backend's state ---------------------------------------

  let now = {};
  let problemUntil = 0;
  let problemTimer = null;

  function restLevels() { for (const bar of levels) bar.style.height = `${LEVEL_REST_PX}px`; }

  function drawPill() {
    const p = (now && now.pill) || {};
    const state = p.state && p.state !== 'off' ? String(p.state) : 'off';
    pill.className = state;
    // A pill that hides keeps its last words while it fades.
    if (p.text) pilltext.textContent = String(p.text);
    if (state !== 'listening') restLevels();
  }

  function press(button, on, label, tip) {
    button.classList.toggle('on', on);
    button.setAttribute('aria-pressed', String(on));
    button.setAttribute('aria-label', label);
    button.dataset.tip = tip;
  }

  function draw(state) {
    now = state && typeof state === 'object' ? state : {};
    const mic = !!now.mic;
    press(micButton, mic, mic ? 'Microphone on: tap to stop listening' : 'Microphone off: tap to talk',
      mic ? 'Stop listening' : 'Talk to Pemmo');
    const talk = !!(now.talk && now.talk.talk);
    press(talkButton, talk, talk ? 'Talk back on: tap to make Pemmo silent' : 'Talk back off: tap to hear Pemmo',
      talk ? 'Pemmo talks back. Tap to turn it off' : 'Let Pemmo talk back');
    if (Date.now() >= problemUntil) drawPill();
  }

  // While a problem shows, new bar states wait; then the last one is drawn.
  function problem(e) {
    problemUntil = Date.now() + PROBLEM_MS;
    pill.className = 'problem';
    pilltext.textContent = textOf(e);
    restLevels();
    clearTimeout(problemTimer);
    problemTimer = setTimeout(() => {
      problemUntil = 0;
      drawPill();
    }, PROBLEM_MS);
  }

  function drawLevel(level) {
    if (pill.className !== 'listening') return;
    const loud = Math.min(1, Math.max(0, Number(level) || 0) * LEVEL_GAIN);
    levels.forEach((bar, i) => {
      bar.style.height = `${Math.round(LEVEL_REST_PX + loud * LEVEL_SPAN_PX * LEVEL_FACTORS[i])}px`;
    });
  }

  // The keyboard goes back to the app Pemmo works in; if it cannot, nothing is lost.
  function refocus() { call('pemmobar_refocus').catch(() => {}); }

  // ---- The text box --------------------------------------------------------

  // What the box held before spoken words took it over, or null.
  let aside = null;
  let saidTimer = null;

  function sendText(text) {
    call('pemmobar_send', { text }).then((answer) => {
      if (answer && answer.error) problem(answer.error);
    }, problem);
  }

  say.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      const text = say.value.trim();
      say.value = '';
      aside = null;
      if (text) sendText(text);
      refocus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      say.value = '';
      aside = null;
      say.blur();
      refocus();
    }
  });

  // Only the user's own changes fire this, so spoken words never quiet Pemmo.
  say.addEventListener('input', () => {
    aside = null;
    call('pemmo_quiet').catch(problem);
  });

  function drawWords(words) {
    if (!words || typeof words !== 'object') return;
    clearTimeout(saidTimer);
    if (aside === null) aside = say.value;
    if (typeof words.said === 'string') {
      const said = words.said;
      say.value = said;
      saidTimer = setTimeout(() => {
        if (say.value === said) say.value = aside || '';
        aside = null;
      }, SAID_STAYS_MS);
    } else if (typeof words.live === 'string') {
      say.value = words.live;
    }
  }

  // ---- Buttons -------------------------------------------------------------

  function micName() {
    try {
      const name = JSON.parse(localStorage.getItem('mic'));
      return typeof name === 'string' && name ? name : null;
    } catch (e) {
      return null;
    }
  }

  talkButton.addEventListener('click', () => {
    const talk = !(now.talk && now.talk.talk);
    call('pemmo_talk_set', { talk }).catch(problem).then(refocus);
  });

  micButton.addEventListener('click', () => {
    call('pemmobar_mic', { on: !now.mic, mic: micName() }).catch(problem).then(refocus);
  });

  $('stop').addEventListener('click', () => { call('pemmobar_stop').catch(problem); });

  function heard(t) {
    const w = t && t.whisper;
    if (!w || !(w.error || w.closed)) return;
    problem(`Voice stopped. ${w.error ? textOf(w.error) : 'Whisper closed.'}`);
    // The voice problem already shows; a refusal here would only hide it.
    call('pemmobar_mic', { on: false, mic: null }).catch(() => {});
  }

  // ---- Dragging the bee ----------------------------------------------------

  const bee = $('bee');
  let drag = null;

  bee.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag = { from: e.screenX, dx: 0, moved: false, frame: 0 };
    if (bee.setPointerCapture) bee.setPointerCapture(e.pointerId);
  });

  bee.addEventListener('pointermove', (e) => {
    const d = drag;
    if (!d) return;
    d.dx = e.screenX - d.from;
    if (!d.moved && Math.abs(d.dx) <= DRAG_AFTER_PX) return;
    d.moved = true;
    // One move a display frame, with the newest distance.
    if (d.frame) return;
    d.frame = requestAnimationFrame(() => {
      d.frame = 0;
      if (drag !== d) return;
      call('pemmobar_drag', { dx: d.dx, end: false }).catch(() => {});
    });
  });

  function endDrag() {
    const d = drag;
    if (!d) return;
    drag = null;
    if (d.frame) cancelAnimationFrame(d.frame);
    if (d.moved) call('pemmobar_drag', { dx: d.dx, end: true }).catch(() => {});
    refocus();
  }
  bee.addEventListener('pointerup', endDrag);
  bee.addEventListener('pointercancel', endDrag);

  // ---- Start ---------------------------------------------------------------

  listen('pemmobar', draw);
  listen('pemmobar-level', drawLevel);
  listen('pemmobar-words', drawWords);
  listen('talk', heard);
  restLevels();
  // Without an answer the bar keeps its empty look until the first state arrives.
  call('pemmobar_state').then((state) => { if (state) draw(state); }, () => {});
})();
