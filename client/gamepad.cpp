// Gamepads: up to eight open pads, one of them active (the last one used);
// their events, movement, buttons, rumble, button names and test overlay.
#include <math.h>
#include <stdarg.h>

#include "client/client.h"

// Keeps up to eight opened SDL gamepads in fixed slots and tracks one active pad: the last one to
// press a button or move an axis past its threshold. A newly added pad becomes active only when no
// pad is active. on_gamepad_event is the entry point for SDL events. It clears the result, opens
// or closes pads, moves the active pad, and reports hook or help actions and connection messages.
// gamepad_move, gamepad_button_held, gamepad_rumble and hook_button_label all go through
// active_slot, so they fall back to zeros, false, nothing or "A" when the active pad is not open.
// The overlay text lists every open pad with its axes and held buttons.
static const int PAD_SLOTS = 8;
static const int PAD_AXES = 6;
static const int PAD_BUTTONS = 26;
static_assert(PAD_BUTTONS == SDL_GAMEPAD_BUTTON_COUNT, "the overlay lists every button");
// The dead zone is radial. A left-stick radius at or below 0.22 counts as centred, and
// gamepad_move then falls back to the d-pad.
static const float STICK_DEAD_ZONE = 0.22f;
// The trigger press and release thresholds form a hysteresis band. A trigger latches down above
// 0.55 and lets go only below 0.35, so a value of 0.45 keeps whatever state the latch already has.
static const float TRIGGER_PRESS = 0.55f;
static const float TRIGGER_RELEASE = 0.35f;
// Stick motion beyond half deflection counts as activity and makes that pad the active one;
// smaller drift does not.
static const float STICK_ACTIVITY = 0.5f;

struct PadState {
    SDL_Gamepad* slots[PAD_SLOTS];
    SDL_JoystickID active_pad;  // 0: none; may name a pad that is not open
    // Latches are indexed by slot and by SDL axis number, and are 0 or 1. Only the two trigger
    // axes are ever written. on_added clears a slot's row when the slot is reused.
    uint8_t trigger_down[PAD_SLOTS][PAD_AXES];
};

static PadState pads;

// ---- Lookups ----------------------------------------------------------------------

static int slot_of(SDL_JoystickID id) {
    // Id 0 is the "no pad" value that active_pad uses, so it never matches a slot.
    if (id == 0) return -1;
    for (int s = 0; s < PAD_SLOTS; ++s) {
        // Compares against the current id of each open pad; the first match wins.
        if (pads.slots[s] != nullptr && SDL_GetGamepadID(pads.slots[s]) == id) return s;
    }
    return -1;
}

static int active_slot() { return slot_of(pads.active_pad); }

// SDL may not know a pad's name or type.
static const char* pad_name(SDL_Gamepad* pad) {
    const char* name = SDL_GetGamepadName(pad);
    return name != nullptr ? name : "Gamepad";
}

static const char* pad_type_name(SDL_Gamepad* pad) {
    const char* type = SDL_GetGamepadStringForType(SDL_GetGamepadType(pad));
    return type != nullptr ? type : "unknown";
}

static const char* pad_button_name(SDL_Gamepad* pad, int button) {
    // The four face buttons come first in SDL's button enum, so this test picks them. Their names
    // follow the label SDL reports for that pad, and the default case covers an "A" label or an
    // unknown one.
    if (button <= SDL_GAMEPAD_BUTTON_NORTH) {
        switch (SDL_GetGamepadButtonLabel(pad, (SDL_GamepadButton)button)) {
        case SDL_GAMEPAD_BUTTON_LABEL_B: return "B";
        case SDL_GAMEPAD_BUTTON_LABEL_X: return "X";
        case SDL_GAMEPAD_BUTTON_LABEL_Y: return "Y";
        case SDL_GAMEPAD_BUTTON_LABEL_CROSS: return "Cross";
        case SDL_GAMEPAD_BUTTON_LABEL_CIRCLE: return "Circle";
        case SDL_GAMEPAD_BUTTON_LABEL_SQUARE: return "Square";
        case SDL_GAMEPAD_BUTTON_LABEL_TRIANGLE: return "Triangle";
        default: return "A";
        }
    }
    switch (button) {
    case SDL_GAMEPAD_BUTTON_BACK: return "Back";
    case SDL_GAMEPAD_BUTTON_START: return "Start";
    case SDL_GAMEPAD_BUTTON_LEFT_SHOULDER: return "LB";
    case SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER: return "RB";
    // Other buttons use SDL's own string, or "?" when SDL has none.
    default: {
        const char* name = SDL_GetGamepadStringForButton((SDL_GamepadButton)button);
        return name != nullptr ? name : "?";
    }
    }
}

