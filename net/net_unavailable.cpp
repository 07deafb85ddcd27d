// Stand-in for the networking layer while it is not built yet: every
// connection attempt fails, so the game always plays offline. The real
// WebRTC layer replaces this file.
#include "net/net.h"

bool net_connect(const char* server_url) {
  (void)server_url;
  return false;
}

bool net_poll(NetEvent* event) {
  (void)event;
  return false;
}

bool net_send(int32_t channel, const uint8_t* bytes, int32_t length) {
  (void)channel;
  (void)bytes;
  (void)length;
  return false;
}

void net_disconnect() {}
