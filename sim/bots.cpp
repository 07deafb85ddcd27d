// Bots: turn the match as it stands into one input for one bot slot. A bot
// plays only through its input, and every random choice comes from the
// caller's random state, so the same match and state give the same input.
#include <cmath>

#include "match.h"

namespace {

constexpr float BOT_NO_DISTANCE = 1e9f;
constexpr float BOT_BELL_PULL = 3.0f;  // the bell holder looks this much closer
constexpr float BOT_RESCUE_SCATTER = 0.05f;
constexpr float BOT_PEG_SCATTER = 0.04f;
constexpr float BOT_ALL_DIRECTIONS = 3.2f;
constexpr float BOT_GOAL_CONE = 1.3f;

const char* const BOT_NAMES[10] = {"Billy",  "Nanny",   "Gruff", "Heidi",   "Butters",
                                   "Clover", "Pebbles", "Feta",  "Bramble", "Rocco"};

struct Vec2 {
    float x;
    float y;
};

float vec_length(Vec2 v) { return sqrtf(v.x * v.x + v.y * v.y); }

float vec_dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }

Vec2 vec_sub(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }

bool bot_chance(uint32_t drawn, uint32_t one_in) { return drawn % one_in == 0; }

// Uniform on [-0.5, 0.5) from the low 16 bits of a draw.
float bot_centred_uniform(uint32_t drawn) {
    return static_cast<float>(drawn & 0xffffu) * (1.0f / 65536.0f) - 0.5f;
}

float bot_scatter(uint32_t drawn, float half_width) {
    return bot_centred_uniform(drawn) * (2.0f * half_width);
}

int8_t bot_stick_axis(float value) {
    float clamped = fmaxf(fminf(value, STICK_SCALE), -STICK_SCALE);
    return static_cast<int8_t>(static_cast<int>(clamped));
}

// Aims at a point with some scatter and makes a press edge if the button was up;
// right after a held step it lets go, so that the next throw can press again.
void bot_throw(const Goat* own, Vec2 point, float half_width, PlayerInput* out, uint32_t* state) {
    float angle = atan2f(point.y - own->y, point.x - own->x);
    uint32_t drawn = random_next(state);
    out->aim = static_cast<uint8_t>(angle_to_byte(angle + bot_scatter(drawn, half_width)) & 0xff);
    out->buttons = own->hook_button == 0 ? BUTTON_HOOK : 0;
}

// Decides whether a bot on a peg lets go; only the button is written.
void bot_think_on_peg(const Goat* own, int personality, Vec2 goal, float radius, float centre_distance,
                      PlayerInput* out, uint32_t* state) {
    out->buttons = BUTTON_HOOK;
    Vec2 pos = {own->x, own->y};
    Vec2 vel = {own->vx, own->vy};
    float speed = vec_length(vel);
    Vec2 predicted = {pos.x + 0.8f * vel.x, pos.y + 0.8f * vel.y};
    float predicted_distance = vec_length(predicted);
    Vec2 to_goal = vec_sub(goal, pos);
    float goal_distance = vec_length(to_goal);
    bool lands_inside = predicted_distance < radius - 1.5f;

    if (speed > 7.0f) {
        float heading = vec_dot(vel, to_goal) / ((goal_distance + 0.001f) * speed);
        if (heading > 0.9f && (personality == 2 || lands_inside)) out->buttons = 0;
    }
    if (centre_distance < radius - 2.0f) {
        if (bot_chance(random_next(state), 70) && lands_inside) out->buttons = 0;
    }
    if (personality == 2) {
        if (bot_chance(random_next(state), 45)) out->buttons = 0;
    }
}

}  // namespace

const char* bot_name(uint32_t index) { return BOT_NAMES[index % 10]; }

int32_t bot_pick_peg(const MatchState* match, float from_x, float from_y, float toward_x, float toward_y,
                     float cone) {
    CheeseState cheese = cheese_state(match);
    float reference = atan2f(toward_y - from_y, toward_x - from_x);
    float best_score = 1e9f;
    int result = -1;
    for (int peg = 0; peg < peg_count(); ++peg) {
        if (!peg_standing(&cheese, static_cast<unsigned>(peg))) continue;
        float peg_x = 0.0f;
        float peg_y = 0.0f;
        if (!peg_position(peg, &peg_x, &peg_y)) continue;
        float dx = peg_x - from_x;
        float dy = peg_y - from_y;
        float distance = sqrtf(dx * dx + dy * dy);
        if (!(distance >= 1.5f && distance <= 7.5f)) continue;
        float error = fabsf(remainderf(atan2f(dy, dx) - reference, TWO_PI));
        if (error > cone) continue;
        float score = 0.2f * distance + 3.0f * error;
        if (score < best_score) {
            best_score = score;
            result = peg;
        }
    }
    return result;
}

