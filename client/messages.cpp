// Game messages. Placeholder bodies: messages are neither read nor sent yet.
#include "client/client.h"

void handle_message(const uint8_t* bytes, int length) { (void)bytes, (void)length; }

void send_hello() {}

void send_join() {}

void send_leave() {}

void send_input() {}
