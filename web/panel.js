// The account panel: speaks only the JSON-RPC interface at /rpc. The session
// token lives in sessionStorage and travels only in the X-Vorn-Token header.
'use strict';

(function () {
  const TOKEN_KEY = 'vorn-token';
  const ACCOUNT_KEY = 'vorn-account';
  let nextId = 1;
  let nickServ = 'NickServ';
  let chanServ = 'ChanServ';
  let currentChannel = null;

  const $ = (id) => document.getElementById(id);

  function token() { return sessionStorage.getItem(TOKEN_KEY) || ''; }

  async function rpc(method, params) {
    const headers = { 'Content-Type': 'application/json' };
    if (token()) headers['X-Vorn-Token'] = token();
    let response;
    try {
      response = await fetch('/rpc', {
        method: 'POST',
        headers: headers,
        credentials: 'omit',
        cache: 'no-store',
        body: JSON.stringify({ jsonrpc: '2.0', id: nextId++, method: method, params: params || {} })
      });
    } catch (e) {
      throw new Error('The services cannot be reached.');
    }
    if (!response.ok) throw new Error((await response.text()).trim() || ('HTTP ' + response.status));
    const body = await response.json();
    if (body.error) {
      if (body.error.code === -32001 || body.error.code === -32002) forget();
      const err = new Error(body.error.message);
      err.code = body.error.code;
      throw err;
    }
    return body.result;
  }

  function status(text, isError) {
    const el = $('status');
    el.textContent = text || '';
    el.className = isError ? 'error' : '';
  }

  function showLines(lines) {
    $('output').textContent = (lines || []).join('\n');
  }

  function forget() {
    sessionStorage.removeItem(TOKEN_KEY);
    sessionStorage.removeItem(ACCOUNT_KEY);
    show('page-welcome');
  }

  function show(pageId) {
    for (const page of document.querySelectorAll('.page')) page.hidden = page.id !== pageId;
    for (const tab of document.querySelectorAll('.tab'))
      tab.setAttribute('aria-current', tab.dataset.page === pageId ? 'page' : 'false');
    const loggedIn = !!token();
    $('logout').hidden = !loggedIn;
    $('who').textContent = loggedIn ? 'Logged in as ' + (sessionStorage.getItem(ACCOUNT_KEY) || '') : '';
    const heading = document.querySelector('#' + pageId + ' h2');
    if (heading) { heading.tabIndex = -1; heading.focus(); }
  }

  async function command(service, text) {
    const result = await rpc('command', { service: service, text: text });
    showLines(result.lines);
    return result.lines;
  }

  // Runs a form's action, reporting errors; never lets a form submit itself.
  function onSubmit(id, action) {
    $(id).addEventListener('submit', async (event) => {
      event.preventDefault();
      const submitter = event.submitter;
      status('Working…');
      try {
        await action(new FormData(event.target), submitter ? submitter.dataset.action : undefined, event.target);
        status('');
      } catch (e) {
        status(e.message, true);
      }
    });
  }

  function loggedIn(result) {
    sessionStorage.setItem(TOKEN_KEY, result.token);
    sessionStorage.setItem(ACCOUNT_KEY, result.account);
    showLines(result.lines);
    show('page-account');
    return loadAccount();
  }

  async function loadAccount() {
    const info = await rpc('account_info');
    const dl = $('account-details');
    dl.textContent = '';
    const rows = [
      ['Account', info.account],
      ['E-mail', info.email || '(none)'],
      ['Registered', new Date(info.registered * 1000).toLocaleString()],
      ['Host masks', (info.masks || []).join(', ') || '(any)']
    ];
    for (const [k, v] of rows) {
      const dt = document.createElement('dt'); dt.textContent = k;
      const dd = document.createElement('dd'); dd.textContent = v;
      dl.append(dt, dd);
    }
    const nicks = $('nick-list');
    nicks.textContent = '';
    for (const nick of info.nicks || []) {
      const li = document.createElement('li');
      li.textContent = nick;
      nicks.append(li);
    }
    renderChannels(info.channels || []);
    try {
      const lines = await rpc('command', { service: nickServ, text: 'CERT LIST' });
      $('cert-list').textContent = lines.lines.join('\n');
    } catch (e) {
      $('cert-list').textContent = e.message;
    }
  }

  function renderChannels(channels) {
    const list = $('channel-list');
    list.textContent = '';
    if (!channels.length) {
      const li = document.createElement('li');
      li.textContent = 'You have access in no channel.';
      list.append(li);
    }
    for (const c of channels) {
      const li = document.createElement('li');
      const label = document.createElement('span');
      label.textContent = c.channel + ' (' + c.access + (c.suspended ? ', suspended' : '') + ')';
      const open = document.createElement('button');
      open.type = 'button';
      open.textContent = 'Open';
      open.setAttribute('aria-label', 'Open ' + c.channel);
      open.addEventListener('click', () => openChannel(c.channel));
      li.append(label, open);
      list.append(li);
    }
  }

  async function openChannel(name) {
    currentChannel = name;
    $('channel-panel').hidden = false;
    $('channel-title').textContent = name;
    try {
      const info = await rpc('channel_info', { channel: name });
      $('channel-info').textContent = info.lines.join('\n');
      const users = await rpc('access_list', { channel: name });
      $('channel-users').textContent = users.lines.join('\n');
      status('');
    } catch (e) {
      status(e.message, true);
    }
    $('channel-title').tabIndex = -1;
    $('channel-title').focus();
  }

  function wire() {
    onSubmit('login-form', async (data) => {
      loggedIn(await rpc('login', { account: data.get('account'), password: data.get('password') }));
    });
    onSubmit('register-form', async (data) => {
      const params = { account: data.get('account'), password: data.get('password') };
      if (data.get('email')) params.email = data.get('email');
      const result = await rpc('register', params);
      if (result.token) return loggedIn(result);
      showLines(result.lines);
      $('confirm-account').value = params.account;
    });
    onSubmit('confirm-form', async (data) => {
      const result = await rpc('confirm', { account: data.get('account'), cookie: data.get('cookie') });
      if (result.token) return loggedIn(result);
      showLines(result.lines);
    });
    onSubmit('reset-form', async (data) => {
      const result = await rpc('reset_password', { account: data.get('account'), password: data.get('password') });
      showLines(result.lines);
      $('confirm-account').value = data.get('account');
    });
    onSubmit('pass-form', async (data, _, form) => {
      await command(nickServ, 'PASS ' + data.get('old') + ' ' + data.get('new'));
      form.reset();
    });
    onSubmit('email-form', async (data) => {
      await command(nickServ, 'SET EMAIL ' + data.get('email'));
      await loadAccount();
    });
    onSubmit('set-form', async (data) => {
      await command(nickServ, 'SET ' + data.get('setting') + ' ' + data.get('value'));
    });
    onSubmit('nick-form', async (data) => {
      await command(nickServ, 'UNREGNICK ' + data.get('nick'));
      await loadAccount();
    });
    onSubmit('cert-form', async (data, action) => {
      await command(nickServ, 'CERT ' + (action || 'ADD') + ' ' + data.get('fingerprint'));
      await loadAccount();
    });
    onSubmit('adduser-form', async (data, action) => {
      if (!currentChannel) return;
      const verb = action || 'ADDUSER';
      // Accounts are named with a leading "*" (a bare word is a nick).
      const who = String(data.get('account')).replace(/^\*?/, '*');
      let text = verb + ' ' + currentChannel + ' ' + who;
      if (verb !== 'DELUSER') text += ' ' + data.get('level');
      await command(chanServ, text);
      await openChannel(currentChannel);
    });
    onSubmit('topic-form', async (data) => {
      if (!currentChannel) return;
      await command(chanServ, 'TOPIC ' + currentChannel + ' ' + data.get('topic'));
      await openChannel(currentChannel);
    });
    onSubmit('chanset-form', async (data) => {
      if (!currentChannel) return;
      await command(chanServ, 'SET ' + currentChannel + ' ' + data.get('setting') + ' ' + (data.get('value') || ''));
      await openChannel(currentChannel);
    });
    for (const tab of document.querySelectorAll('.tab')) {
      tab.addEventListener('click', async () => {
        show(tab.dataset.page);
        if (tab.dataset.page === 'page-channels') {
          try {
            renderChannels(await rpc('my_channels'));
          } catch (e) {
            status(e.message, true);
          }
        }
      });
    }
    $('logout').addEventListener('click', async () => {
      try { await rpc('logout'); } catch (e) { /* the session is gone either way */ }
      forget();
      showLines([]);
      status('Logged out.');
    });
  }

  document.addEventListener('DOMContentLoaded', async () => {
    wire();
    if (token()) {
      try {
        show('page-account');
        await loadAccount();
        return;
      } catch (e) {
        forget();
      }
    }
    show('page-welcome');
  });
})();
