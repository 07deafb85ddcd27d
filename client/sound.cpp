// Sound. Placeholder bodies: no device is opened and nothing plays yet.
#include "client/client.h"

bool audio_init() { return false; }

void play_sound(uint32_t sound, float gain, float pitch) {
  (void)sound, (void)gain, (void)pitch;
}

void audio_shutdown() {}
