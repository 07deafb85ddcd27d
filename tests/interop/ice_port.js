'use strict';
// The shared UDP port of a node-datachannel server, claimed before the
// server says it is ready: a peer connection that never links gathers on it
// at once, which binds the port, and holds it for the life of the process
// (libdatachannel keeps a shared port's socket while a connection uses it).
// So no other process can take the port between the test's pick and the
// first client. When another process holds it already, the server prints
// "ICE_PORT_TAKEN <port>" and exits, and the test starts it again on a
// fresh port.
const ndc = require('node-datachannel');

const holders = []; // kept referenced for the life of the process

function claimIcePort(port, bindAddress) {
  const config = { iceServers: [], enableIceUdpMux: true, portRangeBegin: port, portRangeEnd: port };
  if (bindAddress) config.bindAddress = bindAddress;
  const pc = new ndc.PeerConnection('ice-port-holder', config);
  try {
    pc.createDataChannel('hold');
  } catch (e) {
    pc.close();
    process.stdout.write('ICE_PORT_TAKEN ' + port + '\n');
    process.exit(3);
  }
  holders.push(pc);
}

module.exports = { claimIcePort };
