// The see-through layer over the screen: numbered bubbles beside the spots
// where Pemmo points or clicks. Spots arrive in the screen's physical pixels;
// the page is that screen. Step texts come from a model and are set as text.
(function () {
  'use strict';
  const sh = window.__SHELL__;
  if (!sh) return;

  const EDGE_PX = 8;
  const FROM_SPOT_PX = 16;
  const GAP_PX = 6;
  const GONE_AFTER_MS = 260;

  const layer = document.getElementById('layer');
  // id -> {el, ring, x, y}, in the order the bubbles were made.
  const shown = new Map();

  function make(tag, cls, text) {
    const el = document.createElement(tag);
    el.className = cls;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function within(value, size, room) { return Math.max(EDGE_PX, Math.min(value, room - EDGE_PX - size)); }

  function overlap(a, b) {
    return a.left < b.left + b.w && b.left < a.left + a.w && a.top < b.top + b.h && b.top < a.top + a.h;
  }

  function place() {
    const ratio = window.devicePixelRatio || 1;
    const W = window.innerWidth;
    const H = window.innerHeight;
    const placed = [];
    for (const it of shown.values()) {
      const x = it.x / ratio;
      const y = it.y / ratio;
      if (it.ring) {
        it.ring.style.left = `${x}px`;
        it.ring.style.top = `${y}px`;
      }
      // Measured at the corner, so the width never depends on the last place.
      it.el.style.left = '0px';
      it.el.style.top = '0px';
      const size = it.el.getBoundingClientRect();
      const w = size.width;
      const h = size.height;
      let left = x + FROM_SPOT_PX;
      let top = y + FROM_SPOT_PX;
      if (left + w > W - EDGE_PX) left = x - FROM_SPOT_PX - w;
      if (top + h > H - EDGE_PX) top = y - FROM_SPOT_PX - h;
      const box = { left: within(left, w, W), top: within(top, h, H), w, h };
      for (const before of placed) {
        if (!overlap(box, before)) continue;
        box.top = within(before.top + before.h + GAP_PX, h, H);
        box.left = within(box.left, w, W);
      }
      placed.push(box);
      it.el.style.left = `${box.left}px`;
      it.el.style.top = `${box.top}px`;
    }
  }

  function number(value) {
    const n = Number(value);
    return Number.isFinite(n) ? n : 0;
  }

  function draw(talk, list) {
    layer.classList.toggle('talk', !!talk);
    const steps = Array.isArray(list) ? list.filter((s) => s && s.id !== undefined && s.id !== null) : [];
    const ids = new Set(steps.map((s) => String(s.id)));
    for (const [id, it] of [...shown]) {
      if (ids.has(id)) continue;
      shown.delete(id);
      for (const el of [it.el, it.ring]) {
        if (!el) continue;
        el.classList.remove('in');
        setTimeout(() => el.remove(), GONE_AFTER_MS);
      }
    }
    const fresh = [];
    for (const s of steps) {
      const id = String(s.id);
      const old = shown.get(id);
      if (old) {
        old.x = number(s.x);
        old.y = number(s.y);
        continue;
      }
      const el = make('div', 'bubble');
      el.append(make('b', '', `${s.n}.`), make('span', '', String(s.text === undefined || s.text === null ? '' : s.text)));
      const ring = s.dot ? make('div', 'ring') : null;
      if (ring) layer.appendChild(ring);
      layer.appendChild(el);
      shown.set(id, { el, ring, x: number(s.x), y: number(s.y) });
      fresh.push(el, ring);
    }
    place();
    // Added a frame later, so that they fade in.
    if (fresh.length) requestAnimationFrame(() => { for (const el of fresh) if (el) el.classList.add('in'); });
  }

  window.addEventListener('resize', place);
  sh.event.listen('bubbles', (e) => {
    const b = e.payload || {};
    draw(b.talk, b.list);
  });
  // A failed look leaves the layer empty until the first bubbles arrive.
  window.shellCall('pemmobar_state').then((state) => {
    if (!state || typeof state !== 'object') return;
    const b = state.bubbles;
    draw(state.talk && state.talk.talk, Array.isArray(b) ? b : b && b.list);
  }, () => {});
})();
