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
    if (!o) { parent.appendChild(n); return; }
    if (o === n || n.keeps === o) return;
    // A node that is itself one of the new children moves to its place instead.
    if (kids.some((k) => k === o || k.keeps === o)) { parent.insertBefore(n, o); return; }
    if (o.isEqualNode(n)) return;
    if (depth > 0 && o.nodeType === 1 && n.nodeType === 1) patch(o, n, depth - 1);
    else parent.replaceChild(n, o);
  });
  while (parent.childNodes.length > kids.length) parent.lastChild.remove();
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
