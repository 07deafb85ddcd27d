// Screen layouts in a 1280 x 720 output: which texts show when, where and how.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "client/client.h"

namespace {

// Start time of every screen in these tests; plan_at adds its seconds to the screen time, so each
// case sees only the time since the screen began.
const double T0 = 500.0;
// Every plan built through plan_at uses this output size; expected x 640 and y 360 below are half
// of W and half of H.
const int W = 1280;
const int H = 720;

// Each test starts from a fresh global client and reads the layout through one reused ScreenPlan
// member, so pointers returned by find stay valid only until the next plan is built.
class ScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets the whole client first, so screen, input mode, connection and high scores from an
        // earlier test cannot leak in.
        client = ClientState{};
        // now and screen_time start equal, so zero seconds have passed on the screen until plan_at
        // moves now.
        client.frame.now = client.screen_time = T0;
    }

    // The plan after `seconds` on the current screen.
    const ScreenPlan& plan_at(double seconds, int32_t humans = 0) {
        // Only the frame clock moves and screen_time stays, so seconds is the time spent on the
        // current screen; humans is passed through to screens_plan as the player count the status
        // line reports.
        client.frame.now = client.screen_time + seconds;
        screens_plan(humans, W, H, &plan);
        return plan;
    }

    // The item whose text starts with `prefix`, or null.
    const ScreenItem* find(const char* prefix) const {
        // Returns the first item in plan order whose text begins with prefix; strncmp over
        // strlen(prefix) makes this a prefix match, so a longer item text still matches and an
        // empty prefix would match the first item.
        for (int i = 0; i < plan.count; ++i) {
            if (strncmp(plan.items[i].text, prefix, strlen(prefix)) == 0) return &plan.items[i];
        }
        return nullptr;
    }

    // Builds a one-line digest for failure messages from the first 24 characters of each item,
    // each followed by " | ", so long multi-line panels stay readable.
    std::string texts() const {
        std::string all;
        for (int i = 0; i < plan.count; ++i) {
            all += std::string(plan.items[i].text).substr(0, 24);
            all += " | ";
        }
        return all;
    }

    // Rebuilt by every plan_at call; find, texts and the tests read its items directly.
    ScreenPlan plan;
};

void expect_colour(const ScreenItem* item, float r, float g, float b, float a) {
    // ASSERT_NE inside a helper returns from the helper only, so a missing item skips the colour
    // checks while the calling test goes on.
    ASSERT_NE(item, nullptr);
    EXPECT_FLOAT_EQ(item->colour.r, r);
    EXPECT_FLOAT_EQ(item->colour.g, g);
    EXPECT_FLOAT_EQ(item->colour.b, b);
    EXPECT_FLOAT_EQ(item->colour.a, a);
}

// Counts lines as newlines plus one and measures the longest run of characters between newlines;
// an empty string gives one line of length 0 and a trailing newline adds an empty last line.
// Example: "ab\ncde" gives 2 lines, longest 3.
void line_stats(const char* text, int* lines, size_t* longest) {
    *lines = 1;
    *longest = 0;
    size_t run = 0;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            ++*lines;
            run = 0;
        } else if (++run > *longest) {
            *longest = run;
        }
    }
}

// ---- Title screen ---------------------------------------------------------------

