// Play flow and device events, driven by hand-built SDL events, and the
// autoplayed local match run through the frame loop on a fake clock.
#include <gtest/gtest.h>
#include <math.h>

#include "client/client.h"
#include "client/tests/virtual_pad.h"

namespace {

// The base time that every fake clock in these tests starts from. Expectations are written as
// offsets from it. Because it is not zero, a time stamp that was never set (0.0) can be told apart
// from one set to the clock.
const double T0 = 1000.0;

// The fixture is built around the global client state. It rebuilds that state before each test,
// and the helpers feed hand-made SDL events through the real event handler.
class PlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests that loop over cases call SetUp again themselves, so each case starts from a
        // freshly reset client with no slot, match or banner.
        client = ClientState{};
        SDL_strlcpy(client.player_name, "Tester", sizeof client.player_name);
        // All clocks start equal, so no time has passed and later expectations can compare against
        // exact offsets from T0.
        client.frame.now = client.frame.prev_time = client.start_time = T0;
        client.screen_time = client.last_input_time = T0;
        // Offline, a press on the title joins the local match directly. Online, it only sets
        // join_pending (see OnlineWithoutALocalMatchAPressAsksToJoin).
        client.conn.state = CONN_OFFLINE;
        client.conn.time = T0;
    }

    // The handler is called with a null app state. Its result is returned so tests can check for
    // SDL_APP_CONTINUE or SDL_APP_SUCCESS.
    static SDL_AppResult send(SDL_Event event) { return app_event(nullptr, &event); }

    // The event is zero-initialised, so every field not set here reads as zero in the handler.
    static SDL_AppResult key(SDL_Scancode code, bool repeat = false, SDL_Keymod mod = 0) {
        SDL_Event e = {};
        e.type = SDL_EVENT_KEY_DOWN;
        e.key.scancode = code;
        e.key.down = true;
        e.key.repeat = repeat;
        e.key.mod = mod;
        return send(e);
    }
    // The default device id 1 stands for a real mouse. SDL_TOUCH_MOUSEID marks events that SDL
    // synthesised from touch, which the handler is expected to ignore.
    static void mouse_button(bool down, SDL_MouseID which = 1) {
        SDL_Event e = {};
        e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
        e.button.which = which;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.down = down;
        send(e);
    }
    static void mouse_move(float x, float y, SDL_MouseID which = 1) {
        SDL_Event e = {};
        e.type = SDL_EVENT_MOUSE_MOTION;
        e.motion.which = which;
        e.motion.x = x;
        e.motion.y = y;
        send(e);
    }
    // x and y are normalised window coordinates. The touch splitting only looks at x: in the cases
    // below, 0.2 and 0.3 fall on the stick side and 0.8 and 0.9 on the hook side.
    static void finger(SDL_EventType type, SDL_FingerID id, float x, float y) {
        SDL_Event e = {};
        e.type = type;
        e.tfinger.touchID = 1;
        e.tfinger.fingerID = id;
        e.tfinger.x = x;
        e.tfinger.y = y;
        send(e);
    }

    // The local player's goat joined through a press on the title.
    void join_local() {
        // Space on the title is the joining press. On its own it leaves hook_pressed at 0, as the
        // first test shows.
        key(SDL_SCANCODE_SPACE);
        ASSERT_GE(client.play.own_slot, 0);
        // Cleared so that later checks only see hook presses made after joining.
        client.hook_pressed = 0;
    }
};

// Counts slots that are both active and bots. An inactive slot is skipped even if its is_bot flag
// is set.
int count_bots(const MatchState* match) {
    int bots = 0;
    for (const Goat& goat : match->slots) bots += goat.active && goat.is_bot;
    return bots;
}

// ---- Joining and leaving ------------------------------------------------------------

