// Offline match driver: who is in the local match after a join or a leave,
// and a whole bot match played headless.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sim/match.h"
#include "sim/trace/state_hash.h"
#include "tests/case_name.h"

namespace {

// Seed shared by the tests here; SEED + 2 serves as a seed that must give a different match.
constexpr uint32_t SEED = 0x5eed1234u;

// Tests build rosters that the driver itself never makes (sixteen bots, other
// players); they write the driver's match directly for that.
MatchState* driver_match() { return const_cast<MatchState*>(offline_match()); }

// Builds a mask with bit n set when slot n is active and its bot flag matches want_bot, so 0x001f
// means slots 0 to 4; the roster table's masks read the same way, one bit for each of the sixteen
// slots.
uint16_t slot_mask(bool want_bot) {
    uint16_t mask = 0;
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
        const Goat& goat = offline_match()->slots[slot];
        // Comparing is_bot against 0 lets any nonzero flag count as a bot.
        if (goat.active && (goat.is_bot != 0) == want_bot) mask |= static_cast<uint16_t>(1u << slot);
    }
    return mask;
}

uint16_t bot_mask() { return slot_mask(true); }
uint16_t player_mask() { return slot_mask(false); }

// Leaves exactly the given slots active, as bots or as other players.
void set_roster(uint16_t bots, uint16_t players) {
    MatchState* match = driver_match();
    // Emptying every slot first lets the adds below land in order from slot 0, since add_goat
    // takes the lowest free slot.
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) remove_goat(match, slot);
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
        bool is_bot = (bots >> slot) & 1u;
        // Each slot is filled so every goat's index equals its loop slot, and bots get
        // bot_name(slot) as the table test's name check expects; ASSERT_EQ returns from this void
        // function at the first mismatch.
        ASSERT_EQ(add_goat(match, is_bot ? bot_name(slot) : "Other", is_bot ? 1 : 0), slot);
    }
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
        // Slots in neither mask are emptied again, leaving bots and other players exactly where
        // the masks put them.
        if (!(((bots | players) >> slot) & 1u)) remove_goat(match, slot);
    }
}

enum RosterOp { JOIN, LEAVE };

// One row of the roster table: an optional starting roster, up to three joins or leaves applied in
// order, and the state expected afterwards.
struct RosterCase {
    const char* name;
    bool custom_roster;  // false: the five bots of a fresh reset
    // Read only when custom_roster is true; otherwise the reset's own roster is kept.
    uint16_t start_bots, start_players;
    RosterOp ops[3];
    // Number of entries of ops that run; the rest are never read.
    int op_count;
    int32_t expect_join;  // result of the last join
    uint16_t expect_bots;
    int32_t expect_human;  // human slot at the end
};

// Example, "join a fresh match": the reset leaves bots in slots 0 to 4 (0x001f); one join returns
// slot 5, the bot mask becomes 0x001e with slot 0's bot gone, and slot 5 holds the human. "join a
// match full of players" has no bot and all sixteen slots held by others, so the join returns -1
// and no human is placed.
const RosterCase ROSTER_CASES[] = {
    {"join a fresh match", false, 0, 0, {JOIN}, 1, 5, 0x001e, 5},
    {"join twice", false, 0, 0, {JOIN, JOIN}, 2, 5, 0x001e, 5},
    {"join then leave", false, 0, 0, {JOIN, LEAVE}, 2, 5, 0x001f, -1},
    {"leave without joining", false, 0, 0, {LEAVE}, 1, -1, 0x001f, -1},
    {"join a full match of bots", true, 0xffff, 0, {JOIN}, 1, 15, 0x7800, 15},
    {"leave after joining a full match", true, 0xffff, 0, {JOIN, LEAVE}, 2, 15, 0x7801, -1},
    {"join behind five high bots", true, 0xf800, 0, {JOIN}, 1, 0, 0xf800, 0},
    {"join a match full of players", true, 0, 0xffff, {JOIN}, 1, -1, 0x0000, -1},
    {"join between bots and players", true, 0x00ff, 0xfe00, {JOIN}, 1, 8, 0x0000, 8},
};

