/*
 * Drives goat_step directly, with no match around it, to pin down one goat's walking, hook
 * throwing and flight, and rope swinging. Each test builds a Goat with goat_at or
 * goat_on_centre_peg, then runs one or more steps against a CheeseState, which holds the rim
 * radius and a bitmask of fallen pegs. It checks velocities, timers and hook state after each
 * step. Expected values are worked from a 1/30 s step, so changing SIM_DT or any speed constant
 * makes these exact checks fail.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "match.h"

namespace {

// Sets one bit for each of the 14 pegs, 0 to 13, so no throw can latch.
constexpr uint16_t ALL_PEGS_FALLEN = 0x3FFF;

Goat goat_at(float x, float y) {
    Goat goat = {};
    goat.active = 1;
    goat.alive = 1;
    goat.x = x;
    goat.y = y;
    goat.hook_state = HOOK_IDLE;
    goat.last_toucher = NO_SLOT;
    return goat;
}

// A goat hanging on peg 0 (the centre) at (-distance, 0) with the given velocity.
Goat goat_on_centre_peg(float distance, float vx, float vy) {
    Goat goat = goat_at(-distance, 0.0f);
    goat.hook_state = HOOK_ON_PEG;
    goat.hook_peg = 0;
    // hook_button 1 with the button held is a continued hold, as for a goat that threw earlier.
    goat.hook_button = 1;
    // The rope length equals the distance, so the rope starts just taut.
    goat.rope_length = distance;
    goat.vx = vx;
    goat.vy = vy;
    return goat;
}

PlayerInput input(int8_t move_x, int8_t move_y, uint8_t aim, uint8_t buttons) {
    PlayerInput in = {};
    in.move_x = move_x;
    in.move_y = move_y;
    in.aim = aim;
    in.buttons = buttons;
    return in;
}

// Radius 13 m with no peg fallen.
const CheeseState OPEN_ARENA = {13.0f, 0};

float speed_of(const Goat& goat) { return sqrtf(goat.vx * goat.vx + goat.vy * goat.vy); }

// From rest, full right stick gives 0.9066668 m/s in one step, and the position moves by that new
// velocity times 1/30 s, 0.0302222 m. Over 300 more steps on a 1000 m cheese, which the goat
// cannot leave, the speed settles near 4.5333 m/s.
TEST(GoatWalk, FullStickFromRest) {
    Goat goat = goat_at(0.0f, 0.0f);
    PlayerInput right = input(127, 0, 0, 0);
    goat_step(&goat, &right, &OPEN_ARENA);
    EXPECT_FLOAT_EQ(goat.vx, 0.9066668f);
    EXPECT_NEAR(goat.x, 0.0302222f, 1e-7f);
    EXPECT_EQ(goat.vy, 0.0f);
    EXPECT_EQ(goat.facing, 0.0f);

    const CheeseState huge = {1000.0f, 0};
    for (int i = 0; i < 300; i++) goat_step(&goat, &right, &huge);
    EXPECT_NEAR(goat.vx, 4.5333f, 1e-3f);
}

// Half the excess removed takes 10 to 8.25, so the excess was 3.5 over a 6.5 m/s limit. The drag
// step then scales 8.25 by 0.8 to give 6.6.
TEST(GoatWalk, SoftLimitTakesHalfTheExcess) {
    Goat goat = goat_at(0.0f, 0.0f);
    goat.vx = 10.0f;
    PlayerInput idle = input(0, 0, 0, 0);
    goat_step(&goat, &idle, &OPEN_ARENA);
    // 10 -> 8.25 by the soft limit, then one step of walking drag.
    EXPECT_FLOAT_EQ(goat.vx, 6.6f);
}

// The -128 stick reaches past full length and is scaled to match -127 exactly. The facing points
// along -x, at π.
TEST(GoatWalk, OverlongStickIsScaledBack) {
    Goat full = goat_at(0.0f, 0.0f);
    Goat overlong = goat_at(0.0f, 0.0f);
    PlayerInput left = input(-127, 0, 0, 0);
    PlayerInput too_far = input(-128, 0, 0, 0);
    goat_step(&full, &left, &OPEN_ARENA);
    goat_step(&overlong, &too_far, &OPEN_ARENA);
    EXPECT_EQ(full.vx, overlong.vx);
    EXPECT_FLOAT_EQ(overlong.facing, 3.1415927f);
}

// The turn threshold falls between 38/127 ≈ 0.299 and 39/127 ≈ 0.307 of a full stick, and a zero
// stick never turns.
TEST(GoatWalk, OnlyAStickAbove03Turns) {
    struct Case {
        int8_t move_x;
        bool turns;
    };
    for (Case c : {Case{38, false}, Case{39, true}, Case{0, false}}) {
        Goat goat = goat_at(0.0f, 0.0f);
        goat.facing = 1.0f;
        PlayerInput in = input(c.move_x, 0, 0, 0);
        goat_step(&goat, &in, &OPEN_ARENA);
        EXPECT_EQ(goat.facing, c.turns ? 0.0f : 1.0f) << int(c.move_x);
        if (c.move_x > 0) {
            EXPECT_GT(goat.vx, 0.0f) << "a short stick still steers";
        }
    }
}

// While stunned, the stick, aim and hook are ignored and only drag acts. It is 1.2 per second, or
// 0.7 while fling_time runs, so vx goes from 3 to 3 - 3 × drag / 30.
TEST(GoatWalk, StunnedGoatNeitherTurnsNorThrowsNorSteers) {
    struct Case {
        float fling_time;
        float drag;
    };
    for (Case c : {Case{0.0f, 1.2f}, Case{0.5f, 0.7f}}) {
        Goat goat = goat_at(0.0f, 0.0f);
        goat.stun_time = 0.5f;
        goat.fling_time = c.fling_time;
        goat.facing = 1.0f;
        goat.vx = 3.0f;
        PlayerInput in = input(0, 127, 64, BUTTON_HOOK);
        goat_step(&goat, &in, &OPEN_ARENA);
        EXPECT_EQ(goat.facing, 1.0f);
        EXPECT_EQ(goat.hook_state, HOOK_IDLE);
        EXPECT_EQ(goat.vy, 0.0f);
        EXPECT_FLOAT_EQ(goat.vx, 3.0f - (c.drag * 3.0f) * SIM_DT);
    }
}

// A stun timer that is not a number (a corrupt snapshot) is neither over nor
// running: the goat neither turns nor throws, yet it steers, as on the server.
TEST(GoatWalk, StunTimerNotANumberBlocksTurningAndThrowingOnly) {
    Goat goat = goat_at(0.0f, 0.0f);
    goat.stun_time = NAN;
    goat.facing = 1.0f;
    PlayerInput in = input(127, 0, 64, BUTTON_HOOK);
    goat_step(&goat, &in, &OPEN_ARENA);
    EXPECT_EQ(goat.facing, 1.0f);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    EXPECT_FLOAT_EQ(goat.vx, 0.9066668f) << "walking steering and drag, as unstunned";
}

// A dead goat's timers run down by one step, but it neither moves nor records the button, so no
// held press carries over.
TEST(GoatWalk, DeadGoatOnlyCountsTimers) {
    Goat goat = goat_at(2.0f, 3.0f);
    goat.alive = 0;
    goat.stun_time = 0.5f;
    goat.hook_cooldown = 0.2f;
    goat.vx = 4.0f;
    PlayerInput in = input(127, 127, 0, BUTTON_HOOK);
    goat_step(&goat, &in, &OPEN_ARENA);
    EXPECT_FLOAT_EQ(goat.stun_time, 0.5f - SIM_DT);
    EXPECT_FLOAT_EQ(goat.hook_cooldown, 0.2f - SIM_DT);
    EXPECT_EQ(goat.x, 2.0f);
    EXPECT_EQ(goat.vx, 4.0f);
    EXPECT_EQ(goat.hook_button, 0);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
}

// In the throw's own step the hook's path runs from 0.5 m to 1.6333 m ahead of
// the goat, so the centre peg straight ahead is caught in that step when it
// is closer than 2.1333 m, and one step later otherwise.
TEST(GoatHook, ThrowCatchesAPegWithinReachInItsOwnStep) {
    struct Case {
        float distance;
        bool caught_at_once;
    };
    // The hook's path ends 1.6333 m ahead of the goat, so pegs up to 2.1333 m away, 0.5 m past the
    // path's end, are caught in the same step.
    for (Case c : {Case{2.0f, true}, Case{2.13f, true}, Case{2.14f, false}, Case{2.2f, false}}) {
        Goat goat = goat_at(-c.distance, 0.0f);
        PlayerInput press = input(0, 0, 0, BUTTON_HOOK);
        goat_step(&goat, &press, &OPEN_ARENA);
        EXPECT_EQ(goat.facing, 0.0f) << c.distance;
        if (c.caught_at_once) {
            EXPECT_EQ(goat.hook_state, HOOK_ON_PEG) << c.distance;
            EXPECT_EQ(goat.hook_peg, 0) << c.distance;
            EXPECT_EQ(goat.hook_x, 0.0f) << c.distance;
            EXPECT_EQ(goat.hook_y, 0.0f) << c.distance;
            // Latched at the distance plus 0.0001 m, then reeled in by one step.
            EXPECT_EQ(goat.rope_length, (c.distance + 0.0001f) - 0.086666666f) << c.distance;
        } else {
            EXPECT_EQ(goat.hook_state, HOOK_FLYING) << c.distance;
            EXPECT_NEAR(goat.hook_x - (-c.distance), 1.6333334f, 1e-5f) << c.distance;
            // Otherwise the hook flies on at 34 m/s and latches the next step.
            EXPECT_FLOAT_EQ(goat.hook_vx, 34.0f) << c.distance;
            goat_step(&goat, &press, &OPEN_ARENA);
            EXPECT_EQ(goat.hook_state, HOOK_ON_PEG) << c.distance;
        }
    }
}

// Aim byte 64 sends the hook along +y. With every peg fallen, it is still flying 0.5 + 1.1333 m
// out.
TEST(GoatHook, ThrowUsesTheAimByte) {
    Goat goat = goat_at(0.0f, 0.0f);
    PlayerInput press = input(0, 0, 64, BUTTON_HOOK);
    CheeseState bare = {13.0f, ALL_PEGS_FALLEN};
    goat_step(&goat, &press, &bare);
    EXPECT_EQ(goat.hook_state, HOOK_FLYING);
    EXPECT_EQ(goat.facing, byte_to_angle(64));
    EXPECT_NEAR(goat.hook_x, 0.0f, 1e-5f);
    EXPECT_NEAR(goat.hook_y, 0.5f + 34.0f * SIM_DT, 1e-5f);
}

TEST(GoatHook, HookIsLostBeyondEightMetresAndThrowableAfterCooldown) {
    CheeseState bare = {13.0f, ALL_PEGS_FALLEN};
    PlayerInput press = input(0, 0, 0, BUTTON_HOOK);
    PlayerInput hold = press;
    PlayerInput release = input(0, 0, 0, 0);

    Goat goat = goat_at(0.0f, 0.0f);
    int steps = 0;
    goat_step(&goat, &press, &bare);
    steps++;
    while (goat.hook_state == HOOK_FLYING && steps < 20) {
        goat_step(&goat, &hold, &bare);
        steps++;
    }
    EXPECT_EQ(steps, 7);  // 0.5 + 7 x 1.1333 m is the first reach past 8 m
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    // The hook is lost at 8.433 m and starts the 0.25 s cooldown, which lasts 7.5 steps.
    EXPECT_EQ(goat.hook_cooldown, 0.25f);

    // A press 7 steps later is too early (and used up); one 8 steps later throws.
    for (int wait : {7, 8}) {
        Goat g = goat;
        // Each g is a copy, so both waits start from the same goat. After 7 steps 0.0167 s of
        // cooldown is left and the press is refused; after 8 steps the cooldown has run out.
        for (int i = 0; i < wait - 1; i++) goat_step(&g, &release, &bare);
        goat_step(&g, &press, &bare);
        EXPECT_EQ(g.hook_state, wait == 8 ? HOOK_FLYING : HOOK_IDLE) << wait;
    }
}

// A hook velocity that is not finite (a corrupt snapshot) gives a path whose
// closest-point parameter is not a number: the path then reaches no peg, even
// one at its start, and the hook is lost at once, as on the match server.
TEST(GoatHook, HookWithoutAFinitePathCatchesNothing) {
    Goat goat = goat_at(-3.0f, 0.0f);
    goat.hook_state = HOOK_FLYING;
    goat.hook_x = 0.0f;
    goat.hook_y = 0.2f;  // within reach of the centre peg
    goat.hook_vx = INFINITY;
    goat.hook_vy = 0.0f;
    goat.hook_button = 1;
    PlayerInput hold = input(0, 0, 0, BUTTON_HOOK);
    goat_step(&goat, &hold, &OPEN_ARENA);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    EXPECT_EQ(goat.hook_cooldown, 0.25f);
}

// A press begun during the 0.1 s cooldown throws nothing even after the cooldown ends. Only a
// release and a fresh press throw.
TEST(GoatHook, HoldingThroughTheCooldownThrowsNothing) {
    Goat goat = goat_at(0.0f, 0.0f);
    goat.hook_cooldown = 0.1f;
    PlayerInput hold = input(0, 0, 128, BUTTON_HOOK);
    PlayerInput release = input(0, 0, 128, 0);
    for (int i = 0; i < 10; i++) goat_step(&goat, &hold, &OPEN_ARENA);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    goat_step(&goat, &release, &OPEN_ARENA);
    goat_step(&goat, &hold, &OPEN_ARENA);
    EXPECT_EQ(goat.hook_state, HOOK_FLYING);
}

// Let go while flying from 5 m out, the hook ends idle with peg 0 recorded. The goat gets a 7 m/s
// tug toward the peg, 0.25 s of fling, and then one step of 0.7 drag.
TEST(GoatHook, LettingGoInFlightTugsTowardsThePeg) {
    Goat goat = goat_at(-5.0f, 0.0f);
    PlayerInput press = input(0, 0, 0, BUTTON_HOOK);
    PlayerInput release = input(0, 0, 0, 0);
    goat_step(&goat, &press, &OPEN_ARENA);
    ASSERT_EQ(goat.hook_state, HOOK_FLYING);
    int steps = 0;
    while (goat.hook_state == HOOK_FLYING && steps < 10) {
        goat_step(&goat, &release, &OPEN_ARENA);
        steps++;
    }
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    EXPECT_EQ(goat.hook_peg, 0);
    EXPECT_FLOAT_EQ(goat.fling_time, 0.25f);
    EXPECT_EQ(goat.hook_cooldown, 0.25f);
    EXPECT_NEAR(goat.vx, 7.0f * (1.0f - 0.7f * SIM_DT), 1e-3f);
    EXPECT_EQ(goat.vy, 0.0f);
}

TEST(GoatHook, RopeLetsGoWhenReleasedOrPegGoneOrInvalid) {
    struct Case {
        const char* what;
        uint8_t hook_peg;
        uint16_t fallen;
        uint8_t buttons;
    };
    // A fallen value of 1 drops the centre peg, and indices 14 and 255 lie past the 14 pegs.
    const Case cases[] = {
        {"button let go", 0, 0, 0},
        {"peg fell", 0, 1, BUTTON_HOOK},
        {"peg index past the table", 14, 0, BUTTON_HOOK},
        {"peg index 255", 255, 0, BUTTON_HOOK},
    };
    for (const Case& c : cases) {
        Goat goat = goat_on_centre_peg(3.0f, 0.0f, 2.0f);
        goat.hook_peg = c.hook_peg;
        CheeseState cheese = {13.0f, c.fallen};
        PlayerInput in = input(0, 0, 0, c.buttons);
        goat_step(&goat, &in, &cheese);
        EXPECT_EQ(goat.hook_state, HOOK_IDLE) << c.what;
        EXPECT_FLOAT_EQ(goat.fling_time, 0.7f) << c.what;
        EXPECT_EQ(goat.hook_cooldown, 0.25f) << c.what;
        // Letting go multiplies the speed by 1.12, and then one step of the 0.7 drag for flinging
        // applies.
        float boosted = 2.0f * 1.12f;
        EXPECT_FLOAT_EQ(goat.vy, boosted - (0.7f * boosted) * SIM_DT) << c.what;
    }
}

// 19 × 1.12 = 21.28, and one step of 0.7 drag brings it to about 20.78, the speed recorded. The
// goat's own speed after the step is expected to be 19 m/s.
TEST(GoatHook, ReleaseAtTopSpeedRecordsTheBoostedSpeed) {
    Goat goat = goat_on_centre_peg(3.0f, 0.0f, 19.0f);
    PlayerInput release = input(0, 0, 0, 0);
    goat_step(&goat, &release, &OPEN_ARENA);
    EXPECT_NEAR(goat.top_fling_speed, 20.78f, 0.01f);
    EXPECT_NEAR(speed_of(goat), 19.0f, 1e-4f);
}

// On a cheese of radius 6.5 m, peg 1 at (4.8, 0) holds the goat 3.2 m out, at 8 m, well past the
// rim.
TEST(GoatRope, SwingingBeyondTheRimIsNotOffTheCheese) {
    CheeseState small = {6.5f, 0};
    Goat goat = goat_at(8.0f, 0.0f);
    goat.hook_state = HOOK_ON_PEG;
    goat.hook_peg = 1;  // (4.8, 0)
    goat.hook_button = 1;
    goat.rope_length = 3.2f;
    goat.off_cheese_time = 0.1f;
    goat.vy = 5.0f;
    PlayerInput hold = input(0, 0, 0, BUTTON_HOOK);
    goat_step(&goat, &hold, &small);
    // While on a rope, the off-cheese time is reset rather than counted.
    EXPECT_EQ(goat.off_cheese_time, 0.0f);
    ASSERT_GT(sqrtf(goat.x * goat.x + goat.y * goat.y), 6.5f);

    // Letting go out there counts the time from that very step.
    PlayerInput release = input(0, 0, 0, 0);
    goat_step(&goat, &release, &small);
    EXPECT_EQ(goat.hook_state, HOOK_IDLE);
    EXPECT_EQ(goat.off_cheese_time, SIM_DT);
    goat_step(&goat, &release, &small);
    EXPECT_EQ(goat.off_cheese_time, SIM_DT + SIM_DT);
}

// Reeling 0.0867 m a step would take 1.45 m down to 1.363 m, but the rope stops at 1.4 m and the
// goat stays within it.
TEST(GoatRope, ReelsInButNeverBelowShortestRope) {
    Goat goat = goat_on_centre_peg(1.45f, 0.0f, 0.0f);
    PlayerInput hold = input(0, 0, 0, BUTTON_HOOK);
    goat_step(&goat, &hold, &OPEN_ARENA);
    EXPECT_EQ(goat.rope_length, 1.4f);
    for (int i = 0; i < 30; i++) goat_step(&goat, &hold, &OPEN_ARENA);
    EXPECT_EQ(goat.rope_length, 1.4f);
    EXPECT_LE(sqrtf(goat.x * goat.x + goat.y * goat.y), 1.4f + 1e-4f);
}

TEST(GoatRope, SnapsTautDroppingOutwardSpeed) {
    // At (-2, 0) on a 2 m rope, flying outwards (-x) and sideways.
    Goat goat = goat_on_centre_peg(2.0f, -6.0f, 3.0f);
    PlayerInput hold = input(0, 0, 0, BUTTON_HOOK);
    goat_step(&goat, &hold, &OPEN_ARENA);
    float r = sqrtf(goat.x * goat.x + goat.y * goat.y);
    EXPECT_NEAR(r, goat.rope_length, 1e-4f);
    float nx = goat.x / r;
    float ny = goat.y / r;
    // The tangential gain is bounded by 3 × 1.06 + 0.5.
    EXPECT_LE(goat.vx * nx + goat.vy * ny, 1e-5f) << "no outward speed left";
    float tangential = fabsf(goat.vx * -ny + goat.vy * nx);
    EXPECT_GT(tangential, 3.0f) << "the tangential part grows on the snap";
    EXPECT_LT(tangential, 3.0f * 1.06f + 0.5f);
}

// The rope is 0.2 m longer than the distance, so it does not snap. The push adds 9 m/s² along the
// motion, giving -2 - 0.3 = -2.3, and then 0.15 per second of drag acts on that.
TEST(GoatRope, SwingPushesAlongTheMotion) {
    Goat goat = goat_on_centre_peg(3.0f, 0.0f, -2.0f);
    goat.rope_length = 3.2f;  // slack, so the rope does not snap taut
    PlayerInput hold = input(0, 0, 0, BUTTON_HOOK);
    goat_step(&goat, &hold, &OPEN_ARENA);
    float pushed = -2.0f - 9.0f * SIM_DT;
    EXPECT_NEAR(goat.vy, pushed - (0.15f * pushed) * SIM_DT, 1e-4f);
}

}  // namespace
