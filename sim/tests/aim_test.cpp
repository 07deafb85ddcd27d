// Aim assist: which peg or goat a rough aim snaps to, and which it ignores.
#include <gtest/gtest.h>

#include <cmath>

#include "match.h"
#include "tests/case_name.h"

namespace {

// Bit i of a fallen-peg mask marks peg i as fallen, so this value leaves no peg standing.
constexpr uint16_t ALL_PEGS = (1u << PEG_COUNT) - 1u;

// Clears only the given peg's bit, so that peg is the only one standing; a row can then test one
// peg without the others competing.
uint16_t all_pegs_fallen_but(int peg) { return static_cast<uint16_t>(ALL_PEGS & ~(1u << peg)); }

// One goat besides the own one; aim_fixture copies these values into slots 1 and 2 in order.
struct OtherGoat {
    float x, y, vx, vy;
    uint8_t alive;
};

// One table row: the own goat sits in slot 0 and aims at `aim` radians. Only the first other_count
// entries of others are placed. An expected index of -1 means nothing may be chosen.
struct AimCase {
    const char* name;
    float own_x, own_y;
    float aim;
    uint16_t fallen_pegs;
    int other_count;
    OtherGoat others[2];  // placed in slots 1 and 2
    int32_t expect_peg;
    int32_t expect_goat;
};

// Builds the match from match_init with seed 7, then overwrites slot 0's active flag, alive flag
// and position, and all of slot 1..other_count's fields shown. Pegs keep their places; only the
// fallen mask changes.
MatchState aim_fixture(const AimCase& c) {
    MatchState match;
    match_init(&match, 7);
    Goat* own = &match.slots[0];
    own->active = 1;
    own->alive = 1;
    own->x = c.own_x;
    own->y = c.own_y;
    for (int i = 0; i < c.other_count; ++i) {
        Goat* goat = &match.slots[1 + i];
        goat->active = 1;
        goat->alive = c.others[i].alive;
        goat->slot = static_cast<uint8_t>(1 + i);
        goat->x = c.others[i].x;
        goat->y = c.others[i].y;
        goat->vx = c.others[i].vx;
        goat->vy = c.others[i].vy;
    }
    match.fallen_pegs = c.fallen_pegs;
    return match;
}

// Peg 1 stands at (4.8, 0) and peg 0 at the centre; the own goat aims along +x.
const AimCase AIM_CASES[] = {
    {"goat 4 m on the line beats peg 2 m on the line",
     2.8f,
     0.0f,
     0.0f,
     0,
     1,
     {{6.8f, 0.0f, 0.0f, 0.0f, 1}},
     -1,
     1},
    {"goat 8 m on the line loses to peg 2 m on the line",
     2.8f,
     0.0f,
     0.0f,
     0,
     1,
     {{10.8f, 0.0f, 0.0f, 0.0f, 1}},
     1,
     -1},
    {"peg exactly 0.6 m away counts", -0.6f, 0.0f, 0.0f, all_pegs_fallen_but(0), 0, {}, 0, -1},
    {"peg exactly 8.3 m away counts", -8.3f, 0.0f, 0.0f, all_pegs_fallen_but(0), 0, {}, 0, -1},
    {"peg 0.5 m away is too close", -0.5f, 0.0f, 0.0f, all_pegs_fallen_but(0), 0, {}, -1, -1},
    {"peg 8.4 m away is out of reach", -8.4f, 0.0f, 0.0f, all_pegs_fallen_but(0), 0, {}, -1, -1},
    {"goat exactly 8.3 m away counts", 0.0f, 0.0f, 0.0f, ALL_PEGS, 1, {{8.3f, 0.0f, 0.0f, 0.0f, 1}}, -1, 1},
    {"goat 8.4 m away is out of reach", 0.0f, 0.0f, 0.0f, ALL_PEGS, 1, {{8.4f, 0.0f, 0.0f, 0.0f, 1}}, -1, -1},
    {"fallen peg is never chosen", -2.0f, 0.0f, 0.0f, ALL_PEGS, 0, {}, -1, -1},
    {"aim far off every candidate stays as aimed", 0.0f, 0.0f, 1.0f, all_pegs_fallen_but(1), 0, {}, -1, -1},
    {"goat waiting to respawn is never chosen",
     0.0f,
     0.0f,
     0.0f,
     ALL_PEGS,
     1,
     {{3.0f, 0.0f, 0.0f, 0.0f, 0}},
     -1,
     -1},
    {"lower slot wins between two equal goats",
     0.0f,
     0.0f,
     0.0f,
     ALL_PEGS,
     2,
     {{3.0f, 0.3f, 0.0f, 0.0f, 1}, {3.0f, -0.3f, 0.0f, 0.0f, 1}},
     -1,
     1},
    {"better aimed goat wins over the nearer one",
     0.0f,
     0.0f,
     0.0f,
     ALL_PEGS,
     2,
     {{2.0f, 0.5f, 0.0f, 0.0f, 1}, {5.0f, 0.0f, 0.0f, 0.0f, 1}},
     -1,
     2},
};

// gtest calls this to print a parameter, so a failure shows the row's name and not its bytes.
void PrintTo(const AimCase& c, std::ostream* os) { *os << c.name; }

class AimTable : public testing::TestWithParam<AimCase> {};

TEST_P(AimTable, ChoosesExpectedCandidate) {
    const AimCase& c = GetParam();
    MatchState match = aim_fixture(c);
    // Starting at 99, which no row expects, shows that aim_assist wrote both outputs.
    int32_t peg = 99;
    int32_t goat = 99;
    float angle = aim_assist(&match, 0, &peg, &goat, c.aim);
    EXPECT_EQ(peg, c.expect_peg);
    EXPECT_EQ(goat, c.expect_goat);
    // With nothing chosen the aim must come back bit for bit. Otherwise it must point straight at
    // the chosen target. Every row's goats stand still, so no lead is added.
    if (c.expect_peg < 0 && c.expect_goat < 0) {
        EXPECT_EQ(angle, c.aim);
    } else {
        float tx = 0.0f;
        float ty = 0.0f;
        if (c.expect_peg >= 0) {
            ASSERT_TRUE(peg_position(c.expect_peg, &tx, &ty));
        } else {
            tx = match.slots[c.expect_goat].x;
            ty = match.slots[c.expect_goat].y;
        }
        EXPECT_FLOAT_EQ(angle, atan2f(ty - c.own_y, tx - c.own_x));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AimTable, testing::ValuesIn(AIM_CASES), CaseName());

TEST(AimAssist, TieBetweenPegAndGoatGoesToThePeg) {
    // Find an own spot and a goat spot on the aim line at which the goat's
    // score equals peg 1's exactly.
    float own_x = 2.8f;
    // goat_x is set only when the search below succeeds, which ASSERT_TRUE checks.
    float goat_x = 0.0f;
    bool found = false;
    // The peg and goat scores can match exactly only at certain float values, so both positions
    // are walked one ulp at a time. Each pass moves own_x one ulp toward 0 and estimates the goat
    // spot. For own_x near 2.8, peg 1 is 2.0 m away, so peg_score is 0.03 and the estimate is 2.8
    // + 0.09 / 0.015 = 8.8. The scan then starts 64 ulps below the estimate and tries 128 values
    // upward.
    for (int own_step = 0; own_step < 64 && !found; ++own_step) {
        own_x = nextafterf(own_x, 0.0f);
        const float peg_distance = sqrtf((4.8f - own_x) * (4.8f - own_x));
        const float peg_score = 0.015f * peg_distance + 0.0f;
        float x = nextafterf(own_x + (peg_score + 0.06f) / 0.015f, -100.0f);
        for (int i = 0; i < 64; ++i) x = nextafterf(x, -100.0f);
        for (int i = 0; i < 128 && !found; ++i, x = nextafterf(x, 100.0f)) {
            float d = sqrtf((x - own_x) * (x - own_x));
            // This is the peg expression with 0.06 subtracted, so at equal score the goat stands 4
            // m farther off than the peg.
            if (0.015f * d + 0.0f - 0.06f == peg_score) {
                goat_x = x;
                found = true;
            }
        }
    }
    ASSERT_TRUE(found);

    // Only peg 1 stands, and the goat sits at the found spot; at an exact tie the peg must win.
    AimCase tie = {"tie", own_x, 0.0f, 0.0f, all_pegs_fallen_but(1), 1, {{goat_x, 0.0f, 0.0f, 0.0f, 1}},
                   1,     -1};
    MatchState match = aim_fixture(tie);
    int32_t peg = 0;
    int32_t goat = 0;
    aim_assist(&match, 0, &peg, &goat, 0.0f);
    EXPECT_EQ(peg, 1);
    EXPECT_EQ(goat, -1);

    // Just nearer, the goat scores lower and takes it.
    match.slots[1].x = nextafterf(goat_x, 0.0f);
    // One ulp nearer may not change the float score, so up to four further ulps are tried before
    // expecting the goat.
    for (int tries = 0; tries < 4; ++tries) {
        aim_assist(&match, 0, &peg, &goat, 0.0f);
        if (goat == 1) break;
        match.slots[1].x = nextafterf(match.slots[1].x, 0.0f);
    }
    EXPECT_EQ(goat, 1);
    EXPECT_EQ(peg, -1);
}

// An aim of 3.1 and a goat at -3.1 rad differ by 6.2 rad raw but by about 0.083 rad once wrapped.
// The goat can be chosen only if the error is wrapped. The returned angle is near -3.1, not 3.1.
TEST(AimAssist, AngleErrorWrapsAroundTheHalfTurn) {
    AimCase c = {"wrap", 0.0f, 0.0f, 3.1f, ALL_PEGS, 1, {{0.0f, 0.0f, 0.0f, 0.0f, 1}}, -1, 1};
    c.others[0].x = 5.0f * cosf(-3.1f);
    c.others[0].y = 5.0f * sinf(-3.1f);
    MatchState match = aim_fixture(c);
    int32_t peg = 0;
    int32_t goat = 0;
    float angle = aim_assist(&match, 0, &peg, &goat, 3.1f);
    EXPECT_EQ(goat, 1);
    EXPECT_NEAR(angle, -3.1f, 1e-5f);
}

// Setting the crumbling bit leaves the fallen mask unchanged; peg 1 still counts as standing.
TEST(AimAssist, CrumblingPegIsStillACandidate) {
    AimCase c = {"crumbling", 2.8f, 0.0f, 0.0f, all_pegs_fallen_but(1), 0, {}, 1, -1};
    MatchState match = aim_fixture(c);
    match.crumbling_pegs = 1u << 1;
    int32_t peg = 0;
    int32_t goat = 0;
    aim_assist(&match, 0, &peg, &goat, 0.0f);
    EXPECT_EQ(peg, 1);
}

TEST(AimAssist, OwnGoatIsNeverChosen) {
    // Slot 1 stands at (3, 0), slot 0 at the origin. Aimed from slot 1, the
    // only candidate is slot 0; slot 1's own point lies at distance 0, so it
    // is never reported, whichever way it aims.
    AimCase c = {"own", 0.0f, 0.0f, 0.0f, ALL_PEGS, 1, {{3.0f, 0.0f, 0.0f, 0.0f, 1}}, -1, 1};
    MatchState match = aim_fixture(c);
    // Aims of 0, a quarter turn, a half turn and minus a quarter turn. Seen from (3, 0), slot 0
    // lies at a half turn, so only that aim may pick it.
    for (float aimed : {0.0f, 1.5707964f, 3.1415927f, -1.5707964f}) {
        int32_t peg = 0;
        int32_t goat = 0;
        float angle = aim_assist(&match, 1, &peg, &goat, aimed);
        EXPECT_NE(goat, 1) << aimed;
        EXPECT_EQ(peg, -1) << aimed;
        if (aimed == 3.1415927f) {
            EXPECT_EQ(goat, 0);
            EXPECT_FLOAT_EQ(angle, atan2f(0.0f, -3.0f));
        } else {
            // Slot 0 lies a quarter or a half turn off these aims: nothing is chosen.
            EXPECT_EQ(goat, -1) << aimed;
            EXPECT_EQ(angle, aimed) << aimed;
        }
    }
}

TEST(AimAssist, MovingGoatIsLedByTheHookFlightTime) {
    // The goat is 5 m out on the aim line and moves 6.8 m/s across it along +y.
    AimCase c = {"lead", 0.0f, 0.0f, 0.0f, ALL_PEGS, 1, {{5.0f, 0.0f, 0.0f, 6.8f, 1}}, -1, 1};
    MatchState match = aim_fixture(c);
    int32_t peg = 0;
    int32_t goat = 0;
    float angle = aim_assist(&match, 0, &peg, &goat, 0.0f);
    EXPECT_EQ(goat, 1);
    // 5 m at 34 m/s is 0.147 s, in which the goat moves 1 m across the line.
    EXPECT_NEAR(angle, atan2f(1.0f, 5.0f), 1e-5f);
}

TEST(AimAssist, SlotOutsideTheTableLeavesTheAimAlone) {
    MatchState match;
    match_init(&match, 3);
    // Both the -1 and 1000 slots lie outside the slot table; each must leave the aim unchanged and
    // report -1 for both peg and goat.
    for (int32_t slot : {16, -1, 1000}) {
        int32_t peg = 0;
        int32_t goat = 0;
        EXPECT_EQ(aim_assist(&match, slot, &peg, &goat, 1.25f), 1.25f) << slot;
        EXPECT_EQ(peg, -1) << slot;
        EXPECT_EQ(goat, -1) << slot;
    }
}

}  // namespace
