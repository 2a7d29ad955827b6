// The one command call of the program's windows (call.js): every page of the
// windows has it, also the bar and the bubbles that load without the bridge,
// and a command's failure reaches the caller as an Error with exactly its text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done } from './harness.mjs';

const browser = useBrowser();

test('every page of the windows calls the backend through the one call, failures as Errors with their text', async () => {
  for (const file of ['', 'pemmobar.html', 'bubble.html']) {
    const p = await openPage(browser, {
      file,
      answers: { look_up: { found: 1 } },
      fails: { refused_here: 'That folder is not yours' },
    });
    const seen = await p.js(async () => {
      const failed = await window.shellCall('refused_here', { folder: '/x' }).then(() => null, (e) => e);
      return {
        answer: await window.shellCall('look_up'),
        error: failed instanceof Error,
        message: failed && failed.message,
      };
    });
    assert.deepEqual(seen, { answer: { found: 1 }, error: true, message: 'That folder is not yours' }, file || 'index.html');
    // Arguments go as given; a call without them sends an empty object.
    assert.deepEqual(await p.calls('refused_here'), [{ folder: '/x' }], file || 'index.html');
    assert.deepEqual(await p.calls('look_up'), [{}], file || 'index.html');
    await done(p);
  }
});
