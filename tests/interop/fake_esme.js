// An SMPP client (ESME) for the interop tests of the library's server side,
// built on the npm package "smpp" (the peer nobody here wrote): it logs in,
// submits messages, takes the deliver_sm it is sent, keeps the link alive
// and logs out, recording every PDU it receives.
//
//   node fake_esme.js <config.json>
//
// Config:
//   host, port         the server to connect to (host default 127.0.0.1)
//   tls: {ca}          speak TLS, trusting the server certificate in this
//                      PEM file
//   bind               "bind_transceiver" (default), "bind_transmitter" ...
//   system_id, password
//   record             file that gets one JSON line per PDU received
//   submits            [{destination_addr, short_message or message_payload,
//                        data_coding?, registered_delivery?,
//                        short_message_hex?, esm_class?}], sent one after
//                        the other
//   steps              [{command, params, id_from?, short_message_hex?,
//                        wait_file?, until_state?}], sent after the submits,
//                        one after the other: `command` (submit_sm,
//                        submit_multi, query_sm, cancel_sm, replace_sm) with
//                        `params`; id_from: the message_id of the answer to
//                        step n goes into params.message_id; wait_file: the
//                        step waits until this file exists; until_state: a
//                        query_sm is repeated (every 200 ms) until its
//                        message_state is this. Each answer is recorded
//                        with command "step", "step": n and "answer": its
//                        command
//   deliveries         deliver_sm to wait for (answered with status 0)
//   enquire_links      enquire_link from the server to wait for
//   timeout_ms         give up after this long (default 20000)
//
// After the bind response: the submits, then waiting for the deliveries and
// the server's enquire_links (all answered), then one enquire_link of its
// own, then unbind. Prints "DONE" on stdout and exits 0 once the unbind is
// answered; exits 3 when the bind is refused (after recording it), 2 on
// time-out or link loss.
'use strict';

const fs = require('fs');
const smpp = require('smpp');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

const record = require('./pdu_record').recorder(config.record);

function fail(why) {
  process.stderr.write('fake_esme: ' + why + '\n');
  process.exit(2);
}

setTimeout(() => fail('timed out'), config.timeout_ms || 20000);

const options = {
  host: config.host || '127.0.0.1',
  port: config.port
};
if (config.tls) {
  options.tls = true;
  options.ca = fs.readFileSync(config.tls.ca);
  // The test certificate names the loopback address in its subject only.
  options.checkServerIdentity = () => undefined;
}
const session = smpp.connect(options);
let deliveries = 0;
let enquireLinks = 0;
let submitsDone = false;
let closing = false;

session.on('error', (e) => fail(e.message));
session.on('close', () => {
  if (!closing) fail('link closed by the server');
});
session.on('pdu', (pdu) => {
  record(pdu);
  if (pdu.command === 'deliver_sm') {
    deliveries++;
    session.send(pdu.response());
    maybeFinish();
  } else if (pdu.command === 'enquire_link') {
    enquireLinks++;
    session.send(pdu.response());
    maybeFinish();
  }
});

function maybeFinish() {
  if (!submitsDone || closing) return;
  if (deliveries < (config.deliveries || 0)) return;
  if (enquireLinks < (config.enquire_links || 0)) return;
  closing = true;
  session.enquire_link(() => {
    session.unbind(() => {
      process.stdout.write('DONE\n');
      session.destroy();
      process.exit(0);
    });
  });
}

const stepAnswers = [];

function stepFrom(index) {
  const steps = config.steps || [];
  if (index >= steps.length) {
    submitsDone = true;
    maybeFinish();
    return;
  }
  const step = steps[index];
  if (step.wait_file && !fs.existsSync(step.wait_file)) {
    setTimeout(() => stepFrom(index), 100);
    return;
  }
  const params = Object.assign({}, step.params || {});
  if (step.id_from !== undefined) params.message_id = stepAnswers[step.id_from].message_id;
  if (step.short_message_hex !== undefined)
    params.short_message = Buffer.from(step.short_message_hex, 'hex');
  session[step.command](params, (pdu) => {
    if (step.until_state !== undefined && pdu.message_state !== step.until_state) {
      setTimeout(() => stepFrom(index), 200);
      return;
    }
    stepAnswers[index] = pdu;
    record(pdu, {command: 'step', step: index, answer: pdu.command});
    stepFrom(index + 1);
  });
}

function submitFrom(index) {
  const submits = config.submits || [];
  if (index >= submits.length) {
    stepFrom(0);
    return;
  }
  const submit = Object.assign({}, submits[index]);
  if (submit.short_message_hex !== undefined) {
    submit.short_message = Buffer.from(submit.short_message_hex, 'hex');
    delete submit.short_message_hex;
  }
  session.submit_sm(
      Object.assign({source_addr: '447700900001', source_addr_ton: 1, source_addr_npi: 1}, submit),
      () => submitFrom(index + 1));
}

session.on(config.tls ? 'secureConnect' : 'connect', () => {
  const bind = config.bind || 'bind_transceiver';
  session[bind](
      {system_id: config.system_id, password: config.password, interface_version: 0x34}, (pdu) => {
        if (pdu.command_status !== 0) {
          closing = true;
          session.destroy();
          process.exit(3);
        }
        submitFrom(0);
      });
});
