// Aim assist: bends the player's rough aim onto the standing peg or live goat
// that best matches it, so that a throw in roughly the right direction connects.
#include <cmath>

#include "match.h"

namespace {

constexpr float AIM_MIN_DISTANCE = 0.6f;
constexpr float AIM_MAX_DISTANCE = 8.3f;
constexpr float AIM_DISTANCE_WEIGHT = 0.015f;
constexpr float AIM_GOAT_BONUS = 0.06f;  // goats are preferred over pegs at equal aim error
constexpr float AIM_SCORE_LIMIT = 0.5f;

struct AimChoice {
    float best_score;
    float angle;
    int32_t peg;
    int32_t goat;
};

// Scores one candidate point; returns true when it beats the best so far and
// stores its direction as the new choice.
bool aim_consider(AimChoice* choice, float own_x, float own_y, float aimed, float point_x, float point_y,
                  float bonus) {
    float dx = point_x - own_x;
    float dy = point_y - own_y;
    float distance = sqrtf(dx * dx + dy * dy);
    if (!(distance >= AIM_MIN_DISTANCE && distance <= AIM_MAX_DISTANCE)) return false;
    float angle = atan2f(dy, dx);
    float error = fabsf(remainderf(angle - aimed, TWO_PI));
    float score = AIM_DISTANCE_WEIGHT * distance + error;
    score = score - bonus;
    if (!(score < choice->best_score)) return false;
    choice->best_score = score;
    choice->angle = angle;
    return true;
}

}  // namespace

float aim_assist(const MatchState* match, int32_t slot, int32_t* out_peg, int32_t* out_goat, float aim) {
    *out_peg = -1;
    *out_goat = -1;
    // A slot outside the table names no goat to aim from: leave the aim alone.
    if (slot < 0 || slot >= GOAT_SLOTS) return aim;

    const Goat* own = &match->slots[slot];
    AimChoice choice = {AIM_SCORE_LIMIT, aim, -1, -1};

    for (int peg = 0; peg < PEG_COUNT; ++peg) {
        if (match->fallen_pegs & (1u << peg)) continue;
        float peg_x = 0.0f;
        float peg_y = 0.0f;
        if (!peg_position(peg, &peg_x, &peg_y)) continue;
        if (aim_consider(&choice, own->x, own->y, aim, peg_x, peg_y, 0.0f)) {
            choice.peg = peg;
            choice.goat = -1;
        }
    }

    for (int other = 0; other < GOAT_SLOTS; ++other) {
        const Goat* goat = &match->slots[other];
        if (other == slot || !goat->active || !goat->alive) continue;
        // Lead a moving goat by the hook's flight time to it.
        float dx = goat->x - own->x;
        float dy = goat->y - own->y;
        float flight_distance = sqrtf(dx * dx + dy * dy);
        float lead_x = goat->x + goat->vx * flight_distance / HOOK_SPEED;
        float lead_y = goat->y + goat->vy * flight_distance / HOOK_SPEED;
        if (aim_consider(&choice, own->x, own->y, aim, lead_x, lead_y, AIM_GOAT_BONUS)) {
            choice.peg = -1;
            choice.goat = other;
        }
    }

    *out_peg = choice.peg;
    *out_goat = choice.goat;
    return choice.angle;
}
