// One goat's step: timers, hook button, turning, the hook's throw and flight,
// the rope, steering, drag and integration. The client replays this for its
// own goat, so it reads nothing but its arguments and keeps the evaluation
// order fixed: every float expression below is written in the order in which
// the match server computes it.
#include "match.h"

#include <cmath>

namespace {

constexpr float TURN_STICK_LENGTH = 0.3f;
constexpr float HOOK_START_OFFSET = 0.5f;
constexpr float HOOK_RANGE_SQ = 64.0f;
constexpr float PEG_CATCH_SQ = 0.25f;
constexpr float SHORTEST_ROPE = 1.4f;
constexpr float REEL_PER_STEP = 0.086666666f;
constexpr float TUG_SPEED = 7.0f;
constexpr float TUG_FLING_TIME = 0.25f;
constexpr float RELEASE_BOOST = 1.12f;
constexpr float RELEASE_FLING_TIME = 0.7f;
constexpr float HOOK_COOLDOWN = 0.25f;
constexpr float WALK_ACCEL = 34.0f;
constexpr float ROPE_ACCEL = 10.0f;
constexpr float SWING_PUSH = 9.0f;
constexpr float SOFT_SPEED_LIMIT = 6.5f;
constexpr float DRAG_WALKING = 6.0f;
constexpr float DRAG_STUNNED = 1.2f;
constexpr float DRAG_FLYING = 0.7f;  // flinging or off the cheese
constexpr float DRAG_ROPE = 0.15f;
constexpr float SPEED_CAP = 19.0f;
constexpr float TAUT_GAIN_MAX = 1.06f;

void count_down(float* timer) {
    if (*timer > 0.0f) *timer -= SIM_DT;
}

bool peg_fallen(const CheeseState* cheese, unsigned peg) { return (cheese->fallen_pegs & (1u << peg)) != 0; }

void release_rope(Goat* goat) {
    goat->fling_time = RELEASE_FLING_TIME;
    goat->hook_state = HOOK_IDLE;
    goat->hook_cooldown = HOOK_COOLDOWN;
    goat->vx = goat->vx * RELEASE_BOOST;
    goat->vy = goat->vy * RELEASE_BOOST;
}

void throw_hook(Goat* goat, uint8_t aim) {
    float angle = byte_to_angle(aim);
    float sin_a = 0.0f;
    float cos_a = 0.0f;
    sincosf(angle, &sin_a, &cos_a);
    goat->hook_state = HOOK_FLYING;
    goat->facing = angle;
    goat->hook_x = goat->x + HOOK_START_OFFSET * cos_a;
    goat->hook_y = goat->y + HOOK_START_OFFSET * sin_a;
    goat->hook_vx = HOOK_SPEED * cos_a;
    goat->hook_vy = HOOK_SPEED * sin_a;
}

// Moves a flying hook one step and catches the first standing peg (by index)
// that its path passes within reach of. start_x/start_y: the goat's position
// at the start of the step.
void fly_hook(Goat* goat, bool held, const CheeseState* cheese, float start_x, float start_y) {
    float old_x = goat->hook_x;
    float old_y = goat->hook_y;
    float new_x = old_x + goat->hook_vx * SIM_DT;
    float new_y = old_y + goat->hook_vy * SIM_DT;
    goat->hook_x = new_x;
    goat->hook_y = new_y;

    for (unsigned peg = 0; peg < static_cast<unsigned>(PEG_COUNT); peg++) {
        if (peg_fallen(cheese, peg)) continue;
        float peg_x = PEG_POSITIONS[peg][0];
        float peg_y = PEG_POSITIONS[peg][1];
        float seg_x = new_x - old_x;
        float seg_y = new_y - old_y;
        float seg_sq = seg_x * seg_x + seg_y * seg_y;
        float closest_x = old_x;
        float closest_y = old_y;
        if (seg_sq > 0.0f) {
            float t = ((peg_x - old_x) * seg_x + (peg_y - old_y) * seg_y) / seg_sq;
            // Tested in this order so that a t that is not a number (a
            // path of no finite length) lands in the last branch, as on the server.
            if (t < 0.0f) {
                // closest stays at old
            } else if (t > 1.0f) {
                closest_x = new_x;
                closest_y = new_y;
            } else {
                closest_x = old_x + t * seg_x;
                closest_y = old_y + t * seg_y;
            }
        }
        float miss_x = closest_x - peg_x;
        float miss_y = closest_y - peg_y;
        if (!(miss_x * miss_x + miss_y * miss_y < PEG_CATCH_SQ)) continue;

        goat->hook_peg = static_cast<uint8_t>(peg);
        goat->hook_x = peg_x;
        goat->hook_y = peg_y;
        float to_x = peg_x - start_x;
        float to_y = peg_y - start_y;
        float distance = sqrtf(to_x * to_x + to_y * to_y) + LENGTH_GUARD;
        if (held) {
            goat->hook_state = HOOK_ON_PEG;
            goat->rope_length = fmaxf(SHORTEST_ROPE, distance);
        } else {
            // Let go during the flight: a short pull towards the peg instead of a rope.
            goat->vx = goat->vx + (TUG_SPEED * to_x) / distance;
            goat->vy = goat->vy + (TUG_SPEED * to_y) / distance;
            goat->fling_time = TUG_FLING_TIME;
            goat->hook_state = HOOK_IDLE;
            goat->hook_cooldown = HOOK_COOLDOWN;
        }
        return;
    }

    float reach_x = new_x - start_x;
    float reach_y = new_y - start_y;
    if (reach_x * reach_x + reach_y * reach_y > HOOK_RANGE_SQ) {
        goat->hook_state = HOOK_IDLE;
        goat->hook_cooldown = HOOK_COOLDOWN;
    }
}

// Push along the rope's tangent in the direction of motion, and reel in.
// Returns the drag that applies on the rope.
float swing(Goat* goat, float start_x, float start_y) {
    float r_x = start_x - PEG_POSITIONS[goat->hook_peg][0];
    float r_y = start_y - PEG_POSITIONS[goat->hook_peg][1];
    float k = sqrtf(r_x * r_x + r_y * r_y) + LENGTH_GUARD;
    float t_x = -r_y / k;
    float t_y = r_x / k;
    if (t_x * goat->vx + t_y * goat->vy < 0.0f) {
        t_x = -t_x;
        t_y = -t_y;
    }
    goat->vx = goat->vx + (SWING_PUSH * t_x) * SIM_DT;
    goat->vy = goat->vy + (SWING_PUSH * t_y) * SIM_DT;
    goat->rope_length = fmaxf(SHORTEST_ROPE, goat->rope_length - REEL_PER_STEP);
    return DRAG_ROPE;
}

// Puts a goat that flew past the rope's length back on its circle, keeping an
// inward motion and letting the tangential speed gain a little.
void keep_on_rope(Goat* goat) {
    float peg_x = PEG_POSITIONS[goat->hook_peg][0];
    float peg_y = PEG_POSITIONS[goat->hook_peg][1];
    float d_x = goat->x - peg_x;
    float d_y = goat->y - peg_y;
    float k = sqrtf(d_x * d_x + d_y * d_y) + LENGTH_GUARD;
    if (!(goat->rope_length < k)) return;
    float n_x = d_x / k;
    float n_y = d_y / k;
    float radial = goat->vx * n_x + goat->vy * n_y;
    float tangential = goat->vx * -n_y + goat->vy * n_x;
    float gain = fminf(TAUT_GAIN_MAX, k / goat->rope_length);
    goat->x = peg_x + goat->rope_length * n_x;
    goat->y = peg_y + goat->rope_length * n_y;
    float inward = fminf(0.0f, radial);
    float spun = tangential * gain;
    goat->vx = inward * n_x + spun * -n_y;
    goat->vy = inward * n_y + spun * n_x;
}

}  // namespace