TEST_F(PlayTest, AnyKeyOnTheTitleJoinsTheLocalMatch) {
    // Each of these keys has its own meaning inside a match. The loop shows that on the title
    // every one of them only joins.
    const SDL_Scancode keys[] = {SDL_SCANCODE_A, SDL_SCANCODE_ESCAPE, SDL_SCANCODE_F3, SDL_SCANCODE_RETURN,
                                 SDL_SCANCODE_F1};
    for (SDL_Scancode code : keys) {
        SetUp();
        // Setting the clock 4 s past T0 makes the refreshed idle time and the banner deadline (T0
        // + 6, two seconds after the join) distinct values.
        client.frame.now = T0 + 4.0;
        EXPECT_EQ(key(code), SDL_APP_CONTINUE);
        EXPECT_EQ(client.local_running, 1) << SDL_GetScancodeName(code);
        EXPECT_GE(client.play.own_slot, 0) << SDL_GetScancodeName(code);
        EXPECT_EQ(offline_human_slot(), client.play.own_slot);
        // hook_suppress is raised on join and hook_pressed stays 0, so the joining press is never
        // taken as a hook throw.
        EXPECT_EQ(client.hook_suppress, 1);
        EXPECT_EQ(client.hook_pressed, 0);
        EXPECT_EQ(client.last_input_time, T0 + 4.0);
        EXPECT_EQ(client.play.help_shown, 0) << "the joining key does nothing more";
        EXPECT_STREQ(client.banner_text, "OFFLINE: YOU VS THE BOTS");
        EXPECT_EQ(client.banner_until, T0 + 6.0);
    }
}

// A repeated key stamps last_input_time but is otherwise ignored, both on the title and in a
// match.
TEST_F(PlayTest, KeyRepeatsOnlyRefreshTheIdleTime) {
    client.frame.now = T0 + 2.0;
    key(SDL_SCANCODE_SPACE, true);
    EXPECT_EQ(client.play.own_slot, -1) << "a repeat on the title joins nothing";
    EXPECT_EQ(client.last_input_time, T0 + 2.0);

    join_local();
    // Touch mode is set first to show that repeats do not switch the input mode to keyboard.
    client.input_mode = INPUT_TOUCH;
    client.frame.now = T0 + 50.0;
    key(SDL_SCANCODE_SPACE, true);
    key(SDL_SCANCODE_F1, true);
    key(SDL_SCANCODE_ESCAPE, true);
    EXPECT_EQ(client.last_input_time, T0 + 50.0);
    EXPECT_EQ(client.hook_pressed, 0);
    EXPECT_EQ(client.play.help_shown, 0);
    EXPECT_GE(client.play.own_slot, 0);
    EXPECT_EQ(client.input_mode, INPUT_TOUCH);
}

TEST_F(PlayTest, KeysInAMatch) {
    join_local();
    // Return has no action in a match. It does not hook.
    key(SDL_SCANCODE_RETURN);
    EXPECT_EQ(client.hook_pressed, 0);
    const SDL_Scancode hook_keys[] = {SDL_SCANCODE_SPACE, SDL_SCANCODE_J, SDL_SCANCODE_LSHIFT,
                                      SDL_SCANCODE_RSHIFT};
    for (SDL_Scancode code : hook_keys) {
        client.hook_pressed = 0;
        key(code);
        EXPECT_EQ(client.hook_pressed, 1) << SDL_GetScancodeName(code);
    }
    key(SDL_SCANCODE_F1);
    EXPECT_EQ(client.play.help_shown, 1);
    // After F1 shows the help, H hides it again.
    key(SDL_SCANCODE_H);
    EXPECT_EQ(client.play.help_shown, 0);
    // F3 turns on the pad overlay.
    key(SDL_SCANCODE_F3);
    EXPECT_EQ(client.pad_overlay, 1);
}

