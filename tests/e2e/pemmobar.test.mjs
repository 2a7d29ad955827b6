// Pemmo's bar (pemmobar.html in the window `pemmobar`): it draws only the
// backend's state, shows failures in the pill for four seconds, sends what is
// typed, shows spoken words in the box, and slides along the top when the bee
// is dragged. The page clock is paused, so timers run only when the test moves it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done } from './harness.mjs';

const browser = useBrowser();

const LISTENING = { mic: true, talk: { talk: false }, pill: { state: 'listening', text: 'Listening' }, bubbles: [] };
const DOING = { mic: false, talk: { talk: true }, pill: { state: 'doing', text: 'Doing: click Save' }, bubbles: [] };

async function open(options = {}) {
  const p = await openPage(browser, {
    file: 'pemmobar.html',
    paused: true,
    answers: {
      pemmobar_state: LISTENING, pemmobar_send: {}, pemmobar_refocus: null, pemmo_quiet: null,
      pemmo_talk_set: { talk: true, captions: false, voice: 'windows', second: false }, pemmobar_mic: null,
      pemmobar_stop: null, pemmobar_drag: null, ...options.answers,
    },
    fails: options.fails,
    storage: options.storage,
    viewport: { width: 520, height: 94 },
  });
  await p.waitCall('pemmobar_state');
  return p;
}

function look(p) {
  return p.js(() => {
    const b = (id) => document.getElementById(id);
    const pill = b('pill');
    return {
      pill: pill.className, text: b('pilltext').textContent, markup: pill.querySelectorAll('#pilltext *').length,
      mic: [b('mic').className, b('mic').getAttribute('aria-pressed'), b('mic').getAttribute('aria-label'), b('mic').dataset.tip],
      talk: [b('talk').className, b('talk').getAttribute('aria-pressed'), b('talk').getAttribute('aria-label'), b('talk').dataset.tip],
      levels: Array.from(pill.querySelectorAll('.sign i')).map((i) => i.style.height),
    };
  });
}

test('the bar draws each state from the backend, and a hidden pill keeps its last words', async () => {
  const p = await open();
  await p.until(() => document.getElementById('pill').className === 'listening');
  let seen = await look(p);
  assert.equal(await p.page.title(), 'Pemmo');
  assert.deepEqual(seen.mic, ['icon on', 'true', 'Microphone on: tap to stop listening', 'Stop listening']);
  assert.deepEqual(seen.talk, ['icon', 'false', 'Talk back off: tap to hear Pemmo', 'Let Pemmo talk back']);
  assert.equal(seen.text, 'Listening');

  await p.emit('pemmobar', DOING, 'pemmobar');
  seen = await look(p);
  assert.deepEqual(seen.mic, ['icon', 'false', 'Microphone off: tap to talk', 'Talk to Pemmo']);
  assert.deepEqual(seen.talk, ['icon on', 'true', 'Talk back on: tap to make Pemmo silent', 'Pemmo talks back. Tap to turn it off']);
  assert.equal(seen.pill, 'doing');
  assert.equal(seen.text, 'Doing: click Save');

  // Hidden, with its words kept while it fades; an event for another window never arrives.
  await p.emit('pemmobar', { ...DOING, pill: { state: '', text: '' } }, 'pemmobar');
  await p.emit('pemmobar', LISTENING, 'main');
  seen = await look(p);
  assert.equal(seen.pill, 'off');
  assert.equal(seen.text, 'Doing: click Save');
  await done(p);
});

