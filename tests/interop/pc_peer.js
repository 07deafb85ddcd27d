'use strict';
// A node-datachannel peer that speaks the game's signaling texts over a
// WebSocket from the `ws` package, for the data-channel library's peer
// connection interop tests. It reports on standard output, one event a line.
//
//   node pc_peer.js server ICE_PORT [tamper|via RELAY_PORT|long]
//       A signaling server on 127.0.0.1 (prints "PORT <n>"). Every client's
//       "offer\n" gets a peer connection on the one shared UDP port ICE_PORT;
//       its data channels echo every message. With "tamper" the fingerprint
//       in our answer is replaced by a wrong one. With "via" its one
//       candidate is 127.0.0.1 RELAY_PORT and the client's are ignored, so
//       that everything goes through a relay there (it learns the relay's
//       address from the checks it forwards). With "via" or "long" it lives
//       for 3 minutes instead of 30 s. "ICE_PORT_TAKEN <port>" instead of
//       "PORT" when another process holds ICE_PORT (ice_port.js).
//   node pc_peer.js client URL [close|wait|stay|idle SECONDS]
//       Connects to URL, offers "reliable" and "fast" (unordered, no
//       retransmissions), sends messages of several sizes on "reliable" and
//       one on "fast" once both are open, checks the echoes and exits. With
//       "close" it then closes both channels, with "wait" it waits for the
//       other side to close them; either way it closes the connection and
//       exits half a second after both have closed. With "stay" it keeps the
//       link after "DONE" instead, sending 30 messages a second on "fast" as
//       a game client would, until it is killed. With "idle" it sends
//       nothing for SECONDS after "DONE", then one message on "reliable"
//       ("AFTER ok" once its echo is back), and keeps the link until killed.
//   node pc_peer.js stream URL
//       Connects to URL with the game's two channels and, once both are
//       open, sends a numbered text ("0", "1", ...) on "reliable" 30 times a
//       second until it is killed, expecting the other side to echo each in
//       order.
//   node pc_peer.js clients URL COUNT
//       COUNT clients connect to URL at once, each offering "reliable" and
//       "fast" as the game does, close their signaling sockets as soon as
//       their connections are up, and hold their links until standard input
//       closes.
//   node pc_peer.js timed URL COUNT sequential|parallel
//       COUNT clients as in "clients", one after another or all at once,
//       each timed from the moment it opens its signaling socket until both
//       of its channels are open ("OPEN <index> <ms>"). One after another,
//       each closes its connection once open before the next starts; all at
//       once, they close together once every one is open, and "ALL <ms>"
//       gives the time from the first start to the last open. Then exits.
//
// Signaling texts: "offer\n<sdp>", "answer\n<sdp>", "candidate <mid>\n<line>",
// "ping" answered with "pong". Only 127.0.0.1 candidates are passed on, so
// everything stays on loopback.
//
// Lines printed:
//   "STATE <state>"                     peer connection state changes
//   "FINGERPRINT <algorithm> <value>"   the remote's, once connected
//   "CHANNEL <label> <stream id>"       a channel opened (either side's)
//   "ECHO <index> <size> ok|bad"        client: one reliable echo checked
//   "FAST ok"                           client: the fast echo came back
//   "DONE"                              client: every check has passed
//   "CLOSED <label>"                    client: a channel closed
//   "OPEN <index>"                      clients: both channels of one are open
//   "SENT <count>"                      stream: after every 30th message sent
//   "ECHOED <count>"                    stream: after every 30th echo in order
//   "ECHO bad <got> <wanted>"           stream: an echo out of order
//   "ERROR <text>"

const ndc = require('node-datachannel');
const { WebSocket, WebSocketServer } = require('ws');
const { claimIcePort } = require('./ice_port');

function say(line) {
  process.stdout.write(line + '\n');
}

const FAKE_FINGERPRINT =
  'sha-256 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF';

function pattern(size, seed) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + seed + (i >> 8)) & 0xff;
  return bytes;
}

// Wires one peer connection's signaling to one WebSocket.
function signal(pc, socket, tamper, via) {
  pc.onLocalDescription((sdp, type) => {
    let text = sdp;
    if (tamper) text = text.replace(/a=fingerprint:[^\r\n]*/, 'a=fingerprint:' + FAKE_FINGERPRINT);
    socket.send(type + '\n' + text);
  });
  let named = false;
  pc.onLocalCandidate((candidate, mid) => {
    if (via) {
      // The relay's address, once, whatever addresses were gathered: the
      // machine's own loopback is not always among them.
      if (!named) socket.send('candidate ' + (mid || '0') + '\na=candidate:1 1 UDP 2122317823 127.0.0.1 ' + via.relayPort + ' typ host');
      named = true;
    } else if (candidate.includes(' 127.0.0.1 ')) {
      socket.send('candidate ' + (mid || '0') + '\n' + candidate);
    }
  });
  pc.onStateChange((state) => {
    say('STATE ' + state);
    if (state === 'connected') {
      const fp = pc.remoteFingerprint();
      say('FINGERPRINT ' + fp.algorithm + ' ' + fp.value);
    }
  });
}

