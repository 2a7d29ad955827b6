// The pairing page: sends the six digits (or a one-time ticket from the
// address) to POST /pair; the server sets this browser's device cookie, and
// the page goes on to the remote page.
(function () {
  'use strict';

  const form = document.getElementById('f');
  const codeBox = document.getElementById('code');
  const nameBox = document.getElementById('name');
  const button = document.getElementById('go');
  const msg = document.getElementById('msg');
  const how = document.getElementById('how');

  const fragment = location.hash;
  const ticketMatch = /^#ticket=([0-9a-f]+)$/.exec(fragment);
  const ticket = ticketMatch ? ticketMatch[1] : null;
  if (!ticket) codeBox.value = fragment.replace(/[^0-9]/g, '').slice(0, 6);
  // The code or ticket leaves the history.
  history.replaceState(null, '', '/pair');

  nameBox.value = guessName(navigator.userAgent || '');
  how.textContent = location.protocol === 'https:'
    ? 'This link uses https inside your private Tailscale network. Nothing goes through the internet or anyone else\'s server.'
    : 'This link is plain http, but it only works inside Tailscale, which encrypts everything between your own devices (WireGuard). Voice typing needs the https address.';
  (codeBox.value.length === 6 ? nameBox : codeBox).focus();

  function guessName(agent) {
    const guesses = [['iPhone', 'iPhone'], ['iPad', 'iPad'], ['Android', 'Android phone'], ['Mac', 'Mac'], ['Windows', 'Windows PC']];
    for (const [mark, name] of guesses) if (agent.includes(mark)) return name;
    return 'My device';
  }

  // The answer's own sentence, else `fallback`; null when nobody answered.
  async function send(body, fallback) {
    let answer;
    try {
      answer = await fetch('/pair', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
    } catch (err) {
      return { reached: false };
    }
    if (answer.ok) return { reached: true, ok: true };
    let text = fallback;
    try {
      const value = await answer.json();
      if (value && typeof value.error === 'string' && value.error) text = value.error;
    } catch (err) {
      // A refusal without a JSON body shows the page's own sentence.
    }
    return { reached: true, ok: false, text };
  }

  async function useTicket() {
    form.hidden = true;
    msg.textContent = 'Opening…';
    const outcome = await send({ ticket }, 'That did not work. Press Open again in Quorvane.');
    if (outcome.ok) {
      location.replace('/');
      return;
    }
    msg.textContent = outcome.reached ? outcome.text : 'That computer is not answering.';
    form.hidden = false;
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const code = codeBox.value.replace(/[^0-9]/g, '');
    if (code.length !== 6) {
      msg.textContent = 'The code has 6 digits.';
      return;
    }
    button.disabled = true;
    button.textContent = 'Pairing…';
    msg.textContent = '';
    const outcome = await send({ code, name: nameBox.value.trim() }, 'That did not work. Try again.');
    if (outcome.ok) {
      location.replace('/');
      return;
    }
    msg.textContent = outcome.reached ? outcome.text : 'Your computer is not answering. Is Tailscale on, on both devices?';
    button.disabled = false;
    button.textContent = 'Pair';
  });

  if (ticket) useTicket();
})();
