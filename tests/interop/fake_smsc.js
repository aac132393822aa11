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
//   deliveries            PDUs to send on every receiving bind (receiver or
//                         transceiver), 20 ms apart, starting 100 ms after
//                         the bind: {command: "deliver_sm" | "data_sm",
//                         fields...}; a field "x_hex" gives field x as
//                         octets, "tlvs_hex": {tag: hex} adds raw TLVs,
//                         "raw_hex" sends those octets as they stand
//   receipts: {form: "esm" | "tlv", before: bool}
//                         for every accepted submit_sm, a delivery receipt
//                         on the receiving session: "esm" as the usual
//                         receipt text with esm_class 4, "tlv" with
//                         receipted_message_id and message_state and no
//                         text; "before": sent before the submit_sm_resp,
//                         else "delay_ms" after it (default 50) on the
//                         receiving session of that moment; "cross": true
//                         sends it on a receiving session other than the
//                         one the submit came on (the latest other one
//                         bound), waiting until there is one; "stat":
//                         {addr: word} gives the "esm" receipt of a
//                         destination that stat word (default DELIVRD)
//   stream: {count, interval_ms}
//                         deliver_sm "msg-<n>" for n = 1..count, one every
//                         interval_ms, across reconnects; one not
//                         acknowledged with status 0 is sent again; each
//                         answer is recorded as "stream_ack" with n as its
//                         sequence_number
//   drop_receiver_after_ms      close a receiving session this long after
//                               its bind (once)
//
// PDUs the SMSC sends are recorded too, as "sent:<command>" with the
// sequence number, and their answers as they come.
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

// ---- What the SMSC sends ---------------------------------------------------------

let receiving = null;  // the latest session bound as receiver or transceiver
const receivers = [];  // every open receiving session, latest last
let dropped = false;

function octetsOf(spec) {
  const fields = {};
  for (const key of Object.keys(spec)) {
    if (key === 'command' || key === 'tlvs_hex') continue;
    if (key.endsWith('_hex')) fields[key.slice(0, -4)] = Buffer.from(spec[key], 'hex');
    else fields[key] = spec[key];
  }
  return fields;
}

// Raw TLVs appended to an encoded PDU (the package knows only named ones).
function withRawTlvs(pdu, tlvs) {
  if (!tlvs) return pdu;
  const extra = [];
  for (const tag of Object.keys(tlvs)) {
    const value = Buffer.from(tlvs[tag], 'hex');
    const head = Buffer.alloc(4);
    head.writeUInt16BE(parseInt(tag, 16), 0);
    head.writeUInt16BE(value.length, 2);
    extra.push(head, value);
  }
  const toBuffer = pdu.toBuffer.bind(pdu);
  pdu.toBuffer = function() {
    const whole = Buffer.concat([toBuffer()].concat(extra));
    whole.writeUInt32BE(whole.length, 0);
    return whole;
  };
  return pdu;
}

function sendPdu(session, command, fields, tlvs, onAnswer) {
  const pdu = withRawTlvs(new smpp.PDU(command, fields), tlvs);
  const sent = session.send(pdu, (resp) => { if (onAnswer) onAnswer(resp); });
  if (sent === false) return false;
  record(Object.assign({}, pdu, {command: 'sent:' + command}));
  return true;
}

// A spec with "raw_hex" is written as it stands (a damaged PDU).
function sendDeliveries(session) {
  (config.deliveries || []).forEach((spec, i) => {
    setTimeout(() => {
      if (spec.raw_hex) session.socket.write(Buffer.from(spec.raw_hex, 'hex'));
      else sendPdu(session, spec.command || 'deliver_sm', octetsOf(spec), spec.tlvs_hex);
    }, 100 + 20 * i);
  });
}

function pad(n) { return String(n).padStart(2, '0'); }
function receiptDate(d) {
  return pad(d.getFullYear() % 100) + pad(d.getMonth() + 1) + pad(d.getDate()) +
         pad(d.getHours()) + pad(d.getMinutes());
}

// The latest open receiving session other than `except`.
function otherReceiver(except) {
  for (let i = receivers.length - 1; i >= 0; --i) {
    if (receivers[i] !== except && !receivers[i].closed) return receivers[i];
  }
  return null;
}

