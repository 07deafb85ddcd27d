// Program entry: SDL runs the main loop and calls the four app callbacks.
#define SDL_MAIN_HANDLED
#include <SDL3/SDL_main.h>

#include "client/client.h"

int app_main(int argc, char* argv[]) {
    return SDL_EnterAppMainCallbacks(argc, argv, app_init, app_iterate, app_event, app_quit);
}

int main(int argc, char* argv[]) { return SDL_RunApp(argc, argv, app_main, nullptr); }
