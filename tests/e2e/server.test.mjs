// The page server hands out the program's embedded page files unchanged, each
// with its content type and the pages' security policy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BASE } from './harness.mjs';

const UI = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');
const POLICY = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; connect-src 'none'";
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.webmanifest': 'application/manifest+json',
};

test('every page file is served as it is on disk, with its type and the policy', async () => {
  const files = readdirSync(UI).filter((f) => !f.startsWith('.'));
  assert.ok(files.includes('index.html') && files.includes('app.js'));
  for (const file of files) {
    const response = await fetch(`${BASE}/${file}`);
    assert.equal(response.status, 200, file);
    assert.equal(response.headers.get('content-type'), TYPES[path.extname(file)], file);
    assert.equal(response.headers.get('content-security-policy'), POLICY, file);
    const body = Buffer.from(await response.arrayBuffer());
    assert.ok(body.equals(readFileSync(path.join(UI, file))), `${file} is served unchanged`);
  }
});

test('the main page carries the same policy itself, and unknown paths and other methods are refused', async () => {
  const index = await (await fetch(`${BASE}/`)).text();
  assert.ok(index.includes(`<meta http-equiv="Content-Security-Policy" content="${POLICY}">`));
  const cases = [
    { url: '/no-such-file.js', method: 'GET', status: 404 },
    { url: '/../CMakeLists.txt', method: 'GET', status: 404 },
    { url: '/app.js', method: 'POST', status: 405 },
  ];
  for (const c of cases) {
    const response = await fetch(`${BASE}${c.url}`, { method: c.method });
    assert.equal(response.status, c.status, `${c.method} ${c.url}`);
    assert.equal(response.headers.get('content-security-policy'), POLICY);
  }
});
