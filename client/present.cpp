// Event presentation and effects. Placeholder bodies: nothing is shown yet.
#include "client/client.h"

void present_event(const GameEvent* event) { (void)event; }

void spawn_burst(float x, float y, int count, float speed, float life_span,
                 float size, SDL_FColor colour) {
  (void)x, (void)y, (void)count, (void)speed, (void)life_span, (void)size,
      (void)colour;
}

void add_floating_text(float x, float y, const char* text, SDL_FColor colour) {
  (void)x, (void)y, (void)text, (void)colour;
}

void show_banner(const char* text, double seconds) { (void)text, (void)seconds; }

void request_focus(float x, float y, int32_t priority, double seconds) {
  (void)x, (void)y, (void)priority, (void)seconds;
}
