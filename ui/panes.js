// The open chats side by side: their columns and rows, putting a view beside,
// below or in place of another, closing one, "Choose one", the grips that
// resize them, and dragging a chat (an open one by its title bar, or a row of
// the list) onto a view. The arrangement is kept by split.js.
(function () {
  'use strict';

  // The least width and height of a view.
  const WIDE = 270;
  const TALL = 230;
  const DRAG_START_PX = 7;
  // A drop farther than this share of the view from each of its edges trades places with it.
  const MIDDLE_ZONE = 0.28;

  const NO_ROOM_BESIDE = 'There is no room beside it. Make the window wider, or put the chat below.';
  const NO_ROOM_BELOW = 'There is no room below it. Make the window taller, or put the chat beside it.';

  // True while every view shows "Keep this one".
  let choosing = false;

  function colOf(v) { return cols.find((c) => c.list.includes(v)); }

  // ---- Arrangement ---------------------------------------------------------

  function arrange() {
    const panes = $('panes');
    const places = all().map((v) => [v, scrollPlace(v)]);
    const focused = document.activeElement;
    const nodes = [];
    cols.forEach((c, i) => {
      if (i) nodes.push(gripBetween('cols', cols[i - 1], c));
      const col = make('div', 'col');
      col.style.flexGrow = String(c.w);
      c.el = col;
      c.list.forEach((v, j) => {
        if (j) col.appendChild(gripBetween('rows', c.list[j - 1], v));
        v.el.style.flexGrow = String(v.h);
        v.el.classList.toggle('here', v === view);
        col.appendChild(v.el);
      });
      nodes.push(col);
    });
    panes.replaceChildren(...nodes);
    const many = all().length > 1;
    panes.classList.toggle('many', many);
    if (!many) choosing = false;
    $('one').hidden = !many;
    drawCovers();
    for (const [v, place] of places) {
      if (place.end) v.log.scrollTop = v.log.scrollHeight;
      else if (v.pin && v.pin.isConnected) v.log.scrollTop = v.pin.offsetTop;
      else v.log.scrollTop = place.top;
    }
    if (focused && focused.isConnected && focused !== document.activeElement) focused.focus();
  }

  function roomBeside(moved) {
    let n = cols.length + 1;
    const from = moved && colOf(moved);
    if (from && from.list.length === 1) n -= 1;
    return $('panes').clientWidth / n >= WIDE;
  }

  function roomBelow(target, moved) {
    const c = colOf(target);
    let n = c.list.length + 1;
    if (moved && colOf(moved) === c) n -= 1;
    return $('panes').clientHeight / n >= TALL;
  }

  function takeOut(v) {
    const c = colOf(v);
    if (!c) return;
    c.list.splice(c.list.indexOf(v), 1);
    if (!c.list.length) cols.splice(cols.indexOf(c), 1);
  }

  // Puts view v at the target view's zone; false when there is no room for it.
  function put(v, target, zone) {
    if (v === target) return false;
    if (zone === 'middle') return trade(v, target);
    const sideways = zone === 'left' || zone === 'right';
    if (sideways ? !roomBeside(v) : !roomBelow(target, v)) {
      note(sideways ? NO_ROOM_BESIDE : NO_ROOM_BELOW);
      return false;
    }
    takeOut(v);
    if (sideways) {
      const at = cols.indexOf(colOf(target));
      cols.splice(zone === 'left' ? at : at + 1, 0, { w: 1, list: [v] });
      v.h = 1;
      for (const c of cols) c.w = 1;
    } else {
      const c = colOf(target);
      const at = c.list.indexOf(target);
      c.list.splice(zone === 'above' ? at : at + 1, 0, v);
      for (const x of c.list) x.h = 1;
    }
    view = v;
    choosing = false;
    draw();
    return true;
  }

  function trade(a, b) {
    const ca = colOf(a);
    const cb = colOf(b);
    if (!ca || !cb) return false;
    const ia = ca.list.indexOf(a);
    const ib = cb.list.indexOf(b);
    ca.list[ia] = b;
    cb.list[ib] = a;
    [a.h, b.h] = [b.h, a.h];
    view = a;
    choosing = false;
    draw();
    return true;
  }

  function closeView(v) {
    if (all().length <= 1) {
      fresh(v);
      return;
    }
    stopTalk(v);
    keepUnsent(v);
    const before = all();
    const at = before.indexOf(v);
    takeOut(v);
    if (view === v) view = all()[Math.max(0, at - 1)] || all()[0];
    choosing = false;
    draw();
  }

  function addAt(zone) {
    if (!view) return;
    const v = newView(blank());
    if (!put(v, view, zone)) return;
    ready(v.chat);
    focusBox(v);
  }

  // ---- Choose one ----------------------------------------------------------

  function drawCovers() {
    for (const v of all()) {
      const old = v.el.querySelector(':scope > .cover');
      if (old) old.remove();
      if (!choosing) continue;
      const cover = make('div', 'cover');
      const keep = make('button', 'keep', 'Keep this one');
      keep.type = 'button';
      keep.addEventListener('click', () => keepOnly(v));
      cover.appendChild(keep);
      v.el.appendChild(cover);
    }
    $('one').textContent = choosing ? 'Cancel' : 'Choose one';
  }

  function chooseOne() {
    choosing = !choosing && all().length > 1;
    drawCovers();
  }

  function endChoose() {
    if (!choosing) return;
    choosing = false;
    drawCovers();
  }

  async function keepOnly(v) {
    const others = all().filter((x) => x !== v);
    const holding = others.filter((x) => x.text.value.trim() || x.files.length).length;
    if (holding) {
      const detail = `${holding === 1 ? 'One of them has' : `${holding} of them have`} a message you did not send yet. It will be lost.`;
      if (!(await S.confirm('Close the other chats?', detail, 'Close them'))) return;
    }
    if (!all().includes(v)) return;
    for (const x of others) stopTalk(x);
    v.h = 1;
    cols = [{ w: 1, list: [v] }];
    view = v;
    choosing = false;
    draw();
  }

  // ---- Resizing ------------------------------------------------------------

  function gripBetween(kind, a, b) {
    const g = make('div', kind === 'cols' ? 'grip gv' : 'grip gh');
    g.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      e.preventDefault();
      const across = kind === 'cols';
      const sizeA = across ? a.el.getBoundingClientRect().width : a.el.getBoundingClientRect().height;
      const sizeB = across ? b.el.getBoundingClientRect().width : b.el.getBoundingClientRect().height;
      const shareA = across ? a.w : a.h;
      const shareB = across ? b.w : b.h;
      const start = across ? e.clientX : e.clientY;
      const both = sizeA + sizeB;
      const least = Math.min(across ? WIDE : TALL, both / 2);
      g.classList.add('held');
      if (g.setPointerCapture) g.setPointerCapture(e.pointerId);
      const move = (m) => {
        const now = across ? m.clientX : m.clientY;
        const a2 = Math.max(least, Math.min(both - least, sizeA + now - start));
        const total = shareA + shareB;
        const newA = (total * a2) / both;
        if (across) { a.w = newA; b.w = total - newA; a.el.style.flexGrow = a.w; b.el.style.flexGrow = b.w; }
        else { a.h = newA; b.h = total - newA; a.el.style.flexGrow = a.h; b.el.style.flexGrow = b.h; }
      };
      const end = () => {
        g.classList.remove('held');
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', end);
        window.removeEventListener('pointercancel', end);
        keepLayoutSoon();
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', end);
      window.addEventListener('pointercancel', end);
    });
    return g;
  }

  // ---- Dragging a chat -----------------------------------------------------

  // The open chat under the pointer that a drag may drop on; never the dragged view itself.
  function dropTarget(m, source) {
    const under = document.elementFromPoint(m.clientX, m.clientY);
    const paneEl = under && under.closest('#panes .pane');
    const target = paneEl ? all().find((v) => v.el === paneEl) : null;
    return target && source.view === target ? null : target;
  }

  // The part of the target that the drop mark covers: the half on the zone's side, or all of it.
  function zoneBox(r, zone) {
    const box = { left: r.left, top: r.top, width: r.width, height: r.height };
    if (zone === 'left') box.width /= 2;
    if (zone === 'right') { box.left += r.width / 2; box.width /= 2; }
    if (zone === 'above') box.height /= 2;
    if (zone === 'below') { box.top += r.height / 2; box.height /= 2; }
    return box;
  }

  // The name tag that follows the pointer and the drop mark, once a drag has begun.
  function lift(source) {
    closeMenu();
    if (admin) { admin = false; draw(); }
    const tag = make('div', 'dragtag', source.title);
    const mark = make('div', 'dropmark');
    mark.hidden = true;
    document.body.append(mark, tag);
    return { tag, mark };
  }

  // source: {view} for an open chat's title bar, or {row} for a row of the list.
  function startDrag(e, source) {
    if (e.button !== 0) return;
    // On a phone a finger on a chat scrolls the list or picks the chat.
    if (S.far && e.pointerType === 'touch') return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let live = false;
    let target = null;
    let zone = null;
    let tag = null;
    let mark = null;
    const stop = (drop) => {
      window.removeEventListener('pointermove', move, true);
      window.removeEventListener('pointerup', up, true);
      window.removeEventListener('pointercancel', cancel, true);
      window.removeEventListener('keydown', key, true);
      if (tag) tag.remove();
      if (mark) mark.remove();
      dragging = null;
      if (!live) return;
      dragEnded = true;
      setTimeout(() => { dragEnded = false; }, 0);
      if (drop && target && zone) dropAt(source, target, zone);
    };
    const move = (m) => {
      if (!live) {
        if (Math.hypot(m.clientX - x0, m.clientY - y0) < DRAG_START_PX) return;
        live = true;
        dragging = source;
        ({ tag, mark } = lift(source));
      }
      tag.style.left = `${m.clientX + 12}px`;
      tag.style.top = `${m.clientY + 12}px`;
      target = dropTarget(m, source);
      if (!target) { zone = null; mark.hidden = true; return; }
      const r = target.el.getBoundingClientRect();
      zone = zoneAt((m.clientX - r.left) / r.width, (m.clientY - r.top) / r.height);
      const box = zoneBox(r, zone);
      Object.assign(mark.style, { left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px` });
      mark.hidden = false;
    };
    const up = () => stop(true);
    const cancel = () => stop(false);
    const key = (k) => {
      if (k.key === 'Escape' && live) { k.preventDefault(); k.stopPropagation(); stop(false); }
    };
    window.addEventListener('pointermove', move, true);
    window.addEventListener('pointerup', up, true);
    window.addEventListener('pointercancel', cancel, true);
    window.addEventListener('keydown', key, true);
  }

  function zoneAt(x, y) {
    const near = Math.min(x, 1 - x, y, 1 - y);
    if (near > MIDDLE_ZONE) return 'middle';
    if (near === x) return 'left';
    if (near === 1 - x) return 'right';
    if (near === y) return 'above';
    return 'below';
  }

  function dropAt(source, target, zone) {
    let moving = source.view;
    if (!moving) {
      const chat = source.row.chat();
      moving = chat && viewOf(chat);
      if (!moving) {
        if (zone === 'middle') {
          source.row.open(target);
          return;
        }
        const v = newView(blank());
        if (put(v, target, zone)) source.row.open(v);
        return;
      }
    }
    if (moving !== target) put(moving, target, zone);
  }

  $('beside').addEventListener('click', () => addAt('right'));
  $('below').addEventListener('click', () => addAt('below'));
  $('one').addEventListener('click', chooseOne);

  Object.assign(window, { arrange, put, closeView, addAt, endChoose, startDrag });
})();
