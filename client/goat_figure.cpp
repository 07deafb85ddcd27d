// Goat figure. Placeholder body: no goat is drawn yet.
#include "client/client.h"

const SDL_FColor GOAT_COLORS[GOAT_SLOTS] = {};

void draw_goat(const Goat* goat, int32_t slot, bool has_bell, float now) {
  (void)goat, (void)slot, (void)has_bell, (void)now;
}