TEST_F(PlayTest, EscHidesTheHelpBeforeItLeavesAndABotTakesTheSlot) {
    join_local();
    int32_t slot = client.play.own_slot;
    // The bot count before leaving lets the test check that a bot takes over the freed slot.
    int bots = count_bots(offline_match());
    key(SDL_SCANCODE_F1);
    key(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(client.play.help_shown, 0);
    EXPECT_EQ(client.play.own_slot, slot) << "the first Esc only hides the help";

    // The screen is forced to DEMO and the banner emptied, so the checks below show that Esc
    // returns to the title and sets no banner.
    client.screen = SCREEN_DEMO;
    client.banner_text[0] = '\0';
    key(SDL_SCANCODE_ESCAPE);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_STREQ(client.banner_text, "") << "Esc leaves without a banner";
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(offline_human_slot(), -1);
    EXPECT_EQ(client.local_running, 1) << "offline the local match runs on";
    EXPECT_EQ(count_bots(offline_match()), bots + 1);
    int humans = 0;
    for (const Goat& goat : offline_match()->slots) humans += goat.active && !goat.is_bot;
    EXPECT_EQ(humans, 0);
}

TEST_F(PlayTest, LeavingTheLocalMatchWhileOnlineDropsIt) {
    join_local();
    // The match was joined offline and the connection has since gone online. Leaving then stops
    // the local match and clears the snapshot stream as well.
    client.conn.state = CONN_ONLINE;
    client.stream.snapshots.count = 5;
    client.stream.render_tick_valid = 1;
    client.frame.now = T0 + 70.0;
    leave_play("Thanks for playing!");
    EXPECT_STREQ(client.banner_text, "Thanks for playing!");
    // The leave banner lasts two seconds: shown at T0 + 70, it expires at T0 + 72.
    EXPECT_EQ(client.banner_until, T0 + 72.0);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.local_running, 0);
    EXPECT_EQ(client.stream.snapshots.count, 0);
    EXPECT_EQ(client.stream.render_tick_valid, 0);
}

TEST_F(PlayTest, LeavingOutsideAMatchDoesNothing) {
    // A local match is running but the player holds no slot. leave_play must then change neither
    // the screen nor the bots.
    start_local_match(frame_clock_seed());
    int bots = count_bots(offline_match());
    client.screen = SCREEN_DEMO;
    leave_play(nullptr);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
    EXPECT_EQ(count_bots(offline_match()), bots);
}

TEST_F(PlayTest, OnlineWithoutALocalMatchAPressAsksToJoin) {
    // Online without a local match, a press only asks to join. No slot is taken, but the press is
    // still suppressed as a hook.
    client.conn.state = CONN_ONLINE;
    mouse_button(true);
    EXPECT_EQ(client.play.join_pending, 1);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.local_running, 0);
    EXPECT_EQ(client.hook_suppress, 1);
    leave_play(nullptr);
    EXPECT_EQ(client.play.join_pending, 0) << "a pending join can be left";
}

TEST_F(PlayTest, APressOnTheDemoOnlyReturnsToTheTitle) {
    // The first press on the demo only returns to the title and restarts its screen time. The
    // second press, now on the title, joins.
    client.screen = SCREEN_DEMO;
    client.frame.now = T0 + 30.0;
    key(SDL_SCANCODE_A);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(client.screen_time, T0 + 30.0);
    EXPECT_EQ(client.play.own_slot, -1);
    key(SDL_SCANCODE_A);
    EXPECT_GE(client.play.own_slot, 0);
}

// Only a quit event ends the program. Any other event, such as a resize, continues.
TEST_F(PlayTest, QuitEventEndsTheProgram) {
    SDL_Event e = {};
    e.type = SDL_EVENT_QUIT;
    EXPECT_EQ(send(e), SDL_APP_SUCCESS);
    e.type = SDL_EVENT_WINDOW_RESIZED;
    EXPECT_EQ(send(e), SDL_APP_CONTINUE);
}

// ---- Fullscreen -------------------------------------------------------------------

class FullscreenTest : public PlayTest {
protected:
    // These tests need a real video subsystem and window. A failed ASSERT in SetUp stops the test
    // before its body runs.
    void SetUp() override {
        PlayTest::SetUp();
        ASSERT_TRUE(SDL_Init(SDL_INIT_VIDEO)) << SDL_GetError();
        client.window = SDL_CreateWindow("fullscreen test", 320, 200, 0);
        ASSERT_NE(client.window, nullptr) << SDL_GetError();
    }
    // The window is destroyed before SDL_Quit shuts video down.
    void TearDown() override {
        SDL_DestroyWindow(client.window);
        client.window = nullptr;
        SDL_Quit();
    }
    // SDL_SyncWindow waits for a pending fullscreen change, so the flags read afterwards reflect
    // it.
    static bool fullscreen() {
        SDL_SyncWindow(client.window);
        return (SDL_GetWindowFlags(client.window) & SDL_WINDOW_FULLSCREEN) != 0;
    }
};