// gtest calls this to print a case, so failures show its name instead of raw bytes.
void PrintTo(const RosterCase& c, std::ostream* os) { *os << c.name; }

class RosterTable : public testing::TestWithParam<RosterCase> {};

TEST_P(RosterTable, LeavesExpectedGoats) {
    const RosterCase& c = GetParam();
    // Reset first so every case starts from the same five bots and no human, whatever earlier
    // tests left in the shared driver.
    offline_reset(SEED);
    if (c.custom_roster) set_roster(c.start_bots, c.start_players);
    // Stays -1 when no join runs, which is what "leave without joining" expects.
    int32_t joined = -1;
    for (int i = 0; i < c.op_count; ++i) {
        if (c.ops[i] == JOIN) {
            joined = offline_add_human("Player One");
        } else {
            offline_remove_human();
        }
    }
    EXPECT_EQ(joined, c.expect_join);
    EXPECT_EQ(offline_human_slot(), c.expect_human);
    EXPECT_EQ(bot_mask(), c.expect_bots);
    // The other players must survive untouched; only the human's bit is added to them.
    uint16_t expect_players = c.start_players;
    if (c.expect_human >= 0) expect_players |= static_cast<uint16_t>(1u << c.expect_human);
    EXPECT_EQ(player_mask(), expect_players);
    if (c.expect_human >= 0) {
        EXPECT_STREQ(offline_match()->slots[c.expect_human].name, "Player One");
    }
    // Every bot carries the name of its own slot.
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
        const Goat& goat = offline_match()->slots[slot];
        if (goat.active && goat.is_bot) {
            EXPECT_STREQ(goat.name, bot_name(static_cast<uint32_t>(slot)));
        }
    }
}

// CaseName() is passed as the name generator, so each instance gets its own test name.
INSTANTIATE_TEST_SUITE_P(Cases, RosterTable, testing::ValuesIn(ROSTER_CASES), CaseName());

// A second join while a human is present must return the first slot and leave the whole match,
// byte for byte, as it was.
TEST(OfflineDriver, SecondJoinChangesNothing) {
    offline_reset(SEED);
    int32_t slot = offline_add_human("Kid");
    MatchState before = *offline_match();
    EXPECT_EQ(offline_add_human("Someone Else"), slot);
    EXPECT_EQ(std::memcmp(&before, offline_match(), sizeof before), 0);
}

TEST(OfflineDriver, ResetStartsFiveNamedBotsAndDropsThePlayer) {
    offline_reset(SEED);
    offline_add_human("Kid");
    // One step in between, so the second reset must also undo a match that has moved on.
    offline_step(nullptr, nullptr);
    offline_reset(SEED);
    EXPECT_EQ(offline_human_slot(), -1);
    EXPECT_EQ(bot_mask(), 0x001f);
    EXPECT_EQ(player_mask(), 0);
    const char* names[] = {"Billy", "Nanny", "Gruff", "Heidi", "Butters"};
    for (int slot = 0; slot < 5; ++slot) EXPECT_STREQ(offline_match()->slots[slot].name, names[slot]);
    EXPECT_EQ(offline_match()->tick, 0u);
}

// ---- Whole matches ------------------------------------------------------------

// Hash of the match after a step and the step's events.
void hash_step(TraceHash* hash, const MatchState& match, const EventList& events) {
    // The count goes in before the events, and the loop stops at MAX_EVENTS even if count is
    // larger, keeping reads inside the array.
    trace_hash_match(hash, match);
    trace_hash_value(hash, events.count);
    for (int i = 0; i < events.count && i < MAX_EVENTS; ++i) {
        // Each event is hashed with the match's tick after the step.
        trace_hash_event(hash, match.tick, events.events[i]);
    }
}

uint64_t step_hash(const MatchState& match, const EventList& events) {
    // A fresh hash per call, so the result covers this one step only, unlike the running trace in
    // MatchTally.
    TraceHash hash;
    hash_step(&hash, match, events);
    return hash.value;
}

