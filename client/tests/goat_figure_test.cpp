// The goat figure drawn on a software renderer and read back at points whose
// colour tells which part of the figure lies there.
#include <math.h>

#include "client/tests/software_canvas.h"

namespace {

const SDL_FColor GREY = {0.5f, 0.5f, 0.5f, 1.0f};

class GoatFigureTest : public SoftwareCanvasTest {
protected:
    void SetUp() override {
        SoftwareCanvasTest::SetUp();
        // 200 px per metre, the goat's position at the canvas centre.
        view = ViewTransform{200.0f, 320.0f, 240.0f};
        clear(GREY);
        goat.active = 1;
        goat.alive = 1;
        goat.slot = 3;
        goat.hook_state = HOOK_IDLE;
    }

    Goat goat = {};
};

TEST_F(GoatFigureTest, ColourTableHasSixteenOpaqueEntries) {
    const float expected[GOAT_SLOTS][3] = {
        {1.0f, 0.42f, 0.42f}, {0.35f, 0.75f, 1.0f},  {1.0f, 0.83f, 0.3f},  {0.5f, 0.9f, 0.45f},
        {0.85f, 0.5f, 1.0f},  {1.0f, 0.6f, 0.25f},   {0.3f, 0.95f, 0.85f}, {1.0f, 0.55f, 0.8f},
        {0.7f, 0.7f, 1.0f},   {0.95f, 0.95f, 0.55f}, {0.55f, 1.0f, 0.65f}, {1.0f, 0.7f, 0.6f},
        {0.6f, 0.85f, 0.95f}, {0.9f, 0.65f, 0.45f},  {0.75f, 0.95f, 0.4f}, {0.95f, 0.45f, 0.65f},
    };
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        EXPECT_EQ(GOAT_COLORS[s].r, expected[s][0]) << "slot " << s;
        EXPECT_EQ(GOAT_COLORS[s].g, expected[s][1]) << "slot " << s;
        EXPECT_EQ(GOAT_COLORS[s].b, expected[s][2]) << "slot " << s;
        EXPECT_EQ(GOAT_COLORS[s].a, 1.0f) << "slot " << s;
    }
}

TEST_F(GoatFigureTest, StandingGoatShowsBodyBehindAndHeadAhead) {
    draw_goat(&goat, 3, false, 0.0f);
    // Body centre 0.1 m behind the position, in the slot colour (0.5, 0.9, 0.45).
    EXPECT_TRUE(colour_is(world_pixel(-0.1f, 0.0f), 128, 230, 115));
    // Head centre 0.42 m ahead, in the light colour: 45 % towards white.
    EXPECT_TRUE(colour_is(world_pixel(0.42f, 0.0f), 185, 241, 178));
    // Behind the figure, nothing of it.
    EXPECT_TRUE(colour_is(world_pixel(-0.9f, 0.0f), 128, 128, 128));
}

TEST_F(GoatFigureTest, SlotFromTheNetworkIsMaskedIntoTheColourTable) {
    goat.slot = 3 + 16 * 12;  // any byte: only its low four bits pick the colour
    draw_goat(&goat, 3, false, 0.0f);
    EXPECT_TRUE(colour_is(world_pixel(-0.1f, 0.0f), 128, 230, 115));
}

TEST_F(GoatFigureTest, FacingTurnsTheFigure) {
    goat.facing = 1.5707964f;  // towards +y, down the screen
    draw_goat(&goat, 3, false, 0.0f);
    EXPECT_TRUE(colour_is(world_pixel(0.0f, -0.1f), 128, 230, 115));
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 0.42f), 185, 241, 178));
}

TEST_F(GoatFigureTest, FlungGoatTrailsGhostsOnlyAboveSevenMetresASecond) {
    struct Case {
        float fling_time, speed;
        bool ghost;
    };
    const Case cases[] = {{0.5f, 7.0f, false}, {0.5f, 8.0f, true}, {0.0f, 8.0f, false}};
    for (const Case& c : cases) {
        clear(GREY);
        goat.fling_time = c.fling_time;
        goat.vx = c.speed;
        draw_goat(&goat, 3, false, 0.0f);
        // At 8 m/s the third ghost lies 0.6 m behind with radius 0.5; 1 m behind
        // the goat only it covers the grey, in the slot colour at alpha 0.22 / 3.
        float a = c.ghost ? 0.22f / 3.0f : 0.0f;
        const float slot_colour[3] = {0.5f, 0.9f, 0.45f};
        int want[3];
        for (int i = 0; i < 3; ++i) {
            want[i] = (int)lroundf(255.0f * slot_colour[i] * a + 128.0f * (1.0f - a));
        }
        EXPECT_TRUE(colour_is(world_pixel(-1.0f, 0.0f), want[0], want[1], want[2], 1))
            << "fling " << c.fling_time << " speed " << c.speed;
    }
}

