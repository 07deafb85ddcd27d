// Scene drawing. Placeholder body: no world is drawn yet.
#include "client/client.h"

int32_t scene_draw(const Snapshot* drawn, float dt) {
  (void)drawn, (void)dt;
  return 0;
}
