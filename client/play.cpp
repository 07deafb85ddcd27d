// Play flow and device events: the SDL event callback keeps the device state
// that input sampling reads, and starts or leaves play.
#include <math.h>

#include "client/client.h"

// Compared with the sum of the x and y distances in pixels, after scaling by window density: a
// move of 2 right and 2 down sums to 4 and counts, while 1 and 1 sums to 2 and is ignored.
static const float MOUSE_MOVE_MIN_PX = 3.0f;  // smaller movements are hand tremor
// SDL gives finger x normalized from 0 to 1 across the window, so below this the finger lands in
// the left half, which holds the movement stick.
static const float TOUCH_LEFT_HALF = 0.5f;

// A pending join does not count: own_slot stays negative until the server or the local match gives
// a slot.
static bool in_match() { return client.play.own_slot >= 0; }

// The window's pixel density; tests run without a window and use 1.
static float pixel_density() {
    if (client.window == nullptr) return 1.0f;
    float density = SDL_GetWindowPixelDensity(client.window);
    // SDL reports a failed query as 0. The static flag logs it once, so a failing query is not
    // logged again on every mouse motion event.
    if (density <= 0.0f) {
        static bool reported = false;
        if (!reported) SDL_Log("SDL_GetWindowPixelDensity: %s", SDL_GetError());
        reported = true;
        return 1.0f;
    }
    return density;
}

static void toggle_fullscreen() {
    // Reads the current state and asks for the opposite. On failure the window stays as it was and
    // the error is only logged.
    bool fullscreen = (SDL_GetWindowFlags(client.window) & SDL_WINDOW_FULLSCREEN) != 0;
    if (!SDL_SetWindowFullscreen(client.window, !fullscreen)) {
        SDL_Log("SDL_SetWindowFullscreen: %s", SDL_GetError());
    }
}

static void on_gamepad_result(const SDL_Event* event, const GamepadEventResult* result) {
    if (result->activity) {
        client.input_mode = INPUT_GAMEPAD;
        client.last_input_time = client.frame.now;
    }
    if (result->message[0] != '\0') show_banner(result->message, 2.5);
    // Any button press outside a match only starts play, so that press's hook or help action is
    // not also applied.
    if (event->type == SDL_EVENT_GAMEPAD_BUTTON_DOWN && !in_match()) {
        start_play();
        return;
    }
    // Sets the one-tick latch that sample_hook reads, so a press released before the next sample
    // still hooks once.
    if (result->action == PAD_ACTION_HOOK) client.hook_pressed = 1;
    if (result->action == PAD_ACTION_HELP) client.play.help_shown = !client.play.help_shown;
}

static void on_key_down(const SDL_KeyboardEvent* key) {
    client.last_input_time = client.frame.now;  // a held key keeps the player from idling out
    // Auto-repeats stop here, so holding H or Escape does not toggle help on and off or leave
    // play.
    if (key->repeat) return;
    client.input_mode = INPUT_KEYBOARD_MOUSE;
    SDL_Scancode code = key->scancode;
    bool alt = (key->mod & SDL_KMOD_ALT) != 0;
    // These keys act in every state. Outside a match the same press then also reaches start_play
    // below.
    if (code == SDL_SCANCODE_F3) client.pad_overlay = !client.pad_overlay;
    if (code == SDL_SCANCODE_F11 || (code == SDL_SCANCODE_RETURN && alt)) toggle_fullscreen();
    if (!in_match()) {
        start_play();
        return;
    }
    switch (code) {
    case SDL_SCANCODE_F1:
    case SDL_SCANCODE_H: client.play.help_shown = !client.play.help_shown; break;
    // The first Escape closes help; only an Escape with help closed leaves play.
    case SDL_SCANCODE_ESCAPE:
        if (client.play.help_shown) {
            client.play.help_shown = 0;
        } else {
            leave_play(nullptr);
        }
        break;
    case SDL_SCANCODE_SPACE:
    case SDL_SCANCODE_J:
    case SDL_SCANCODE_LSHIFT:
    // Holding these keys is read from the keyboard state by hook_key_held. The latch catches a tap
    // that falls between two samples.
    case SDL_SCANCODE_RSHIFT: client.hook_pressed = 1; break;
    default: break;
    }
}

static void on_mouse_motion(const SDL_MouseMotionEvent* motion) {
    float density = pixel_density();
    SDL_FPoint p = {motion->x * density, motion->y * density};
    float moved = fabsf(p.x - client.mouse_px.x) + fabsf(p.y - client.mouse_px.y);
    // Only deliberate moves inside a match switch to mouse aim. raw_aim follows the mouse for
    // MOUSE_AIM_SECONDS after mouse_aim_time.
    if (in_match() && moved > MOUSE_MOVE_MIN_PX) {
        client.input_mode = INPUT_KEYBOARD_MOUSE;
        client.mouse_aim_time = client.frame.now;
        client.last_input_time = client.frame.now;
    }
    // Stored on every motion, so each move is measured from the latest position rather than from
    // the last one that counted.
    client.mouse_px = p;
}

