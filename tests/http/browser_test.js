// Headless Chromium loads the send form from a running relaysvc, fills it
// in, submits it, and the message file appears in the queue. Driven over the
// DevTools protocol with Node's own WebSocket, so no npm package is needed.
//
// Usage: node browser_test.js <path to relaysvc>
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');

// Node 20 has WebSocket behind a flag; later versions have it by default.
if (typeof WebSocket === 'undefined' && !process.execArgv.includes('--experimental-websocket')) {
  const r = require('child_process').spawnSync(process.execPath,
    ['--experimental-websocket', ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(r.status === null ? 1 : r.status);
}

const relaysvc = process.argv[2];
const deadline = Date.now() + 150000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port held for this test by hold_port.py until the test ends: another
// test cannot be given it between choosing and the gateway's bind.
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

async function waitFor(what, fn, ms = 30000) {
  const end = Math.min(Date.now() + ms, deadline);
  while (Date.now() < end) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    await sleep(200);
  }
  throw new Error('timed out waiting for ' + what);
}

function queueFiles(dir) {
  const out = [];
  if (!fs.existsSync(dir)) return out;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...queueFiles(p));
    else if (/\.req$/i.test(e.name)) out.push(p);
  }
  return out;
}

class Cdp {
  constructor(url) { this.ws = new WebSocket(url); this.id = 0; this.pending = new Map(); }
  async open() {
    await new Promise((res, rej) => { this.ws.onopen = res; this.ws.onerror = rej; });
    this.ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        msg.error ? reject(new Error(JSON.stringify(msg.error))) : resolve(msg.result);
      }
    };
  }
  send(method, params = {}, sessionId) {
    const id = ++this.id;
    this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    return new Promise((resolve, reject) => this.pending.set(id, { resolve, reject }));
  }
}

// Starts the gateway on a held port.
async function startGateway(home) {
  const out = home + 'stdout.txt';
  const held = await heldPort();
  const port = held.port;
  fs.writeFileSync(home + 'RELAYCFG.INI',
    `[RELAYCFG]\r\nWebPort=${port}\r\nSeparateUserQueues=No\r\n`);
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

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-browser-')) + '/';
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-chromium-'));
  const { svc, port, exited } = await startGateway(home);
  let chrome;
  try {
    await waitFor('the gateway', async () => (await fetch(`http://127.0.0.1:${port}/`)).ok);
    chrome = spawn('chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'],
      { stdio: 'ignore' });
    const active = path.join(profile, 'DevToolsActivePort');
    const devtools = await waitFor('chromium', async () =>
      fs.existsSync(active) && fs.readFileSync(active, 'utf8').split('\n')[0]);
    const version = await (await fetch(`http://127.0.0.1:${devtools}/json/version`)).json();
    const cdp = new Cdp(version.webSocketDebuggerUrl);
    await cdp.open();
    const { targetId } = await cdp.send('Target.createTarget', { url: `http://127.0.0.1:${port}/` });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const evaluate = async (expression) =>
      (await cdp.send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;
    await waitFor('the send form', () =>
      evaluate("document.readyState === 'complete' && !!document.getElementById('sendform')"));
    await evaluate(`document.getElementById('PhoneNumber').value = '+447700900123, 447700900456';
                    document.getElementById('Text').value = 'From the browser: 5€ & more?';
                    document.getElementById('send').click(); true`);
    const page = await waitFor('the result page', () =>
      evaluate("document.readyState === 'complete' && document.body && " +
               "document.body.innerText.includes('MessageID=') && document.body.innerText"));
    // The answer comes after every file is written: read the queue only now.
    const files = queueFiles(home + 'Q');
    if (files.length !== 2) throw new Error('expected two files (two recipients), got ' + files.length);
    const contents = files.map((f) => fs.readFileSync(f, 'latin1'));
    const utf8 = files.map((f) => fs.readFileSync(f, 'utf8'));
    for (const [i, f] of files.entries()) {
      const id = path.basename(f).replace(/\.req$/i, '');
      if (!page.includes('MessageID=' + id)) throw new Error('result page lacks ' + id + ':\n' + page);
      if (!/\r\nData=From the browser: 5€ & more\?\r\n/.test(utf8[i]))
        throw new Error('unexpected file content:\n' + contents[i]);
    }
    const numbers = contents.map((c) => /PhoneNumber=(\S+)/.exec(c)[1]).sort();
    if (numbers.join(',') !== '+447700900123,447700900456') throw new Error('numbers ' + numbers);
    console.log('browser submission wrote ' + files.map((f) => path.relative(home, f)).join(', '));
    console.log('1 passed, 0 failed');
  } finally {
    if (chrome) chrome.kill('SIGKILL');
    svc.kill('SIGTERM');
    await Promise.race([exited, sleep(15000)]);
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error('FAILED: ' + (e && e.stack || e)); process.exit(1); });