// F11 toggles fullscreen and, on the title, also joins. Alt+Return toggles too, while Return
// without Alt leaves fullscreen alone.
TEST_F(FullscreenTest, F11OnTheTitleTogglesFullscreenAndJoins) {
    ASSERT_FALSE(fullscreen());
    key(SDL_SCANCODE_F11);
    EXPECT_TRUE(fullscreen());
    EXPECT_GE(client.play.own_slot, 0);
    key(SDL_SCANCODE_F11);
    EXPECT_FALSE(fullscreen());
    key(SDL_SCANCODE_RETURN, false, SDL_KMOD_RALT);
    EXPECT_TRUE(fullscreen());
    key(SDL_SCANCODE_RETURN);
    EXPECT_TRUE(fullscreen()) << "Return without Alt";
    EXPECT_GE(client.play.own_slot, 0);
}

// ---- Mouse and touch ----------------------------------------------------------------

TEST_F(PlayTest, MouseMotionCountsInAMatchOnlyBeyondThreePixels) {
    // Outside a match, motion still updates mouse_px but does not count as input, so neither the
    // idle time nor the input mode changes.
    client.frame.now = T0 + 1.0;
    client.input_mode = INPUT_GAMEPAD;
    mouse_move(400.0f, 300.0f);
    EXPECT_EQ(client.mouse_px.x, 400.0f);
    EXPECT_EQ(client.last_input_time, T0) << "outside a match movement is no input";
    EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);

    join_local();
    client.input_mode = INPUT_GAMEPAD;
    client.frame.now = T0 + 2.0;
    // The step from (400, 300) is 2 + 1 = 3 in summed axis distance, which is not beyond three, so
    // the mode stays on gamepad. The position is still stored, so the next move is measured from
    // here.
    mouse_move(402.0f, 301.0f);  // 3 pixels
    EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);
    EXPECT_EQ(client.mouse_aim_time, 0.0);
    EXPECT_EQ(client.mouse_px.y, 301.0f);
    // The step from (402, 301) is 2 + 1.5 = 3.5, which is beyond three. The mode switches to
    // keyboard and mouse, and both the aim time and the idle time are stamped.
    mouse_move(404.0f, 302.5f);  // 3.5 pixels from the last position
    EXPECT_EQ(client.input_mode, INPUT_KEYBOARD_MOUSE);
    EXPECT_EQ(client.mouse_aim_time, T0 + 2.0);
    EXPECT_EQ(client.last_input_time, T0 + 2.0);
}

// In a match, any mouse button throws the hook, marks the mouse as held, switches to keyboard and
// mouse mode, and stamps the aim time.
TEST_F(PlayTest, MouseButtonInAMatchHooksAndAims) {
    join_local();
    client.input_mode = INPUT_GAMEPAD;
    client.frame.now = T0 + 5.0;
    SDL_Event e = {};
    e.type = SDL_EVENT_MOUSE_BUTTON_DOWN;
    e.button.which = 1;
    e.button.button = SDL_BUTTON_RIGHT;  // any button
    e.button.down = true;
    send(e);
    EXPECT_EQ(client.hook_pressed, 1);
    EXPECT_EQ(client.mouse_held, 1);
    EXPECT_EQ(client.input_mode, INPUT_KEYBOARD_MOUSE);
    EXPECT_EQ(client.mouse_aim_time, T0 + 5.0);
    EXPECT_EQ(client.last_input_time, T0 + 5.0);
}

// Events tagged SDL_TOUCH_MOUSEID change nothing: they do not join, move the cursor, set or clear
// mouse_held, or hook. Only the real mouse's release clears mouse_held.
TEST_F(PlayTest, MouseEventsFromTouchAreIgnored) {
    mouse_button(true, SDL_TOUCH_MOUSEID);
    mouse_move(500.0f, 500.0f, SDL_TOUCH_MOUSEID);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.mouse_px.x, 0.0f);

    join_local();
    mouse_button(true, SDL_TOUCH_MOUSEID);
    EXPECT_EQ(client.hook_pressed, 0);
    EXPECT_EQ(client.mouse_held, 0);
    mouse_button(true);
    EXPECT_EQ(client.mouse_held, 1);
    mouse_button(false, SDL_TOUCH_MOUSEID);
    EXPECT_EQ(client.mouse_held, 1);
    mouse_button(false);
    EXPECT_EQ(client.mouse_held, 0);
}

