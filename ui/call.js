// The one call from a page of the program's windows to a backend command:
// window.shellCall(name, args) gives a promise of the command's result, or
// rejects with an Error whose message is exactly the command's failure text.
// Every page of the windows loads it before its other scripts; a page without
// the shell (a phone, a browser) gets no shellCall.
(function () {
  'use strict';
  const sh = window.__SHELL__;
  if (!sh || window.shellCall) return;

  function failure(e) {
    if (typeof e === 'string') return new Error(e);
    if (e && typeof e.message === 'string') return new Error(e.message);
    return new Error(String(e));
  }

  function shellCall(name, args) {
    let sent;
    try {
      sent = sh.core.invoke(name, args || {});
    } catch (e) {
      return Promise.reject(failure(e));
    }
    return Promise.resolve(sent).catch(function (e) { throw failure(e); });
  }

  Object.defineProperty(window, 'shellCall', { value: shellCall });
})();
