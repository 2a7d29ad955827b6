// The remote page's service worker: the page's files open from the home
// screen even while the computer is off. Network first; chats never come
// here, since they travel only over the socket.
'use strict';

const CACHE = 'quorvane-shell-1';
const NEVER = ['/ws', '/ping', '/pair'];

self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));

function ours(request) {
  if (request.method !== 'GET') return false;
  const url = new URL(request.url);
  return url.origin === self.location.origin && !url.search && !NEVER.includes(url.pathname);
}

async function networkFirst(request) {
  try {
    const answer = await fetch(request);
        if (answer.ok && !answer.redirected && answer.type === 'basic') {
      const copy = answer.clone();
      caches.open(CACHE).then((c) => c.put(request, copy)).catch(() => {});
    }
    return answer;
  } catch (e) {
    const kept = await caches.match(request);
    return kept || Response.error();
  }
}

self.addEventListener('fetch', (e) => {
  if (ours(e.request)) e.respondWith(networkFirst(e.request));
});