// The first finger on the left becomes the stick and a finger on the right becomes the hook. A
// second left finger becomes the hook while the stick is taken, and a third finger is ignored.
// Lifting a finger clears only its own role, and lifting an unknown id changes nothing.
TEST_F(PlayTest, TouchSplitsFingersIntoStickAndHook) {
    struct Touch {
        SDL_EventType type;
        SDL_FingerID id;
        float x;
    };
    struct Case {
        const char* name;
        Touch touches[4];
        int count;
        uint8_t stick_down;
        SDL_FingerID stick_finger;
        uint8_t hook_down;
        SDL_FingerID hook_finger;
    } cases[] = {
        {"left finger is the stick", {{SDL_EVENT_FINGER_DOWN, 7, 0.2f}}, 1, 1, 7, 0, 0},
        {"right finger is the hook", {{SDL_EVENT_FINGER_DOWN, 7, 0.8f}}, 1, 0, 0, 1, 7},
        {"second left finger is the hook",
         {{SDL_EVENT_FINGER_DOWN, 7, 0.2f}, {SDL_EVENT_FINGER_DOWN, 8, 0.3f}},
         2,
         1,
         7,
         1,
         8},
        {"third finger is ignored",
         {{SDL_EVENT_FINGER_DOWN, 7, 0.2f},
          {SDL_EVENT_FINGER_DOWN, 8, 0.9f},
          {SDL_EVENT_FINGER_DOWN, 9, 0.1f}},
         3,
         1,
         7,
         1,
         8},
        {"lifting the stick finger",
         {{SDL_EVENT_FINGER_DOWN, 7, 0.2f}, {SDL_EVENT_FINGER_DOWN, 8, 0.9f}, {SDL_EVENT_FINGER_UP, 7, 0.2f}},
         3,
         0,
         7,
         1,
         8},
        {"lifting an unknown finger",
         {{SDL_EVENT_FINGER_DOWN, 7, 0.2f}, {SDL_EVENT_FINGER_UP, 9, 0.2f}},
         2,
         1,
         7,
         0,
         0},
    };
    // Each case starts from a fresh client that has already joined, because a finger on the title
    // would only join.
    for (const Case& c : cases) {
        SetUp();
        join_local();
        for (int i = 0; i < c.count; ++i) {
            finger(c.touches[i].type, c.touches[i].id, c.touches[i].x, 0.5f);
        }
        EXPECT_EQ(client.input_mode, INPUT_TOUCH) << c.name;
        EXPECT_EQ(client.stick_down, c.stick_down) << c.name;
        // After the stick finger is lifted, stick_finger is not checked; only stick_down is.
        if (c.stick_down) {
            EXPECT_EQ(client.stick_finger, c.stick_finger) << c.name;
        }
        EXPECT_EQ(client.hook_finger_down, c.hook_down) << c.name;
        // The hook counts as pressed whenever a hook finger was assigned during the case, even if
        // another finger was lifted afterwards.
        EXPECT_EQ(client.hook_pressed, c.hook_finger != 0) << c.name;
        if (c.hook_down) {
            EXPECT_EQ(client.hook_finger, c.hook_finger) << c.name;
        }
    }
}