TEST_F(ScreensTest, TitleLayoutAt1280x720) {
    // 0.3 s lies in the prompt's visible part of the second, so PRESS ANY KEY is in the plan, and
    // humans 0 selects the bots-only status line.
    plan_at(0.3, 0);
    const ScreenItem* title = find("Peglash");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->kind, SCREEN_ITEM_TEXT);
    EXPECT_FLOAT_EQ(title->size, 64.0f);
    EXPECT_FLOAT_EQ(title->x, 640.0f);
    expect_colour(title, 1.0f, 0.85f, 0.35f, 1.0f);

    const ScreenItem* prompt = find("PRESS ANY KEY");
    ASSERT_NE(prompt, nullptr);
    EXPECT_FLOAT_EQ(prompt->y, 561.6f);
    EXPECT_FLOAT_EQ(prompt->size, 24.0f);
    const ScreenItem* status = find("Only bots playing - be the first human!");
    ASSERT_NE(status, nullptr) << texts();
    EXPECT_FLOAT_EQ(status->y, 597.6f);
    EXPECT_FLOAT_EQ(status->size, 11.0f);
    expect_colour(status, 1.0f, 1.0f, 1.0f, 0.6f);
    // At 0.3 s the rotation shows the help panel; the high scores only take its place from 6 s on.
    const ScreenItem* panel = find("HOW TO PLAY\n\nHold to hook a peg");
    ASSERT_NE(panel, nullptr) << texts();
    EXPECT_EQ(panel->kind, SCREEN_ITEM_PANEL);
    EXPECT_FLOAT_EQ(panel->x, 640.0f);
    EXPECT_FLOAT_EQ(panel->y, 360.0f);
    EXPECT_FLOAT_EQ(panel->size, 14.0f);
}

TEST_F(ScreensTest, TitleBobsSixPixelsAroundItsPlace) {
    // Sampling every 0.01 s for 3.2 s must reach both ends of the bob.
    float lowest = 1e9f, highest = -1e9f;
    for (double t = 0; t < 3.2; t += 0.01) {
        plan_at(t);
        const ScreenItem* title = find("Peglash");
        ASSERT_NE(title, nullptr);
        lowest = fminf(lowest, title->y);
        highest = fmaxf(highest, title->y);
    }
    // The range is 12 pixels wide, six either side of 129.6.
    EXPECT_NEAR(lowest, 123.6f, 0.01f);
    EXPECT_NEAR(highest, 135.6f, 0.01f);
}

TEST_F(ScreensTest, TitleShrinksInANarrowOutput) {
    // Zero seconds on the screen; this test calls screens_plan itself so it can pass sizes other
    // than W by H.
    client.frame.now = client.screen_time;
    screens_plan(0, 300, 400, &plan);
    const ScreenItem* title = find("Peglash");
    ASSERT_NE(title, nullptr);
    // For a 300-wide output the size works out to 260 / (1.1 * 7), about 33.8, well below the 64
    // of the full-size layout.
    EXPECT_FLOAT_EQ(title->size, 260.0f / (1.1f * 7.0f));
    // At 30 pixels wide the title is left out of the plan altogether.
    screens_plan(0, 30, 400, &plan);
    EXPECT_EQ(find("Peglash"), nullptr) << "no room for a title at all";
}

TEST_F(ScreensTest, PromptBlinksForTheFirst65HundredthsOfEachSecond) {
    struct Case {
        double t;
        bool shown;
    } cases[] = {{0.0, true}, {0.64, true}, {0.66, false}, {0.99, false},
                 {1.0, true}, {7.3, true},  {7.7, false}};
    for (const Case& c : cases) {
        plan_at(c.t);
        EXPECT_EQ(find("PRESS ANY KEY") != nullptr, c.shown) << "T " << c.t;
    }
}

// While join_pending is set the prompt reads JOINING... whatever the input mode, and every prompt
// text sits at the same y.
TEST_F(ScreensTest, PromptFollowsTheInputModeUnlessJoining) {
    struct Case {
        int32_t mode;
        uint8_t joining;
        const char* prompt;
    } cases[] = {
        {INPUT_KEYBOARD_MOUSE, 0, "PRESS ANY KEY"},
        {INPUT_GAMEPAD, 0, "PRESS ANY BUTTON"},
        {INPUT_TOUCH, 0, "TAP TO PLAY"},
        {INPUT_KEYBOARD_MOUSE, 1, "JOINING..."},
        {INPUT_GAMEPAD, 1, "JOINING..."},
        {INPUT_TOUCH, 1, "JOINING..."},
    };
    for (const Case& c : cases) {
        // The client is not reset between cases, so each case sets both fields.
        client.input_mode = c.mode;
        client.play.join_pending = c.joining;
        plan_at(0.1);
        const ScreenItem* prompt = find(c.prompt);
        ASSERT_NE(prompt, nullptr) << c.prompt << ": " << texts();
        EXPECT_FLOAT_EQ(prompt->y, 561.6f);
    }
}

