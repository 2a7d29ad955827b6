// Voice mode in a chat: the backend's `talk` events, aimed at this window as
// the backend aims them, drive the button and the box; heard sentences become
// messages, words for the running answer, a stop, or the answer to a waiting
// card; spoken answers are read out with voice_read. The page clock is paused,
// so every timer runs only when the test moves it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done, chat, loadAnswer } from './harness.mjs';

const browser = useBrowser();
const PANE = 'c1-pane';
const BOX = '.pane.here .text';
const BUTTON = '.pane.here button.voice';
const LISTENING = 'Voice mode: talk, and it sends when you stop';

async function open(options = {}) {
  const list = [chat('c1', 'One', [], options.first || {}), chat('c2', 'Two'), chat('c3', 'Three', [], { panes: [{ id: 'c3-pane', pick: { kind: 'codex', model: 'gpt-9', level: 'medium', fast: false }, messages: [] }] })];
  const p = await openPage(browser, {
    paused: true,
    answers: {
      load: loadAnswer({ chats: list }), voice_mode: null, voice_say: null, voice_hush: null, voice_read: null,
      voice_speaking: false, voice_mics: ['USB Mic', 'Webcam'], voice_card: { title: 'Change a.txt', click: null },
      voice_steer: true, ...options.answers,
    },
    fails: options.fails,
    hold: options.hold,
    storage: options.storage,
  });
  await p.page.click(`#chats .row[data-chat="${options.chat || 'c1'}"]`);
  return p;
}

async function talk(p, payload, pane = PANE, target = 'main') { await p.emit('talk', { ...payload, pane }, target); }

// Voice mode on in the open chat, with Whisper ready.
async function on(p, pane = PANE) {
  await p.page.click(BUTTON);
  await p.waitCall('voice_mode');
  await talk(p, { whisper: { ready: true } }, pane);
}

function shown(p) {
  return p.js(() => {
    const b = document.querySelector('.pane.here button.voice');
    return {
      on: b.classList.contains('on'), wait: b.classList.contains('wait'), pressed: b.getAttribute('aria-pressed'),
      level: b.style.getPropertyValue('--level'), placeholder: view.text.placeholder,
    };
  });
}

async function ask(p, text) {
  await p.page.fill(BOX, text);
  await p.page.keyboard.press('Enter');
}

async function endAnswer(p, value = {}, pane = PANE) { await p.emit('reply', { pane, end: value }); }
async function news(p, value, pane = PANE) { await p.emit('reply', { pane, news: value }); }
async function asked(p) { return (await p.calls('ask')).map((a) => a.messages.filter((m) => m.role === 'user').at(-1).text); }
async function steps(p, pane = PANE) { return p.js((id) => (busy[id] ? (busy[id].m.steps || []).map((s) => [s.kind, s.text]) : null), pane); }
async function spoken(p) { return (await p.calls('voice_say')).map((a) => a.text); }

test('the button and the box follow the talk events of the pane in voice mode, and a second click ends it', async () => {
  const p = await open();
  await p.page.click(BUTTON);
  assert.deepEqual(await p.waitCall('voice_mode'), [{ pane: PANE, on: true, mic: null }]);
  const off = { on: false, wait: false, pressed: 'false', level: '', placeholder: 'Ask anything' };
  const starting = { on: false, wait: true, pressed: 'true', level: '', placeholder: 'Starting voice mode…' };
  const listening = { on: true, wait: false, pressed: 'true', level: '0.00', placeholder: LISTENING };
  const long = 'a'.repeat(20) + 'b'.repeat(90);
  const steps = [
    { name: 'while starting', want: starting },
    { name: 'a state before Whisper is ready', talk: { state: 'listening' }, want: starting },
    { name: 'Whisper ready', talk: { whisper: { ready: true } }, want: listening },
    { name: 'loudness', talk: { level: 0.5 }, want: { ...listening, level: '0.50' } },
    { name: 'hearing', talk: { state: 'hearing' }, want: { ...listening, level: '0.50', placeholder: 'Hearing you…' } },
    { name: 'live words', talk: { live: 'please fix' }, want: { ...listening, level: '0.50', placeholder: '…please fix' } },
    { name: 'only the last 90 characters', talk: { live: long }, want: { ...listening, level: '0.50', placeholder: `…${'b'.repeat(90)}` } },
    { name: 'another pane', pane: 'c2-pane', talk: { state: 'speaking' }, want: { ...listening, level: '0.50', placeholder: `…${'b'.repeat(90)}` } },
    { name: 'aimed at another window', target: 'chat-1', talk: { state: 'speaking' }, want: { ...listening, level: '0.50', placeholder: `…${'b'.repeat(90)}` } },
    { name: 'speaking', talk: { state: 'speaking' }, want: { ...listening, level: '0.50', placeholder: 'Speaking. Talk, or press Ctrl+Shift+D, to stop it' } },
    { name: 'off is not a state to show', talk: { state: 'off' }, want: { ...listening, level: '0.50', placeholder: 'Speaking. Talk, or press Ctrl+Shift+D, to stop it' } },
  ];
  for (const s of steps) {
    if (s.talk) await talk(p, s.talk, s.pane, s.target);
    assert.deepEqual(await shown(p), s.want, s.name);
  }
  assert.equal(await p.js(() => document.querySelector('.pane.here button.voice .vbars').style.transform), 'scaleY(0.9)');
  await p.page.click(BUTTON);
  assert.deepEqual((await p.calls('voice_mode')).at(-1), { pane: PANE, on: false, mic: null });
  assert.deepEqual(await shown(p), off);
  // Once off, the pane's events change nothing.
  await talk(p, { state: 'hearing', live: 'late words' });
  assert.deepEqual(await shown(p), off);
  await done(p);
});

