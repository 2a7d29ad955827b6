// The recording shell hands events to the page as the desktop shell does,
// checked with the same cases as the real window, so that a page listening
// in a way the backend does not send fails here too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done } from './harness.mjs';

const browser = useBrowser();

test('an event reaches only the window it is aimed at, and a listener naming a target hears only events aimed there', async () => {
  const cases = [
    { label: 'main', all: [['note', 1], ['note', { all: 3 }]], mine: [1], once: [1] },
    { label: 'chat-1', all: [['note', 2], ['note', { all: 3 }]], mine: [2], once: [2] },
  ];
  for (const c of cases) {
    const p = await openPage(browser, { label: c.label });
    await p.js(() => {
      const S = window.__SHELL__;
      window.heard = { all: [], mine: [], elsewhere: [], once: [] };
      S.event.listen('note', (e) => window.heard.all.push([e.event, e.payload]));
      S.event.listen('note', (e) => window.heard.mine.push(e.payload), { target: S.label });
      S.event.listen('note', (e) => window.heard.elsewhere.push(e.payload), { target: 'elsewhere' });
      const stop = S.event.listen('note', (e) => {
        window.heard.once.push(e.payload);
        stop();
      });
    });
    await p.emit('note', 1, 'main');
    await p.emit('note', 2, 'chat-1');
    await p.emit('note', 0, 'gone');
    await p.emit('note', { all: 3 });
    assert.deepEqual(await p.js(() => window.heard), { all: c.all, mine: c.mine, elsewhere: [], once: c.once }, c.label);
    await done(p);
  }
});
