// Voice typing in the message box: Chromium's fake microphone plays a spoken
// sentence made by espeak-ng, the page records it through its worklet and
// sends it with voice_hear, and the words come back as the backend's `voice`
// events, aimed at this window as the backend aims them.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { useBrowser, openPage, done, each } from './harness.mjs';

const folder = mkdtempSync(path.join(os.tmpdir(), 'voice-page-'));
const spoken = path.join(folder, 'spoken.wav');
execFileSync('espeak-ng', ['-w', spoken, 'open the settings page']);
after(() => rmSync(folder, { recursive: true, force: true }));

const MIC = ['--use-fake-device-for-media-stream', `--use-file-for-fake-audio-capture=${spoken}`, '--autoplay-policy=no-user-gesture-required'];
// One browser says yes to the microphone as a user would; the other refuses it.
const browser = useBrowser([...MIC, '--use-fake-ui-for-media-stream']);
const refusing = useBrowser([...MIC, '--deny-permission-prompts']);

const REFUSED = "Quorvane is not allowed to use the microphone. Turn it on in the system's settings, Privacy, Microphone.";
const FIRST_WORDS = 'Listening. The first words take a few seconds.';

// Keeps every microphone stream and audio context the page opens, so a test
// can see that nothing is left running.
function watchRecording() {
  window.__streams = [];
  window.__sounds = [];
  const devices = navigator.mediaDevices;
  const open = devices.getUserMedia.bind(devices);
  devices.getUserMedia = (want) => open(want).then((s) => { window.__streams.push(s); return s; });
  const Real = window.AudioContext;
  window.AudioContext = class extends Real {
    constructor(o) { super(o); window.__sounds.push(this); }
  };
}

async function openVoice(options = {}) {
  return openPage(options.browser || browser, {
    ...options,
    answers: { voice_start: each(1, 2), voice_hear: null, voice_end: null, ...options.answers },
    before: watchRecording,
  });
}

function box(p) { return p.js(() => ({ text: view.text.value, at: view.text.selectionStart, end: view.text.selectionEnd })); }
function micState(p) {
  return p.js(() => ({
    on: view.mic.classList.contains('on'), wait: view.mic.classList.contains('wait'), bars: !view.bars.hidden,
    placeholder: view.text.placeholder, talking: !!talk,
  }));
}
// Waits until every microphone stream and audio context the page opened is stopped.
function recordingStops(p) {
  return p.until(() => window.__streams.every((s) => s.getTracks().every((t) => t.readyState === 'ended'))
    && window.__sounds.every((c) => c.state === 'closed'));
}

// The samples of every voice_hear so far, decoded as the backend reads them.
async function heardSamples(p) {
  const calls = await p.calls('voice_hear');
  const out = [];
  for (const c of calls) {
    const bytes = Buffer.from(c.audio, 'base64');
    assert.equal(c.audio, bytes.toString('base64'), 'padded standard Base64');
    assert.equal(bytes.length % 2, 0, 'whole 16-bit samples');
    for (let i = 0; i < bytes.length; i += 2) out.push(bytes.readInt16LE(i));
  }
  return out;
}

// Starts voice typing with the microphone button and waits until sound goes out for turn 1.
async function talking(p, text = '', at = text.length) {
  await p.js(([t, a]) => { view.text.value = t; view.text.focus(); view.text.setSelectionRange(a, a); }, [text, at]);
  await p.page.click('.pane.here .mic');
  await p.waitCall('voice_hear');
}

async function say(p, value) { await p.emit('voice', value, 'main'); }

