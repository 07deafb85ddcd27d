// Gamepads through SDL's virtual joysticks: events, triggers, movement,
// rumble, button names and the overlay text.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "client/client.h"
#include "client/tests/virtual_pad.h"

namespace {

// Vendor and product ids for the virtual pads; the overlay prints them as four-digit lowercase
// hex, as in 045e:028e.
const uint16_t XBOX_VENDOR = 0x045e, XBOX_PRODUCT = 0x028e;
// With these ids the module names the south button "Cross" rather than "A", in both the label and
// the overlay's held list.
const uint16_t SONY_VENDOR = 0x054c, DUALSENSE_PRODUCT = 0x0ce6;

// SDL is started once for the whole suite, while each test begins from a default ClientState and
// ends with both fixture pads detached, so no slot or active-pad choice carries over between
// tests.
class GamepadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The dummy video driver is set before SDL_Init so the suite runs without a display; only
        // the gamepad subsystem is started.
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "dummy");
        ASSERT_TRUE(SDL_Init(SDL_INIT_GAMEPAD)) << SDL_GetError();
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override {
        // Resetting the client state first means the pump below works against a clean module state
        // before the test plugs anything in.
        client = ClientState{};
        pump_pad_events();
    }
    void TearDown() override {
        // Both pads are detached even when a test never attached one; second goes before first,
        // and the single pump afterwards handles both removals.
        detach_virtual_pad(&second);
        detach_virtual_pad(&first);
        pump_pad_events();  // the removals empty the module's slots
    }

    // Attaches a pad and handles its added event; returns that event's result.
    GamepadEventResult plug(VirtualPad* pad, const char* name, uint16_t vendor = XBOX_VENDOR,
                            uint16_t product = XBOX_PRODUCT) {
        attach_virtual_pad(pad, name, vendor, product);
        // The result returned is the one for the added event, so callers can check the "connected"
        // message and its zero activity.
        GamepadEventResult result = pump_pad_events();
        find_virtual_joystick(pad);
        return result;
    }

    // Sets one axis of a pad and returns the result of handling the axis event it causes.
    GamepadEventResult axis(VirtualPad* pad, SDL_GamepadAxis which, float value) {
        set_pad_axis(pad, which, value);
        return pump_pad_events();
    }

    // Presses or releases one button and returns the result of handling that button event.
    GamepadEventResult button(VirtualPad* pad, SDL_GamepadButton which, bool down) {
        set_pad_button(pad, which, down);
        return pump_pad_events();
    }

    VirtualPad first = {};
    VirtualPad second = {};
};

TEST_F(GamepadTest, WithoutAPadNothingMovesOrHolds) {
    char overlay[2048];
    format_gamepad_overlay(overlay, sizeof overlay);
    EXPECT_STREQ(overlay, "Gamepads (F3 to close)\n\nnone. Plug one in.");

    // Seeded with non-zero values so the checks prove gamepad_move clears its outputs when it has
    // nothing to report.
    float x = 1, y = 1;
    EXPECT_FALSE(gamepad_move(&x, &y));
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_FALSE(gamepad_is_open());
    EXPECT_FALSE(gamepad_button_held(PAD_ACTION_HOOK));
    EXPECT_FALSE(gamepad_button_held(PAD_ACTION_HELP));
    EXPECT_STREQ(hook_button_label(PAD_ACTION_HOOK), "A");
    EXPECT_STREQ(hook_button_label(PAD_ACTION_HELP), "Start");
    // An action the module does not know gets "?" instead of a button name.
    EXPECT_STREQ(hook_button_label(7), "?");
    gamepad_rumble(100, 1.0f, 1.0f);  // no pad: must simply return
}

TEST_F(GamepadTest, OverlayIsCutToTheBuffer) {
    char overlay[16];
    SDL_memset(overlay, 'x', sizeof overlay);
    // A size of 10 leaves room for nine characters and the terminator; overlay[10] staying 'x'
    // shows nothing is written past the given size.
    format_gamepad_overlay(overlay, 10);
    EXPECT_STREQ(overlay, "Gamepads ");
    EXPECT_EQ(overlay[10], 'x');
    // With a size of 1 only the terminator fits, so the text is empty.
    format_gamepad_overlay(overlay, 1);
    EXPECT_STREQ(overlay, "");
}

TEST_F(GamepadTest, NonGamepadEventsAreNotTaken) {
    SDL_Event event;
    SDL_zero(event);
    event.type = SDL_EVENT_KEY_DOWN;
    GamepadEventResult result;
    // A non-zero fill ensures the checks below only pass if on_gamepad_event resets the result
    // even for an event it does not take.
    SDL_memset(&result, 0x7f, sizeof result);
    EXPECT_FALSE(on_gamepad_event(&event, &result));
    EXPECT_EQ(result.action, PAD_ACTION_NONE);
    EXPECT_EQ(result.activity, 0);
    EXPECT_STREQ(result.message, "");
}

