// An independent xPL peer for the interoperability test, driven through the
// npm package xpl-api: prints each received message as one JSON line, sends
// the messages given as JSON lines on standard input, ends with its input.
// Usage: node xpl_api_peer.js PORT SOURCE
'use strict';

const Xpl = require('xpl-api');
const readline = require('readline');

const port = parseInt(process.argv[2], 10);
const source = process.argv[3];

const xpl = new Xpl({
  xplSource: source,
  localAddress: '127.0.0.1',
  broadcastAddress: '127.0.0.1',
  xplPort: port,
  hubPingDelaySecond: 60,
});

function print(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

xpl.on('message', (message) => {
  print({
    event: 'message',
    headerName: message.headerName,
    header: message.header,
    bodyName: message.bodyName,
    body: message.body,
  });
});

xpl.on('validationError', (error, text) => {
  print({ event: 'invalid', text: text });
});

xpl.bind((error) => {
  if (error) {
    print({ event: 'error', error: String(error) });
    process.exit(1);
  }
  print({ event: 'ready' });
});

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const m = JSON.parse(line);
  xpl.sendMessage(m.headerName, { hop: 1, source: source, target: m.target }, m.bodyName, m.body,
    (error) => print({ event: 'sent', error: error ? String(error) : null }));
}).on('close', () => {
  xpl.close();
  process.exit(0);
});