// The joining finger takes no role. The next finger becomes the stick, with its origin fixed at
// touch-down and its position following its own motion only. Motion of any other finger still
// refreshes the idle time.
TEST_F(PlayTest, TouchOnTheTitleOnlyJoinsAndTheStickFollowsItsFinger) {
    finger(SDL_EVENT_FINGER_DOWN, 7, 0.2f, 0.5f);
    EXPECT_GE(client.play.own_slot, 0);
    EXPECT_EQ(client.stick_down, 0) << "the joining finger plays no further part";
    EXPECT_EQ(client.input_mode, INPUT_TOUCH);

    finger(SDL_EVENT_FINGER_DOWN, 8, 0.25f, 0.6f);
    client.frame.now = T0 + 9.0;
    finger(SDL_EVENT_FINGER_MOTION, 8, 0.3f, 0.55f);
    EXPECT_EQ(client.stick_origin.x, 0.25f);
    EXPECT_EQ(client.stick_pos.x, 0.3f);
    EXPECT_EQ(client.stick_pos.y, 0.55f);
    client.frame.now = T0 + 10.0;
    finger(SDL_EVENT_FINGER_MOTION, 7, 0.9f, 0.9f);  // not the stick finger
    EXPECT_EQ(client.stick_pos.x, 0.3f);
    EXPECT_EQ(client.last_input_time, T0 + 10.0);
}

// ---- Gamepads ----------------------------------------------------------------------

SDL_Event pad_button(SDL_GamepadButton button) {
    // A zero-initialised button-down event whose button is set by the caller.
    SDL_Event e = {};
    e.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    e.gbutton.which = 77;  // no such pad is open: the press still counts as activity
    e.gbutton.button = (Uint8)button;
    e.gbutton.down = true;
    return e;
}

// On the title, any pad button joins and switches to gamepad mode. Like a key, the joining press
// neither hooks nor toggles the help.
TEST_F(PlayTest, AnyPadButtonOnTheTitleJoinsAndDoesNothingMore) {
    const SDL_GamepadButton buttons[] = {SDL_GAMEPAD_BUTTON_SOUTH, SDL_GAMEPAD_BUTTON_START,
                                         SDL_GAMEPAD_BUTTON_DPAD_UP};
    for (SDL_GamepadButton button : buttons) {
        SetUp();
        client.frame.now = T0 + 3.0;
        send(pad_button(button));
        EXPECT_GE(client.play.own_slot, 0) << (int)button;
        EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);
        EXPECT_EQ(client.last_input_time, T0 + 3.0);
        EXPECT_EQ(client.hook_pressed, 0) << (int)button;
        EXPECT_EQ(client.hook_suppress, 1);
        EXPECT_EQ(client.play.help_shown, 0) << (int)button;
    }
}

TEST_F(PlayTest, PadButtonsInAMatchHookAndToggleTheHelp) {
    join_local();
    send(pad_button(SDL_GAMEPAD_BUTTON_SOUTH));
    EXPECT_EQ(client.hook_pressed, 1);
    EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);
    send(pad_button(SDL_GAMEPAD_BUTTON_START));
    EXPECT_EQ(client.play.help_shown, 1);
    send(pad_button(SDL_GAMEPAD_BUTTON_START));
    EXPECT_EQ(client.play.help_shown, 0);
    // Gamepad events never reach the keyboard, mouse or touch handling.
    client.hook_pressed = 0;
    // Releasing the button neither throws the hook nor leaves the match.
    SDL_Event up = pad_button(SDL_GAMEPAD_BUTTON_SOUTH);
    up.type = SDL_EVENT_GAMEPAD_BUTTON_UP;
    send(up);
    EXPECT_EQ(client.hook_pressed, 0);
    EXPECT_GE(client.play.own_slot, 0);
}

TEST_F(PlayTest, StickActivityOnTheTitleSwitchesThePromptButJoinsNothing) {
    SDL_Event e = {};
    e.type = SDL_EVENT_GAMEPAD_AXIS_MOTION;
    e.gaxis.which = 77;
    e.gaxis.axis = SDL_GAMEPAD_AXIS_LEFTX;
    // 30000 is close to the positive end of SDL's signed 16-bit axis range, a clear stick push.
    e.gaxis.value = 30000;
    client.frame.now = T0 + 6.0;
    send(e);
    EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);
    EXPECT_EQ(client.last_input_time, T0 + 6.0);
    EXPECT_EQ(client.play.own_slot, -1);
}

