// A gamepad made of SDL's virtual joystick, for tests: attach, move, press,
// detach, and pass the resulting events through on_gamepad_event.
#pragma once

#include <gtest/gtest.h>

#include "client/client.h"

struct VirtualPad {
    SDL_JoystickID id;
    SDL_Joystick* joystick;  // opened by the gamepad module
    int rumbles;             // calls of the Rumble callback
    uint16_t low, high;      // strengths of the last call
};

inline bool SDLCALL virtual_pad_rumble(void* userdata, Uint16 low, Uint16 high) {
    VirtualPad* pad = static_cast<VirtualPad*>(userdata);
    pad->rumbles += 1;
    pad->low = low;
    pad->high = high;
    return true;
}

// Passes every pending gamepad event to on_gamepad_event; returns the
// combined result (the last action and message seen, any activity).
inline GamepadEventResult pump_pad_events() {
    GamepadEventResult combined;
    SDL_zero(combined);
    SDL_Event event;
    SDL_PumpEvents();
    while (SDL_PollEvent(&event)) {
        GamepadEventResult result;
        if (!on_gamepad_event(&event, &result)) continue;
        if (result.action != PAD_ACTION_NONE) combined.action = result.action;
        if (result.activity) combined.activity = 1;
        if (result.message[0] != '\0') SDL_strlcpy(combined.message, result.message, sizeof combined.message);
    }
    return combined;
}

inline void attach_virtual_pad(VirtualPad* pad, const char* name, uint16_t vendor, uint16_t product) {
    *pad = VirtualPad{};
    SDL_VirtualJoystickDesc desc;
    SDL_INIT_INTERFACE(&desc);
    desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.naxes = SDL_GAMEPAD_AXIS_COUNT;
    desc.nbuttons = SDL_GAMEPAD_BUTTON_COUNT;
    desc.name = name;
    desc.userdata = pad;
    desc.Rumble = virtual_pad_rumble;
    pad->id = SDL_AttachVirtualJoystick(&desc);
    ASSERT_NE(pad->id, 0u) << SDL_GetError();
    ASSERT_TRUE(SDL_IsGamepad(pad->id));
}

// After the added event has been handled: the joystick the module opened.
inline void find_virtual_joystick(VirtualPad* pad) {
    pad->joystick = SDL_GetJoystickFromID(pad->id);
    ASSERT_NE(pad->joystick, nullptr) << SDL_GetError();
}

// Sets the gamepad axis to about `value` (-1 to 1; triggers 0 to 1). The
// virtual pad's triggers span the joystick's whole axis range.
inline void set_pad_axis(VirtualPad* pad, SDL_GamepadAxis axis, float value) {
    bool trigger = axis == SDL_GAMEPAD_AXIS_LEFT_TRIGGER || axis == SDL_GAMEPAD_AXIS_RIGHT_TRIGGER;
    float raw = trigger ? value * 65535.0f - 32768.0f : value * 32767.0f;
    ASSERT_TRUE(SDL_SetJoystickVirtualAxis(pad->joystick, axis, (Sint16)raw)) << SDL_GetError();
}

inline void set_pad_button(VirtualPad* pad, SDL_GamepadButton button, bool down) {
    ASSERT_TRUE(SDL_SetJoystickVirtualButton(pad->joystick, button, down)) << SDL_GetError();
}

inline void detach_virtual_pad(VirtualPad* pad) {
    if (pad->id != 0) SDL_DetachVirtualJoystick(pad->id);
    pad->id = 0;
    pad->joystick = nullptr;
}
