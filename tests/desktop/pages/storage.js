// Tells what local storage held at start, then stores what the test asks for.
(async () => {
  const S = window.__SHELL__;
  const before = localStorage.getItem("note");
  const want = await S.core.invoke("want");
  if (want !== null) localStorage.setItem("note", want);
  await S.core.invoke("stored", {before});
})();
