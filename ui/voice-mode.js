// Voice mode: the user talks to one chat. The backend listens all the time
// and sends what it hears as `talk` events; each finished sentence becomes a
// message of the chat, or words for its running answer; "stop" stops it; a
// waiting card is read out and answered with a spoken yes or no unless it
// needs a click; with "Spoken answers" on, the chat's answers are read out.
// Only the program's own windows have it, never the remote page.
(function () {
  'use strict';
  if (!window.__SHELL__ || !S || !S.voice || typeof S.voice.mode !== 'function') return;

  const TICK_MS = 250;
  const YES_WAIT_MS = 2000;
  const NO_WAIT_MS = 600;
  const READ_GAP_MS = 150;
  const LIVE_CHARS = 90;
  const BARS = 5;
  const NEEDS_CLICK = 'This one needs a click.';
  const QUEUED = ' (sent when this answer ends)';
  const BUTTON_TIP = 'Voice mode (Ctrl+Shift+D). Right click: microphone and spoken answers';
  const PLACEHOLDER = {
    off: 'Ask anything',
    starting: 'Starting voice mode…',
    listening: 'Voice mode: talk, and it sends when you stop',
    speaking: 'Speaking. Talk, or press Ctrl+Shift+D, to stop it',
  };
  const MENU_NOTE = 'Microphone for voice typing and voice mode. Nothing leaves this computer.';
  const DEFAULT_MIC = 'System default';
  const DEFAULT_MIC_ABOUT = 'The one the system uses';
  const SPOKEN = 'Spoken answers';
  const SPOKEN_ABOUT = "Reads each answer in this chat out loud with this computer's own voice. Code and tables stay on the screen. Talk or press Ctrl+Shift+D to stop it.";

  // The one voice-mode record of this window.
  const vm = {
    view: null, pane: '', state: 'off', live: '', queue: {}, card: null, done: new Set(), click: new Set(),
    level: 0, reading: {}, last: 0, looking: false,
  };
  let lastStep = 0;
  // The quarter-second clock runs only while voice mode is on or words wait for an answer's end.
  let clock = null;

  // Speaking, hushing and reading out help the user but never stop voice mode:
  // their failures are dropped on purpose.
  function quietly(promise) { Promise.resolve(promise).then(null, () => undefined); }
  function say(text) { quietly(S.voice.say(text)); }
  function hush() { quietly(S.voice.hush()); }

  function micName() {
    const name = kept('mic', '');
    return typeof name === 'string' && name ? name : null;
  }

  function viewOfPane(pane) { return all().find((v) => paneOf(v.chat).id === pane) || null; }

  // ---- On and off ----------------------------------------------------------

  function forgetCard() {
    if (vm.card && vm.card.timer) clearTimeout(vm.card.timer);
    vm.card = null;
  }

  function clear() {
    forgetCard();
    vm.view = null;
    vm.pane = '';
    vm.state = 'off';
    vm.live = '';
  }

  function turnOff() {
    const pane = vm.pane;
    const was = !!vm.view;
    clear();
    if (was) quietly(S.voice.mode(pane, false, null));
    drawAll();
  }

  // Asks the backend to listen for the record's pane; a refusal ends voice mode with its text.
  function listenFor(v) {
    const pane = vm.pane;
    S.voice.mode(pane, true, micName()).then(null, (e) => {
      if (vm.view !== v || vm.pane !== pane) return;
      clear();
      note(plain(e), v);
      drawAll();
    });
  }

  function turnOn(v) {
    if (vm.view) turnOff();
    vm.view = v;
    vm.pane = paneOf(v.chat).id;
    vm.state = 'starting';
    vm.live = '';
    drawAll();
    listenFor(v);
    wake();
  }

  function toggleIn(v) {
    if (!v) return;
    if (vm.view === v) turnOff();
    else turnOn(v);
  }

  function stopped(why) {
    const v = vm.view;
    turnOff();
    note(`Voice mode stopped. ${why}`, v);
  }

  // ---- Drawing -------------------------------------------------------------

  function placeholderOf() {
    if (vm.state === 'hearing') return vm.live ? `…${vm.live.slice(-LIVE_CHARS)}` : 'Hearing you…';
    return PLACEHOLDER[vm.state] || 'Voice mode';
  }

  function drawButton(v) {
    const b = v.voiceButton;
    if (!b) return;
    const mine = vm.view === v;
    const on = mine && vm.state !== 'starting';
    b.classList.toggle('on', on);
    b.classList.toggle('wait', mine && vm.state === 'starting');
    b.setAttribute('aria-pressed', String(mine));
    if (on) {
      b.style.setProperty('--level', vm.level.toFixed(2));
      b.firstChild.style.transform = `scaleY(${0.55 + vm.level * 0.7})`;
    } else {
      b.style.removeProperty('--level');
      b.firstChild.style.transform = '';
    }
    // Voice typing in this box shows its own words.
    if (talk && talk.v === v) return;
    let want = null;
    if (mine) want = placeholderOf();
    else if (v.voiceShown) want = PLACEHOLDER.off;
    v.voiceShown = mine;
    if (want !== null && v.text.placeholder !== want) v.text.placeholder = want;
  }

  function drawAll() { for (const v of all()) drawButton(v); }

  function redrawPane(pane) { for (const v of all()) if (paneOf(v.chat).id === pane) drawLog(v); }

  // ---- What was heard ------------------------------------------------------

  // The words go out as the user's message; what the user typed stays in the box, unsent.
  function sendWords(v, words) {
    stopTalk(v);
    const typed = v.text.value;
    v.text.value = words;
    const sent = send(v);
    if (typed.trim()) {
      v.text.value = typed;
      grow(v);
      drawGo(v);
    }
    return sent;
  }

  function saidStep(pane, words, queued) {
    let at = Date.now();
    if (at <= lastStep) at = lastStep + 1;
    lastStep = at;
    addStep(pane, { id: `said${at}`, kind: 'said', text: queued ? `${words}${QUEUED}` : words, done: true });
  }

  // Words for a running answer: a Codex turn takes them at once, any other answer after it ends.
  function steer(v, pane, j, words) {
    const used = j.m.used || paneOf(v.chat).pick || {};
    const later = () => {
      (vm.queue[pane] ||= []).push(words);
      saidStep(pane, words, true);
    };
    if (used.kind !== 'codex' || typeof S.voice.steer !== 'function') {
      later();
      return;
    }
    S.voice.steer(pane, words).then((went) => {
      if (went === true) saidStep(pane, words, false);
      else later();
    }, later);
  }

  function waitsForClick(j) {
    return (j.m.changes || []).some((c) => c && c.state === 'waiting' && vm.click.has(c.id));
  }

  function heardPlain(words, intent) {
    const v = vm.view;
    const pane = vm.pane;
    const j = busy[pane];
    if (intent === 'stop') {
      hush();
      delete vm.queue[pane];
      if (j) stopAll(v);
      return;
    }
    if ((intent === 'yes' || intent === 'no') && j && waitsForClick(j)) {
      say(NEEDS_CLICK);
      return;
    }
    if (j) steer(v, pane, j, words);
    else sendWords(v, words);
  }

  function heard(words, intent) {
    if (vm.card) heardForCard(words, intent);
    else heardPlain(words, intent);
  }

  // ---- Cards by voice ------------------------------------------------------

  function cardNow(asked) { return (asked.m.changes || []).find((c) => c && c.id === asked.id) || null; }

  function showOnCard(asked, line) {
    const c = cardNow(asked);
    if (!c) return;
    if (line) c.voice = line;
    else delete c.voice;
    redrawPane(asked.pane);
  }

  function answerCard(asked, answer) {
    const c = cardNow(asked);
    if (!c || c.state !== 'waiting') return;
    showOnCard(asked, '');
    S.decide(c.id, answer).catch((e) => note(plain(e), viewOfPane(asked.pane)));
  }

  function heardForCard(words, intent) {
    const asked = vm.card;
    const c = cardNow(asked);
    if (!c || c.state !== 'waiting') {
      forgetCard();
      heardPlain(words, intent);
      return;
    }
    const show = (rest) => showOnCard(asked, `Heard "${words}". ${rest}`);
    if (asked.timer) {
      if (intent !== 'stop' && intent !== 'no') return;
      forgetCard();
      show('Not allowed. It waits for a click.');
      say('Okay, I did not allow it.');
      return;
    }
    if (intent === 'yes') {
      show('Allowing… say stop to cancel');
      asked.timer = setTimeout(() => {
        asked.timer = null;
        if (vm.card === asked) vm.card = null;
        answerCard(asked, 'yes');
      }, YES_WAIT_MS);
      return;
    }
    if (intent === 'no') {
      show('Not allowing it.');
      forgetCard();
      setTimeout(() => answerCard(asked, 'no'), NO_WAIT_MS);
      return;
    }
    if (intent === 'stop') {
      forgetCard();
      heardPlain(words, intent);
      return;
    }
    asked.unclear += 1;
    if (asked.unclear === 1) {
      show('Say yes or no.');
      say('Sorry. Allow it? Yes or no.');
    } else {
      forgetCard();
      show('It waits for a click.');
      say('Okay. It waits for a click.');
    }
  }

  // One card at a time: the first waiting card of the running answer not looked at yet.
  function lookForCards() {
    if (!vm.view || vm.card || vm.looking) return;
    const pane = vm.pane;
    const j = busy[pane];
    if (!j) return;
    const c = (j.m.changes || []).find((x) => x && x.state === 'waiting' && !vm.done.has(x.id));
    if (!c) return;
    vm.done.add(c.id);
    vm.looking = true;
    const asked = { id: c.id, m: j.m, pane, unclear: 0, timer: null };
    const copy = { ...c };
    delete copy.voice;
    S.voice.card(copy).then((told) => {
      vm.looking = false;
      if (!vm.view || vm.pane !== pane || !told) return;
      const now = cardNow(asked);
      if (!now || now.state !== 'waiting') return;
      const title = told.title || '';
      if (told.click) {
        vm.click.add(asked.id);
        showOnCard(asked, told.click);
        say(`${title}. ${told.click}`);
        return;
      }
      vm.card = asked;
      showOnCard(asked, 'Listening: say yes or no');
      say(`${title}. Allow?`);
    }, () => {
      // The card is left to a click.
      vm.looking = false;
    });
  }

  // ---- Every quarter second ------------------------------------------------

  function sendQueued() {
    for (const pane of Object.keys(vm.queue)) {
      if (busy[pane]) continue;
      const words = vm.queue[pane];
      delete vm.queue[pane];
      const v = viewOfPane(pane);
      if (v && words.length) sendWords(v, words.join(' '));
    }
  }

  function wake() {
    if (!clock) clock = setInterval(tick, TICK_MS);
  }

  function tick() {
    const v = vm.view;
    if (v && !all().includes(v)) {
      turnOff();
    } else if (v && paneOf(v.chat).id !== vm.pane && vm.state !== 'starting') {
      forgetCard();
      vm.pane = paneOf(v.chat).id;
      listenFor(v);
    }
    lookForCards();
    sendQueued();
    drawAll();
    if (!vm.view && !Object.keys(vm.queue).length) {
      clearInterval(clock);
      clock = null;
    }
  }

  // ---- Events --------------------------------------------------------------

  function onTalk(p) {
    if (!p || typeof p !== 'object' || !vm.view || p.pane !== vm.pane) return;
    const whisper = p.whisper && typeof p.whisper === 'object' ? p.whisper : null;
    if (whisper) {
      if (whisper.ready && vm.state === 'starting') vm.state = 'listening';
      if (whisper.error || whisper.closed) {
        stopped(typeof whisper.error === 'string' && whisper.error ? whisper.error : 'Whisper closed.');
        return;
      }
    }
    if (p.error) {
      stopped(String(p.error));
      return;
    }
    if (typeof p.level === 'number') {
      vm.level = Math.max(0, Math.min(1, p.level));
      drawButton(vm.view);
      return;
    }
    if (typeof p.state === 'string' && p.state !== 'off' && vm.state !== 'starting') {
      vm.state = p.state;
      if (p.state === 'hearing' && typeof p.live !== 'string') vm.live = '';
    }
    if (typeof p.live === 'string') {
      vm.live = p.live;
      vm.state = 'hearing';
    }
    if (typeof p.said === 'string') {
      vm.live = '';
      heard(p.said, p.intent);
    }
    drawAll();
  }

  // Spoken answers: the whole text so far after each piece, the final text at the end.
  function onNews(pane, news) {
    if (!news || typeof news.text !== 'string' || !news.text) return;
    // The answer's own listener adds the piece first.
    queueMicrotask(() => {
      const v = viewOfPane(pane);
      const j = busy[pane];
      if (!v || !v.chat.speak || !j) return;
      const fresh = vm.reading[pane] !== j.m;
      if (!fresh && Date.now() - vm.last <= READ_GAP_MS) return;
      vm.reading[pane] = j.m;
      vm.last = Date.now();
      quietly(S.voice.read(pane, j.m.text || '', false, fresh));
    });
  }

  function answerEnded(chat) {
    const pane = paneOf(chat).id;
    const m = vm.reading[pane];
    if (!m) return;
    delete vm.reading[pane];
    if (!m.error) quietly(S.voice.read(pane, m.text || '', true, false));
  }

  // The answer is defined by the script that runs last; it is wrapped once every script has run.
  function wrapAnswer() {
    const own = window.answer;
    if (typeof own !== 'function' || own.readAloud) return;
    const wrapped = async function (chat, ...rest) {
      try {
        return await own(chat, ...rest);
      } finally {
        answerEnded(chat);
      }
    };
    wrapped.readAloud = true;
    window.answer = wrapped;
  }

  // ---- The microphone menu -------------------------------------------------

  function spokenSwitch(v, m) {
    const chat = v.chat;
    return toggle(SPOKEN, SPOKEN_ABOUT, !!chat.speak, (on) => {
      if (on) chat.speak = true;
      else {
        delete chat.speak;
        hush();
      }
      if (isSaved(chat)) save();
      const row = m.querySelector('.toggle');
      if (row) row.replaceWith(spokenSwitch(v, m));
    });
  }

  function micEntry(v, text, sub, name) {
    return menuEntry({
      text, sub, on: (micName() || '') === name,
      run: () => {
        keepIn('mic', name);
        if (vm.view === v) {
          turnOff();
          turnOn(v);
        }
      },
    });
  }

  function micMenu(v, button) {
    const m = $('menu');
    if (!m.hidden) {
      closeMenu();
      return;
    }
    const list = make('div', 'mics');
    const looking = make('div', 'about', 'Looking for microphones');
    const dots = make('span', 'dots');
    dots.append(make('i'), make('i'), make('i'));
    looking.prepend(dots);
    list.appendChild(looking);
    m.className = 'voice-menu';
    m.replaceChildren(make('div', 'about', MENU_NOTE), list, spokenSwitch(v, m));
    menuView = v;
    menuKind = 'voice';
    beside(m, button);
    S.voice.mics().then((names) => names, () => []).then((names) => {
      if (m.hidden || menuKind !== 'voice' || menuView !== v) return;
      const entries = [micEntry(v, DEFAULT_MIC, DEFAULT_MIC_ABOUT, '')];
      for (const name of Array.isArray(names) ? names : []) if (typeof name === 'string' && name) entries.push(micEntry(v, name, '', name));
      list.replaceChildren(...entries);
    });
  }

  // ---- Views ---------------------------------------------------------------

  function addButton(v) {
    if (!v || !v.mic || v.voiceButton) return;
    const b = make('button', 'voice');
    b.type = 'button';
    b.title = BUTTON_TIP;
    b.setAttribute('aria-label', 'Voice mode');
    b.setAttribute('aria-pressed', 'false');
    const icon = make('span', 'vbars');
    for (let i = 0; i < BARS; i += 1) icon.appendChild(make('i'));
    b.appendChild(icon);
    b.addEventListener('click', () => toggleIn(v));
    const menu = (e) => {
      e.preventDefault();
      micMenu(v, b);
    };
    b.addEventListener('contextmenu', menu);
    v.mic.addEventListener('contextmenu', menu);
    v.mic.before(b);
    v.voiceButton = b;
    drawButton(v);
  }

  const earlierNewView = window.onNewView;
  window.onNewView = (v) => {
    if (typeof earlierNewView === 'function') earlierNewView(v);
    addButton(v);
  };
  for (const v of all()) addButton(v);

  // The chosen microphone for voice typing: its device id, or '' for the default.
  window.micId = async () => {
    const name = micName();
    if (!name || !navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) return '';
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'audioinput');
    const same = inputs.find((d) => d.label === name);
    if (same) return same.deviceId;
    const near = inputs.find((d) => d.label && (d.label.includes(name) || name.includes(d.label)));
    return near ? near.deviceId : '';
  };

  // ---- Keys ----------------------------------------------------------------

  function focusedView() {
    const here = document.activeElement;
    return all().find((v) => here && v.el.contains(here)) || view;
  }

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      hush();
      return;
    }
    if (!(e.ctrlKey && e.shiftKey && !e.altKey && !e.metaKey && (e.key === 'd' || e.key === 'D'))) return;
    e.preventDefault();
    const v = focusedView();
    S.voice.speaking().then((speaking) => {
      if (speaking === true) hush();
      else toggleIn(v);
    }, () => toggleIn(view));
  });

  if (window.DID && !window.DID.said) {
    window.DID.said = ['You said:', (n) => `you said ${n} thing${n > 1 ? 's' : ''} while it worked`];
  }
  S.voice.onTalk(onTalk);
  S.onReply(onNews);
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wrapAnswer);
  else wrapAnswer();
})();