TEST_F(GamepadTest, FirstPadIsOpenedActiveAndAnnounced) {
    GamepadEventResult added = plug(&first, "Test Pad");
    EXPECT_STREQ(added.message, "Test Pad connected");
    EXPECT_EQ(added.activity, 0);
    EXPECT_TRUE(gamepad_is_open());
    EXPECT_FALSE(gamepad_button_held(PAD_ACTION_HOOK));
    EXPECT_FALSE(gamepad_button_held(PAD_ACTION_HELP));
    float x, y;
    EXPECT_FALSE(gamepad_move(&x, &y));

    char overlay[2048];
    format_gamepad_overlay(overlay, sizeof overlay);
    // The active pad is marked with "> " in front of its name; its detail lines are indented by
    // two spaces.
    EXPECT_NE(SDL_strstr(overlay, "Gamepads (F3 to close)\n\n> Test Pad\n  type "), nullptr) << overlay;
    EXPECT_NE(SDL_strstr(overlay, "  045e:028e  rumble yes\n  axes leftx=+0.00 lefty=+0.00 "
                                  "rightx=+0.00 righty=+0.00 lefttrigger=+0.00 "
                                  "righttrigger=+0.00\n  held\n"),
              nullptr)
        << overlay;
    EXPECT_EQ(SDL_strstr(overlay, "none."), nullptr);
}

// Each pressed button counts as activity, whether or not it maps to an action; only the press
// carries the action, and the release reports none and no activity.
TEST_F(GamepadTest, ButtonsGiveTheirActions) {
    plug(&first, "Test Pad");
    struct Case {
        SDL_GamepadButton button;
        int32_t action;
    } cases[] = {
        {SDL_GAMEPAD_BUTTON_SOUTH, PAD_ACTION_HOOK},
        {SDL_GAMEPAD_BUTTON_RIGHT_SHOULDER, PAD_ACTION_HOOK},
        {SDL_GAMEPAD_BUTTON_START, PAD_ACTION_HELP},
        {SDL_GAMEPAD_BUTTON_EAST, PAD_ACTION_NONE},
        {SDL_GAMEPAD_BUTTON_LEFT_SHOULDER, PAD_ACTION_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        GamepadEventResult down = button(&first, c.button, true);
        EXPECT_EQ(down.action, c.action);
        EXPECT_EQ(down.activity, 1);
        EXPECT_EQ(gamepad_button_held(PAD_ACTION_HOOK), c.action == PAD_ACTION_HOOK);
        EXPECT_EQ(gamepad_button_held(PAD_ACTION_HELP), c.action == PAD_ACTION_HELP);
        GamepadEventResult up = button(&first, c.button, false);
        EXPECT_EQ(up.action, PAD_ACTION_NONE);
        EXPECT_EQ(up.activity, 0);
    }
}

TEST_F(GamepadTest, RightTriggerPressesWithHysteresis) {
    plug(&first, "Test Pad");
    struct Step {
        float value;
        int32_t action;
        bool held;
    } steps[] = {
        {0.6f, PAD_ACTION_HOOK, true},   // pressed
        {0.4f, PAD_ACTION_NONE, true},   // between the thresholds: still pressed
        {0.6f, PAD_ACTION_NONE, true},   // so no second press
        {0.3f, PAD_ACTION_NONE, false},  // released
        {0.6f, PAD_ACTION_HOOK, true},   // a new press
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        GamepadEventResult result = axis(&first, SDL_GAMEPAD_AXIS_RIGHT_TRIGGER, s.value);
        EXPECT_EQ(result.action, s.action);
        // Activity follows the raw value, not the pressed state: at 0.4 the hook is still held but
        // the step reports activity 0.
        EXPECT_EQ(result.activity, s.value > 0.55f);
        EXPECT_EQ(gamepad_button_held(PAD_ACTION_HOOK), s.held);
        // SDL reports the axis as an integer up to 32767, so dividing by 32767 checks that the
        // virtual pad carried the value within 1e-3.
        EXPECT_NEAR(SDL_GetGamepadAxis(SDL_GetGamepadFromID(first.id), SDL_GAMEPAD_AXIS_RIGHT_TRIGGER) /
                        32767.0f,
                    s.value, 1e-3f);
    }
}

TEST_F(GamepadTest, LeftTriggerIsActivityWithoutAction) {
    plug(&first, "Test Pad");
    GamepadEventResult result = axis(&first, SDL_GAMEPAD_AXIS_LEFT_TRIGGER, 0.6f);
    EXPECT_EQ(result.action, PAD_ACTION_NONE);
    EXPECT_EQ(result.activity, 1);
    EXPECT_FALSE(gamepad_button_held(PAD_ACTION_HOOK));
}

// The stick results fit a dead zone of 0.22 with linear rescaling: (0.61 − 0.22) / (1 − 0.22) =
// 0.5, 1.0 stays 1.0, and 0.22 gives 0.
TEST_F(GamepadTest, StickDeadZoneAndDpad) {
    plug(&first, "Test Pad");
    float x, y;

    axis(&first, SDL_GAMEPAD_AXIS_LEFTX, 0.61f);
    EXPECT_TRUE(gamepad_move(&x, &y));
    EXPECT_NEAR(x, 0.5f, 1e-3f);
    EXPECT_NEAR(y, 0.0f, 1e-3f);

    axis(&first, SDL_GAMEPAD_AXIS_LEFTX, 1.0f);
    EXPECT_TRUE(gamepad_move(&x, &y));
    EXPECT_NEAR(x, 1.0f, 1e-4f);

    // Inside the dead zone the stick moves nothing and the d-pad is read.
    axis(&first, SDL_GAMEPAD_AXIS_LEFTX, 0.22f);
    EXPECT_FALSE(gamepad_move(&x, &y));
    EXPECT_EQ(x, 0.0f);
    button(&first, SDL_GAMEPAD_BUTTON_DPAD_RIGHT, true);
    button(&first, SDL_GAMEPAD_BUTTON_DPAD_DOWN, true);
    EXPECT_TRUE(gamepad_move(&x, &y));
    // A diagonal d-pad is normalised to unit length, so each component is 1/√2 ≈ 0.7071 rather
    // than 1.
    EXPECT_NEAR(x, 0.7071f, 1e-4f);
    EXPECT_NEAR(y, 0.7071f, 1e-4f);
    button(&first, SDL_GAMEPAD_BUTTON_DPAD_DOWN, false);
    EXPECT_TRUE(gamepad_move(&x, &y));
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 0.0f);
}

