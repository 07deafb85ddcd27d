// Gamepads. Placeholder bodies: no pad is ever opened yet.
#include "client/client.h"

bool on_gamepad_event(const SDL_Event* event, GamepadEventResult* result) {
  (void)event;
  SDL_zerop(result);
  return false;
}

bool gamepad_move(float* x, float* y) {
  *x = 0.0f;
  *y = 0.0f;
  return false;
}

void gamepad_rumble(uint32_t duration_ms, float low, float high) {
  (void)duration_ms, (void)low, (void)high;
}

bool gamepad_is_open() { return false; }

bool gamepad_button_held(int32_t which) {
  (void)which;
  return false;
}

const char* hook_button_label(int32_t which) {
  (void)which;
  return "A";
}

void format_gamepad_overlay(char* buffer, int size) {
  if (size > 0) buffer[0] = '\0';
}