test('the spoken words go in at the cursor with single spaces, and Stop waits for the last of them', async (t) => {
  const cases = [
    { name: 'after a space', text: 'Please ', at: 7, want: 'Please open the settings page' },
    { name: 'between two words', text: 'Pleasenow', at: 6, want: 'Please open the settings page now' },
    { name: 'between spaces', text: 'Please  now', at: 7, want: 'Please open the settings page now' },
    { name: 'in an empty box', text: '', at: 0, want: 'open the settings page' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openVoice({ hold: ['voice_start'] });
      await p.js(([text, at]) => { view.text.value = text; view.text.focus(); view.text.setSelectionRange(at, at); }, [c.text, c.at]);
      await p.page.click('.pane.here .mic');
      await p.waitHeld('voice_start');
      assert.deepEqual(await micState(p), { on: true, wait: false, bars: true, placeholder: FIRST_WORDS, talking: true });
      // Sound waits for the turn number, then goes out all at once.
      await p.until(() => window.__sounds.length && talk && talk.queue.length >= 3);
      assert.equal((await p.calls('voice_hear')).length, 0);
      await p.release('voice_start', 1);
      await p.waitCall('voice_hear');
      const samples = await heardSamples(p);
      assert.ok(samples.length >= 3 * 1600, `the queued pieces go together (${samples.length} samples)`);
      assert.ok(Math.max(...samples.map(Math.abs)) > 2000, 'the fake microphone\'s speech is heard');

      await say(p, { ready: true, card: false });
      assert.equal((await micState(p)).placeholder, 'Listening');
      await say(p, { turn: 1, done: '', live: 'open the' });
      // Words for another window or another turn are not this box's.
      await p.emit('voice', { turn: 1, done: 'somewhere else', live: '' }, 'chat-1');
      await say(p, { turn: 7, done: 'an old turn', live: '' });
      await say(p, { turn: 1, done: 'open the', live: 'settings page' });
      const want = c.want;
      const cursor = want.indexOf('page') + 'page'.length;
      assert.deepEqual(await box(p), { text: want, at: cursor, end: cursor });

      await p.page.click('.pane.here .mic');
      await p.waitCall('voice_end');
      assert.deepEqual(await micState(p), { on: false, wait: true, bars: true, placeholder: 'Listening', talking: true });
      await recordingStops(p);
      await say(p, { turn: 1, done: 'open the settings page', live: '', finished: true });
      await p.until(() => talk === null);
      assert.deepEqual(await micState(p), { on: false, wait: false, bars: false, placeholder: 'Ask anything', talking: false });
      assert.deepEqual(await box(p), { text: want, at: cursor, end: cursor });
      assert.equal((await p.calls('voice_end')).length, 1);
      await done(p);
    });
  }
});

test('a letter typed while words arrive ends voice typing and keeps the box as it is', async () => {
  const p = await openVoice();
  await talking(p, 'Please ');
  await say(p, { turn: 1, done: 'open', live: 'the' });
  await p.page.keyboard.type('X');
  await p.until(() => talk === null);
  assert.equal((await box(p)).text, 'Please open theX');
  await say(p, { turn: 1, done: 'open the settings', live: 'page', finished: true });
  assert.equal((await box(p)).text, 'Please open theX');
  assert.equal((await p.calls('voice_end')).length, 1);
  await recordingStops(p);
  assert.deepEqual(await micState(p), { on: false, wait: false, bars: false, placeholder: 'Ask anything', talking: false });
  await done(p);
});

test('Send while voice typing waits for the last words and sends them', async () => {
  const p = await openVoice();
  await talking(p, 'Please ');
  await say(p, { turn: 1, done: 'open the', live: 'settings' });
  await p.page.keyboard.press('Enter');
  await p.waitCall('voice_end');
  assert.equal((await p.calls('ask')).length, 0, 'nothing is sent before the last words');
  await say(p, { turn: 1, done: 'open the settings page', live: '', finished: true });
  const asked = await p.waitCall('ask');
  assert.equal(asked[0].messages.at(-1).text, 'Please open the settings page');
  assert.equal(await p.js(() => talk), null);
  await done(p);
});

