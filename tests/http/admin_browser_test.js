// Headless Chromium uses the administration site of a running relaysvc that
// has an SMPP connection to the npm fake SMSC (which rejects one number) and
// one to a port where nothing listens: a wrong password is refused, the
// right one logs in through the browser's own authentication prompt, an
// account is added through the add form and changed through the edit form
// (its password kept), and the account's messages then show on the status
// page: the release number and uptime, the connections, one message delayed,
// one waiting in the account's queue, and one failed, whose count links to
// the failed-message page. The log files are listed with size and date, the
// MMSC user page, XML and JSON status load, the account is deleted, and each
// page is saved as a screenshot. A request from an address outside
// "AdminIPAddressList" is refused. With three messages sent through the
// fake SMSC, the message search lists them, a message's page shows its
// history, and the status page draws them in its traffic chart.
//
// Usage: node admin_browser_test.js <relaysvc> <fake_smsc.js> <screenshot dir>
'use strict';
const { spawn, execFileSync } = require('child_process');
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

const REJECTED = '447700900666';  // the fake SMSC answers 0x0B (bad destination): fails at once
const HELD = '15550001';          // routed to the connection that never comes up: waits

function startSmsc(dir) {
  fs.writeFileSync(dir + 'smsc.json', JSON.stringify({ reject: { [REJECTED]: 11 } }));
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

// A GET from a chosen local address, as the administrator or `user`.
function getFrom(localAddress, port, urlPath, user = [ADMIN, PASSWORD]) {
  return new Promise((resolve, reject) => {
    const auth = 'Basic ' + Buffer.from(user.join(':')).toString('base64');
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
  const closed = await support.heldPort();  // bound, never listening: connections are refused
  const down = `SMPP - 127.0.0.1:${closed.port}`;
  const release = execFileSync(relaysvc, ['--version'], { encoding: 'utf8' }).trim().split(' ').pop();
  let gateway, chrome;
  try {
    gateway = await support.startGateway(relaysvc, home,
      `AdminUser=${ADMIN}\r\nAdminPassword=${scramble(PASSWORD)}\r\n` +
      `AdminIPAddressList=127.0.0.1\r\nDebug=Yes\r\nWebAuth=Yes\r\nSeparateUserQueues=Yes\r\n` +
      `Modem1=${connection}\r\nModem2=${down}\r\n` +
      `[${connection}]\r\nRoutePrefOnly=Yes\r\nRoute1=4477*\r\n` +
      `[${down}]\r\nRoutePrefOnly=Yes\r\nRoute1=1555*\r\n`, waitFor);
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
      // A document without layout (the XML status) is taken as the viewport shows it.
      const whole = await evaluate('document.documentElement.scrollWidth > 0');
      const { data } = await cdp.send('Page.captureScreenshot',
        { format: 'png', captureBeyondViewport: whole }, sessionId);
      fs.writeFileSync(path.join(shots, name + '.png'), Buffer.from(data, 'base64'));
    };

    await open(base + '/ADMIN', 'the refusal', "document.title === 'Authorization failed'");
    if (refusals !== 1) throw new Error('the wrong password was not refused once: ' + refusals);
    await screenshot('admin-wrong-password');

    credentials = { username: ADMIN.toUpperCase(), password: PASSWORD };  // the name's case is ignored
    await open(base + '/ADMIN', 'the index page', "!!document.getElementById('status')");
    const menu = await evaluate(`[...document.querySelectorAll('ul.menu a')].map((a) => a.pathname)`);
    for (const page of ['/ADMIN/STATUS', '/ADMIN/SMSUSERS', '/ADMIN/USERS', '/ADMIN/FAILED',
                        '/ADMIN/LOGFILES', '/ADMIN/XMLSTATUS', '/ADMIN/status.json'])
      if (!menu.includes(page)) throw new Error('the index page has no link to ' + page);
    await screenshot('admin-index');

    // Add an account through the form; the full name shows as text, not markup.
    await open(base + '/ADMIN/SMSUSERS', 'the account page', "!!document.getElementById('addform')");
    await evaluate(`document.getElementById('Name').value = 'webuser1';
                    document.getElementById('NewPassword').value = 'Web-pw1';
                    document.getElementById('FullName').value = '<b>Bold</b> & Co';
                    document.getElementById('EnableSmppLogin').checked = true;
                    document.getElementById('add').click(); true`);
    const accounts = () => evaluate(`[...document.querySelectorAll('#accounts tr.account')].map(
      (r) => [...r.cells].slice(0, 4).map((c) => c.textContent).join('|'))`);
    const result = () => evaluate("document.getElementById('result').textContent");
    await waitFor('the added account', async () => (await result()) === 'OK: Add webuser1');
    const added = await accounts();
    if (added.length !== 1 || added[0] !== 'webuser1|<b>Bold</b> & Co|No|Yes')
      throw new Error('account list after adding: ' + JSON.stringify(added));
    if (await evaluate("!!document.querySelector('#accounts b')"))
      throw new Error('the full name was shown as markup');
    await screenshot('admin-account-added');

    // Change it through the edit form, which comes filled in (the name as
    // text); the password field stays empty, so the password is kept.
    await evaluate(`document.querySelector('#accounts tr.account a.edit').click(); true`);
    await waitFor('the edit form', () => evaluate(
      "!!document.getElementById('editform') && document.getElementById('EditFullName').value"));
    const filled = await evaluate(`[document.getElementById('EditName').textContent,
      document.getElementById('EditFullName').value, document.getElementById('EditEnableWebLogin').value,
      document.getElementById('EditEnableSmppLogin').value, document.getElementById('EditPassword').value]`);
    if (JSON.stringify(filled) !== JSON.stringify(['webuser1', '<b>Bold</b> & Co', 'No', 'Yes', '']))
      throw new Error('edit form as filled in: ' + JSON.stringify(filled));
    await screenshot('admin-account-edit');
    await evaluate(`document.getElementById('EditFullName').value = 'Web "Sender" <i>One</i>';
                    document.getElementById('EditEnableWebLogin').value = 'Yes';
                    document.getElementById('save').click(); true`);
    await waitFor('the changed account', async () => (await result()) === 'OK: Modify webuser1');
    const changed = await accounts();
    if (changed.length !== 1 || changed[0] !== 'webuser1|Web "Sender" <i>One</i>|Yes|Yes')
      throw new Error('account list after editing: ' + JSON.stringify(changed));
    if (await evaluate("!!document.querySelector('#accounts i, #editform i')"))
      throw new Error('the changed full name was shown as markup');
    await screenshot('admin-account-changed');

    // Messages of the account (web login on now, the password as it was):
    // one failed by the SMSC, one routed to the connection that is down, one
    // delayed to the last minute of 2099.
    const send = async (query) => {
      const r = await getFrom('127.0.0.1', port, '/?' + query, ['webuser1', 'Web-pw1']);
      if (r.status !== 200 || !r.body.includes('MessageID='))
        throw new Error(`sending ${query}: ${r.status} ${r.body}`);
    };
    await send(`PhoneNumber=${REJECTED}&Text=fails`);
    await send(`PhoneNumber=${HELD}&Text=waits`);
    await send('PhoneNumber=447700900123&Text=later&DelayUntil=2099-12-31%2023:59');

    // The status page, once the failed message has its error copy.
    const statusPage = async () => {
      await open(base + '/ADMIN/STATUS', 'the status page', "!!document.getElementById('connections')");
      return evaluate(`({
        connections: [...document.querySelectorAll('#connections tr.connection')].map(
          (r) => r.querySelector('.name').textContent + '|' + r.querySelector('.state').textContent.slice(0, 5)),
        failed: document.getElementById('failedlink').textContent,
        delayed: document.getElementById('delayedq').textContent,
        next: document.getElementById('delayednext').textContent,
        accounts: [...document.querySelectorAll('#accountqueues tr.accountqueue')].map(
          (r) => [...r.cells].map((c) => c.textContent).join('|')),
        release: document.getElementById('release').textContent,
        uptime: document.getElementById('uptime').textContent,
        failedCounter: document.querySelector('#failedcounter a').getAttribute('href'),
      })`);
    };
    const status = await waitFor('the failed message and both connection states', async () => {
      const st = await statusPage();
      return st.failed === '1' && st.connections.join() === `${connection}|OK,${down}|ERROR` && st;
    }, 60000);
    if (status.release !== release) throw new Error(`release ${status.release}, not ${release}`);
    if (!/^(\d+ days?, )?\d\d:\d\d:\d\d$/.test(status.uptime)) throw new Error('uptime ' + status.uptime);
    if (status.delayed !== '1' || status.next !== 'next due 2099-12-31 23:59')
      throw new Error(`delayed queue: ${status.delayed} ${status.next}`);
    if (JSON.stringify(status.accounts) !== JSON.stringify(['webuser1|1|0']))
      throw new Error('account queues: ' + JSON.stringify(status.accounts));
    if (status.failedCounter !== '/ADMIN/FAILED') throw new Error('failed counter link ' + status.failedCounter);
    const summary = await evaluate("document.getElementById('smscstatus').textContent");
    if (!summary.startsWith(down + ' : ')) throw new Error('status summary: ' + summary);
    await screenshot('admin-status');

    // The failed count leads to the failed message, and that to its file.
    await evaluate("document.getElementById('failedlink').click(); true");
    const failedRows = await waitFor('the failed-message page', () => evaluate(
      `document.title === 'Failed Messages' && [...document.querySelectorAll('#failed tr.failed')].map(
        (r) => [...r.cells].slice(1, 5).map((c) => c.textContent).join('|'))`));
    if (failedRows.length !== 1 || !/^webuser1\/[0-9A-F]+\.ERR\|447700900666\|\|webuser1$/i.test(failedRows[0]))
      throw new Error('failed messages: ' + JSON.stringify(failedRows));
    await screenshot('admin-failed');
    await evaluate("document.querySelector('#failed td.file a').click(); true");
    await waitFor('the failed message file', () => evaluate(
      `document.contentType === 'text/plain' && document.body.textContent.includes('PhoneNumber=${REJECTED}')`));
    await screenshot('admin-failed-file');

    // Real traffic: three messages through the send interface and the fake SMSC
    // (the only ones it accepts, so the chart's sent points add up to 3).
    const numbers = ['447700900201', '447700900202', '447700900203'];
    for (const n of numbers) await send(`PhoneNumber=${n}&Text=browser+traffic`);
    const search = '/ADMIN/MESSAGES?PhoneNumber=' + encodeURIComponent('4477009002*');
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

    // Log files with size and date.
    await open(base + '/ADMIN/LOGFILES', 'the log file page', "!!document.getElementById('logfiles')");
    const debugLog = await evaluate(`[...document.querySelectorAll('#logfiles tr.logfile')].map(
      (r) => [...r.cells].map((c) => c.textContent).join('|')).find((t) => t.startsWith('SMSDEBUG.LOG|'))`);
    if (!/^SMSDEBUG\.LOG\|[0-9.]+ (bytes|KiB|MiB)\|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(debugLog || ''))
      throw new Error('debug log row: ' + debugLog);
    await screenshot('admin-logfiles');

    await open(base + '/ADMIN/USERS', 'the MMSC user page',
      "document.body.textContent.includes('MMSC users are not available')");
    await screenshot('admin-mmsc-users');
    await open(base + '/ADMIN/XMLSTATUS', 'the XML status',
      `document.contentType === 'application/xml' &&
       document.getElementsByTagName('KelSMSStatus').length === 1 &&
       document.getElementsByTagName('SMSCStatus').length === 2`);
    await screenshot('admin-xmlstatus');
    await open(base + '/ADMIN/status.json', 'the JSON status',
      `JSON.parse(document.body.textContent).connections.length === 2`);
    await screenshot('admin-status-json');

    await open(base + '/ADMIN/SMSUSERS', 'the account page', "!!document.getElementById('addform')");
    await evaluate(`document.querySelector('#accounts tr.account input.delete').click(); true`);
    await waitFor('the deleted account', async () => (await result()) === 'OK: Delete webuser1');
    if ((await accounts()).length !== 0) throw new Error('the account is still listed');
    await screenshot('admin-account-deleted');

    const rows = status.connections;
    console.log('connection ' + rows[0] + '; screenshots in ' + shots);
    console.log('1 passed, 0 failed');
  } finally {
    if (chrome) chrome.kill('SIGKILL');
    if (gateway) {
      gateway.svc.kill('SIGTERM');
      await Promise.race([gateway.exited, support.sleep(15000)]);
    }
    smsc.kill('SIGTERM');
    closed.release();
    fs.rmSync(profile, { recursive: true, force: true });
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error('FAILED: ' + (e && e.stack || e)); process.exit(1); });
