// Pemmo's talk-back settings in the screen menu: Talk back, Captions and his
// voice. The box redraws only itself, so a click on the switches above it is
// never lost to a redraw. The bar's speaker button changes the same settings
// and the backend tells every window with `pemmo-talk`.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!S || !shell) return;

  const call = window.shellCall;
  if (!S.pemmoTalk) S.pemmoTalk = () => call('pemmo_talk_get');
  if (!S.pemmoTalkSet) S.pemmoTalkSet = (change) => call('pemmo_talk_set', change);

  const TALK_ABOUT = 'Pemmo says what he does and finds, with captions. Talk or type in his bar to quiet him.';
  const CAPTIONS_WITH_TALK = 'On while Talk back is on.';
  const CAPTIONS_ABOUT = 'His words on the screen, without sound.';
  const OWN_VOICE = "This computer's voice";
  const SECOND_VOICE = 'Heart (Kokoro, on this computer)';
  const FIELDS = ['talk', 'captions', 'voice', 'second'];

  const BT = { st: { talk: false, captions: false, voice: 'windows', second: false }, box: null };

  function settingsOf(value) {
    const v = value && typeof value === 'object' ? value : {};
    return { talk: !!v.talk, captions: !!v.captions, voice: v.voice === 'kokoro' ? 'kokoro' : 'windows', second: !!v.second };
  }

  function differs(a, b) { return FIELDS.some((k) => a[k] !== b[k]); }

  function change(what) {
    S.pemmoTalkSet(what).then((st) => {
      BT.st = settingsOf(st);
      draw();
    }, (e) => note(plain(e)));
  }

  // A box not yet in the menu is drawn too: the menu is built before it is shown.
  function draw(box = BT.box && BT.box.isConnected ? BT.box : null) {
    if (!box) return;
    const st = BT.st;
    const talk = toggle('Talk back', TALK_ABOUT, st.talk, (on) => change({ talk: on }));
    const captions = toggle('Captions', st.talk ? CAPTIONS_WITH_TALK : CAPTIONS_ABOUT, st.talk || st.captions,
      (on) => change({ captions: on }));
    captions.querySelector('button.switch').disabled = st.talk;
    const row = make('label', 'pemmo-voice');
    row.appendChild(make('span', 'tname', 'Pemmo voice'));
    const list = make('select');
    list.setAttribute('aria-label', 'Pemmo voice');
    const voices = [['windows', OWN_VOICE]];
    if (st.second) voices.push(['kokoro', SECOND_VOICE]);
    for (const [value, text] of voices) {
      const o = make('option', '', text);
      o.value = value;
      list.appendChild(o);
    }
    list.value = st.voice;
    list.addEventListener('change', () => change({ voice: list.value }));
    row.appendChild(list);
    box.replaceChildren(talk, captions, row);
  }

  // Drawn at once from the last settings, again only when the answer differs.
  function pemmoTalkBox() {
    const box = make('div', 'pemmo-talk');
    BT.box = box;
    draw(box);
    S.pemmoTalk().then((st) => {
      const next = settingsOf(st);
      if (!differs(next, BT.st)) return;
      BT.st = next;
      draw();
    }, () => {});
    return box;
  }

  shell.event.listen('pemmo-talk', (e) => {
    BT.st = settingsOf(e.payload);
    draw();
  });

  window.pemmoTalkBox = pemmoTalkBox;
})();
