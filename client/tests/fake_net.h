// A stand-in for the network layer, linked into a test executable in place of
// the real one: nothing connects, no event arrives, and every message handed
// to net_send is recorded so that a test can read its bytes back.
// Include it in exactly one source file of a test executable: it defines the
// four functions that the client calls, so the linker takes no network object
// from the net library.
#pragma once

#include <stdint.h>
#include <string.h>

#include "net/net.h"

struct SentMessage {
  int32_t channel;
  int32_t length;
  uint8_t bytes[64];
};

struct FakeNet {
  SentMessage sent[64];
  int count;      // messages recorded (at most 64 are kept)
  int attempts;   // net_send calls, kept or not
  int connects;
};

inline FakeNet fake_net;

inline void fake_net_reset() { fake_net = FakeNet{}; }

bool net_connect(const char* server_url) {
  (void)server_url;
  fake_net.connects += 1;
  return false;
}

bool net_poll(NetEvent* event) {
  (void)event;
  return false;
}

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
  fake_net.attempts += 1;
  if (fake_net.count < 64 && length >= 0 && length <= 64) {
    SentMessage* m = &fake_net.sent[fake_net.count++];
    m->channel = channel;
    m->length = length;
    memcpy(m->bytes, bytes, (size_t)length);
  }
  return true;
}

void net_disconnect() {}
