'use strict';
// A node-datachannel peer connection that the ICE agent's interop test
// connects to. Only ICE is expected to succeed: the test's side runs no
// DTLS. It reports on standard output, one event a line, and reads the
// test's description from the command line or standard input.
//
//   node ice_peer.js answer <offer, base64>   answers the test's offer
//   node ice_peer.js offer                    offers, then reads "ANSWER <base64>"
//
// Lines printed:
//   "SDP <base64>"   our description
//   "ICE <state>"    each ICE state change
// The process ends on its own after 20 s, or when standard input closes.

const readline = require('readline');
const ndc = require('node-datachannel');

function say(line) {
  process.stdout.write(line + '\n');
}

const mode = process.argv[2];
const pc = new ndc.PeerConnection('ice-peer', { iceServers: [] });
let described = false;
pc.onLocalDescription((sdp) => {
  if (described) return;
  described = true;
  say('SDP ' + Buffer.from(sdp).toString('base64'));
});
pc.onIceStateChange((state) => say('ICE ' + state));

function finish() {
  try {
    pc.close();
  } catch (e) {
    // closing twice is harmless here
  }
  ndc.cleanup();
  process.exit(0);
}

if (mode === 'answer') {
  pc.setRemoteDescription(Buffer.from(process.argv[3], 'base64').toString(), 'offer');
} else if (mode === 'offer') {
  pc.createDataChannel('probe');
} else {
  say('ERROR unknown mode');
  process.exit(2);
}

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  if (line.startsWith('ANSWER ')) {
    pc.setRemoteDescription(Buffer.from(line.slice(7), 'base64').toString(), 'answer');
  }
});
input.on('close', finish);
setTimeout(finish, 20000);