TEST_F(ScreensTest, HelpAndHighScoresTakeTurnsEverySixSeconds) {
    // Rank, name padded to a column, then the score right-aligned.
    const char* scores_text = "HIGH SCORES\n\n1. WoollyKid          12";
    struct Case {
        double t;
        bool scores;
    } cases[] = {{0.0, false}, {5.9, false}, {6.0, true}, {11.9, true}, {12.0, false}, {18.5, true}};
    // One entry makes the table non-empty, which is what lets the scores panel replace the help.
    high_scores_insert(&client.high_scores, "WoollyKid", 12);
    for (const Case& c : cases) {
        plan_at(c.t);
        if (c.scores) {
            const ScreenItem* panel = find("HIGH SCORES");
            ASSERT_NE(panel, nullptr) << "T " << c.t << ": " << texts();
            EXPECT_STREQ(panel->text, scores_text);
            EXPECT_FLOAT_EQ(panel->size, 16.0f);
            expect_colour(panel, 1.0f, 0.95f, 0.6f, 1.0f);
            EXPECT_EQ(find("HOW TO PLAY"), nullptr);
        } else {
            EXPECT_NE(find("HOW TO PLAY"), nullptr) << "T " << c.t;
            EXPECT_EQ(find("HIGH SCORES"), nullptr) << "T " << c.t;
        }
    }
    // With the table emptied again, 6 s, a scores time above, shows the help instead.
    client.high_scores = HighScoreTable{};
    plan_at(6.0);
    EXPECT_NE(find("HOW TO PLAY"), nullptr) << "an empty table keeps the help";
}

TEST_F(ScreensTest, FullHighScoreTableHasOneLinePerEntry) {
    const char* names[] = {"A", "SixteenLettersAB", "C", "D", "E"};
    // Scores 100 down to 96 make insert order and rank order agree; the 16-letter name checks that
    // the score column still lines up at the longest name.
    for (int i = 0; i < 5; ++i) high_scores_insert(&client.high_scores, names[i], 100 - i);
    plan_at(6.5);
    const ScreenItem* panel = find("HIGH SCORES");
    ASSERT_NE(panel, nullptr);
    EXPECT_STREQ(panel->text, "HIGH SCORES\n\n"
                              "1. A                 100\n"
                              "2. SixteenLettersAB   99\n"
                              "3. C                  98\n"
                              "4. D                  97\n"
                              "5. E                  96");
}

// Names in the table come from the server; one that fills its whole buffer
// without an end must still show as 16 characters, not run on.
TEST_F(ScreensTest, HighScoreNameWithoutItsEndShowsSixteenCharacters) {
    client.high_scores.count = 1;
    // Fills the whole name buffer with 'N', leaving no terminating zero; count is set by hand so
    // the table holds just this entry.
    SDL_memset(client.high_scores.entries[0].name, 'N', sizeof client.high_scores.entries[0].name);
    client.high_scores.entries[0].score = 7;
    plan_at(6.5);
    const ScreenItem* panel = find("HIGH SCORES");
    ASSERT_NE(panel, nullptr) << texts();
    EXPECT_STREQ(panel->text, "HIGH SCORES\n\n1. NNNNNNNNNNNNNNNN    7");
}

// With local_running set, an offline or connecting link shows the OFFLINE line whatever humans
// says; once online, or with no local match, the humans count decides: 0 gives the bots line, 1
// the singular, more the plural.
TEST_F(ScreensTest, StatusLine) {
    struct Case {
        uint8_t local;
        int32_t conn;
        int32_t humans;
        const char* line;
    } cases[] = {
        {1, CONN_OFFLINE, 3, "OFFLINE - you'll play against the bots"},
        {1, CONN_CONNECTING, 1, "OFFLINE - you'll play against the bots"},
        {1, CONN_ONLINE, 1, "1 human playing now"},
        {0, CONN_ONLINE, 0, "Only bots playing - be the first human!"},
        {0, CONN_ONLINE, 2, "2 humans playing now"},
        {0, CONN_ONLINE, 16, "16 humans playing now"},
        {0, CONN_OFFLINE, 1, "1 human playing now"},
    };
    for (const Case& c : cases) {
        // The client is not reset between cases, so each case sets both the local flag and the
        // connection state.
        client.local_running = c.local;
        client.conn.state = c.conn;
        plan_at(0.7, c.humans);
        const ScreenItem* status = find(c.line);
        ASSERT_NE(status, nullptr) << c.line << ": " << texts();
        EXPECT_STREQ(status->text, c.line);
    }
}

