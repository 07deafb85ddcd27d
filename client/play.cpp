// Play flow and device events. Placeholder bodies: only the quit event is
// handled (SDL also turns SIGINT and SIGTERM into it).
#include "client/client.h"

SDL_AppResult app_event(void* appstate, SDL_Event* event) {
  (void)appstate;
  if (event->type == SDL_EVENT_QUIT) return SDL_APP_SUCCESS;
  return SDL_APP_CONTINUE;
}

void start_play() {}

void leave_play(const char* banner_text) { (void)banner_text; }
