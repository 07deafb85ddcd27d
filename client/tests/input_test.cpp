// Input sampling: movement, hook bit and aim from tables of held keys, touch
// stick, mouse and hand-built events.
#include <gtest/gtest.h>
#include <math.h>

#include "client/client.h"
#include "client/tests/virtual_pad.h"

namespace {

// Every clock starts here, so a case sets an age as T0 minus that many seconds.
const double T0 = 1000.0;
const int32_t OWN = 3;

// Key table that `fake_keyboard_state` hands to the input code. Tests set entries directly, and
// `key_down`/`key_up` keep it in step with the events they send.
bool held_keys[SDL_SCANCODE_COUNT];

// Same shape as SDL_GetKeyboardState: it reports SDL_SCANCODE_COUNT keys and returns the test's
// table.
const bool* fake_keyboard_state(int* numkeys) {
    if (numkeys != nullptr) *numkeys = SDL_SCANCODE_COUNT;
    return held_keys;
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Table-driven tests call SetUp again per case, so this reset is what keeps one case from
        // seeing the last one's client state and keys.
        client = ClientState{};
        SDL_zeroa(held_keys);
        input_keyboard_state = fake_keyboard_state;
        // All three clocks are equal, so input code that measures from start, previous frame or
        // now sees no time passed.
        client.frame.now = client.frame.prev_time = client.start_time = T0;
        client.conn.state = CONN_ONLINE;  // no local match unless a test starts one
        client.play.own_slot = OWN;
    }
    // Restores SDL's keyboard reader, so later code reads no leftover test keys.
    void TearDown() override { input_keyboard_state = SDL_GetKeyboardState; }

    // An online arena from one snapshot: the own goat predicted at (x, y) with
    // the given facing, no other goat, every peg fallen unless pegs_standing.
    void use_arena(float x, float y, float facing, bool pegs_standing = false) {
        Snapshot snap = {};
        snap.tick = 10;
        snap.cheese_radius = 12.0f;
        // Each bit is one peg. All PEG_COUNT bits set means every peg has fallen, which leaves aim
        // assist no peg to turn to.
        snap.fallen_pegs = pegs_standing ? 0 : (uint16_t)((1u << PEG_COUNT) - 1);
        snap.bell_slot = NO_SLOT;
        Goat goat = {};
        goat.active = goat.alive = 1;
        goat.slot = OWN;
        goat.x = x;
        goat.y = y;
        goat.facing = facing;
        snap.present[OWN] = 1;
        snap.slots[OWN] = goat;
        // A failing ASSERT here returns only from this helper, and the test goes on with an empty
        // ring.
        ASSERT_TRUE(snapshot_ring_store(&client.stream.snapshots, &snap));
        // The prediction starts equal to the snapshot goat. Tests that need them to differ change
        // the prediction afterwards.
        client.stream.prediction.goat = goat;
        client.stream.prediction.valid = 1;
    }

    // Events go through the app's own handler, as a running client would get them, with no app
    // state.
    static void send(SDL_Event event) { app_event(nullptr, &event); }
    // Sets the held state as well as sending the event, so code reading either one sees the same
    // key.
    static void key_down(SDL_Scancode code, bool repeat = false) {
        held_keys[code] = true;
        SDL_Event e = {};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = code;
        e.key.down = true;
        e.key.repeat = repeat;
        send(e);
    }
    // `down` stays false through the zero initialisation, marking a release.
    static void key_up(SDL_Scancode code) {
        held_keys[code] = false;
        SDL_Event e = {};
        e.type = SDL_EVENT_KEY_UP;
        e.key.scancode = code;
        send(e);
    }
    static void mouse_button(bool down) {
        SDL_Event e = {};
        e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.which = 1;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.down = down;
        send(e);
    }
};

// Low byte of the wire angle, the form `PlayerInput::aim` is compared in.
uint8_t aim_byte(float radians) { return (uint8_t)(angle_to_byte(radians) & 0xFF); }

// ---- Movement -------------------------------------------------------------------