test('a refused start, a Whisper error or close, and a lost microphone end voice mode with a note', async () => {
  const cases = [
    { name: 'refused', fails: { voice_mode: 'No microphone was found' }, note: 'No microphone was found', offSent: false },
    { name: 'Whisper error', talk: { whisper: { error: 'Whisper has no model on this computer' } }, note: 'Voice mode stopped. Whisper has no model on this computer', offSent: true },
    { name: 'Whisper closed', talk: { whisper: { closed: true } }, note: 'Voice mode stopped. Whisper closed.', offSent: true },
    { name: 'microphone', talk: { error: 'The microphone stopped' }, note: 'Voice mode stopped. The microphone stopped', offSent: true },
  ];
  for (const c of cases) {
    const p = await open({ fails: c.fails });
    await on(p);
    if (c.talk) await talk(p, c.talk);
    await p.until((text) => [...document.querySelectorAll('.pane.here .bad')].some((e) => e.textContent === text), c.note);
    const shownNow = await shown(p);
    assert.deepEqual([shownNow.on, shownNow.wait, shownNow.placeholder], [false, false, 'Ask anything'], c.name);
    const offs = (await p.calls('voice_mode')).filter((a) => !a.on);
    assert.deepEqual(offs, c.offSent ? [{ pane: PANE, on: false, mic: null }] : [], c.name);
    await done(p);
  }
});

test('a finished sentence is sent as the message and the typed text stays unsent; stop alone only hushes', async () => {
  const p = await open();
  await on(p);
  await p.page.fill(BOX, 'half a thought');
  await talk(p, { said: 'stop', intent: 'stop', state: 'listening' });
  assert.equal((await p.calls('voice_hush')).length, 1);
  assert.deepEqual(await p.calls('stop'), []);
  await talk(p, { live: 'please fix' });
  await talk(p, { said: 'please fix the test', intent: 'other', ms: 900, whisperMs: 400, at: 1, state: 'listening' });
  await p.waitCall('ask');
  assert.deepEqual(await asked(p), ['please fix the test']);
  assert.equal(await p.page.inputValue(BOX), 'half a thought');
  assert.equal((await shown(p)).placeholder, LISTENING);
  await done(p);
});

test('sentences said while a Claude answer runs go as one message after it ends, and stop ends the answer and drops them', async () => {
  const p = await open();
  await on(p);
  await ask(p, 'Go');
  await p.waitCall('ask');
  await talk(p, { said: 'one', intent: 'other' });
  await talk(p, { said: 'two', intent: 'yes' });
  assert.deepEqual(await steps(p), [['said', 'one (sent when this answer ends)'], ['said', 'two (sent when this answer ends)']]);
  await p.page.click('.pane.here .steps .sum');
  await p.until(() => document.querySelector('.pane.here .log').innerText.includes('You said: two (sent when this answer ends)'));
  await endAnswer(p, { text: 'Done.' });
  await p.tick(250);
  await p.waitCall('ask', 2);
  assert.deepEqual(await asked(p), ['Go', 'one two']);

  await talk(p, { said: 'and three', intent: 'other' });
  await talk(p, { said: 'Stop!', intent: 'stop' });
  assert.deepEqual(await p.calls('stop'), [{ pane: PANE }]);
  assert.equal((await p.calls('voice_hush')).length, 1);
  await endAnswer(p, { error: 'Stopped' });
  await p.tick(1000);
  assert.equal((await p.calls('ask')).length, 2, 'the words said before stop are not sent');
  await done(p);
});