// The slot that should carry the bell: the one highest score above 0, unshared.
uint8_t expected_bell(const MatchState& m) {
    // best starts at 0, so a score of 0 or less never claims the bell.
    int best = 0;
    int holder = NO_SLOT;
    bool tie = false;
    for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
        const Goat& g = m.slots[slot];
        if (!g.active) continue;
        // A strictly higher score takes the lead and clears any tie found before it; an equal
        // score above 0 marks a tie. Trace: scores 3, 1, 3 set holder 0, then a tie at slot 2,
        // giving NO_SLOT; scores 2, 2, 5 tie at slot 1 but slot 2 clears it, giving 2.
        if (g.score > best) {
            best = g.score;
            holder = slot;
            tie = false;
        } else if (g.score == best && best > 0) {
            tie = true;
        }
    }
    return tie ? NO_SLOT : static_cast<uint8_t>(holder);
}

// Counts of each event kind seen over a bot match, which awards were given, the ticks of round
// ends and starts, and a running hash of every step.
struct MatchTally {
    int scored_ring_outs = 0;
    int own_falls = 0;
    int yanks = 0;
    int saves = 0;
    int clovers = 0;
    int flings = 0;
    int bumps = 0;
    // Indexed by the award kind carried in an award event's b field.
    bool award_seen[4] = {};
    std::vector<uint32_t> round_over_ticks;
    std::vector<uint32_t> round_start_ticks;
    TraceHash trace;
};

// The first round ends at step 2701 and each further one 2911 steps later (2701 of play after 210
// of intermission), so 2701 + 9 × 2911 = 28900 steps end exactly on the tenth round-over.
constexpr uint32_t TEN_ROUNDS_STEPS = 2701 + 9 * 2911;

// Plays a bot match from a reset and checks every step's invariants on the way.
MatchTally play_bot_match(uint32_t seed, uint32_t steps) {
    MatchTally tally;
    // Each call resets the driver, so calls in one test carry no state between them.
    offline_reset(seed);
    EventList events;
    for (uint32_t step = 0; step < steps; ++step) {
        // Cleared before each step so the list holds only that step's events.
        events.count = 0;
        // No human input; only bots play.
        offline_step(nullptr, &events);
        const MatchState& m = *offline_match();
        EXPECT_LE(events.count, MAX_EVENTS);
        for (int i = 0; i < events.count; ++i) {
            const GameEvent& e = events.events[i];
            switch (e.kind) {
            case EVENT_RING_OUT:
                // A ring-out with no scorer in b is a fall of the goat's own; one with a scorer
                // must carry a positive value.
                if (e.b == NO_SLOT) {
                    ++tally.own_falls;
                } else {
                    ++tally.scored_ring_outs;
                    EXPECT_GT(e.value, 0);
                }
                break;
            case EVENT_YANK: ++tally.yanks; break;
            case EVENT_SAVE: ++tally.saves; break;
            case EVENT_CLOVER: ++tally.clovers; break;
            case EVENT_FLING: ++tally.flings; break;
            case EVENT_BUMP: ++tally.bumps; break;
            case EVENT_AWARD:
                // The bound keeps an unknown award kind from writing past award_seen.
                if (e.b < 4) tally.award_seen[e.b] = true;
                break;
            // Ticks are read after the step, so they are the tick the step ended on.
            case EVENT_ROUND_OVER: tally.round_over_ticks.push_back(m.tick); break;
            case EVENT_ROUND_START: tally.round_start_ticks.push_back(m.tick); break;
            default: break;
            }
        }
        for (int slot = 0; slot < GOAT_SLOTS; ++slot) {
            const Goat& g = m.slots[slot];
            if (!g.active) continue;
            EXPECT_TRUE(std::isfinite(g.x) && std::isfinite(g.y)) << "tick " << m.tick;
            EXPECT_TRUE(std::isfinite(g.vx) && std::isfinite(g.vy)) << "tick " << m.tick;
            EXPECT_GE(g.score, 0) << "tick " << m.tick;
        }
        // The bell is checked every step against expected_bell's recount.
        EXPECT_EQ(m.bell_slot, expected_bell(m)) << "tick " << m.tick;
        // HasFailure covers the whole current test, so after any failure the loop stops at once
        // and the trace is no longer extended; a later play in the same test stops after its first
        // step too.
        if (testing::Test::HasFailure()) break;
        hash_step(&tally.trace, m, events);
    }
    return tally;
}