TEST_F(InputTest, MovementFromKeysAndTouchStick) {
    struct Case {
        const char* name;
        SDL_Scancode keys[3];
        float stick_dx, stick_dy;  // 0, 0: no finger down
        int move_x, move_y;
    } cases[] = {
        {"D+Up, clamped to length 1", {SDL_SCANCODE_D, SDL_SCANCODE_UP}, 0, 0, 89, -89},
        {"D and A cancel", {SDL_SCANCODE_D, SDL_SCANCODE_A}, 0, 0, 0, 0},
        {"Left alone", {SDL_SCANCODE_LEFT}, 0, 0, -127, 0},
        {"W, S and D", {SDL_SCANCODE_W, SDL_SCANCODE_S, SDL_SCANCODE_D}, 0, 0, 127, 0},
        {"arrows and letters of one direction", {SDL_SCANCODE_DOWN, SDL_SCANCODE_S}, 0, 0, 0, 127},
        {"stick inside the dead zone", {}, 0.005f, 0, 0, 0},
        {"stick half way", {}, 0.04f, 0, 63, 0},
        {"stick far out", {}, 0.2f, 0, 127, 0},
        {"stick up past full reach", {}, 0, -0.09f, 0, -127},
        {"stick and key the same way, clamped", {SDL_SCANCODE_D}, 0.2f, 0, 127, 0},
        {"stick up and key right", {SDL_SCANCODE_RIGHT}, 0, -0.1f, 89, -89},
    };
    for (const Case& c : cases) {
        SetUp();
        for (SDL_Scancode code : c.keys) {
            // Unused key slots are zero, which is SDL_SCANCODE_UNKNOWN, and are skipped.
            if (code != SDL_SCANCODE_UNKNOWN) held_keys[code] = true;
        }
        if (c.stick_dx != 0 || c.stick_dy != 0) {
            client.stick_down = 1;
            client.stick_origin = SDL_FPoint{0.3f, 0.5f};
            client.stick_pos = SDL_FPoint{0.3f + c.stick_dx, 0.5f + c.stick_dy};
        }
        PlayerInput input = sample_input();
        EXPECT_EQ(input.move_x, c.move_x) << c.name;
        EXPECT_EQ(input.move_y, c.move_y) << c.name;
        EXPECT_EQ(input.aim, 0) << c.name << ": no snapshot, no aim";
    }
}

// Sampling reads the next sequence number but does not advance it. Two samples in a row carry the
// same number.
TEST_F(InputTest, SequenceIsTheNextOneAndIsNotAdvanced) {
    client.input_history.next_sequence = 700;
    EXPECT_EQ(sample_input().sequence, 700);
    EXPECT_EQ(sample_input().sequence, 700);
    EXPECT_EQ(client.input_history.next_sequence, 700);
}

// For slots GOAT_SLOTS, 255 and -1 the input carries only the sequence, even with keys held and
// even under autoplay.
TEST_F(InputTest, AnOwnSlotOutsideTheGoatSlotsGivesAnEmptyInput) {
    use_arena(1.0f, 1.0f, 1.0f);
    held_keys[SDL_SCANCODE_D] = true;
    held_keys[SDL_SCANCODE_SPACE] = true;
    client.input_history.next_sequence = 9;
    for (int32_t slot : {GOAT_SLOTS, 255, -1}) {
        client.play.own_slot = slot;
        client.opt_autoplay = 0;
        PlayerInput input = sample_input();
        EXPECT_EQ(input.sequence, 9) << slot;
        EXPECT_EQ(input.move_x, 0) << slot;
        EXPECT_EQ(input.buttons, 0) << slot;
        client.opt_autoplay = 1;
        EXPECT_EQ(sample_input().move_x, 0) << slot;
    }
}

// ---- Hook bit -------------------------------------------------------------------

enum Step {
    PRESS_SPACE,    // Space goes down (event and held state)
    RELEASE_SPACE,  // Space comes up
    CLICK_DOWN,     // left mouse button down
    CLICK_UP,
    HOOK,     // a sample that must carry the hook bit
    NO_HOOK,  // a sample that must not
};

// Each hook source on its own gives exactly BUTTON_HOOK and nothing else. K and Return are not
// hook keys.
TEST_F(InputTest, EveryHookInputSetsTheHookBit) {
    struct Case {
        const char* name;
        SDL_Scancode key;
        uint8_t mouse_held, finger_down;
        bool hook;
    } cases[] = {
        {"Space", SDL_SCANCODE_SPACE, 0, 0, true},
        {"left shift", SDL_SCANCODE_LSHIFT, 0, 0, true},
        {"right shift", SDL_SCANCODE_RSHIFT, 0, 0, true},
        {"J", SDL_SCANCODE_J, 0, 0, true},
        {"mouse button", SDL_SCANCODE_UNKNOWN, 1, 0, true},
        {"hook finger", SDL_SCANCODE_UNKNOWN, 0, 1, true},
        {"K is no hook key", SDL_SCANCODE_K, 0, 0, false},
        {"Return is no hook key", SDL_SCANCODE_RETURN, 0, 0, false},
        {"nothing", SDL_SCANCODE_UNKNOWN, 0, 0, false},
    };
    for (const Case& c : cases) {
        SetUp();
        if (c.key != SDL_SCANCODE_UNKNOWN) held_keys[c.key] = true;
        client.mouse_held = c.mouse_held;
        client.hook_finger_down = c.finger_down;
        EXPECT_EQ(sample_input().buttons, c.hook ? BUTTON_HOOK : 0) << c.name;
    }
}

