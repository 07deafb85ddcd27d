// match_step: the round clock with rounds and intermissions, the shrinking
// cheese and its falling pegs, the bell and the end of a round with awards.
// The passes between goats live in contacts.cpp.
#include "contacts.h"
#include "events.h"

#include <cmath>

namespace {

// end_round sets the clock here. It then climbs for about 7 s, roughly 210 steps, before the next
// round starts.
constexpr float INTERMISSION_START = -7.0f;
constexpr float PEG_FALL_MARGIN = 0.4f;  // a peg this close to the rim falls
constexpr float RIM_ZONE = 1.6f;         // a peg this close to the rim cracks
constexpr float CRUMBLE_START = 70.0f;
constexpr float CRUMBLE_INTERVAL = 2.5f;
constexpr int CRUMBLE_KEEPS_STANDING = 2;  // timed falls never go below this
constexpr int CRACKING_STOPS_AT = 3;       // nothing new cracks at this many standing
// A clover farther out than 0.85 of the cheese radius is placed again.
constexpr float CLOVER_LIMIT = 0.85f;
// A top fling speed must exceed 10 m/s to earn the award.
constexpr float FLING_AWARD_MIN = 10.0f;

float peg_distance(int peg) {
    float x = PEG_POSITIONS[peg][0];
    float y = PEG_POSITIONS[peg][1];
    return sqrtf(x * x + y * y);
}

bool has_bit(uint16_t mask, int peg) { return (mask & (1u << peg)) != 0; }

int standing_pegs(const MatchState* match) {
    int standing = 0;
    for (int peg = 0; peg < PEG_COUNT; peg++) {
        if (!has_bit(match->fallen_pegs, peg)) standing++;
    }
    return standing;
}

void drop_peg(MatchState* match, int peg, EventList* events) {
    // Clearing the crack bit keeps a fallen peg from also counting as cracked in timed_crumble.
    match->fallen_pegs = static_cast<uint16_t>(match->fallen_pegs | (1u << peg));
    match->crumbling_pegs = static_cast<uint16_t>(match->crumbling_pegs & ~(1u << peg));
    event_push(events, EVENT_PEG_FELL, static_cast<uint8_t>(peg), 0, 0, PEG_POSITIONS[peg][0],
               PEG_POSITIONS[peg][1]);
}

void start_round(MatchState* match, EventList* events) {
    match->cheese_radius = START_RADIUS;
    match->fallen_pegs = 0;
    match->crumbling_pegs = 0;
    // With next_crumble at 0, the first timed crumble fires on the first step at clock 70.
    match->next_crumble = 0.0f;
    match->bell_slot = NO_SLOT;
    // Goats respawn in slot order before the clover is placed; that order fixes the random draws.
    for (int s = 0; s < GOAT_SLOTS; s++) {
        Goat* goat = &match->slots[s];
        if (!goat->active) continue;
        goat->score = 0;
        goat->yanks = 0;
        goat->own_falls = 0;
        goat->saves = 0;
        goat->ring_outs = 0;
        goat->top_fling_speed = 0.0f;
        respawn_goat(match, s);
    }
    place_clover(match);
    event_push(events, EVENT_ROUND_START, 0, 0, 0, 0.0f, 0.0f);
}

// Pegs near the rim crack, and fall once the rim comes within reach.
void apply_rim(MatchState* match, EventList* events) {
    // The outer ring at about 9.3 m cracks once the radius drops below about 10.9 m, near clock
    // 51. It falls below about 9.7 m, near clock 64. The inner ring at 4.8 m never enters the
    // zone, since the radius stops at 6.5 m.
    for (int peg = 0; peg < PEG_COUNT; peg++) {
        if (has_bit(match->fallen_pegs, peg)) continue;
        float distance = peg_distance(peg);
        if (distance > match->cheese_radius - PEG_FALL_MARGIN) {
            drop_peg(match, peg, events);
        } else if (distance > match->cheese_radius - RIM_ZONE) {
            match->crumbling_pegs = static_cast<uint16_t>(match->crumbling_pegs | (1u << peg));
        }
    }
}

// Late in the round, cracked inner pegs fall and another one cracks.
void timed_crumble(MatchState* match, EventList* events) {
    // The next crumble is scheduled 2.5 s after this one.
    match->next_crumble = match->clock + CRUMBLE_INTERVAL;
    for (int peg = 0; peg < PEG_COUNT; peg++) {
        if (!has_bit(match->crumbling_pegs, peg) || has_bit(match->fallen_pegs, peg)) continue;
        // Standing pegs are recounted for each peg, so drops made earlier in this loop count.
        // Falls stop once only 2 stand.
        if (standing_pegs(match) <= CRUMBLE_KEEPS_STANDING) continue;
        // A cracked peg inside the rim zone is left to apply_rim.
        if (!(peg_distance(peg) <= match->cheese_radius - RIM_ZONE)) continue;
        drop_peg(match, peg, events);
    }
    // Trace with 6 standing and none cracked: one peg cracks. Each later call drops it and cracks
    // another, 6 to 5 to 4. At 4 standing, the call drops to 3 and cracks nothing more.
    if (standing_pegs(match) <= CRACKING_STOPS_AT) return;
    // Starts at a random index and walks round the pegs to the first one that is neither fallen
    // nor cracked. At most one peg cracks per call.
    uint32_t first = random_next(&match->random_state) % static_cast<uint32_t>(PEG_COUNT);
    for (uint32_t n = 0; n < static_cast<uint32_t>(PEG_COUNT); n++) {
        int peg = static_cast<int>((first + n) % static_cast<uint32_t>(PEG_COUNT));
        uint16_t taken = static_cast<uint16_t>(match->fallen_pegs | match->crumbling_pegs);
        if (has_bit(taken, peg)) continue;
        match->crumbling_pegs = static_cast<uint16_t>(match->crumbling_pegs | (1u << peg));
        return;
    }
}

// The one active goat with the highest score above 0 carries the bell; a tie
// at the top leaves it with nobody.
void award_bell(MatchState* match) {
    // Scores 3, 5, 5 set a tie and leave the bell with nobody. Scores 5, 5, 7 reset the tie at 7,
    // and that goat holds the bell. Scores of 0 or less never qualify.
    int best = 0;
    uint8_t holder = NO_SLOT;
    bool tie = false;
    for (int s = 0; s < GOAT_SLOTS; s++) {
        const Goat* goat = &match->slots[s];
        if (!goat->active) continue;
        if (goat->score > best) {
            best = goat->score;
            holder = static_cast<uint8_t>(s);
            tie = false;
        } else if (goat->score == best && best > 0) {
            tie = true;
        }
    }
    match->bell_slot = tie ? NO_SLOT : holder;
}

// The first active slot whose counter is strictly above every earlier one
// (and above 0); NO_SLOT when nobody has any.
uint8_t counter_leader(const MatchState* match, uint8_t Goat::*counter) {
    int best = 0;
    uint8_t leader = NO_SLOT;
    for (int s = 0; s < GOAT_SLOTS; s++) {
        const Goat* goat = &match->slots[s];
        // Because the test is strict, the lowest slot wins a tie.
        if (goat->active && goat->*counter > best) {
            best = goat->*counter;
            leader = static_cast<uint8_t>(s);
        }
    }
    return leader;
}

uint8_t fling_speed_leader(const MatchState* match) {
    float best = 0.0f;
    uint8_t leader = NO_SLOT;
    for (int s = 0; s < GOAT_SLOTS; s++) {
        const Goat* goat = &match->slots[s];
        if (goat->active && goat->top_fling_speed > best) {
            best = goat->top_fling_speed;
            leader = static_cast<uint8_t>(s);
        }
    }
    return leader;
}

uint8_t round_winner(const MatchState* match) {
    // This start is below any int16 score, so the first active goat always qualifies. NO_SLOT
    // comes back only when no goat is active.
    int best = INT16_MIN - 1;
    uint8_t winner = NO_SLOT;
    for (int s = 0; s < GOAT_SLOTS; s++) {
        const Goat* goat = &match->slots[s];
        if (goat->active && goat->score > best) {
            best = goat->score;
            winner = static_cast<uint8_t>(s);
        }
    }
    return winner;
}

void report_counter_award(const MatchState* match, uint8_t leader, uint8_t award, EventList* events) {
    if (leader == NO_SLOT) return;
    const Goat* goat = &match->slots[leader];
    uint8_t value = 0;
    // Only the three counter awards take a value here; the fling speed award is pushed by
    // end_round itself.
    if (award == AWARD_YANKS) value = goat->yanks;
    if (award == AWARD_SAVES) value = goat->saves;
    if (award == AWARD_OWN_FALLS) value = goat->own_falls;
    event_push(events, EVENT_AWARD, leader, award, value, 0.0f, 0.0f);
}

void end_round(MatchState* match, EventList* events) {
    // Awards are reported in a fixed order: yanks, saves, fling speed, own falls, then round over.
    uint8_t winner = round_winner(match);
    report_counter_award(match, counter_leader(match, &Goat::yanks), AWARD_YANKS, events);
    report_counter_award(match, counter_leader(match, &Goat::saves), AWARD_SAVES, events);
    uint8_t fastest = fling_speed_leader(match);
    if (fastest != NO_SLOT && match->slots[fastest].top_fling_speed > FLING_AWARD_MIN) {
        event_push(events, EVENT_AWARD, fastest, AWARD_FLING_SPEED,
                   cut_to_byte(match->slots[fastest].top_fling_speed), 0.0f, 0.0f);
    }
    report_counter_award(match, counter_leader(match, &Goat::own_falls), AWARD_OWN_FALLS, events);
    event_push(events, EVENT_ROUND_OVER, winner, 0, 0, 0.0f, 0.0f);
    // The next step sees a negative clock and returns early.
    match->clock = INTERMISSION_START;
}

}  // namespace