// ---- Demo overlay -------------------------------------------------------------------

TEST_F(ScreensTest, DemoOverlayWithAPulsingMarker) {
    // Set before any plan, so every case below builds the demo layout.
    client.screen = SCREEN_DEMO;
    struct Case {
        double t;
        float marker_alpha;
        bool prompt;
    } cases[] = {
        {0.0, 1.0f, true}, {0.49, 1.0f, true}, {0.5, 0.3f, true}, {0.7, 0.3f, false}, {3.2, 1.0f, true}};
    // Marker alpha is 1 in the first half of each second and 0.3 in the second half; the prompt
    // blinks on its own 0.65 s edge, so at 0.5 s the marker is dim while the prompt still shows.
    for (const Case& c : cases) {
        plan_at(c.t);
        const ScreenItem* marker = find("DEMO");
        ASSERT_NE(marker, nullptr);
        EXPECT_FLOAT_EQ(marker->x, 1220.0f);
        EXPECT_FLOAT_EQ(marker->y, 20.0f);
        EXPECT_FLOAT_EQ(marker->size, 14.0f);
        expect_colour(marker, 1.0f, 0.4f, 0.4f, c.marker_alpha);
        const ScreenItem* prompt = find("PRESS ANY KEY");
        EXPECT_EQ(prompt != nullptr, c.prompt) << "T " << c.t;
        if (prompt != nullptr) {
            EXPECT_FLOAT_EQ(prompt->y, 674.0f);
            EXPECT_FLOAT_EQ(prompt->size, 18.0f);
        }
    }
    // These checks read the plan left by the last case, at 3.2 s: the title becomes a small header
    // at the top, and neither the help panel nor the status line is drawn.
    const ScreenItem* title = find("Peglash");
    ASSERT_NE(title, nullptr);
    EXPECT_FLOAT_EQ(title->y, 16.0f);
    EXPECT_FLOAT_EQ(title->size, 24.0f);
    EXPECT_EQ(find("HOW TO PLAY"), nullptr);
    EXPECT_EQ(find("OFFLINE"), nullptr);
}

// ---- In a match -------------------------------------------------------------------

TEST_F(ScreensTest, HintInAMatchFollowsTheInputMode) {
    // own_slot 4, unlike the -1 used further down for the title, gives the in-match layout, in
    // which each case expects either no items or just the hint.
    client.play.own_slot = 4;
    struct Case {
        int32_t mode;
        uint8_t autoplay;
        const char* hint;  // null: none
    } cases[] = {
        {INPUT_KEYBOARD_MOUSE, 0, "WASD move   mouse aim   hold click/Space hook   F1 help   Esc title"},
        {INPUT_GAMEPAD, 0, "stick move+aim   hold "},
        {INPUT_TOUCH, 0, nullptr},
        {INPUT_KEYBOARD_MOUSE, 1, nullptr},
    };
    for (const Case& c : cases) {
        client.input_mode = c.mode;
        client.opt_autoplay = c.autoplay;
        plan_at(2.0);
        if (c.hint == nullptr) {
            // Touch input and autoplay give an empty plan, not an empty hint item.
            EXPECT_EQ(plan.count, 0) << texts();
            continue;
        }
        ASSERT_EQ(plan.count, 1) << texts();
        const ScreenItem* hint = find(c.hint);
        ASSERT_NE(hint, nullptr) << texts();
        EXPECT_FLOAT_EQ(hint->y, 698.0f);
        EXPECT_FLOAT_EQ(hint->size, 10.0f);
        expect_colour(hint, 1.0f, 1.0f, 1.0f, 0.45f);
    }
    // The gamepad hint embeds hook_button_label, so the full expected text is built from it.
    client.input_mode = INPUT_GAMEPAD;
    client.opt_autoplay = 0;
    plan_at(2.0);
    std::string expected =
        std::string("stick move+aim   hold ") + hook_button_label(PAD_ACTION_HOOK) + " hook   Start help";
    EXPECT_EQ(std::string(plan.items[0].text), expected);
}

