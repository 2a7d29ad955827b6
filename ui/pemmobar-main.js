// What Pemmo's bar asks of the chats: text typed or said to the bar goes to
// its chat as the user's message once that chat's answer has ended, and a
// Stop pressed on the bar switches the chats it changed.
(function () {
  'use strict';
  const shell = window.__SHELL__;
  if (!shell || !S) return;

  const CHECK_MS = 100;
  const CHECKS = 3000;

  function viewOfPane(pane) { return all().find((v) => paneOf(v.chat).id === pane) || null; }

  // Sent as voice mode sends: what the user typed stays in the box, unsent.
  function sendAsUser(v, text) {
    const typed = v.text.value;
    v.text.value = text;
    send(v);
    if (typed.trim()) {
      v.text.value = typed;
      grow(v);
      drawGo(v);
    }
  }

  function sendWhenFree(pane, text) {
    let checks = 0;
    const step = () => {
      const v = viewOfPane(pane);
      if (!v) return;
      if (anyBusy(v) && checks < CHECKS) {
        checks += 1;
        setTimeout(step, CHECK_MS);
        return;
      }
      sendAsUser(v, text);
    };
    step();
  }

  shell.event.listen('pemmobar-send', (e) => {
    const p = e.payload || {};
    if (typeof p.pane !== 'string' || typeof p.text !== 'string' || !p.text) return;
    if (!viewOfPane(p.pane)) return;
    sendWhenFree(p.pane, p.text);
  });

  shell.event.listen('pemmobar-screen', (e) => {
    const panes = (e.payload && Array.isArray(e.payload.panes) && e.payload.panes) || [];
    for (const item of panes) {
      if (!item || typeof item.pane !== 'string' || !item.settings) continue;
      const s = item.settings;
      const mac = s.mac && typeof s.mac === 'object' ? s.mac : {};
      SCREEN[item.pane] = { on: !!s.on, mode: SCREEN_MODES[s.mode] ? s.mode : 'dry', driveOk: !!s.driveOk, mac: { screen: mac.screen || null, hands: mac.hands || null } };
    }
    for (const v of all()) drawScreen(v);
    const menu = $('menu');
    if (menu && !menu.hidden && menuKind === 'screen' && view) drawScreenMenu(view);
  });
})();
