// HUD layout (timer, scoreboard, awards, banner) and its drawn overlays.
#include <math.h>

#include "client/tests/software_canvas.h"

namespace {

// Background every pixel test clears to. In 8-bit channels it is about (115, 166, 230), the `sky`
// values the awards-panel test compares against.
const SDL_FColor SKY = {0.45f, 0.65f, 0.9f, 1.0f};

// Fixture for HUD tests. Each test starts from an empty snapshot that `add_goat` fills slot by
// slot, and the HUD functions read it alongside the shared `client` state.
class HudTest : public SoftwareCanvasTest {
protected:
    void SetUp() override {
        SoftwareCanvasTest::SetUp();
        drawn = Snapshot{};
        // A zeroed snapshot would give the bell to slot 0, which is a real goat slot. NO_SLOT
        // keeps "(bell)" off every scoreboard line unless a test sets a holder.
        drawn.bell_slot = NO_SLOT;
    }

    // Marks a slot present and alive with a score. The name goes into `client.goat_names`, not the
    // snapshot, because the scoreboard reads names from there. SDL_strlcpy cuts the name to
    // PLAYER_NAME_SIZE.
    void add_goat(int slot, int16_t score, const char* name) {
        drawn.present[slot] = 1;
        drawn.slots[slot].slot = (uint8_t)slot;
        drawn.slots[slot].alive = 1;
        drawn.slots[slot].score = score;
        SDL_strlcpy(client.goat_names[slot], name, PLAYER_NAME_SIZE);
    }