test('two quick presses finish voice typing once', async (t) => {
  const presses = {
    'the microphone button': (p) => p.js(() => { view.mic.click(); view.mic.click(); }),
    'Ctrl+D': async (p) => { await p.page.keyboard.press('Control+d'); await p.page.keyboard.press('Control+d'); },
  };
  for (const [name, press] of Object.entries(presses)) {
    await t.test(name, async () => {
      const p = await openVoice();
      await talking(p);
      await say(p, { turn: 1, done: 'open the', live: '' });
      await press(p);
      await p.waitCall('voice_end');
      await say(p, { turn: 1, done: 'open the settings', live: '', finished: true });
      await p.until(() => talk === null);
      assert.equal((await box(p)).text, 'open the settings');
      assert.equal((await p.calls('voice_end')).length, 1);
      assert.equal((await p.calls('voice_start')).length, 1, 'the second press does not start again');
      await done(p);
    });
  }
});

test('a minute without new words finishes voice typing by itself', async () => {
  const p = await openVoice();
  await talking(p);
  await p.pause();
  await p.tick(30000);
  await say(p, { turn: 1, done: 'open', live: '' });
  // The minute runs from the last new words, not from the start.
  await p.tick(59000);
  const heard = (await p.calls('voice_hear')).length;
  await p.waitCall('voice_hear', heard + 3);
  assert.equal((await micState(p)).on, true);
  await p.tick(1500);
  await p.until(() => talk && !!talk.ending);
  await p.tick(300);
  await p.waitCall('voice_end');
  await say(p, { turn: 1, done: 'open', live: '', finished: true });
  await p.until(() => talk === null);
  assert.equal((await box(p)).text, 'open');
  await done(p);
});

test('a microphone or recogniser that fails leaves its sentence under the box and nothing running', async (t) => {
  const cases = [
    { name: 'the microphone is refused', note: REFUSED, browser: refusing },
    { name: 'Whisper is missing', note: 'Voice needs Whisper, and it was not found on this computer', fails: { voice_start: 'Voice needs Whisper, and it was not found on this computer' } },
    { name: 'Whisper fails while it listens', note: 'Voice typing stopped. Whisper took too long', event: { error: 'Whisper took too long' }, words: 'open' },
    { name: 'Whisper ends while it listens', note: 'Voice typing stopped. Press the microphone to start it again.', event: { closed: true }, words: 'open' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openVoice({ fails: c.fails || {}, browser: c.browser });
      if (c.event) {
        await talking(p);
        await say(p, { turn: 1, done: c.words, live: '' });
        await say(p, c.event);
      } else {
        await p.page.click('.pane.here .mic');
      }
      await p.until(() => talk === null);
      await p.until((text) => [...view.list.querySelectorAll('.bad')].some((n) => n.textContent === text), c.note);
      await recordingStops(p);
      assert.deepEqual(await micState(p), { on: false, wait: false, bars: false, placeholder: 'Ask anything', talking: false });
      assert.equal((await box(p)).text, c.words || '', 'words already put in stay');
      await done(p);
    });
  }
});

test('a box prepared with addMic takes the words where its cursor is, with Ctrl+D', async () => {
  const p = await openVoice();
  await p.js(() => {
    const text = make('textarea');
    text.placeholder = 'Ask on the side';
    const mic = make('button');
    document.body.append(text, mic);
    window.__side = addMic({ text, mic });
    text.value = 'Why ';
    text.focus();
  });
  assert.deepEqual(await p.js(() => ({
    bars: __side.mic.previousElementSibling === __side.bars && __side.bars.children.length, tip: __side.mic.dataset.tip,
  })), { bars: 14, tip: 'Voice typing (Ctrl+D)' });
  await p.page.keyboard.press('Control+d');
  await p.waitCall('voice_hear');
  assert.equal(await p.js(() => talk.v === __side && __side.text.placeholder), FIRST_WORDS);
  await say(p, { turn: 1, done: 'is it slow', live: '' });
  assert.equal(await p.js(() => __side.text.value), 'Why is it slow');
  assert.equal(await p.js(() => view.text.value), '');
  await p.page.keyboard.press('Escape');
  await p.waitCall('voice_end');
  await say(p, { turn: 1, done: 'is it slow', live: '', finished: true });
  await p.until(() => talk === null);
  assert.equal(await p.js(() => __side.text.placeholder), 'Ask on the side');
  await done(p);
});
