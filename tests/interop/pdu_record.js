// Records PDUs as JSON lines for the tests to read: command, status,
// sequence number, receive time, the raw octets when known, and every other
// field made plain (buffers as upper-case hex, dates as ISO text).
'use strict';

const fs = require('fs');

function plain(value) {
  if (Buffer.isBuffer(value)) return value.toString('hex').toUpperCase();
  if (value instanceof Date) return value.toISOString();
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object') {
    const out = {};
    for (const key of Object.keys(value)) out[key] = plain(value[key]);
    return out;
  }
  return value;
}

const kHeaderKeys = ['command', 'command_id', 'command_length', 'command_status',
                     'sequence_number', 'raw'];

// A function that appends one record per PDU to `file` (nothing when empty);
// the keys of `extra` are added to the record as they are.
function recorder(file) {
  return function record(pdu, extra) {
    if (!file) return;
    const fields = {};
    for (const key of Object.keys(pdu)) {
      if (!kHeaderKeys.includes(key)) fields[key] = plain(pdu[key]);
    }
    const line = {
      command: pdu.command,
      command_id: pdu.command_id,
      command_status: pdu.command_status,
      sequence_number: pdu.sequence_number,
      at_ms: Date.now(),
      raw: pdu.raw ? pdu.raw.toString('hex').toUpperCase() : '',
      fields: fields,
    };
    Object.assign(line, extra || {});
    fs.appendFileSync(file, JSON.stringify(line) + '\n');
  };
}

module.exports = {plain, recorder};