static void on_mouse_button_down() {
    client.last_input_time = client.frame.now;
    if (!in_match()) {
        start_play();
        return;
    }
    // mouse_held keeps the hook going while the button is down. hook_pressed covers a click
    // shorter than a tick.
    client.mouse_held = 1;
    client.hook_pressed = 1;
    client.input_mode = INPUT_KEYBOARD_MOUSE;
    client.mouse_aim_time = client.frame.now;
}

static void on_finger_down(const SDL_TouchFingerEvent* finger) {
    client.input_mode = INPUT_TOUCH;
    client.last_input_time = client.frame.now;
    if (!in_match()) {
        start_play();
        return;
    }
    // The first left-half finger becomes the stick. Its position starts at the origin, so it gives
    // zero deflection until it moves past the dead zone. A left-half finger while the stick is
    // held falls through to the hook. A finger that finds both roles taken is ignored.
    if (finger->x < TOUCH_LEFT_HALF && !client.stick_down) {
        client.stick_finger = finger->fingerID;
        client.stick_origin = SDL_FPoint{finger->x, finger->y};
        client.stick_pos = client.stick_origin;
        client.stick_down = 1;
    } else if (!client.hook_finger_down) {
        client.hook_finger = finger->fingerID;
        client.hook_finger_down = 1;
        client.hook_pressed = 1;
    }
}

static void on_finger_up(const SDL_TouchFingerEvent* finger) {
    // Each role is released only by its own finger, so lifting the hook finger leaves the stick
    // held.
    if (client.stick_down && finger->fingerID == client.stick_finger) client.stick_down = 0;
    if (client.hook_finger_down && finger->fingerID == client.hook_finger) {
        client.hook_finger_down = 0;
    }
}

static void on_finger_motion(const SDL_TouchFingerEvent* finger) {
    client.last_input_time = client.frame.now;
    // Only the stick finger's motion is tracked, but any finger motion above counts as activity.
    if (client.stick_down && finger->fingerID == client.stick_finger) {
        client.stick_pos = SDL_FPoint{finger->x, finger->y};
    }
}

SDL_AppResult app_event(void* appstate, SDL_Event* event) {
    (void)appstate;
    GamepadEventResult pad;
    // Gamepad events are claimed first and handled wholly by on_gamepad_result.
    if (on_gamepad_event(event, &pad)) {
        on_gamepad_result(event, &pad);
        return SDL_APP_CONTINUE;
    }
    switch (event->type) {
    case SDL_EVENT_QUIT: return SDL_APP_SUCCESS;
    case SDL_EVENT_KEY_DOWN: on_key_down(&event->key); break;
    // Touch also arrives as mouse events; the finger events handle it once.
    case SDL_EVENT_MOUSE_MOTION:
        // Mouse events that SDL synthesizes from touch carry SDL_TOUCH_MOUSEID and are skipped.
        if (event->motion.which != SDL_TOUCH_MOUSEID) on_mouse_motion(&event->motion);
        break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
        if (event->button.which != SDL_TOUCH_MOUSEID) on_mouse_button_down();
        break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
        if (event->button.which != SDL_TOUCH_MOUSEID) client.mouse_held = 0;
        break;
    case SDL_EVENT_FINGER_DOWN: on_finger_down(&event->tfinger); break;
    case SDL_EVENT_FINGER_UP: on_finger_up(&event->tfinger); break;
    case SDL_EVENT_FINGER_MOTION: on_finger_motion(&event->tfinger); break;
    default: break;
    }
    return SDL_APP_CONTINUE;
}

void start_play() {
    // Clears the latch so the press that starts play is not later read as a hook.
    client.hook_pressed = 0;
    client.last_input_time = client.frame.now;
    // --demo holds the demo screen until the first press; the idle demos that
    // come later time back to the title like any other.
    client.forced_demo = 0;
    if (client.screen == SCREEN_DEMO) {
        // A press on the demo only brings back the title.
        set_screen(SCREEN_TITLE);
        return;
    }
    // A second press while waiting for the server's slot sends no second join.
    if (in_match() || client.play.join_pending) return;
    client.hook_suppress = 1;  // the joining press must not also throw the hook
    if (!client.local_running) {
        if (client.conn.state == CONN_ONLINE) {
            // own_slot is set later, when the server's MSG_SLOT arrives; handle_slot also clears
            // join_pending.
            send_join();
            client.play.join_pending = 1;
            return;
        }
        // The new local match is seeded from the frame clock, then the player is added below.
        start_local_match(frame_clock_seed());
    }
    client.play.own_slot = offline_add_player();
    // A negative slot leaves the player out of the match with no banner.
    if (client.play.own_slot >= 0) {
        show_banner(client.conn.state == CONN_ONLINE ? "GO!" : "OFFLINE: YOU VS THE BOTS", 2.0);
    }
}

void leave_play(const char* banner_text) {
    // Does nothing unless the player is in a match or waiting to join. A leave while waiting is
    // still sent to the server.
    if (!in_match() && !client.play.join_pending) return;
    if (client.local_running) {
        offline_remove_human();
    } else {
        send_leave();
    }
    reset_play();
    if (banner_text != nullptr) show_banner(banner_text, 2.0);
    // A local match runs on while online only as long as the player is in it, the same rule
    // handle_slot keeps.
    if (client.local_running && client.conn.state == CONN_ONLINE) {
        // From now on the title shows the server's match.
        client.local_running = 0;
        reset_snapshots();
    }
}