// A press is latched until the next sample, so a tap or click between samples still hooks once.
// When a case starts outside the match, the first press must put the client in, since every sample
// step asserts an own slot. After that, no hook is given while that press is held, nor at the
// sample after its release, even if a click came before that sample. Only a fresh press hooks.
TEST_F(InputTest, HookBitFollowsPressesAndTheJoiningPressIsSuppressed) {
    struct Case {
        const char* name;
        bool start_in_match;
        Step steps[10];
        int count;
    } cases[] = {
        {"a tap between two samples gives exactly one sample",
         true,
         {PRESS_SPACE, RELEASE_SPACE, HOOK, NO_HOOK, NO_HOOK},
         5},
        {"a held key gives the bit every sample",
         true,
         {PRESS_SPACE, HOOK, HOOK, HOOK, RELEASE_SPACE, NO_HOOK},
         6},
        {"a held mouse button gives the bit until released",
         true,
         {CLICK_DOWN, HOOK, HOOK, CLICK_UP, NO_HOOK},
         5},
        {"a click shorter than a tick still throws", true, {CLICK_DOWN, CLICK_UP, HOOK, NO_HOOK}, 4},
        {"joining with Space held: nothing until released",
         false,
         {PRESS_SPACE, NO_HOOK, NO_HOOK, NO_HOOK, RELEASE_SPACE, NO_HOOK, PRESS_SPACE, HOOK},
         8},
        {"the release sample has no bit despite a press recorded before it",
         false,
         {PRESS_SPACE, NO_HOOK, RELEASE_SPACE, CLICK_DOWN, CLICK_UP, NO_HOOK, NO_HOOK},
         7},
        {"joining by a click held down: no bit, none at the release",
         false,
         {CLICK_DOWN, NO_HOOK, NO_HOOK, CLICK_UP, NO_HOOK, CLICK_DOWN, HOOK},
         7},
    };
    for (const Case& c : cases) {
        SetUp();
        // Offline with no slot: the match runs locally, and a human slot is added only where the
        // case starts in the match.
        client.conn.state = CONN_OFFLINE;
        client.play.own_slot = -1;
        start_local_match(frame_clock_seed());
        if (c.start_in_match) {
            client.play.own_slot = offline_add_human("Tester");
            ASSERT_GE(client.play.own_slot, 0);
        }
        for (int i = 0; i < c.count; ++i) {
            switch (c.steps[i]) {
            case PRESS_SPACE: key_down(SDL_SCANCODE_SPACE); break;
            case RELEASE_SPACE: key_up(SDL_SCANCODE_SPACE); break;
            case CLICK_DOWN: mouse_button(true); break;
            case CLICK_UP: mouse_button(false); break;
            case HOOK:
            case NO_HOOK: {
                ASSERT_GE(client.play.own_slot, 0) << c.name;
                bool hook = (sample_input().buttons & BUTTON_HOOK) != 0;
                EXPECT_EQ(hook, c.steps[i] == HOOK) << c.name << ", step " << i;
                break;
            }
            }
        }
    }
}

// ---- Aim ------------------------------------------------------------------------

