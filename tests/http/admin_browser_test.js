// Headless Chromium uses the administration site of a running relaysvc that
// has an SMPP connection to the npm fake SMSC: a wrong password is refused,
// the right one logs in through the browser's own authentication prompt, the
// status page shows the running connection, an account is added and deleted
// through the account page's forms, and each page is saved as a screenshot.
// A request from an address outside "AdminIPAddressList" is refused. With
// three messages sent through the fake SMSC, the message search lists them,
// a message's page shows its history, and the status page draws them in its
// traffic chart; each of those pages is saved as a screenshot too.
//
// Usage: node admin_browser_test.js <relaysvc> <fake_smsc.js> <screenshot dir>
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');
const support = require('./browser_support');

if (support.needsWebSocketFlag()) return;

const [relaysvc, fakeSmsc, shots] = process.argv.slice(2);
const deadline = Date.now() + 150000;
const waitFor = support.makeWaitFor(deadline);
const ADMIN = 'admin';
const PASSWORD = 'Browser pass 1';

// The configuration program's scrambled form of a password.
function scramble(clear) {
  const key = Buffer.from('qelvirt');
  let out = '';
  for (const [i, c] of [...Buffer.from(clear)].entries()) {
    const k = key[(i + 2) % 7];
    const x = ((c ^ key[i % 7]) - (((k << 4) | (k >> 4)) & 0xff)) & 0xff;
    out += String.fromCharCode(65 + (x >> 4), 75 + (x & 15));
  }
  return out;
}

function startSmsc(dir) {
  fs.writeFileSync(dir + 'smsc.json', JSON.stringify({}));
  // The fake SMSC runs until its standard input closes.
  const smsc = spawn('node', [fakeSmsc, dir + 'smsc.json'], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    smsc.stdout.on('data', (d) => {
      text += d;
      const m = /LISTENING (\d+)/.exec(text);
      if (m) resolve({ smsc, port: parseInt(m[1], 10) });
    });
    smsc.once('exit', () => reject(new Error('the fake SMSC ended: ' + text)));
  });
}