test('a Codex answer takes the words at once when it can, and otherwise they wait for its end', async () => {
  const cases = [
    { name: 'taken', answers: { voice_steer: true }, step: 'faster please', after: [] },
    { name: 'not taken', answers: { voice_steer: false }, step: 'faster please (sent when this answer ends)', after: ['faster please'] },
    { name: 'failed', fails: { voice_steer: 'No running turn' }, step: 'faster please (sent when this answer ends)', after: ['faster please'] },
  ];
  for (const c of cases) {
    const p = await open({ chat: 'c3', answers: c.answers, fails: c.fails });
    await on(p, 'c3-pane');
    await ask(p, 'Go');
    await p.waitCall('ask');
    await talk(p, { said: 'faster please', intent: 'other' }, 'c3-pane');
    await p.until(() => (busy['c3-pane'].m.steps || []).length === 1);
    assert.deepEqual(await p.calls('voice_steer'), [{ pane: 'c3-pane', text: 'faster please' }], c.name);
    assert.deepEqual(await steps(p, 'c3-pane'), [['said', c.step]], c.name);
    await endAnswer(p, { text: 'Done.' }, 'c3-pane');
    await p.tick(250);
    if (c.after.length) await p.waitCall('ask', 2);
    assert.deepEqual((await asked(p)).slice(1), c.after, c.name);
    await done(p);
  }
});

test('a waiting card is read out and answered by a spoken yes or no, unless it needs a click', async () => {
  const EDIT = { title: 'Change a.txt', click: null };
  const DELETE = { title: 'Delete a.txt', click: 'Deleting needs a click.' };
  const cases = [
    { name: 'yes, after two seconds', card: EDIT, said: [['yes', 'yes']], before: 1999, line: 'Heard "yes". Allowing… say stop to cancel', decided: [{ id: 'k1', answer: 'yes' }], says: ['Change a.txt. Allow?'] },
    { name: 'yes taken back', card: EDIT, said: [['yes', 'yes'], ['stop', 'stop']], line: 'Heard "stop". Not allowed. It waits for a click.', decided: [], says: ['Change a.txt. Allow?', 'Okay, I did not allow it.'] },
    { name: 'no', card: EDIT, said: [['no', 'no']], before: 599, line: 'Heard "no". Not allowing it.', decided: [{ id: 'k1', answer: 'no' }], says: ['Change a.txt. Allow?'] },
    { name: 'two unclear replies', card: EDIT, said: [['maybe', 'other'], ['what', 'other']], line: 'Heard "what". It waits for a click.', decided: [], says: ['Change a.txt. Allow?', 'Sorry. Allow it? Yes or no.', 'Okay. It waits for a click.'] },
    { name: 'needs a click', card: DELETE, said: [['yes', 'yes']], line: 'Deleting needs a click.', decided: [], says: ['Delete a.txt. Deleting needs a click.', 'This one needs a click.'] },
  ];
  for (const c of cases) {
    const p = await open({ answers: { voice_card: c.card } });
    await on(p);
    await ask(p, 'Go');
    await p.waitCall('ask');
    const card = { id: 'k1', act: 'edit', file: 'a.txt', state: 'waiting', diff: [['+', 'new']] };
    await news(p, { change: card });
    await p.tick(250);
    assert.deepEqual(await p.waitCall('voice_card'), [{ card: { id: 'k1', act: 'edit', file: 'a.txt', state: 'waiting' } }], c.name);
    await p.until(() => document.querySelector('.pane.here .card .cnote.heard'));
    for (const [words, intent] of c.said) {
      await talk(p, { said: words, intent });
      await p.tick(10);
    }
    if (c.before) {
      await p.tick(c.before - 10 * c.said.length);
      assert.deepEqual(await p.calls('decide'), [], `${c.name}: not before its time`);
    }
    await p.tick(3000);
    assert.deepEqual(await p.calls('decide'), c.decided, c.name);
    if (!c.decided.length) assert.equal(await p.page.textContent('.pane.here .card .cnote.heard'), c.line, c.name);
    assert.deepEqual(await spoken(p), c.says, c.name);
    // The card is looked at once; no words went to the chat and the answer runs on.
    assert.equal((await p.calls('voice_card')).length, 1, c.name);
    assert.deepEqual(await p.calls('stop'), [], c.name);
    assert.deepEqual(await steps(p), [], c.name);
    await done(p);
  }
});

