// Bots: names, peg choice, and what one call of bot_think writes and draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "match.h"
#include "tests/case_name.h"

namespace {

constexpr uint16_t ALL_PEGS = (1u << PEG_COUNT) - 1u;

// A match with no goats, the clover parked at a known spot.
MatchState empty_match(float clover_x, float clover_y) {
    MatchState match;
    match_init(&match, 11);
    match.clover_x = clover_x;
    match.clover_y = clover_y;
    return match;
}

Goat* put_goat(MatchState* match, int slot, float x, float y) {
    Goat* goat = &match->slots[slot];
    std::memset(goat, 0, sizeof *goat);
    goat->active = 1;
    goat->alive = 1;
    goat->is_bot = 1;
    goat->slot = static_cast<uint8_t>(slot);
    goat->x = x;
    goat->y = y;
    goat->last_toucher = NO_SLOT;
    return goat;
}

// How many draws took `before` to `after`; -1 when more than `limit`.
int draws_between(uint32_t before, uint32_t after, int limit = 8) {
    for (int n = 0; n <= limit; ++n) {
        if (before == after) return n;
        random_next(&before);
    }
    return -1;
}

// A state whose next draws satisfy the given tests, found by walking seeds.
template <typename Accept>
uint32_t find_state(Accept accept) {
    for (uint32_t seed = 1; seed != 0; ++seed) {
        uint32_t probe = seed;
        if (accept(&probe)) return seed;
    }
    ADD_FAILURE() << "no state found";
    return 1;
}

struct ThinkResult {
    PlayerInput input;
    int draws;
};

ThinkResult think(const MatchState& match, uint32_t slot, uint32_t state, PlayerInput start = PlayerInput{}) {
    ThinkResult result = {start, 0};
    uint32_t after = state;
    bot_think(&match, slot, &result.input, &after);
    result.draws = draws_between(state, after);
    return result;
}

TEST(BotName, NamesCycleThroughTheTen) {
    EXPECT_STREQ(bot_name(0), "Billy");
    EXPECT_STREQ(bot_name(4), "Butters");
    EXPECT_STREQ(bot_name(9), "Rocco");
    EXPECT_STREQ(bot_name(10), "Billy");
    EXPECT_STREQ(bot_name(13), "Heidi");
    EXPECT_STREQ(bot_name(0xffffffffu), bot_name(0xffffffffu % 10));
}

struct PickCase {
    const char* name;
    float from_x, from_y, toward_x, toward_y, cone;
    uint16_t fallen_pegs;
    int32_t expect;
};

const PickCase PICK_CASES[] = {
    {"every peg fallen", 0.0f, 0.0f, 1.0f, 0.0f, 3.2f, ALL_PEGS, -1},
    {"standing peg too close", -1.4f, 0.0f, 1.0f, 0.0f, 3.2f, ALL_PEGS & ~1u, -1},
    {"peg exactly 1.5 m away", -1.5f, 0.0f, 1.0f, 0.0f, 3.2f, ALL_PEGS & ~1u, 0},
    {"peg exactly 7.5 m away", -7.5f, 0.0f, 1.0f, 0.0f, 3.2f, ALL_PEGS & ~1u, 0},
    {"peg 7.6 m away", -7.6f, 0.0f, 1.0f, 0.0f, 3.2f, ALL_PEGS & ~1u, -1},
    {"peg behind with a narrow cone", 3.0f, 0.0f, 9.0f, 0.0f, 1.3f, ALL_PEGS & ~1u, -1},
    // Pegs 2 and 5 mirror each other across +x: same score, the lower index wins.
    {"equal scores go to the lower index", 0.0f, 0.0f, 1.0f, 0.0f, 3.2f,
     static_cast<uint16_t>(ALL_PEGS & ~(1u << 2) & ~(1u << 5)), 2},
    {"nearer peg on the line wins", 0.0f, 0.0f, 1.0f, 0.0f, 3.2f, 0, 1},
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PickTable : public testing::TestWithParam<PickCase> {};

TEST_P(PickTable, PicksExpectedPeg) {
    const PickCase& c = GetParam();
    MatchState match = empty_match(0.0f, 0.0f);
    match.fallen_pegs = c.fallen_pegs;
    EXPECT_EQ(bot_pick_peg(&match, c.from_x, c.from_y, c.toward_x, c.toward_y, c.cone), c.expect);
}

INSTANTIATE_TEST_SUITE_P(Cases, PickTable, testing::ValuesIn(PICK_CASES), CaseName());

TEST(BotPickPeg, PegExactlyOnTheConeEdgeQualifies) {
    MatchState match = empty_match(0.0f, 0.0f);
    match.fallen_pegs = ALL_PEGS & ~1u;  // only the centre peg stands
    // From (-3, 0) looking along +y, the centre peg lies a quarter turn off.
    const float edge = fabsf(remainderf(atan2f(0.0f, 3.0f) - atan2f(1.0f, 0.0f), 6.2831855f));
    EXPECT_EQ(bot_pick_peg(&match, -3.0f, 0.0f, -3.0f, 1.0f, edge), 0);
    EXPECT_EQ(bot_pick_peg(&match, -3.0f, 0.0f, -3.0f, 1.0f, nextafterf(edge, 0.0f)), -1);
}

TEST(BotThink, SlotOutsideTheTableWritesNothing) {
    MatchState match = empty_match(0.0f, 0.0f);
    PlayerInput input = {7, 1, 2, 3, 4};
    uint32_t state = 12345;
    bot_think(&match, 16, &input, &state);
    EXPECT_EQ(state, 12345u);
    EXPECT_EQ(input.sequence, 7);
    EXPECT_EQ(input.move_x, 1);
    EXPECT_EQ(input.move_y, 2);
    EXPECT_EQ(input.aim, 3);
    EXPECT_EQ(input.buttons, 4);
}

TEST(BotThink, FlyingHookHoldsAndDrawsNothing) {
    MatchState match = empty_match(5.0f, 0.0f);
    Goat* bot = put_goat(&match, 0, 0.0f, 0.0f);
    bot->hook_state = HOOK_FLYING;
    bot->facing = 3.1415927f;
    ThinkResult r = think(match, 0, 99, PlayerInput{5, 40, -40, 0, 0});
    EXPECT_EQ(r.draws, 0);
    EXPECT_EQ(r.input.buttons, BUTTON_HOOK);
    EXPECT_EQ(r.input.aim, 128);
    EXPECT_EQ(r.input.sequence, 5);
    EXPECT_EQ(r.input.move_x, 40);  // the stick is left as the caller gave it
    EXPECT_EQ(r.input.move_y, -40);
}

// Draws made on a peg: the 1-in-70 test only well inside the rim, then the
// 1-in-45 test for personality 2.
struct PegDrawCase {
    uint32_t slot;
    float x;
    int expect_draws;
};

TEST(BotThink, DrawsOnAPegDependOnRimAndPersonality) {
    const PegDrawCase cases[] = {
        {0, 1.0f, 1}, {2, 1.0f, 2}, {1, 12.0f, 0}, {2, 12.0f, 1}, {4, 1.0f, 1},
    };
    for (const PegDrawCase& c : cases) {
        MatchState match = empty_match(0.0f, 5.0f);
        Goat* bot = put_goat(&match, static_cast<int>(c.slot), c.x, 0.0f);
        bot->hook_state = HOOK_ON_PEG;
        bot->hook_peg = 1;
        // A state whose draws never pass 1 in 70 or 1 in 45.
        uint32_t state = find_state([](uint32_t* s) {
            uint32_t a = random_next(s);
            uint32_t b = random_next(s);
            return a % 70 != 0 && a % 45 != 0 && b % 45 != 0;
        });
        ThinkResult r = think(match, c.slot, state);
        EXPECT_EQ(r.draws, c.expect_draws) << "slot " << c.slot << " x " << c.x;
        EXPECT_EQ(r.input.buttons, BUTTON_HOOK);
    }
}

TEST(BotThink, ChanceTestsUseTheWholeDrawnValue) {
    MatchState match = empty_match(0.0f, 5.0f);
    Goat* bot = put_goat(&match, 2, 12.0f, 0.0f);  // near the rim: only the 1-in-45 draw
    bot->hook_state = HOOK_ON_PEG;
    bot->hook_peg = 1;
    uint32_t passes = find_state([](uint32_t* s) { return random_next(s) % 45 == 0; });
    EXPECT_EQ(think(match, 2, passes).input.buttons, 0);
    // Low 16 bits divisible by 45 but the whole value not: no release.
    uint32_t low_only = find_state([](uint32_t* s) {
        uint32_t v = random_next(s);
        return (v & 0xffffu) % 45 == 0 && v % 45 != 0;
    });
    EXPECT_EQ(think(match, 2, low_only).input.buttons, BUTTON_HOOK);
}

TEST(BotThink, FastSwingTowardTheGoalLetsGo) {
    MatchState match = empty_match(0.0f, 6.0f);
    Goat* bot = put_goat(&match, 0, 0.0f, -1.0f);
    bot->hook_state = HOOK_ON_PEG;
    bot->hook_peg = 0;
    uint32_t no_luck = find_state([](uint32_t* s) { return random_next(s) % 70 != 0; });
    bot->vy = 8.0f;
    EXPECT_EQ(think(match, 0, no_luck).input.buttons, 0);
    bot->vy = 6.0f;  // too slow to let go
    EXPECT_EQ(think(match, 0, no_luck).input.buttons, BUTTON_HOOK);
    bot->vy = 8.0f;
    bot->vx = 8.0f;  // fast, but not heading for the goal
    EXPECT_EQ(think(match, 0, no_luck).input.buttons, BUTTON_HOOK);
}

// The steering scatter comes from the low 16 bits of the draw:
// ((bits / 65536) - 0.5) x 0.5, from -0.25 up to just below 0.25.
TEST(BotThink, SteeringScatterUsesTheLow16Bits) {
    struct ScatterCase {
        uint32_t low_bits;
        int8_t expect_x, expect_y;
    };
    // Steering straight along +x over 10 m: u = (10 / 10.001, 0).
    const ScatterCase cases[] = {{0x0000, 126, -31}, {0x8000, 126, 0}, {0xffff, 126, 31}};
    for (const ScatterCase& c : cases) {
        MatchState match = empty_match(10.0f, 0.0f);
        Goat* bot = put_goat(&match, 0, 0.0f, 0.0f);
        bot->hook_cooldown = 0.5f;  // steer only
        uint32_t state = find_state([&](uint32_t* s) { return (random_next(s) & 0xffffu) == c.low_bits; });
        ThinkResult r = think(match, 0, state);
        EXPECT_EQ(r.draws, 1);
        EXPECT_EQ(r.input.move_x, c.expect_x) << std::hex << c.low_bits;
        EXPECT_EQ(r.input.move_y, c.expect_y) << std::hex << c.low_bits;
        EXPECT_EQ(r.input.buttons, 0);
    }
}

TEST(BotThink, SteeringPointWithinReachStillDraws) {
    MatchState match = empty_match(0.2f, 0.1f);
    put_goat(&match, 0, 0.0f, 0.0f);
    ThinkResult r = think(match, 0, 777, PlayerInput{0, 50, 50, 0, 0});
    EXPECT_EQ(r.input.move_x, 0);
    EXPECT_EQ(r.input.move_y, 0);
    EXPECT_EQ(r.draws, 1);
}

TEST(BotThink, CooldownOrStunSteersWithOneDrawAndNoThrow) {
    for (int stunned = 0; stunned < 2; ++stunned) {
        MatchState match = empty_match(0.0f, 0.0f);
        Goat* bot = put_goat(&match, 3, 2.0f, 0.0f);
        put_goat(&match, 5, 3.0f, 0.0f);  // close enough to attack if it could
        if (stunned) {
            bot->stun_time = 0.2f;
        } else {
            bot->hook_cooldown = 0.2f;
        }
        for (uint32_t state = 1; state < 200; ++state) {
            ThinkResult r = think(match, 3, state);
            ASSERT_EQ(r.draws, 1);
            ASSERT_EQ(r.input.buttons, 0);
        }
    }
}

TEST(BotThink, LoneBotOfPersonality2NeverThrows) {
    // No target: the goal is the clover, no attack and no peg toward a target.
    MatchState match = empty_match(-4.0f, 3.0f);
    put_goat(&match, 2, 1.0f, 1.0f);
    put_goat(&match, 9, 3.0f, 0.0f)->alive = 0;  // waiting to respawn: not a target
    for (uint32_t state = 1; state < 2000; ++state) {
        ThinkResult r = think(match, 2, state);
        ASSERT_EQ(r.draws, 1);
        ASSERT_EQ(r.input.buttons, 0);
        ASSERT_LT(r.input.move_x, 0);  // heading for the clover
    }
}

TEST(BotThink, BellHolderCountsThreeMetresCloser) {
    MatchState match = empty_match(0.0f, -6.0f);
    Goat* bot = put_goat(&match, 0, 0.0f, 0.0f);
    bot->hook_cooldown = 0.5f;
    put_goat(&match, 1, 5.5f, 0.0f);
    put_goat(&match, 2, -3.0f, 0.0f);
    // Without the bell the nearest goat is 3 m away, not under 3: the clover is the goal.
    ThinkResult plain = think(match, 0, 4242);
    EXPECT_LT(plain.input.move_y, -90);
    // With the bell, slot 1 rates 2.5 m and personality 0 goes after it.
    match.bell_slot = 1;
    ThinkResult belled = think(match, 0, 4242);
    EXPECT_GT(belled.input.move_x, 120);
}

TEST(BotThink, RimHunterSteersToItsRimPointEvenNearTheRim) {
    MatchState match = empty_match(0.0f, 0.0f);
    Goat* bot = put_goat(&match, 1, 12.0f, 0.0f);
    bot->hook_cooldown = 0.5f;
    put_goat(&match, 6, 0.0f, 5.0f);
    for (uint32_t state = 1; state < 100; ++state) {
        ThinkResult r = think(match, 1, state);
        ASSERT_LT(r.input.move_x, 0);
        ASSERT_GT(r.input.move_y, 40);  // towards (0, 10.8), not the centre
    }
    // Personality 0 in the same place heads for the centre instead.
    Goat* other = put_goat(&match, 0, 12.0f, 0.0f);
    other->hook_cooldown = 0.5f;
    match.slots[1].active = 0;
    for (uint32_t state = 1; state < 100; ++state) {
        ASSERT_LE(think(match, 0, state).input.move_y, 32);
    }
}

TEST(BotThink, ThrowPressesOnlyAfterTheButtonWasUp) {
    // Personality 3 with a goat 2 m away attacks 1 in 6: steering draw, attack
    // draw, then the throw's scatter draw.
    MatchState match = empty_match(0.0f, 0.0f);
    Goat* bot = put_goat(&match, 3, 0.0f, 0.0f);
    put_goat(&match, 8, 2.0f, 0.0f);
    uint32_t state = find_state([](uint32_t* s) {
        random_next(s);
        return random_next(s) % 6 == 0;
    });
    ThinkResult pressed = think(match, 3, state);
    EXPECT_EQ(pressed.draws, 3);
    EXPECT_EQ(pressed.input.buttons, BUTTON_HOOK);
    int aim = pressed.input.aim;
    EXPECT_TRUE(aim <= 5 || aim >= 251) << aim;  // at the target, within 0.1 rad

    bot->hook_button = 1;
    ThinkResult released = think(match, 3, state);
    EXPECT_EQ(released.draws, 3);
    EXPECT_EQ(released.input.buttons, 0);
    EXPECT_EQ(released.input.aim, pressed.input.aim);
}

TEST(BotThink, AttackLeadsAMovingTarget) {
    MatchState match = empty_match(0.0f, 0.0f);
    put_goat(&match, 3, 0.0f, 0.0f);
    Goat* prey = put_goat(&match, 8, 3.0f, 0.0f);
    prey->vy = 11.333f;  // moves about 1 m across while the hook flies 3 m
    uint32_t state = find_state([](uint32_t* s) {
        random_next(s);
        if (random_next(s) % 6 != 0) return false;
        return (random_next(s) & 0xffffu) == 0x8000;  // no aim scatter
    });
    ThinkResult r = think(match, 3, state);
    EXPECT_EQ(r.input.aim, angle_to_byte(atan2f(1.0f, 3.0f)) & 0xff);
}

TEST(BotThink, OffTheCheeseThrowsAtAPegToSaveItself) {
    MatchState match = empty_match(0.0f, 0.0f);
    Goat* bot = put_goat(&match, 0, 13.5f, 0.0f);
    bot->off_cheese_time = 0.1f;
    // Steering draw, then a failed 1-in-2 test, then the throw's scatter draw.
    uint32_t state = find_state([](uint32_t* s) {
        random_next(s);
        return random_next(s) % 2 != 0;
    });
    ThinkResult r = think(match, 0, state);
    EXPECT_EQ(r.draws, 3);
    EXPECT_EQ(r.input.buttons, BUTTON_HOOK);
    // Peg 10 at (9.3, 0) lies 4.2 m inward: aim about a half turn.
    int aim = r.input.aim;
    EXPECT_NEAR(aim, 128, 3);

    uint32_t gives_up = find_state([](uint32_t* s) {
        random_next(s);
        return random_next(s) % 2 == 0;
    });
    ThinkResult none = think(match, 0, gives_up);
    EXPECT_EQ(none.draws, 2);
    EXPECT_EQ(none.input.buttons, 0);
}

// The attack's 1-in-N test, by personality and by whether the target stands
// between the bot and the centre. The bot stands at (9, 0), 0.69 of the
// radius out; a target at (7, 0) is inward, one at (11, 0) is not, one at
// (4, 0) is inward but 5 m away.
struct AttackCase {
    const char* what;
    uint32_t slot;
    float target_x;
    uint32_t one_in;     // the divisor that applies
    uint32_t other_one;  // the divisor of the other column
};

TEST(BotThink, AttackChanceByPersonalityAndSide) {
    const AttackCase cases[] = {
        {"personality 0, inward", 0, 7.0f, 10, 150},      {"personality 0, outward", 0, 11.0f, 150, 10},
        {"personality 1, inward", 1, 7.0f, 3, 200},       {"personality 1, outward", 1, 11.0f, 200, 3},
        {"personality 2, inward", 2, 7.0f, 10, 150},      {"personality 2, outward", 2, 11.0f, 150, 10},
        {"personality 3, within 3.5 m", 3, 7.0f, 6, 400}, {"personality 3, 5 m away", 3, 4.0f, 400, 6},
    };
    for (const AttackCase& c : cases) {
        MatchState match = empty_match(9.0f, 1.0f);
        put_goat(&match, static_cast<int>(c.slot), 9.0f, 0.0f);
        put_goat(&match, 12, c.target_x, 0.0f);
        const uint32_t n = c.one_in;
        const uint32_t m = c.other_one;
        // Passing 1 in n (and, where numbers allow, failing 1 in m): a throw
        // at the target after the steering, attack and scatter draws.
        uint32_t passes = find_state([n, m](uint32_t* st) {
            random_next(st);
            uint32_t v = random_next(st);
            return v % n == 0 && (n % m == 0 || v % m != 0);
        });
        ThinkResult thrown = think(match, c.slot, passes);
        EXPECT_EQ(thrown.draws, 3) << c.what;
        EXPECT_EQ(thrown.input.buttons, BUTTON_HOOK) << c.what;
        int towards = c.target_x < 9.0f ? 128 : 0;
        int off = (static_cast<int>(thrown.input.aim) - towards + 384) % 256 - 128;
        EXPECT_LE(abs(off), 9) << c.what << " aim " << int(thrown.input.aim);
        // Failing 1 in n (and, where numbers allow, passing 1 in m): no throw
        // and no further draw.
        uint32_t fails = find_state([n, m](uint32_t* st) {
            random_next(st);
            uint32_t v = random_next(st);
            return v % n != 0 && (m % n == 0 || v % m == 0);
        });
        ThinkResult kept = think(match, c.slot, fails);
        EXPECT_EQ(kept.draws, 2) << c.what;
        EXPECT_EQ(kept.input.buttons, 0) << c.what;
    }
}

// Near the rim a bot heading outwards faster than 3 m/s tries to save itself
// by hooking a peg toward the centre; at 2.9 m/s it goes on to its other
// rules. Personality 0 alone, clover far away: the peg toward the goal is a
// 1-in-6 test, which the chosen draw fails.
TEST(BotThink, RescueWhenHeadingOutFastNearTheRim) {
    struct Case {
        float vx;
        bool rescues;
    };
    for (Case c : {Case{3.5f, true}, Case{2.9f, false}}) {
        MatchState match = empty_match(-5.0f, 0.0f);
        Goat* bot = put_goat(&match, 0, 12.0f, 0.0f);
        bot->vx = c.vx;
        uint32_t state = find_state([](uint32_t* st) {
            random_next(st);
            uint32_t v = random_next(st);
            return v % 2 != 0 && v % 6 != 0;
        });
        ThinkResult r = think(match, 0, state);
        EXPECT_EQ(r.draws, c.rescues ? 3 : 2) << c.vx;
        EXPECT_EQ(r.input.buttons, c.rescues ? BUTTON_HOOK : 0) << c.vx;
        if (c.rescues) {
            EXPECT_NEAR(r.input.aim, 128, 3) << "peg 10 lies inward";
        }
    }
}

// Personality 3 heads for a clover lying far out only as far as 0.3 of its
// position; a clover within half the radius it goes for directly.
TEST(BotThink, CarefulBotStaysNearTheMiddleForAFarClover) {
    struct Case {
        float clover_x;
        bool heads_out;
    };
    for (Case c : {Case{8.0f, false}, Case{6.0f, true}}) {
        MatchState match = empty_match(c.clover_x, 0.0f);
        Goat* bot = put_goat(&match, 3, 3.0f, 0.0f);
        bot->hook_cooldown = 0.5f;
        for (uint32_t state = 1; state < 50; ++state) {
            ThinkResult r = think(match, 3, state);
            if (c.heads_out) {
                ASSERT_GT(r.input.move_x, 90) << c.clover_x;
            } else {
                ASSERT_LT(r.input.move_x, -90) << c.clover_x;  // towards (2.4, 0)
            }
        }
    }
}

// Well inside the rim, a bot on a peg lets go 1 time in 70, but only when the
// point 0.8 s ahead lies more than 1.5 m inside the rim.
TEST(BotThink, RandomReleaseOnlyWhenLandingInside) {
    struct Case {
        float vx;
        uint8_t buttons;
    };
    // At (1, 0): still, it lands at 1 m; at 14 m/s along +x, at 12.2 m.
    for (Case c : {Case{0.0f, 0}, Case{14.0f, BUTTON_HOOK}}) {
        MatchState match = empty_match(0.0f, 5.0f);
        Goat* bot = put_goat(&match, 0, 1.0f, 0.0f);
        bot->hook_state = HOOK_ON_PEG;
        bot->hook_peg = 0;
        bot->vx = c.vx;
        uint32_t state = find_state([](uint32_t* st) { return random_next(st) % 70 == 0; });
        ThinkResult r = think(match, 0, state);
        EXPECT_EQ(r.draws, 1) << c.vx;
        EXPECT_EQ(r.input.buttons, c.buttons) << c.vx;
    }
}

TEST(BotThink, SlotsShareTheirPersonalityEveryFourSlots) {
    // The same situation played by slot 0 and by slot 4 gives the same input
    // and the same draws; slot 1 steers differently.
    auto play = [](int slot) {
        MatchState match = empty_match(-5.0f, 0.0f);
        Goat* bot = put_goat(&match, slot, 11.5f, 0.0f);
        bot->hook_cooldown = 0.5f;
        put_goat(&match, 10, 0.0f, 8.0f);
        return think(match, static_cast<uint32_t>(slot), 31337);
    };
    ThinkResult zero = play(0);
    ThinkResult four = play(4);
    ThinkResult one = play(1);
    EXPECT_EQ(std::memcmp(&zero.input, &four.input, sizeof zero.input), 0);
    EXPECT_EQ(zero.draws, four.draws);
    EXPECT_NE(std::memcmp(&zero.input, &one.input, sizeof zero.input), 0);
}

}  // namespace
