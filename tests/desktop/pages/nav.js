// Marks the document, so a test can tell whether the window has left it.
window.firstPage = true;
window.__SHELL__.core.invoke("ready", {page: location.pathname});