TEST(OfflineMatch, TenBotRoundsPlayTheWholeGame) {
    MatchTally tally = play_bot_match(SEED, TEN_ROUNDS_STEPS);
    EXPECT_GT(tally.scored_ring_outs, 0);
    EXPECT_GT(tally.own_falls, 0);
    EXPECT_GT(tally.yanks, 0);
    EXPECT_GT(tally.saves, 0);
    EXPECT_GT(tally.clovers, 0);
    EXPECT_GT(tally.flings, 0);
    EXPECT_GT(tally.bumps, 0);
    EXPECT_TRUE(tally.award_seen[AWARD_YANKS]);
    EXPECT_TRUE(tally.award_seen[AWARD_SAVES]);
    EXPECT_TRUE(tally.award_seen[AWARD_FLING_SPEED]);
    EXPECT_TRUE(tally.award_seen[AWARD_OWN_FALLS]);

    // Rounds of 2701 steps, intermissions of 210: a round ends every 2911 steps.
    ASSERT_EQ(tally.round_over_ticks.size(), 10u);
    ASSERT_EQ(tally.round_start_ticks.size(), 9u);
    // Round k ends at 2701 + 2911k and the next starts 211 steps later, for example 2701 and then
    // 2912.
    for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(tally.round_over_ticks[k], 2701u + 2911u * k);
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(tally.round_start_ticks[k], 2912u + 2911u * k);
}

TEST(OfflineMatch, SameSeedGivesTheSameTrace) {
    const uint32_t steps = 4000;
    // The same seed twice must give equal traces; SEED + 2 must give a different one.
    MatchTally first = play_bot_match(SEED, steps);
    MatchTally second = play_bot_match(SEED, steps);
    MatchTally other = play_bot_match(SEED + 2, steps);
    EXPECT_EQ(first.trace.value, second.trace.value);
    EXPECT_NE(first.trace.value, other.trace.value);
}

// A match and bot state kept beside the driver: all the driver's state is the
// match and the one bot random state, so stepping a copy of the two the same
// way must give the driver's result.
struct ShadowMatch {
    // Copy of the driver's match, stepped here in parallel.
    MatchState match;
    // The random state bot_think draws from; the test seeds it as the seed with its low bit set,
    // and the hash comparison holds only if that matches the driver's.
    uint32_t bot_state;
};

void shadow_step(ShadowMatch* shadow, int32_t human_slot, const PlayerInput* human, EventList* events) {
    // Slots with no bot and no human keep the zero input.
    PlayerInput inputs[GOAT_SLOTS] = {};
    for (uint32_t slot = 0; slot < GOAT_SLOTS; ++slot) {
        const Goat& g = shadow->match.slots[slot];
        // Bots think in slot order and share one random state, so a different order would draw
        // different values.
        if (g.active && g.is_bot) bot_think(&shadow->match, slot, &inputs[slot], &shadow->bot_state);
    }
    // A human slot of -1 or a null input leaves that slot idle.
    if (human_slot >= 0 && human != nullptr) inputs[human_slot] = *human;
    match_step(&shadow->match, inputs, events);
}