void goat_step(Goat* goat, const PlayerInput* input, const CheeseState* cheese) {
    count_down(&goat->stun_time);
    count_down(&goat->fling_time);
    count_down(&goat->yank_time);
    count_down(&goat->hook_cooldown);
    if (!goat->alive) return;

    bool held = (input->buttons & BUTTON_HOOK) != 0;
    bool press = held && goat->hook_button == 0;
    goat->hook_button = held ? 1 : 0;

    float stick_x = static_cast<float>(input->move_x) / STICK_SCALE;
    float stick_y = static_cast<float>(input->move_y) / STICK_SCALE;
    float stick_length = sqrtf(stick_x * stick_x + stick_y * stick_y);
    if (stick_length > 1.0f) {
        stick_x = stick_x / stick_length;
        stick_y = stick_y / stick_length;
    }
    // Turning and throwing need the stun to be over, the forces ask whether it
    // runs: both tests are kept as they are so that a timer that is not a
    // number gives the server's result.
    bool stunned = goat->stun_time > 0.0f;
    bool stun_over = goat->stun_time <= 0.0f;
    if (stick_length > TURN_STICK_LENGTH && stun_over) goat->facing = atan2f(stick_y, stick_x);

    float start_x = goat->x;
    float start_y = goat->y;
    if (goat->hook_state == HOOK_IDLE) {
        // A press during the cooldown or a stun is used up: the player presses again.
        if (press && goat->hook_cooldown <= 0.0f && stun_over) throw_hook(goat, input->aim);
    } else if (goat->hook_state == HOOK_ON_PEG) {
        // hook_peg may come from a snapshot: an index outside the table lets go.
        if (!held || goat->hook_peg >= PEG_COUNT || peg_fallen(cheese, goat->hook_peg)) {
            release_rope(goat);
        }
    }
    if (goat->hook_state == HOOK_FLYING) fly_hook(goat, held, cheese, start_x, start_y);

    bool on_peg = goat->hook_state == HOOK_ON_PEG;
    float drag = DRAG_WALKING;
    float start_distance = sqrtf(start_x * start_x + start_y * start_y);
    if (start_distance > cheese->radius && !on_peg) {
        goat->off_cheese_time += SIM_DT;
        drag = DRAG_FLYING;
    } else {
        goat->off_cheese_time = 0.0f;
        if (stunned) {
            if (on_peg) {
                drag = swing(goat, start_x, start_y);
            } else {
                drag = goat->fling_time > 0.0f ? DRAG_FLYING : DRAG_STUNNED;
            }
        } else if (on_peg) {
            goat->vx = goat->vx + (ROPE_ACCEL * stick_x) * SIM_DT;
            goat->vy = goat->vy + (ROPE_ACCEL * stick_y) * SIM_DT;
            drag = swing(goat, start_x, start_y);
        } else {
            goat->vx = goat->vx + (WALK_ACCEL * stick_x) * SIM_DT;
            goat->vy = goat->vy + (WALK_ACCEL * stick_y) * SIM_DT;
            if (goat->fling_time > 0.0f) {
                drag = DRAG_FLYING;
            } else {
                float speed = sqrtf(goat->vx * goat->vx + goat->vy * goat->vy);
                if (speed > SOFT_SPEED_LIMIT) {
                    float scale = (speed - (speed - SOFT_SPEED_LIMIT) * 0.5f) / speed;
                    goat->vx = goat->vx * scale;
                    goat->vy = goat->vy * scale;
                }
                drag = DRAG_WALKING;
            }
        }
    }

    goat->vx = goat->vx - (drag * goat->vx) * SIM_DT;
    goat->vy = goat->vy - (drag * goat->vy) * SIM_DT;
    float speed = sqrtf(goat->vx * goat->vx + goat->vy * goat->vy);
    if (speed > SPEED_CAP) {
        float scale = SPEED_CAP / speed;
        goat->vx = goat->vx * scale;
        goat->vy = goat->vy * scale;
    }
    goat->x = goat->x + goat->vx * SIM_DT;
    goat->y = goat->y + goat->vy * SIM_DT;

    if (goat->hook_state == HOOK_ON_PEG) keep_on_rope(goat);

    if (speed > goat->top_fling_speed && goat->fling_time > 0.0f) goat->top_fling_speed = speed;
}