function sendReceipt(submit, id, from) {
  const r = config.receipts;
  const session = r.cross ? otherReceiver(from) : receiving;
  if (!session) {
    if (r.cross) setTimeout(() => sendReceipt(submit, id, from), 200);
    return;
  }
  const fields = {
    source_addr: submit.destination_addr, source_addr_ton: 1, source_addr_npi: 1,
    destination_addr: submit.source_addr, esm_class: 4,
  };
  let tlvs;
  if (r.form === 'tlv') {
    fields.short_message = Buffer.alloc(0);
    tlvs = {'001E': Buffer.from(id + '\0').toString('hex'), '0427': '02'};
  } else {
    const now = receiptDate(new Date());
    const stat = (r.stat && r.stat[submit.destination_addr]) || 'DELIVRD';
    const err = stat === 'DELIVRD' ? '000' : '00B';
    fields.short_message = Buffer.from('id:' + id + ' sub:001 dlvrd:001 submit date:' + now +
                                       ' done date:' + now + ' stat:' + stat + ' err:' + err +
                                       ' text:');
  }
  sendPdu(session, 'deliver_sm', fields, tlvs);
}

const stream = {next: 1, pending: []};

// Sends the next stream message; one the gateway refused, or left
// unanswered when its session closed, is sent again later.
function streamOne(session) {
  const s = config.stream;
  if (!s || session !== receiving || session.closed) return;
  const n = stream.pending.length ? stream.pending.shift() : stream.next++;
  if (n > s.count) return;
  session.inflight = session.inflight || new Set();
  const ok = sendPdu(session, 'deliver_sm', {
    source_addr: '447700900777', source_addr_ton: 1, source_addr_npi: 1,
    destination_addr: '12345', short_message: Buffer.from('msg-' + n),
  }, null, (resp) => {
    session.inflight.delete(n);
    record({command: 'stream_ack', command_status: resp.command_status, sequence_number: n});
    if (resp.command_status !== 0) stream.pending.push(n);
  });
  if (!ok) {
    stream.pending.unshift(n);
    return;
  }
  session.inflight.add(n);
  setTimeout(() => streamOne(session), s.interval_ms || 1);
}

function onReceivingBind(session) {
  receiving = session;
  receivers.push(session);
  session.on('close', () => {
    session.closed = true;
    receivers.splice(receivers.indexOf(session), 1);
    if (receiving === session) receiving = null;
    for (const n of session.inflight || []) stream.pending.push(n);
    session.inflight = new Set();
  });
  sendDeliveries(session);
  if (config.stream) setTimeout(() => streamOne(session), 100);
  if (config.drop_receiver_after_ms !== undefined && !dropped) {
    dropped = true;
    setTimeout(() => session.destroy(), config.drop_receiver_after_ms);
  }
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
    if (pdu.command !== 'bind_transmitter') onReceivingBind(session);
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
  const fixed = pdu.fixedStatus !== undefined;
  const status = fixed ? pdu.fixedStatus : statusFor(pdu);
  const id = fixed ? pdu.fixedId : status ? '' : 'FAKE' + String(nextMessageId++).padStart(6, '0');
  if (!status) {
    record({command: 'accepted', command_id: 0, command_status: 0,
            sequence_number: pdu.sequence_number, destination_addr: pdu.destination_addr,
            message_id: id});
  }
  session.send(pdu.response(status ? {command_status: status} : {message_id: id}));
  if (config.receipts && !config.receipts.before && !status && pdu.command === 'submit_sm') {
    setTimeout(() => sendReceipt(pdu, id, session), config.receipts.delay_ms || 50);
  }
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
  if (config.receipts && config.receipts.before && pdu.command === 'submit_sm') {
    // The receipt goes out at once, ahead of the (possibly delayed) answer.
    pdu.fixedStatus = statusFor(pdu);
    pdu.fixedId = pdu.fixedStatus ? '' : 'FAKE' + String(nextMessageId++).padStart(6, '0');
    if (!pdu.fixedStatus) sendReceipt(pdu, pdu.fixedId, session);
  }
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
