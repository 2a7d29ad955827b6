// Drawing the messages of a chat: the user's words, and the answers with their
// name line, steps, text as markup, pictures, change cards, checklist and
// clock; and how a chat scrolls, so that an answer being written never moves
// what the user reads. Everything from an answer is escaped before any markup
// is built, so an answer can never run as code in the window; only http and
// https addresses become links, and the window's navigation rule decides
// where they go.
(function () {
  'use strict';

  const CARD_RETRY_MS = 3000;
  const READ_NAMES_SHOWN = 4;
  const PIN_ABOVE_PX = 22;
  const TALL_QUESTION = 0.6;
  const TAIL_SPARE_PX = 8;
  const HELD_WITHIN_PX = 3;
  const DOWN_AFTER_PX = 40;
  const STEP_PICTURES = 6;
  const THOUGHTS_FADE_AFTER = 420;
  // The longest run of text without a place to break. The browser lays out a
  // longer unbroken run in time that grows with the square of its length, so
  // a <wbr> goes in after every this many characters; the lines wrap anywhere
  // anyway, so where they wrap stays the same.
  const RUN_MAX = 240;
  const PICTURE_LOOKS = 12;
  // Lengths of the moving things, so a redraw can start each one where the last left off.
  const SHINE_MS = 2000;
  const DOTS_MS = 1400;
  const LIGHT_MS = 1600;
  const PICTURE_GONE = 'That picture is not there any more';
  // What a card, a chat or a run that waits for the user's yes says.
  const WAITING = 'Waiting for you';

  const DID = {
    think: ['Thinking', () => ''],
    web: ['Searching the web', (n) => `searched the web${n > 1 ? ` ${n} times` : ''}`],
    page: ['Opening a page', (n) => `opened ${n} page${n > 1 ? 's' : ''}`],
    read: ['Reading', (n) => `read ${n} file${n > 1 ? 's' : ''}`],
    find: ['Searching the files for', (n) => `searched the files${n > 1 ? ` ${n} times` : ''}`],
    list: ['Looking through', () => 'looked through the folder'],
    see: ['Looking at', (n) => `looked at ${n} picture${n > 1 ? 's' : ''}`],
    make: ['Making the picture', (n) => `made ${n === 1 ? 'a picture' : `${n} pictures`}`],
    run: ['Running', (n) => `ran ${n} command${n > 1 ? 's' : ''}`],
    review: ['Checking with the reviewer:', (n) => `checked ${n} with the reviewer`],
    ok: ['Approved for you:', (n) => `approved ${n} for you`],
    no: ['Reviewer said no:', (n) => `the reviewer said no ${n === 1 ? 'once' : `${n} times`}`],
    ask: ['Asks you:', (n) => `asked you ${n === 1 ? 'once' : `${n} times`}`],
    said: ['You said:', (n) => `you said ${n} thing${n > 1 ? 's' : ''} while it worked`],
    browser: ['Browser:', (n) => `used the browser${n > 1 ? ` ${n} times` : ''}`],
    look: ['Looking at', (n) => `looked at the screen${n > 1 ? ` ${n} times` : ''}`],
    screen: ['', (n) => `did ${n} screen step${n > 1 ? 's' : ''}`],
    // A screen step whose lines were all refused, misread or failed is not counted as done.
    notDone: ['', (n) => `${n} screen step${n > 1 ? 's' : ''} did not work`],
  };
  const OTHER = ['', (n) => `did ${n} other thing${n > 1 ? 's' : ''}`];
  const DISTINCT = new Set(['read', 'see', 'page']);
  const ACT = { run: 'Run', edit: 'Change', create: 'New file', delete: 'Delete', screen: 'Screen', note: 'Note', site: 'Open website' };
  const DONE_WORD = { run: 'Allowed', edit: 'Changed', create: 'Created', delete: 'Deleted', screen: 'Allowed', note: 'Added to the notes', site: 'Allowed' };
  const STATE = { refused: 'Not done', stale: 'Not done: it changed while waiting', undone: 'Undone', failed: 'Did not work' };
  const NO_ALL = new Set(['delete', 'run', 'tool', 'site', 'screen', 'note']);
  const NO_SHOW = new Set(['run', 'tool', 'screen', 'note']);

  const shown = (window.shownDiffs ||= {});
  const isOpen = new Set();
  const asking = new Set();
  // Picture boxes per message, by address, so nothing flickers while an answer is written.
  const boxes = new WeakMap();
  const finding = new Set();

  function cardWaits(m) { return (m.changes || []).some((c) => c && c.state === 'waiting'); }

  // A redraw starts a moving thing back by the time it has been moving.
  function moving(el, length) {
    el.style.animationDelay = `-${Date.now() % length}ms`;
    return el;
  }

  function dots() {
    const d = make('span', 'dots');
    d.append(make('i'), make('i'), make('i'));
    return moving(d, DOTS_MS);
  }

  // ---- Times and counts ----------------------------------------------------

  function dur(ms) {
    const s = Math.max(1, Math.round((ms || 0) / 1000));
    if (s < 60) return `${s}s`;
    if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
    return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
  }

  function tokens(n) {
    if (n < 1000) return `${Math.round(n)} tokens`;
    if (n >= 99950) return `${Math.round(n / 1000)}K tokens`;
    return `${(n / 1000).toFixed(1)}K tokens`;
  }

  // ---- Web addresses -------------------------------------------------------

  function webUrl(address) {
    try {
      const u = new window.URL(String(address));
      return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
    } catch (e) {
      return null;
    }
  }

  function hostOf(address) {
    const u = webUrl(address);
    return u ? u.hostname.replace(/^www\./i, '') : '';
  }

  // ---- The text as markup --------------------------------------------------

  // An address stops at white space, brackets and the entities of escaped quotes and angle brackets.
  const URL = '(https?:\\/\\/(?:(?!&quot;|&lt;|&gt;)[^\\s()])+)';
  // Picture markup, read on escaped text: a name, then an address in angle
  // brackets or one holding at most one level of round brackets, and a title that is dropped.
  const PICTURE = /!\[([^\]\n]*)\]\((?:\s*&lt;([^\n]*?)&gt;|\s*((?:[^\s()]|\([^\s()]*\))+))(?:\s+&quot;[^\n]*?&quot;)?\s*\)/g;
  const PICTURE_RAW = /^!\[[^\]\n]*\]\((?:\s*<[^\n]*?>|\s*(?:[^\s()]|\([^\s()]*\))+)(?:\s+"[^\n]*?")?\s*\)/;
  // Private characters of the placeholder; any already in the text are removed first.
  const MARK_OPEN = '\uE000';
  const MARK_CLOSE = '\uE001';

  function unescaped(text) {
    return text.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');
  }

  function takePictures(escaped, found) {
    return escaped.split(/(`[^`\n]+`)/).map((piece, i) => {
      if (i % 2 === 1) return piece;
      return piece.replace(PICTURE, (all, name, angled, bare) => {
        found.push({ name: unescaped(name).trim(), address: unescaped(angled !== undefined ? angled : bare).trim() });
        return `${MARK_OPEN}${found.length - 1}${MARK_CLOSE}`;
      });
    }).join('');
  }

  function inline(escaped) {
    return escaped.split(/(`[^`\n]+`)/).map((piece, i) => {
      if (i % 2 === 1) return `<code>${piece.slice(1, -1)}</code>`;
      let out = piece;
      const links = [];
      const keep = (html) => { links.push(html); return `\u0000${links.length - 1}\u0000`; };
      out = out.replace(new RegExp(`\\[([^\\]\\n]+)\\]\\(${URL}\\)`, 'g'), (all, words, href) => keep(`<a href="${href}" rel="noreferrer">${words}</a>`));
      out = out.replace(/\[([^\]\n]+)\]\([^)\n]*\)/g, (all, words) => words);
      out = out.replace(new RegExp(`(^|[\\s(])${URL}`, 'g'), (all, before, href) => `${before}${keep(`<a href="${href}" rel="noreferrer">${href}</a>`)}`);
      out = out.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
      out = out.replace(/(^|[\s(])\*([^*\s][^*\n]*)\*/g, '$1<em>$2</em>');
      return out.replace(/\u0000(\d+)\u0000/g, (all, n) => links[Number(n)]);
    }).join('');
  }

  const ITEM_LINE = /^\s*(?:([-*•])|(\d+)[.)])\s+(.*)$/;

  function mdPart(escaped, found) {
    const out = [];
    let para = [];
    let list = null;
    let table = null;
    const endPara = () => { if (para.length) out.push(`<p>${para.map(inline).join('<br>')}</p>`); para = []; };
    const endList = () => { if (list) out.push(`</${list}>`); list = null; };
    const endTable = () => {
      if (!table) return;
      const [headRow, ...rows] = table;
      const cells = (r, tag) => r.map((c) => `<${tag}>${inline(c)}</${tag}>`).join('');
      out.push(`<table><thead><tr>${cells(headRow, 'th')}</tr></thead><tbody>${rows.map((r) => `<tr>${cells(r, 'td')}</tr>`).join('')}</tbody></table>`);
      table = null;
    };
    for (const line of takePictures(escaped, found).split('\n')) {
      const t = line.trim();
      if (t.startsWith('|') && t.endsWith('|') && t.length > 1) {
        endPara();
        endList();
        if (/^[|:\-\s]+$/.test(t)) continue;
        (table ||= []).push(t.slice(1, -1).split('|').map((c) => c.trim()));
        continue;
      }
      const item = ITEM_LINE.exec(line);
      if (item) {
        endPara();
        endTable();
        const kind = item[2] !== undefined ? 'ol' : 'ul';
        if (list !== kind) {
          endList();
          out.push(kind === 'ol' ? `<ol start="${Number(item[2])}">` : '<ul>');
          list = kind;
        }
        out.push(`<li>${inline(item[3])}</li>`);
        continue;
      }
      const heading = /^#{1,6}\s+(.*)$/.exec(t);
      if (heading) {
        endPara();
        endList();
        endTable();
        out.push(`<h4>${inline(heading[1])}</h4>`);
        continue;
      }
      if (!t) {
        endPara();
        endTable();
        continue;
      }
      endTable();
      endList();
      para.push(line);
    }
    endPara();
    endList();
    endTable();
    return out.join('');
  }

  // Markup with a <wbr> after every RUN_MAX characters without white space.
  // Tags are copied as they are, an entity counts as one character.
  function breakable(html) { return breakableFrom(html, 0)[0]; }

  // The same for markup that goes on from markup whose last run was `run`
  // characters long; gives the markup and the run it ends with.
  function breakableFrom(html, run) {
    const out = [];
    let from = 0;
    for (let i = 0; i < html.length; i++) {
      const c = html.charCodeAt(i);
      if (c === 60) { // "<": one of our own tags
        const end = html.indexOf('>', i);
        if (end < 0) break;
        i = end;
        continue;
      }
      if (c === 32 || c === 10 || c === 9 || c === 13) { run = 0; continue; }
      if (c === 38) { // "&": an entity made by esc
        const end = html.indexOf(';', i);
        if (end > i && end - i <= 6) i = end;
      }
      run += 1;
      if (run >= RUN_MAX) {
        out.push(html.slice(from, i + 1), '<wbr>');
        from = i + 1;
        run = 0;
      }
    }
    out.push(html.slice(from));
    return [out.join(''), run];
  }

  // `found` collects the pictures the text names, in order; each leaves an
  // empty placeholder holding only its number, filled later as elements.
  function md(text, found) {
    return breakable(blocks(sourceOf(String(text || '')), found || []));
  }

  // The text as md reads it: escaped, without the placeholder's characters.
  // Each character on its own, so the source of a longer text goes on from
  // the source of its start.
  function sourceOf(text) { return esc(text.replace(/[\uE000\uE001]/g, '')); }

  // The blocks of a source, before the break points.
  function blocks(source, pictures) {
    const pieces = source.split(/^```.*$/m);
    const labels = (source.match(/^```.*$/gm) || []).map((l) => l.slice(3).trim());
    const html = pieces.map((piece, i) => {
      if (i % 2 === 0) return mdPart(piece.replace(/^\n/, ''), pictures);
      const label = labels[i - 1] || 'code';
      return `<div class="code"><div class="chead"><span>${label}</span><button type="button" class="copy">Copy</button></div><pre>${piece.replace(/^\n/, '').replace(/\n$/, '')}</pre></div>`;
    }).join('');
    return html.replace(/\uE000(\d+)\uE001/g, '<span class="pic" data-n="$1"></span>');
  }

  // While an answer is written, picture markup still being typed at its very end shows nothing.
  function withoutOpenPicture(text) {
    const at = text.lastIndexOf('![');
    if (at < 0) return text;
    const rest = text.slice(at);
    if (PICTURE_RAW.test(rest) || !/^!\[[^\]\n]*(?:\][^\n]*)?$/.test(rest)) return text;
    return text.slice(0, at);
  }

  // ---- The text of an answer being written ---------------------------------

  // While an answer is written, its text is drawn in two parts: the blocks
  // before the last place where no later text can change them, drawn once
  // and kept, and the blocks after it, drawn again with each new piece. Such
  // a place is a blank line outside a code block whose last line before is
  // no list item (a list goes on over blank lines). Each part is drawn by
  // md's own steps and the break points run on from one part to the next,
  // so the drawing is md's of the whole text. A line that other line breaks
  // could cut for the code-block marks is no such place; text with picture
  // markup is drawn whole.
  const FENCE_IN_LINE = /(?:^|[\r\u2028\u2029])```/g;
  const OTHER_BREAK = /[\r\u2028\u2029]/;

  function isItem(line) {
    const t = line.trim();
    return !(t.startsWith('|') && t.endsWith('|') && t.length > 1) && ITEM_LINE.test(line);
  }

  // `cut`: where the open part starts in `source`; `scan`: the first line not
  // yet looked at; `last`: the last drawn node of the closed part; `run`: the
  // break points' run where the open part starts.
  function newWriting() {
    return { el: make('div', 'words md'), text: '', source: '', cut: 0, scan: 0, fences: 0, item: false, odd: false, run: 0, last: null, standIn: null };
  }

  // Draws the text as it is now; false when it cannot go on from what was drawn.
  function takeText(w, text) {
    if (text.length < w.text.length || !text.startsWith(w.text)) return false;
    if (text.length === w.text.length && w.text) return true;
    const more = sourceOf(text.slice(w.text.length));
    if ((w.source.slice(-1) + more).includes('![')) return false;
    w.text = text;
    w.source += more;
    let at = w.scan;
    let cut = -1;
    for (let nl = w.source.indexOf('\n', at); nl >= 0; nl = w.source.indexOf('\n', at)) {
      const line = w.source.slice(at, nl);
      const fences = (line.match(FENCE_IN_LINE) || []).length;
      if (fences) {
        w.fences += fences;
        w.item = false;
        w.odd = OTHER_BREAK.test(line);
      } else if (w.fences % 2 === 0) {
        if (!line.trim()) {
          if (!w.item && !w.odd) cut = nl + 1;
        } else {
          w.item = isItem(line);
          w.odd = OTHER_BREAK.test(line);
        }
      }
      at = nl + 1;
    }
    w.scan = at;
    const closed = make('div');
    if (cut > w.cut) {
      const [html, run] = breakableFrom(blocks(w.source.slice(w.cut, cut), []), w.run);
      closed.innerHTML = html;
      w.cut = cut;
      w.run = run;
    }
    const open = make('div');
    open.innerHTML = breakableFrom(blocks(w.source.slice(w.cut), []), w.run)[0];
    // The open part is patched, so what did not change stays (a selection, a scrolled code box).
    const now = [...closed.childNodes];
    w.last = patchChildrenAfter(w.el, w.last, [...now, ...open.childNodes], now.length, 2);
    return true;
  }

  // The words of an answer drawn on from its last drawing in this view, or
  // none when they are drawn whole. Words already on show stay where they
  // are: the drawing gets a stand-in that keeps them (see patchChildren).
  function writtenWords(m, v) {
    const list = (v.writing ||= new Map());
    let w = list.get(m);
    if (!w || !takeText(w, m.text || '')) {
      w = newWriting();
      if (!takeText(w, m.text || '')) {
        list.delete(m);
        return null;
      }
      list.set(m, w);
    }
    if (!w.el.isConnected) return w.el;
    w.standIn = make('div', 'words md');
    w.standIn.keeps = w.el;
    return w.standIn;
  }

  // Puts the kept words in place of any stand-in the drawing left, and
  // forgets the answers no longer written once they are drawn finished.
  function settle(v) {
    if (!v.writing) return;
    const j = busy[paneOf(v.chat).id];
    for (const [m, w] of v.writing) {
      if (w.standIn && w.standIn.isConnected) w.standIn.replaceWith(w.el);
      w.standIn = null;
      if (!(j && j.m === m)) v.writing.delete(m);
    }
  }

  // ---- Pictures ------------------------------------------------------------

  const opened = new Map();

  // The kind of picture from its first bytes, so the local address carries it.
  function kindOf(b) {
    const at = (i, ...xs) => xs.every((x, k) => b[i + k] === x);
    if (at(0, 0x89, 0x50, 0x4e, 0x47)) return 'image/png';
    if (at(0, 0xff, 0xd8, 0xff)) return 'image/jpeg';
    if (at(0, 0x47, 0x49, 0x46, 0x38)) return 'image/gif';
    if (at(0, 0x52, 0x49, 0x46, 0x46) && at(8, 0x57, 0x45, 0x42, 0x50)) return 'image/webp';
    return '';
  }

  function bytesOf(answer) {
    if (answer instanceof Blob) return answer;
    let bytes = null;
    if (answer instanceof ArrayBuffer) bytes = new Uint8Array(answer);
    else if (ArrayBuffer.isView(answer)) bytes = new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
    else if (Array.isArray(answer)) bytes = Uint8Array.from(answer);
    if (!bytes) throw new Error(PICTURE_GONE);
    return new Blob([bytes], { type: kindOf(bytes) });
  }

  // Every picture is fetched from the backend once per window, and shown from a local address.
  function pictureUrl(path) {
    if (!opened.has(path)) opened.set(path, S.picture(path).then((answer) => window.URL.createObjectURL(bytesOf(answer))));
    return opened.get(path);
  }

  function viewHolding(el) { return all().find((v) => v.log.contains(el)); }

  // A picture that loads keeps the reader's place.
  function keepPlace(el, change) {
    const v = viewHolding(el);
    const top = v ? v.log.scrollTop : 0;
    change();
    if (!v) return;
    fitTail(v);
    if (v.held && v.pin) toPin(v);
    else v.log.scrollTop = top;
  }

  function thumb(ref, cls) {
    const b = make('button', `thumb ${cls} loading`);
    b.type = 'button';
    b.dataset.tip = ref.name || 'Picture';
    b.setAttribute('aria-label', `Open ${ref.name || 'picture'}`);
    const img = make('img');
    img.alt = '';
    b.appendChild(img);
    const gone = () => keepPlace(b, () => {
      b.replaceChildren('Picture is gone');
      b.classList.remove('loading');
      b.classList.add('gone');
      b.disabled = true;
    });
    img.addEventListener('load', () => keepPlace(b, () => b.classList.remove('loading')));
    img.addEventListener('error', gone);
    pictureUrl(ref.path).then((url) => { img.src = url; }, gone);
    b.addEventListener('click', () => { if (b.list) openViewer(b.list, b.at); });
    return b;
  }

  // The box of one picture, kept across redraws while it stays the same.
  function boxFor(m, key, state, build) {
    if (!boxes.has(m)) boxes.set(m, new Map());
    const kept = boxes.get(m);
    const old = kept.get(key);
    if (old && old.state === state) return old.el;
    const el = build();
    kept.set(key, { state, el });
    return el;
  }

  function thumbFor(m, key, ref, cls, list, at) {
    const el = boxFor(m, key, `found ${ref.path}`, () => thumb(ref, cls));
    el.list = list;
    el.at = at;
    return el;
  }

  function careful(chat) {
    if (chat.private || chat.folder || chat.from) return true;
    return (paneOf(chat).messages || []).some((m) => (m.files || []).some((f) => f && !f.image && typeof f.text === 'string'));
  }

  // Where a picture is looked for: the key of the look while it runs, and the look.
  function pictureLook(m, chat, address) {
    const folder = chat.folder || null;
    return { key: `${folder}\n${address}`, look: () => S.findPicture(address, folder) };
  }

  function lookFor(m, chat, address, name) {
    const { key, look } = window.pictureLook(m, chat, address);
    if (finding.has(key)) return;
    finding.add(key);
    look().then((r) => r, () => null).then((r) => {
      finding.delete(key);
      const pics = (m.pics ||= {});
      if (Object.prototype.hasOwnProperty.call(pics, address)) return;
      pics[address] = r && r.path ? { path: r.path, name } : null;
      save();
      redraw(chat);
    });
  }

  function pictureState(m, chat, address, nth) {
    const pics = m.pics || {};
    if (Object.prototype.hasOwnProperty.call(pics, address)) return pics[address] && pics[address].path ? 'found' : 'none';
    if (nth >= PICTURE_LOOKS) return 'none';
    if (webUrl(address) && !m.look && careful(chat)) return 'ask';
    return 'wait';
  }

  function textPicture(m, v, ref, key, state) {
    const name = ref.name || 'Picture';
    const host = hostOf(ref.address);
    return boxFor(m, key, state, () => {
      if (state === 'none' && host) {
        const a = make('a', 'nopic', `${name} (no picture, open ${host})`);
        a.href = webUrl(ref.address).href;
        a.rel = 'noreferrer';
        return a;
      }
      if (state === 'none') return make('span', 'nopic', `${name} (no picture)`);
      if (state === 'ask') {
        const b = make('button', 'cb showpic', `Show picture from ${host}`);
        b.type = 'button';
        b.addEventListener('click', () => {
          m.look = true;
          save();
          redraw(v.chat);
        });
        return b;
      }
      return moving(make('span', 'pwait'), LIGHT_MS);
    });
  }

  // The pictures of an answer as the viewer goes through them: made, then the
  // steps', then those its text names that were found.
  function answerPictures(m, named) {
    const list = [];
    for (const p of m.made || []) if (p && p.path) list.push({ path: p.path, name: p.name || '', page: '', key: `made ${p.path}` });
    for (const s of m.steps || []) for (const p of s.pics || []) if (p && p.path) list.push({ path: p.path, name: p.name || '', page: '', key: `step ${p.path}` });
    for (const ref of named) {
      const found = m.pics && m.pics[ref.address];
      if (found && found.path) list.push({ path: found.path, name: found.name || ref.name || '', page: webUrl(ref.address) ? ref.address : '', key: ref.key });
    }
    return list;
  }

  // ---- The picture viewer --------------------------------------------------

  // `vw`: the viewer's elements, its list and the place in it on show.
  function viewerParts(list, start) {
    const vw = { list, at: Math.max(0, Math.min(start || 0, list.length - 1)) };
    vw.dialog = make('dialog', 'viewer');
    vw.dialog.setAttribute('aria-label', 'Picture');
    vw.stage = make('div', 'vstage');
    vw.img = make('img', 'vpic');
    vw.img.alt = '';
    vw.stage.appendChild(vw.img);
    const bar = make('div', 'vbar');
    vw.name = make('span', 'vname');
    vw.page = make('a', 'vpage');
    vw.page.rel = 'noreferrer';
    vw.prev = make('button', 'vprev', '‹');
    vw.prev.setAttribute('aria-label', 'Previous picture');
    vw.count = make('span', 'vcount');
    vw.next = make('button', 'vnext', '›');
    vw.next.setAttribute('aria-label', 'Next picture');
    vw.keep = make('button', 'vsave', 'Save');
    vw.keep.setAttribute('aria-label', 'Save to Downloads');
    vw.close = make('button', 'vclose', '×');
    vw.close.setAttribute('aria-label', 'Close');
    for (const b of [vw.prev, vw.next, vw.keep, vw.close]) b.type = 'button';
    bar.append(vw.name, vw.page, vw.prev, vw.count, vw.next, vw.keep);
    vw.dialog.append(vw.stage, bar, vw.close);
    return vw;
  }

  function viewerShow(vw) {
    const { list, name, page, img } = vw;
    const ref = list[vw.at];
    name.textContent = ref.name || 'Picture';
    const host = hostOf(ref.page);
    page.hidden = !host;
    if (host) {
      page.textContent = host;
      page.href = webUrl(ref.page).href;
    } else {
      page.removeAttribute('href');
      page.textContent = '';
    }
    const many = list.length > 1;
    vw.prev.hidden = !many;
    vw.next.hidden = !many;
    vw.count.hidden = !many;
    vw.count.textContent = `${vw.at + 1} of ${list.length}`;
    img.hidden = true;
    img.removeAttribute('src');
    const mine = vw.at;
    pictureUrl(ref.path).then((url) => {
      if (vw.at !== mine) return;
      img.src = url;
      img.hidden = false;
    }, () => {
      if (vw.at === mine) name.textContent = PICTURE_GONE;
    });
  }

  function viewerStep(vw, by) {
    vw.at = (vw.at + by + vw.list.length) % vw.list.length;
    viewerShow(vw);
  }

  // The answer lands only while the viewer still shows the picture it saved.
  function viewerSave(vw) {
    const ref = vw.list[vw.at];
    const mine = vw.at;
    S.savePicture(ref.path, ref.name || 'Picture').then((file) => {
      if (vw.at === mine && vw.dialog.open) vw.name.textContent = `Saved in Downloads as ${file}`;
    }, (e) => {
      if (vw.at === mine && vw.dialog.open) vw.name.textContent = plain(e);
    });
  }

  function openViewer(list, start) {
    if (!list || !list.length) return;
    const vw = viewerParts(list, start);
    const { dialog, stage } = vw;
    vw.prev.addEventListener('click', () => viewerStep(vw, -1));
    vw.next.addEventListener('click', () => viewerStep(vw, 1));
    vw.close.addEventListener('click', () => dialog.close());
    vw.img.addEventListener('error', () => { vw.name.textContent = PICTURE_GONE; });
    vw.keep.addEventListener('click', () => viewerSave(vw));
    dialog.addEventListener('keydown', (e) => {
      if (e.key === 'ArrowLeft' && list.length > 1) { e.preventDefault(); viewerStep(vw, -1); }
      if (e.key === 'ArrowRight' && list.length > 1) { e.preventDefault(); viewerStep(vw, 1); }
    });
    dialog.addEventListener('click', (e) => {
      if (e.target === dialog || e.target === stage) dialog.close();
    });
    dialog.addEventListener('close', () => dialog.remove());
    document.body.appendChild(dialog);
    viewerShow(vw);
    dialog.showModal();
    vw.close.focus();
  }

  // ---- Pieces of an answer -------------------------------------------------

  function nameLine(m) {
    if (cardWaits(m)) return `${m.who || ''} · ${WAITING}`;
    const parts = [];
    if (m.who) parts.push(m.who);
    if (m.level && LEVELS[m.level]) parts.push(LEVELS[m.level]);
    if (m.why) parts.push(`Auto: ${m.why}`);
    if (m.secs) parts.push(dur(m.secs * 1000));
    if (m.secs && m.tokens) parts.push(tokens(m.tokens));
    if (m.paid) parts.push(typeof m.usd === 'number' ? `API key, $${m.usd.toFixed(4)}` : 'API key');
    else if (m.used && m.used.kind !== 'local') parts.push('Plan');
    return parts.join(' · ');
  }

  function stepWord(s) {
    const [word] = DID[s.kind] || OTHER;
    if (s.kind === 'think') return word;
    if (s.kind === 'web' && s.text) return `${word}: ${s.text}`;
    return `${word} ${s.text || ''}`.trim();
  }

  function summary(rows) {
    const groups = new Map();
    for (const s of rows) {
      const kind = s.kind === 'screen' && s.failed ? 'notDone' : DID[s.kind] ? s.kind : 'other';
      if (!groups.has(kind)) groups.set(kind, []);
      groups.get(kind).push(s);
    }
    const phrases = [];
    for (const [kind, list] of groups) {
      if (kind === 'think') {
        phrases.push(`thought for ${dur(list.reduce((a, s) => a + (s.ms || 0), 0))}`);
        continue;
      }
      const n = DISTINCT.has(kind) ? new Set(list.map((s) => s.text)).size : list.length;
      phrases.push((DID[kind] || OTHER)[1](n));
    }
    const text = phrases.join(', ');
    return text.charAt(0).toUpperCase() + text.slice(1);
  }

  // Thoughts keep their paragraphs, line breaks, bold and code marks, escaped first.
  function thoughts(text, cls) {
    const box = make('div', cls);
    box.innerHTML = esc(text).split(/\n\s*\n/).map((p) => `<p>${p
      .replace(/`([^`\n]+)`/g, '<code>$1</code>')
      .replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>')
      .replace(/\n/g, '<br>')}</p>`).join('');
    return box;
  }

  function stepPictures(m, list) {
    const all = list.filter((p) => p.key.startsWith('step '));
    if (!all.length) return null;
    const row = make('span', 'spics');
    all.slice(0, STEP_PICTURES).forEach((p) => row.appendChild(thumbFor(m, p.key, p, 'tiny', list, list.indexOf(p))));
    if (all.length > STEP_PICTURES) row.appendChild(make('span', 'smore', `+${all.length - STEP_PICTURES}`));
    return row;
  }

  // What the answer is doing now, while it is written and no card waits.
  function stepsNow(m, writing) {
    const now = { doing: '', since: null, running: null };
    if (!writing || cardWaits(m)) return now;
    const steps = m.steps || [];
    const open = steps.filter((s) => !s.done);
    now.running = open.length ? open[open.length - 1] : null;
    now.doing = now.running ? stepWord(now.running) : m.status || '';
    now.since = now.running ? now.running.t0 : m.since;
    return now;
  }

  // The line that folds the steps: what it does now, else the summary.
  function stepsButton(rows, now, key, unfolded, v) {
    const b = make('button', now.doing ? 'sum doing' : 'sum');
    b.type = 'button';
    b.disabled = !rows.length;
    b.setAttribute('aria-expanded', String(unfolded));
    if (now.doing) {
      b.appendChild(moving(make('span', 'shine', now.doing), SHINE_MS));
      if (typeof now.since === 'number') b.appendChild(make('span', 'since', dur(Date.now() - now.since)));
    } else {
      b.textContent = summary(rows);
    }
    b.addEventListener('click', () => {
      if (isOpen.has(key)) isOpen.delete(key);
      else isOpen.add(key);
      redraw(v.chat);
    });
    return b;
  }

  function stepRows(rows) {
    const ol = make('ol', 'srows');
    for (const s of rows) {
      const li = make('li', s.done ? 'srow' : 'srow run');
      if (!s.done) moving(li, SHINE_MS);
      li.appendChild(make('span', 'sword', stepWord(s)));
      if (s.kind === 'think') li.appendChild(thoughts(s.text || '', 'thoughts'));
      if (s.out) li.appendChild(make('pre', 'out', s.out));
      for (const link of s.links || []) {
        const u = webUrl(link && link.url);
        if (!u) continue;
        const a = make('a', 'host', u.host);
        a.href = u.href;
        a.rel = 'noreferrer';
        a.dataset.tip = (link.title || link.url);
        li.appendChild(a);
      }
      ol.appendChild(li);
    }
    return ol;
  }

  function drawSteps(m, v, writing, list) {
    const rows = (m.steps || []).filter((s) => !(s.kind === 'think' && !s.text));
    const now = stepsNow(m, writing);
    if (!now.doing && !rows.length) return null;
    const key = `steps:${m.id}`;
    const unfolded = isOpen.has(key);
    const box = make('div', 'steps');
    const head = make('div', 'shead');
    head.appendChild(stepsButton(rows, now, key, unfolded, v));
    const pics = stepPictures(m, list);
    if (pics) head.appendChild(pics);
    box.appendChild(head);
    if (unfolded) {
      box.appendChild(stepRows(rows));
    } else if (now.running && now.running.out) {
      box.appendChild(make('pre', 'out', now.running.out));
    } else if (writing && m.status) {
      // Folded while it thinks: the newest thought shows, fading when long.
      const thinking = rows.filter((s) => s.kind === 'think');
      if (thinking.length) {
        const newest = thinking[thinking.length - 1].text || '';
        const musing = thoughts(newest, newest.length > THOUGHTS_FADE_AFTER ? 'musing fade' : 'musing');
        box.appendChild(musing);
      }
    }
    return box;
  }

  function diffBox(lines) {
    const box = make('div', 'diff');
    if (!lines.length) box.appendChild(make('div', 'dl', 'An empty file'));
    for (const [kind, text] of lines) {
      if (kind === '+') box.appendChild(make('div', 'dl add', `+${text}`));
      else if (kind === '-') box.appendChild(make('div', 'dl del', `-${text}`));
      else if (kind === '@') box.appendChild(make('div', 'dl hunk', text));
      else box.appendChild(make('div', 'dl', `${kind} ${text}`));
    }
    return box;
  }

  function askCard(id, chat) {
    if (asking.has(id)) return;
    asking.add(id);
    S.card(id).then((lines) => {
      asking.delete(id);
      if (Array.isArray(lines)) {
        shown[id] = lines;
        redraw(chat);
      } else {
        setTimeout(() => redraw(chat), CARD_RETRY_MS);
      }
    }, () => {
      asking.delete(id);
      setTimeout(() => redraw(chat), CARD_RETRY_MS);
    });
  }

  function redraw(chat) {
    for (const v of all()) if (v.chat.id === chat.id) drawLog(v);
  }

  // Buttons kept across redraws must act on the card as it is now, not as it was drawn.
  function cardNow(chat, messageId, id) {
    const m = (paneOf(chat).messages || []).find((x) => x.id === messageId);
    return (m && (m.changes || []).find((x) => x && x.id === id)) || null;
  }

  function cardHead(c) {
    const top = make('div', 'ctop');
    const word = c.state === 'waiting' ? ACT[c.act] || c.act : c.state === 'done' ? DONE_WORD[c.act] || 'Done' : STATE[c.state] || c.state;
    top.append(make('span', 'cw', word), make('b', 'cf', c.file || ''));
    if (c.add) top.appendChild(make('span', 'plus', `+${c.add}`));
    if (c.del) top.appendChild(make('span', 'minus', `-${c.del}`));
    return top;
  }

  function decideButtons(c, lines, v) {
    const row = make('div', 'cbtns');
    const buttons = [['Allow', 'yes']];
    if (c.always) buttons.push(['Always allow this tool', 'always']);
    buttons.push(["Don't allow", 'no']);
    if (!NO_ALL.has(c.act)) buttons.push(['Allow the rest of this answer', 'all']);
    for (const [text, said] of buttons) {
      const b = make('button', `cb ${said}`, text);
      b.type = 'button';
      // A yes always answers the exact change the user saw.
      b.disabled = said !== 'no' && !Array.isArray(lines);
      b.addEventListener('click', () => {
        for (const x of b.closest('.card').querySelectorAll('button')) x.disabled = true;
        S.decide(c.id, said).catch((e) => note(plain(e), v));
      });
      row.appendChild(b);
    }
    return row;
  }

  // A card that waits for the user: the change once it came, what it does, and the answers.
  function waitingCard(el, c, v) {
    const lines = shown[c.id];
    if (Array.isArray(lines)) el.appendChild(diffBox(lines));
    else {
      const getting = make('div', 'getting', 'Getting the change. You can allow it when it shows here.');
      getting.appendChild(dots());
      el.appendChild(getting);
      askCard(c.id, v.chat);
    }
    if (c.act === 'run') el.appendChild(make('div', 'about', `${c.again ? 'This command, or a script it uses, changed since you allowed it. ' : ''}This runs code in this folder, also code the AI changed. Quorvane remembers your yes until the command or its script changes.`));
    if (c.act === 'screen' && c.note) el.appendChild(make('div', 'about', c.note));
    if (c.act === 'note') el.appendChild(make('div', 'about', 'The AI suggests adding this line to the project notes. Nothing is saved unless you press Allow.'));
    if (c.voice) el.appendChild(make('div', 'cnote heard', c.voice));
    el.appendChild(decideButtons(c, lines, v));
    if (c.act === 'tool') el.appendChild(make('div', 'about', `The AI wants to use this tool of another app, with what is shown above.${c.always ? ' The app says this one only reads.' : ''}`));
  }

  function showButton(c, m, chat, key, open) {
    const show = make('button', 'cb show', open ? 'Hide' : 'Show');
    show.type = 'button';
    show.addEventListener('click', async () => {
      if (isOpen.has(key)) { isOpen.delete(key); redraw(chat); return; }
      if (!Array.isArray(shown[c.id])) {
        try {
          shown[c.id] = await S.diff(c.id);
        } catch (e) {
          const now = cardNow(chat, m.id, c.id);
          if (now) now.why = plain(e);
        }
      }
      if (Array.isArray(shown[c.id])) isOpen.add(key);
      redraw(chat);
    });
    return show;
  }

  function undoButton(c, m, chat) {
    const undo = make('button', 'cb undo', 'Undo');
    undo.type = 'button';
    undo.addEventListener('click', async () => {
      undo.disabled = true;
      const now = cardNow(chat, m.id, c.id) || c;
      try {
        await S.undo(c.id);
        now.state = 'undone';
        delete now.why;
        const pane = paneOf(chat);
        (pane.undone ||= []).push(now.file);
      } catch (e) {
        now.why = plain(e);
      }
      redraw(chat);
      save();
    });
    return undo;
  }

  function card(c, m, v) {
    const chat = v.chat;
    const el = make('div', `card ${c.state || ''}`);
    el.dataset.id = c.id;
    el.appendChild(cardHead(c));
    if (c.who) el.appendChild(make('div', 'cwho', c.who));
    if (c.state === 'waiting') {
      waitingCard(el, c, v);
      return el;
    }
    if (!NO_SHOW.has(c.act) && (c.state === 'done' || c.state === 'undone')) {
      const row = make('div', 'cbtns');
      const key = `card:${c.id}`;
      const open = isOpen.has(key);
      row.appendChild(showButton(c, m, chat, key, open));
      if (c.state === 'done') row.appendChild(undoButton(c, m, chat));
      el.appendChild(row);
      if (open && Array.isArray(shown[c.id])) el.appendChild(diffBox(shown[c.id]));
    }
    if (c.why) el.appendChild(make('div', 'bad', c.why));
    return el;
  }

  function checklist(plan, writing) {
    const list = make('ul', 'check');
    list.setAttribute('aria-label', 'Checklist');
    for (const item of plan) {
      const li = make('li', item.state || '');
      const mark = make('span', 'mark');
      mark.setAttribute('aria-label', item.state === 'completed' ? 'Done' : item.state === 'in_progress' && writing ? 'Working on it' : 'Not done');
      li.append(mark, make('span', '', item.text || ''));
      list.appendChild(li);
    }
    return list;
  }

  // The answer's text as markup, with its pictures in their places. Every
  // address named again gets a key of its own, so each place keeps its box.
  function answerWords(m, v, writing) {
    const written = writing || (v.writing && v.writing.has(m)) ? writtenWords(m, v) : null;
    if (written) return { words: written, list: answerPictures(m, []) };
    const named = [];
    const words = make('div', 'words md');
    words.innerHTML = md(writing ? withoutOpenPicture(m.text || '') : m.text || '', named);
    const seen = new Map();
    const distinct = [];
    for (const ref of named) {
      const n = (seen.get(ref.address) || 0) + 1;
      seen.set(ref.address, n);
      ref.first = n === 1;
      ref.key = `text ${ref.address}${n === 1 ? '' : `#${n}`}`;
      if (n === 1) distinct.push(ref.address);
    }
    const list = answerPictures(m, named.filter((ref) => ref.first));
    for (const place of words.querySelectorAll('span.pic')) {
      const ref = named[Number(place.dataset.n)];
      const state = pictureState(m, v.chat, ref.address, distinct.indexOf(ref.address));
      if (state === 'wait') lookFor(m, v.chat, ref.address, ref.name);
      if (state === 'found') {
        const at = list.findIndex((x) => x.key === `text ${ref.address}`);
        place.appendChild(thumbFor(m, ref.key, list[at], 'inline', list, at));
      } else {
        place.appendChild(textPicture(m, v, ref, ref.key, state));
      }
    }
    return { words, list };
  }

  // The pictures the answer made, and a box for the one it is making.
  function madeRow(m, list, writing) {
    const made = list.filter((p) => p.key.startsWith('made '));
    const making = writing && (m.steps || []).some((s) => s.kind === 'make' && !s.done);
    if (!made.length && !making) return null;
    const row = make('div', 'made');
    for (const p of made) row.appendChild(thumbFor(m, p.key, p, 'big', list, list.indexOf(p)));
    if (making) row.appendChild(boxFor(m, 'making', 'making', () => moving(make('div', 'making', 'Making the picture'), LIGHT_MS)));
    return row;
  }

  // The error, with a way to try again under the last message unless the user stopped it.
  function answerError(m, pane) {
    const bad = make('div', 'bad', m.error);
    const messages = pane.messages || [];
    if (m.error !== 'Stopped' && messages[messages.length - 1] === m && typeof window.again === 'function') {
      const row = make('div', 'retry');
      if (m.canPay) row.appendChild(retryButton('Use my API key for this one', () => window.again(pane.id, m, true)));
      row.appendChild(retryButton('Try again', () => window.again(pane.id, m, false)));
      bad.append(make('br'), row);
    }
    return bad;
  }

  function drawAnswer(m, v) {
    const pane = paneOf(v.chat);
    const j = busy[pane.id];
    const writing = !!j && j.m === m;
    const el = make('article', 'msg ai m');
    el.dataset.id = m.id || '';
    const line = nameLine(m);
    if (line) el.appendChild(make('div', 'who', line));
    if (m.note) el.appendChild(make('div', 'note', m.note));
    if (m.ctx) el.appendChild(make('div', 'ctx', m.ctx));

    const { words, list } = answerWords(m, v, writing);
    const steps = drawSteps(m, v, writing, list);
    if (steps) el.appendChild(steps);
    if (Array.isArray(m.read) && m.read.length) {
      const more = m.read.length - READ_NAMES_SHOWN;
      el.appendChild(make('div', 'read', `Read ${m.read.slice(0, READ_NAMES_SHOWN).join(', ')}${more > 0 ? ` and ${more} more` : ''}`));
    }
    el.appendChild(words);
    const made = madeRow(m, list, writing);
    if (made) el.appendChild(made);
    for (const c of m.changes || []) if (c) el.appendChild(card(c, m, v));
    if (Array.isArray(m.plan) && m.plan.length) el.appendChild(checklist(m.plan, writing));
    if (writing && !cardWaits(m)) el.appendChild(window.drawClock(m, j));
    if (m.error) el.appendChild(answerError(m, pane));
    if (!writing && typeof window.forkButton === 'function') el.appendChild(window.forkButton(pane.id, m));
    return el;
  }

  // The line under an answer being written: its time and tokens so far.
  function drawClock(m, j) {
    const count = typeof window.shownTokens === 'function' ? window.shownTokens(j) : 0;
    const clock = make('div', 'clock');
    clock.append(dots(), `${dur(Date.now() - j.t0)}${count >= 1 ? ` · ${tokens(count)}` : ''}`);
    return clock;
  }

  function retryButton(text, run) {
    const b = make('button', 'cb', text);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  }

  function drawUser(m, v) {
    const el = make('article', 'msg me m user');
    el.dataset.id = m.id || '';
    const pictures = (m.files || []).filter((f) => f && f.image && f.path);
    if (pictures.length) {
      const list = pictures.map((f) => ({ path: f.path, name: f.name || leaf(f.path), page: '', key: `mine ${f.path}` }));
      const row = make('div', 'upics');
      list.forEach((p, i) => row.appendChild(thumbFor(m, p.key, p, 'mine', list, i)));
      el.appendChild(row);
    }
    const files = (m.files || []).filter((f) => f && !f.image);
    if (files.length) {
      const row = make('div', 'ufiles');
      for (const f of files) row.appendChild(make('span', 'file', f.name || leaf(f.path || '')));
      el.appendChild(row);
    }
    const words = make('div', 'words');
    words.innerHTML = breakable(esc(m.text || ''));
    el.appendChild(words);
    if (typeof window.forkButton === 'function') el.appendChild(window.forkButton(paneOf(v.chat).id, m));
    if (typeof window.rememberButton === 'function') window.rememberButton(paneOf(v.chat), m, el, v);
    return el;
  }

  window.movingDots = dots;
  // Later scripts replace these by name: pictures and the clock line of answers run elsewhere.
  window.drawClock = drawClock;
  window.pictureLook = pictureLook;

  // The core draws each message through this name.
  drawMessage = function (m, v) { // eslint-disable-line no-global-assign
    if (!v) return make('div', 'msg', m.text || '');
    if (m.learn && typeof window.learnCard === 'function') return window.learnCard(paneOf(v.chat), m, v);
    const el = m.role === 'user' ? drawUser(m, v) : drawAnswer(m, v);
    if (m.goal) el.classList.add(`goal-${m.goal}`);
    return el;
  };

  // ---- Scrolling -----------------------------------------------------------

  function topIn(v, el) { return el.getBoundingClientRect().top - v.log.getBoundingClientRect().top + v.log.scrollTop; }

  // Where the view sits at its pin: just above the pinned message, or, for a
  // question taller than most of the chat, so that the answer's start shows.
  function pinTop(v) {
    const el = v.pin && v.shownAs && v.shownAs.get(v.pin);
    if (!el || !el.isConnected) return null;
    const room = v.log.clientHeight * TALL_QUESTION;
    const top = topIn(v, el);
    if (el.offsetHeight > room) return Math.max(0, top + el.offsetHeight - room);
    return Math.max(0, top - PIN_ABOVE_PX);
  }

  // The tail is just tall enough for the pin to reach the top.
  function fitTail(v) {
    const top = pinTop(v);
    const height = top === null ? 0 : Math.max(0, top + v.log.clientHeight - TAIL_SPARE_PX - topIn(v, v.tail));
    v.tail.style.height = `${height}px`;
  }

  function toPin(v) {
    const top = pinTop(v);
    if (top === null) return;
    v.log.scrollTop = top;
    v.held = true;
  }

  function heldNow(v) {
    const top = pinTop(v);
    return top !== null && Math.abs(v.log.scrollTop - top) <= HELD_WITHIN_PX;
  }

  function drawDown(v) {
    const below = v.log.scrollHeight - v.log.scrollTop - v.log.clientHeight;
    v.down.hidden = below <= DOWN_AFTER_PX;
    const waits = (paneOf(v.chat).messages || []).some((m) => m && m.role === 'assistant' && cardWaits(m));
    v.down.textContent = waits ? `${WAITING} ↓` : '↓';
    v.down.setAttribute('aria-label', waits ? `${WAITING}. Go to the end` : 'Go to the end');
  }

  function release() {
    for (const v of all()) {
      if (!v.pressed) continue;
      v.pressed = false;
      if (v.later) {
        v.later = false;
        // After the click of this press has landed on the button it began on.
        setTimeout(() => drawLog(v), 0);
      }
    }
  }
  document.addEventListener('pointerup', release, true);
  document.addEventListener('pointercancel', release, true);
  document.addEventListener('mouseup', release, true);
  window.addEventListener('blur', release);

  function hook(v) {
    if (v.hooked) return;
    v.hooked = true;
    v.log.addEventListener('scroll', () => {
      v.held = heldNow(v);
      drawDown(v);
    });
    v.log.addEventListener('pointerdown', (e) => {
      // A press on the scroll bar never gets its release, and moves nothing that a redraw could take away.
      if (e.target === v.log && e.offsetX >= v.log.clientWidth) return;
      v.pressed = true;
    }, true);
    new ResizeObserver(() => {
      fitTail(v);
      if (v.held && v.pin) toPin(v);
      drawDown(v);
    }).observe(v.log);
  }

  // Everything a finished message's drawing depends on besides the message itself.
  function signature(m, isLast, sure) {
    const open = [isOpen.has(`steps:${m.id}`)];
    for (const c of m.changes || []) if (c) open.push(isOpen.has(`card:${c.id}`), Array.isArray(shown[c.id]) ? shown[c.id].length : -1);
    return `${JSON.stringify(m)}|${isLast}|${sure}|${open.join(',')}`;
  }

  // With `reuse`, a message that is not being written and has not changed since
  // it was drawn keeps its element, so only the answer being written is drawn again.
  function messagesOf(v, reuse) {
    const messages = paneOf(v.chat).messages || [];
    if (!messages.length) return [make('div', v.chat.loading ? 'opening' : 'empty', v.chat.loading ? 'Opening the chat' : 'What are we working on?')];
    const j = busy[paneOf(v.chat).id];
    const sure = careful(v.chat);
    const sigs = (v.sigs ||= new WeakMap());
    return messages.map((m, i) => {
      // The answer being written is drawn again anyway.
      if (j && j.m === m) {
        sigs.delete(m);
        return drawMessage(m, v);
      }
      const sig = signature(m, i === messages.length - 1, sure);
      const old = reuse && v.shownAs && v.shownAs.get(m);
      if (old && old.parentNode === v.log && sigs.get(m) === sig) return old;
      sigs.set(m, sig);
      return drawMessage(m, v);
    });
  }

  function remember(v) {
    const messages = paneOf(v.chat).messages || [];
    v.shownAs = new Map();
    messages.forEach((m, i) => { if (v.log.children[i]) v.shownAs.set(m, v.log.children[i]); });
  }

  function drawWhole(v) {
    const pane = paneOf(v.chat);
    const other = v.drawn !== pane.id;
    if (other) v.pin = busy[pane.id] ? busy[pane.id].pin : null;
    const wasHeld = !other && v.held && !!v.pin;
    const nearEnd = v.log.scrollHeight - v.log.scrollTop - v.log.clientHeight <= NEAR_END_PX;
    const top = v.log.scrollTop;
    const newPin = v.pin && v.pin !== v.pinDrawn;
    v.log.replaceChildren(...messagesOf(v), v.tail);
    settle(v);
    v.drawn = pane.id;
    v.pinDrawn = v.pin;
    remember(v);
    fitTail(v);
    if (v.pin && (wasHeld || other)) toPin(v);
    else if (!other) v.log.scrollTop = nearEnd ? v.log.scrollHeight : top;
    else v.log.scrollTop = v.log.scrollHeight;
    v.held = !!v.pin && heldNow(v);
    drawDown(v);
    if (newPin) {
      // Asking scrolls the new question to its top right after this drawing
      // (clamped by the tail, or from afar for a tall question); it then
      // lands exactly on the pin, so the view counts as held.
      const left = v.log.scrollTop;
      queueMicrotask(() => {
        const top = pinTop(v);
        if (top === null) return;
        if (v.log.scrollTop !== left || Math.abs(v.log.scrollTop - top) <= PIN_ABOVE_PX + HELD_WITHIN_PX) toPin(v);
      });
    }
  }

  // Redraws only what changed; the tail and the scroll position stay.
  function drawChanged(v) {
    if (v.pressed) { v.later = true; return; }
    if (v.drawn !== paneOf(v.chat).id) { drawWhole(v); return; }
    const top = v.log.scrollTop;
    patchChildren(v.log, [...messagesOf(v, true), v.tail], 3);
    settle(v);
    remember(v);
    fitTail(v);
    if (v.held && v.pin) toPin(v);
    else v.log.scrollTop = top;
    drawDown(v);
  }

  const drawWholeView = drawView;
  let whole = false;
  drawView = function (v) { // eslint-disable-line no-global-assign
    const before = whole;
    whole = true;
    try { drawWholeView(v); } finally { whole = before; }
  };
  drawLog = function (v) { // eslint-disable-line no-global-assign
    hook(v);
    if (whole) drawWhole(v);
    else drawChanged(v);
  };
  // A view with a pin never jumps to its end by itself: only "↓" moves it down.
  const placeOf = scrollPlace;
  scrollPlace = function (v) { // eslint-disable-line no-global-assign
    return v.pin ? { end: false, top: v.log.scrollTop } : placeOf(v);
  };

  // ---- Copying code --------------------------------------------------------

  document.addEventListener('click', (e) => {
    const copy = e.target.closest && e.target.closest('.code > .chead > button.copy');
    if (!copy) return;
    const pre = copy.closest('.code').querySelector('pre');
    Promise.resolve(navigator.clipboard && navigator.clipboard.writeText(pre ? pre.textContent : '')).then(() => {
      copy.textContent = 'Copied';
      setTimeout(() => { copy.textContent = 'Copy'; }, COPIED_MS);
    }, () => {});
  });

  window.md = md;
  window.dur = dur;
  window.tokens = tokens;
  window.DID = DID;
  window.ACT = ACT;
  window.DONE_WORD = DONE_WORD;
  window.STATE = STATE;
  window.WAITING = WAITING;
  window.openViewer = openViewer;
  window.pictureUrl = pictureUrl;
  window.hostOf = hostOf;
  window.diffBox = diffBox;
})();
