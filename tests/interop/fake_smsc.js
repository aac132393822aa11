// A fake SMSC for the interop tests, built on the npm package "smpp" (the
// peer nobody here wrote): it decodes what the gateway's SMPP library sends
// and answers it the way a test asks.
//
//   node fake_smsc.js <config.json>
//
// Config (all keys optional):
//   host, port            where to listen (default 127.0.0.1, any free port)
//   tls: {cert, key}      speak TLS with these PEM files
//   record                file that gets one JSON line per PDU received
//   bind_status           command_status of bind responses (default 0)
//   submit_status         command_status of submit_sm/data_sm responses
//   reject: {addr: st}    destination_addr -> command_status (overrides)
//   status_sequence       command_status of the first submit_sm/data_sm
//                         responses in turn (overrides reject and
//                         submit_status while it lasts)
//   response_delay_ms     answer requests this much later ("slow SMSC")
//   silent                never answer submit_sm/data_sm
//   drop: "after_bind" | "on_submit"
//                         close the connection after answering the bind, or
//                         when a submit_sm/data_sm arrives (unanswered)
//   hold_batches          hold submit_sm/data_sm answers until this many are
//                         held (or 300 ms have passed), then send them in
//                         reverse order
//   actions: {n: what}    for the n-th submit_sm/data_sm received (counted
//                         from 1 over all sessions): "nack" answers it with a
//                         generic_nack, "unknown" answers it and then sends a
//                         submit_sm_resp with a sequence number never used,
//                         "drop" closes the connection with every held or
//                         delayed answer unsent
//   enquire_link_after_bind_ms  send an enquire_link this long after a bind
//   deliver_after_bind_ms       send a deliver_sm this long after a bind
//
// Each submit_sm/data_sm record carries "in_flight": the submits of its
// session not yet answered, itself included. Every answer that accepts a
// message is recorded too, as command "accepted" with the destination and
// the message id given.
//
// Prints "LISTENING <port>" on stdout once it accepts connections; ends when
// its standard input closes or on SIGTERM.
'use strict';

const fs = require('fs');
const smpp = require('smpp');

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
let nextMessageId = 1;

// The raw octets of every PDU, kept beside the decoded one.
smpp.PDU.fromStream = function(stream, commandLength) {
  const body = stream.read(commandLength - 4);
  if (!body) return false;
  const lengthOctets = Buffer.alloc(4);
  lengthOctets.writeUInt32BE(commandLength, 0);
  const raw = Buffer.concat([lengthOctets, body]);
  const pdu = new smpp.PDU(raw);
  Object.defineProperty(pdu, 'raw', {value: raw, enumerable: false});
  return pdu;
};

const record = require('./pdu_record').recorder(config.record);

function later(fn) {
  const delay = config.response_delay_ms || 0;
  if (delay > 0) setTimeout(fn, delay); else fn();
}

let sequenceIndex = 0;

function statusFor(pdu) {
  const sequence = config.status_sequence || [];
  if (sequenceIndex < sequence.length) return sequence[sequenceIndex++];
  const reject = config.reject || {};
  if (Object.prototype.hasOwnProperty.call(reject, pdu.destination_addr)) {
    return reject[pdu.destination_addr];
  }
  return config.submit_status || 0;
}

function onBind(session, pdu) {
  const status = config.bind_status || 0;
  later(() => {
    session.send(pdu.response(status ? {command_status: status} : {system_id: 'FakeSMSC'}));
    if (status) return;
    if (config.drop === 'after_bind') {
      setTimeout(() => session.destroy(), 20);
      return;
    }
    if (config.enquire_link_after_bind_ms !== undefined) {
      setTimeout(() => session.enquire_link(), config.enquire_link_after_bind_ms);
    }
    if (config.deliver_after_bind_ms !== undefined) {
      setTimeout(() => session.deliver_sm({
        source_addr: '447700900999', source_addr_ton: 1, source_addr_npi: 1,
        destination_addr: '12345', short_message: 'inbound',
      }), config.deliver_after_bind_ms);
    }
  });
}

let submitsSeen = 0;
const kUnusedSequence = 0x7FFFFF00;
const kHoldFlushMs = 300;

function answer(session, pdu, action) {
  session.outstanding--;
  if (session.destroyed) return;
  if (action === 'nack') {
    session.send(new smpp.PDU('generic_nack',
        {sequence_number: pdu.sequence_number, command_status: smpp.ESME_RSYSERR}));
    return;
  }
  const status = statusFor(pdu);
  const id = status ? '' : 'FAKE' + String(nextMessageId++).padStart(6, '0');
  if (!status) {
    record({command: 'accepted', command_id: 0, command_status: 0,
            sequence_number: pdu.sequence_number, destination_addr: pdu.destination_addr,
            message_id: id});
  }
  session.send(pdu.response(status ? {command_status: status} : {message_id: id}));
  if (action === 'unknown') {
    session.send(new smpp.PDU(pdu.command + '_resp',
        {sequence_number: kUnusedSequence, message_id: 'STRAY'}));
  }
}

function releaseHeld(session) {
  const held = session.held.reverse();
  session.held = [];
  clearTimeout(session.holdTimer);
  session.holdTimer = null;
  for (const [pdu, action] of held) answer(session, pdu, action);
}

function onSubmit(session, pdu) {
  const action = (config.actions || {})[String(++submitsSeen)];
  if (config.drop === 'on_submit' || action === 'drop') {
    session.destroyed = true;
    session.destroy();
    return;
  }
  if (config.silent) return;
  if (config.hold_batches) {
    session.held.push([pdu, action]);
    if (session.held.length >= config.hold_batches) {
      releaseHeld(session);
    } else if (!session.holdTimer) {
      session.holdTimer = setTimeout(() => releaseHeld(session), kHoldFlushMs);
    }
    return;
  }
  later(() => answer(session, pdu, action));
}

const handlers = {
  bind_transmitter: onBind,
  bind_receiver: onBind,
  bind_transceiver: onBind,
  submit_sm: onSubmit,
  data_sm: onSubmit,
  enquire_link: (session, pdu) => later(() => session.send(pdu.response())),
  unbind: (session, pdu) => {
    session.send(pdu.response());
    setTimeout(() => session.close(), 20);
  },
};

function onSession(session) {
  session.outstanding = 0;
  session.held = [];
  session.on('pdu', (pdu) => {
    if (pdu.command === 'submit_sm' || pdu.command === 'data_sm') {
      record(pdu, {in_flight: ++session.outstanding});
    } else {
      record(pdu);
    }
    const handle = handlers[pdu.command];
    if (handle) {
      handle(session, pdu);
    } else if (!pdu.isResponse()) {
      session.send(pdu.response({command_status: smpp.ESME_RINVCMDID}));
    }
  });
  session.on('error', (e) => process.stderr.write('fake_smsc: ' + e.message + '\n'));
  session.on('close', () => { session.destroyed = true; });
}

const options = {};
if (config.tls) {
  options.cert = fs.readFileSync(config.tls.cert);
  options.key = fs.readFileSync(config.tls.key);
}
const server = smpp.createServer(options, onSession);
server.on('tlsClientError', (e) => process.stderr.write('fake_smsc: TLS ' + e.message + '\n'));
server.listen(config.port || 0, config.host || '127.0.0.1', () => {
  process.stdout.write('LISTENING ' + server.address().port + '\n');
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
process.on('SIGTERM', () => process.exit(0));
