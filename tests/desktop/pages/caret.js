// Keeps every focus change of the box that its own listeners hear.
const box = document.getElementById("box");
window.heard = [];
for (const kind of ["blur", "focus", "focusin", "focusout"]) box.addEventListener(kind, (e) => window.heard.push(e.type));
window.__SHELL__.core.invoke("ready", {page: "caret"});