    Snapshot drawn;
};

struct TimerCase {
    float clock;
    uint8_t double_points;
    const char* text;
    float size;
    bool orange;
};

// The shown time is 90 minus the clock, rounded up: 74.2 gives 15.8, shown as "16". At 75 the time
// reaches 15, and the line grows from 20 to 24 and turns orange (green 0.5, full alpha). A
// negative clock is the intermission and counts up to the next round: -0.01 still shows "1". With
// double points the text gains "  x2".
TEST_F(HudTest, TimerCountsDownAndTurnsOrangeInTheLastFifteenSeconds) {
    const TimerCase cases[] = {
        {0.0f, 0, "90", 20.0f, false},
        {74.2f, 0, "16", 20.0f, false},
        {75.0f, 0, "15", 24.0f, true},
        {75.0f, 1, "15  x2", 24.0f, true},
        {89.99f, 1, "1  x2", 24.0f, true},
        {-7.0f, 0, "next round in 7", 20.0f, false},
        {-0.01f, 0, "next round in 1", 20.0f, false},
    };
    // Any own slot will do. With -1 there is no timer at all (see NoTimerOutOfAMatch).
    client.play.own_slot = 2;
    for (const TimerCase& c : cases) {
        client.double_points = c.double_points;
        HudLine line;
        ASSERT_TRUE(hud_timer_line(c.clock, 1280, &line));
        EXPECT_STREQ(line.text, c.text) << "clock " << c.clock;
        EXPECT_EQ(line.size, c.size) << "clock " << c.clock;
        // The timer is centred: half of the 1280 px width.
        EXPECT_EQ(line.x, 640.0f);
        EXPECT_EQ(line.y, 14.0f);
        if (c.orange) {
            EXPECT_EQ(line.colour.g, 0.5f) << "clock " << c.clock;
            EXPECT_EQ(line.colour.a, 1.0f);
        } else {
            EXPECT_EQ(line.colour.g, 1.0f) << "clock " << c.clock;
            EXPECT_EQ(line.colour.a, 0.9f);
        }
    }
}

TEST_F(HudTest, TimerSurvivesClocksThatAreHugeOrNotNumbers) {
    // A clock from the network is held to +-999,999 s before the count is made
    // (90 - 999999 = -999909); one that is not a finite number counts 0.
    struct Case {
        float clock;
        const char* text;
    };
    const Case cases[] = {
        {1e30f, "-999909"}, {-1e30f, "next round in 999999"}, {INFINITY, "0"}, {-INFINITY, "next round in 0"},
        {NAN, "0"},
    };
    // Slot 0 puts the client in a match, so every case draws a line.
    client.play.own_slot = 0;
    for (const Case& c : cases) {
        HudLine line;
        ASSERT_TRUE(hud_timer_line(c.clock, 800, &line));
        EXPECT_STREQ(line.text, c.text) << "clock " << c.clock;
    }
}

// An own slot of -1 means no match. `hud_timer_line` then returns false and leaves the line
// unused.
TEST_F(HudTest, NoTimerOutOfAMatch) {
    client.play.own_slot = -1;
    HudLine line;
    EXPECT_FALSE(hud_timer_line(30.0f, 1280, &line));
}

// Scores are 9:7, 1:5, 3:5, 0:0 and 12:-2. Slot 3 is added before slot 1, yet 1 comes first on the
// tie, so ties follow slot number, not insertion order. The count is only the five present goats.
TEST_F(HudTest, ScoreboardSortsHighestFirstKeepingEqualScoresInSlotOrder) {
    add_goat(3, 5, "three");
    add_goat(1, 5, "one");
    add_goat(9, 7, "nine");
    add_goat(12, -2, "twelve");
    add_goat(0, 0, "zero");
    // Sized for every slot, since all of them may be present.
    int32_t order[GOAT_SLOTS];
    int count = hud_scoreboard_order(&drawn, order);
    ASSERT_EQ(count, 5);
    const int32_t expected[] = {9, 1, 3, 0, 12};
    for (int k = 0; k < count; ++k) EXPECT_EQ(order[k], expected[k]) << "place " << k;
}

TEST_F(HudTest, ScoreboardLinesShowScoreNameBellAndOwnLine) {
    add_goat(4, -3, "Heidi");
    add_goat(6, 12, "Gruff");
    drawn.bell_slot = 6;
    client.play.own_slot = 4;
    HudLine line;
    // Place 1 puts the line at y 28. The score is padded to three characters (" -3", " 12"). The
    // own goat's line is opaque; other lines use alpha 0.85.
    hud_scoreboard_line(&drawn, 4, 1, &line);
    EXPECT_STREQ(line.text, " -3 Heidi");
    EXPECT_EQ(line.x, 12.0f);
    EXPECT_EQ(line.y, 28.0f);
    EXPECT_EQ(line.size, 12.0f);
    // The line takes the goat's colour by slot, not by place.
    EXPECT_EQ(line.colour.r, GOAT_COLORS[4].r);
    EXPECT_EQ(line.colour.a, 1.0f);

    hud_scoreboard_line(&drawn, 6, 0, &line);
    EXPECT_STREQ(line.text, " 12 Gruff (bell)");
    EXPECT_EQ(line.colour.a, 0.85f);
}

TEST_F(HudTest, AwardsPanelListsTheSetAwardsInColumns) {
    char text[HUD_AWARDS_SIZE];
    // Without a named award holder the function reports false, so the caller skips the panel.
    EXPECT_FALSE(hud_awards_text(text, (int)sizeof text));

    SDL_strlcpy(client.goat_names[2], "Billy", PLAYER_NAME_SIZE);
    SDL_strlcpy(client.goat_names[5], "Nanny", PLAYER_NAME_SIZE);
    client.award_goat[AWARD_YANKS] = 2;
    client.award_value[AWARD_YANKS] = 1;
    client.award_goat[AWARD_SAVES] = 5;
    client.award_value[AWARD_SAVES] = 1;
    client.award_goat[AWARD_OWN_FALLS] = 5;
    client.award_value[AWARD_OWN_FALLS] = 3;
    ASSERT_TRUE(hud_awards_text(text, (int)sizeof text));
    // Award titles are padded to 13 characters and names to 17, which lines up the third column.
    // Awards appear in a fixed order (yanks, saves, own falls), each with its own wording of the
    // value.
    EXPECT_STREQ(text, "AWARDS\n"
                       "\nYank Master  Billy            1 yanks"
                       "\nDaredevil    Nanny            1 last-second save"
                       "\nKamikaze     Nanny            jumped off 3 times");

    // A holder of -1 drops an award from the panel. Here only the fling-speed award is left.
    client.award_goat[AWARD_YANKS] = -1;
    client.award_goat[AWARD_SAVES] = -1;
    client.award_goat[AWARD_OWN_FALLS] = -1;
    client.award_goat[AWARD_FLING_SPEED] = 2;
    client.award_value[AWARD_FLING_SPEED] = 14;
    ASSERT_TRUE(hud_awards_text(text, (int)sizeof text));
    EXPECT_STREQ(text, "AWARDS\n\nRocket Goat  Billy            flung at 14 m/s");
}

TEST_F(HudTest, AwardNamingNoSlotIsLeftOut) {
    // The slot byte of an award event may be anything, 255 among others.
    client.award_goat[AWARD_YANKS] = 255;
    client.award_value[AWARD_YANKS] = 4;
    char text[HUD_AWARDS_SIZE];
    EXPECT_FALSE(hud_awards_text(text, (int)sizeof text));
}

TEST_F(HudTest, AwardsPanelIsDrawnOnlyInTheIntermission) {
    struct Case {
        float clock;
        int32_t award_goat;
        bool panel;
    };
    // The panel needs both a negative clock (intermission) and a named award holder. Either one
    // alone leaves the sky untouched.
    const Case cases[] = {{-3.0f, 1, true}, {10.0f, 1, false}, {-3.0f, -1, false}};
    SDL_strlcpy(client.goat_names[1], "Billy", PLAYER_NAME_SIZE);
    client.award_value[AWARD_YANKS] = 1;
    // Three lines at size 14 centred at (320, 288): that point lies on the
    // empty second line, so it shows the panel's fill.
    const float fill[3] = {0.04f, 0.03f, 0.08f};
    const int sky[3] = {115, 166, 230};
    int want[3];
    for (int i = 0; i < 3; ++i) {
        // Panel fill blended at 0.85 over the sky. For red: 255 × 0.04 × 0.85 + 115 × 0.15 ≈ 25.9,
        // so 26. The full colour is about (26, 31, 52), checked with a tolerance of 3.
        want[i] = (int)lroundf(255.0f * fill[i] * 0.85f + (float)sky[i] * 0.15f);
    }
    for (const Case& c : cases) {
        clear(SKY);
        drawn.clock = c.clock;
        client.award_goat[AWARD_YANKS] = c.award_goat;
        draw_hud(&drawn, WIDTH, HEIGHT);
        // 0.6 × HEIGHT is the 288 of the comment above, on the panel's blank second line.
        Rgba centre = pixel(WIDTH / 2, (int)(0.6f * HEIGHT));
        if (c.panel) {
            EXPECT_TRUE(colour_is(centre, want[0], want[1], want[2], 3)) << "clock " << c.clock;
        } else {
            // Without the panel the pixel must be exactly the sky, with no tolerance.
            EXPECT_TRUE(colour_is(centre, sky[0], sky[1], sky[2], 0)) << "clock " << c.clock;
        }
    }
}

// The base size is 32. With 6 s left the scale is 1.3 (41.6). It falls linearly to 1 over a sixth
// of a second: after 0.1 s it is 1.3 − 0.3 × 0.6 = 1.12, giving 35.84. Alpha is the time left
// divided by a third of a second (0.2 → 0.6). The line sits at 0.28 of the height in a match and
// at 0.32 out of one.
TEST_F(HudTest, BannerGrowsInThenFadesOut) {
    SDL_strlcpy(client.banner_text, "ROUND 2", BANNER_TEXT_SIZE);
    struct Case {
        double left;  // seconds until the banner ends
        int32_t own_slot;
        float size, alpha, y;
    };
    const Case cases[] = {
        {6.0, 0, 41.6f, 1.0f, 0.28f * 720},    // a 6 s banner starts big
        {5.9, -1, 35.84f, 1.0f, 0.32f * 720},  // and settles within a sixth of a second
        {3.0, 0, 32.0f, 1.0f, 0.28f * 720},
        {0.2, -1, 32.0f, 0.6f, 0.32f * 720},  // fading over the last third of a second
    };
    for (const Case& c : cases) {
        client.frame.now = 100.0;
        client.banner_until = 100.0 + c.left;
        client.play.own_slot = c.own_slot;
        HudLine line;
        ASSERT_TRUE(hud_banner_line(1280, 720, &line));
        EXPECT_STREQ(line.text, "ROUND 2");
        EXPECT_NEAR(line.size, c.size, 0.01f) << "left " << c.left;
        EXPECT_NEAR(line.colour.a, c.alpha, 1e-4f) << "left " << c.left;
        EXPECT_NEAR(line.y, c.y, 1e-3f);
        EXPECT_EQ(line.x, 640.0f);
    }
    // A banner whose end equals now is already over, so no line is given.
    client.banner_until = 100.0;
    HudLine line;
    EXPECT_FALSE(hud_banner_line(1280, 720, &line));
}

TEST_F(HudTest, FlashCoversTheWholeOutputInRed) {
    clear(SKY);
    client.flash = 0.5f;  // alpha 0.25
    draw_hud(&drawn, WIDTH, HEIGHT);
    // (1, 0.3, 0.3) at 0.25 over the sky (0.45, 0.65, 0.9).
    const int corners[][2] = {{0, 0}, {WIDTH - 1, 0}, {0, HEIGHT - 1}, {WIDTH - 1, HEIGHT - 1}};
    for (const auto& p : corners) {
        EXPECT_TRUE(colour_is(pixel(p[0], p[1]), 150, 144, 191, 2)) << p[0] << ", " << p[1];
    }
}

// The scoreboard, timer and award panel are all set up so most HUD parts draw. Starting from scale
// 2, `draw_hud` must finish at scale 1, not at the scale it found.
TEST_F(HudTest, HudLeavesTheRenderScaleAtOne) {
    clear(SKY);
    add_goat(1, 3, "Billy");
    client.play.own_slot = 1;
    drawn.clock = -3.0f;
    client.award_goat[AWARD_YANKS] = 1;
    ASSERT_TRUE(SDL_SetRenderScale(renderer, 2.0f, 2.0f));
    draw_hud(&drawn, WIDTH, HEIGHT);
    float sx = 0, sy = 0;
    ASSERT_TRUE(SDL_GetRenderScale(renderer, &sx, &sy));
    EXPECT_EQ(sx, 1.0f);
    EXPECT_EQ(sy, 1.0f);
}

// The stick origin (0.5, 0.5) maps to the output centre. The outline's left edge, 40 px left of
// centre, lights up only while the client has an own slot. The centre stays black, so the square
// is drawn as an outline, not a fill.
TEST_F(HudTest, TouchStickOutlineOnlyInAMatch) {
    client.stick_down = 1;
    client.stick_origin = SDL_FPoint{0.5f, 0.5f};
    struct Case {
        int32_t own_slot;
        bool outline;
    };
    const Case cases[] = {{0, true}, {-1, false}};
    for (const Case& c : cases) {
        clear(SDL_FColor{0.0f, 0.0f, 0.0f, 1.0f});
        client.play.own_slot = c.own_slot;
        draw_hud(&drawn, WIDTH, HEIGHT);
        // Left edge of the 80 px square centred on the output centre.
        Rgba edge = pixel(WIDTH / 2 - 40, HEIGHT / 2);
        EXPECT_EQ(edge.r > 20, c.outline) << "own slot " << c.own_slot;
        EXPECT_TRUE(colour_is(pixel(WIDTH / 2, HEIGHT / 2), 0, 0, 0));
    }
}

}  // namespace
