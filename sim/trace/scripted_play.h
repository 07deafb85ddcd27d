// A tiny scripted player for headless runs (tests, the trace program and the
// benchmark): it walks towards the nearest other goat, backs off the rim and
// throws its hook at that goat every so often, holding the button for a
// while. Deterministic: it draws only from the state passed to it.
#pragma once

#include <cmath>

#include "sim/match.h"

inline int8_t scripted_stick(float value) {
    float scaled = value * 127.0f;
    if (scaled > 127.0f) scaled = 127.0f;
    if (scaled < -127.0f) scaled = -127.0f;
    return static_cast<int8_t>(scaled);
}

inline void scripted_inputs(const MatchState* match, uint32_t* state, PlayerInput* inputs) {
    for (int s = 0; s < GOAT_SLOTS; s++) {
        const Goat* goat = &match->slots[s];
        PlayerInput* input = &inputs[s];
        input->move_x = 0;
        input->move_y = 0;
        if (!goat->active || !goat->alive) continue;

        int target = -1;
        float best = 1e9f;
        for (int o = 0; o < GOAT_SLOTS; o++) {
            const Goat* other = &match->slots[o];
            if (o == s || !other->active || !other->alive) continue;
            float dx = other->x - goat->x;
            float dy = other->y - goat->y;
            float d = dx * dx + dy * dy;
            if (d < best) {
                best = d;
                target = o;
            }
        }
        float goal_x = target >= 0 ? match->slots[target].x : 0.0f;
        float goal_y = target >= 0 ? match->slots[target].y : 0.0f;
        float from_centre = sqrtf(goat->x * goat->x + goat->y * goat->y);
        if (from_centre > match->cheese_radius - 1.5f) {
            goal_x = 0.0f;
            goal_y = 0.0f;
        }
        float dx = goal_x - goat->x;
        float dy = goal_y - goat->y;
        float length = sqrtf(dx * dx + dy * dy) + 0.001f;
        input->move_x = scripted_stick(dx / length);
        input->move_y = scripted_stick(dy / length);

        uint32_t draw = random_next(state);
        if (goat->hook_state == HOOK_IDLE) {
            bool throw_now = (draw % 12u) == 0;
            input->buttons = throw_now ? BUTTON_HOOK : 0;
            if (throw_now && target >= 0) {
                float tx = match->slots[target].x - goat->x;
                float ty = match->slots[target].y - goat->y;
                input->aim = static_cast<uint8_t>(angle_to_byte(atan2f(ty, tx)) & 0xff);
            } else {
                input->aim = static_cast<uint8_t>(draw >> 24);
            }
        } else {
            // Keep holding most of the time; let go now and then to fling.
            input->buttons = (draw % 20u) == 0 ? 0 : BUTTON_HOOK;
        }
    }
}