static bool held(SDL_Gamepad* pad, SDL_GamepadButton button) { return SDL_GetGamepadButton(pad, button); }

// ---- Events -------------------------------------------------------------------------

static void on_axis(const SDL_GamepadAxisEvent* e, GamepadEventResult* result) {
    // Scales the raw axis to roughly -1..1; -32768 gives slightly below -1.
    float v = (float)e->value / 32767.0f;
    bool trigger = e->axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || e->axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    int slot = slot_of(e->which);
    // Only open pads keep a trigger latch. An event from an unopened pad skips the latch but can
    // still make that pad active below.
    if (trigger && slot >= 0) {
        uint8_t* down = &pads.trigger_down[slot][e->axis];
        if (*down == 0 && v > TRIGGER_PRESS) {
            *down = 1;
            // A fresh press of the right trigger reports a hook. The left trigger's latch is kept
            // but reports no action.
            if (e->axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) result->action = PAD_ACTION_HOOK;
        } else if (*down == 1 && v < TRIGGER_RELEASE) {
            *down = 0;
        }
    }
    // Triggers use the press threshold for activity, and sticks use the activity threshold.
    if (fabsf(v) > (trigger ? TRIGGER_PRESS : STICK_ACTIVITY)) {
        result->activity = 1;
        pads.active_pad = e->which;
    }
}

static void on_button_down(const SDL_GamepadButtonEvent* e, GamepadEventResult* result) {
    // Every button press counts as activity, including buttons that map to no action.
    result->activity = 1;
    pads.active_pad = e->which;
    if (e->button == SDL_GAMEPAD_BUTTON_SOUTH || e->button == SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER) {
        result->action = PAD_ACTION_HOOK;
    } else if (e->button == SDL_GAMEPAD_BUTTON_START) {
        result->action = PAD_ACTION_HELP;
    }
}

static void on_added(SDL_JoystickID id, GamepadEventResult* result) {
    // A second add for a pad that is already open is ignored.
    if (slot_of(id) >= 0) return;
    int slot = 0;
    while (slot < PAD_SLOTS && pads.slots[slot] != nullptr) ++slot;
    if (slot == PAD_SLOTS) return;  // the pad stays unopened
    SDL_Gamepad* pad = SDL_OpenGamepad(id);
    if (pad == nullptr) {
        SDL_Log("SDL_OpenGamepad: %s", SDL_GetError());
        return;
    }
    pads.slots[slot] = pad;
    SDL_zero(pads.trigger_down[slot]);
    // The first pad to arrive becomes active; later ones wait until they are used.
    if (pads.active_pad == 0) pads.active_pad = id;
    // The caller receives the connect message through result->message.
    SDL_snprintf(result->message, sizeof result->message, "%s connected", pad_name(pad));
    SDL_Log("gamepad: %s (type %s, vendor %04x product %04x)", pad_name(pad), pad_type_name(pad),
            (unsigned)SDL_GetGamepadVendor(pad), (unsigned)SDL_GetGamepadProduct(pad));
}

static void on_removed(SDL_JoystickID id, GamepadEventResult* result) {
    int slot = slot_of(id);
    if (slot < 0) return;
    SDL_snprintf(result->message, sizeof result->message, "%s disconnected", pad_name(pads.slots[slot]));
    SDL_CloseGamepad(pads.slots[slot]);
    pads.slots[slot] = nullptr;
    // Removing a pad that is not active leaves the active pad unchanged.
    if (pads.active_pad != id) return;
    pads.active_pad = 0;
    // Otherwise the active role passes to the open pad in the lowest slot, or to 0 when none is
    // left.
    for (int s = 0; s < PAD_SLOTS; ++s) {
        if (pads.slots[s] == nullptr) continue;
        pads.active_pad = SDL_GetGamepadID(pads.slots[s]);
        break;
    }
}

