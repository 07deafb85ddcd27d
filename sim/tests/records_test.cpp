/*
 * Tests the match record's basic parts one function at a time: the random generator, match_init,
 * adding, removing and respawning goats, the peg table and standing mask, angle bytes, and the
 * cheese radius over a round. Each test builds its own MatchState with match_init and compares
 * fields, or whole records with memcmp, so any stray write shows up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "match.h"

namespace {

TEST(Random, XorshiftStepsAndUniformUsesLow24Bits) {
    uint32_t state = 1;
    // For state 1 the step returns 270369 and stores the same value back, so the returned value
    // and the new state are one.
    EXPECT_EQ(random_next(&state), 270369u);
    EXPECT_EQ(state, 270369u);

    uint32_t a = 0x12345678u;
    uint32_t b = a;
    uint32_t next = random_next(&a);
    float uniform = random_uniform(&b);
    EXPECT_EQ(a, b);
    // random_uniform makes the same step and keeps the low 24 bits over 2^24; 24 bits fit a
    // float's significand exactly, so the result lies in [0, 1).
    EXPECT_EQ(uniform, static_cast<float>(next & 0xFFFFFFu) / 16777216.0f);

    // Starting from all bits set, a thousand draws must stay in range and never leave the state at
    // zero.
    uint32_t high = 0xFFFFFFFFu;
    for (int i = 0; i < 1000; i++) {
        float u = random_uniform(&high);
        ASSERT_GE(u, 0.0f);
        ASSERT_LT(u, 1.0f);
        ASSERT_NE(high, 0u);
    }
}

TEST(MatchInit, SeedZeroIsTheGoldenSeed) {
    MatchState zero;
    MatchState golden;
    match_init(&zero, 0);
    match_init(&golden, 0x9e3779b9u);
    // Seed 0 is replaced by that fixed seed, so both records agree byte for byte.
    EXPECT_EQ(zero.random_state, golden.random_state);
    EXPECT_EQ(zero.clover_x, golden.clover_x);
    EXPECT_EQ(zero.clover_y, golden.clover_y);
    EXPECT_EQ(std::memcmp(&zero, &golden, sizeof zero), 0);
}

TEST(MatchInit, StartsEmptyWithCloverClearOfPegs) {
    for (uint32_t seed = 1; seed <= 200; seed++) {
        MatchState match;
        match_init(&match, seed);
        ASSERT_EQ(match.tick, 0u);
        ASSERT_EQ(match.clock, 0.0f);
        ASSERT_EQ(match.cheese_radius, 13.0f);
        ASSERT_EQ(match.bell_slot, NO_SLOT);
        ASSERT_EQ(match.fallen_pegs, 0);
        ASSERT_NE(match.random_state, 0u);
        for (const Goat& goat : match.slots) ASSERT_EQ(goat.active, 0);
        float r = sqrtf(match.clover_x * match.clover_x + match.clover_y * match.clover_y);
        // The clover starts within 10.4 of the centre.
        ASSERT_LE(r, 10.4f) << "seed " << seed;
        for (int peg = 0; peg < PEG_COUNT; peg++) {
            float dx = PEG_POSITIONS[peg][0] - match.clover_x;
            float dy = PEG_POSITIONS[peg][1] - match.clover_y;
            // 1.2 is a squared distance, so the clover keeps about 1.095 from each peg centre.
            ASSERT_GE(dx * dx + dy * dy, 1.2f) << "seed " << seed << " peg " << peg;
        }
    }
}

TEST(Goats, AddFillsLowestFreeSlotUntilFull) {
    MatchState match;
    match_init(&match, 7);
    for (int i = 0; i < GOAT_SLOTS; i++) ASSERT_EQ(add_goat(&match, "goat", 1), i);

    MatchState before = match;
    // A full match refuses the add with -1 and changes nothing.
    EXPECT_EQ(add_goat(&match, "late", 0), -1);
    EXPECT_EQ(std::memcmp(&before, &match, sizeof match), 0);

    remove_goat(&match, 3);
    EXPECT_EQ(match.slots[3].active, 0);
    // Slot 3, the only free one, is reused and takes the new bot flag and name.
    EXPECT_EQ(add_goat(&match, "again", 0), 3);
    EXPECT_EQ(match.slots[3].is_bot, 0);
    EXPECT_STREQ(match.slots[3].name, "again");
}

TEST(Goats, SlotsOutOfRangeAreIgnored) {
    MatchState match;
    match_init(&match, 7);
    add_goat(&match, "a", 0);
    MatchState before = match;
    // 16 is one past the last slot and -1 below the first; remove and respawn must both ignore
    // them.
    remove_goat(&match, 16);
    remove_goat(&match, -1);
    respawn_goat(&match, 16);
    respawn_goat(&match, -1);
    EXPECT_EQ(std::memcmp(&before, &match, sizeof match), 0);
}

TEST(Goats, LongNameIsCutTo15Characters) {
    MatchState match;
    match_init(&match, 7);
    int slot = add_goat(&match, "ABCDEFGHIJKLMNOPQRST", 0);
    ASSERT_EQ(slot, 0);
    // Only the first 15 characters are kept.
    EXPECT_STREQ(match.slots[0].name, "ABCDEFGHIJKLMNO");
}

TEST(Goats, AddClearsAReusedSlot) {
    MatchState match;
    match_init(&match, 7);
    add_goat(&match, "first", 0);
    match.slots[0].score = 9;
    match.slots[0].yanks = 4;
    remove_goat(&match, 0);
    add_goat(&match, "second", 1);
    // A reused slot starts with a clean score and record and its own slot index.
    EXPECT_EQ(match.slots[0].score, 0);
    EXPECT_EQ(match.slots[0].yanks, 0);
    EXPECT_EQ(match.slots[0].is_bot, 1);
    EXPECT_EQ(match.slots[0].slot, 0);
}

void expect_fresh_placement(const Goat& goat) {
    float r = sqrtf(goat.x * goat.x + goat.y * goat.y);
    // A fresh goat stands between 4.55 and 8.45 from the centre.
    EXPECT_GE(r, 4.55f);
    EXPECT_LE(r, 8.45f);
    // Facing the centre: the facing direction points back along the position.
    EXPECT_NEAR(cosf(goat.facing), -goat.x / r, 1e-5f);
    EXPECT_NEAR(sinf(goat.facing), -goat.y / r, 1e-5f);
    EXPECT_EQ(goat.alive, 1);
    EXPECT_EQ(goat.vx, 0.0f);
    EXPECT_EQ(goat.vy, 0.0f);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    EXPECT_EQ(goat.last_toucher, NO_SLOT);
    EXPECT_FLOAT_EQ(goat.hook_cooldown, 0.3f);
}

TEST(Goats, PlacedOnARingFacingTheCentre) {
    for (uint32_t seed = 1; seed <= 50; seed++) {
        MatchState match;
        match_init(&match, seed);
        int slot = add_goat(&match, "g", 0);
        expect_fresh_placement(match.slots[slot]);
    }
}

TEST(Goats, RespawnResetsMotionButKeepsRoundRecord) {
    MatchState match;
    match_init(&match, 11);
    int slot = add_goat(&match, "g", 0);
    Goat* goat = &match.slots[slot];
    goat->alive = 0;
    goat->vx = 5.0f;
    goat->stun_time = 1.0f;
    goat->fling_time = 1.0f;
    goat->yank_time = 1.0f;
    goat->off_cheese_time = 0.3f;
    goat->hook_state = HOOK_ON_PEG;
    goat->last_toucher = 2;
    goat->score = 7;
    goat->yanks = 2;
    goat->yanked_by = 4;
    goat->touch_time = 12.0f;
    goat->respawn_time = -0.01f;

    uint32_t state_before = match.random_state;
    // Respawn makes exactly two random draws, no more.
    respawn_goat(&match, slot);
    uint32_t expected_state = state_before;
    random_next(&expected_state);
    random_next(&expected_state);
    EXPECT_EQ(match.random_state, expected_state);

    expect_fresh_placement(*goat);
    // Motion and timers are cleared, while score, yanks, yanked_by, touch_time and respawn_time
    // carry over.
    EXPECT_EQ(goat->stun_time, 0.0f);
    EXPECT_EQ(goat->fling_time, 0.0f);
    EXPECT_EQ(goat->yank_time, 0.0f);
    EXPECT_EQ(goat->off_cheese_time, 0.0f);
    EXPECT_EQ(goat->score, 7);
    EXPECT_EQ(goat->yanks, 2);
    EXPECT_EQ(goat->yanked_by, 4);
    EXPECT_EQ(goat->touch_time, 12.0f);
    EXPECT_EQ(goat->respawn_time, -0.01f);
}

TEST(Pegs, TableQueries) {
    EXPECT_EQ(peg_count(), 14);
    float x = 0.0f;
    float y = 0.0f;
    ASSERT_TRUE(peg_position(5, &x, &y));
    EXPECT_EQ(x, 1.48f);
    EXPECT_EQ(y, -4.56f);
    ASSERT_TRUE(peg_position(13, &x, &y));
    EXPECT_EQ(x, -6.58f);
    EXPECT_EQ(y, -6.58f);
}

// A peg index may arrive from a snapshot byte: out-of-range indices must not
// read outside the table or touch the outputs.
TEST(Pegs, PositionRefusesIndicesOutsideTheTable) {
    // Indices one past the end, beyond a byte, negative and far out must all return false and
    // leave x and y untouched.
    for (int peg : {14, 15, 255, -1, 1000000}) {
        float x = 123.0f;
        float y = 456.0f;
        EXPECT_FALSE(peg_position(peg, &x, &y)) << peg;
        EXPECT_EQ(x, 123.0f);
        EXPECT_EQ(y, 456.0f);
    }
}

TEST(Pegs, StandingFollowsFallenMaskOnly) {
    MatchState match;
    match_init(&match, 3);
    match.fallen_pegs = 1u << 6;
    match.crumbling_pegs = 1u << 2;
    CheeseState cheese = cheese_state(&match);
    EXPECT_EQ(cheese.radius, 13.0f);
    EXPECT_EQ(cheese.fallen_pegs, 1u << 6);
    // Peg 6 is fallen; peg 2 is only cracking and still counts as standing.
    EXPECT_EQ(peg_standing(&cheese, 6), 0);
    EXPECT_EQ(peg_standing(&cheese, 2), 1);
    EXPECT_EQ(peg_standing(&cheese, 0), 1);
    cheese.fallen_pegs = 0;
    // Indices outside the table read as not standing even with no peg fallen.
    EXPECT_EQ(peg_standing(&cheese, 14), 0);
    EXPECT_EQ(peg_standing(&cheese, 0xFFFFFFFFu), 0);
}

TEST(Angles, ByteConversions) {
    // 256 steps per turn: π gives 128 and −π/2 gives −64, whose low byte is 192.
    EXPECT_EQ(angle_to_byte(3.1415927f), 128);
    EXPECT_EQ(angle_to_byte(-1.5707964f), -64);
    EXPECT_EQ(angle_to_byte(-1.5707964f) & 0xff, 192);
    EXPECT_EQ(angle_to_byte(0.0f), 0);
    // Only the low byte of a full turn is checked, and it is 0.
    EXPECT_EQ(angle_to_byte(6.2831855f) & 0xff, 0);
    EXPECT_EQ(byte_to_angle(64), 1.5707964f);
    EXPECT_EQ(byte_to_angle(0), 0.0f);
    for (int b = 0; b < 256; b++) {
        // Every byte must survive the trip to an angle and back.
        ASSERT_EQ(angle_to_byte(byte_to_angle(static_cast<uint8_t>(b))), b);
    }
}

TEST(CheeseRadius, ParabolaOverTheRound) {
    struct Case {
        float clock;
        float radius;
    };
    // The radius holds at 13 up to the start of the round, shrinks to 6.5 by 90 s and stays there.
    const Case cases[] = {{-3.0f, 13.0f}, {0.0f, 13.0f}, {45.0f, 11.375f}, {90.0f, 6.5f}, {120.0f, 6.5f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(cheese_radius_at(c.clock), c.radius) << c.clock;
    // Still shrinking between 30 and 60 s.
    EXPECT_GT(cheese_radius_at(30.0f), cheese_radius_at(60.0f));
}

}  // namespace