void match_step(MatchState* match, const PlayerInput* inputs, EventList* events) {
    match->tick++;
    match->clock += SIM_DT;
    // During the intermission nothing moves and no event is pushed.
    if (match->clock < 0.0f) return;  // intermission

    // Fires on the first step whose previous clock was below 0, for example -0.01 rising to about
    // 0.0233.
    if (match->clock - SIM_DT < 0.0f) start_round(match, events);
    // Crossing 75 s is tested across one step, so the event fires once per round.
    if (match->clock - SIM_DT < DOUBLE_POINTS_TIME && match->clock >= DOUBLE_POINTS_TIME) {
        event_push(events, EVENT_DOUBLE_POINTS, 0, 0, 0, 0.0f, 0.0f);
    }
    // The radius is recomputed from the clock every step, not accumulated.
    match->cheese_radius = cheese_radius_at(match->clock);
    apply_rim(match, events);
    if (match->clock >= CRUMBLE_START && match->clock >= match->next_crumble) {
        timed_crumble(match, events);
    }

    // The snapshot is taken after this step's falls, so goats already treat a peg dropped this
    // step as fallen.
    CheeseState cheese = cheese_state(match);
    HookPaths paths = {};
    // The passes run in this order because contacts_yanks reads the hook paths that
    // contacts_goat_pass writes.
    contacts_goat_pass(match, inputs, &cheese, &paths, events);
    contacts_yanks(match, &paths, events);
    contacts_bumps(match, events);
    contacts_ring_outs_and_clover(match, events);

    float clover_distance = sqrtf(match->clover_x * match->clover_x + match->clover_y * match->clover_y);
    // Moves the clover when the shrinking rim comes within reach of it.
    if (clover_distance > CLOVER_LIMIT * match->cheese_radius) place_clover(match);

    // The bell is decided after the contact passes, so it reflects the scores from this step.
    award_bell(match);
    // The round ends only after the step at clock 90 or later has played out.
    if (match->clock >= ROUND_LENGTH) end_round(match, events);
}
