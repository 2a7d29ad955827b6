// The see-through layer (bubble.html in the window `pemmobubble`): numbered
// bubbles beside the spots the backend gives in physical screen pixels, kept
// inside the screen and stacked, and captions that page with the speech's clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { useBrowser, openPage, done } from './harness.mjs';

const browser = useBrowser();
const SCREEN = { width: 1200, height: 700 };

async function open(options = {}) {
  const p = await openPage(browser, {
    file: 'bubble.html',
    paused: true,
    scale: options.scale,
    viewport: options.viewport || SCREEN,
    answers: { pemmobar_state: options.state || { mic: false, talk: { talk: false }, pill: { state: '', text: '' }, bubbles: [] } },
    fails: options.fails,
  });
  await p.waitCall('pemmobar_state');
  return p;
}

function bubble(id, n, text, x, y, dot = true) { return { id, n, text, x, y, dot }; }

async function bubbles(p, list, talk = false) { await p.emit('bubbles', { talk, list }, 'pemmobubble'); }

function boxes(p) {
  return p.js(() => Array.from(document.querySelectorAll('#layer .bubble')).map((el) => {
    const r = el.getBoundingClientRect();
    return { text: el.textContent, left: r.left, top: r.top, right: r.right, bottom: r.bottom, in: el.classList.contains('in') };
  }));
}

function rings(p) {
  return p.js(() => Array.from(document.querySelectorAll('#layer .ring')).map((el) => {
    const r = el.getBoundingClientRect();
    return [r.left + r.width / 2, r.top + r.height / 2];
  }));
}

test('a spot in screen pixels is drawn at the page pixel under it, at pixel ratio 1 and 2', async () => {
  for (const scale of [1, 2]) {
    const p = await open({ scale });
    assert.equal(await p.page.title(), 'Pemmo steps');
    await bubbles(p, [bubble('a', 1, 'Click Save', 1000, 600)]);
    const at = [1000 / scale, 600 / scale];
    assert.deepEqual(await rings(p), [at], `ratio ${scale}`);
    const [b] = await boxes(p);
    if (scale === 2) assert.deepEqual([b.left, b.top], [at[0] + 16, at[1] + 16]);
    assert.equal(b.text, '1.Click Save');
    // It fades in a frame later.
    await p.tick(40);
    assert.equal((await boxes(p))[0].in, true);
    await done(p);
  }
});

test('a bubble near the bottom right corner goes above and left of its spot, inside the margin', async () => {
  const p = await open();
  await bubbles(p, [bubble('a', 1, 'The clock in the corner', 1195, 695)]);
  const [b] = await boxes(p);
  assert.ok(b.right <= 1195 - 16 + 0.5 && b.bottom <= 695 - 16 + 0.5, JSON.stringify(b));
  assert.ok(b.right <= SCREEN.width - 8 && b.bottom <= SCREEN.height - 8, JSON.stringify(b));
  // A spot at the top left keeps its bubble 8 pixels in.
  await bubbles(p, [bubble('b', 1, 'Menu', -40, -40, false)]);
  await p.tick(300);
  const [c] = await boxes(p);
  assert.deepEqual([c.left, c.top], [8, 8]);
  assert.deepEqual(await rings(p), []);
  await done(p);
});

test('bubbles of close spots stack, each 6 pixels under the one before, in the order they came', async () => {
  const p = await open();
  await bubbles(p, [bubble('a', 1, 'Type the name', 300, 200), bubble('b', 2, 'Then press Enter', 310, 205), bubble('c', 3, 'Far away', 900, 200)]);
  const [a, b, c] = await boxes(p);
  assert.equal(b.top, a.bottom + 6);
  assert.equal(b.left, 310 + 16);
  assert.deepEqual([c.left, c.top], [916, 216]);
  await done(p);
});

test('a bubble stays with its first text until a list without its id, then fades and goes', async () => {
  const p = await open();
  await bubbles(p, [bubble('a', 1, 'First words', 100, 100), bubble('b', 2, 'Second', 400, 100)]);
  await p.tick(40);
  await bubbles(p, [bubble('b', 2, 'Second, changed', 400, 100), bubble('c', 3, 'Third', 700, 100)]);
  let shown = await boxes(p);
  assert.deepEqual(shown.map((b) => [b.text, b.in]), [['1.First words', false], ['2.Second', true], ['3.Third', false]]);
  await p.tick(300);
  shown = await boxes(p);
  assert.deepEqual(shown.map((b) => [b.text, b.in]), [['2.Second', true], ['3.Third', true]]);
  assert.equal((await rings(p)).length, 2);

  // With Talk back on the bubbles hide and the rings stay; the caption says the words.
  await bubbles(p, [bubble('b', 2, 'Second', 400, 100)], true);
  assert.equal(await p.js(() => getComputedStyle(document.querySelector('.bubble')).visibility), 'hidden');
  await done(p);
});

test('the layer starts with the bar state bubbles, and its page lets every pointer through', async () => {
  const p = await open({ state: { mic: false, talk: { talk: true }, pill: { state: 'doing', text: 'Doing' }, bubbles: [bubble('a', 4, 'Open', 50, 60)] } });
  await p.until(() => document.querySelectorAll('.bubble').length === 1);
  assert.equal(await p.js(() => document.getElementById('layer').classList.contains('talk')), true);
  assert.equal(await p.js(() => getComputedStyle(document.body).pointerEvents), 'none');
  await done(p);
});