test('the level bars follow the microphone only while the pill says listening', async () => {
  const p = await open();
  await p.until(() => document.getElementById('pill').className === 'listening');
  await p.emit('pemmobar-level', 0.5, 'pemmobar');
  // 3 + min(1, 0.5 x 1.6) x 11 x factor, rounded.
  assert.deepEqual((await look(p)).levels, ['8px', '12px', '10px', '7px']);
  await p.emit('pemmobar-level', 2, 'pemmobar');
  assert.deepEqual((await look(p)).levels, ['9px', '14px', '12px', '8px']);
  await p.emit('pemmobar', DOING, 'pemmobar');
  assert.deepEqual((await look(p)).levels, ['3px', '3px', '3px', '3px']);
  await p.emit('pemmobar-level', 1, 'pemmobar');
  assert.deepEqual((await look(p)).levels, ['3px', '3px', '3px', '3px']);
  await done(p);
});

test('a failed send holds the pill for four seconds, then the newest state shows', async () => {
  const cases = [
    { name: 'refused', fails: { pemmobar_send: 'Error: Pemmo is not running' }, text: 'Pemmo is not running' },
    { name: 'answered with an error', answers: { pemmobar_send: { error: '<img src=x onerror=alert(1)>' } }, text: '<img src=x onerror=alert(1)>' },
  ];
  for (const c of cases) {
    const p = await open({ fails: c.fails, answers: c.answers });
    await p.until(() => document.getElementById('pill').className === 'listening');
    await p.page.fill('#say', '  open the mail  ');
    await p.page.press('#say', 'Enter');
    assert.deepEqual(await p.waitCall('pemmobar_send'), [{ text: 'open the mail' }], c.name);
    await p.until(() => document.getElementById('pill').className === 'problem');
    let seen = await look(p);
    assert.equal(seen.text, c.text, c.name);
    assert.equal(seen.markup, 0, c.name);
    await p.emit('pemmobar', DOING, 'pemmobar');
    await p.tick(3900);
    seen = await look(p);
    assert.equal(seen.pill, 'problem', c.name);
    // The buttons still follow the state at once.
    assert.equal(seen.talk[0], 'icon on', c.name);
    await p.tick(200);
    seen = await look(p);
    assert.equal(seen.pill, 'doing', c.name);
    assert.equal(seen.text, 'Doing: click Save', c.name);
    await done(p);
  }
});

test('Enter and Escape give the keyboard back, and only typing quiets Pemmo', async () => {
  const p = await open();
  await p.page.fill('#say', 'close the tab');
  await p.page.press('#say', 'Enter');
  await p.waitCall('pemmobar_refocus');
  assert.equal(await p.page.inputValue('#say'), '');
  let names = (await p.names()).filter((n) => n !== 'pemmobar_state');
  assert.deepEqual(names, ['pemmo_quiet', 'pemmobar_send', 'pemmobar_refocus']);

  // Blank text sends nothing but still gives the keyboard back; Shift+Enter sends nothing.
  await p.clearCalls();
  await p.page.fill('#say', '   ');
  await p.page.press('#say', 'Enter');
  await p.page.fill('#say', 'half');
  await p.page.press('#say', 'Shift+Enter');
  await p.page.press('#say', 'Escape');
  await p.waitCall('pemmobar_refocus', 2);
  assert.equal(await p.page.inputValue('#say'), '');
  assert.equal(await p.js(() => document.activeElement === document.getElementById('say')), false);
  names = await p.names();
  assert.equal(names.includes('pemmobar_send'), false);

  // Spoken words in the box are not typing.
  await p.clearCalls();
  await p.emit('pemmobar-words', { live: 'scroll' }, 'pemmobar');
  await p.emit('pemmobar-words', { said: 'scroll down' }, 'pemmobar');
  assert.equal(await p.page.inputValue('#say'), 'scroll down');
  assert.deepEqual(await p.names(), []);
  await done(p);
});