// A GET from a chosen local address.
function getFrom(localAddress, port, urlPath) {
  return new Promise((resolve, reject) => {
    const auth = 'Basic ' + Buffer.from(`${ADMIN}:${PASSWORD}`).toString('base64');
    const req = http.request({ host: '127.0.0.1', port, path: urlPath, localAddress,
                               headers: { Authorization: auth } }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-admin-browser-')) + '/';
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-chromium-'));
  fs.mkdirSync(shots, { recursive: true });
  const { smsc, port: smscPort } = await startSmsc(home);
  const connection = `SMPP - 127.0.0.1:${smscPort}`;
  let gateway, chrome;
  try {
    gateway = await support.startGateway(relaysvc, home,
      `AdminUser=${ADMIN}\r\nAdminPassword=${scramble(PASSWORD)}\r\n` +
      `AdminIPAddressList=127.0.0.1\r\nModem1=${connection}\r\n`, waitFor);
    const port = gateway.port;
    const base = `http://127.0.0.1:${port}`;

    const outside = await getFrom('127.0.0.2', port, '/ADMIN/STATUS');
    if (outside.status !== 403 || !outside.body.includes('Connection not allowed from 127.0.0.2'))
      throw new Error('an address outside the list was not refused: ' + outside.status);

    let cdp;
    ({ chrome, cdp } = await support.startChromium(profile, waitFor));
    const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
    const evaluate = async (expression) =>
      (await cdp.send('Runtime.evaluate', { expression, returnByValue: true }, sessionId)).result.value;

    // The browser's authentication prompt, answered with `credentials`; a
    // second prompt for the same request means they were refused.
    let credentials = { username: ADMIN, password: 'wrong' };
    const prompted = new Set();
    let refusals = 0;
    cdp.on('Fetch.requestPaused', (p, s) =>
      cdp.send('Fetch.continueRequest', { requestId: p.requestId }, s).catch(() => {}));
    cdp.on('Fetch.authRequired', (p, s) => {
      const again = prompted.has(p.requestId);
      prompted.add(p.requestId);
      if (again) refusals++;
      const response = again ? { response: 'CancelAuth' }
                             : { response: 'ProvideCredentials', ...credentials };
      cdp.send('Fetch.continueWithAuth', { requestId: p.requestId, authChallengeResponse: response }, s)
        .catch(() => {});
    });
    await cdp.send('Fetch.enable', { handleAuthRequests: true }, sessionId);
    await cdp.send('Page.enable', {}, sessionId);

    const open = async (url, what, test) => {
      await cdp.send('Page.navigate', { url }, sessionId);
      return waitFor(what, () => evaluate(`document.readyState === 'complete' && (${test})`));
    };
    const screenshot = async (name) => {
      const { data } = await cdp.send('Page.captureScreenshot',
        { format: 'png', captureBeyondViewport: true }, sessionId);
      fs.writeFileSync(path.join(shots, name + '.png'), Buffer.from(data, 'base64'));
    };

    await open(base + '/ADMIN', 'the refusal', "document.title === 'Authorization failed'");
    if (refusals !== 1) throw new Error('the wrong password was not refused once: ' + refusals);
    await screenshot('admin-wrong-password');

    credentials = { username: ADMIN.toUpperCase(), password: PASSWORD };  // the name's case is ignored
    await open(base + '/ADMIN', 'the index page', "!!document.getElementById('status')");
    await screenshot('admin-index');

    // The status page, once the connection to the fake SMSC is up.
    const statusPage = async () => {
      await open(base + '/ADMIN/STATUS', 'the status page', "!!document.getElementById('connections')");
      return evaluate(`[...document.querySelectorAll('#connections tr.connection')].map(
        (r) => r.querySelector('.name').textContent + '|' + r.querySelector('.state').textContent)`);
    };
    const rows = await waitFor('the connection to be up', async () => {
      const r = await statusPage();
      return r.length === 1 && r[0] === connection + '|OK' && r;
    }, 60000);
    const summary = await evaluate("document.getElementById('smscstatus').textContent");
    if (summary.trim() !== 'All Connections OK') throw new Error('status summary: ' + summary);
    await screenshot('admin-status');

    // Real traffic: three messages through the send interface and the fake SMSC.
    const numbers = ['+447700900201', '+447700900202', '+447700900203'];
    for (const n of numbers) {
      const sent = await getFrom('127.0.0.1', port,
        `/?PhoneNumber=${encodeURIComponent(n)}&Text=browser+traffic`);
      if (sent.status !== 200) throw new Error('send refused: ' + sent.status + ' ' + sent.body);
    }
    const search = '/ADMIN/MESSAGES?PhoneNumber=' + encodeURIComponent('+4477009002*');
    await waitFor('the three messages sent', async () => {
      const r = await getFrom('127.0.0.1', port, search.replace('MESSAGES', 'MESSAGES.JSON'));
      const list = JSON.parse(r.body).messages || [];
      return list.length === 3 && list.every((m) => m.status === 'sent' || m.status === 'delivered');
    });
    await open(base + search, 'the search page', "!!document.getElementById('messages')");
    const found = await evaluate(`[...document.querySelectorAll('#messages tr.message')].map(
      (r) => r.querySelector('.recipient').textContent)`);
    if (JSON.stringify([...found].sort()) !== JSON.stringify(numbers))
      throw new Error('message search found: ' + JSON.stringify(found));
    await screenshot('admin-messages');
    await evaluate("document.querySelector('#messages tr.message td.id a').click(); true");
    const events = await waitFor('the message page', async () => {
      const e = await evaluate(`document.readyState === 'complete' && !!document.getElementById('history') &&
        [...document.querySelectorAll('#history tr.event')].map((r) => r.dataset.event)`);
      return e && e.length >= 2 && e;
    });
    if (events[0] !== 'submitted' || events[1] !== 'sent')
      throw new Error('message history: ' + JSON.stringify(events));
    await screenshot('admin-message');
    await open(base + '/ADMIN/STATUS', 'the status page charts', "!!document.getElementById('traffic')");
    const chart = await evaluate(`(() => {
      const line = document.querySelector(
        'figure[data-span="minutes"][data-connection=""][data-kind="messages"] polyline[data-series="sent"]');
      return { sum: line.dataset.values.split(',').reduce((a, v) => a + Number(v), 0),
               width: line.ownerSVGElement.getBoundingClientRect().width };
    })()`);
    if (chart.sum !== 3 || !(chart.width > 0)) throw new Error('traffic chart: ' + JSON.stringify(chart));
    await screenshot('admin-status-traffic');

    // Add an account through the form; the full name shows as text, not markup.
    await open(base + '/ADMIN/SMSUSERS', 'the account page', "!!document.getElementById('addform')");
    await evaluate(`document.getElementById('Name').value = 'webuser1';
                    document.getElementById('NewPassword').value = 'pw';
                    document.getElementById('FullName').value = '<b>Bold</b> & Co';
                    document.getElementById('EnableSmppLogin').checked = true;
                    document.getElementById('add').click(); true`);
    const accounts = () => evaluate(`[...document.querySelectorAll('#accounts tr.account')].map(
      (r) => [...r.cells].slice(0, 4).map((c) => c.textContent).join('|'))`);
    await waitFor('the added account', async () =>
      (await evaluate("document.getElementById('result').textContent")) === 'OK: Add webuser1');
    const added = await accounts();
    if (added.length !== 1 || added[0] !== 'webuser1|<b>Bold</b> & Co|No|Yes')
      throw new Error('account list after adding: ' + JSON.stringify(added));
    if (await evaluate("!!document.querySelector('#accounts b')"))
      throw new Error('the full name was shown as markup');
    await screenshot('admin-account-added');

    await evaluate(`document.querySelector('#accounts tr.account input.delete').click(); true`);
    await waitFor('the deleted account', async () =>
      (await evaluate("document.getElementById('result').textContent")) === 'OK: Delete webuser1');
    if ((await accounts()).length !== 0) throw new Error('the account is still listed');
    await screenshot('admin-account-deleted');

    console.log('connection ' + rows[0] + '; screenshots in ' + shots);
    console.log('1 passed, 0 failed');
  } finally {
    if (chrome) chrome.kill('SIGKILL');
    if (gateway) {
      gateway.svc.kill('SIGTERM');
      await Promise.race([gateway.exited, support.sleep(15000)]);
    }
    smsc.kill('SIGTERM');
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error('FAILED: ' + (e && e.stack || e)); process.exit(1); });