TEST_F(InputTest, MouseAimLastsThreeSecondsInKeyboardMouseModeOnly) {
    const float facing = 1.0f;
    use_arena(3.0f, 4.0f, facing);
    client.mouse_px = SDL_FPoint{900.0f, 100.0f};
    SDL_FPoint mouse = screen_to_world(900.0f, 100.0f);
    float towards_mouse = atan2f(mouse.y - 4.0f, mouse.x - 3.0f);
    // If both directions gave the same byte, the cases below could not tell mouse aim from facing.
    ASSERT_NE(aim_byte(towards_mouse), aim_byte(facing)) << "the case cannot tell them apart";

    struct Case {
        int32_t mode;
        double mouse_age;
        bool mouse_aim;
    } cases[] = {
        {INPUT_KEYBOARD_MOUSE, 0.0, true},  {INPUT_KEYBOARD_MOUSE, 2.9, true},
        {INPUT_KEYBOARD_MOUSE, 3.0, false}, {INPUT_GAMEPAD, 0.0, false},
        {INPUT_TOUCH, 0.5, false},
    };
    for (const Case& c : cases) {
        client.input_mode = c.mode;
        // The age is measured from T0, which SetUp made the current time.
        client.mouse_aim_time = T0 - c.mouse_age;
        PlayerInput input = sample_input();
        EXPECT_EQ(input.aim, c.mouse_aim ? aim_byte(towards_mouse) : aim_byte(facing))
            << "mode " << c.mode << ", mouse moved " << c.mouse_age << " s ago";
    }
}

// Stick length is the offset over the 0.08 full deflection. 0.02 is 0.25 and keeps the facing;
// 0.028 is 0.35 and aims along the stick. Down the screen is +y, so that aim is π/2.
TEST_F(InputTest, OnlyAMovementLongerThanThreeTenthsAims) {
    const float facing = 2.5f;
    use_arena(1.0f, 1.0f, facing);
    client.input_mode = INPUT_TOUCH;
    client.stick_down = 1;
    client.stick_origin = SDL_FPoint{0.2f, 0.5f};
    struct Case {
        float stick_dy;  // of the screen; 0.08 is full deflection
        float aim;
    } cases[] = {
        {0.02f, facing},           // length 0.25: a gently tilted stick keeps the facing
        {0.028f, (float)M_PI_2},   // length 0.35: aims down the screen
        {-0.08f, -(float)M_PI_2},  // full deflection up
        {0.005f, facing},          // dead zone
    };
    for (const Case& c : cases) {
        client.stick_pos = SDL_FPoint{0.2f, 0.5f + c.stick_dy};
        EXPECT_EQ(sample_input().aim, aim_byte(c.aim)) << "stick " << c.stick_dy;
    }
}

// Gamepad mode with pegs standing. Assist picks peg 1 straight along +x, remembers it as the
// assist peg with no assist goat, and aims at angle 0 instead of the 0.2 facing.
TEST_F(InputTest, AimAssistTurnsTheAimToAPegAndRemembersIt) {
    // Peg 1 stands at (4.8, 0), 2 m ahead and 0.2 rad off the facing.
    use_arena(2.8f, 0.0f, 0.2f, true);
    client.input_mode = INPUT_GAMEPAD;
    PlayerInput input = sample_input();
    EXPECT_EQ(client.assist_peg, 1);
    EXPECT_EQ(client.assist_goat, -1);
    EXPECT_FLOAT_EQ(client.assist_angle, 0.0f);
    EXPECT_EQ(input.aim, aim_byte(0.0f));
}

// Without a valid prediction, movement and hook are still sampled but aim is 0. The assist fields
// keep the values they had before.
TEST_F(InputTest, OnlineWithoutAPredictionAimIsZeroAndTheAssistIsUntouched) {
    use_arena(2.8f, 0.0f, 1.5f, true);
    client.stream.prediction.valid = 0;
    client.assist_peg = 7;
    client.assist_angle = 0.7f;
    held_keys[SDL_SCANCODE_W] = true;
    held_keys[SDL_SCANCODE_SPACE] = true;
    PlayerInput input = sample_input();
    EXPECT_EQ(input.aim, 0);
    EXPECT_EQ(input.move_y, -127);
    EXPECT_EQ(input.buttons, BUTTON_HOOK);
    EXPECT_EQ(client.assist_peg, 7);
    EXPECT_EQ(client.assist_angle, 0.7f);
}

TEST_F(InputTest, LocalMatchAimsFromTheOfflineMatch) {
    client.conn.state = CONN_OFFLINE;
    start_local_match(frame_clock_seed());
    client.play.own_slot = offline_add_human("Tester");
    ASSERT_GE(client.play.own_slot, 0);
    client.input_mode = INPUT_GAMEPAD;
    PlayerInput input = sample_input();
    const Goat* own = &offline_match()->slots[client.play.own_slot];
    int32_t peg = -1, goat = -1;
    // Expected aim comes from calling `aim_assist` on the same offline match and own facing. The
    // peg and goat it reports must also be what the client remembers.
    float expected = aim_assist(offline_match(), client.play.own_slot, &peg, &goat, own->facing);
    EXPECT_EQ(input.aim, aim_byte(expected));
    EXPECT_EQ(client.assist_peg, peg);
    EXPECT_EQ(client.assist_goat, goat);
}

