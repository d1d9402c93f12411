// Parses one datagram many times with xpl-api's own parser (the code its
// socket handler runs: bytes to text, then parse) and prints parses per second.
// Usage: node xpl_api_parse_bench.js BASE64_DATAGRAM SECONDS
'use strict';

const Xpl = require('xpl-api');

const buffer = Buffer.from(process.argv[2], 'base64');
const seconds = parseFloat(process.argv[3] || '2');
const xpl = new Xpl({ localAddress: '127.0.0.1', broadcastAddress: '127.0.0.1' });
const from = { address: '127.0.0.1', port: 3865 };

let count = 0;
let sink = 0;
const start = process.hrtime.bigint();
const end = start + BigInt(Math.round(seconds * 1e9));
let now = start;
while (now < end) {
  for (let i = 0; i < 1000; i++) {
    const message = xpl._parseXPLMessage(buffer.toString(), from);
    sink += message.bodyName.length;
  }
  count += 1000;
  now = process.hrtime.bigint();
}
const elapsed = Number(now - start) / 1e9;
process.stdout.write(JSON.stringify({ perSecond: count / elapsed, sink: sink }) + '\n');
