// Screens. Placeholder body: nothing is drawn yet.
#include "client/client.h"

void draw_screens(int32_t humans) { (void)humans; }
