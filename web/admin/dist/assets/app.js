'use strict';
// The operator's single-page interface over the admin API. Everything shown is built with
// textContent, never as HTML, because most of it (reasons, usernames, log lines) comes from users.
(() => {
  const TOKEN_KEY = 'relay_admin_token';
  const PERIODS = { overview: 5000, moderation: 0, reports: 10000, logs: 2000, neighbors: 3000, audit: 10000 };
  const $ = (id) => document.getElementById(id);
  let timer = null;
  let current = 'overview';
  const filters = { logs: '', audit: '' };

  function h(tag, attrs, ...children) {
    const el = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null) el.setAttribute(k, v);
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined) continue;
      el.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return el;
  }
  const table = (head, rows) => h('table', {}, h('thead', {}, h('tr', {}, head.map((x) => h('th', {}, x)))),
    h('tbody', {}, rows.map((r) => h('tr', {}, r.map((c) => (c instanceof Node && c.tagName === 'TD') ? c : h('td', {}, c))))));
  const mono = (t) => h('td', { class: 'mono' }, t);
  const when = (ms) => (ms ? new Date(ms).toLocaleString() : '');
  const retryAfter = (res) => parseInt(res.headers.get('Retry-After') || '', 10) || 60;

  class AuthError extends Error {}

  async function api(method, path, body) {
    const headers = { Authorization: 'Bearer ' + (localStorage.getItem(TOKEN_KEY) || '') };
    const init = { method, headers };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (res.status === 401) {
      localStorage.removeItem(TOKEN_KEY);
      showSignIn('');
      throw new AuthError('unauthorized');
    }
    if (res.status === 429) {
      const secs = retryAfter(res);
      const change = method !== 'GET';
      notice(`Too many attempts: wait ${secs} seconds` + (change ? ' (the change did not run).' : '.'));
      throw new Error('too many attempts');
    }
    let data = null;
    try { data = await res.json(); } catch (_) { data = null; }
    if (!res.ok) {
      const text = (data && data.error) || res.statusText;
      notice(text);
      throw new Error(text);
    }
    return data;
  }

  function notice(text) { $('notice').textContent = text; }

  async function change(method, path, body) {
    try {
      await api(method, path, body);
      notice('');
      await render();
    } catch (_) { /* shown by api */ }
  }

  function showSignIn(message) {
    clearInterval(timer);
    $('app').hidden = true;
    $('signin').hidden = false;
    $('signin-error').textContent = message;
  }

  async function signIn(token) {
    const res = await fetch('/api/stats', { headers: { Authorization: 'Bearer ' + token } });
    if (res.ok) {
      localStorage.setItem(TOKEN_KEY, token);
      $('signin').hidden = true;
      $('app').hidden = false;
      openTab(current);
      return;
    }
    if (res.status === 429) showSignIn(`Too many attempts: wait ${retryAfter(res)} seconds.`);
    else showSignIn('Invalid token');
  }

  const views = {
    async overview() {
      const [s, q, clients] = await Promise.all([api('GET', '/api/stats'), api('GET', '/api/queue'), api('GET', '/api/clients')]);
      const card = (label, value) => h('div', { class: 'card' }, label, h('b', {}, value));
      return [
        h('div', { class: 'cards' },
          card('Version', s.process.version), card('Uptime (s)', s.process.uptimeSec), card('Tasks', s.process.tasks),
          card('Heap bytes', s.process.allocBytes), card('Online', s.online.count),
          card('DHT peers', s.dht.peerCount + (s.dht.bootstrapped ? '' : ' (not bootstrapped)')),
          card('Media', `${s.media.usedBytes} / ${s.media.limitBytes}`),
          card('Delivered live', s.messages.deliveredLive), card('Queued offline', s.messages.queuedOffline),
          card('Waiting', s.messages.waiting), card('No-credential rejects', s.auth.noCredentialRejects)),
        h('p', { class: 'mono' }, 'DHT id: ' + s.dht.id),
        h('h2', {}, 'Storage'),
        table(['Database', 'File bytes', 'Records'], s.storage.map((d) => [d.name, d.fileBytes, d.records])),
        h('h2', {}, 'Offline queue'),
        table(['User', 'Public key', 'Envelopes'], q.map((e) => [e.username || '', mono(e.pubkey), e.count])),
        h('h2', {}, 'Online clients'),
        table(['User', 'Public key', 'IP', 'Connected', ''], clients.map((c) => [c.username || '', mono(c.pubkey), c.ip, when(c.connectedAt),
          h('td', {},
            h('button', { onclick: () => change('POST', '/api/moderation/kick', { pubkey: c.pubkey }) }, 'Kick'),
            h('button', { onclick: () => {
              const reason = prompt(`Ban ${c.username || c.pubkey}? Reason:`);
              if (reason !== null) change('POST', '/api/moderation/ban', { pubkey: c.pubkey, reason });
            } }, 'Ban'))])),
      ];
    },
    async moderation() {
      const [bans, users] = await Promise.all([api('GET', '/api/moderation/bans'), api('GET', '/api/users')]);
      const delHandle = (name) => { if (name && confirm(`Delete the username "${name}" on this node?`)) change('DELETE', '/api/handles/' + encodeURIComponent(name)); };
      const delChannel = (id) => { if (id && confirm(`Delete channel ${id}? All its posts, comments and subscriptions go too.`)) change('DELETE', '/api/channels/' + encodeURIComponent(id)); };
      const byTyping = (label, act) => {
        const input = h('input', { placeholder: label, 'aria-label': label });
        return h('form', { class: 'inline', onsubmit: (e) => { e.preventDefault(); act(input.value.trim()); } }, input, h('button', { type: 'submit' }, 'Delete'));
      };
      return [
        h('h2', {}, 'Bans'),
        table(['User', 'Public key', 'Reason', 'Banned', ''], bans.map((b) => [b.username || '', mono(b.pubkey), b.reason, when(b.bannedAt),
          h('td', {}, h('button', { onclick: () => { if (confirm('Lift this ban?')) change('DELETE', '/api/moderation/ban/' + encodeURIComponent(b.pubkey)); } }, 'Unban'))])),
        h('h2', {}, 'Users'),
        table(['Username', 'Public key', 'Online', ''], users.map((u) => [u.username, mono(u.pubkey), u.online ? 'yes' : 'no',
          h('td', {}, h('button', { onclick: () => delHandle(u.username) }, 'Delete username'))])),
        h('h2', {}, 'Delete by name'),
        byTyping('Username', delHandle), byTyping('Channel id', delChannel),
      ];
    },
    async reports() {
      const groups = await api('GET', '/api/moderation/reports');
      const body = (g) => ({ Kind: g.target_kind, ChannelID: g.channel_id, TargetID: g.target_id });
      return [table(['Count', 'Kind', 'Target', 'Reasons', 'Hidden', 'Last', ''], groups.map((g) => {
        const shown = h('div', { class: 'mono' });
        return [g.count, g.target_kind, h('td', { class: 'mono' }, `${g.channel_id} / ${g.target_id}`, shown), g.reasons.join(', '), g.hidden ? 'hidden' : '', when(g.last_at_ms),
          h('td', {},
            h('button', { onclick: () => { shown.textContent = g.text || 'content unavailable'; } }, 'Open'),
            h('button', { onclick: () => { if (confirm('Hide this item? The node stops serving it.')) change('POST', '/api/moderation/reports/hide', body(g)); } }, 'Hide'),
            h('button', { onclick: () => change('POST', '/api/moderation/reports/dismiss', body(g)) }, 'Dismiss'),
            h('button', { onclick: () => { if (confirm(`Delete channel ${g.channel_id}? All its posts, comments and subscriptions go too.`)) change('DELETE', '/api/channels/' + encodeURIComponent(g.channel_id)); } }, 'Delete channel'))];
      }))];
    },
    async logs() {
      const { lines } = await api('GET', '/api/logs');
      return [filterBox('logs'), h('pre', { class: 'logs' }, lines.filter((l) => l.toLowerCase().includes(filters.logs.toLowerCase())).join('\n'))];
    },
    async neighbors() {
      const [n, sug] = await Promise.all([api('GET', '/api/neighbors'), api('GET', '/api/neighbors/suggestions')]);
      const copy = (t) => h('button', { onclick: () => navigator.clipboard && navigator.clipboard.writeText(t) }, 'Copy');
      const addr = h('input', { placeholder: 'Multiaddr', 'aria-label': 'Multiaddr' });
      const label = h('input', { placeholder: 'Label', 'aria-label': 'Label' });
      return [
        h('p', { class: 'mono' }, 'Peer id: ' + n.self.peerID, ' ', copy(n.self.peerID)),
        h('ul', {}, n.self.multiaddrs.map((a) => h('li', { class: 'mono' }, a, ' ', copy(a)))),
        h('form', { class: 'inline', onsubmit: (e) => { e.preventDefault(); change('POST', '/api/neighbors', { multiaddr: addr.value.trim(), label: label.value.trim() }); } },
          addr, label, h('button', { type: 'submit' }, 'Add')),
        table(['Label', 'Peer id', 'State', 'Direction', 'Connected', 'Last error', 'Forwarded', ''], n.neighbors.map((x) => [x.label, mono(x.peerID), x.state, x.direction,
          x.connected ? 'yes' : 'no', x.lastError || '', x.forwarded,
          h('td', {}, h('button', { onclick: () => { if (confirm('Remove this neighbor?')) change('DELETE', '/api/neighbors/' + encodeURIComponent(x.peerID)); } }, 'Remove'))])),
        h('h2', {}, 'Suggestions'),
        h('ul', {}, sug.suggestions.map((s) => h('li', { class: 'mono' }, s, ' ', h('button', { onclick: () => change('POST', '/api/neighbors', { multiaddr: s, label: '' }) }, 'Add')))),
      ];
    },
    async audit() {
      const { entries } = await api('GET', '/api/audit?limit=200');
      const f = filters.audit.toLowerCase();
      const rows = entries.filter((e) => JSON.stringify(e).toLowerCase().includes(f));
      return [filterBox('audit'), table(['Time', 'Kind', 'Action', 'Target', 'Detail', 'Result'],
        rows.map((e) => [when(e.ts), e.kind, e.action, mono(e.target || ''), e.detail || '', e.result + (e.err ? ': ' + e.err : '')]))];
    },
  };

  // One filter box per tab, kept across refreshes so that typing in it is never interrupted.
  const filterBoxes = {};
  function filterBox(tab) {
    if (!filterBoxes[tab]) {
      const input = h('input', { placeholder: 'Filter', 'aria-label': 'Filter' });
      input.addEventListener('input', () => { filters[tab] = input.value; render(); });
      filterBoxes[tab] = input;
    }
    return filterBoxes[tab];
  }

  let rendering = false;
  async function render() {
    if (rendering) return;
    rendering = true;
    const tab = current;
    try {
      const nodes = await views[tab]();
      if (tab !== current) return;
      const view = $('view');
      const active = document.activeElement;
      const typing = active && view.contains(active) && active.tagName === 'INPUT';
      if (typing && !Object.values(filterBoxes).includes(active)) return;  // keep a half-typed form
      view.replaceChildren(...nodes);
      if (typing) active.focus();
    } catch (e) {
      if (e instanceof AuthError) return;
    } finally {
      rendering = false;
    }
  }

  function openTab(tab) {
    current = tab;
    clearInterval(timer);
    for (const b of document.querySelectorAll('#tabs button')) b.classList.toggle('active', b.dataset.tab === tab);
    $('view').replaceChildren();
    render();
    if (PERIODS[tab]) timer = setInterval(render, PERIODS[tab]);
  }

  document.addEventListener('DOMContentLoaded', () => {
    for (const b of document.querySelectorAll('#tabs button')) b.addEventListener('click', () => openTab(b.dataset.tab));
    $('signin-form').addEventListener('submit', (e) => { e.preventDefault(); signIn($('token').value); });
    $('logout').addEventListener('click', () => { localStorage.removeItem(TOKEN_KEY); showSignIn(''); });
    const saved = localStorage.getItem(TOKEN_KEY);
    if (saved) signIn(saved); else showSignIn('');
  });
})();