function onSignalingText(pc, socket, text, via) {
  if (text === 'ping') {
    socket.send('pong');
    return;
  }
  const newline = text.indexOf('\n');
  if (newline < 0) return;
  const body = text.slice(newline + 1);
  if (text.startsWith('answer\n')) {
    pc.setRemoteDescription(body, 'answer');
  } else if (text.startsWith('candidate ')) {
    const words = text.slice(10, newline).trim().split(/\s+/);
    if (body.length > 0 && !via) pc.addRemoteCandidate(body, words[0] || '0');
  }
}

function serve(icePort, tamper, via) {
  claimIcePort(icePort);
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('listening', () => say('PORT ' + wss.address().port));
  wss.on('connection', (socket) => {
    let pc = null;
    socket.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString();
      if (text.startsWith('offer\n')) {
        if (pc) return;
        pc = new ndc.PeerConnection('server', {
          iceServers: [],
          enableIceUdpMux: true,
          portRangeBegin: icePort,
          portRangeEnd: icePort,
        });
        signal(pc, socket, tamper, via);
        pc.onDataChannel((dc) => {
          say('CHANNEL ' + dc.getLabel() + ' ' + dc.getId());
          dc.onMessage((msg) => {
            if (typeof msg === 'string') dc.sendMessage(msg);
            else dc.sendMessageBinary(Buffer.from(msg));
          });
        });
        pc.setRemoteDescription(text.slice(6), 'offer');
        return;
      }
      if (pc) onSignalingText(pc, socket, text, via);
      else if (text === 'ping') socket.send('pong');
    });
    socket.on('close', () => {
      if (pc) pc.close();
      pc = null;
    });
  });
}

function connect(url, ending, idleSeconds) {
  const socket = new WebSocket(url);
  const pc = new ndc.PeerConnection('client', { iceServers: [] });
  signal(pc, socket, false);
  socket.on('message', (data, isBinary) => {
    if (!isBinary) onSignalingText(pc, socket, data.toString());
  });
  socket.on('error', (err) => say('ERROR signaling ' + err.message));

  const sizes = [0, 1, 1172, 65536, 262144];
  const expected = sizes.map((size, i) => pattern(size, i));
  expected.push('hello');
  let echoed = 0;
  let fastDone = false;
  let failed = false;
  let opened = 0;
  let afterIdle = false;

  const leave = () => {
    pc.close();
    socket.close();
    ndc.cleanup();
    process.exit(0);
  };
  let closed = 0;
  const onClosed = (dc, label) => () => {
    say('CLOSED ' + label);
    if (++closed === 2 && ending) setTimeout(leave, 500);
  };
  const finishIfDone = () => {
    if (echoed === expected.length && fastDone && !failed) {
      say('DONE');
      if (ending === 'close') {
        reliable.close();
        fast.close();
      } else if (ending === 'stay') {
        const input = pattern(30, 1);
        setInterval(() => fast.sendMessageBinary(input), 33);
      } else if (ending === 'idle') {
        setTimeout(() => {
          afterIdle = true;
          reliable.sendMessage('after idle');
        }, idleSeconds * 1000);
      } else if (ending !== 'wait') {
        setTimeout(leave, 200);
      }
    }
  };

  // As the game does: channels (and with them the offer) once the
  // signaling socket is open.
  let reliable = null;
  let fast = null;
  const onOpen = (dc) => () => {
    say('CHANNEL ' + dc.getLabel() + ' ' + dc.getId());
    opened++;
    if (opened !== 2) return;
    for (const message of expected) {
      if (typeof message === 'string') reliable.sendMessage(message);
      else reliable.sendMessageBinary(message);
    }
  };
  // "fast" may lose a message, most of all right behind a burst on the
  // other stream: it goes out once the reliable echoes are back, and again
  // every 100 ms until one echo returns.
  const sendFast = () => {
    if (fastDone) return;
    fast.sendMessageBinary(pattern(100, 99));
    setTimeout(sendFast, 100);
  };
  const onReliableMessage = (msg) => {
    if (afterIdle) {
      say('AFTER ' + (msg === 'after idle' ? 'ok' : 'bad'));
      return;
    }
    const want = expected[echoed];
    let ok;
    let size;
    if (typeof want === 'string') {
      ok = typeof msg === 'string' && msg === want;
      size = want.length;
    } else {
      const got = typeof msg === 'string' ? null : Buffer.from(msg);
      ok = got !== null && got.equals(want);
      size = want.length;
    }
    say('ECHO ' + echoed + ' ' + size + ' ' + (ok ? 'ok' : 'bad'));
    if (!ok) failed = true;
    echoed++;
    if (echoed === expected.length) sendFast();
    finishIfDone();
  };
  const onFastMessage = (msg) => {
    const ok = typeof msg !== 'string' && Buffer.from(msg).equals(pattern(100, 99));
    if (fastDone) return;
    say('FAST ' + (ok ? 'ok' : 'bad'));
    if (!ok) failed = true;
    fastDone = true;
    finishIfDone();
  };
  socket.on('open', () => {
    reliable = pc.createDataChannel('reliable');
    fast = pc.createDataChannel('fast', { unordered: true, maxRetransmits: 0 });
    reliable.onOpen(onOpen(reliable));
    fast.onOpen(onOpen(fast));
    reliable.onMessage(onReliableMessage);
    fast.onMessage(onFastMessage);
    reliable.onClosed(onClosed(reliable, 'reliable'));
    fast.onClosed(onClosed(fast, 'fast'));
  });
}

