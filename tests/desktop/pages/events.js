// Listens to "note" in three ways and keeps what each listener heard.
const S = window.__SHELL__;
window.heard = {all: [], mine: [], elsewhere: [], once: []};
S.event.listen("note", (e) => window.heard.all.push([e.event, e.payload]));
S.event.listen("note", (e) => window.heard.mine.push(e.payload), {target: S.label});
S.event.listen("note", (e) => window.heard.elsewhere.push(e.payload), {target: "elsewhere"});
const stop = S.event.listen("note", (e) => {
  window.heard.once.push(e.payload);
  stop();
});
S.core.invoke("ready", {page: "events"});