// Strengths are clamped to 0..1 and scaled to 0..65535 with the fraction dropped, e.g. 0.25 ×
// 65535 = 16383.75 gives 16383; NaN gives 0.
TEST_F(GamepadTest, RumbleStrengthsAreClamped) {
    plug(&first, "Test Pad");
    struct Case {
        float low, high;
        uint16_t want_low, want_high;
    } cases[] = {
        {1.5f, -0.2f, 65535, 0},
        {0.5f, 0.25f, 32767, 16383},
        {1.0f, 0.0f, 65535, 0},
        {NAN, 0.5f, 0, 32767},
    };
    for (const Case& c : cases) {
        // The counter shows each call reached the pad, even when a strength was clamped to zero.
        int before = first.rumbles;
        gamepad_rumble(120, c.low, c.high);
        EXPECT_EQ(first.rumbles, before + 1);
        EXPECT_EQ(first.low, c.want_low);
        EXPECT_EQ(first.high, c.want_high);
    }
}

TEST_F(GamepadTest, SonyPadNamesItsSouthButtonCross) {
    plug(&first, "Sony Pad", SONY_VENDOR, DUALSENSE_PRODUCT);
    EXPECT_STREQ(hook_button_label(PAD_ACTION_HOOK), "Cross");
    button(&first, SDL_GAMEPAD_BUTTON_SOUTH, true);
    button(&first, SDL_GAMEPAD_BUTTON_START, true);
    button(&first, SDL_GAMEPAD_BUTTON_DPAD_UP, true);
    char overlay[2048];
    format_gamepad_overlay(overlay, sizeof overlay);
    // Held buttons are listed by their names in this order, with the d-pad as "dpup".
    EXPECT_NE(SDL_strstr(overlay, "\n  held Cross Start dpup\n"), nullptr) << overlay;
}

