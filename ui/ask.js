// The program's own yes-or-cancel question, drawn in the page. Both bridges
// give it as S.confirm, so every window and device asks alike.
'use strict';

function yesOrCancel(title, detail, yes) {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'ask';
    const head = document.createElement('b');
    head.textContent = title;
    const body = document.createElement('p');
    body.textContent = detail;
    const row = document.createElement('div');
    const ok = document.createElement('button');
    ok.className = 'yes';
    ok.textContent = yes;
    const cancel = document.createElement('button');
    cancel.textContent = 'Cancel';
    row.append(ok, cancel);
    dialog.append(head, body, row);
    let answer = false;
    ok.addEventListener('click', () => { answer = true; dialog.close(); });
    cancel.addEventListener('click', () => dialog.close());
    dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
    document.body.appendChild(dialog);
    dialog.showModal();
    cancel.focus();
  });
}