void bot_think(const MatchState* match, uint32_t slot, PlayerInput* out, uint32_t* state) {
    if (slot >= GOAT_SLOTS) return;
    const Goat* own = &match->slots[slot];
    const int personality = static_cast<int>(slot & 3u);
    const float target_scatter = personality == 2 ? 0.2f : 0.1f;
    out->buttons = 0;
    out->aim = static_cast<uint8_t>(angle_to_byte(own->facing) & 0xff);

    const float radius = match->cheese_radius;
    const Vec2 pos = {own->x, own->y};
    const Vec2 vel = {own->vx, own->vy};
    const float centre_distance = vec_length(pos) + 0.001f;

    // The nearest other live goat, with the bell holder counted 3 m closer.
    int target = -1;
    float target_distance = BOT_NO_DISTANCE;  // rated, so it can be negative
    for (uint32_t i = 0; i < GOAT_SLOTS; ++i) {
        const Goat* other = &match->slots[i];
        if (i == slot || !other->active || !other->alive) continue;
        float rated = vec_length(vec_sub({other->x, other->y}, pos));
        if (i == match->bell_slot) rated = rated - BOT_BELL_PULL;
        if (rated < target_distance) {
            target_distance = rated;
            target = static_cast<int>(i);
        }
    }
    const bool has_target = target >= 0;
    const Vec2 target_pos =
        has_target ? Vec2{match->slots[target].x, match->slots[target].y} : Vec2{0.0f, 0.0f};

    bool chase =
        has_target && (personality == 1 || personality == 2 || (personality == 0 && target_distance < 3.0f) ||
                       (personality == 3 && target_distance < 4.0f));
    const bool goal_is_clover = !chase;
    const Vec2 goal = chase ? target_pos : Vec2{match->clover_x, match->clover_y};

    if (own->hook_state == HOOK_ON_PEG) {
        bot_think_on_peg(own, personality, goal, radius, centre_distance, out, state);
        return;
    }
    if (own->hook_state == HOOK_FLYING) {
        out->buttons = BUTTON_HOOK;
        return;
    }

    // Where to steer: the goal, or the centre when too close to the rim.
    Vec2 steer = goal;
    const Vec2 centre = {0.0f, 0.0f};
    if (personality == 1 && has_target) {
        float rim_point = radius - 2.2f;
        float target_length = vec_length(target_pos) + 0.001f;
        steer = {rim_point * target_pos.x / target_length, rim_point * target_pos.y / target_length};
    } else if (personality == 0 || personality == 1) {
        if (centre_distance > radius - 1.8f) steer = centre;
    } else if (personality == 2) {
        if (centre_distance > radius - 1.0f) steer = centre;
    } else {
        if (centre_distance > radius - 3.5f) steer = centre;
        Vec2 clover = {match->clover_x, match->clover_y};
        if (goal_is_clover && vec_length(clover) > 0.5f * radius) steer = {0.3f * clover.x, 0.3f * clover.y};
    }

    // The steering draw happens every call, whether or not the stick moves.
    Vec2 to_steer = vec_sub(steer, pos);
    float steer_length = vec_length(to_steer) + 0.001f;
    uint32_t steer_drawn = random_next(state);
    if (steer_length < 0.4f) {
        out->move_x = 0;
        out->move_y = 0;
    } else {
        Vec2 u = {to_steer.x / steer_length, to_steer.y / steer_length};
        float jitter = bot_centred_uniform(steer_drawn) * 0.5f;
        out->move_x = bot_stick_axis(STICK_SCALE * (u.x - jitter * u.y));
        out->move_y = bot_stick_axis(STICK_SCALE * (jitter * u.x + u.y));
    }

    if (own->hook_cooldown > 0.0f || own->stun_time > 0.0f) return;

    // Rescue: off the cheese, or heading out fast near the rim.
    bool rescue = own->off_cheese_time > 0.0f ||
                  (centre_distance > radius - 1.2f && vec_dot(vel, pos) / centre_distance > 3.0f);
    if (rescue) {
        if (bot_chance(random_next(state), personality == 2 ? 4u : 2u)) return;
        int peg = bot_pick_peg(match, pos.x, pos.y, 0.0f, 0.0f, BOT_ALL_DIRECTIONS);
        if (peg < 0) return;
        Vec2 peg_pos = {0.0f, 0.0f};
        if (!peg_position(peg, &peg_pos.x, &peg_pos.y)) return;
        bot_throw(own, peg_pos, BOT_RESCUE_SCATTER, out, state);
        return;
    }

    // Attack: hook the target where it will be when the hook arrives.
    if (has_target && target_distance < 7.0f) {
        const Goat* prey = &match->slots[target];
        Vec2 away = vec_sub(pos, target_pos);
        float true_distance = vec_length(away) + 0.001f;
        bool inward =
            vec_dot(away, pos) / (centre_distance * true_distance) > 0.6f && centre_distance > 0.55f * radius;
        uint32_t one_in = 150;
        if (personality == 1) {
            one_in = inward ? 3u : 200u;
        } else if (personality == 3) {
            one_in = true_distance < 3.5f ? 6u : 400u;
        } else {
            one_in = inward ? 10u : 150u;
        }
        if (bot_chance(random_next(state), one_in)) {
            Vec2 aim_point = {target_pos.x + prey->vx * true_distance / HOOK_SPEED,
                              target_pos.y + prey->vy * true_distance / HOOK_SPEED};
            bot_throw(own, aim_point, target_scatter, out, state);
            return;
        }
    }

    // Hook a peg that lies toward a distant goal.
    bool wants_peg = (personality == 0 && vec_length(vec_sub(goal, pos)) > 4.0f) ||
                     (personality == 2 && target_distance > 3.5f && target_distance < 11.0f);
    if (!wants_peg) return;
    if (!bot_chance(random_next(state), 6)) return;
    int peg = bot_pick_peg(match, pos.x, pos.y, goal.x, goal.y, BOT_GOAL_CONE);
    if (peg < 0) return;
    Vec2 peg_pos = {0.0f, 0.0f};
    if (!peg_position(peg, &peg_pos.x, &peg_pos.y)) return;
    bot_throw(own, peg_pos, BOT_PEG_SCATTER, out, state);
}
