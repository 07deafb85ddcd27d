// Match records and set-up: the generator, creating a match, filling and
// emptying goat slots, respawns, the clover and the small arena queries.
#include "match.h"

#include <cmath>
#include <cstring>

namespace {

// Replaces a seed of 0, because xorshift maps a state of 0 to 0 forever, and the generator must
// never sit at 0.
constexpr uint32_t ZERO_SEED_REPLACEMENT = 0x9e3779b9u;
constexpr float END_RADIUS = 6.5f;
constexpr float RESPAWN_COOLDOWN = 0.3f;
constexpr int CLOVER_TRIES = 8;
constexpr float CLOVER_SPREAD = 0.8f;
constexpr float CLOVER_PEG_CLEARANCE_SQ = 1.2f;

}  // namespace

// Each call advances the state in place and returns the new state. A nonzero state stays nonzero,
// so the sequence never collapses once seeded.
uint32_t random_next(uint32_t* state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return x;
}

float random_uniform(uint32_t* state) {
    // Keeps the low 24 bits and scales them by 2^-24. The largest result is 16777215/16777216,
    // which is exact in a float, so the value never rounds up to 1.
    return static_cast<float>(random_next(state) & 0xFFFFFFu) * (1.0f / 16777216.0f);
}

void match_init(MatchState* match, uint32_t seed) {
    // Zeroing clears every slot to inactive and sets the tick and clock to 0.
    std::memset(match, 0, sizeof *match);
    match->bell_slot = NO_SLOT;
    match->cheese_radius = START_RADIUS;
    // The state must be seeded before place_clover, which draws from it.
    match->random_state = seed != 0 ? seed : ZERO_SEED_REPLACEMENT;
    place_clover(match);
}

void respawn_goat(MatchState* match, int slot) {
    // The unsigned cast also rejects negative slots.
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(GOAT_SLOTS)) return;
    Goat* goat = &match->slots[slot];
    float angle = random_uniform(&match->random_state) * TWO_PI;
    float sin_a = 0.0f;
    float cos_a = 0.0f;
    sincosf(angle, &sin_a, &cos_a);
    // The angle is drawn before the distance. Swapping the two draws would change every later
    // number of a seeded match.
    float f = random_uniform(&match->random_state);
    // The goat lands between 0.35 and 0.65 of the radius, for example between 4.55 and 8.45 m on a
    // 13 m cheese.
    float distance = (f * 0.3f + 0.35f) * match->cheese_radius;

    goat->alive = 1;
    goat->vx = 0.0f;
    goat->vy = 0.0f;
    goat->x = distance * cos_a;
    goat->y = distance * sin_a;
    goat->stun_time = 0.0f;
    goat->fling_time = 0.0f;
    goat->yank_time = 0.0f;
    goat->off_cheese_time = 0.0f;
    goat->hook_state = HOOK_IDLE;
    goat->last_toucher = NO_SLOT;
    // The goat stands at `angle` from the centre, so adding PI turns it to face the centre.
    goat->facing = angle + PI;
    goat->hook_cooldown = RESPAWN_COOLDOWN;
}

int add_goat(MatchState* match, const char* name, uint8_t is_bot) {
    // Takes the lowest inactive slot, and returns -1 when all 16 are active.
    int slot = 0;
    while (slot < GOAT_SLOTS && match->slots[slot].active) slot++;
    if (slot == GOAT_SLOTS) return -1;

    Goat* goat = &match->slots[slot];
    // Clears whatever the slot's previous occupant left behind. It also supplies the name's
    // terminating zero after at most 15 copied characters.
    std::memset(goat, 0, sizeof *goat);
    goat->is_bot = is_bot;
    goat->active = 1;
    goat->slot = static_cast<uint8_t>(slot);
    if (name) {
        for (size_t i = 0; i < sizeof goat->name - 1 && name[i] != '\0'; i++) goat->name[i] = name[i];
    }
    respawn_goat(match, slot);
    return slot;
}

void remove_goat(MatchState* match, int slot) {
    if (static_cast<unsigned>(slot) >= static_cast<unsigned>(GOAT_SLOTS)) return;
    // Only the flag is cleared; the slot's other fields stay until add_goat reuses it.
    match->slots[slot].active = 0;
}

void place_clover(MatchState* match) {
    // Makes up to 8 tries. When every try lands near a peg, the last position is kept.
    for (int attempt = 0; attempt < CLOVER_TRIES; attempt++) {
        float angle = random_uniform(&match->random_state) * TWO_PI;
        float u = random_uniform(&match->random_state);
        // Taking sqrt(u) spreads the clover evenly over the disc's area, out to 0.8 of the cheese
        // radius.
        float r = CLOVER_SPREAD * (sqrtf(u) * match->cheese_radius);
        float sin_a = 0.0f;
        float cos_a = 0.0f;
        sincosf(angle, &sin_a, &cos_a);
        match->clover_x = r * cos_a;
        match->clover_y = r * sin_a;

        bool near_peg = false;
        for (int peg = 0; peg < PEG_COUNT; peg++) {
            float dx = PEG_POSITIONS[peg][0] - match->clover_x;
            float dy = PEG_POSITIONS[peg][1] - match->clover_y;
            // A clearance of 1.2 squared keeps the clover about 1.1 m from every peg.
            if (dx * dx + dy * dy < CLOVER_PEG_CLEARANCE_SQ) {
                near_peg = true;
                break;
            }
        }
        if (!near_peg) return;
    }
}

int peg_count() { return PEG_COUNT; }

bool peg_position(int peg, float* x, float* y) {
    if (static_cast<unsigned>(peg) >= static_cast<unsigned>(PEG_COUNT)) return false;
    *x = PEG_POSITIONS[peg][0];
    *y = PEG_POSITIONS[peg][1];
    return true;
}

int peg_standing(const CheeseState* cheese, unsigned peg) {
    // The index check comes before the shift, so a large index never shifts by 32 or more.
    if (peg >= static_cast<unsigned>(PEG_COUNT)) return 0;
    return (cheese->fallen_pegs & (1u << peg)) == 0 ? 1 : 0;
}

CheeseState cheese_state(const MatchState* match) {
    CheeseState cheese;
    cheese.radius = match->cheese_radius;
    cheese.fallen_pegs = match->fallen_pegs;
    return cheese;
}

long angle_to_byte(float radians) {
    float turns = radians * 256.0f;
    // PI gives 128 and TWO_PI gives 256, which the caller's low 8 bits turn into 0. -PI/2 gives
    // -64, whose low bits are 192.
    return lroundf(turns / TWO_PI);
}

float byte_to_angle(uint8_t b) {
    float scaled = static_cast<float>(b) * TWO_PI;
    // The factor is 1/256, so 64 gives a quarter turn.
    return scaled * 0.00390625f;
}

float cheese_radius_at(float clock) {
    if (clock <= 0.0f) return START_RADIUS;
    float u = clock / ROUND_LENGTH;
    if (u > 1.0f) return END_RADIUS;
    float shrink = -END_RADIUS * u;
    // The radius is 13 - 6.5 u². At clock 45, u is 0.5 and the radius is 11.375 m. At clock 90 the
    // formula meets END_RADIUS, so the radius never jumps.
    return shrink * u + START_RADIUS;
}
