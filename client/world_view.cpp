// World view. Placeholder body: nothing is drawn yet and no human is counted.
#include "client/client.h"

int32_t draw_scene(float dt) {
  (void)dt;
  return 0;
}
