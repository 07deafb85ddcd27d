// HUD. Placeholder body: nothing is drawn yet.
#include "client/client.h"

void draw_hud(const Snapshot* drawn, int w, int h) {
  (void)drawn, (void)w, (void)h;
}
