// Input sampling: the player's devices turned into the one PlayerInput that
// drives the own goat for one tick, or the bot logic's input under --autoplay.
#include <math.h>

#include "client/client.h"

static const float STICK_DEAD_ZONE = 0.01f;       // of the screen: no movement up to here
static const float STICK_FULL_REACH = 0.08f;      // of the screen: full deflection from here
static const float MOVE_AIM_MIN_SQUARED = 0.09f;  // movement longer than 0.3 aims
static const double MOUSE_AIM_SECONDS = 3.0;
// Far beyond any turning a goat does; past it the byte conversion would overflow.
static const float ANGLE_LIMIT = 1.0e6f;

const bool* (*input_keyboard_state)(int* numkeys) = SDL_GetKeyboardState;

// Rebuilt from the newest snapshot for the aim assist and for --autoplay
// online; kept beside the client record so that no sample allocates.
static MatchState aim_scratch;
static MatchState autoplay_scratch;

static bool key_held(const bool* keys, SDL_Scancode a, SDL_Scancode b) { return keys[a] || keys[b]; }

static bool hook_key_held(const bool* keys) {
    return keys[SDL_SCANCODE_SPACE] || keys[SDL_SCANCODE_LSHIFT] || keys[SDL_SCANCODE_RSHIFT] ||
           keys[SDL_SCANCODE_J];
}

static void fill_autoplay(PlayerInput* input) {
    uint32_t slot = (uint32_t)client.play.own_slot;
    if (client.local_running) {
        bot_think(offline_match(), slot, input, &client.autoplay_random);
    } else if (client.stream.snapshots.count > 0) {
        match_from_snapshot(&autoplay_scratch);
        if (client.stream.prediction.valid) autoplay_scratch.slots[slot] = client.stream.prediction.goat;
        bot_think(&autoplay_scratch, slot, input, &client.autoplay_random);
    }
}

// Keyboard, active gamepad and touch stick, summed and clamped to length 1.
static SDL_FPoint sample_movement(const bool* keys) {
    float x = (float)key_held(keys, SDL_SCANCODE_D, SDL_SCANCODE_RIGHT) -
              (float)key_held(keys, SDL_SCANCODE_A, SDL_SCANCODE_LEFT);
    float y = (float)key_held(keys, SDL_SCANCODE_S, SDL_SCANCODE_DOWN) -
              (float)key_held(keys, SDL_SCANCODE_W, SDL_SCANCODE_UP);
    float pad_x = 0.0f, pad_y = 0.0f;
    if (gamepad_move(&pad_x, &pad_y)) {
        x += pad_x;
        y += pad_y;
    }
    if (client.stick_down) {
        float dx = client.stick_pos.x - client.stick_origin.x;
        float dy = client.stick_pos.y - client.stick_origin.y;
        float length = sqrtf(dx * dx + dy * dy);
        if (length > STICK_DEAD_ZONE) {
            float scale = fminf(length / STICK_FULL_REACH, 1.0f) / length;
            x += dx * scale;
            y += dy * scale;
        }
    }
    float length = sqrtf(x * x + y * y);
    if (length > 1.0f) {
        x /= length;
        y /= length;
    }
    return SDL_FPoint{x, y};
}

// A press shorter than a tick still gives one tick of hook; the press that
// joined gives none until every hook input has been let go.
static bool sample_hook(const bool* keys) {
    bool held = hook_key_held(keys) || client.mouse_held || client.hook_finger_down ||
                gamepad_button_held(PAD_ACTION_HOOK);
    bool hook = false;
    if (client.hook_suppress) {
        if (!held) {
            client.hook_suppress = 0;
            client.hook_pressed = 0;
        }
    } else {
        hook = held || client.hook_pressed;
    }
    client.hook_pressed = 0;
    return hook;
}

// The match whose own slot is the player's goat, or null when online without
// a snapshot or a prediction to aim from.
static const MatchState* aim_match() {
    if (client.local_running) return offline_match();
    if (client.stream.snapshots.count <= 0 || !client.stream.prediction.valid) return nullptr;
    match_from_snapshot(&aim_scratch);
    aim_scratch.slots[client.play.own_slot] = client.stream.prediction.goat;
    return &aim_scratch;
}

static float raw_aim(const Goat* own, SDL_FPoint move) {
    if (client.input_mode == INPUT_KEYBOARD_MOUSE &&
        client.frame.now - client.mouse_aim_time < MOUSE_AIM_SECONDS) {
        SDL_FPoint mouse = screen_to_world(client.mouse_px.x, client.mouse_px.y);
        return atan2f(mouse.y - own->y, mouse.x - own->x);
    }
    if (move.x * move.x + move.y * move.y > MOVE_AIM_MIN_SQUARED) {
        return atan2f(move.y, move.x);
    }
    return own->facing;
}

// The own goat's facing and position come from the server's snapshots as raw
// floats: an angle that is not finite aims along +x, and a huge one is folded
// back into one turn before it is turned into a byte or drawn as the aim guide.
static float usable_angle(float a) {
    if (!isfinite(a)) return 0.0f;
    if (fabsf(a) > ANGLE_LIMIT) return remainderf(a, TWO_PI);
    return a;
}

PlayerInput sample_input() {
    PlayerInput input = {};
    input.sequence = client.input_history.next_sequence;
    if (client.play.own_slot < 0 || client.play.own_slot >= GOAT_SLOTS) return input;

    if (client.opt_autoplay) {
        fill_autoplay(&input);
        input.sequence = client.input_history.next_sequence;
        return input;
    }

    int key_count = 0;
    const bool* keys = input_keyboard_state(&key_count);
    static const bool no_keys[SDL_SCANCODE_COUNT] = {};
    if (keys == nullptr || key_count <= (int)SDL_SCANCODE_RSHIFT) keys = no_keys;

    SDL_FPoint move = sample_movement(keys);
    input.move_x = (int8_t)(move.x * STICK_SCALE);
    input.move_y = (int8_t)(move.y * STICK_SCALE);
    if (sample_hook(keys)) input.buttons |= BUTTON_HOOK;

    const MatchState* match = aim_match();
    if (match == nullptr) return input;
    float aim = raw_aim(&match->slots[client.play.own_slot], move);
    aim = aim_assist(match, client.play.own_slot, &client.assist_peg, &client.assist_goat, aim);
    aim = usable_angle(aim);
    client.assist_angle = aim;
    input.aim = (uint8_t)(angle_to_byte(aim) & 0xFF);
    return input;
}
