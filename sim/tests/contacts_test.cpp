/*
 * Tests the contact pass of a match: bumps between goats, yanks by a hook's path during one step,
 * ring-outs with scoring, and clover pickups, as well as how match_step and the goat's own step
 * feed them. Each test builds a MatchState with match_with_goats, moves goats into place, and
 * calls either one contact function or a whole match_step. It then checks the goats' fields and
 * the events added to an EventList. Some tests pass a null list to show that counters still change
 * without one. Where two goats both qualify, slot index settles the tie, in a direction each test
 * pins down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "match.h"
#include "contacts.h"

namespace {

// A match with `count` goats standing still, well apart, facing nowhere in
// particular; tests move them where they need them.
MatchState match_with_goats(int count) {
    // The seed 99 fixes where the clover is placed anew, and the clover test relies on that place.
    MatchState match;
    match_init(&match, 99);
    for (int i = 0; i < count; i++) {
        // Assumes add_goat fills slot i on its i-th call. Goats stand 3 m apart on y = 3 (x = -6,
        // -3, 0, 3, ...), beyond the 1 m bump reach and 5 m or more from the clover at (0, -2), so
        // nothing fires until a test moves them.
        add_goat(&match, "g", 0);
        Goat* goat = &match.slots[i];
        goat->x = -6.0f + 3.0f * static_cast<float>(i);
        goat->y = 3.0f;
        // A zero cooldown lets a throw happen in the very first step.
        goat->hook_cooldown = 0.0f;
    }
    match.clover_x = 0.0f;
    match.clover_y = -2.0f;
    // touch_time checks compare against this clock of 10.
    match.clock = 10.0f;
    return match;
}

void place(Goat* goat, float x, float y, float vx, float vy) {
    goat->x = x;
    goat->y = y;
    goat->vx = vx;
    goat->vy = vy;
}

// Counts every event of one kind, so it still works when a list is kept across several calls.
int count_kind(const EventList& events, uint8_t kind) {
    int n = 0;
    for (int i = 0; i < events.count; i++) n += events.events[i].kind == kind ? 1 : 0;
    return n;
}

// Returns the first event of the kind, or nullptr when there is none.
const GameEvent* find_kind(const EventList& events, uint8_t kind) {
    for (int i = 0; i < events.count; i++) {
        if (events.events[i].kind == kind) return &events.events[i];
    }
    return nullptr;
}

// ---- Bumps -----------------------------------------------------------------

TEST(Bumps, HardFromClosingSpeedFourSoftBelow) {
    // Centres 0.9 m apart overlap the 1 m reach by 0.1 m. Each goat is pushed back 0.05 m, and the
    // event is placed at the midpoint, 0.45.
    MatchState match = match_with_goats(2);
    place(&match.slots[0], 0.0f, 0.0f, 4.0f, 0.0f);
    place(&match.slots[1], 0.9f, 0.0f, 0.0f, 0.0f);
    EventList events = {};
    contacts_bumps(&match, &events);

    ASSERT_EQ(events.count, 1);
    const GameEvent& bump = events.events[0];
    EXPECT_EQ(bump.kind, EVENT_BUMP);
    EXPECT_EQ(bump.a, 0);
    EXPECT_EQ(bump.b, 1);
    EXPECT_EQ(bump.value, 6);  // strength 6.8
    EXPECT_FLOAT_EQ(bump.x, 0.45f);
    EXPECT_FLOAT_EQ(match.slots[0].x, -0.05f);
    EXPECT_FLOAT_EQ(match.slots[1].x, 0.95f);
    // Strength is 0.95 × closing speed + 3, so 0.95 × 4 + 3 = 6.8. It is reported truncated as
    // value 6, and the bumped goat, which was at rest, takes 6.8 m/s.
    EXPECT_FLOAT_EQ(match.slots[1].vx, 6.8f);
    // The bumper keeps 0.35 of its own speed.
    EXPECT_FLOAT_EQ(match.slots[0].vx, 4.0f * 0.35f);
    EXPECT_FLOAT_EQ(match.slots[1].stun_time, 0.35f);
    EXPECT_FLOAT_EQ(match.slots[1].fling_time, 0.4f);
    // Only the bumped goat records a toucher, stamped with the match clock.
    EXPECT_EQ(match.slots[1].last_toucher, 0);
    EXPECT_EQ(match.slots[1].touch_time, 10.0f);
    EXPECT_EQ(match.slots[0].last_toucher, NO_SLOT);

    // A closing speed of 3.99 m/s is a soft bump. It splits the velocity evenly, 3.99 / 2 = 1.995
    // each, and leaves the centres exactly 1 m apart, with no event, stun or touch.
    MatchState soft = match_with_goats(2);
    place(&soft.slots[0], 0.0f, 0.0f, 3.99f, 0.0f);
    place(&soft.slots[1], 0.9f, 0.0f, 0.0f, 0.0f);
    EventList none = {};
    contacts_bumps(&soft, &none);
    EXPECT_EQ(none.count, 0);
    EXPECT_FLOAT_EQ(soft.slots[0].vx, 1.995f);
    EXPECT_FLOAT_EQ(soft.slots[1].vx, 1.995f);
    EXPECT_EQ(soft.slots[1].last_toucher, NO_SLOT) << "a soft bump is no touch";
    EXPECT_EQ(soft.slots[1].stun_time, 0.0f);
    EXPECT_FLOAT_EQ(soft.slots[1].x - soft.slots[0].x, 1.0f);
}

TEST(Bumps, StrongBumpKnocksTheHookLoose) {
    struct Case {
        float closing;
        bool loses_hook;
    };
    // By the strength formula, closing at 6.3 gives 8.985 and closing at 6.4 gives 9.08. Only the
    // second knocks a flying hook loose and starts the 0.25 s cooldown.
    for (Case c : {Case{6.3f, false}, Case{6.4f, true}}) {
        MatchState match = match_with_goats(2);
        place(&match.slots[0], 0.0f, 0.0f, c.closing, 0.0f);
        place(&match.slots[1], 0.9f, 0.0f, 0.0f, 0.0f);
        match.slots[1].hook_state = HOOK_FLYING;
        // A null event list is accepted here.
        contacts_bumps(&match, nullptr);
        EXPECT_EQ(match.slots[1].hook_state, c.loses_hook ? HOOK_IDLE : HOOK_FLYING) << c.closing;
        EXPECT_EQ(match.slots[1].hook_cooldown, c.loses_hook ? 0.25f : 0.0f) << c.closing;
    }
}

// The closing speed is 6 with neither goat faster, so slot 1 is the bumper. Slot 0 keeps 0.2 of
// its own 3 m/s and is pushed back by strength 0.95 × 6 + 3 = 8.7, ending at 0.6 - 8.7 = -8.1 m/s.
TEST(Bumps, HeadOnAtEqualSpeedTheHigherSlotBumps) {
    MatchState match = match_with_goats(2);
    place(&match.slots[0], 0.0f, 0.0f, 3.0f, 0.0f);
    place(&match.slots[1], 0.9f, 0.0f, -3.0f, 0.0f);
    EventList events = {};
    contacts_bumps(&match, &events);
    ASSERT_EQ(events.count, 1);
    EXPECT_EQ(events.events[0].a, 1);
    EXPECT_EQ(events.events[0].b, 0);
    EXPECT_EQ(match.slots[0].last_toucher, 1);
    EXPECT_FLOAT_EQ(match.slots[0].vx, 3.0f * 0.2f - (0.95f * 6.0f + 3.0f));
}

TEST(Bumps, NoContactWhenTooFarOrOnTopOfEachOther) {
    // Exactly 1 m apart is not a contact, and 0.0009 m apart counts as on top of each other.
    // Neither case changes velocity or position.
    for (float gap : {1.0f, 0.0009f}) {
        MatchState match = match_with_goats(2);
        place(&match.slots[0], 0.0f, 0.0f, 8.0f, 0.0f);
        place(&match.slots[1], gap, 0.0f, 0.0f, 0.0f);
        EventList events = {};
        contacts_bumps(&match, &events);
        EXPECT_EQ(events.count, 0) << gap;
        EXPECT_EQ(match.slots[0].vx, 8.0f) << gap;
        EXPECT_EQ(match.slots[1].x, gap) << gap;
    }
}

TEST(Bumps, YankedGoatPassesThroughItsYankerOnly) {
    // Both directions are tried: yank_time with yanked_by stops contact between a yanked goat and
    // its yanker, whichever of the two has the lower slot.
    for (int yanked : {0, 1}) {
        MatchState match = match_with_goats(3);
        int yanker = 1 - yanked;
        place(&match.slots[0], 0.0f, 0.0f, 8.0f, 0.0f);
        place(&match.slots[1], 0.9f, 0.0f, 0.0f, 0.0f);
        match.slots[yanked].yank_time = 0.3f;
        match.slots[yanked].yanked_by = static_cast<uint8_t>(yanker);
        EventList events = {};
        contacts_bumps(&match, &events);
        EXPECT_EQ(events.count, 0) << "yanked slot " << yanked;

        // Everybody else is still bumped.
        place(&match.slots[2], 0.0f, 0.5f, 0.0f, -8.0f);
        // Slot 2 is 0.5 m from slot 0 but about 1.03 m from slot 1, so one bump is expected. The
        // list is not cleared, so it also holds the first call's result, which was none.
        contacts_bumps(&match, &events);
        EXPECT_EQ(count_kind(events, EVENT_BUMP), 1) << "yanked slot " << yanked;
    }
}

// ---- Yanks -----------------------------------------------------------------

TEST(Yanks, FlyingHookPullsTheFirstGoatOnItsPath) {
    MatchState match = match_with_goats(3);
    Goat* thrower = &match.slots[0];
    place(thrower, 0.0f, 0.0f, 0.0f, 0.0f);
    thrower->hook_state = HOOK_FLYING;
    thrower->hook_x = 4.0f;
    thrower->hook_y = 0.0f;
    place(&match.slots[1], 3.5f, 0.6f, 1.0f, 1.0f);  // within 0.75 m of the path
    place(&match.slots[2], 3.0f, 0.1f, 0.0f, 0.0f);  // also close, but a higher slot
    match.slots[1].hook_state = HOOK_ON_PEG;
    // This step the hook moved from (2.8, 0) to (4, 0), and a goat within 0.75 m of that segment
    // can be yanked.
    HookPaths paths = {};
    paths.start_x[0] = 2.8f;
    paths.start_y[0] = 0.0f;
    EventList events = {};
    contacts_yanks(&match, &paths, &events);

    // Slot 1 is taken although slot 2 is nearer the path: the lowest qualifying slot wins.
    ASSERT_EQ(events.count, 1);
    EXPECT_EQ(events.events[0].kind, EVENT_YANK);
    EXPECT_EQ(events.events[0].a, 0);
    EXPECT_EQ(events.events[0].b, 1);
    EXPECT_EQ(events.events[0].x, 3.5f);

    const Goat& yanked = match.slots[1];
    // The expected pull is 17 m/s toward the thrower, with the direction divided by the distance
    // plus 0.0001.
    float d = sqrtf(3.5f * 3.5f + 0.6f * 0.6f) + 0.0001f;
    EXPECT_FLOAT_EQ(yanked.vx, 17.0f * (-3.5f / d));
    EXPECT_FLOAT_EQ(yanked.vy, 17.0f * (-0.6f / d));
    EXPECT_FLOAT_EQ(yanked.stun_time, 0.55f);
    EXPECT_FLOAT_EQ(yanked.fling_time, 0.85f);
    EXPECT_FLOAT_EQ(yanked.yank_time, 0.6f);
    EXPECT_EQ(yanked.hook_state, HOOK_IDLE) << "a yank frees the goat from its peg";
    EXPECT_EQ(yanked.hook_cooldown, 0.25f);
    EXPECT_EQ(yanked.yanked_by, 0);
    EXPECT_EQ(yanked.last_toucher, 0);
    EXPECT_EQ(yanked.touch_time, 10.0f);

    // The thrower's hook is spent with a 0.8 s cooldown, and the thrower is drawn toward the
    // yanked goat at 3.5 m/s.
    EXPECT_EQ(thrower->hook_state, HOOK_IDLE);
    EXPECT_FLOAT_EQ(thrower->hook_cooldown, 0.8f);
    EXPECT_FLOAT_EQ(thrower->vx, 3.5f * (3.5f / d));
    EXPECT_EQ(thrower->yanks, 1);
    EXPECT_EQ(match.slots[2].last_toucher, NO_SLOT);
}

TEST(Yanks, GoatYankedByALowerSlotLosesItsOwnHook) {
    MatchState match = match_with_goats(3);
    // Slot 0's hook reaches slot 1, whose own hook was about to reach slot 2.
    place(&match.slots[0], 0.0f, 0.0f, 0.0f, 0.0f);
    place(&match.slots[1], 3.0f, 0.0f, 0.0f, 0.0f);
    place(&match.slots[2], 6.0f, 0.0f, 0.0f, 0.0f);
    HookPaths paths = {};
    // Each path runs from 1.5 m to 2.8 m ahead of its goat and ends 0.2 m short of the next goat,
    // so both would qualify. Slot 1, once yanked by the lower slot, has no hook left to yank slot
    // 2.
    for (int s = 0; s < 2; s++) {
        Goat* goat = &match.slots[s];
        goat->hook_state = HOOK_FLYING;
        paths.start_x[s] = goat->x + 1.5f;
        paths.start_y[s] = 0.0f;
        goat->hook_x = goat->x + 2.8f;
        goat->hook_y = 0.0f;
    }
    EventList events = {};
    contacts_yanks(&match, &paths, &events);
    ASSERT_EQ(events.count, 1);
    EXPECT_EQ(events.events[0].b, 1);
    EXPECT_EQ(match.slots[2].last_toucher, NO_SLOT);
}

// A path whose closest-point parameter is not a number (a hook velocity that
// is not finite) passes no goat, not even one beside its start.
TEST(Yanks, PathWithoutAFiniteLengthYanksNobody) {
    MatchState match = match_with_goats(2);
    place(&match.slots[0], 0.0f, 0.0f, 0.0f, 0.0f);
    place(&match.slots[1], 3.0f, 0.1f, 0.0f, 0.0f);
    match.slots[0].hook_state = HOOK_FLYING;
    // With an infinite hook_x even slot 1, 0.1 m from the path's start, is passed over, and the
    // flying hook is left as it was.
    match.slots[0].hook_x = INFINITY;
    match.slots[0].hook_y = 0.0f;
    HookPaths paths = {};
    paths.start_x[0] = 3.0f;
    paths.start_y[0] = 0.0f;
    EventList events = {};
    contacts_yanks(&match, &paths, &events);
    EXPECT_EQ(events.count, 0);
    EXPECT_EQ(match.slots[1].last_toucher, NO_SLOT);
    EXPECT_EQ(match.slots[0].hook_state, HOOK_FLYING);
}

// Hooks still flying after the goat's own step yank; a hook that caught a peg
// in the same step does not, even if its path passed another goat.
TEST(Yanks, OnlyHooksStillFlyingAfterTheStepYank) {
    // Slot 0 stands 2 m from the centre peg, inside the 2.1333 m a throw covers in its own step,
    // and slot 1 at (-1, 0.3) lies on that path.
    for (bool centre_peg_standing : {true, false}) {
        MatchState match = match_with_goats(2);
        place(&match.slots[0], -2.0f, 0.0f, 0.0f, 0.0f);
        place(&match.slots[1], -1.0f, 0.3f, 0.0f, 0.0f);
        match.slots[0].hook_cooldown = 0.0f;
        // Bit 0 of fallen_pegs drops the centre peg, so the hook flies on through slot 1.
        if (!centre_peg_standing) match.fallen_pegs = 1;
        PlayerInput inputs[GOAT_SLOTS] = {};
        inputs[0].buttons = BUTTON_HOOK;  // aim 0: straight at the centre peg
        EventList events = {};
        match_step(&match, inputs, &events);
        if (centre_peg_standing) {
            EXPECT_EQ(match.slots[0].hook_state, HOOK_ON_PEG);
            EXPECT_EQ(count_kind(events, EVENT_YANK), 0);
            EXPECT_EQ(match.slots[1].last_toucher, NO_SLOT);
            EXPECT_EQ(count_kind(events, EVENT_HOOK_THROWN), 0) << "throw and latch in one step";
            EXPECT_EQ(count_kind(events, EVENT_HOOK_LATCHED), 0);
        } else {
            EXPECT_EQ(count_kind(events, EVENT_HOOK_THROWN), 1);
            ASSERT_EQ(count_kind(events, EVENT_YANK), 1);
            EXPECT_EQ(match.slots[1].last_toucher, 0);
            EXPECT_EQ(match.slots[0].yanks, 1);
        }
    }
}

// ---- Goat pass events --------------------------------------------------------

TEST(GoatPass, LatchOffTheCheeseIsASave) {
    MatchState match = match_with_goats(1);
    Goat* goat = &match.slots[0];
    // Beyond the 13 m rim, 1.8 m short of the outer peg at (9.3, 0) ... from outside.
    place(goat, 13.5f, 0.0f, 0.0f, 0.0f);
    goat->off_cheese_time = 0.2f;
    goat->hook_state = HOOK_FLYING;
    goat->hook_x = 10.5f;
    goat->hook_y = 0.0f;
    // At 34 m/s over a 1/30 s step the hook moves 1.1333 m, from 10.5 to about 9.367, which puts
    // it within reach of peg 10 at 9.3.
    goat->hook_vx = -34.0f;
    // hook_button 1 with the button still down is a continued hold, so the hook keeps flying
    // rather than being thrown again.
    goat->hook_button = 1;
    PlayerInput inputs[GOAT_SLOTS] = {};
    inputs[0].buttons = BUTTON_HOOK;
    EventList events = {};
    match_step(&match, inputs, &events);
    ASSERT_EQ(goat->hook_state, HOOK_ON_PEG);
    EXPECT_EQ(goat->saves, 1);
    EXPECT_EQ(goat->alive, 1);
    // Latching while off the cheese counts as a save, and the save is reported after the latch.
    ASSERT_EQ(events.count, 2);
    EXPECT_EQ(events.events[0].kind, EVENT_HOOK_LATCHED);
    EXPECT_EQ(events.events[0].b, 10);
    EXPECT_EQ(events.events[0].x, 9.3f);
    EXPECT_EQ(events.events[1].kind, EVENT_SAVE);
    EXPECT_EQ(events.events[1].x, goat->x);

    // The counter grows without a list too.
    MatchState quiet = match_with_goats(1);
    // Copies the goat that saved, then puts back its hook, place and off-cheese time, so the same
    // step runs again without a list.
    quiet.slots[0] = match.slots[0];
    quiet.slots[0].saves = 0;
    quiet.slots[0].hook_state = HOOK_FLYING;
    quiet.slots[0].hook_x = 10.5f;
    quiet.slots[0].x = 13.5f;
    quiet.slots[0].off_cheese_time = 0.2f;
    match_step(&quiet, inputs, nullptr);
    EXPECT_EQ(quiet.slots[0].saves, 1);
}

TEST(GoatPass, FlingReportedOnlyAboveEightMetresPerSecond) {
    // The goat is released from the centre peg at each speed. Only the speed above 8 m/s reports a
    // fling, with the value in whole metres per second: 8 for 8.5.
    for (float speed : {8.0f, 8.5f}) {
        MatchState match = match_with_goats(1);
        Goat* goat = &match.slots[0];
        place(goat, -3.0f, 0.0f, 0.0f, speed);
        goat->hook_state = HOOK_ON_PEG;
        goat->hook_peg = 0;
        goat->rope_length = 3.0f;
        PlayerInput inputs[GOAT_SLOTS] = {};  // button up: let go
        EventList events = {};
        match_step(&match, inputs, &events);
        EXPECT_EQ(goat->hook_state, HOOK_IDLE);
        const GameEvent* fling = find_kind(events, EVENT_FLING);
        if (speed > 8.0f) {
            ASSERT_NE(fling, nullptr);
            EXPECT_EQ(fling->value, 8);
            EXPECT_EQ(fling->a, 0);
        } else {
            EXPECT_EQ(fling, nullptr);
        }
    }
}

// ---- Ring-outs and scoring -----------------------------------------------------

TEST(RingOut, FourteenthStepBeyondTheRimThenRespawnInThe49th) {
    // A goat at 13.5 m is off the 13 m cheese with nothing holding it, and each step adds 1/30 s.
    // Fourteen steps (0.467 s) is the first count past the 0.45 s limit; thirteen steps would be
    // 0.433 s.
    MatchState match = match_with_goats(1);
    place(&match.slots[0], 13.5f, 0.0f, 0.0f, 0.0f);
    PlayerInput inputs[GOAT_SLOTS] = {};
    int steps = 0;
    EventList events = {};
    while (match.slots[0].alive && steps < 40) {
        // Clearing the count each step leaves only the last step's events for find_kind.
        events.count = 0;
        match_step(&match, inputs, &events);
        steps++;
    }
    EXPECT_EQ(steps, 14);
    const GameEvent* fall = find_kind(events, EVENT_RING_OUT);
    ASSERT_NE(fall, nullptr);
    // The goat was never touched, so the fall has no scorer and counts as its own.
    EXPECT_EQ(fall->b, NO_SLOT);
    EXPECT_EQ(match.slots[0].own_falls, 1);
    EXPECT_FLOAT_EQ(match.slots[0].respawn_time, 1.6f);

    int waited = 0;
    while (!match.slots[0].alive && waited < 100) {
        match_step(&match, inputs, nullptr);
        waited++;
    }
    // Respawning is expected in the 49th step after the fall, and it clears the toucher.
    EXPECT_EQ(waited, 49);
    EXPECT_EQ(match.slots[0].last_toucher, NO_SLOT);
}

struct RingOutCase {
    const char* what;
    float y;                // distance from the centre, on the cheese radius 13
    float off_cheese_time;  // before the pass
    bool on_peg;
    bool rung_out;
};

TEST(RingOut, FarBeyondTheRimAtOnceButNeverOnAPeg) {
    // More than 5 m beyond the 13 m rim rings a goat out at once. So does 0.45 s off the cheese,
    // while 0.4499 s does not. A goat hanging on a peg is spared either way.
    const RingOutCase cases[] = {
        {"more than 5 m beyond the rim", 18.01f, 0.0f, false, true},
        {"less than 5 m beyond the rim", 17.99f, 0.0f, false, false},
        {"off the cheese for 0.45 s", 13.5f, 0.45f, false, true},
        {"off the cheese a little less", 13.5f, 0.4499f, false, false},
        {"hanging on a peg far out", -20.0f, 3.0f, true, false},
    };
    for (const RingOutCase& c : cases) {
        MatchState match = match_with_goats(1);
        Goat* goat = &match.slots[0];
        place(goat, 0.0f, c.y, 0.0f, 0.0f);
        goat->off_cheese_time = c.off_cheese_time;
        if (c.on_peg) {
            goat->hook_state = HOOK_ON_PEG;
            goat->hook_peg = 12;
            goat->rope_length = 10.7f;
        }
        EventList events = {};
        contacts_ring_outs_and_clover(&match, &events);
        EXPECT_EQ(goat->alive, c.rung_out ? 0 : 1) << c.what;
        EXPECT_EQ(count_kind(events, EVENT_RING_OUT), c.rung_out ? 1 : 0) << c.what;
    }
}

struct ScoringCase {
    const char* what;
    float clock;
    bool bell;
    int points;
};

TEST(RingOut, PointsForTheToucher) {
    // A ring-out is worth 3 points, or 5 when the fallen goat carries the bell, and double at
    // clock 80.
    const ScoringCase cases[] = {
        {"plain", 10.0f, false, 3},
        {"bell", 10.0f, true, 5},
        {"plain, last 15 s", 80.0f, false, 6},
        {"bell, last 15 s", 80.0f, true, 10},
    };
    for (const ScoringCase& c : cases) {
        MatchState match = match_with_goats(2);
        match.clock = c.clock;
        // The bell, when present, is on the fallen goat in slot 1.
        match.bell_slot = c.bell ? 1 : NO_SLOT;
        match.slots[0].score = 2;
        Goat* fallen = &match.slots[1];
        // 0.45 s off the cheese rings the goat out at once, wherever it stands. Its toucher was 1
        // s ago, inside the scoring window.
        fallen->off_cheese_time = 0.45f;
        fallen->last_toucher = 0;
        fallen->touch_time = c.clock - 1.0f;
        fallen->score = 4;
        EventList events = {};
        contacts_ring_outs_and_clover(&match, &events);
        EXPECT_EQ(fallen->alive, 0) << c.what;
        EXPECT_EQ(fallen->hook_state, HOOK_IDLE) << c.what;
        EXPECT_EQ(match.slots[0].score, 2 + c.points) << c.what;
        EXPECT_EQ(match.slots[0].ring_outs, 1) << c.what;
        // The fallen goat loses nothing when someone else scores.
        EXPECT_EQ(fallen->score, 4) << c.what;
        EXPECT_EQ(fallen->own_falls, 0) << c.what;
        ASSERT_EQ(events.count, 1) << c.what;
        EXPECT_EQ(events.events[0].kind, EVENT_RING_OUT);
        EXPECT_EQ(events.events[0].a, 1);
        EXPECT_EQ(events.events[0].b, 0);
        EXPECT_EQ(events.events[0].value, c.points) << c.what;
    }
}

struct OwnFallCase {
    const char* what;
    float touch_age;  // < 0: never touched
    bool toucher_left;
    int16_t score_before;
    bool scored;
};

TEST(RingOut, OwnFallsAndTheScorerWindow) {
    // The toucher scores only if the touch was less than 3.5 s ago and it is still in the match.
    // Otherwise the fall is the goat's own: there is no scorer, the value is 0, and the goat loses
    // one point but never goes below 0.
    const OwnFallCase cases[] = {
        {"touched 3.49 s before", 3.49f, false, 2, true}, {"touched 3.5 s before", 3.5f, false, 2, false},
        {"never touched", -1.0f, false, 2, false},        {"never touched, at 0", -1.0f, false, 0, false},
        {"toucher left the match", 1.0f, true, 2, false},
    };
    for (const OwnFallCase& c : cases) {
        MatchState match = match_with_goats(2);
        match.clock = 50.0f;
        Goat* fallen = &match.slots[1];
        fallen->off_cheese_time = 0.5f;
        fallen->score = c.score_before;
        if (c.touch_age >= 0.0f) {
            fallen->last_toucher = 0;
            fallen->touch_time = 50.0f - c.touch_age;
        }
        if (c.toucher_left) remove_goat(&match, 0);
        EventList events = {};
        contacts_ring_outs_and_clover(&match, &events);
        ASSERT_EQ(events.count, 1) << c.what;
        EXPECT_EQ(fallen->alive, 0) << c.what;
        if (c.scored) {
            EXPECT_EQ(events.events[0].b, 0) << c.what;
            // A plain ring-out at clock 50 gives the toucher 3 points on top of its 0.
            EXPECT_EQ(match.slots[0].score, 3) << c.what;
            EXPECT_EQ(fallen->score, c.score_before) << c.what;
        } else {
            EXPECT_EQ(events.events[0].b, NO_SLOT) << c.what;
            EXPECT_EQ(events.events[0].value, 0) << c.what;
            EXPECT_EQ(match.slots[0].score, 0) << c.what;
            EXPECT_EQ(fallen->score, c.score_before > 0 ? c.score_before - 1 : 0) << c.what;
            EXPECT_EQ(fallen->own_falls, 1) << c.what;
        }
    }
}

// ---- Clover ------------------------------------------------------------------

TEST(Clover, LowerSlotTakesItAndTheNextMeetsTheNewOne) {
    // Both goats are 0.5 m from the clover at (0, -2). Slot 0 is tested first and takes it for 1
    // point at clock 10.
    MatchState match = match_with_goats(2);
    place(&match.slots[0], 0.5f, -2.0f, 0.0f, 0.0f);
    place(&match.slots[1], -0.5f, -2.0f, 0.0f, 0.0f);
    EventList events = {};
    contacts_ring_outs_and_clover(&match, &events);
    ASSERT_GE(events.count, 1);
    EXPECT_EQ(events.events[0].kind, EVENT_CLOVER);
    EXPECT_EQ(events.events[0].a, 0);
    EXPECT_EQ(events.events[0].value, 1);
    EXPECT_EQ(events.events[0].x, 0.0f);
    EXPECT_EQ(events.events[0].y, -2.0f);
    EXPECT_EQ(match.slots[0].score, 1);
    // The seed 99 set by match_with_goats decides the new place.
    EXPECT_FALSE(match.clover_x == 0.0f && match.clover_y == -2.0f) << "placed anew";
    // Slot 1 was within reach of the old clover; it is tested against the new
    // one, which this seed puts out of its reach, so it takes nothing.
    float dx = match.clover_x - match.slots[1].x;
    float dy = match.clover_y - match.slots[1].y;
    // 1.1024998 is 1.05 squared, the clover reach, so slot 1 is out of reach of the new clover.
    ASSERT_GE(dx * dx + dy * dy, 1.1024998f) << "the new clover should land away from slot 1";
    EXPECT_EQ(match.slots[1].score, 0);
    // Only one event, because slot 1 takes nothing.
    EXPECT_EQ(events.count, 1);
}

struct CloverCase {
    const char* what;
    float clock;
    float off_cheese_time;
    float gap;  // distance from the clover, straight above it
    int16_t points;
};

TEST(Clover, PointsReachAndTimeOffTheCheese) {
    // A clover is worth 1 point, 2 from clock 75, and nothing while off the cheese. The 1.05 m
    // reach is checked from both sides.
    const CloverCase cases[] = {
        {"early", 10.0f, 0.0f, 1.0f, 1},
        {"from 75 s doubled", 75.0f, 0.0f, 1.0f, 2},
        {"off the cheese", 10.0f, 0.1f, 1.0f, 0},
        // Reach is 1.05 m: just inside takes it, just outside does not.
        {"just inside the reach", 10.0f, 0.0f, 1.0499f, 1},
        {"just outside the reach", 10.0f, 0.0f, 1.0501f, 0},
    };
    for (const CloverCase& c : cases) {
        MatchState match = match_with_goats(1);
        match.clock = c.clock;
        // The goat stands gap metres straight above the clover.
        place(&match.slots[0], 0.0f, -2.0f + c.gap, 0.0f, 0.0f);
        match.slots[0].off_cheese_time = c.off_cheese_time;
        EventList events = {};
        contacts_ring_outs_and_clover(&match, &events);
        EXPECT_EQ(match.slots[0].score, c.points) << c.what;
        EXPECT_EQ(count_kind(events, EVENT_CLOVER), c.points > 0 ? 1 : 0) << c.what;
        if (c.points > 0 && events.count > 0) {
            EXPECT_EQ(events.events[0].value, c.points) << c.what;
        }
    }
}

}  // namespace
