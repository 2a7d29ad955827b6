// The program's own hover tips. Every `title` becomes a `data-tip`, so the
// system's tooltip never shows, and one tip element serves the whole page.
(function () {
  'use strict';
  if (window.__quorvaneTips) return;
  window.__quorvaneTips = true;

  const SHOW_AFTER_MS = 350;
  const AGAIN_WITHIN_MS = 250;
  const GAP_PX = 8;
  const EDGE_PX = 6;
  const SVG_NS = 'http://www.w3.org/2000/svg';

  let tip = null;
  let shownFor = null;
  let pending = null;
  let pendingFor = null;
  let hiddenAt = 0;
  let keyboard = false;

  function tipElement() {
    if (tip && tip.isConnected) return tip;
    tip = document.createElement('div');
    tip.id = 'quorvane-tip';
    tip.setAttribute('role', 'tooltip');
    tip.setAttribute('aria-hidden', 'true');
    (document.body || document.documentElement).appendChild(tip);
    return tip;
  }

  function hasLabel(el) {
    if (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby')) return true;
    if (el.labels && el.labels.length) return true;
    // The words of a picture's own title are not a label of the element.
    let text = el.textContent || '';
    for (const t of el.querySelectorAll('title')) text = text.replace(t.textContent, '');
    return !!text.trim();
  }

  function label(el, text) {
    if (!hasLabel(el)) el.setAttribute('aria-label', text.split('\n')[0]);
  }

  function moveTitle(el) {
    if (el.namespaceURI === SVG_NS && el.localName === 'title') {
      const holder = el.parentElement;
      const text = (el.textContent || '').trim();
      el.remove();
      if (!holder || !text) return;
      // A title on the picture itself belongs to whatever holds the picture.
      const isPicture = holder.localName === 'svg' && !holder.ownerSVGElement;
      const target = isPicture && holder.parentElement ? holder.parentElement : holder;
      target.dataset.tip = text;
      if (target.namespaceURI !== SVG_NS) label(target, text);
      return;
    }
    if (!el.hasAttribute || !el.hasAttribute('title')) return;
    const text = el.getAttribute('title');
    el.removeAttribute('title');
    if (!text || !text.trim()) return;
    el.dataset.tip = text;
    label(el, text);
  }

  function sweep(root) {
    if (root.nodeType !== 1) return;
    moveTitle(root);
    for (const el of root.querySelectorAll('[title], svg title')) moveTitle(el);
  }

  function place(el) {
    const t = tipElement();
    t.textContent = el.dataset.tip;
    t.classList.add('on');
    const r = el.getBoundingClientRect();
    const w = t.offsetWidth;
    const h = t.offsetHeight;
    const left = Math.max(EDGE_PX, Math.min(r.left + r.width / 2 - w / 2, window.innerWidth - w - EDGE_PX));
    let top = r.top - GAP_PX - h;
    let sideTaken = 'above';
    if (top < EDGE_PX) {
      top = r.bottom + GAP_PX;
      sideTaken = 'below';
      if (top + h > window.innerHeight - EDGE_PX) top = window.innerHeight - EDGE_PX - h;
    }
    t.style.left = `${left}px`;
    t.style.top = `${top}px`;
    t.dataset.side = sideTaken;
  }

  function show(el) {
    clearTimeout(pending);
    pending = null;
    pendingFor = null;
    shownFor = el;
    place(el);
  }

  function hide() {
    clearTimeout(pending);
    pending = null;
    pendingFor = null;
    if (!shownFor) return;
    shownFor = null;
    hiddenAt = Date.now();
    if (tip) tip.classList.remove('on');
  }

  function tipped(node) {
    const el = node && node.nodeType === 1 ? node : node && node.parentElement;
    return el && el.closest ? el.closest('[data-tip]') : null;
  }

  const watcher = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') {
        if (r.attributeName === 'title') moveTitle(r.target);
        else if (r.target === shownFor) {
          if (shownFor.dataset.tip) place(shownFor);
          else hide();
        }
      } else {
        for (const n of r.addedNodes) sweep(n);
      }
    }
    if (shownFor && !shownFor.isConnected) hide();
  });
  watcher.observe(document.documentElement, { subtree: true, childList: true, attributes: true, attributeFilter: ['title', 'data-tip'] });
  sweep(document.documentElement);

  document.addEventListener('pointerover', (e) => {
    const el = tipped(e.target);
    if (!el) {
      if (shownFor || pending) hide();
      return;
    }
    if (el === shownFor || el === pendingFor) return;
    const wasShowing = !!shownFor;
    if (shownFor) hide();
    if (wasShowing || Date.now() - hiddenAt <= AGAIN_WITHIN_MS) {
      show(el);
      return;
    }
    clearTimeout(pending);
    pendingFor = el;
    pending = setTimeout(() => show(el), SHOW_AFTER_MS);
  });
  document.addEventListener('pointerout', (e) => { if (!e.relatedTarget) hide(); });
  document.documentElement.addEventListener('mouseleave', hide);

  document.addEventListener('keydown', (e) => {
    keyboard = true;
    if (e.key === 'Escape') hide();
  }, true);
  document.addEventListener('focusin', (e) => {
    const el = tipped(e.target);
    if (!el || !keyboard) return;
    let ring = false;
    try { ring = e.target.matches(':focus-visible'); } catch (err) { ring = keyboard; }
    if (ring) show(el);
  });
  document.addEventListener('focusout', hide);
  for (const name of ['pointerdown', 'mousedown', 'wheel']) {
    document.addEventListener(name, () => { keyboard = false; hide(); }, { capture: true, passive: true });
  }
  document.addEventListener('scroll', hide, { capture: true, passive: true });
  window.addEventListener('blur', hide);
  window.addEventListener('resize', hide);
})();
