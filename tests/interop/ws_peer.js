'use strict';
// A WebSocket peer built on the npm `ws` package, for the data-channel
// library's interop tests. It reports on standard output, one event a line.
//
//   node ws_peer.js server                  plain server on 127.0.0.1
//   node ws_peer.js tls-server CERT KEY     the same over https
//   node ws_peer.js client URL              drives a client session, then exits
//   node ws_peer.js rtt-pair COUNT          ws client <-> ws server round trips
//
// Servers print "PORT <n>" once listening. Their sockets echo binary
// messages and obey text commands:
//   "echo:<text>"      send <text> back as text
//   "text:<n>"         send a text message of n characters
//   "fragment:<n>"     send n bytes as one binary message in three frames
//   "ping:<payload>"   ping the client; report "pong <payload>" when answered
//   "close:<code>"     close the socket with that code
//   "exit"             end the process at once, without closing anything
// and report "closed <code>" when a client goes away.

const fs = require('fs');
const https = require('https');
const { WebSocket, WebSocketServer } = require('ws');

function say(line) {
  process.stdout.write(line + '\n');
}

function pattern(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 13 + 7) & 0xff;
  return bytes;
}

function serve(wss) {
  wss.on('connection', (socket) => {
    say('connection');
    socket.on('message', (data, isBinary) => {
      if (isBinary) {
        socket.send(data, { binary: true });
        return;
      }
      const text = data.toString();
      const colon = text.indexOf(':');
      const command = colon < 0 ? text : text.slice(0, colon);
      const argument = colon < 0 ? '' : text.slice(colon + 1);
      if (command === 'echo') {
        socket.send(argument, { binary: false });
      } else if (command === 'text') {
        socket.send('t'.repeat(Number(argument)), { binary: false });
      } else if (command === 'fragment') {
        const whole = pattern(Number(argument));
        const third = Math.floor(whole.length / 3);
        socket.send(whole.subarray(0, third), { binary: true, fin: false });
        socket.send(whole.subarray(third, 2 * third), { binary: true, fin: false });
        socket.send(whole.subarray(2 * third), { binary: true, fin: true });
      } else if (command === 'ping') {
        socket.ping(Buffer.from(argument));
      } else if (command === 'close') {
        socket.close(Number(argument), 'bye');
      } else if (command === 'exit') {
        process.exit(0);
      } else {
        say('unknown ' + text);
      }
    });
    socket.on('pong', (payload) => say('pong ' + payload.toString()));
    socket.on('close', (code) => say('closed ' + code));
    socket.on('error', (error) => say('socket-error ' + error.message));
  });
}

function runServer() {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, maxPayload: 1 << 20 });
  wss.on('listening', () => say('PORT ' + wss.address().port));
  serve(wss);
}

function runTlsServer(certFile, keyFile) {
  const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) });
  server.on('tlsClientError', (error) => say('tls-error ' + error.code));
  const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });
  serve(wss);
  server.listen(0, '127.0.0.1', () => say('PORT ' + server.address().port));
}

// The client's session against a server that echoes every message.
function runClient(url) {
  const socket = new WebSocket(url, { perMessageDeflate: false, maxPayload: 1 << 20 });
  const expected = [];
  let step = 0;
  const fail = (why) => {
    say('FAIL ' + why);
    process.exit(1);
  };
  const timer = setTimeout(() => fail('timed out at step ' + step), 20000);

  const sendChecked = (data, isBinary) => {
    expected.push({ data: Buffer.from(data), isBinary });
    socket.send(data, { binary: isBinary });
  };

  socket.on('open', () => {
    say('open');
    sendChecked('hello', false);
    sendChecked('', false);
    sendChecked('h\u00e9llo \ud83d\udc10', false);
    sendChecked(Buffer.alloc(0), true);
    sendChecked(pattern(1), true);
    sendChecked(pattern(125), true);
    sendChecked(pattern(126), true);
    sendChecked(pattern(65536), true);
    sendChecked(pattern(262144), true);
    sendChecked('x'.repeat(262144), false);
    // One message in three frames.
    const whole = pattern(1000);
    expected.push({ data: whole, isBinary: true });
    socket.send(whole.subarray(0, 300), { binary: true, fin: false });
    socket.send(whole.subarray(300, 600), { binary: true, fin: false });
    socket.send(whole.subarray(600), { binary: true, fin: true });
    socket.ping(Buffer.from('are you there'));
  });
  // The pong may come before, between or after the echoes.
  let ponged = false;
  const finishWhenDone = () => {
    if (ponged && step === expected.length) socket.close(1000, 'done');
  };
  socket.on('pong', (payload) => {
    if (payload.toString() !== 'are you there') fail('pong payload ' + payload.toString());
    ponged = true;
    finishWhenDone();
  });
  socket.on('message', (data, isBinary) => {
    const want = expected[step];
    if (!want) fail('unexpected message at step ' + step);
    if (want.isBinary !== isBinary || !want.data.equals(Buffer.from(data)))
      fail('echo mismatch at step ' + step + ' (' + data.length + ' bytes)');
    step++;
    finishWhenDone();
  });
  socket.on('close', (code) => {
    clearTimeout(timer);
    if (step !== expected.length || !ponged) fail('closed with code ' + code + ' at step ' + step);
    if (code !== 1000) fail('close code ' + code);
    say('OK');
    process.exit(0);
  });
  socket.on('error', (error) => fail('error ' + error.message));
}

// Round trips of a 64-byte binary message between a ws client and a ws
// server in this process; prints the median in microseconds.
function runRttPair(count) {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('connection', (socket) => socket.on('message', (data) => socket.send(data, { binary: true })));
  wss.on('listening', () => {
    const socket = new WebSocket('ws://127.0.0.1:' + wss.address().port + '/', { perMessageDeflate: false });
    const payload = pattern(64);
    const samples = [];
    let started = 0n;
    const next = () => {
      started = process.hrtime.bigint();
      socket.send(payload, { binary: true });
    };
    socket.on('open', () => next());
    socket.on('message', () => {
      samples.push(Number(process.hrtime.bigint() - started) / 1000);
      if (samples.length < count) {
        next();
        return;
      }
      samples.sort((a, b) => a - b);
      say('MEDIAN_US ' + samples[Math.floor(samples.length / 2)].toFixed(2));
      process.exit(0);
    });
  });
}

const mode = process.argv[2];
if (mode === 'server') runServer();
else if (mode === 'tls-server') runTlsServer(process.argv[3], process.argv[4]);
else if (mode === 'client') runClient(process.argv[3]);
else if (mode === 'rtt-pair') runRttPair(Number(process.argv[3] || 2000));
else {
  say('usage: ws_peer.js server | tls-server CERT KEY | client URL | rtt-pair COUNT');
  process.exit(2);
}
