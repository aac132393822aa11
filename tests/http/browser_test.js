// Headless Chromium loads the send form from a running relaysvc, fills it
// in, submits it, and the message file appears in the queue. Driven over the
// DevTools protocol with Node's own WebSocket, so no npm package is needed.
//
// Usage: node browser_test.js <path to relaysvc>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const support = require('./browser_support');

if (support.needsWebSocketFlag()) return;

const relaysvc = process.argv[2];
const deadline = Date.now() + 150000;
const sleep = support.sleep;
const waitFor = support.makeWaitFor(deadline);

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

async function main() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-browser-')) + '/';
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kel-chromium-'));
  const { svc, port, exited } =
    await support.startGateway(relaysvc, home, 'SeparateUserQueues=No\r\n', waitFor);
  let chrome;
  try {
    await waitFor('the gateway', async () => (await fetch(`http://127.0.0.1:${port}/`)).ok);
    let cdp;
    ({ chrome, cdp } = await support.startChromium(profile, waitFor));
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