test('final spoken words give the box back after 700 ms, unless the user typed meanwhile', async () => {
  const p = await open();
  await p.page.fill('#say', 'my draft');
  await p.emit('pemmobar-words', { live: 'open' }, 'pemmobar');
  assert.equal(await p.page.inputValue('#say'), 'open');
  await p.emit('pemmobar-words', { said: 'open the files' }, 'pemmobar');
  await p.tick(650);
  assert.equal(await p.page.inputValue('#say'), 'open the files');
  await p.tick(100);
  assert.equal(await p.page.inputValue('#say'), 'my draft');

  // Typed in between: the typed text stays.
  await p.emit('pemmobar-words', { said: 'scroll down' }, 'pemmobar');
  await p.page.fill('#say', 'typed now');
  await p.tick(800);
  assert.equal(await p.page.inputValue('#say'), 'typed now');

  // Nothing put aside: the box empties.
  await p.page.fill('#say', '');
  await p.emit('pemmobar-words', { said: 'stop' }, 'pemmobar');
  await p.tick(800);
  assert.equal(await p.page.inputValue('#say'), '');
  await done(p);
});

test('the buttons ask the backend and change only with its next state', async () => {
  const p = await open({ storage: { mic: JSON.stringify('USB Mic') } });
  await p.until(() => document.getElementById('mic').classList.contains('on'));
  await p.page.click('#talk');
  assert.deepEqual(await p.waitCall('pemmo_talk_set'), [{ talk: true }]);
  await p.page.click('#mic');
  assert.deepEqual(await p.waitCall('pemmobar_mic'), [{ on: false, mic: 'USB Mic' }]);
  await p.waitCall('pemmobar_refocus', 2);
  // Still as the last state said.
  let seen = await look(p);
  assert.equal(seen.mic[0], 'icon on');
  assert.equal(seen.talk[0], 'icon');

  await p.page.click('#stop');
  await p.waitCall('pemmobar_stop');

  // Whisper closing stops the bar's microphone and says so.
  await p.clearCalls();
  await p.emit('talk', { pane: 'c1-pane', whisper: { closed: true } }, 'pemmobar');
  assert.deepEqual(await p.waitCall('pemmobar_mic'), [{ on: false, mic: null }]);
  seen = await look(p);
  assert.deepEqual([seen.pill, seen.text], ['problem', 'Voice stopped. Whisper closed.']);
  await p.tick(4100);
  await p.emit('talk', { pane: 'c1-pane', whisper: { error: 'Whisper has no model on this computer' } }, 'pemmobar');
  seen = await look(p);
  assert.deepEqual([seen.pill, seen.text], ['problem', 'Voice stopped. Whisper has no model on this computer']);

  // A refused button shows why in the pill.
  await p.tick(4100);
  await p.fail('pemmobar_mic', 'Pemmo is not running');
  await p.page.click('#mic');
  await p.until(() => document.getElementById('pill').className === 'problem');
  assert.equal((await look(p)).text, 'Pemmo is not running');
  await done(p);
});

test('dragging the bee sends the distance once a frame after 2 pixels, and the end once', async () => {
  const p = await open();
  const box = await p.page.locator('#bee').boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await p.page.mouse.move(x, y);
  await p.page.mouse.down();
  await p.page.mouse.move(x + 2, y);
  await p.tick(50);
  assert.deepEqual(await p.calls('pemmobar_drag'), []);
  // Three moves within one frame send only the newest distance.
  await p.page.mouse.move(x + 5, y);
  await p.page.mouse.move(x + 9, y);
  await p.page.mouse.move(x - 30, y);
  await p.tick(20);
  assert.deepEqual(await p.calls('pemmobar_drag'), [{ dx: -30, end: false }]);
  await p.page.mouse.up();
  assert.deepEqual(await p.waitCall('pemmobar_drag', 2), [{ dx: -30, end: false }, { dx: -30, end: true }]);
  await p.waitCall('pemmobar_refocus');

  // A press without a move stores nothing but gives the keyboard back.
  await p.clearCalls();
  await p.page.mouse.move(x, y);
  await p.page.mouse.down();
  await p.page.mouse.move(x + 1, y);
  await p.page.mouse.up();
  await p.waitCall('pemmobar_refocus');
  await p.tick(50);
  assert.deepEqual(await p.calls('pemmobar_drag'), []);
  await done(p);
});
