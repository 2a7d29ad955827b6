// The top bar's middle: the current chat's title, renamed with a click; and
// the words of the top bar's buttons giving way as the window gets narrower.
'use strict';

(function () {
  const TITLE_WORDS = 6;
  const WORDS_GO_BELOW_PX = 780;
  const RIGHT_WORDS_GO_BELOW_PX = 520;
  const SPLIT_GOES_BELOW_PX = 400;
  const middle = $('hmid');
  const header = $('header');
  let editing = false;

  function titleOf(chat) {
    if (!chat) return '';
    if (chat.title) return chat.title;
    const first = ((chat.panes && chat.panes[0] && chat.panes[0].messages) || []).find((m) => m.role === 'user' && m.text && m.text.trim());
    if (!first) return '';
    const words = first.text.replace(/[`*_#>[\]]/g, ' ').replace(/\s+/g, ' ').trim().split(' ');
    return words.slice(0, TITLE_WORDS).join(' ');
  }

  function sync() {
    if (editing) return;
    const chat = !admin && view ? view.chat : null;
    const title = titleOf(chat);
    const b = make('button', 'ttl', title);
    b.id = 'ttl';
    b.type = 'button';
    b.hidden = !title;
    b.dataset.tip = `${title}\nClick to rename`;
    b.setAttribute('aria-label', `Chat title: ${title}. Click to rename`);
    b.addEventListener('click', () => rename(chat, title));
    middle.replaceChildren(b);
  }

  function rename(chat, title) {
    editing = true;
    const field = make('input', 'ttl-edit');
    field.maxLength = TITLE_MAX;
    field.value = title;
    field.setAttribute('aria-label', 'New name');
    middle.replaceChildren(field);
    field.focus();
    field.select();
    let done = false;
    const finish = (keepIt) => {
      if (done) return;
      done = true;
      editing = false;
      if (keepIt) retitle(chat, field.value);
      drawChats();
      sync();
    };
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); finish(false); }
    });
    field.addEventListener('blur', () => finish(true));
  }

  function fit() {
    const w = header.getBoundingClientRect().width;
    header.classList.toggle('no-left-words', w < WORDS_GO_BELOW_PX);
    header.classList.toggle('no-right-words', w < RIGHT_WORDS_GO_BELOW_PX);
    header.classList.toggle('no-split', w < SPLIT_GOES_BELOW_PX);
  }

  new ResizeObserver(fit).observe(header);
  fit();

  window.Topbar = { sync, titleOf };
})();