TEST_F(PlayTest, APluggedPadShowsABannerAndItsHeldButtonHooks) {
    // The dummy video driver lets SDL initialise without a display. The gamepad subsystem is
    // needed for the virtual pad.
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
    ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    VirtualPad pad = {};
    attach_virtual_pad(&pad, "Test Pad", 0x045e, 0x028e);
    client.frame.now = T0 + 2.0;
    SDL_Event event;
    // Pumping and draining the queue delivers the device-added event to the handler, which raises
    // the connect banner.
    SDL_PumpEvents();
    while (SDL_PollEvent(&event)) app_event(nullptr, &event);
    EXPECT_STREQ(client.banner_text, "Test Pad connected");
    // The connect banner lasts 2.5 s: shown at T0 + 2, it expires at T0 + 4.5.
    EXPECT_EQ(client.banner_until, T0 + 4.5);

    join_local();
    // sample_input reports buttons held on the open pads, so the join press, made through a key,
    // leaves nothing held.
    EXPECT_EQ(sample_input().buttons, 0) << "nothing held: the joining press is over";
    find_virtual_joystick(&pad);
    set_pad_button(&pad, SDL_GAMEPAD_BUTTON_SOUTH, true);
    SDL_PumpEvents();
    while (SDL_PollEvent(&event)) app_event(nullptr, &event);
    EXPECT_EQ(client.input_mode, INPUT_GAMEPAD);
    EXPECT_EQ(sample_input().buttons & BUTTON_HOOK, BUTTON_HOOK);
    // A second sample still reports the hook, because it reads the held state rather than a
    // one-shot press.
    EXPECT_EQ(sample_input().buttons & BUTTON_HOOK, BUTTON_HOOK) << "held, not just pressed";
    set_pad_button(&pad, SDL_GAMEPAD_BUTTON_SOUTH, false);
    SDL_PumpEvents();
    while (SDL_PollEvent(&event)) app_event(nullptr, &event);
    EXPECT_EQ(sample_input().buttons & BUTTON_HOOK, 0);

    detach_virtual_pad(&pad);
    SDL_PumpEvents();
    while (SDL_PollEvent(&event)) app_event(nullptr, &event);
    EXPECT_STREQ(client.banner_text, "Test Pad disconnected");
    // This test initialised the gamepad subsystem itself, so it shuts SDL down itself.
    SDL_Quit();
}

// ---- Autoplay through the frame loop ---------------------------------------------------

TEST_F(PlayTest, AutoplayJoinsTheLocalMatchAndTheGoatMovesAndThrows) {
    // With offline and autoplay set, the frame loop is expected to join the local match on its own
    // and drive the player's goat.
    client.opt_offline = 1;
    client.opt_autoplay = 1;
    double t = T0;
    float spawn_x = 0, spawn_y = 0;
    float farthest = 0;
    bool joined = false, thrown = false;
    // A bot's first throw can take a while (in a few matches out of a hundred,
    // more than ten seconds): watch for up to a minute once the first 12 s are over.
    while (t < T0 + 12.0 || (!thrown && t < T0 + 60.0)) {
        t += 1.0 / 60.0;
        // Each frame advances the fake clock by 1/60 s. The value frame_begin returns for that
        // time is passed straight to frame_update.
        frame_update(frame_begin(t));
        // Until the loop has joined there is no own goat to track.
        if (client.play.own_slot < 0) continue;
        const Goat* own = &offline_match()->slots[client.play.own_slot];
        // The spawn position is recorded on the first frame after joining, and distances are
        // measured from it.
        if (!joined) {
            joined = true;
            spawn_x = own->x;
            spawn_y = own->y;
        }
        // Keeps the largest straight-line distance the goat has reached from its spawn.
        farthest = fmaxf(farthest, hypotf(own->x - spawn_x, own->y - spawn_y));
        if (own->hook_state != HOOK_IDLE) thrown = true;
    }
    ASSERT_GE(client.play.own_slot, 0);
    EXPECT_EQ(offline_human_slot(), client.play.own_slot);
    EXPECT_FALSE(offline_match()->slots[client.play.own_slot].is_bot);
    EXPECT_GT(farthest, 2.0f);
    EXPECT_TRUE(thrown);
    // The local simulation must have advanced more than 300 ticks during the run.
    EXPECT_GT(client.offline_ticks, 300u);
}

}  // namespace
