// Reports every breach of the page's security policy and what an outside
// fetch did; the page itself carries no policy of its own.
const S = window.__SHELL__;
document.addEventListener("securitypolicyviolation", (e) => {
  S.core.invoke("seen", {directive: e.effectiveDirective, policy: e.originalPolicy});
});
window.addEventListener("DOMContentLoaded", () => {
  fetch("http://127.0.0.1:9/outside").then(
    () => S.core.invoke("seen", {fetch: "answered"}),
    () => S.core.invoke("seen", {fetch: "failed"}));
});
