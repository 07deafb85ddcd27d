/*
 * Drives match_step directly over whole rounds and single steps to check round timing, the arena's
 * timed events, event order at a round's end, determinism, the frozen intermission, winners,
 * awards, the bell and falling pegs. A long scripted run of six goats is played once and shared by
 * the RoundCycle tests. The other tests build a match by hand, set its clock, scores or peg masks,
 * and step it once or a few times.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "match.h"
#include "sim/trace/scripted_play.h"
#include "sim/trace/state_hash.h"

namespace {

// An event paired with the match tick just after the step that produced it.
struct TickEvent {
    uint32_t tick;
    GameEvent event;
};

struct RoundCycleRun {
    std::vector<TickEvent> events;
    // The fallen-peg mask at each round-over step, one entry per round that ended.
    std::vector<uint16_t> fallen_at_round_over;
    MatchState final_state;
};

// Six goats played by the scripted player, stepped tick by tick.
RoundCycleRun run_match(uint32_t seed, int steps) {
    RoundCycleRun run;
    MatchState match;
    match_init(&match, seed);
    // Six non-bot goats, all steered by scripted_inputs.
    for (int i = 0; i < 6; i++) add_goat(&match, "player", 0);
    // The script keeps its own random state, derived from the seed and separate from the match's.
    uint32_t script = seed | 1u;
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList list = {};
    for (int i = 0; i < steps; i++) {
        // Reads the match and fills this step's inputs.
        scripted_inputs(&match, &script, inputs);
        // Cleared each step so the list holds one step's events.
        list.count = 0;
        match_step(&match, inputs, &list);
        for (int e = 0; e < list.count; e++) {
            run.events.push_back({match.tick, list.events[e]});
            // Recorded after the whole step, so the mask includes pegs that fell in that same
            // step.
            if (list.events[e].kind == EVENT_ROUND_OVER)
                run.fallen_at_round_over.push_back(match.fallen_pegs);
        }
    }
    run.final_state = match;
    return run;
}

std::vector<uint32_t> ticks_of(const RoundCycleRun& run, uint8_t kind) {
    std::vector<uint32_t> ticks;
    for (const TickEvent& e : run.events) {
        if (e.event.kind == kind) ticks.push_back(e.tick);
    }
    return ticks;
}

// Counts events of one kind whose tick lies in first..last, both ends included.
int count_between(const RoundCycleRun& run, uint8_t kind, uint32_t first, uint32_t last) {
    int n = 0;
    for (const TickEvent& e : run.events) {
        if (e.event.kind == kind && e.tick >= first && e.tick <= last) n++;
    }
    return n;
}

class RoundCycle : public ::testing::Test {
protected:
    // The 5700-step run is played once for the whole suite and passes the second round-over at
    // 5612; the static pointer is shared by every TEST_F and freed in TearDownTestSuite.
    static void SetUpTestSuite() { run = new RoundCycleRun(run_match(2024, 5700)); }
    static void TearDownTestSuite() {
        delete run;
        run = nullptr;
    }
    static RoundCycleRun* run;
};
RoundCycleRun* RoundCycle::run = nullptr;

TEST_F(RoundCycle, RoundsEndAndStartOnTheirTicks) {
    // The second round ends 2911 steps after the first: 211 steps until the next round starts,
    // then 2700 more of play.
    EXPECT_EQ(ticks_of(*run, EVENT_ROUND_OVER), (std::vector<uint32_t>{2701, 5612}));
    EXPECT_EQ(ticks_of(*run, EVENT_ROUND_START), (std::vector<uint32_t>{2912}));
}

TEST_F(RoundCycle, EachRoundHasItsArenaEvents) {
    // Each round as an inclusive tick range from its first step to its round-over.
    const uint32_t rounds[2][2] = {{1, 2701}, {2912, 5612}};
    for (const auto& round : rounds) {
        EXPECT_EQ(count_between(*run, EVENT_DOUBLE_POINTS, round[0], round[1]), 1);
        // Each round brings one double-points event and eleven falling pegs.
        EXPECT_EQ(count_between(*run, EVENT_PEG_FELL, round[0], round[1]), 11);
    }
    ASSERT_EQ(run->fallen_at_round_over.size(), 2u);
    for (uint16_t fallen : run->fallen_at_round_over) {
        // So three of the fourteen pegs stand at every round-over.
        EXPECT_EQ(PEG_COUNT - std::popcount(static_cast<unsigned>(fallen)), 3);
    }
    // Double points come in the step in which the clock passes 75 s; the
    // single-precision clock runs a little slow, so that is step 2251, not 2250.
    std::vector<uint32_t> doubles = ticks_of(*run, EVENT_DOUBLE_POINTS);
    ASSERT_EQ(doubles.size(), 2u);
    EXPECT_EQ(doubles[0], 2251u);
    // The second double points comes 2911 steps after the first, the same gap as between rounds.
    EXPECT_EQ(doubles[1] - doubles[0], 2912u - 1u);
}

TEST_F(RoundCycle, RoundOverIsTheLastEventOfItsStepAfterTheAwards) {
    bool saw_award = false;
    for (size_t i = 0; i < run->events.size(); i++) {
        const TickEvent& e = run->events[i];
        if (e.event.kind == EVENT_AWARD) {
            saw_award = true;
            // Every award is followed, in the same step, by the round-over.
            bool closed = false;
            // Events are stored in step order, so same-tick events sit together and the scan stops
            // at the first later tick.
            for (size_t j = i + 1; j < run->events.size() && run->events[j].tick == e.tick; j++) {
                closed = closed || run->events[j].event.kind == EVENT_ROUND_OVER;
            }
            EXPECT_TRUE(closed) << "award at tick " << e.tick;
        }
        // Nothing may follow a round-over in its own step.
        if (e.event.kind == EVENT_ROUND_OVER && i + 1 < run->events.size()) {
            EXPECT_NE(run->events[i + 1].tick, e.tick);
        }
    }
    EXPECT_TRUE(saw_award) << "the scripted players should earn at least one award";
}

TEST_F(RoundCycle, TheScriptedPlayReachesEveryContact) {
    for (uint8_t kind :
         {EVENT_BUMP, EVENT_RING_OUT, EVENT_HOOK_THROWN, EVENT_HOOK_LATCHED, EVENT_YANK, EVENT_CLOVER}) {
        // Each kind must appear at least once in the shared run.
        EXPECT_FALSE(ticks_of(*run, kind).empty()) << "kind " << int(kind);
    }
}

TEST(Determinism, SameSeedAndInputsGiveTheSameMatch) {
    RoundCycleRun a = run_match(77, 1500);
    RoundCycleRun b = run_match(77, 1500);
    RoundCycleRun other = run_match(78, 1500);
    ASSERT_EQ(a.events.size(), b.events.size());
    for (size_t i = 0; i < a.events.size(); i++) {
        EXPECT_EQ(a.events[i].tick, b.events[i].tick);
        // memcmp compares whole events, so any differing field fails.
        EXPECT_EQ(std::memcmp(&a.events[i].event, &b.events[i].event, sizeof(GameEvent)), 0);
    }
    EXPECT_EQ(match_hash(a.final_state), match_hash(b.final_state));
    // A neighbouring seed must end in a different state.
    EXPECT_NE(match_hash(a.final_state), match_hash(other.final_state));
}

TEST(Determinism, ListOrNoListGiveTheSameMatch) {
    MatchState with;
    match_init(&with, 5);
    for (int i = 0; i < 8; i++) add_goat(&with, "p", 0);
    // Both copies start identical and each script state starts at 3, so their inputs match step
    // for step.
    MatchState without = with;
    uint32_t script_with = 3;
    uint32_t script_without = 3;
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList list = {};
    for (int i = 0; i < 900; i++) {
        scripted_inputs(&with, &script_with, inputs);
        list.count = 0;
        match_step(&with, inputs, &list);
        scripted_inputs(&without, &script_without, inputs);
        // A null list must leave the simulation unchanged.
        match_step(&without, inputs, nullptr);
    }
    EXPECT_EQ(match_hash(with), match_hash(without));
}

TEST(RoundFlow, FreshMatchFirstStepIsNoRoundStart) {
    MatchState match;
    match_init(&match, 1);
    add_goat(&match, "a", 0);
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList list = {};
    match_step(&match, inputs, &list);
    // Clock 0 already counts as play, so the first step starts no round.
    for (int i = 0; i < list.count; i++) EXPECT_NE(list.events[i].kind, EVENT_ROUND_START);
    EXPECT_EQ(match.tick, 1u);
    // One step moves tick to 1 and the clock by SIM_DT.
    EXPECT_EQ(match.clock, SIM_DT);
}

TEST(RoundFlow, IntermissionOnlyCountsTheClock) {
    MatchState match;
    match_init(&match, 1);
    for (int i = 0; i < 4; i++) add_goat(&match, "a", 0);
    // A negative clock is the intermission, with seven seconds left here.
    match.clock = -7.0f;
    match.slots[1].score = 5;
    // Slot 2 is dead with a respawn timer, to show the timer is not counted down.
    match.slots[2].alive = 0;
    match.slots[2].respawn_time = 0.5f;
    PlayerInput inputs[GOAT_SLOTS] = {};
    for (PlayerInput& in : inputs) {
        // Full input on every slot, which must still change nothing while the clock is negative.
        in.move_x = 127;
        in.buttons = BUTTON_HOOK;
    }
    EventList list = {};
    int steps = 0;
    // Stops before the step that would bring the clock to zero or above.
    while (match.clock + SIM_DT < 0.0f) {
        MatchState before = match;
        match_step(&match, inputs, &list);
        steps++;
        ASSERT_EQ(match.tick, before.tick + 1);
        ASSERT_EQ(match.clock, before.clock + SIM_DT);
        // With tick and clock copied across, the hashes must agree, so nothing else changed.
        before.tick = match.tick;
        before.clock = match.clock;
        ASSERT_EQ(match_hash(before), match_hash(match)) << "step " << steps;
    }
    EXPECT_EQ(list.count, 0);
    // 210 steps cover the seven seconds.
    EXPECT_EQ(steps, 210);

    // The next step starts the round: scores reset, every goat respawned and moving.
    match_step(&match, inputs, &list);
    ASSERT_EQ(list.count, 1);
    EXPECT_EQ(list.events[0].kind, EVENT_ROUND_START);
    EXPECT_EQ(match.slots[1].score, 0);
    EXPECT_EQ(match.slots[2].alive, 1);
    for (int s = 0; s < 4; s++) EXPECT_GT(match.slots[s].vx, 0.0f) << s;
    // The radius follows the curve at the new clock.
    EXPECT_EQ(match.cheese_radius, cheese_radius_at(match.clock));
}

// A match one step before the end of its round, goats standing still apart.
MatchState match_before_round_over(int goats) {
    MatchState match;
    match_init(&match, 8);
    for (int i = 0; i < goats; i++) {
        add_goat(&match, "a", 0);
        // Goats stand 2 apart along y = 1.5: x = -3, -1, 1, 3 for four goats.
        match.slots[i].x = -3.0f + 2.0f * static_cast<float>(i);
        match.slots[i].y = 1.5f;
    }
    // 89.99 so the next step passes 90 s and ends the round.
    match.clock = 89.99f;
    // Pushes the timed crumble out of reach so it cannot act in that step.
    match.next_crumble = 1000.0f;
    match.clover_x = 0.0f;
    match.clover_y = -4.0f;
    return match;
}

std::vector<GameEvent> end_of_round_events(MatchState* match) {
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList list = {};
    match_step(match, inputs, &list);
    std::vector<GameEvent> out;
    for (int i = 0; i < list.count; i++) {
        // Only awards and the round-over are kept, in list order.
        if (list.events[i].kind == EVENT_AWARD || list.events[i].kind == EVENT_ROUND_OVER) {
            out.push_back(list.events[i]);
        }
    }
    return out;
}

TEST(RoundOver, WinnerAndAwards) {
    MatchState match = match_before_round_over(4);
    match.slots[1].score = 4;
    // Slots 1 and 3 tie at 4; the round-over names slot 1, the lower.
    match.slots[3].score = 4;
    match.slots[2].yanks = 2;
    // Slots 2 and 3 tie on yanks; the award goes to slot 2, the lower.
    match.slots[3].yanks = 2;
    match.slots[0].own_falls = 1;
    match.slots[1].top_fling_speed = 10.0f;
    // 10.5 beats 10.0, and the award's value is 10, the whole part.
    match.slots[2].top_fling_speed = 10.5f;
    std::vector<GameEvent> events = end_of_round_events(&match);
    ASSERT_EQ(events.size(), 4u);
    // Awards come here in the order yanks, fling speed, own falls, then the round-over; nobody has
    // saves, so that award is absent.
    EXPECT_EQ(events[0].kind, EVENT_AWARD);
    EXPECT_EQ(events[0].b, AWARD_YANKS);
    EXPECT_EQ(events[0].a, 2);
    EXPECT_EQ(events[0].value, 2);
    EXPECT_EQ(events[1].b, AWARD_FLING_SPEED);
    EXPECT_EQ(events[1].a, 2);
    EXPECT_EQ(events[1].value, 10);
    EXPECT_EQ(events[2].b, AWARD_OWN_FALLS);
    EXPECT_EQ(events[2].a, 0);
    EXPECT_EQ(events[2].value, 1);
    EXPECT_EQ(events[3].kind, EVENT_ROUND_OVER);
    EXPECT_EQ(events[3].a, 1);
    // The round-over sets the clock to -7, the start of the intermission.
    EXPECT_EQ(match.clock, -7.0f);
    EXPECT_EQ(match.slots[1].score, 4) << "scores stay through the intermission";
}

TEST(RoundOver, NoAwardsForNothingAndTenMetresPerSecondIsNotEnough) {
    MatchState match = match_before_round_over(3);
    // A top fling speed of exactly 10 earns no award.
    match.slots[2].top_fling_speed = 10.0f;
    std::vector<GameEvent> events = end_of_round_events(&match);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EVENT_ROUND_OVER);
    EXPECT_EQ(events[0].a, 0) << "all scores 0: the lowest active slot wins";
}

TEST(RoundOver, NobodyInTheMatch) {
    MatchState match = match_before_round_over(0);
    std::vector<GameEvent> events = end_of_round_events(&match);
    ASSERT_EQ(events.size(), 1u);
    // With no goat the round-over names NO_SLOT.
    EXPECT_EQ(events[0].a, NO_SLOT);
}

TEST(Bell, OnlyASingleLeaderAboveZeroCarriesIt) {
    struct Case {
        int16_t scores[3];
        uint8_t bell;
    };
    // A tie at the top score gives no bell, and neither does an all-zero field.
    const Case cases[] = {
        {{0, 0, 0}, NO_SLOT},
        {{1, 3, 2}, 1},
        {{3, 1, 3}, NO_SLOT},
        {{2, 2, 5}, 2},
    };
    for (const Case& c : cases) {
        MatchState match = match_before_round_over(3);
        // Mid-round, far from the round's end.
        match.clock = 20.0f;
        for (int s = 0; s < 3; s++) match.slots[s].score = c.scores[s];
        PlayerInput inputs[GOAT_SLOTS] = {};
        match_step(&match, inputs, nullptr);
        EXPECT_EQ(match.bell_slot, c.bell) << c.scores[0] << " " << c.scores[1] << " " << c.scores[2];
    }
    // A goat that left no longer holds it.
    MatchState match = match_before_round_over(3);
    match.clock = 20.0f;
    match.slots[1].score = 3;
    // The leader leaves before the step.
    remove_goat(&match, 1);
    PlayerInput inputs[GOAT_SLOTS] = {};
    match_step(&match, inputs, nullptr);
    EXPECT_EQ(match.bell_slot, NO_SLOT);
}

TEST(Pegs, RimDropsOuterPegsAndTheListMayOverflow) {
    MatchState match;
    match_init(&match, 4);
    // At 69 s one step makes the eight outer pegs fall, bits 6 to 13, which is 0x3FC0.
    match.clock = 69.0f;
    match.next_crumble = 1000.0f;
    PlayerInput inputs[GOAT_SLOTS] = {};
    EventList full = {};
    // A list already at capacity: the pegs still fall and the count stays at MAX_EVENTS, so events
    // past capacity are dropped.
    full.count = MAX_EVENTS;
    match_step(&match, inputs, &full);
    EXPECT_EQ(match.fallen_pegs, 0x3FC0) << "the eight outer pegs fell";
    EXPECT_EQ(full.count, MAX_EVENTS);

    MatchState again;
    match_init(&again, 4);
    again.clock = 69.0f;
    again.next_crumble = 1000.0f;
    EventList list = {};
    match_step(&again, inputs, &list);
    ASSERT_EQ(list.count, 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(list.events[i].kind, EVENT_PEG_FELL);
        // Falls are reported in peg order, each with its peg's x.
        EXPECT_EQ(list.events[i].a, 6 + i);
        EXPECT_EQ(list.events[i].x, PEG_POSITIONS[6 + i][0]);
    }
}

// A list whose count is out of range (a caller's mistake) is never written.
TEST(Pegs, CorruptListCountIsLeftAlone) {
    for (int32_t count : {-1, MAX_EVENTS + 1, 100000}) {
        MatchState match;
        match_init(&match, 4);
        match.clock = 69.0f;
        EventList list;
        // Filled with 0xAB so any write would show in the memcmp.
        std::memset(&list, 0xAB, sizeof list);
        list.count = count;
        EventList before = list;
        PlayerInput inputs[GOAT_SLOTS] = {};
        match_step(&match, inputs, &list);
        // The step still runs; only the list is left alone.
        EXPECT_EQ(match.fallen_pegs, 0x3FC0);
        EXPECT_EQ(std::memcmp(&before, &list, sizeof list), 0) << count;
    }
}

TEST(Pegs, RimZoneCracksBeforeTheFall) {
    MatchState match;
    match_init(&match, 4);
    match.clock = 55.0f;  // radius about 9.1: outer pegs in the 1.6 m zone
    PlayerInput inputs[GOAT_SLOTS] = {};
    match_step(&match, inputs, nullptr);
    EXPECT_EQ(match.fallen_pegs, 0);
    // One step cracks all eight outer pegs without dropping any.
    EXPECT_EQ(match.crumbling_pegs, 0x3FC0);
}

TEST(Pegs, TimedCrumbleKeepsTwoStandingAndCracksOnlyAboveThree) {
    struct Case {
        const char* what;
        uint16_t fallen;
        uint16_t crumbling;
        uint16_t fallen_after;
        bool draws;
        uint32_t random_state;  // 0: as match_init left it
    };
    const Case cases[] = {
        // Three stand, all cracked: one falls, then two are left and nothing cracks.
        {"three cracked", 0x3FF8, 0x0007, 0x3FF9, false, 0},
        // Five stand, one cracked inner peg falls; four are left, so one more cracks.
        {"five standing", 0x3FC1, 0x0002, 0x3FC3, true, 0},
        {"five standing, other draw", 0x3FC1, 0x0002, 0x3FC3, true, 0x12345678u},
        {"five standing, third draw", 0x3FC1, 0x0002, 0x3FC3, true, 0xdeadbeefu},
        // Six stand, two cracked: both fall, four are left, one more cracks.
        {"six standing, two cracked", 0x3FC0, 0x0024, 0x3FE4, true, 0x0badf00du},
    };
    for (const Case& c : cases) {
        MatchState match;
        match_init(&match, 4);
        // The clock equals next_crumble, so the timed crumble runs this step, and next_crumble
        // moves 2.5 s on.
        match.clock = 72.0f;
        match.next_crumble = 72.0f;
        match.fallen_pegs = c.fallen;
        match.crumbling_pegs = c.crumbling;
        if (c.random_state != 0) match.random_state = c.random_state;
        // The clover at the centre stays put, so the crack is the step's only draw.
        match.clover_x = 0.0f;
        match.clover_y = 0.0f;
        uint32_t random_before = match.random_state;
        PlayerInput inputs[GOAT_SLOTS] = {};
        EventList list = {};
        match_step(&match, inputs, &list);
        EXPECT_EQ(match.fallen_pegs, c.fallen_after) << c.what;
        EXPECT_FLOAT_EQ(match.next_crumble, match.clock + 2.5f) << c.what;
        // Bits cracked now that were not cracked before.
        uint16_t newly_cracked = static_cast<uint16_t>(match.crumbling_pegs & ~c.crumbling);
        if (c.draws) {
            // One draw; the whole value modulo 14 names the first peg looked
            // at, and the first one on from there that is neither fallen nor
            // cracked is cracked.
            uint32_t expected_state = random_before;
            uint32_t first = random_next(&expected_state) % 14u;
            EXPECT_EQ(match.random_state, expected_state) << c.what;
            // Pegs already fallen or cracked are passed over by the crack.
            uint16_t taken = static_cast<uint16_t>(c.fallen_after | c.crumbling);
            int expected_peg = -1;
            // At most fourteen looks, wrapping past peg 13 back to 0.
            for (uint32_t n = 0; n < 14u && expected_peg < 0; ++n) {
                uint32_t peg = (first + n) % 14u;
                if (!((taken >> peg) & 1u)) expected_peg = static_cast<int>(peg);
            }
            ASSERT_GE(expected_peg, 0) << c.what;
            EXPECT_EQ(newly_cracked, 1u << expected_peg) << c.what;
        } else {
            EXPECT_EQ(newly_cracked, 0) << c.what;
            // With two or fewer standing, no crack and no draw.
            EXPECT_EQ(match.random_state, random_before) << c.what;
        }
        // A peg is never both cracking and fallen.
        EXPECT_EQ(match.crumbling_pegs & match.fallen_pegs, 0) << c.what;
    }
}

}  // namespace