// A client with the game's two channels, opened once its signaling socket
// is; bothOpen() runs once both channels are open. Its objects go into links.
function openGameClient(url, name, index, links, bothOpen) {
  const socket = new WebSocket(url);
  const pc = new ndc.PeerConnection(name + index, { iceServers: [] });
  links.push({ pc, socket });
  signal(pc, socket, false);
  socket.on('message', (data, isBinary) => {
    if (!isBinary) onSignalingText(pc, socket, data.toString());
  });
  socket.on('error', (err) => say('ERROR signaling ' + index + ' ' + err.message));
  let opened = 0;
  const onOpen = () => {
    if (++opened === 2) bothOpen();
  };
  socket.on('open', () => {
    const reliable = pc.createDataChannel('reliable');
    const fast = pc.createDataChannel('fast', { unordered: true, maxRetransmits: 0 });
    reliable.onOpen(onOpen);
    fast.onOpen(onOpen);
    links.push({ reliable, fast });
  });
  return { pc, socket };
}

// One of many clients: reports once both of its channels are open and
// keeps its link as it is.
function connectAndHold(url, index, links) {
  const { pc, socket } = openGameClient(url, 'client', index, links, () => say('OPEN ' + index));
  // Signaling has done its work once the connection is up: closed then, as
  // many clients do, while the channels may still be opening at the server.
  pc.onStateChange((state) => {
    if (state === 'connected') socket.close();
  });
}

function stream(url) {
  const links = [];
  let sent = 0;
  let echoed = 0;
  const client = openGameClient(url, 'stream', 0, links, () => {
    const { reliable } = links[1];
    reliable.onMessage((msg) => {
      if (msg !== String(echoed)) {
        say('ECHO bad ' + msg + ' ' + echoed);
        return;
      }
      if (++echoed % 30 === 0) say('ECHOED ' + echoed);
    });
    setInterval(() => {
      reliable.sendMessage(String(sent));
      if (++sent % 30 === 0) say('SENT ' + sent);
    }, 33);
  });
  return client;
}

function connectMany(url, count) {
  const links = [];
  for (let i = 0; i < count; i++) connectAndHold(url, i, links);
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}

// One timed client; done() once both of its channels are open.
function connectTimed(url, index, links, done) {
  const started = performance.now();
  const client = openGameClient(url, 'timed', index, links, () => {
    say('OPEN ' + index + ' ' + (performance.now() - started).toFixed(1));
    done(client);
  });
}

function connectTimedMany(url, count, sequential) {
  const links = [];
  const leave = () => {
    ndc.cleanup();
    process.exit(0);
  };
  const close = (link) => {
    link.pc.close();
    link.socket.close();
  };
  if (sequential) {
    const next = (index) => {
      if (index === count) return setTimeout(leave, 200);
      connectTimed(url, index, links, (link) => {
        close(link);
        setTimeout(() => next(index + 1), 20);
      });
    };
    next(0);
    return;
  }
  const started = performance.now();
  const open = [];
  for (let i = 0; i < count; i++) {
    connectTimed(url, i, links, (link) => {
      open.push(link);
      if (open.length !== count) return;
      say('ALL ' + (performance.now() - started).toFixed(1));
      open.forEach(close);
      setTimeout(leave, 500);
    });
  }
}

const mode = process.argv[2];
if (mode === 'server') {
  const via = process.argv[4] === 'via' ? { relayPort: Number(process.argv[5]) } : null;
  serve(Number(process.argv[3]), process.argv[4] === 'tamper', via);
} else if (mode === 'client') {
  connect(process.argv[3], process.argv[4], Number(process.argv[5] || 0));
} else if (mode === 'stream') {
  stream(process.argv[3]);
} else if (mode === 'clients') {
  connectMany(process.argv[3], Number(process.argv[4]));
} else if (mode === 'timed') {
  connectTimedMany(process.argv[3], Number(process.argv[4]), process.argv[5] === 'sequential');
} else {
  say('ERROR unknown mode');
  process.exit(2);
}
// Never outlive a test that lost track of us (200 timed connects one after
// another take longer on a loaded machine; an idle link is kept for its
// SECONDS and a long server's for 3 minutes).
let lifetime = 30000;
if (mode === 'timed' || mode === 'stream') lifetime = 120000;
if (mode === 'server' && (process.argv[4] === 'via' || process.argv[4] === 'long')) lifetime = 180000;
if (mode === 'client' && process.argv[4] === 'idle') lifetime = 60000 + Number(process.argv[5]) * 1000;
setTimeout(() => {
  say('ERROR timeout');
  process.exit(3);
}, lifetime).unref();
