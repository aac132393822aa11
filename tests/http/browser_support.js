// Shared by the headless Chromium tests: a port held by hold_port.py, a
// gateway started on it, Chromium driven over the DevTools protocol with
// Node's own WebSocket (no npm package needed), and polling.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');

// Node 20 has WebSocket behind a flag; later versions have it by default.
// Returns true when the script was run again with the flag (the caller exits).
function needsWebSocketFlag() {
  if (typeof WebSocket !== 'undefined' || process.execArgv.includes('--experimental-websocket'))
    return false;
  const r = require('child_process').spawnSync(process.execPath,
    ['--experimental-websocket', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
  return true;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeWaitFor(deadline) {
  return async function waitFor(what, fn, ms = 30000) {
    const end = Math.min(Date.now() + ms, deadline);
    while (Date.now() < end) {
      const v = await fn().catch(() => undefined);
      if (v) return v;
      await sleep(200);
    }
    throw new Error('timed out waiting for ' + what);
  };
}

// A port held for this test by hold_port.py until release(): another test
// cannot be given it between choosing and the gateway's bind.
function heldPort() {
  const holder = spawn('python3', [path.join(__dirname, '..', 'support', 'hold_port.py')],
                       { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    holder.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve({ port: parseInt(text, 10), release: () => holder.stdin.end() });
    });
    holder.once('exit', () => reject(new Error('hold_port.py ended without a port')));
  });
}

// Starts relaysvc in `home` with `ini` ([RELAYCFG] lines after WebPort=).
async function startGateway(relaysvc, home, ini, waitFor) {
  const out = home + 'stdout.txt';
  const held = await heldPort();
  const port = held.port;
  fs.writeFileSync(home + 'RELAYCFG.INI', `[RELAYCFG]\r\nWebPort=${port}\r\n` + ini);
  const fd = fs.openSync(out, 'w');
  const svc = spawn(relaysvc, [], { cwd: home, env: { ...process.env, RELAY_HOME: home, RELAY_CONSOLE: 'Yes' },
                                    stdio: ['ignore', fd, fd] });
  fs.closeSync(fd);
  const exited = new Promise((resolve) => svc.once('exit', resolve));
  exited.then(held.release);
  const outcome = await waitFor('the gateway', async () => {
    const text = fs.readFileSync(out, 'latin1');
    if (text.includes(`Web server started on port number ${port}`)) return 'up';
    if (text.includes('from socket bind')) return text;
    return undefined;
  }).catch((e) => e.message);
  if (outcome !== 'up') {
    svc.kill('SIGKILL');
    throw new Error('the gateway did not start on port ' + port + ':\n' + outcome);
  }
  return { svc, port, exited };
}

class Cdp {
  constructor(url) {
    this.ws = new WebSocket(url);
    this.id = 0;
    this.pending = new Map();
    this.listeners = new Map();  // method -> handler(params, sessionId)
  }
  async open() {
    await new Promise((res, rej) => { this.ws.onopen = res; this.ws.onerror = rej; });
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        msg.error ? reject(new Error(JSON.stringify(msg.error))) : resolve(msg.result);
      } else if (msg.method && this.listeners.has(msg.method)) {
        this.listeners.get(msg.method)(msg.params, msg.sessionId);
      }
    };
  }
  on(method, handler) { this.listeners.set(method, handler); }
  send(method, params = {}, sessionId) {
    const id = ++this.id;
    this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
}

// Starts headless Chromium with a fresh profile; returns the process and a
// connected Cdp.
async function startChromium(profile, waitFor) {
  const chrome = spawn('chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: 'ignore' });
  const active = path.join(profile, 'DevToolsActivePort');
  const devtools = await waitFor('chromium', async () =>
    fs.existsSync(active) && fs.readFileSync(active, 'utf8').split('\n')[0]);
  const version = await (await fetch(`http://127.0.0.1:${devtools}/json/version`)).json();
  const cdp = new Cdp(version.webSocketDebuggerUrl);
  await cdp.open();
  return { chrome, cdp };
}

module.exports = { needsWebSocketFlag, sleep, makeWaitFor, heldPort, startGateway, Cdp, startChromium };