test('hostile step texts and captions are drawn as text', async () => {
  const hostile = '<img src=x onerror="window.__hit=1"><b>bold</b>';
  const p = await open();
  await bubbles(p, [{ id: '<i>', n: '<u>7</u>', text: hostile, x: 100, y: 100, dot: true }]);
  await p.emit('caption', { id: 'c1', text: hostile, words: [[hostile, 0], ['<script>x</script>', 50]], ms: 100 }, 'pemmobubble');
  await p.tick(200);
  const seen = await p.js(() => ({
    bubble: document.querySelector('.bubble span').textContent,
    number: document.querySelector('.bubble b').textContent,
    words: Array.from(document.querySelectorAll('#words .w')).map((w) => w.textContent),
    elements: document.querySelectorAll('#layer img, #layer u, #layer span b, #words img, #words b, #words script').length,
    hit: window.__hit === 1,
  }));
  assert.deepEqual(seen, { bubble: hostile, number: '<u>7</u>.', words: [hostile, '<script>x</script>'], elements: 0, hit: false });
  await done(p);
});

// Six words a line in a box of two 40-pixel lines: words 0-5, 6-11, 12-17.
function longCaption() {
  const words = [];
  for (let i = 0; i < 18; i += 1) words.push([`w${String(i).padStart(2, '0')}`, i * 100]);
  return { id: 'long', text: words.map((w) => w[0]).join(' '), words, ms: 1800 };
}

function caption(p) {
  return p.js(() => {
    const box = document.getElementById('caption');
    const all = Array.from(document.querySelectorAll('#words .w'));
    return {
      in: box.classList.contains('in'),
      shown: all.filter((w) => w.classList.contains('on')).length,
      now: all.filter((w) => w.classList.contains('now')).map((w) => w.textContent),
      shift: document.getElementById('words').style.transform,
      height: box.getBoundingClientRect().height,
      lines: [...new Set(all.map((w) => w.offsetTop))].length,
    };
  });
}

test('a caption shows each word when it is said and turns to the third line when its first word comes', async () => {
  const p = await open({ viewport: { width: 1200, height: 700 } });
  // Narrow the words so that six fit a line, whatever the font.
  await p.js(() => { document.getElementById('caption').style.width = '470px'; document.getElementById('caption').style.marginLeft = '-235px'; });
  await p.emit('caption', longCaption(), 'pemmobubble');
  let seen = await caption(p);
  const height = seen.height;
  assert.ok(seen.lines >= 3, `the caption needs three lines, got ${seen.lines}`);
  assert.deepEqual([seen.in, seen.shown, seen.now, seen.shift], [true, 1, ['w00'], '']);

  // Each line's first word, found from the page: the third line begins a new page.
  const third = await p.js(() => {
    const all = Array.from(document.querySelectorAll('#words .w'));
    const tops = [...new Set(all.map((w) => w.offsetTop))];
    return all.findIndex((w) => w.offsetTop === tops[2]);
  });
  await p.tick(third * 100 - 60);
  seen = await caption(p);
  assert.equal(seen.shift, '');
  assert.equal(seen.shown, third);
  await p.tick(100);
  seen = await caption(p);
  assert.equal(seen.shift, 'translateY(-80px)');
  assert.deepEqual(seen.now, [`w${String(third).padStart(2, '0')}`]);
  assert.equal(seen.height, height);

  // After the speech nothing is marked; 2 s later it fades.
  await p.tick(1800 - third * 100 + 100);
  seen = await caption(p);
  assert.deepEqual([seen.in, seen.shown, seen.now], [true, 18, []]);
  await p.tick(1900);
  assert.equal((await caption(p)).in, false);
  await done(p);
});

test('a cut ends the showing caption at once; an end without cut or for another caption waits', async () => {
  const p = await open();
  await p.emit('caption', { id: 'c1', text: 'Saving the file', words: [['Saving', 0], ['the', 200], ['file', 400]], ms: 600 }, 'pemmobubble');
  await p.emit('caption', { id: 'c1', end: true, cut: false }, 'pemmobubble');
  await p.emit('caption', { id: 'old', end: true, cut: true }, 'pemmobubble');
  assert.equal((await caption(p)).in, true);
  await p.emit('caption', { id: 'c1', end: true, cut: true }, 'pemmobubble');
  assert.equal((await caption(p)).in, false);

  // A new caption replaces the one showing.
  await p.emit('caption', { id: 'c2', text: 'One', words: [['One', 0]], ms: 300 }, 'pemmobubble');
  await p.emit('caption', { id: 'c3', text: 'Two words', words: [['Two', 0], ['words', 100]], ms: 300 }, 'pemmobubble');
  await p.tick(150);
  assert.deepEqual(await p.texts('#words .w.on'), ['Two', 'words']);
  await done(p);
});

test('one caption shows at a time, and none is left once its speech and stay are over', async () => {
  const p = await open();
  await p.emit('caption', longCaption(), 'pemmobubble');
  await p.tick(700);
  // A new line of speech takes the box whole, from its first page: nothing of the old one stays beside it.
  await p.emit('caption', { id: 'next', text: 'Opening Settings', words: [['Opening', 0], ['Settings', 200]], ms: 400 }, 'pemmobubble');
  await p.tick(250);
  assert.deepEqual(await p.texts('#words .w'), ['Opening', 'Settings']);
  assert.deepEqual(await p.texts('#words .w.on'), ['Opening', 'Settings']);
  assert.equal((await caption(p)).shift, '');
  // The old caption's cut and its clock change nothing now.
  await p.emit('caption', { id: 'long', end: true, cut: true }, 'pemmobubble');
  assert.equal((await caption(p)).in, true);
  await p.tick(400 - 250 + 1900);
  assert.equal((await caption(p)).in, true, 'it stays 2 s after its speech');
  await p.tick(200);
  assert.equal((await caption(p)).in, false, 'then it is gone');
  await p.emit('caption', { id: 'next', end: true, cut: false }, 'pemmobubble');
  await p.tick(3000);
  assert.equal((await caption(p)).in, false, 'a late end brings nothing back');
  await done(p);
});