// Deterministic input built from the step number alone, so driver and shadow receive identical
// inputs.
PlayerInput scripted_input(uint32_t step) {
    PlayerInput input = {};
    input.sequence = static_cast<uint16_t>(step);
    // (step × 37) mod 255 lies in 0 to 254, so move_x spans -127 to 127; at step 10 it is 370 mod
    // 255 = 115, giving -12, and move_y is 910 mod 255 = 145, giving 18.
    input.move_x = static_cast<int8_t>(static_cast<int>((step * 37u) % 255u) - 127);
    input.move_y = static_cast<int8_t>(static_cast<int>((step * 91u) % 255u) - 127);
    // The cast wraps the aim into a byte: step 10 gives 130, step 20 gives 260, stored as 4.
    input.aim = static_cast<uint8_t>(step * 13u);
    // The hook is held for seven steps out of every twenty-one: steps 0 to 6, 21 to 27, and so on.
    input.buttons = (step / 7u) % 3u == 0 ? BUTTON_HOOK : 0;
    return input;
}

TEST(OfflineMatch, CopyTakenMidMatchStepsOnLikeTheOriginal) {
    offline_reset(SEED);
    // The shadow starts from the driver's match right after reset.
    ShadowMatch shadow = {*offline_match(), SEED | 1u};
    const uint32_t join_step = 300;
    const uint32_t copy_step = 3300;  // after the first round's end
    const uint32_t end_step = 6000;
    ShadowMatch copy = {};
    EventList driver_events;
    EventList other_events;
    for (uint32_t step = 0; step < end_step; ++step) {
        if (step == join_step) {
            ASSERT_EQ(offline_add_human("Kid"), 5);
            shadow.match = *offline_match();  // roster changes draw only from the match's state
        }
        // From here the copy is stepped instead of the shadow, so the copy must keep matching the
        // driver on its own.
        if (step == copy_step) copy = shadow;
        // Read before stepping: -1 until the join, then the human's slot.
        int32_t human = offline_human_slot();
        PlayerInput input = scripted_input(step);
        driver_events.count = 0;
        offline_step(&input, &driver_events);
        ShadowMatch* other = step >= copy_step ? &copy : &shadow;
        other_events.count = 0;
        shadow_step(other, human, &input, &other_events);
        // Any difference in the match or in that step's events fails at the first step where it
        // appears.
        ASSERT_EQ(step_hash(*offline_match(), driver_events), step_hash(other->match, other_events))
            << "step " << step;
    }
}

TEST(OfflineMatch, NullInputOrOtherPlayersGetAnIdleInput) {
    offline_reset(SEED);
    int32_t human = offline_add_human("Kid");
    ASSERT_GE(human, 0);
    // A second non-bot goat added straight into the driver's match, which must stay idle like the
    // human when no input is given.
    int32_t other = add_goat(driver_match(), "Other", 0);
    ASSERT_GE(other, 0);
    EventList events;
    for (int step = 0; step < 900; ++step) {
        events.count = 0;
        offline_step(nullptr, &events);
        for (int i = 0; i < events.count; ++i) {
            const GameEvent& e = events.events[i];
            if (e.kind == EVENT_HOOK_THROWN) {
                ASSERT_NE(e.a, human);
                ASSERT_NE(e.a, other);
            }
        }
        // Neither the human nor the other player may ever have the hook button set.
        ASSERT_EQ(offline_match()->slots[human].hook_button, 0);
        ASSERT_EQ(offline_match()->slots[other].hook_button, 0);
    }
}

TEST(OfflineMatch, HumanInputReachesThePlayersGoat) {
    offline_reset(SEED);
    int32_t human = offline_add_human("Kid");
    ASSERT_EQ(human, 5);
    PlayerInput idle = {};
    for (int step = 0; step < 12; ++step) offline_step(&idle, nullptr);  // spawn cooldown
    PlayerInput press = {};
    press.buttons = BUTTON_HOOK;
    press.aim = 64;
    EventList events = {};
    offline_step(&press, &events);
    bool thrown = false;
    for (int i = 0; i < events.count; ++i) {
        thrown = thrown || (events.events[i].kind == EVENT_HOOK_THROWN && events.events[i].a == human);
    }
    // Either a throw event this step or a hook that has left idle counts as the press having
    // reached the goat.
    EXPECT_TRUE(thrown || offline_match()->slots[human].hook_state != HOOK_IDLE);
    EXPECT_EQ(offline_match()->slots[human].hook_button, 1);
}

}  // namespace