TEST_F(GoatFigureTest, YankedGoatIsFadedButItsEyesAreNot) {
    goat.yank_time = 0.5f;
    draw_goat(&goat, 3, false, 0.0f);
    // Body at alpha 0.65 over the rim (also at 0.65) over the shadow (0.22
    // black) over grey, channel by channel; the rim is the slot colour moved
    // 35 % towards (0.1, 0.05, 0.1).
    const float slot_colour[3] = {0.5f, 0.9f, 0.45f};
    const float purple[3] = {0.1f, 0.05f, 0.1f};
    int want[3];
    for (int i = 0; i < 3; ++i) {
        float under = (128.0f / 255.0f) * (1.0f - 0.22f);
        float rim = slot_colour[i] + (purple[i] - slot_colour[i]) * 0.35f;
        under = rim * 0.65f + under * 0.35f;
        want[i] = (int)lroundf(255.0f * (slot_colour[i] * 0.65f + under * 0.35f));
    }
    EXPECT_TRUE(colour_is(world_pixel(-0.1f, 0.0f), want[0], want[1], want[2], 3));
    // Eye white, just behind the pupil: opaque.
    EXPECT_TRUE(colour_is(world_pixel(0.41f, -0.11f), 255, 255, 230));
}

TEST_F(GoatFigureTest, StunnedGoatHasCrossedEyesInsteadOfWhites) {
    struct Case {
        float stun;
        int r, g, b;
    };
    // At 0.05 m behind an eye's centre: white, or, while stunned, the head.
    const Case cases[] = {{0.0f, 255, 255, 230}, {1.0f, 185, 241, 178}};
    for (const Case& c : cases) {
        clear(GREY);
        goat.stun_time = c.stun;
        draw_goat(&goat, 3, false, 0.0f);
        EXPECT_TRUE(colour_is(world_pixel(0.41f, -0.11f), c.r, c.g, c.b)) << "stun " << c.stun;
        EXPECT_TRUE(colour_is(world_pixel(0.41f, 0.11f), c.r, c.g, c.b)) << "stun " << c.stun;
    }
}

TEST_F(GoatFigureTest, HookReadyRingOnlyForTheOwnGoat) {
    struct Case {
        int32_t own_slot;
        float cooldown;
        uint8_t hook_state;
        float off_cheese;
        int level;  // white at the ring's alpha over grey
    };
    const Case cases[] = {
        {3, 0.0f, HOOK_IDLE, 0.0f, 230},    // ready: alpha 0.8
        {3, 0.1f, HOOK_IDLE, 0.0f, 158},    // cooling down: alpha 0.24
        {3, 0.0f, HOOK_ON_PEG, 0.0f, 158},  // hook out
        {3, 0.0f, HOOK_IDLE, 0.3f, 128},    // off the cheese: no ring
        {5, 0.0f, HOOK_IDLE, 0.0f, 128},    // someone else's goat
        {-1, 0.0f, HOOK_IDLE, 0.0f, 128},   // not in a match
    };
    for (const Case& c : cases) {
        clear(GREY);
        client.play.own_slot = c.own_slot;
        goat.hook_cooldown = c.cooldown;
        goat.hook_state = c.hook_state;
        goat.off_cheese_time = c.off_cheese;
        draw_goat(&goat, 3, false, 0.0f);
        // The first dot at now = 0 sits 0.8 m ahead along +x.
        EXPECT_TRUE(colour_is(world_pixel(0.8f, 0.0f), c.level, c.level, c.level, 3))
            << "own " << c.own_slot << " cooldown " << c.cooldown << " hook " << (int)c.hook_state
            << " off cheese " << c.off_cheese;
    }
}

TEST_F(GoatFigureTest, FallingGoatLosesItsShadowAndShrinks) {
    // A point under the shadow only.
    draw_goat(&goat, 3, false, 0.0f);
    Rgba shadowed = world_pixel(0.0f, 0.45f);
    EXPECT_LT(shadowed.r, 128);

    clear(GREY);
    goat.off_cheese_time = 0.3f;  // scale 0.6
    draw_goat(&goat, 3, false, 0.0f);
    EXPECT_TRUE(colour_is(world_pixel(0.0f, 0.45f), 128, 128, 128));
    // Head centre now 0.42 x 0.6 ahead; the old head centre is bare.
    EXPECT_TRUE(colour_is(world_pixel(0.252f, 0.0f), 185, 241, 178));
    EXPECT_TRUE(colour_is(world_pixel(0.5f, -0.15f), 128, 128, 128));
}

TEST_F(GoatFigureTest, BellIsDrawnOverTheBody) {
    draw_goat(&goat, 3, true, 0.0f);
    // Bell shine at B + 0.22 f + (0, 0.05) - (0.03, 0.03).
    EXPECT_TRUE(colour_is(world_pixel(0.19f, 0.02f), 255, 217, 77));
    // The glow tints the grey around the goat.
    Rgba glow = world_pixel(0.0f, -0.65f);
    EXPECT_GT(glow.r, 128);
    EXPECT_LT(glow.b, 128);
}

}  // namespace