// Eight pads fill every slot; a ninth is neither opened nor announced, and it only takes a slot
// that frees up later if it is removed and added again.
TEST_F(GamepadTest, ANinthPadStaysUnopenedUntilASlotIsFree) {
    const int SLOTS = 8;
    VirtualPad pads[SLOTS];
    char name[32];
    for (int i = 0; i < SLOTS; ++i) {
        SDL_snprintf(name, sizeof name, "Pad %d", i);
        EXPECT_STREQ(plug(&pads[i], name).message, (std::string(name) + " connected").c_str());
    }
    VirtualPad ninth = {};
    attach_virtual_pad(&ninth, "Pad Nine", XBOX_VENDOR, XBOX_PRODUCT);
    GamepadEventResult added = pump_pad_events();
    EXPECT_STREQ(added.message, "");
    EXPECT_EQ(SDL_GetGamepadFromID(ninth.id), nullptr) << "nobody opened it";
    char overlay[2048];
    format_gamepad_overlay(overlay, sizeof overlay);
    EXPECT_EQ(SDL_strstr(overlay, "Pad Nine"), nullptr) << overlay;
    EXPECT_NE(SDL_strstr(overlay, "\n> Pad 0\n"), nullptr) << overlay;

    // Its button press makes it the active pad, but it is not open: nothing to read.
    SDL_Event press;
    SDL_zero(press);
    // A hand-built event is needed because the ninth pad was never opened, so none of the
    // fixture's helpers can drive it.
    press.type = SDL_EVENT_GAMEPAD_BUTTON_DOWN;
    press.gbutton.which = ninth.id;
    press.gbutton.button = SDL_GAMEPAD_BUTTON_SOUTH;
    press.gbutton.down = true;
    GamepadEventResult result;
    EXPECT_TRUE(on_gamepad_event(&press, &result));
    EXPECT_EQ(result.activity, 1);
    // The unopened pad is now active, so nothing can be read from it and the label falls back to
    // "A".
    EXPECT_FALSE(gamepad_is_open());
    EXPECT_STREQ(hook_button_label(PAD_ACTION_HOOK), "A");
    EXPECT_EQ(button(&pads[0], SDL_GAMEPAD_BUTTON_SOUTH, true).activity, 1);
    EXPECT_TRUE(gamepad_is_open()) << "an open pad that is used becomes active again";
    button(&pads[0], SDL_GAMEPAD_BUTTON_SOUTH, false);

    // A slot frees up; the ninth pad only gets it when it is added again.
    detach_virtual_pad(&pads[3]);
    EXPECT_STREQ(pump_pad_events().message, "Pad 3 disconnected");
    detach_virtual_pad(&ninth);
    pump_pad_events();
    plug(&ninth, "Pad Nine");
    format_gamepad_overlay(overlay, sizeof overlay);
    EXPECT_NE(SDL_strstr(overlay, "Pad Nine"), nullptr) << overlay;
    // Pad Nine is listed before Pad 4, which shows it took the freed slot 3 and not the end of the
    // list.
    EXPECT_LT(SDL_strstr(overlay, "Pad Nine"), SDL_strstr(overlay, "Pad 4")) << "slot 3";

    // These pads are not the fixture's own, so TearDown would leave them attached; they are
    // removed here.
    detach_virtual_pad(&ninth);
    for (VirtualPad& pad : pads) detach_virtual_pad(&pad);
    pump_pad_events();
}

TEST_F(GamepadTest, ActivePadFollowsUseAndRemoval) {
    plug(&first, "Pad One");
    plug(&second, "Pad Two");
    char overlay[2048];
    format_gamepad_overlay(overlay, sizeof overlay);
    EXPECT_NE(SDL_strstr(overlay, "\n> Pad One\n"), nullptr) << overlay;
    EXPECT_NE(SDL_strstr(overlay, "\n  Pad Two\n"), nullptr) << overlay;

    // A small stick movement of the second pad is no activity.
    EXPECT_EQ(axis(&second, SDL_GAMEPAD_AXIS_RIGHTY, 0.45f).activity, 0);
    gamepad_rumble(50, 1.0f, 1.0f);
    EXPECT_EQ(first.rumbles, 1);
    EXPECT_EQ(second.rumbles, 0);

    EXPECT_EQ(axis(&second, SDL_GAMEPAD_AXIS_RIGHTY, 0.55f).activity, 1);
    gamepad_rumble(50, 1.0f, 1.0f);
    EXPECT_EQ(second.rumbles, 1);
    format_gamepad_overlay(overlay, sizeof overlay);
    EXPECT_NE(SDL_strstr(overlay, "\n> Pad Two\n"), nullptr) << overlay;

    detach_virtual_pad(&second);
    GamepadEventResult removed = pump_pad_events();
    EXPECT_STREQ(removed.message, "Pad Two disconnected");
    // When the active pad is removed, the remaining open pad becomes active and receives the next
    // rumble.
    EXPECT_TRUE(gamepad_is_open());
    gamepad_rumble(50, 0.5f, 0.5f);  // SDL skips a repeat of a running rumble
    EXPECT_EQ(first.rumbles, 2);
}

}  // namespace
