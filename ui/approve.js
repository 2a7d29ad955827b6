// The approval mode of a chat: who says yes to changes and commands. It is
// stored in the chat's `approve` field and sent with every question, where
// the tool server applies it.
(function () {
  'use strict';

  const MODES = [
    ['ask', 'Ask me', 'You see a card for every change and command.'],
    ['auto', 'Approve for me', "A small fast model checks each card against your last message and the folder's CLAUDE.md, and says why. Deleting, keys, passwords, payments and commands not on your list still ask you."],
    ['full', 'Full access', 'Changes and commands run without cards. Deleting, keys, passwords, payments and commands not on your list still ask you.'],
  ];

  // Anything stored other than the two known values counts as asking.
  function approveMode(chat) {
    const mode = chat && chat.approve;
    return mode === 'auto' || mode === 'full' ? mode : 'ask';
  }

  function approveName(chat) {
    const mode = approveMode(chat);
    return MODES.find((m) => m[0] === mode)[1];
  }

  async function setMode(v, mode) {
    const chat = v.chat;
    if (mode === 'full' && approveMode(chat) !== 'full') {
      const sure = await S.confirm(
        'Turn on Full access for this chat?',
        "Changes and commands in this chat's folder run without asking you. Deleting, keys, passwords, payments and commands not on your list still ask.",
        'Turn it on');
      if (!sure) return;
    }
    if (mode === 'ask') delete chat.approve;
    else chat.approve = mode;
    if (isSaved(chat)) save();
    if (window.Composer) window.Composer.draw(v);
  }

  function approveMenu(v, anchor) {
    const m = $('menu');
    if (!m.hidden) { closeMenu(); return; }
    const chat = v.chat;
    const running = anyBusy(v) || (typeof window.goalRuns === 'function' && window.goalRuns(v));
    const buttons = MODES.map(([mode, name, about]) => {
      const b = make('button', approveMode(chat) === mode ? 'mi on' : 'mi');
      b.type = 'button';
      b.dataset.mode = mode;
      b.append(make('span', 'mt', name), make('small', 'ms', about));
      b.addEventListener('click', () => { closeMenu(); setMode(v, mode); });
      return b;
    });
    m.className = 'approve';
    m.replaceChildren(
      make('div', 'about', `Who says yes to changes and commands in this chat.${running ? ' A change counts from your next message.' : ''}`),
      ...buttons);
    menuView = v;
    menuKind = 'approve';
    beside(m, anchor || v.add);
  }

  window.approveMode = approveMode;
  window.approveName = approveName;
  window.approveMenu = approveMenu;
})();
