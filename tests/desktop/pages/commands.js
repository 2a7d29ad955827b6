// Calls every kind of command and reports what the page received.
const S = window.__SHELL__;
const seen = window.__START ?? null;
const outcome = (promise) => promise.then((value) => ({value}), (error) => ({error, type: typeof error}));

(async () => {
  // Started together: the slow answer must still reach its own caller.
  const [later, echo] = await Promise.all([
    outcome(S.core.invoke("later", {n: 5})),
    outcome(S.core.invoke("echo", {text: "hi", n: 2})),
  ]);
  const bytes = await S.core.invoke("bytes").then(
    (value) => ({value: Array.from(value), isBytes: value instanceof Uint8Array}),
    (error) => ({error}));
  const results = {
    label: S.label,
    start: seen,
    echo,
    later,
    fail: await outcome(S.core.invoke("fail", {})),
    nope: await outcome(S.core.invoke("nope")),
    raw: await outcome(S.core.invoke("raw", new Uint8Array([1, 2, 3]))),
    noArgs: await outcome(S.core.invoke("echo")),
    bytes,
    twice: await outcome(S.core.invoke("twice")),
    silent: await outcome(S.core.invoke("silent")),
  };
  await S.core.invoke("report", results);
})();
