// Replaces an element by a new drawing of it while keeping every part that
// did not change, so that an answer drawn again many times a second lays out
// only its new words, and a selection or a scrolled code box stays put.
'use strict';

function sameAttributes(a, b) {
  if (a.attributes.length !== b.attributes.length) return false;
  for (const attr of a.attributes) {
    if (b.getAttribute(attr.name) !== attr.value) return false;
  }
  return true;
}

// Compares the children of `parent` with `kids` by position: a new child
// without an old one is appended, an equal one kept, two elements patched one
// level deeper while `depth` allows, any other pair replaced; old children
// beyond the new ones go. A new child may be a stand-in whose `keeps` is the
// old node to keep as it is.
function patchChildren(parent, kids, depth) {
  kids.forEach((n, i) => {
    const o = parent.childNodes[i];
    if (o && (o === n || n.keeps === o)) return;
    // A node that is itself one of the new children moves to its place instead.
    if (o && kids.some((k) => k === o || k.keeps === o)) { parent.insertBefore(n, o); return; }
    patchPlace(parent, o, n, depth);
  });
  while (parent.childNodes.length > kids.length) parent.lastChild.remove();
}

// The same for the places after `after` only (from the first when none) and
// without stand-ins, so that children before it, however many, are not
// walked again. Gives the node now at the place of kids[upTo - 1], or
// `after` when upTo is 0.
function patchChildrenAfter(parent, after, kids, upTo, depth) {
  let o = after ? after.nextSibling : parent.firstChild;
  let last = after;
  kids.forEach((n, i) => {
    const at = patchPlace(parent, o, n, depth);
    if (i < upTo) last = at;
    o = at.nextSibling;
  });
  while (o) {
    const next = o.nextSibling;
    o.remove();
    o = next;
  }
  return last;
}

// One place of the children: `o` the old node there (none past the end),
// `n` the new one. Gives the node now at that place.
function patchPlace(parent, o, n, depth) {
  if (!o) return parent.appendChild(n);
  if (o.isEqualNode(n)) return o;
  if (depth > 0 && o.nodeType === 1 && n.nodeType === 1) return patch(o, n, depth - 1);
  parent.replaceChild(n, o);
  return n;
}

// Elements with another name or other attributes are replaced whole.
function patch(old, fresh, depth = 2) {
  if (old.nodeName !== fresh.nodeName || !sameAttributes(old, fresh)) {
    old.replaceWith(fresh);
    return fresh;
  }
  patchChildren(old, Array.from(fresh.childNodes), depth);
  return old;
}
