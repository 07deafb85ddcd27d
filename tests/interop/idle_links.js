'use strict';
// Idle node-datachannel links for the idle-cost tool (rtc/bench/rtc_idle_cost):
// libdatachannel's side of the comparison, built the way the tool builds
// ours. This process is the server: every peer connection shares one UDP
// port. The clients run in a second copy of this script, so that the two
// sides' costs can be read apart; the signaling texts travel between the
// two over node's IPC channel. Both sides bind 127.0.0.1, so that they
// gather and use loopback candidates only.
//
//   node idle_links.js ICE_PORT COUNT
//
// "ICE_PORT_TAKEN <port>" and an exit when another process holds ICE_PORT
// (ice_port.js).
//
// Once all COUNT links have both channels ("reliable" and "fast", as the
// game opens them) open on both sides it prints "READY <server pid> <clients
// pid>" and then sends nothing. Lines on standard input:
//   "MARK"    takes process.cpuUsage() in both processes
//   "REPORT"  prints "CPUUSAGE <server|clients> <user µs> <system µs>", the
//             use since MARK
// When standard input closes, both processes close their links and exit.

const ndc = require('node-datachannel');
const { fork } = require('child_process');
const { claimIcePort } = require('./ice_port');

function say(line) {
  process.stdout.write(line + '\n');
}

function serve(icePort, count) {
  claimIcePort(icePort, '127.0.0.1');
  const child = fork(__filename, ['clients', String(count)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const links = [];
  let ready = 0;
  let mark = process.cpuUsage();
  const link = (index) => {
    if (links[index]) return links[index];
    const pc = new ndc.PeerConnection('server' + index, {
      iceServers: [],
      bindAddress: '127.0.0.1',
      enableIceUdpMux: true,
      portRangeBegin: icePort,
      portRangeEnd: icePort,
    });
    const entry = { pc, channels: [] };
    links[index] = entry;
    pc.onLocalDescription((sdp, type) => child.send({ index, type, sdp }));
    pc.onLocalCandidate((candidate, mid) => {
      if (candidate.includes(' 127.0.0.1 ')) child.send({ index, candidate, mid });
    });
    let opened = 0;
    pc.onDataChannel((dc) => {
      entry.channels.push(dc);
      // A channel the remote opened is open when it is announced.
      if (++opened === 2) linkReady();
    });
    return entry;
  };
  let clientsReady = 0;
  const linkReady = () => {
    ready++;
    if (ready === count && clientsReady === count) say('READY ' + process.pid + ' ' + child.pid);
  };
  child.on('message', (m) => {
    if (m.ready !== undefined) {
      clientsReady = m.ready;
      if (ready === count && clientsReady === count) say('READY ' + process.pid + ' ' + child.pid);
      return;
    }
    if (m.usage) {
      say('CPUUSAGE clients ' + m.usage.user + ' ' + m.usage.system);
      return;
    }
    const entry = link(m.index);
    if (m.type) entry.pc.setRemoteDescription(m.sdp, m.type);
    else entry.pc.addRemoteCandidate(m.candidate, m.mid || '0');
  });
  let input = '';
  process.stdin.on('data', (data) => {
    input += data.toString();
    let newline;
    while ((newline = input.indexOf('\n')) >= 0) {
      const line = input.slice(0, newline).trim();
      input = input.slice(newline + 1);
      if (line === 'MARK') {
        mark = process.cpuUsage();
        child.send({ mark: true });
      } else if (line === 'REPORT') {
        const used = process.cpuUsage(mark);
        say('CPUUSAGE server ' + used.user + ' ' + used.system);
        child.send({ report: true });
      }
    }
  });
  process.stdin.on('end', () => {
    child.kill('SIGTERM');
    for (const entry of links) if (entry) entry.pc.close();
    ndc.cleanup();
    process.exit(0);
  });
}

function clients(count) {
  const links = [];
  let ready = 0;
  let mark = process.cpuUsage();
  process.on('message', (m) => {
    if (m.mark) {
      mark = process.cpuUsage();
      return;
    }
    if (m.report) {
      process.send({ usage: process.cpuUsage(mark) });
      return;
    }
    const pc = links[m.index];
    if (m.type) pc.setRemoteDescription(m.sdp, m.type);
    else pc.addRemoteCandidate(m.candidate, m.mid || '0');
  });
  for (let index = 0; index < count; index++) {
    const pc = new ndc.PeerConnection('client' + index, { iceServers: [], bindAddress: '127.0.0.1' });
    links.push(pc);
    pc.onLocalDescription((sdp, type) => process.send({ index, type, sdp }));
    pc.onLocalCandidate((candidate, mid) => {
      if (candidate.includes(' 127.0.0.1 ')) process.send({ index, candidate, mid });
    });
    let opened = 0;
    const onOpen = () => {
      if (++opened === 2) process.send({ ready: ++ready });
    };
    const reliable = pc.createDataChannel('reliable');
    const fast = pc.createDataChannel('fast', { unordered: true, maxRetransmits: 0 });
    reliable.onOpen(onOpen);
    fast.onOpen(onOpen);
    links[index].channels = [reliable, fast];
  }
  const leave = () => {
    for (const pc of links) pc.close();
    ndc.cleanup();
    process.exit(0);
  };
  process.on('SIGTERM', leave);
  process.on('disconnect', leave);
}

if (process.argv[2] === 'clients') {
  clients(Number(process.argv[3]));
} else {
  const icePort = Number(process.argv[2]);
  const count = Number(process.argv[3]);
  if (!(icePort > 0) || !(count > 0)) {
    say('ERROR usage: node idle_links.js ICE_PORT COUNT');
    process.exit(2);
  }
  serve(icePort, count);
}