// NaN or infinite inputs fall back to angle 0 and byte 0. A huge finite facing must be brought
// within ±π, allowing 1e-5 for float error, and the byte must come from that reduced angle.
TEST_F(InputTest, SnapshotAnglesThatAreNotUsableStillGiveAUsableAim) {
    // The own goat comes from the server as raw floats. Whatever they hold, the
    // aim must be a real angle within one turn, and the byte must match it.
    const float inf = INFINITY;
    struct Case {
        const char* name;
        float x, facing;
        int32_t mode;
        bool aims_along_x;  // nothing to aim from: +x
    } cases[] = {
        {"facing NaN", 1.0f, NAN, INPUT_GAMEPAD, true},
        {"facing +inf", 1.0f, inf, INPUT_GAMEPAD, true},
        {"facing -inf", 1.0f, -inf, INPUT_TOUCH, true},
        {"facing 1e30", 1.0f, 1.0e30f, INPUT_GAMEPAD, false},
        {"facing -3e20", 1.0f, -3.0e20f, INPUT_GAMEPAD, false},
        {"mouse aim from x NaN", NAN, 0.5f, INPUT_KEYBOARD_MOUSE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        use_arena(c.x, 1.0f, c.facing);
        client.input_mode = c.mode;
        // The mouse moved just now, so the keyboard-and-mouse case takes the mouse path, here from
        // a NaN position.
        client.mouse_aim_time = T0;
        PlayerInput input = sample_input();
        EXPECT_TRUE(isfinite(client.assist_angle));
        EXPECT_LE(fabsf(client.assist_angle), (float)M_PI + 1e-5f);
        EXPECT_EQ(input.aim, aim_byte(client.assist_angle));
        if (c.aims_along_x) {
            EXPECT_EQ(client.assist_angle, 0.0f);
            EXPECT_EQ(input.aim, 0);
        }
    }
}

// ---- Autoplay -------------------------------------------------------------------

TEST_F(InputTest, AutoplayDrivesWithTheBotLogicAndLeavesTheHookFlags) {
    client.opt_autoplay = 1;
    client.conn.state = CONN_OFFLINE;
    start_local_match(frame_clock_seed());
    client.play.own_slot = offline_add_human("Tester");
    ASSERT_GE(client.play.own_slot, 0);
    client.hook_pressed = 1;
    client.hook_suppress = 1;
    client.input_history.next_sequence = 41;
    held_keys[SDL_SCANCODE_D] = true;  // ignored: the bot logic drives

    // Copy of the client's generator. If `sample_input` ran the bot once from the same state, the
    // client's value afterwards equals this copy after `bot_think`.
    uint32_t random = client.autoplay_random;
    PlayerInput expected = {};
    bot_think(offline_match(), (uint32_t)client.play.own_slot, &expected, &random);
    PlayerInput input = sample_input();
    EXPECT_EQ(input.move_x, expected.move_x);
    EXPECT_EQ(input.move_y, expected.move_y);
    EXPECT_EQ(input.aim, expected.aim);
    EXPECT_EQ(input.buttons, expected.buttons);
    EXPECT_EQ(input.sequence, 41);
    EXPECT_EQ(client.autoplay_random, random);
    // Autoplay leaves the hook flags as they were, so a human taking over keeps the press state.
    EXPECT_EQ(client.hook_pressed, 1);
    EXPECT_EQ(client.hook_suppress, 1);
}

// Online with no snapshot stored, autoplay sends an empty input and leaves the generator
// unchanged, so the bot did not run.
TEST_F(InputTest, AutoplayOnlineWithAnEmptyRingGivesAnEmptyInput) {
    client.opt_autoplay = 1;
    uint32_t random = client.autoplay_random;
    held_keys[SDL_SCANCODE_D] = true;
    PlayerInput input = sample_input();
    EXPECT_EQ(input.move_x, 0);
    EXPECT_EQ(input.buttons, 0);
    EXPECT_EQ(client.autoplay_random, random);
}

TEST_F(InputTest, AutoplayOnlineDrivesThePredictedGoatInTheNewestSnapshot) {
    client.opt_autoplay = 1;
    use_arena(-3.0f, 2.0f, 0.4f, true);
    // The prediction is at x 5 while the snapshot says -3. The expected input is computed with the
    // predicted goat, so a match means the bot sees the prediction.
    client.stream.prediction.goat.x = 5.0f;  // the prediction has run ahead of the snapshot
    client.stream.prediction.goat.vx = 1.5f;
    client.input_history.next_sequence = 77;

    MatchState expected_match;
    // Built from the newest snapshot in the ring, as the client does, before the own slot is
    // replaced.
    match_from_snapshot(&expected_match);
    expected_match.slots[OWN] = client.stream.prediction.goat;
    uint32_t random = client.autoplay_random;
    PlayerInput expected = {};
    bot_think(&expected_match, (uint32_t)OWN, &expected, &random);

    PlayerInput input = sample_input();
    EXPECT_EQ(input.sequence, 77);
    EXPECT_EQ(input.move_x, expected.move_x);
    EXPECT_EQ(input.move_y, expected.move_y);
    EXPECT_EQ(input.aim, expected.aim);
    EXPECT_EQ(input.buttons, expected.buttons);
    EXPECT_EQ(client.autoplay_random, random);
}

// Gamepad tests share one SDL gamepad init per suite. Each test detaches its virtual pad and pumps
// events, so the next test starts with no device.
class InputPadTest : public InputTest {
protected:
    static void SetUpTestSuite() {
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }
    void TearDown() override {
        detach_virtual_pad(&pad);
        // Pumping after detach lets SDL handle the removal before the next test attaches a pad.
        pump_pad_events();
        InputTest::TearDown();
    }
    VirtualPad pad = {};
};

// Stick and keys add per axis before the length-1 clamp. For (0.5, 1): length 1.118, so (0.447,
// 0.894) × 127 truncates to 56 and 113. Full stick plus D is 2, clamped to 127. Full stick plus A
// cancels to 0.
TEST_F(InputPadTest, KeysAndTheGamepadStickAddUpAndAreClamped) {
    attach_virtual_pad(&pad, "Input Pad", 0x045e, 0x028e);
    pump_pad_events();
    find_virtual_joystick(&pad);
    struct Case {
        const char* name;
        SDL_Scancode key;
        float stick_x, stick_y;
        int move_x, move_y;
    } cases[] = {
        {"full stick right and D", SDL_SCANCODE_D, 1.0f, 0.0f, 127, 0},
        {"full stick right and A cancel", SDL_SCANCODE_A, 1.0f, 0.0f, 0, 0},
        // Stick at 0.61: 0.5 after the dead zone; with S the sum (0.5, 1) is clamped.
        {"half stick right and S", SDL_SCANCODE_S, 0.61f, 0.0f, 56, 113},
        {"stick inside its dead zone", SDL_SCANCODE_UNKNOWN, 0.2f, 0.0f, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp does not run between these cases, so the keys are cleared here.
        SDL_zeroa(held_keys);
        if (c.key != SDL_SCANCODE_UNKNOWN) held_keys[c.key] = true;
        set_pad_axis(&pad, SDL_GAMEPAD_AXIS_LEFTX, c.stick_x);
        set_pad_axis(&pad, SDL_GAMEPAD_AXIS_LEFTY, c.stick_y);
        pump_pad_events();
        PlayerInput input = sample_input();
        EXPECT_EQ(input.move_x, c.move_x);
        EXPECT_EQ(input.move_y, c.move_y);
    }
}

// Each hook button gives BUTTON_HOOK while held and 0 once released. The right trigger at 0.8 also
// hooks, and at 0 it does not.
TEST_F(InputPadTest, TheGamepadHookButtonsAndRightTriggerHook) {
    attach_virtual_pad(&pad, "Input Pad", 0x045e, 0x028e);
    pump_pad_events();
    find_virtual_joystick(&pad);
    EXPECT_EQ(sample_input().buttons, 0);
    for (SDL_GamepadButton b : {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER}) {
        set_pad_button(&pad, b, true);
        pump_pad_events();
        EXPECT_EQ(sample_input().buttons, BUTTON_HOOK) << b;
        set_pad_button(&pad, b, false);
        pump_pad_events();
        EXPECT_EQ(sample_input().buttons, 0) << b;
    }
    set_pad_axis(&pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0.8f);
    pump_pad_events();
    EXPECT_EQ(sample_input().buttons, BUTTON_HOOK);
    set_pad_axis(&pad, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, 0.0f);
    pump_pad_events();
    EXPECT_EQ(sample_input().buttons, 0);
}

}  // namespace
