// The "Model servers" section of the Usage and keys page: the servers that
// run models on this computer or on the user's network, listed, tested,
// added and removed; and the one-line memory warning a local model's answer
// may carry. A server's key never comes back, only its last 4 characters.
(function () {
  'use strict';

  const NAMES_SHOWN = 8;
  const SHINE_MS = 2000;
  const ARTICLE_AN = [8, 11, 18];
  const ABOUT = 'Models on this computer or on another computer on your network: Ollama, LM Studio, vLLM, SGLang, llama.cpp or NVIDIA NIM. Their models show in the Local tab of the model menu, and they can work in a folder with the same Allow cards. Plain http works only on your own network (192.168.x.x, 10.x.x.x, Tailscale). Anything else needs https.';
  const REMOVE_ABOUT = 'Quorvane forgets this server and its key. Chats that used it stay in your list.';
  const ADDRESS_EXAMPLE = 'http://192.168.1.20:8000/v1';

  // The bridge methods, only where the desktop shell is.
  const shell = window.__SHELL__;
  if (S && shell) {
    const call = window.shellCall;
    if (!S.servers) S.servers = () => call('servers');
    if (!S.serverAdd) S.serverAdd = (name, url, key) => call('server_add', { name, url, key });
    if (!S.serverRemove) S.serverRemove = (id) => call('server_remove', { id });
    if (!S.serverTest) S.serverTest = (options) => call('server_test', options);
  }

  function shimmer() {
    const el = make('div', 'ph');
    el.style.animationDelay = `-${Date.now() % SHINE_MS}ms`;
    return el;
  }

  function busyLine(line) {
    line.classList.remove('bad');
    line.setAttribute('aria-busy', 'true');
    line.replaceChildren(shimmer());
  }

  function saidLine(line, text, bad) {
    line.removeAttribute('aria-busy');
    line.classList.toggle('bad', !!bad);
    line.replaceChildren(text);
  }

  // "Answered in 42 ms. 10 models: a (8k running), b, … and 2 more".
  function testText(answer) {
    const a = answer && typeof answer === 'object' ? answer : {};
    const models = Array.isArray(a.models) ? a.models.map(String) : [];
    const memory = a.memory && typeof a.memory === 'object' ? a.memory : {};
    let text = `Answered in ${Number(a.ms) || 0} ms. `;
    if (!models.length) return `${text}It has no models loaded.`;
    const named = models.slice(0, NAMES_SHOWN).map((m) => (typeof memory[m] === 'string' && memory[m] ? `${m} (${memory[m]})` : m));
    text += `${models.length} ${models.length > 1 ? 'models' : 'model'}: ${named.join(', ')}`;
    if (models.length > NAMES_SHOWN) text += ` and ${models.length - NAMES_SHOWN} more`;
    return text;
  }

  async function runTest(line, options) {
    busyLine(line);
    try {
      saidLine(line, testText(await S.serverTest(options)));
    } catch (e) {
      saidLine(line, plain(e), true);
    }
  }

  // The Local tab learns of a new or gone server; nobody waits for it.
  function refreshModels() {
    S.models().then((answer) => {
      if (!Array.isArray(answer)) return;
      groups = answer; // eslint-disable-line no-global-assign
      if (!$('menu').hidden && menuKind === 'models') drawModelMenu();
      all().forEach(drawPicks);
    }, () => {});
  }

  function button(text, cls, run) {
    const b = make('button', cls, text);
    b.type = 'button';
    b.addEventListener('click', run);
    return b;
  }

  function serverRow(server, list) {
    const row = make('div', 'srow');
    row.dataset.id = String(server.id || '');
    const head = make('div', 'shead');
    const name = make('b', 'sname', String(server.name || ''));
    name.title = String(server.name || '');
    const url = make('span', 'surl', String(server.url || ''));
    url.title = String(server.url || '');
    head.append(name, url);
    if (server.key) head.appendChild(make('span', 'skey', `Key ends in ${server.key}`));
    const line = make('div', 'sanswer');
    const buttons = make('span', 'sbuttons');
    buttons.appendChild(button('Test', 'stest', () => runTest(line, { id: server.id })));
    if (!server.builtIn) {
      buttons.appendChild(button('Remove', 'sremove', async () => {
        if (!(await S.confirm(`Remove ${server.name}?`, REMOVE_ABOUT, 'Remove'))) return;
        try {
          drawList(list, await S.serverRemove(server.id));
          refreshModels();
        } catch (e) {
          saidLine(line, plain(e), true);
        }
      }));
    }
    head.appendChild(buttons);
    row.append(head, line);
    return row;
  }

  function field(cls, placeholder, label, type) {
    const input = make('input', cls);
    input.type = type || 'text';
    input.placeholder = placeholder;
    input.setAttribute('aria-label', label);
    input.spellcheck = false;
    input.autocomplete = type === 'password' ? 'new-password' : 'off';
    return input;
  }

  function addRow(list) {
    const row = make('div', 'srow sadd');
    const head = make('div', 'shead');
    const name = field('sfname', 'Name, like Spark 1', 'Server name');
    const url = field('sfurl', ADDRESS_EXAMPLE, 'Server address');
    const key = field('sfkey', 'Key, if it has one', 'Server API key, if it has one', 'password');
    const line = make('div', 'sanswer');
    const test = button('Test', 'stest', () => runTest(line, { url: url.value, key: key.value }));
    const add = button('Add', 'saddbtn', async () => {
      add.disabled = true;
      busyLine(line);
      try {
        const answer = await S.serverAdd(name.value, url.value, key.value);
        drawList(list, answer);
        refreshModels();
      } catch (e) {
        saidLine(line, plain(e), true);
        add.disabled = false;
      }
    });
    head.append(make('b', 'sname', 'Add'), name, url, key, test, add);
    row.append(head, line);
    return row;
  }

  function drawList(list, servers) {
    const rows = (Array.isArray(servers) ? servers : []).filter((s) => s && typeof s === 'object').map((s) => serverRow(s, list));
    list.replaceChildren(...rows, addRow(list));
  }

  async function drawServers(el) {
    const list = make('div', 'slist');
    list.appendChild(shimmer());
    el.append(make('h2', '', 'Model servers'), make('p', 'about', ABOUT), list);
    try {
      drawList(list, await S.servers());
    } catch (e) {
      list.replaceChildren(make('p', 'bad', plain(e)));
    }
  }

  // The answer's memory line for a `ctx` news value, once per chat.
  function ctxLine(pane, ctx) {
    const chat = chats.find((c) => paneOf(c).id === pane);
    if (!chat || chat.ctxSaid || !ctx || typeof ctx !== 'object') return '';
    chat.ctxSaid = true;
    const k = Math.round((Number(ctx.tokens) || 0) / 1024);
    const a = ARTICLE_AN.includes(k) ? 'an' : 'a';
    if (ctx.ollama) return `This model has ${a} ${k}k memory. For folder work, set Context length to 64k in Ollama's settings.`;
    return `This model has ${a} ${k}k memory. For folder work, raise its context length to 64k in ${ctx.server || 'the server'}.`;
  }

  window.drawServers = drawServers;
  window.ctxLine = ctxLine;
})();