bool on_gamepad_event(const SDL_Event* event, GamepadEventResult* result) {
    // The result is zeroed first, so each handler sets only the fields that apply. A button
    // release is claimed but changes nothing.
    SDL_zerop(result);
    switch (event->type) {
    case SDL_EVENT_GAMEPAD_AXIS_MOTION: on_axis(&event->gaxis, result); return true;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN: on_button_down(&event->gbutton, result); return true;
    case SDL_EVENT_GAMEPAD_BUTTON_UP: return true;
    case SDL_EVENT_GAMEPAD_ADDED: on_added(event->gdevice.which, result); return true;
    case SDL_EVENT_GAMEPAD_REMOVED: on_removed(event->gdevice.which, result); return true;
    // false tells the caller that the event is not a gamepad event.
    default: return false;
    }
}

// ---- The active pad ----------------------------------------------------------------

bool gamepad_move(float* x, float* y) {
    *x = 0.0f;
    *y = 0.0f;
    int slot = active_slot();
    if (slot < 0) return false;
    SDL_Gamepad* pad = pads.slots[slot];

    float lx = (float)SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTX) / 32767.0f;
    float ly = (float)SDL_GetGamepadAxis(pad, SDL_GAMEPAD_AXIS_LEFTY) / 32767.0f;
    float r = sqrtf(lx * lx + ly * ly);
    // For example, lx 0.61 and ly 0 give k = (0.61 - 0.22) / 0.78 = 0.5, so x is 0.5.
    if (r > STICK_DEAD_ZONE) {
        // Keep the direction; the dead zone's edge gives 0 and full deflection 1.
        float k = fminf((r - STICK_DEAD_ZONE) / (1.0f - STICK_DEAD_ZONE), 1.0f);
        *x = lx / r * k;
        *y = ly / r * k;
        return true;
    }

    // The d-pad is read only when the stick is inside its dead zone. Opposite directions held
    // together cancel to 0.
    float dx =
        (float)held(pad, SDL_GAMEPAD_BUTTON_DPAD_RIGHT) - (float)held(pad, SDL_GAMEPAD_BUTTON_DPAD_LEFT);
    float dy = (float)held(pad, SDL_GAMEPAD_BUTTON_DPAD_DOWN) - (float)held(pad, SDL_GAMEPAD_BUTTON_DPAD_UP);
    float length = sqrtf(dx * dx + dy * dy);
    // Diagonals are normalised, so right plus down gives about 0.707 on each axis rather than a
    // length of 1.414.
    if (length > 1.0f) {
        dx /= length;
        dy /= length;
    }
    *x = dx;
    *y = dy;
    // Returns true only when the net d-pad direction is non-zero.
    return length > 0.0f;
}

static uint16_t rumble_strength(float strength) {
    if (!(strength > 0.0f)) return 0;  // also NaN
    // Strengths above 1 clamp to the full motor value.
    if (strength > 1.0f) return 65535;
    // Truncates, so 0.5 gives 32767.
    return (uint16_t)(strength * 65535.0f);
}

void gamepad_rumble(uint32_t duration_ms, float low, float high) {
    // Rumble goes to the active pad only.
    int slot = active_slot();
    if (slot < 0) return;
    // Pads without rumble refuse every call; that is no fault worth a log line.
    (void)SDL_RumbleGamepad(pads.slots[slot], rumble_strength(low), rumble_strength(high), duration_ms);
}

bool gamepad_is_open() { return active_slot() >= 0; }

