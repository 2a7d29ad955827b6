// Calls one tool of a chat's MCP tool endpoint as an agent would; used by
// the stand-in agents. Gives {text, failed}. Also tells the picture maker's
// side turns apart, whose scenario a test names in a variable of its own.
'use strict';

async function callEndpointTool(url, name, args) {
  try {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name, arguments: args } }),
    });
    const body = await response.text();
    const messages = body.trim().startsWith('{') ? [body]
      : body.split('\n').filter((l) => l.startsWith('data:')).map((l) => l.slice(5));
    for (const raw of messages) {
      const message = JSON.parse(raw);
      if (message.id === 1 && message.result)
        return { text: message.result.content.map((c) => c.text || '').join(''), failed: !!message.result.isError };
      if (message.id === 1 && message.error) return { text: message.error.message, failed: true };
    }
    return { text: 'the tool endpoint did not answer', failed: true };
  } catch (e) {
    return { text: 'the tool call failed: ' + e.message, failed: true };
  }
}

// The picture maker's turn begins with these words; its scenario ("NAME" or
// "NAME:ARG") comes from the variable, "hello" (no picture) when unset.
const PICTURE_TURN = 'Make exactly one picture with your built-in picture tool.';
function pictureTurnScenario(text, variable) {
  if (!text.includes(PICTURE_TURN)) return null;
  const chosen = process.env[variable] || 'hello';
  const colon = chosen.indexOf(':');
  return colon < 0 ? [chosen, undefined] : [chosen.slice(0, colon), chosen.slice(colon + 1)];
}

module.exports = { callEndpointTool, pictureTurnScenario };
