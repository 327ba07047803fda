'use strict';
// Sandbox web client. Lives in its own file so that none of this text
// becomes part of the document's text, which the tool's locators search.
(() => {
  const POLL_MS = 200;
  const LOGIN_KEY = 'sandbox.login';
  const DRAFTS_KEY = 'sandbox.drafts';
  const SENT_KEY = 'sandbox.sent';
  const pageId = randomHex(8);

  let config = null;
  let configVersion = -1;
  let loggedIn = false;
  let token = null;
  let qrTimer = null;
  let pendingPhone = null;      // from /send?phone=, handled once logged in
  let openPhone = null;
  let searchQuery = '';
  let shownQuery = '';          // what the results are filtered by (lags with jitter)
  let filterTimer = null;
  let overlay = null;           // the open media preview, if any
  const chats = new Map();      // phone -> {phone, name, time, sent: []}
  const drafts = loadDrafts();  // phone -> unsent text

  const root = document.getElementById('app-root');

  // ---------- helpers ----------

  function randomHex(n) {
    const a = new Uint8Array(n);
    crypto.getRandomValues(a);
    return Array.from(a, (b) => b.toString(16).padStart(2, '0')).join('');
  }

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children.flat()) {
      if (c === null || c === undefined || c === false) continue;
      e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return e;
  }

  const digits = (s) => String(s || '').replace(/\D/g, '');

  // Same normalisation as the tool, so tests may give numbers either way.
  function normalise(s) {
    if (isGroupChat(s)) return String(s);
    const d = digits(s);
    if (d.length === 10) return '91' + d;
    if (d.length === 11 && d[0] === '0') return '91' + d.slice(1);
    return d;
  }

  function formatNumber(d) {
    if (d.length === 12 && d.startsWith('91')) return '+91 ' + d.slice(2, 7) + ' ' + d.slice(7);
    return '+' + d;
  }

  function clock() {
    const t = new Date();
    return String(t.getHours()).padStart(2, '0') + ':' + String(t.getMinutes()).padStart(2, '0');
  }

  // "changed" is the primary shape as the service might change it: its
  // composer and send buttons carry attributes no built-in locator knows.
  const primary = () => config.shapes !== 'alt';
  const changed = () => config.shapes === 'changed';
  const composerBar = () => document.querySelector('#main footer, #main .compose-bar');
  // The page speaks the browser's language, as the client does.
  const portuguese = () => /^pt\b/i.test(navigator.language || '');

  // Reaches the server before it returns, also when the page is about to
  // stall (an asynchronous request might wait for the stall to end).
  function postNow(path, body) {
    try {
      const x = new XMLHttpRequest();
      x.open('POST', path, false);
      x.setRequestHeader('Content-Type', 'application/json');
      x.send(JSON.stringify(body));
    } catch (e) { /* the server may be gone between tests */ }
  }

  // config.stall_on names a moment ("composer-click", "after-send") at
  // which the page's main thread blocks for stall_ms, once per config: a
  // driver command in flight then hangs, so a test can end the driver at a
  // known point of the send.
  let stalledFor = -1;
  function stallAt(moment) {
    if (config.stall_on !== moment || stalledFor === configVersion) return;
    stalledFor = configVersion;
    postNow('/__sandbox/event', { kind: 'log', event: 'stall', on: moment, page: pageId });
    const until = Date.now() + (Number(config.stall_ms) || 0);
    while (Date.now() < until) { /* blocked, as a busy page is */ }
    postNow('/__sandbox/event', { kind: 'log', event: 'stall-end', on: moment, page: pageId });
  }

  // config.jitter_ms: the result list filters, a chat opens and its
  // composer appears after random delays of 0 to jitter_ms, drawn from
  // config.jitter_seed (and how often this tab has booted, so that a reload
  // draws anew but a rerun with the same seed draws the same); while the
  // list has not filtered yet it shows other contacts.
  let rng = null;
  let rngFor = null;
  const boots = (() => {
    try {
      const n = Number(sessionStorage.getItem('sandbox.boots') || 0) + 1;
      sessionStorage.setItem('sandbox.boots', String(n));
      return n;
    } catch (e) { return 1; }
  })();
  function jitter() {
    const max = Number(config.jitter_ms) || 0;
    if (max <= 0) return 0;
    const key = String(config.jitter_seed) + '/' + max;
    if (rngFor !== key) {
      rngFor = key;
      let a = ((Number(config.jitter_seed) || 0) * 7919 + boots) | 0;
      rng = () => {
        a = (a + 0x6D2B79F5) | 0;
        let t = Math.imul(a ^ (a >>> 15), 1 | a);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
      };
    }
    return Math.floor(rng() * (max + 1));
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).catch(() => {});
  }

  // Each event is posted on its own, so they may reach the server out of
  // order; `at` (ms since the epoch, sub-ms precision) gives the page's order.
  function log(event, data) {
    const at = performance.timeOrigin + performance.now();
    post('/__sandbox/event', Object.assign({ kind: 'log', event, page: pageId, at }, data || {}));
  }

  // ---------- login persistence ----------
  // IndexedDB commits at once, so a login survives even a browser that is
  // killed right after the scan; localStorage only flushes after a delay.

  function idb() {
    return new Promise((resolve, reject) => {
      const r = indexedDB.open('sandbox', 1);
      r.onupgradeneeded = () => r.result.createObjectStore('kv');
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
  }

  async function loadLogin() {
    try { if (localStorage.getItem(LOGIN_KEY)) return true; } catch (e) { /* no storage */ }
    try {
      const db = await idb();
      return await new Promise((resolve) => {
        const g = db.transaction('kv', 'readonly').objectStore('kv').get('login');
        g.onsuccess = () => resolve(!!g.result);
        g.onerror = () => resolve(false);
      });
    } catch (e) {
      return false;
    }
  }

  async function saveLogin() {
    const record = { at: Date.now(), page: pageId };
    try { localStorage.setItem(LOGIN_KEY, JSON.stringify(record)); } catch (e) { /* ignore */ }
    try {
      const db = await idb();
      await new Promise((resolve) => {
        const tx = db.transaction('kv', 'readwrite', { durability: 'strict' });
        tx.objectStore('kv').put(record, 'login');
        tx.oncomplete = resolve;
        tx.onerror = resolve;
        tx.onabort = resolve;
      });
    } catch (e) { /* ignore */ }
  }

  async function clearLogin() {
    try { localStorage.removeItem(LOGIN_KEY); } catch (e) { /* ignore */ }
    try {
      const db = await idb();
      await new Promise((resolve) => {
        const tx = db.transaction('kv', 'readwrite', { durability: 'strict' });
        tx.objectStore('kv').delete('login');
        tx.oncomplete = resolve;
        tx.onerror = resolve;
        tx.onabort = resolve;
      });
    } catch (e) { /* ignore */ }
  }

  // ---------- drafts ----------
  // As the real client does, each chat keeps the text typed or pasted but
  // not sent, across chat switches and reloads. One draft per chat: the
  // caption of an open media preview is that chat's draft too.

  function loadDrafts() {
    try { return JSON.parse(localStorage.getItem(DRAFTS_KEY)) || {}; } catch (e) { return {}; }
  }

  const draft = (phone) => drafts[phone] || '';

  function setDraft(phone, text) {
    if (!phone || draft(phone) === text) return;
    if (text) drafts[phone] = text; else delete drafts[phone];
    try { localStorage.setItem(DRAFTS_KEY, JSON.stringify(drafts)); } catch (e) { /* ignore */ }
    log('draft', { chat: phone, text });
  }

  // ---------- server polling ----------

  let polling = false;
  async function poll() {
    if (polling) return;
    polling = true;
    try {
      const q = new URLSearchParams({ page: pageId });
      if (!loggedIn && token && config.login_state !== 'never') q.set('token', token);
      if (!loggedIn && linkView === 'code' && linkCode) q.set('link', linkCode);
      const r = await fetch('/__sandbox/state?' + q.toString(), { cache: 'no-store' });
      const st = await r.json();
      if (st.config_version !== configVersion) applyConfig(st.config, st.config_version);
      if (st.scanned && !loggedIn) await completeLogin();
    } catch (e) {
      /* the server may be gone between tests */
    } finally {
      polling = false;
    }
  }

  function applyConfig(cfg, version) {
    const old = config;
    config = cfg;
    configVersion = version;
    rebuildChats();
    if (!old) return;
    if (cfg.logout > old.logout && loggedIn) {
      // Logged out from the phone: the page shows the QR code again.
      loggedIn = false;
      log('logout', {});
      clearLogin().then(render);
      return;
    }
    if (old.page_dir !== cfg.page_dir) applyDirection();
    if (old.shapes !== cfg.shapes || old.login_state !== cfg.login_state || old.open_elsewhere !== cfg.open_elsewhere ||
        old.page_dir !== cfg.page_dir || old.restriction !== cfg.restriction ||
        JSON.stringify(old.blocked_numbers) !== JSON.stringify(cfg.blocked_numbers)) {
      render();
    } else if (old.qr_refresh_s !== cfg.qr_refresh_s && qrTimer) {
      startQr(false);
    } else if ((old.link_code_refresh_s !== cfg.link_code_refresh_s || old.link_code !== cfg.link_code) && linkView) {
      render();
    } else if (JSON.stringify([old.contacts, old.history, old.incoming]) !== JSON.stringify([cfg.contacts, cfg.history, cfg.incoming])) {
      refreshList();
      refreshMessages();
      // The open chat's header names the contact as it is now saved.
      const title = document.querySelector('#main .chat-title');
      if (title && openPhone) { title.textContent = chatName(chat(openPhone)); title.title = title.textContent; }
    } else if (JSON.stringify(old.cleared_chats) !== JSON.stringify(cfg.cleared_chats)) {
      refreshMessages();
    }
  }

  function rebuildChats() {
    const keep = new Map(chats);
    chats.clear();
    const entry = (phone) => {
      if (!chats.has(phone)) {
        const prev = keep.get(phone);
        chats.set(phone, { phone, name: null, time: '', sent: prev ? prev.sent : [] });
      }
      return chats.get(phone);
    };
    for (const c of config.contacts || []) {
      const e = entry(normalise(c.phone));
      e.name = c.name || null;
      e.time = c.time || '';
      e.contact = true;
    }
    addGroups(entry);
    for (const h of config.history || []) entry(normalise(h.chat));
    for (const phone of incomingChats()) entry(phone);
    for (const [phone, prev] of keep) if (prev.sent.length || draft(phone) || phone === openPhone) entry(phone);
  }

  function chat(phone) {
    if (!chats.has(phone)) chats.set(phone, { phone, name: null, time: '', sent: [] });
    return chats.get(phone);
  }

  function history(phone) {
    return (config.history || [])
      .filter((h) => normalise(h.chat) === phone)
      .map((h) => ({ text: String(h.text), out: !!h.out, status: 'delivered', time: h.time || '09:30' }));
  }

  const chatName = (c) => c.name || formatNumber(c.phone);
  const listed = () => Array.from(chats.values()).filter((c) => c.contact || c.sent.length || history(c.phone).length ||
    incomingOf(c.phone).length);

  // ---------- views ----------

  function render() {
    overlay = null;
    if (qrTimer) { clearInterval(qrTimer); qrTimer = null; }
    if (linkTimer) { clearInterval(linkTimer); linkTimer = null; }
    root.replaceChildren();
    if (config.login_state === 'never') return renderStartup();
    if (!loggedIn && linkView) return renderLinkPhone();
    if (!loggedIn) return renderLogin();
    if (config.open_elsewhere) return renderElsewhere();
    if (config.restriction === 'banned') return renderBanned();
    renderMain();
    if (config.restriction === 'restricted') {
      document.getElementById('side').prepend(el('div', { class: 'restriction-banner', role: 'alert' },
        'Your account is restricted right now. You can\u2019t send messages for 12 hours.'));
      log('view', { view: 'restricted' });
    }
  }

  function renderBanned() {
    root.append(el('div', { class: 'landing' },
      el('div', { class: 'landing-card banned' },
        el('div', { class: 'banned-text' }, 'This account is not allowed to use WhatsApp due to spam.'))));
    log('view', { view: 'banned' });
  }

  const isBlocked = (phone) => (config.blocked_numbers || []).some((n) => normalise(n) === phone);

  // config.open_elsewhere: the account's client is open in another window;
  // this one shows only the notice, until "Use here" is clicked.
  function renderElsewhere() {
    const useHere = () => {
      config.open_elsewhere = false;
      postNow('/__sandbox/event', { kind: 'use-here', page: pageId });
      render();
    };
    root.append(el('div', { class: 'landing' },
      el('div', { class: 'landing-card elsewhere' },
        el('div', { class: 'elsewhere-text' },
          'WhatsApp is open in another window. Click \u201cUse here\u201d to use WhatsApp in this window.'),
        el('div', { class: 'popup-actions' },
          el('div', { role: 'button', tabindex: '0', class: 'popup-btn', onclick: useHere }, 'Use here')))));
    log('view', { view: 'open-elsewhere' });
  }

  function renderStartup() {
    root.append(el('div', { class: 'startup' },
      el('div', { class: 'progress' }, el('div')),
      el('div', {}, 'WhatsApp'),
      el('div', { class: 'e2e-note' }, 'End-to-end encrypted')));
    log('view', { view: 'startup' });
  }

  function renderLogin() {
    const canvas = el('canvas', { width: 264, height: 264, role: 'img', 'aria-label': 'Scan this QR code to link a device!' });
    const wrap = el('div', { class: 'qr-wrap' }, canvas);
    root.append(el('div', { class: 'landing' },
      el('div', { class: 'landing-card' },
        el('div', { class: 'landing-text' },
          el('h1', {}, 'Steps to log in'),
          el('ol', {},
            el('li', {}, 'Open WhatsApp on your phone'),
            el('li', {}, 'Tap Menu, then Linked devices'),
            el('li', {}, 'Tap Link a device'),
            el('li', {}, 'Point your phone at this screen to scan the QR code')),
          linkEntry()),
        wrap)));
    startQr();
    log('view', { view: 'login' });
  }

  function startQr(renewNow = true) {
    if (qrTimer) clearInterval(qrTimer);
    const wrap = root.querySelector('.qr-wrap');
    const canvas = wrap && wrap.querySelector('canvas');
    if (!canvas) return;
    const renew = () => {
      token = randomHex(16);
      wrap.setAttribute('data-ref', token);
      drawQr(canvas, token);
      log('qr', { token });
      poll();
    };
    if (renewNow || !token) renew();
    qrTimer = setInterval(renew, Math.max(0.2, Number(config.qr_refresh_s) || 20) * 1000);
  }

  // A QR-like picture: three finder squares and modules from the token.
  function drawQr(canvas, tok) {
    const n = 29, quiet = 2, size = 264, m = size / (n + 2 * quiet);
    const g = canvas.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, size, size);
    let seed = 0;
    for (const ch of tok) seed = (seed * 31 + ch.charCodeAt(0)) >>> 0;
    const rnd = () => { seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0; return seed; };
    const inFinder = (x, y) => (x < 8 && y < 8) || (x >= n - 8 && y < 8) || (x < 8 && y >= n - 8);
    g.fillStyle = '#122e31';
    for (let y = 0; y < n; y++) {
      for (let x = 0; x < n; x++) {
        if (!inFinder(x, y) && rnd() % 2) g.fillRect((x + quiet) * m, (y + quiet) * m, m, m);
      }
    }
    for (const [fx, fy] of [[0, 0], [n - 7, 0], [0, n - 7]]) {
      const X = (fx + quiet) * m, Y = (fy + quiet) * m;
      g.fillStyle = '#122e31'; g.fillRect(X, Y, 7 * m, 7 * m);
      g.fillStyle = '#fff'; g.fillRect(X + m, Y + m, 5 * m, 5 * m);
      g.fillStyle = '#122e31'; g.fillRect(X + 2 * m, Y + 2 * m, 3 * m, 3 * m);
    }
  }

  async function completeLogin() {
    await saveLogin();
    loggedIn = true;
    token = null;
    linkView = null;
    linkCode = null;
    log('login', {});
    render();
  }

  function renderMain() {
    const search = primary()
      ? el('input', { type: 'text', 'aria-label': 'Search or start a new chat', title: 'Search input textbox', autocomplete: 'off', 'data-tab': '3' })
      : el('div', { contenteditable: 'true', role: 'textbox', class: 'search-editable', 'aria-label': 'Search input textbox', 'data-placeholder': 'Search', 'data-tab': '3' });
    wireSearch(search);
    const app = el('div', { id: 'app', class: 'app shape-' + (changed() ? 'changed' : primary() ? 'primary' : 'alt') },
      el('div', { id: 'side' },
        el('header', { class: 'side-header' },
          el('h1', {}, 'Chats'),
          el('button', { class: 'icon-btn', type: 'button', 'aria-label': 'New chat', title: 'New chat' }),
          el('button', { class: 'icon-btn', type: 'button', 'aria-label': 'Menu', title: 'Menu' })),
        el('div', { class: 'search-wrap' }, search),
        el('div', { id: 'pane-side' })),
      el('div', { id: 'main' }));
    root.append(app);
    if (searchQuery) setSearchText(search, searchQuery);
    refreshList();
    renderConversation();
    log('view', { view: 'main', shapes: config.shapes });
    if (pendingPhone !== null) {
      const phone = pendingPhone;
      pendingPhone = null;
      dropSendAddress();
      if (phone) openFromUrl(phone);
    }
  }

  function dropSendAddress() {
    try { window.history.replaceState(null, '', '/'); } catch (e) { /* ignore */ }
  }

  function isInvalid(phone) {
    return (config.invalid_numbers || []).some((n) => normalise(n) === phone);
  }

  function openFromUrl(phone) {
    if (isInvalid(phone)) return showInvalidPopup(phone);
    openChat(phone, 'url');
  }

  function showInvalidPopup(phone) {
    const app = document.getElementById('app');
    const popup = el('div', { class: 'popup-backdrop', 'data-animate-modal-backdrop': 'true' },
      el('div', { class: 'popup', role: 'dialog', 'data-animate-modal-popup': 'true' },
        el('div', { class: 'popup-body' }, portuguese()
          ? 'O número de telefone compartilhado por url é inválido.'
          : 'Phone number shared via url is invalid.'),
        el('div', { class: 'popup-actions' },
          el('div', { role: 'button', tabindex: '0', class: 'popup-btn', onclick: () => dismiss() }, 'OK'))));
    // Removed, not hidden: the tool reads the document's whole text.
    const dismiss = () => { popup.remove(); log('popup-dismissed', { phone }); };
    popup.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === 'Escape') { e.preventDefault(); dismiss(); } });
    app.append(popup);
    log('popup-shown', { phone });
  }

  // ---------- chat list and search ----------

  function searchText(box) {
    return box.tagName === 'INPUT' ? box.value : box.textContent;
  }

  function setSearchText(box, text) {
    if (box.tagName === 'INPUT') box.value = text; else box.textContent = text;
  }

  function selectAllIn(node) {
    if (node.tagName === 'INPUT') { node.select(); return; }
    const r = document.createRange();
    r.selectNodeContents(node);
    const s = window.getSelection();
    s.removeAllRanges();
    s.addRange(r);
  }

  function wireSearch(box) {
    box.addEventListener('input', () => {
      searchQuery = searchText(box);
      log('search', { query: searchQuery });
      if (filterTimer) clearTimeout(filterTimer);
      filterTimer = null;
      const lag = jitter();
      if (lag) {
        filterTimer = setTimeout(() => {
          filterTimer = null;
          shownQuery = searchQuery;
          refreshList();
          log('search-filtered', { query: shownQuery, lag });
        }, lag);
      } else {
        shownQuery = searchQuery;
      }
      refreshList();
    });
    box.addEventListener('keydown', (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        selectAllIn(box);
      } else if (e.key === 'Enter') {
        // Cancelling here also keeps the key's character from reaching
        // the composer that gets the focus next.
        e.preventDefault();
        const first = firstResult();
        log('search-enter', { query: searchQuery, opened: first });
        if (first) openChat(first, 'search-enter');
      } else if (e.key === 'Escape') {
        e.preventDefault();
        setSearchText(box, '');
        searchQuery = '';
        shownQuery = '';
        if (filterTimer) clearTimeout(filterTimer);
        filterTimer = null;
        refreshList();
      }
    });
  }

  // As the client's search does, a number matches a chat whose number holds
  // it, ends with its last ten digits, or shares a run of ten digits with
  // it (a number written with another country code or trunk prefix).
  function matches(c, q) {
    if (c.group) return groupMatches(c, q);
    const qd = digits(q);
    if (qd) {
      if (c.phone.includes(qd) || (qd.length >= 10 && c.phone.endsWith(qd.slice(-10)))) return true;
      for (let i = 0; i + 10 <= qd.length; i++) if (c.phone.includes(qd.slice(i, i + 10))) return true;
      return false;
    }
    return chatName(c).toLowerCase().includes(q.trim().toLowerCase());
  }

  function searchResults() {
    const q = shownQuery.trim();
    return q ? listed().filter((c) => matches(c, q)) : [];
  }

  // Messages of any chat whose text mentions what was typed, listed under
  // their own header after the chats, as the client does.
  function messageResults() {
    const q = shownQuery.trim();
    const qd = digits(q);
    if (!q || (qd && qd.length < 3)) return [];
    const found = [];
    for (const c of listed()) {
      history(c.phone).concat(c.sent).forEach((m, i) => {
        const text = String(m.text || '');
        if (qd ? digits(text).includes(qd) : text.toLowerCase().includes(q.toLowerCase())) {
          found.push({ c, m, key: c.phone + '|' + i + '|' + text });
        }
      });
    }
    return found;
  }

  // The row to open: the search Enter opens the first result, chat or message.
  function firstResult() {
    const chatsFound = searchResults();
    if (chatsFound.length) return chatsFound[0].phone;
    const msgs = messageResults();
    return msgs.length ? msgs[0].c.phone : null;
  }

  // Row elements are kept and updated in place, as the real client's
  // virtual DOM does: opening a chat or a new message replaces no row, so
  // a reference taken from the search results stays valid.
  let listRows = new Map();
  let resultRows = new Map();

  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }

  function rowFor(cache, c) {
    let row = cache.get(c.phone);
    if (!row) {
      const attrs = primary()
        ? { role: 'row', tabindex: '-1', class: 'row' }
        : { 'data-testid': 'chat-list-item', tabindex: '-1', class: 'row' };
      // config.misroute {phone: other}: the row opens another chat, as a
      // list that re-renders under the pointer does.
      const open = () => openChat((config.misroute || {})[c.phone] || c.phone, 'row-click');
      row = el('div', Object.assign(attrs, { onclick: open }),
        el('div', { class: 'avatar' }, c.group ? groupMark() : null),
        el('div', { class: 'row-body' },
          el('div', { class: 'row-line' },
            el('span', { class: 'row-name', dir: 'auto' }),
            el('span', { class: 'row-time' })),
          el('div', { class: 'row-line' },
            el('span', { class: 'row-number' }))));
      cache.set(c.phone, row);
    }
    const last = lastMessage(c);
    const name = row.querySelector('.row-name');
    setText(name, chatName(c));
    name.title = chatName(c);
    setText(row.querySelector('.row-time'), last ? last.time : c.time);
    setText(row.querySelector('.row-number'), c.group ? groupLine(c) : formatNumber(c.phone));
    row.classList.toggle('selected', c.phone === openPhone);
    showUnread(row, c.phone);
    return row;
  }

  let messageRows = new Map();
  function messageRow(c, m, key) {
    if (messageRows.has(key)) return messageRows.get(key);
    const attrs = primary()
      ? { role: 'row', tabindex: '-1', class: 'row message-result' }
      : { 'data-testid': 'chat-list-item', tabindex: '-1', class: 'row message-result' };
    const row = el('div', Object.assign(attrs, { onclick: () => openChat(c.phone, 'message-result') }),
      el('div', { class: 'avatar' }, c.group ? groupMark() : null),
      el('div', { class: 'row-body' },
        el('div', { class: 'row-line' },
          el('span', { class: 'row-name', dir: 'auto', title: chatName(c) }, chatName(c)),
          el('span', { class: 'row-time' }, m.time || '')),
        el('div', { class: 'row-line' },
          el('span', { class: 'row-snippet', dir: 'auto' }, String(m.text || '')))));
    messageRows.set(key, row);
    return row;
  }

  function lastMessage(c) {
    const all = history(c.phone).concat(c.sent);
    return all.length ? all[all.length - 1] : null;
  }

  function setChildren(parent, kids) {
    const now = Array.from(parent.children);
    if (now.length !== kids.length || now.some((k, i) => k !== kids[i])) parent.replaceChildren(...kids);
  }

  function refreshList() {
    const pane = document.getElementById('pane-side');
    if (!pane) return;
    let all = pane.querySelector('.chat-list');
    let results = pane.querySelector('.search-results');
    if (!all) {
      listRows = new Map();
      resultRows = new Map();
      messageRows = new Map();
      all = el('div', { class: 'chat-list', 'aria-label': 'Chat list' });
      results = el('div', { class: 'search-results', 'aria-label': 'Search results.' });
      // The primary shape draws its headers as rows of the list, the alt
      // shape between the rows.
      const header = (text) => (primary()
        ? el('div', { role: 'row', class: 'list-header' }, el('div', {}, text))
        : el('div', { class: 'list-header' }, text));
      results.header = header('Chats');
      results.messagesHeader = header('Messages');
      results.empty = el('div', { class: 'no-results' }, 'No chats, contacts or messages found');
      pane.replaceChildren(all, results);
    }
    setChildren(all, listed().map((c) => rowFor(listRows, c)));
    // While searching, the full list stays in the page, hidden, ahead of
    // the results: only displayed rows are results.
    const searching = !!searchQuery.trim();
    all.style.display = searching ? 'none' : '';
    results.style.display = searching ? '' : 'none';
    const kids = [];
    if (searching && shownQuery !== searchQuery) {
      // Not filtered yet: other contacts first.
      if (primary()) kids.push(results.header);
      kids.push(...listed().filter((c) => !matches(c, searchQuery.trim())).map((c) => rowFor(resultRows, c)));
    } else if (searching) {
      const found = searchResults();
      const msgs = messageResults();
      if (primary()) kids.push(results.header);
      kids.push(...found.map((c) => rowFor(resultRows, c)));
      if (msgs.length) kids.push(results.messagesHeader, ...msgs.map(({ c, m, key }) => messageRow(c, m, key)));
      if (!found.length && !msgs.length) kids.push(results.empty);
    }
    setChildren(results, kids);
  }

  // ---------- conversation ----------

  let composerEditor = null;

  // config.history_delay_ms: a chat's earlier messages show only this long
  // after it opens, each time it opens, as a client that loads them from its
  // own storage; what is sent meanwhile shows at once.
  let openedAt = 0;
  let openCount = 0;            // which opening of a chat is the current one
  const lateHistory = () => Number(config.history_delay_ms) || 0;

  function openChat(phone, via) {
    const already = openPhone === phone && composerBar() && !lateHistory();
    const lag = already ? 0 : jitter();
    if (lag) {
      log('open-delayed', { phone, via, lag });
      setTimeout(() => openChatNow(phone, via), lag);
      return;
    }
    openChatNow(phone, via);
  }

  function openChatNow(phone, via) {
    if (openPhone === phone && composerBar() && !lateHistory()) {
      markSeen(phone);
      refreshList();
      log('open-chat', { phone, via, already: true });
      setTimeout(() => composerEditor && composerEditor.focus(), 0);
      return;
    }
    openPhone = phone;
    chat(phone);
    noteOpened(phone);
    markSeen(phone);
    log('open-chat', { phone, via });
    renderConversation();
    refreshList();
    setTimeout(() => composerEditor && composerEditor.focus(), 0);
  }

  function renderConversation() {
    const main = document.getElementById('main');
    if (!main) return;
    closePreview();
    if (!openPhone) {
      composerEditor = null;
      main.replaceChildren(el('div', { class: 'intro' }, 'Select a chat to start messaging'));
      return;
    }
    const c = chat(openPhone);
    openedAt = Date.now();
    const opening = ++openCount;
    if (lateHistory()) {
      const phone = openPhone;
      setTimeout(() => { if (openPhone === phone && openCount === opening) { refreshMessages(); log('history-shown', { chat: phone }); } },
        lateHistory());
    }
    const box = el('div', {
      contenteditable: 'true', role: 'textbox', class: 'composer', spellcheck: 'true',
      'aria-label': 'Type a message', 'aria-placeholder': 'Type a message',
      'data-placeholder': 'Type a message', 'data-tab': '10',
      'data-testid': changed() ? 'compose-input-v2' : primary() ? 'conversation-compose-box-input' : null,
    });
    const action = el('div', { class: 'composer-action' });
    const footer = changed() ? el('div', { class: 'compose-bar' }, box, action) : el('footer', {}, box, action);
    if (c.group && groupClosed(main, c)) return;
    if (isBlocked(c.phone)) {
      main.replaceChildren(
        el('header', { class: 'chat-header' },
          el('div', {}, el('span', { class: 'chat-title', dir: 'auto', title: chatName(c) }, chatName(c)))),
        el('div', { class: 'messages', role: 'application' }),
        el('div', { class: 'blocked-note' }, 'You can\u2019t message this number right now.'));
      composerEditor = null;
      log('view', { view: 'blocked', chat: c.phone });
      return;
    }
    const lag = jitter();
    main.replaceChildren(
      el('header', { class: 'chat-header' },
        el('div', { class: 'avatar' }),
        el('div', {}, el('span', { class: 'chat-title', dir: 'auto', title: chatName(c) }, chatName(c)))),
      el('div', { class: 'messages', role: 'application' }),
      ...(lag ? [] : [footer]));
    if (c.group) groupHeader(main, c);
    box.addEventListener('mousedown', () => stallAt('composer-click'));
    const editor = new Editor(box, {
      acceptFiles: true,
      onEnter: sendComposer,
      onFiles: openPreview,
      onChange: () => {
        updateAction(action);
        // While a preview of this chat is open, its caption holds the draft.
        if (!(overlay && overlay.phone === c.phone)) setDraft(c.phone, editor.text);
      },
    });
    editor.phone = c.phone;
    const showComposer = () => {
      composerEditor = editor;
      composerEditor.set(draft(c.phone));
      updateAction(action);
    };
    if (lag) {
      composerEditor = null;
      setTimeout(() => {
        if (openCount !== opening || !main.isConnected) return;
        main.append(footer);
        showComposer();
        composerEditor.focus();
        log('composer-shown', { chat: c.phone, lag });
      }, lag);
    } else {
      showComposer();
    }
    refreshMessages();
  }

  // An empty composer offers voice notes; only text turns it into Send.
  function updateAction(action) {
    const hasText = composerEditor && composerEditor.text.length > 0;
    const btn = hasText
      ? el('button', { type: 'button', class: 'icon-btn', 'aria-label': changed() ? 'Dispatch' : 'Send', 'data-tab': '11', onclick: sendComposer },
        el('span', { 'data-icon': changed() ? 'paper-plane' : 'send' }))
      : el('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Voice message', 'data-tab': '11' }, el('span', { 'data-icon': 'ptt' }));
    action.replaceChildren(btn);
  }

  function sendComposer() {
    const text = composerEditor.text;
    if (!text.trim()) {
      log('empty-enter', { chat: openPhone });
      return;
    }
    const phone = openPhone;
    const event = { kind: 'text', chat: phone, text, page: pageId };
    // The moment the page took the message, beside the send-file click's.
    log('send-text', { chat: phone });
    if (config.stall_on === 'after-send') postNow('/__sandbox/event', event); else post('/__sandbox/event', event);
    addSent(phone, { text, out: true, status: 'pending', time: clock(), at: Date.now() });
    composerEditor.set('');
    stallAt('after-send');
  }

  // The mark of a new message moves on as the real client's does: pending
  // (clock), sent (one check), delivered (two), read (two, blue);
  // status_progress lists [status, ms after the send] steps, by default
  // sent after status_delay_ms.
  function addSent(phone, msg) {
    const c = chat(phone);
    c.sent.push(msg);
    const rule = (config.levels || {})[phone];
    if (rule) {
      // The chat's rule, as it was at the send, decides the level for good.
      const n = c.sent.length;
      msg.level = { sent: Number(config.status_delay_ms) || 0, delivered: rule.delivered_ms ?? null,
        read: rule.read_ms ?? null, failed: (rule.fail || []).includes(n) };
      scheduleLevel(msg);
    }
    saveSent();
    refreshMessages();
    refreshList();
    if (rule) return;
    const steps = Array.isArray(config.status_progress) ? config.status_progress
      : [['sent', Number(config.status_delay_ms) || 0]];
    for (const [status, ms] of steps) {
      setTimeout(() => { msg.status = status; saveSent(); refreshMessages(); }, Number(ms) || 0);
    }
  }

  // config.levels: per chat, a message is delivered delivered_ms after its
  // send and read read_ms after it (null: never); the chat's outgoing
  // messages numbered in fail (from 1) show the failed mark instead.
  function levelOf(m) {
    if (!m.level) return m.status;
    const gone = Date.now() - m.at;
    const l = m.level;
    if (gone < l.sent) return 'pending';
    if (l.failed) return 'failed';
    if (l.read !== null && gone >= l.read) return 'read';
    if (l.delivered !== null && gone >= l.delivered) return 'delivered';
    return 'sent';
  }

  function scheduleLevel(m) {
    const gone = Date.now() - m.at;
    for (const at of [m.level.sent, m.level.delivered, m.level.read]) {
      if (at !== null && at >= gone) setTimeout(refreshMessages, at - gone + 1);
    }
  }

  // config.keep_sent: the chats' sent messages outlive a reload, as the
  // real client keeps its history; without it they are forgotten.
  function saveSent() {
    try {
      if (!config.keep_sent) { localStorage.removeItem(SENT_KEY); return; }
      const all = {};
      for (const c of chats.values()) if (c.sent.length) all[c.phone] = c.sent;
      localStorage.setItem(SENT_KEY, JSON.stringify(all));
    } catch (e) { /* ignore */ }
  }

  function loadSent() {
    if (!config.keep_sent) { saveSent(); return; }
    let kept = {};
    try { kept = JSON.parse(localStorage.getItem(SENT_KEY)) || {}; } catch (e) { /* ignore */ }
    for (const [phone, sent] of Object.entries(kept)) {
      const c = chat(phone);
      if (c.sent.length) continue;
      c.sent = sent;
      for (const m of sent) if (m.level) scheduleLevel(m);
    }
  }

  const STATUS_LABELS = { pending: ' Pending ', sent: ' Sent ', delivered: ' Delivered ', read: ' Read ' };

  function statusMark(status) {
    const label = STATUS_LABELS[status];
    if (status === 'failed') {
      return primary()
        ? el('span', { class: 'status failed', 'data-testid': 'msg-error', 'data-icon': 'msg-error', 'aria-label': ' Failed to send ' })
        : el('span', { class: 'status failed', 'aria-label': 'Not sent' });
    }
    if (primary()) {
      // The icon of a read message is the delivered one, coloured; only its
      // label tells them apart.
      if (status === 'pending') return el('span', { class: 'status clock', 'data-testid': 'msg-time', 'data-icon': 'msg-time', 'aria-label': label });
      const id = status === 'sent' ? 'msg-check' : 'msg-dblcheck';
      return el('span', { class: 'status check' + (status === 'read' ? ' read' : ''), 'data-testid': id, 'data-icon': id, 'aria-label': label });
    }
    return el('span', { class: 'status ' + (status === 'pending' ? 'clock' : 'check') + (status === 'read' ? ' read' : ''), 'aria-label': label });
  }

  function bubble(m) {
    const content = [];
    if (m.file) content.push(el('div', { class: 'doc' }, el('div', { class: 'doc-icon' }), el('span', { class: 'doc-name' }, m.file)));
    if (m.text) content.push(el('span', { class: 'text', dir: 'auto' }, m.text));
    const meta = el('div', { class: 'meta' }, el('span', { class: 'time' }, m.time), m.out ? statusMark(levelOf(m)) : null);
    const inner = el('div', { class: 'bubble' }, content, meta);
    if (primary()) return el('div', { class: (m.out ? 'message-out' : 'message-in') + ' focusable-list-item' }, inner);
    return el('div', { 'data-testid': 'msg-container', class: 'msg ' + (m.out ? 'out' : 'in') },
      el('span', { class: 'tail', 'data-testid': m.out ? 'tail-out' : 'tail-in' }), inner);
  }

  function refreshMessages() {
    const list = document.querySelector('#main .messages');
    if (!list || !openPhone) return;
    const c = chat(openPhone);
    const loading = lateHistory() && Date.now() < openedAt + lateHistory();
    const cleared = (config.cleared_chats || []).map(normalise).includes(c.phone);
    const shown = cleared ? [] : loading ? c.sent.filter((m) => m.at >= openedAt) : history(c.phone).concat(c.sent);
    list.replaceChildren(...shown.map(bubble), ...(cleared || loading ? [] : incomingBubbles(c.phone)));
    list.scrollTop = list.scrollHeight;
  }

  // ---------- groups ----------
  // config.groups: chats reached only by their name in the search, keyed
  // "g:" + id. The primary shape marks a group by its avatar and lists its
  // participants in the header; the alt shape marks its rows by another
  // avatar and says "click here for group info" in the header. A group
  // where only admins may send, or that the account has left, shows a
  // notice in place of the composer.

  function isGroupChat(s) {
    return String(s || '').startsWith('g:');
  }

  function addGroups(entry) {
    for (const g of config.groups || []) {
      const e = entry('g:' + g.id);
      e.name = g.name;
      e.contact = true;
      e.group = g;
    }
  }

  function groupMatches(c, q) {
    return chatName(c).toLowerCase().includes(q.trim().toLowerCase());
  }

  function groupMark() {
    return primary()
      ? el('span', { 'data-icon': 'default-group', class: 'group-mark' })
      : el('span', { 'data-testid': 'group-avatar', class: 'group-mark' });
  }

  function groupLine(c) {
    return (c.group.participants || []).concat(['You']).join(', ');
  }

  function groupHeader(main, c) {
    const header = main.querySelector('header');
    if (!header) return;
    if (primary()) {
      const avatar = header.querySelector('.avatar');
      if (avatar) avatar.append(groupMark());
      header.append(el('span', { class: 'chat-subtitle', 'data-testid': 'group-participants', title: groupLine(c) },
        groupLine(c)));
    } else {
      header.append(el('span', { class: 'chat-subtitle' }, 'click here for group info'));
    }
  }

  // The notice in place of the composer; false when the group takes messages.
  function groupClosed(main, c) {
    const words = c.group.left
      ? 'You can\u2019t send messages to this group because you\u2019re no longer a participant.'
      : c.group.admins_only ? 'Only admins can send messages.' : '';
    if (!words) return false;
    main.replaceChildren(
      el('header', { class: 'chat-header' },
        el('div', { class: 'avatar' }),
        el('div', {}, el('span', { class: 'chat-title', dir: 'auto', title: chatName(c) }, chatName(c)))),
      el('div', { class: 'messages', role: 'application' }),
      el('div', { class: 'group-closed-note' }, words));
    groupHeader(main, c);
    composerEditor = null;
    log('view', { view: 'group-closed', chat: c.phone });
    refreshMessages();
    return true;
  }
  // ---------- incoming messages ----------
  // config.incoming lists what the chats received: {chat, text, time, id,
  // quote, media, arrive_ms, arrive_on}. A message with arrive_ms shows that
  // long after the chat arrive_on (its own by default) first opened in this
  // tab, as one that arrives while a run reads. A chat's messages count as
  // unread, with a badge on its row, until the chat is opened; what arrives
  // in a chat that is open already keeps its badge until the chat is opened
  // again, as in a window nobody looks at.
  const SEEN_KEY = 'sandbox.seen';
  const firstOpened = new Map();  // phone -> when it first opened
  const seen = (() => { try { return new Set(JSON.parse(localStorage.getItem(SEEN_KEY)) || []); } catch (e) { return new Set(); } })();

  const incomingKey = (m, i) => m.id ? 'id:' + m.id : normalise(m.chat) + '|' + i + '|' + String(m.text || '');

  function incomingOf(phone) {
    const now = Date.now();
    return (config.incoming || []).map((m, i) => Object.assign({ key: incomingKey(m, i), index: i }, m))
      .filter((m) => normalise(m.chat) === phone)
      .filter((m) => {
        if (m.arrive_ms === undefined) return true;
        const opened = firstOpened.get(m.arrive_on ? normalise(m.arrive_on) : phone);
        return opened !== undefined && now >= opened + Number(m.arrive_ms);
      });
  }

  function incomingChats() {
    return Array.from(new Set((config.incoming || []).map((m) => normalise(m.chat))));
  }

  function markSeen(phone) {
    let changed = false;
    for (const m of incomingOf(phone)) if (!seen.has(m.key)) { seen.add(m.key); changed = true; }
    if (!changed) return;
    try { localStorage.setItem(SEEN_KEY, JSON.stringify([...seen])); } catch (e) { /* ignore */ }
    log('incoming-read', { chat: phone });
  }

  const unreadCount = (phone) => incomingOf(phone).filter((m) => !seen.has(m.key)).length;

  function noteOpened(phone) {
    if (firstOpened.has(phone)) return;
    firstOpened.set(phone, Date.now());
    for (const m of config.incoming || []) {
      const on = m.arrive_on ? normalise(m.arrive_on) : normalise(m.chat);
      if (m.arrive_ms === undefined || on !== phone) continue;
      setTimeout(() => {
        log('incoming-arrived', { chat: normalise(m.chat), text: m.text });
        refreshMessages();
        refreshList();
      }, Number(m.arrive_ms) + 1);
    }
  }

  // The row's unread badge: a count with its label (primary) or test id (alt).
  function showUnread(row, phone) {
    const n = unreadCount(phone);
    let badge = row.querySelector('.unread');
    if (!n) { if (badge) badge.remove(); return; }
    if (!badge) {
      badge = el('span', primary() ? { class: 'unread' } : { class: 'unread', 'data-testid': 'icon-unread-count' });
      row.querySelector('.row-body').append(badge);
    }
    if (primary()) badge.setAttribute('aria-label', n + ' unread message' + (n === 1 ? '' : 's'));
    setText(badge, String(n));
  }

  const MEDIA_ICONS = { primary: { image: 'media-image', voice: 'audio-play', document: 'document' },
    alt: { image: 'image-thumb', voice: 'ptt-play', document: 'doc-thumb' } };

  function incomingBubble(m, i) {
    const shape = primary() ? 'primary' : 'alt';
    const textEl = (text) => (primary()
      ? el('span', { class: 'selectable-text copyable-text', dir: 'auto' }, text)
      : el('span', { 'data-testid': 'msg-text', dir: 'auto' }, text));
    const content = [];
    if (m.quote) {
      content.push(primary()
        ? el('div', { 'data-testid': 'quoted-message', class: 'quoted' }, el('span', { class: 'quoted-author' }, 'You'), textEl(m.quote))
        : el('div', { 'aria-label': 'Quoted message', class: 'quoted' }, el('span', {}, 'You'), textEl(m.quote)));
    }
    if (m.media) {
      const icon = MEDIA_ICONS[shape][m.media] || m.media;
      content.push(el('div', { class: 'media' }, el('span', primary() ? { 'data-icon': icon } : { 'data-testid': icon }),
        m.media === 'voice' ? el('span', { class: 'duration' }, '0:07') : null));
    }
    if (m.text) content.push(textEl(m.text));
    const inner = el('div', { class: 'bubble' }, content, el('div', { class: 'meta' }, el('span', { class: 'time' }, m.time || '10:00')));
    if (primary()) {
      const id = 'false_' + normalise(m.chat) + '@c.us_' + (m.id || ('SB' + i));
      return el('div', { 'data-id': id, role: 'row' }, el('div', { class: 'message-in focusable-list-item' }, inner));
    }
    return el('div', { 'data-testid': 'msg-container', class: 'msg in' }, el('span', { class: 'tail', 'data-testid': 'tail-in' }), inner);
  }

  const incomingBubbles = (phone) => incomingOf(phone).map((m) => incomingBubble(m, m.index));

  // ---------- editors (composer and caption) ----------
  // Like the real client's editor, the text lives in a model and the DOM is
  // drawn from it. Changes that bypass the editor's own event handling
  // (scripts setting textContent, execCommand, ...) are reverted.

  class Editor {
    constructor(node, opts) {
      this.node = node;
      this.opts = opts;
      this.text = '';
      this.observer = new MutationObserver(() => {
        log('editor-reverted', { editor: node.className });
        this.draw();
      });
      node.addEventListener('paste', (e) => this.onPaste(e));
      node.addEventListener('keydown', (e) => this.onKey(e));
      node.addEventListener('beforeinput', (e) => this.onBeforeInput(e));
      node.addEventListener('drop', (e) => e.preventDefault());
      this.draw();
    }

    set(text) {
      this.text = text;
      this.draw();
      if (this.opts.onChange) this.opts.onChange();
    }

    focus() {
      if (!this.node.isConnected) return;
      this.node.focus();
      this.caretToEnd();
    }

    draw() {
      this.observer.disconnect();
      const lines = this.text.split('\n');
      this.node.replaceChildren(...lines.map((l) => el('p', { class: 'line', dir: 'auto' },
        l ? lineContent(l) : el('br'))));
      this.node.classList.toggle('is-empty', this.text.length === 0);
      if (document.activeElement === this.node) this.caretToEnd();
      this.observer.observe(this.node, { childList: true, subtree: true, characterData: true });
    }

    caretToEnd() {
      const s = window.getSelection();
      const r = document.createRange();
      r.selectNodeContents(this.node);
      r.collapse(false);
      s.removeAllRanges();
      s.addRange(r);
    }

    coversAll() {
      const s = window.getSelection();
      if (!s.rangeCount || !this.text) return false;
      const r = s.getRangeAt(0);
      if (!this.node.contains(r.commonAncestorContainer)) return false;
      // By its ends: the text of a selection leaves emoji images out.
      const all = document.createRange();
      all.selectNodeContents(this.node);
      if (r.compareBoundaryPoints(Range.START_TO_START, all) <= 0 &&
          r.compareBoundaryPoints(Range.END_TO_END, all) >= 0) return true;
      return s.toString().replace(/\n/g, '') === this.text.replace(/\n/g, '');
    }

    insert(str) {
      this.set((this.coversAll() ? '' : this.text) + str);
    }

    onPaste(e) {
      e.preventDefault();
      const dt = e.clipboardData;
      const files = [];
      if (dt) {
        for (const f of dt.files || []) files.push(f);
        if (!files.length) {
          for (const it of dt.items || []) if (it.kind === 'file') { const f = it.getAsFile(); if (f) files.push(f); }
        }
      }
      if (files.length && this.opts.acceptFiles) {
        log('paste', { editor: this.node.className, files: files.map((f) => f.name), trusted: e.isTrusted });
        this.opts.onFiles(files);
        return;
      }
      const text = dt ? dt.getData('text/plain') : '';
      log('paste', { editor: this.node.className, length: text.length, trusted: e.isTrusted });
      if (text) this.insert(text);
    }

    onKey(e) {
      if (e.isComposing) return;
      if (e.key === 'Enter' && !e.shiftKey) {
        e.preventDefault();
        this.opts.onEnter();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        this.insert('\n');
      } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'a') {
        e.preventDefault();
        selectAllIn(this.node);
      } else if (e.key === 'Backspace' || e.key === 'Delete') {
        e.preventDefault();
        this.set(this.coversAll() ? '' : (e.key === 'Backspace' ? Array.from(this.text).slice(0, -1).join('') : this.text));
      }
    }

    onBeforeInput(e) {
      e.preventDefault();
      if (e.inputType === 'insertText' && e.data) this.insert(e.data);
      else if (e.inputType === 'insertLineBreak' || e.inputType === 'insertParagraph') this.insert('\n');
    }
  }

  // With emoji_images, each emoji is drawn as an image whose alt holds the
  // character, as the real client does: an element's rendered text then
  // leaves it out.
  const EMOJI = /(\p{Extended_Pictographic}(?:\uFE0F|\u200D\p{Extended_Pictographic})*)/u;
  const EMOJI_SRC = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';

  function lineContent(line) {
    if (!config.emoji_images) return el('span', { 'data-lexical-text': 'true' }, line);
    return line.split(EMOJI).filter(Boolean).map((part) => (EMOJI.test(part)
      ? el('img', { class: 'emoji', alt: part, draggable: 'false', src: EMOJI_SRC })
      : el('span', { 'data-lexical-text': 'true' }, part)));
  }

  // ---------- media preview ----------

  const SEND_SVG = '<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M1.1 21.8 23 12 1.1 2.2 1.1 9.8 16.7 12 1.1 14.2z"></path></svg>';

  function makeSendButton(onSend) {
    const btn = changed()
      ? el('div', { role: 'button', tabindex: '0', 'aria-label': 'Dispatch', class: 'send-btn', 'data-testid': 'media-dispatch' },
        el('span', { 'data-icon': 'paper-plane' }))
      : primary()
      ? el('div', { role: 'button', tabindex: '0', 'aria-label': 'Send', class: 'send-btn' }, el('span', { 'data-icon': 'send' }))
      : el('button', { type: 'button', 'data-testid': 'send', class: 'send-btn' }, el('span', { class: 'send-icon' }));
    (btn.firstChild).innerHTML = SEND_SVG;
    btn.addEventListener('click', onSend);
    if (btn.tagName !== 'BUTTON') {
      btn.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); onSend(); } });
    }
    return btn;
  }

  // "rerender": the button is drawn again shortly after it appears, and,
  // once per preview, as soon as something inspects its geometry or style
  // (a driver's visibility check, or the click's own location lookup) or
  // hovers it. A reference taken before that is stale when clicked.
  function armRerender(btn, fire) {
    for (const m of ['getClientRects', 'getBoundingClientRect']) {
      const orig = Element.prototype[m];
      btn[m] = function () { fire(btn, 'query'); return orig.call(this); };
    }
    btn.__sandboxInspect = () => fire(btn, 'style');
    btn.addEventListener('pointerover', () => fire(btn, 'hover'));
    btn.addEventListener('mouseover', () => fire(btn, 'hover'));
  }

  const origComputedStyle = window.getComputedStyle;
  window.getComputedStyle = function (elt, pseudo) {
    if (elt && elt.__sandboxInspect) elt.__sandboxInspect();
    return origComputedStyle.call(window, elt, pseudo);
  };

  function openPreview(files) {
    closePreview();
    const phone = openPhone;
    const mode = config.send_button;
    let sent = false;
    // The real client carries the composer's text into the caption.
    const carried = draft(phone);
    const file = files[0];
    const isImage = /^image\//.test(file.type);
    const thumb = isImage ? el('img', { src: URL.createObjectURL(file), alt: '' }) : el('div', { class: 'doc' }, el('div', { class: 'doc-icon' }));
    const captionBox = primary()
      ? el('div', { contenteditable: 'true', role: 'textbox', class: 'caption', 'aria-label': 'Add a caption', 'data-placeholder': 'Add a caption', 'data-tab': '10' })
      : el('div', { contenteditable: 'true', role: 'textbox', class: 'caption', 'data-testid': 'media-editor-caption-input', 'data-placeholder': 'Add a caption' });
    const captionWrap = primary() ? el('div', { class: 'caption-wrap lexical-rich-text-input' }, captionBox) : el('div', { class: 'caption-wrap' }, captionBox);
    const footer = el('div', { class: 'media-footer' });

    const doSend = () => {
      if (sent) { log('send-ignored', { mode }); return; }
      sent = true;
      if (overlay) overlay.sent = true;
      const caption = caption_.text;
      setDraft(phone, '');
      for (const [i, f] of files.entries()) upload(phone, f, i === 0 ? caption : '');
      addSent(phone, { file: file.name, text: caption, out: true, status: 'pending', time: clock(), at: Date.now() });
      // A file input that a driver added for the paste should be gone by now.
      log('send-file', { chat: phone, name: file.name, mode, file_inputs: document.querySelectorAll('input[type=file]').length });
      if (mode === 'sticky') {
        for (const b of footer.querySelectorAll('.send-btn')) b.classList.add('done');
      } else {
        closePreview();
        setTimeout(() => composerEditor && composerEditor.focus(), 0);
      }
    };
    const caption_ = new Editor(captionBox, {
      acceptFiles: false,
      onEnter: doSend,
      onChange: () => { if (!sent) setDraft(phone, caption_.text); },
    });

    let current = makeSendButton(doSend);
    footer.append(current);
    if (mode === 'rerender') {
      let inspected = false;
      const swap = (how, armed) => {
        if (!current.isConnected) return;
        const fresh = makeSendButton(doSend);
        if (armed) armRerender(fresh, fire);
        current.replaceWith(fresh);
        current = fresh;
        log('send-button-rerendered', { how });
      };
      // Swapped right after the inspecting call returns, so that call
      // still sees a live, visible button.
      const fire = (btn, how) => {
        if (inspected || btn !== current) return;
        inspected = true;
        queueMicrotask(() => swap(how, false));
      };
      armRerender(current, fire);
      setTimeout(() => { if (!inspected) swap('timer', true); }, 300);
    }

    overlay = el('div', { class: 'media-editor', 'data-animate-media-editor': 'true' },
      el('div', { class: 'media-header' },
        el('div', { role: 'button', tabindex: '0', class: 'icon-btn', 'aria-label': 'Close', onclick: () => { closePreview(); log('preview-closed', {}); } })),
      el('div', { class: 'media-body' }, thumb,
        el('div', { class: 'file-name' }, file.name),
        el('div', { class: 'file-size' }, file.size + ' B')),
      el('div', { class: 'media-caption-row' }, captionWrap),
      footer);
    overlay.addEventListener('keydown', (e) => { if (e.key === 'Escape') { e.preventDefault(); closePreview(); } });
    overlay.phone = phone;
    overlay.sent = false;
    document.getElementById('app').append(overlay);
    if (composerEditor) composerEditor.set('');
    caption_.set(carried);
    log('preview-open', { names: files.map((f) => f.name), mode });
    setTimeout(() => caption_.focus(), 0);
  }

  // Closed unsent, the preview leaves its caption as the chat's draft, back
  // in the composer.
  function closePreview() {
    if (!overlay) return;
    const closed = overlay;
    overlay = null;
    closed.remove();
    if (!closed.sent && composerEditor && composerEditor.phone === closed.phone) composerEditor.set(draft(closed.phone));
  }

  function upload(phone, f, caption) {
    const q = new URLSearchParams({ chat: phone, name: f.name, type: f.type, caption });
    fetch('/__sandbox/upload?' + q.toString(), { method: 'POST', body: f })
      .catch((e) => log('upload-failed', { error: String(e) }));
  }

  // ---------- linking by phone number ----------
  // The login page's other way in: the account's number is entered, the
  // page shows an eight-character code in two halves, and the phone's
  // entry of it (POST /__sandbox/link) logs the page in as a scan does.
  // config.refused_link_numbers are refused, config.link_code "never"
  // shows no code, a code is renewed every config.link_code_refresh_s.

  let linkView = null;          // null (the QR code), 'phone' or 'code'
  let linkCode = null;          // the code on screen, 8 characters
  let linkTimer = null;
  let linkPhone = null;
  let linkError = '';
  let linkRenewals = 0;

  // config.page_dir "rtl": the page is laid out right to left, as the
  // client is in such a language.
  function applyDirection() {
    document.documentElement.dir = config.page_dir === 'rtl' ? 'rtl' : 'ltr';
  }

  function linkEntry() {
    // The QR code leaves the page: a scan no longer logs it in.
    const open = () => { linkView = 'phone'; linkError = ''; token = null; log('link-phone-open', {}); render(); };
    return primary()
      ? el('span', { role: 'button', tabindex: '0', class: 'link-entry', onclick: open }, 'Log in with phone number')
      : el('button', { type: 'button', class: 'link-entry', 'data-testid': 'link-device-phone-number-entry-point', onclick: open },
        'Link with phone number');
  }

  function renderLinkPhone() {
    if (linkView === 'code') return renderLinkCode();
    const input = primary()
      ? el('input', { type: 'text', 'aria-label': 'Type your phone number.', autocomplete: 'off', class: 'link-input' })
      : el('input', { type: 'tel', class: 'link-input', placeholder: '+1 555 0100' });
    const next = () => {
      const phone = normalise(input.value);
      log('link-phone-entered', { phone, typed: input.value });
      if ((config.refused_link_numbers || []).some((n) => normalise(n) === phone)) {
        // The service's own texts write the typographic apostrophe.
        linkError = config.link_refusal === 'couldnt' ? 'Couldn\u2019t link device. Try again later.'
          : 'Invalid phone number. Check the number and try again.';
        log('link-phone-refused', { phone });
        return render();
      }
      linkPhone = phone;
      linkView = 'code';
      linkCode = null;
      linkRenewals = 0;
      render();
    };
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); next(); } });
    root.append(el('div', { class: 'landing' },
      el('div', { class: 'landing-card link-card' },
        el('h1', {}, 'Enter phone number'),
        el('div', {}, 'Select a country and enter your phone number.'),
        input,
        linkError ? el('div', { class: 'link-error', role: 'alert' }, linkError) : null,
        primary()
          ? el('div', { role: 'button', tabindex: '0', class: 'popup-btn', onclick: next }, 'Next')
          : el('button', { type: 'button', class: 'popup-btn', onclick: next }, 'Next'))));
    log('view', { view: 'link-phone' });
    setTimeout(() => input.isConnected && input.focus(), 0);
  }

  const CODE_LETTERS = 'ABCDEFGHJKLMNPQRSTVWXYZ123456789';
  function newCode() {
    const a = new Uint8Array(8);
    crypto.getRandomValues(a);
    return Array.from(a, (b) => CODE_LETTERS[b % CODE_LETTERS.length]).join('');
  }

  function renderLinkCode() {
    const box = el('div', { class: 'link-code-wrap' });
    const lasts = Math.max(0.2, Number(config.link_code_refresh_s) || 60);
    root.append(el('div', { class: 'landing' },
      el('div', { class: 'landing-card link-card' },
        el('h1', {}, 'Enter code on phone'),
        el('div', { id: 'link-steps' }, 'Linking WhatsApp account ' + formatNumber(linkPhone) + '. ' +
          'On your phone, tap Link with phone number instead and enter this code.'),
        box)));
    log('view', { view: 'link-code' });
    if (config.link_code === 'never') {
      box.append(el('div', { class: 'link-waiting' }, 'Loading\u2026'));
      return;
    }
    const show = () => {
      const half = (s) => (primary()
        ? el('div', { class: 'code-half' }, ...Array.from(s, (c) => el('span', { class: 'code-char' }, c)))
        : el('span', { class: 'code-half' }, s));
      const first = half(linkCode.slice(0, 4));
      const second = half(linkCode.slice(4));
      // "boxes": eight boxes of one character each, nothing around them
      // that a locator names.
      const boxes = () => el('div', { class: 'link-code' }, ...Array.from(linkCode, (c, i) => [
        ...(i === 4 ? [el('span', { class: 'code-dash' }, '-')] : []),
        el('span', { class: 'code-box', 'data-testid': 'link-device-phone-number-code' }, c)]).flat());
      const code = config.link_code === 'boxes' ? boxes() : primary()
        ? el('div', { class: 'link-code', 'data-link-code': Array.from(linkCode).join(',') },
          first, el('span', { class: 'code-dash' }, '-'), second)
        : el('div', { class: 'link-code', 'aria-details': 'link-device-phone-number-code-screen-instructions' },
          first, el('span', { class: 'code-dash' }, '-'), second);
      // Only the primary shape says how long the code lasts.
      box.replaceChildren(code, primary() ? el('div', { class: 'link-expiry' }, 'The code expires in ' + lasts + ' seconds.') : null);
      const r1 = first.getBoundingClientRect(), r2 = second.getBoundingClientRect();
      log('link-code', { code: linkCode, phone: linkPhone, renewal: linkRenewals, dir: document.documentElement.dir,
        firstHalfRight: r1.left > r2.left });
      poll();
    };
    const renew = () => { linkCode = newCode(); linkRenewals++; show(); };
    if (!linkCode) { linkCode = newCode(); show(); } else show();
    linkTimer = setInterval(renew, lasts * 1000);
  }

  // ---------- start ----------

  async function boot() {
    for (;;) {
      try {
        const r = await fetch('/__sandbox/state?page=' + pageId, { cache: 'no-store' });
        const st = await r.json();
        config = st.config;
        configVersion = st.config_version;
        break;
      } catch (e) {
        await new Promise((res) => setTimeout(res, POLL_MS));
      }
    }
    rebuildChats();
    loadSent();
    if (location.pathname === '/send') pendingPhone = normalise(new URLSearchParams(location.search).get('phone'));
    loggedIn = await loadLogin();
    applyDirection();
    log('boot', { path: location.pathname + location.search, loggedIn, language: navigator.language });
    render();
    setInterval(poll, POLL_MS);
  }

  boot();
})();