TEST_F(ScreensTest, FullHelpHasSeventeenLinesAndShowsEverywhere) {
    // help_shown opens the full help panel over the match.
    client.play.help_shown = 1;
    client.play.own_slot = 2;
    client.input_mode = INPUT_TOUCH;  // no hint: the help alone
    plan_at(1.0);
    ASSERT_EQ(plan.count, 1);
    const ScreenItem* help = &plan.items[0];
    EXPECT_EQ(help->kind, SCREEN_ITEM_PANEL);
    EXPECT_FLOAT_EQ(help->size, 12.0f);
    EXPECT_FLOAT_EQ(help->x, 640.0f);
    EXPECT_FLOAT_EQ(help->y, 360.0f);
    int lines = 0;
    size_t longest = 0;
    line_stats(help->text, &lines, &longest);
    // Both counts come from the text itself, so any added or lengthened help line fails here.
    EXPECT_EQ(lines, 17);
    EXPECT_EQ(longest, 59u);
    // The hook line lists keyboard and pad controls side by side, with the pad button's name taken
    // from hook_button_label.
    std::string hook_line = std::string("hook        Space / click (hold)  ") +
                            hook_button_label(PAD_ACTION_HOOK) + " / RB / RT (hold)";
    EXPECT_NE(std::string(help->text).find(hook_line), std::string::npos) << help->text;

    client.play.own_slot = -1;  // on the title too, after the title's own texts
    plan_at(1.0);
    ASSERT_GE(plan.count, 2);
    // Compares pointers, so the last item must point at the plan's own help_text buffer.
    EXPECT_EQ(plan.items[plan.count - 1].text, plan.help_text);
}

TEST_F(ScreensTest, PadOverlayIsDrawnLastInTheBottomLeftCorner) {
    client.play.help_shown = 1;
    // With help_shown and pad_overlay both set, the plan carries both panels, the overlay after
    // the help.
    client.pad_overlay = 1;
    client.play.own_slot = 1;
    plan_at(1.0);
    ASSERT_GE(plan.count, 2);
    const ScreenItem* overlay = &plan.items[plan.count - 1];
    EXPECT_EQ(overlay->kind, SCREEN_ITEM_PAD_OVERLAY);
    EXPECT_EQ(plan.items[plan.count - 2].text, plan.help_text);

    int lines = 0;
    size_t longest = 0;
    line_stats(overlay->text, &lines, &longest);
    // Text size is at most 10 and shrinks so the longest line fits in the width less 60; a
    // 150-character line would give 1220 / 150, about 8.1.
    float size = longest == 0 ? 10.0f : fminf(10.0f, (float)(W - 60) / (float)longest);
    // Panel height is 1.4 times the size per line plus 24; five lines at size 10 give 94.
    float height = (float)lines * size * 1.4f + 24.0f;
    EXPECT_FLOAT_EQ(overlay->size, size);
    EXPECT_FLOAT_EQ(overlay->panel.x, 10.0f);
    // The panel's bottom edge sits 10 pixels above the bottom of the output.
    EXPECT_FLOAT_EQ(overlay->panel.y + overlay->panel.h, (float)H - 10.0f);
    EXPECT_FLOAT_EQ(overlay->panel.h, height);
    // Width is the longest line at size per character plus 28, leaving 14 pixels either side of
    // text that starts at x 24, 14 right of the panel's x 10.
    EXPECT_FLOAT_EQ(overlay->panel.w, (float)longest * size + 28.0f);
    EXPECT_FLOAT_EQ(overlay->x, 24.0f);
    // Since panel.y is H - 10 - height, the text's top lies 12 pixels below the panel's top.
    EXPECT_FLOAT_EQ(overlay->y, (float)H - height + 2.0f);
    expect_colour(overlay, 0.75f, 1.0f, 0.8f, 1.0f);
}

}  // namespace