bool gamepad_button_held(int32_t which) {
    int slot = active_slot();
    if (slot < 0) return false;
    SDL_Gamepad* pad = pads.slots[slot];
    // The hook counts as held for South, the right shoulder, or the latched right trigger. The
    // trigger uses the latch rather than the raw axis, so it follows the same hysteresis.
    if (which == PAD_ACTION_HOOK) {
        return held(pad, SDL_GAMEPAD_BUTTON_SOUTH) || held(pad, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER) ||
               pads.trigger_down[slot][SDL_GAMEPAD_AXIS_RIGHT_TRIGGER] == 1;
    }
    if (which == PAD_ACTION_HELP) return held(pad, SDL_GAMEPAD_BUTTON_START);
    return false;
}

const char* hook_button_label(int32_t which) {
    if (which == PAD_ACTION_HOOK) {
        int slot = active_slot();
        // Names the South button as printed on the active pad, or "A" when no pad is active.
        return slot < 0 ? "A" : pad_button_name(pads.slots[slot], SDL_GAMEPAD_BUTTON_SOUTH);
    }
    if (which == PAD_ACTION_HELP) return "Start";
    return "?";
}

// ---- Overlay ---------------------------------------------------------------------------

// Appends into what is left of a fixed buffer; once full, nothing more fits.
struct TextBuffer {
    // The destination buffer; it is always kept NUL-terminated at text[length].
    char* text;
    // Total capacity in bytes, terminator included.
    int size;
    // Bytes written so far, excluding the terminator.
    int length;
};

// This declaration lets the compiler check append's format string against its arguments.
static void append(TextBuffer* out, SDL_PRINTF_FORMAT_STRING const char* format, ...)
    SDL_PRINTF_VARARG_FUNC(2);

static void append(TextBuffer* out, const char* format, ...) {
    int room = out->size - out->length;
    // Room 1 holds only the terminator, so nothing more fits.
    if (room <= 1) return;
    va_list args;
    va_start(args, format);
    int written = SDL_vsnprintf(out->text + out->length, (size_t)room, format, args);
    va_end(args);
    if (written < 0) return;
    // SDL_vsnprintf returns the full length it wanted. On truncation, length stops at room - 1, on
    // the terminator. For example, room 10 with 15 wanted advances by 9, and later appends then
    // return early.
    out->length += written < room ? written : room - 1;
}

static void append_pad(TextBuffer* out, SDL_Gamepad* pad) {
    bool rumble =
        SDL_GetBooleanProperty(SDL_GetGamepadProperties(pad), SDL_PROP_GAMEPAD_CAP_RUMBLE_BOOLEAN, false);
    // A "> " prefix marks the active pad.
    append(out, "\n%s%s\n  type %s  %04x:%04x  rumble %s\n  axes",
           SDL_GetGamepadID(pad) == pads.active_pad ? "> " : "  ", pad_name(pad), pad_type_name(pad),
           (unsigned)SDL_GetGamepadVendor(pad), (unsigned)SDL_GetGamepadProduct(pad), rumble ? "yes" : "no");
    // Each axis value is shown scaled the same way as in on_axis.
    for (int axis = 0; axis < PAD_AXES; ++axis) {
        const char* name = SDL_GetGamepadStringForAxis((SDL_GamepadAxis)axis);
        append(out, " %s=%+.2f", name != nullptr ? name : "?",
               (double)((float)SDL_GetGamepadAxis(pad, (SDL_GamepadAxis)axis) / 32767.0f));
    }
    append(out, "\n  held");
    for (int button = 0; button < PAD_BUTTONS; ++button) {
        // Every button is checked; the static_assert above ties PAD_BUTTONS to SDL's count.
        if (held(pad, (SDL_GamepadButton)button)) append(out, " %s", pad_button_name(pad, button));
    }
    append(out, "\n");
}

void format_gamepad_overlay(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    // Terminating first keeps the buffer a valid string even when size is 1 and no append fits.
    buffer[0] = '\0';
    TextBuffer out = {buffer, size, 0};
    append(&out, "Gamepads (F3 to close)\n");
    bool listed = false;
    for (int s = 0; s < PAD_SLOTS; ++s) {
        if (pads.slots[s] == nullptr) continue;
        append_pad(&out, pads.slots[s]);
        listed = true;
    }
    // Reached when no slot holds an open pad.
    if (!listed) append(&out, "\nnone. Plug one in%s.", "");
}