test('spoken answers read each answer of the chat as it is written, and the whole of it at its end', async () => {
  const cases = [
    { name: 'ends well', speak: true, end: {}, reads: [['Hello.', false, true], ['Hello. More. End.', false, false], ['Hello. More. End.', true, false]] },
    { name: 'ends in an error', speak: true, end: { error: 'Claude is busy' }, reads: [['Hello.', false, true], ['Hello. More. End.', false, false]] },
    { name: 'not on in this chat', speak: false, end: {}, reads: [] },
  ];
  for (const c of cases) {
    const p = await open({ first: c.speak ? { speak: true } : {} });
    await ask(p, 'Go');
    await p.waitCall('ask');
    await news(p, { text: 'Hello.' });
    await news(p, { text: ' More.' });
    await p.tick(151);
    await news(p, { text: ' End.' });
    await endAnswer(p, c.end);
    await p.until(() => !busy['c1-pane']);
    await p.tick(10);
    const reads = (await p.calls('voice_read')).map((r) => [r.text, r.done, r.fresh]);
    assert.deepEqual(reads, c.reads, c.name);
    assert.ok((await p.calls('voice_read')).every((r) => r.pane === PANE), c.name);
    await done(p);
  }
});

test('the microphone menu picks the microphone and switches spoken answers; the keys start, hush and stop', async () => {
  const p = await open({ hold: ['voice_mics'] });
  await on(p);
  await p.page.click(BUTTON, { button: 'right' });
  await p.waitHeld('voice_mics');
  assert.deepEqual(await p.texts('#menu .about'), ['Microphone for voice typing and voice mode. Nothing leaves this computer.', 'Looking for microphones', "Reads each answer in this chat out loud with this computer's own voice. Code and tables stay on the screen. Talk or press Ctrl+Shift+D to stop it."]);
  await p.release('voice_mics', ['USB Mic', 'Webcam']);
  await p.until(() => document.querySelectorAll('#menu .mi').length === 3);
  assert.deepEqual(await p.texts('#menu .mi .mt'), ['System default', 'USB Mic', 'Webcam']);
  assert.deepEqual(await p.js(() => [...document.querySelectorAll('#menu .mi')].map((b) => b.classList.contains('on'))), [true, false, false]);

  await p.page.click('#menu .switch');
  assert.equal(await p.js(() => view.chat.speak), true);
  await p.page.click('#menu .switch');
  assert.equal(await p.js(() => view.chat.speak), undefined);
  assert.equal((await p.calls('voice_hush')).length, 1, 'turning spoken answers off stops speech');
  await p.tick(600);
  assert.ok((await p.calls('save')).length >= 1);

  await p.page.click('#menu .mi:nth-of-type(2)');
  assert.equal(await p.storage('mic'), '"USB Mic"');
  // Voice mode starts again with the new microphone.
  assert.deepEqual((await p.calls('voice_mode')).slice(1), [{ pane: PANE, on: false, mic: null }, { pane: PANE, on: true, mic: 'USB Mic' }]);

  await p.answer('voice_speaking', true);
  await p.page.keyboard.press('Control+Shift+D');
  await p.until(() => window.__fake.calls.filter((c) => c.name === 'voice_hush').length === 2);
  assert.equal((await p.calls('voice_mode')).length, 3, 'a key while speech plays only stops the speech');
  await p.answer('voice_speaking', false);
  await p.page.keyboard.press('Control+Shift+D');
  await p.until(() => window.__fake.calls.filter((c) => c.name === 'voice_mode').length === 4);
  assert.deepEqual((await p.calls('voice_mode')).at(-1), { pane: PANE, on: false, mic: null });
  await p.page.keyboard.press('Escape');
  assert.equal((await p.calls('voice_hush')).length, 3);
  await done(p);
});

test('voice mode follows its view: another chat opened there moves it, a second chat takes it, a closed view ends it', async () => {
  const p = await open();
  await on(p);
  await p.page.click('#chats .row[data-chat="c2"]');
  await p.tick(250);
  assert.deepEqual((await p.calls('voice_mode')).at(-1), { pane: 'c2-pane', on: true, mic: null });
  await talk(p, { state: 'hearing' }, 'c2-pane');
  assert.equal((await shown(p)).placeholder, 'Hearing you…');

  await p.page.click('#beside');
  const fresh = await p.js(() => paneOf(view.chat).id);
  await p.page.click(BUTTON);
  assert.deepEqual((await p.calls('voice_mode')).slice(-2), [{ pane: 'c2-pane', on: false, mic: null }, { pane: fresh, on: true, mic: null }]);
  assert.deepEqual(await p.js(() => [...document.querySelectorAll('button.voice')].map((b) => b.getAttribute('aria-pressed'))), ['false', 'true']);
  await p.page.click('.pane.here .x');
  await p.tick(250);
  assert.deepEqual((await p.calls('voice_mode')).at(-1), { pane: fresh, on: false, mic: null });
  await done(p);
});
