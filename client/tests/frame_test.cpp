// The frame loop's policy and stepping, run on a fake clock without a window.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "client/client.h"

namespace {

// Every expected time below is written as T0 plus an offset, so a field still at its zeroed
// default can never pass for a time the client stamped.
const double T0 = 1000.0;  // the fake clock at start-up

// Each test drives the global client through frame_begin and frame_update with chosen clock
// values, so timing rules are checked to the millisecond without a window or renderer. SetUp is
// also called by hand inside table-driven tests, so each case starts from the same state.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        client.server_url[0] = '\0';  // every real attempt fails at once
        // All three clocks start equal, so the first frame's delta is measured from T0. Timers
        // that count from start_time, such as the local-match delay and quit_after, also get a
        // known origin.
        client.start_time = client.frame.now = client.frame.prev_time = T0;
        client.screen_time = client.last_input_time = T0;
        client.conn.state = CONN_OFFLINE;
        // Retry timers count from conn.time, so stamping it at T0 makes T0 + 3.0 mean exactly
        // three seconds since the last attempt.
        client.conn.time = T0;
    }

    // One frame without drawing; returns the draw time.
    float frame(double now) { return frame_update(frame_begin(now)); }

    // Frames of `step` seconds up to `until`.
    void run_until(double until, double step = 0.1) {
        // t is accumulated apart from client.frame.now, and adding 0.1 again and again drifts in
        // binary floating point. The 1e-9 slack keeps the last frame at until from being skipped.
        // From T0 with a step of 0.5 up to T0 + 20, this runs 40 frames.
        for (double t = client.frame.now + step; t <= until + 1e-9; t += step) frame(t);
    }
};

// frame_begin clamps the step to 0.1 s but still moves prev_time and now to the new time, so the
// other 0.45 s of a long gap is dropped rather than paid back on later frames. The first check
// uses a float tolerance because 0.05 is not exact after the double subtraction, while the capped
// value is compared exactly.
TEST_F(FrameTest, FrameTimeIsCappedAtATenth) {
    EXPECT_FLOAT_EQ(frame_begin(T0 + 0.05), 0.05f);
    EXPECT_EQ(frame_begin(T0 + 0.55), 0.1f);
    EXPECT_EQ(client.frame.prev_time, T0 + 0.55);
    EXPECT_EQ(client.frame.now, T0 + 0.55);
}

// The delay is strict: at exactly 1.5 s after start_time no match exists, and 0.1 ms later one
// runs. Starting it also makes the render tick valid.
TEST_F(FrameTest, LocalMatchStartsOnlyAfterMoreThanOneAndAHalfSeconds) {
    client.opt_offline = 1;
    frame(T0 + 1.5);
    EXPECT_EQ(client.local_running, 0);
    frame(T0 + 1.5001);
    EXPECT_EQ(client.local_running, 1);
    EXPECT_EQ(client.stream.render_tick_valid, 1);
}

// Being online suppresses the local match even well past the 1.5 s delay.
TEST_F(FrameTest, NoLocalMatchStartsWhileOnline) {
    client.conn.state = CONN_ONLINE;
    frame(T0 + 5.0);
    EXPECT_EQ(client.local_running, 0);
}

// Each case pins a retry boundary: nothing happens at exactly the quiet time, and a millisecond
// later an attempt stamps conn.time with that frame's time. Offline waits 3 s and connecting waits
// 8 s; either way the failed attempt leaves the state offline.
TEST_F(FrameTest, RetryTimesDependOnTheConnectionState) {
    struct Case {
        int32_t state;
        double quiet;  // the last frame that makes no attempt
    } cases[] = {{CONN_OFFLINE, 3.0}, {CONN_CONNECTING, 8.0}};
    for (const Case& c : cases) {
        // The client is reset for each case, since the previous case's attempt moved conn.time.
        SetUp();
        client.conn.state = c.state;
        frame(T0 + c.quiet);
        EXPECT_EQ(client.conn.time, T0) << "state " << c.state;
        EXPECT_EQ(client.conn.state, c.state);
        frame(T0 + c.quiet + 0.001);
        EXPECT_EQ(client.conn.time, T0 + c.quiet + 0.001) << "state " << c.state;
        EXPECT_EQ(client.conn.state, CONN_OFFLINE);  // the empty URL cannot connect
    }
}

// 40 frames at half-second steps span several 3 s retry periods, yet conn.time never moves from
// T0, both with opt_offline and while online.
TEST_F(FrameTest, OnlineAndOfflineOptionNeverRetry) {
    client.opt_offline = 1;
    run_until(T0 + 20.0, 0.5);
    EXPECT_EQ(client.conn.time, T0);
    SetUp();
    client.conn.state = CONN_ONLINE;
    run_until(T0 + 20.0, 0.5);
    EXPECT_EQ(client.conn.time, T0);
}

// Without opt_offline the client is offline yet retrying: the local match starts at the first
// frame past 1.5 s, and the retry comes at the first frame past 3 s. The snapshot count still
// equalling offline_ticks after the attempt shows the attempt did not empty the ring.
TEST_F(FrameTest, RetryDuringALocalMatchKeepsItsSnapshots) {
    frame(T0 + 2.0);  // local match running
    ASSERT_EQ(client.local_running, 1);
    frame(T0 + 2.5);
    frame(T0 + 3.0);
    EXPECT_EQ(client.conn.time, T0);
    int stored = client.stream.snapshots.count;
    ASSERT_GT(stored, 0);
    frame(T0 + 3.1);  // attempt made
    EXPECT_EQ(client.conn.time, T0 + 3.1);
    EXPECT_GE(client.stream.snapshots.count, stored);
    // Every tick since the match began is still in the ring: it was not emptied.
    EXPECT_EQ(client.stream.snapshots.count, (int)client.offline_ticks);
}

// The title turns to the demo only after strictly more than 15 s without input, and the switch
// stamps screen_time. The demo's 45 s are counted from that stamp, so at T0 + 60.05 it still
// shows, and 0.05 s later the title is back.
TEST_F(FrameTest, TitleTurnsToDemoAfterFifteenQuietSecondsAndBackAfterFortyFive) {
    client.opt_offline = 1;
    frame(T0 + 15.0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    frame(T0 + 15.05);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
    EXPECT_EQ(client.screen_time, T0 + 15.05);
    frame(T0 + 15.05 + 45.0);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
    frame(T0 + 15.05 + 45.05);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
}

// Idle time counts from last_input_time, not start_time: at T0 + 20 only 10 s have passed since
// the input. The demo appears once more than 15 s have passed.
TEST_F(FrameTest, RecentInputKeepsTheTitle) {
    client.opt_offline = 1;
    client.last_input_time = T0 + 10.0;
    frame(T0 + 20.0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    frame(T0 + 25.05);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
}

// A forced demo ignores the 45 s limit, here even at 200 s.
TEST_F(FrameTest, ForcedDemoNeverReturnsToTheTitle) {
    client.opt_offline = 1;
    client.forced_demo = 1;
    set_screen(SCREEN_DEMO);
    frame(T0 + 200.0);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
}

// start_play from a forced demo returns to the title and clears forced_demo, after which the
// ordinary timers apply from that press. The half-second and one-second margins absorb the 0.1 s
// frame grid and its drift. The demo starts at the first frame past T0 + 115, and the title
// returns at the first frame 45 s after that.
TEST_F(FrameTest, ForcedDemoHoldsOnlyUntilTheFirstPress) {
    client.opt_offline = 1;
    client.forced_demo = 1;
    set_screen(SCREEN_DEMO);
    run_until(T0 + 100.0);
    ASSERT_EQ(client.screen, SCREEN_DEMO);
    start_play();  // the first press
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(client.forced_demo, 0);
    // The next idle demo comes 15 s later and goes back 45 s after that.
    run_until(T0 + 115.5);
    ASSERT_EQ(client.screen, SCREEN_DEMO);
    run_until(T0 + 160.0);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
    run_until(T0 + 161.0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
}

// A pending join holds the title even at 30 s idle, twice the demo delay.
TEST_F(FrameTest, NoAttractTimersWhileInAMatchOrJoining) {
    client.opt_offline = 1;
    client.play.join_pending = 1;
    frame(T0 + 30.0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
}

// idle_kick_due is called directly with frame.now set by hand, so each case measures idle as now
// minus last_input_time. A player is kicked only when strictly over 60 s idle, or over 20 s with
// opt_kiosk, and autoplay prevents the kick even at 500 s. The cases share one client, so every
// field the check reads is set again for each case.
TEST_F(FrameTest, IdleKickAfterSixtySecondsOrTwentyInKiosk) {
    struct Case {
        uint8_t kiosk;
        uint8_t autoplay;
        double idle;
        bool due;
    } cases[] = {
        {0, 0, 60.0, false}, {0, 0, 60.01, true},  {1, 0, 20.0, false},
        {1, 0, 20.01, true}, {0, 1, 500.0, false}, {1, 1, 500.0, false},
    };
    for (const Case& c : cases) {
        client.play.own_slot = 2;
        client.opt_kiosk = c.kiosk;
        client.opt_autoplay = c.autoplay;
        client.last_input_time = T0;
        client.frame.now = T0 + c.idle;
        EXPECT_EQ(idle_kick_due(), c.due)
            << "kiosk " << (int)c.kiosk << " autoplay " << (int)c.autoplay << " idle " << c.idle;
    }
    // Without an own slot there is no one to kick, however long the idle time.
    client.play.own_slot = -1;
    client.frame.now = T0 + 500.0;
    EXPECT_FALSE(idle_kick_due());
}

// The first press after the match has started gives the player a slot. last_input_time is set to
// the match start so that 60 s idle lands exactly at T0 + 62. The kick clears both the client's
// slot and the local match's human slot, shows the banner for 2 s (62.05 + 2 = 64.05) and returns
// to the title while the bots play on.
TEST_F(FrameTest, IdleKickLeavesTheLocalMatchWithAThankYou) {
    client.opt_offline = 1;
    frame(T0 + 2.0);
    ASSERT_EQ(client.local_running, 1);
    start_play();
    ASSERT_GE(client.play.own_slot, 0);
    client.last_input_time = T0 + 2.0;
    frame(T0 + 62.0);
    EXPECT_GE(client.play.own_slot, 0) << "exactly 60 s idle is not yet too long";
    frame(T0 + 62.05);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(offline_human_slot(), -1);
    EXPECT_STREQ(client.banner_text, "Thanks for playing!");
    EXPECT_EQ(client.banner_until, T0 + 64.05);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(client.local_running, 1) << "offline the local match runs on";
}

// Autoplay joins in the same frame the local match starts, the first frame past 1.5 s. It stamps
// last_input_time and shows a 2 s banner ending at T0 + 3.6. Under autoplay, 78 more seconds
// without input never trigger the 60 s kick.
TEST_F(FrameTest, AutoplayJoinsTheLocalMatchOnceItRuns) {
    client.opt_offline = 1;
    client.opt_autoplay = 1;
    frame(T0 + 1.0);
    EXPECT_EQ(client.play.own_slot, -1) << "no local match yet";
    frame(T0 + 1.6);
    ASSERT_GE(client.play.own_slot, 0);
    EXPECT_EQ(offline_human_slot(), client.play.own_slot);
    EXPECT_EQ(client.last_input_time, T0 + 1.6);
    EXPECT_STREQ(client.banner_text, "OFFLINE: YOU VS THE BOTS");
    EXPECT_EQ(client.banner_until, T0 + 3.6);
    // No idle kick under autoplay, however long nobody touches anything.
    run_until(T0 + 80.0, 0.1);
    EXPECT_GE(client.play.own_slot, 0);
}

// Online, autoplay asks the server for a slot instead: join_pending is set, own_slot stays -1
// until an answer, hook_suppress is raised and last_input_time is stamped. A pending join blocks a
// second request, which the unchanged timestamp on the next frame shows.
TEST_F(FrameTest, AutoplayOnlineWithoutALocalMatchAsksToJoinOnce) {
    client.conn.state = CONN_ONLINE;
    client.opt_autoplay = 1;
    frame(T0 + 0.5);
    EXPECT_EQ(client.play.join_pending, 1);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.local_running, 0);
    EXPECT_EQ(client.hook_suppress, 1);
    EXPECT_EQ(client.last_input_time, T0 + 0.5);
    frame(T0 + 0.6);
    EXPECT_EQ(client.last_input_time, T0 + 0.5) << "no second join while one is pending";
}

// The local simulation runs one tick for each whole SIM_DT of draw time and carries the remainder
// in local_acc. So the count over 30 frames is the floor of the summed draw times plus the
// leftover at the start, at least 89 ticks over these 3 s. Each tick stores one snapshot, and the
// render tick stays within one tick after the match's current tick.
TEST_F(FrameTest, LocalTicksFollowTheClockWithoutLoss) {
    client.opt_offline = 1;
    frame(T0 + 1.6);
    ASSERT_EQ(client.local_running, 1);
    uint32_t ticks_before = client.offline_ticks;
    double elapsed = client.local_acc;
    for (int i = 0; i < 30; ++i) {
        elapsed += (double)frame(client.frame.now + 0.1);
    }
    uint32_t expected = (uint32_t)floor(elapsed / (double)SIM_DT);
    EXPECT_EQ(client.offline_ticks - ticks_before, expected);
    EXPECT_GE(expected, 89u);
    EXPECT_EQ(client.stream.snapshots.count, (int)client.offline_ticks);
    // The render tick sits between the last tick and the next one.
    double tick = (double)offline_match()->tick;
    EXPECT_GE(client.stream.render_tick, tick);
    EXPECT_LT(client.stream.render_tick, tick + 1.0);
}

// The 2 s gap is clamped to 0.1 s, so only two or three ticks run, depending on the accumulator's
// leftover, rather than two seconds' worth.
TEST_F(FrameTest, AStallCountsAsATenthOfASecond) {
    client.opt_offline = 1;
    frame(T0 + 1.6);
    uint32_t before = client.offline_ticks;
    frame(T0 + 3.6);  // a two-second stall
    EXPECT_LE(client.offline_ticks - before, 3u);
    EXPECT_GE(client.offline_ticks - before, 2u);
}

// Online with a slot, each whole SIM_DT of draw time makes one input numbered by next_sequence and
// moves the render tick by one. The 3 s of frames add 90 to the render tick, and no local ticks
// run.
TEST_F(FrameTest, OnlineInputTicksLoseNoTickAndAdvanceTheRenderClock) {
    client.conn.state = CONN_ONLINE;
    client.play.own_slot = 4;
    client.stream.render_tick_valid = 1;
    client.stream.render_tick = 50.0;
    double elapsed = 0;
    for (int i = 0; i < 30; ++i) elapsed += (double)frame(client.frame.now + 0.1);
    // next_sequence is 16-bit, so the expected count is cast to the same width before comparing.
    EXPECT_EQ(client.input_history.next_sequence, (uint16_t)floor(elapsed / (double)SIM_DT));
    EXPECT_NEAR(client.stream.render_tick, 50.0 + 90.0, 1e-3);
    EXPECT_EQ(client.offline_ticks, 0u);
}

// Without a slot, the input accumulator still drains whole ticks and leaves less than one, but no
// input is numbered and no render tick becomes valid.
TEST_F(FrameTest, OnlineOutsideAMatchDrainsTheAccumulatorWithoutInputs) {
    client.conn.state = CONN_ONLINE;
    for (int i = 0; i < 10; ++i) frame(client.frame.now + 0.1);
    EXPECT_EQ(client.input_history.next_sequence, 0);
    EXPECT_LT(client.input_acc, (double)SIM_DT);
    EXPECT_EQ(client.stream.render_tick_valid, 0);
}

// The effects decay with the frame's real 0.1 s even while hit-stop returns a draw time of zero.
// The expected values spell out one frame's decay: shake goes from 3.0 to 0.95, flash drops 0.2,
// wobble drops 0.3 and the correction offset is scaled by e^-1. A hit-stop of 0.15 s swallows two
// frames (0.1, then the remaining 0.05), and the third frame returns its full 0.1 s. Sixteen more
// frames bring each effect exactly to zero.
TEST_F(FrameTest, EffectsDecayAndHitStopFreezesTheDrawTime) {
    client.conn.state = CONN_ONLINE;  // nothing else happens in these frames
    client.shake = 3.0f;
    client.flash = 1.0f;
    client.wobble = 1.0f;
    client.correction_offset = SDL_FPoint{1.0f, -2.0f};
    client.hit_stop = 0.15f;
    EXPECT_EQ(frame(T0 + 0.1), 0.0f);
    EXPECT_FLOAT_EQ(client.shake, 1.2f - 0.25f);
    EXPECT_FLOAT_EQ(client.flash, 0.8f);
    EXPECT_FLOAT_EQ(client.wobble, 0.7f);
    EXPECT_FLOAT_EQ(client.correction_offset.x, expf(-1.0f));
    EXPECT_FLOAT_EQ(client.correction_offset.y, -2.0f * expf(-1.0f));
    EXPECT_EQ(frame(T0 + 0.2), 0.0f);  // 0.05 s of hit-stop left
    EXPECT_FLOAT_EQ(frame(T0 + 0.3), 0.1f);
    for (int i = 4; i < 20; ++i) frame(T0 + 0.1 * i);
    EXPECT_EQ(client.shake, 0.0f);
    EXPECT_EQ(client.flash, 0.0f);
    EXPECT_EQ(client.wobble, 0.0f);
}

// quit_after counts from start_time and ends the app only once strictly exceeded: at 2.0 s after
// start it continues, and at 2.01 s it returns success. A value of zero means no limit.
TEST_F(FrameTest, QuitAfterEndsOnlyPastItsTime) {
    client.conn.state = CONN_ONLINE;
    frame(T0 + 2.0);
    EXPECT_EQ(frame_end(), SDL_APP_CONTINUE);  // no time set
    client.quit_after = 2.0;
    EXPECT_EQ(frame_end(), SDL_APP_CONTINUE);
    frame(T0 + 2.01);
    EXPECT_EQ(frame_end(), SDL_APP_SUCCESS);
}

// option_value gives the argument after the first occurrence of an option, and null when that
// option is last. option_flag finds an option anywhere after the program name, even where it
// serves as another option's value.
TEST(Options, LookupRules) {
    char prog[] = "peglash", server[] = "--server", url[] = "ws://a/ws", name[] = "--name",
         offline[] = "--offline", url2[] = "ws://b/ws";
    char* args[] = {prog, server, url, offline, server, url2, name};
    int argc = 7;
    EXPECT_STREQ(option_value(argc, args, "--server"), "ws://a/ws");  // first one decides
    EXPECT_EQ(option_value(argc, args, "--name"), nullptr);           // trailing, no value
    EXPECT_TRUE(option_flag(argc, args, "--offline"));
    EXPECT_TRUE(option_flag(argc, args, "--name"));
    EXPECT_FALSE(option_flag(argc, args, "--kiosk"));
    EXPECT_FALSE(option_flag(argc, args, "peglash"));  // the program name is no option
    // A value that spells an option counts as that option too.
    char* spelled[] = {prog, name, offline};
    EXPECT_STREQ(option_value(3, spelled, "--name"), "--offline");
    EXPECT_TRUE(option_flag(3, spelled, "--offline"));
}

// A dashed argument is unknown unless it is a known option or the value after a value-taking
// option such as --name, --server or --quit-after. A word without a dash is never unknown, even
// after a misspelt option.
TEST(Options, UnknownOptionsAreTheDashedArgumentsNoOptionUses) {
    char prog[] = "peglash", bogus[] = "--bogus", help[] = "--help", serevr[] = "--serevr",
         url[] = "ws://a/ws", name[] = "--name", dashed_name[] = "-Bo-", offline[] = "--offline",
         server[] = "--server", dash[] = "-", quit[] = "--quit-after", minus[] = "-3", demo[] = "--demo";
    struct Case {
        const char* label;
        char* argument;
        bool unknown;
    };
    char* args[] = {prog,    bogus,  help, serevr, url,   name, dashed_name,
                    offline, server, dash, quit,   minus, demo, bogus};
    const Case cases[] = {
        {"the program name", prog, false},
        {"--bogus", bogus, true},
        {"--help", help, true},
        {"a misspelt option", serevr, true},
        {"a word after a misspelt option", url, false},
        {"--name", name, false},
        {"a name that starts with a dash", dashed_name, false},
        {"a flag", offline, false},
        {"--server", server, false},
        {"a URL that is a dash", dash, false},
        {"--quit-after", quit, false},
        {"a negative time", minus, false},
        {"--demo", demo, false},
        {"--bogus as the last argument", bogus, true},
    };
    int argc = (int)SDL_arraysize(args);
    // The static_assert keeps the two arrays the same length, and the pointer check in the loop
    // keeps them in the same order.
    static_assert(SDL_arraysize(args) == SDL_arraysize(cases), "one case for each argument");
    for (int i = 0; i < argc; ++i) {
        SCOPED_TRACE(cases[i].label);
        ASSERT_EQ(args[i], cases[i].argument);
        EXPECT_EQ(option_is_unknown(argc, args, i), cases[i].unknown);
    }
    // After a flag, a dashed word is no value: it is unknown.
    char* after_flag[] = {prog, offline, help};
    // --offline takes no value, so --help after it is judged on its own.
    EXPECT_TRUE(option_is_unknown(3, after_flag, 2));
}

// Anything that is not a finite, non-negative number, null included, parses to 0, which the quit
// check treats as no limit.
TEST(Options, QuitAfterValues) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {{"3", 3.0}, {"2.5", 2.5}, {"0", 0.0}, {"-3", 0.0}, {"abc", 0.0}, {"", 0.0}, {"nan", 0.0}};
    for (const Case& c : cases) EXPECT_EQ(parse_quit_after(c.text), c.seconds) << c.text;
    EXPECT_EQ(parse_quit_after(nullptr), 0.0);
}

// Names are cut by bytes at a whole UTF-8 character; what is not text becomes '?'.
TEST(Options, NamesAreCutAtWholeCharacters) {
    struct Case {
        const char* label;
        size_t size;
        const char* name;
        const char* kept;
    } cases[] = {
        {"ASCII cut at 16", PLAYER_NAME_SIZE, "ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOP"},
        {"ASCII that fits", PLAYER_NAME_SIZE, "Bo", "Bo"},
        {"two-byte characters: the eighth would end past 16", PLAYER_NAME_SIZE,
         "a\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\x84\xC3\x96",
         "a\xC3\x84\xC3\x96\xC3\x9C\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"},
        {"a two-byte character that ends at 16 stays", PLAYER_NAME_SIZE, "ABCDEFGHIJKLMN\xC3\x84",
         "ABCDEFGHIJKLMN\xC3\x84"},
        {"three-byte characters", PLAYER_NAME_SIZE,
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
         "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {"four-byte characters fill 16 exactly", PLAYER_NAME_SIZE,
         "\xF0\x9F\x90\x90\xF0\x9F\x90\x90\xF0\x9F\x90\x90\xF0\x9F\x90\x90\xF0\x9F\x90\x90",
         "\xF0\x9F\x90\x90\xF0\x9F\x90\x90\xF0\x9F\x90\x90\xF0\x9F\x90\x90"},
        {"the hello's 15 bytes drop a character that ends at 16", WIRE_NAME_SIZE, "ABCDEFGHIJKLMN\xC3\x84",
         "ABCDEFGHIJKLMN"},
        {"a lone continuation byte", PLAYER_NAME_SIZE,
         "\x80"
         "abc",
         "?abc"},
        {"a sequence cut by the end", PLAYER_NAME_SIZE, "ab\xC3", "ab?"},
        {"a sequence cut by a plain byte", PLAYER_NAME_SIZE, "\xE2\x82x", "??x"},
        {"an overlong slash", PLAYER_NAME_SIZE, "\xC0\xAF", "??"},
        {"a surrogate", PLAYER_NAME_SIZE, "\xED\xA0\x80", "???"},
        {"above U+10FFFF", PLAYER_NAME_SIZE, "\xF4\x90\x80\x80", "????"},
        {"a byte no character starts with", PLAYER_NAME_SIZE,
         "\xFF"
         "A",
         "?A"},
        {"control characters", PLAYER_NAME_SIZE, "a\nb\x1B\x7F", "a?b??"},
        {"no room at all", 1, "Bo", ""},
    };
    // The buffer is filled with 'X' and is larger than any size used, so the out[c.size] check
    // proves the copy wrote nothing at or beyond index size. That means size includes the
    // terminator, and a size of 1 leaves only the empty string. Each invalid byte becomes one '?',
    // and a character is dropped whole when its last byte would not fit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        char out[PLAYER_NAME_SIZE + 8];
        memset(out, 'X', sizeof out);
        copy_name(out, c.size, c.name);
        EXPECT_STREQ(out, c.kept);
        EXPECT_EQ(out[c.size], 'X') << "wrote past its field";
    }
}

// The URL comes from --server when given, even empty; otherwise from GAME_SERVER when set and
// non-empty; otherwise from a built-in default. A value longer than the field is cut to 511
// characters. The variable is unset at the end so it does not reach later tests.
TEST(Options, ServerUrlPrecedence) {
    SDL_Environment* env = SDL_GetEnvironment();
    ASSERT_NE(env, nullptr);
    char prog[] = "peglash", server[] = "--server", url[] = "ws://given/ws", empty[] = "";
    char* none[] = {prog};
    char* given[] = {prog, server, url};
    char* given_empty[] = {prog, server, empty};

    ASSERT_TRUE(SDL_UnsetEnvironmentVariable(env, "GAME_SERVER"));
    choose_server_url(1, none);
    EXPECT_STREQ(client.server_url, "wss://peglash.example.net/ws");
    ASSERT_TRUE(SDL_SetEnvironmentVariable(env, "GAME_SERVER", "", true));
    choose_server_url(1, none);
    EXPECT_STREQ(client.server_url, "wss://peglash.example.net/ws");
    ASSERT_TRUE(SDL_SetEnvironmentVariable(env, "GAME_SERVER", "ws://env/ws", true));
    choose_server_url(1, none);
    EXPECT_STREQ(client.server_url, "ws://env/ws");
    choose_server_url(3, given);
    EXPECT_STREQ(client.server_url, "ws://given/ws");
    choose_server_url(3, given_empty);
    EXPECT_STREQ(client.server_url, "");

    std::string long_url(600, 'x');
    char* long_args[] = {prog, server, long_url.data()};
    choose_server_url(3, long_args);
    EXPECT_EQ(strlen(client.server_url), 511u);
    ASSERT_TRUE(SDL_UnsetEnvironmentVariable(env, "GAME_SERVER"));
}

// reset_play drops the slot, the pending join, the prediction and the help flag. It returns to the
// title stamped with frame.now (42) and puts camera, zoom and focus back to their start values.
TEST(SharedSteps, ResetPlayReturnsToTheTitleWithTheCameraReset) {
    client = ClientState{};
    client.frame.now = 42.0;
    client.play.own_slot = 3;
    client.play.join_pending = 1;
    client.stream.prediction.valid = 1;
    client.play.help_shown = 1;
    client.screen = SCREEN_DEMO;
    client.camera = SDL_FPoint{2.0f, 3.0f};
    client.zoom_factor = 1.7f;
    client.focus_until = 50.0;
    reset_play();
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.play.join_pending, 0);
    EXPECT_EQ(client.stream.prediction.valid, 0);
    EXPECT_EQ(client.play.help_shown, 0);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(client.screen_time, 42.0);
    EXPECT_EQ(client.camera.x, 0.0f);
    EXPECT_EQ(client.camera.y, 0.0f);
    EXPECT_EQ(client.zoom_factor, 1.0f);
    EXPECT_EQ(client.focus_until, 0.0);
}

// Each reset wipes its record whole: nothing of the old stream or stint is
// left for a later reader, the parts no count or flag guards included.
TEST(SharedSteps, ResetsLeaveNothingOfTheirRecord) {
    client = ClientState{};
    // The whole entry array is filled first, so a reset that only cleared the count would leave
    // ticks of 7 behind and fail.
    for (Snapshot& entry : client.stream.snapshots.entries) entry.tick = 7;
    client.stream.snapshots.count = 40;
    client.stream.render_tick = 5.5;
    client.stream.render_tick_valid = 1;
    client.stream.prediction.goat.x = 3.0f;
    client.stream.prediction.valid = 1;
    reset_snapshots();
    for (const Snapshot& entry : client.stream.snapshots.entries) EXPECT_EQ(entry.tick, 0u);
    EXPECT_EQ(client.stream.snapshots.count, 0);
    EXPECT_EQ(client.stream.render_tick, 0.0);
    EXPECT_EQ(client.stream.render_tick_valid, 0);
    EXPECT_EQ(client.stream.prediction.goat.x, 0.0f);
    EXPECT_EQ(client.stream.prediction.valid, 0);

    // reset_play ends the prediction but keeps the stream it came from.
    client.stream.snapshots.count = 3;
    // reset_play zeroes the prediction's contents and not only its flag, while the snapshot count
    // survives.
    client.stream.prediction.goat.x = 3.0f;
    client.stream.prediction.valid = 1;
    client.play.own_slot = 2;
    reset_play();
    EXPECT_EQ(client.stream.snapshots.count, 3);
    EXPECT_EQ(client.stream.prediction.goat.x, 0.0f);
    EXPECT_EQ(client.stream.prediction.valid, 0);
    EXPECT_EQ(client.play.own_slot, -1);
}

// start_local_match begins from a clean stream and accumulator, so the first tick's snapshot
// starts the ring, and exactly five of the match's slots hold active bots.
TEST(SharedSteps, StartLocalMatchEmptiesTheRingAndStartsFiveBots) {
    client = ClientState{};
    client.stream.snapshots.count = 12;
    client.stream.render_tick_valid = 1;
    client.stream.prediction.valid = 1;
    client.local_acc = 0.02;
    start_local_match(frame_clock_seed());
    EXPECT_EQ(client.local_running, 1);
    EXPECT_EQ(client.stream.snapshots.count, 0);
    EXPECT_EQ(client.stream.render_tick_valid, 0);
    EXPECT_EQ(client.stream.prediction.valid, 0);
    EXPECT_EQ(client.local_acc, 0.0);
    int bots = 0;
    for (const Goat& goat : offline_match()->slots) bots += goat.active && goat.is_bot;
    EXPECT_EQ(bots, 5);
}

// ---- Start-up ---------------------------------------------------------------------

bool is_default_name(const char* name) {
    // A name counts as a default when it equals one of the 64 joinings of a word from the first
    // list with one from the second, so the test can accept whichever random name was picked.
    static const char* const first[] = {"Woolly", "Sneaky", "Fuzzy", "Hoppy",
                                        "Wiggly", "Mighty", "Dizzy", "Turbo"};
    static const char* const second[] = {"Kid", "Horns", "Hoof", "Bleat", "Ram", "Yak", "Billy", "Muffin"};
    char both[PLAYER_NAME_SIZE];
    for (const char* a : first) {
        for (const char* b : second) {
            SDL_snprintf(both, sizeof both, "%s%s", a, b);
            if (strcmp(both, name) == 0) return true;
        }
    }
    return false;
}

// Each test runs app_init for real with the dummy audio driver. TearDown shuts the app and SDL
// down and clears the global client, so the next test initialises from nothing.
class AppInitTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        // Headless in every case: a real audio back end would be probed (slowly,
        // and leaving its libraries' allocations behind) if the environment does
        // not name the dummy driver.
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "dummy");
    }
    void TearDown() override {
        app_quit(nullptr, SDL_APP_SUCCESS);
        SDL_Quit();
        client = ClientState{};
    }
};

// --demo forces the demo screen, --pads turns on the pad overlay and the 20-byte name is cut to
// 16. The window opens at 1280×720, resizable and with high pixel density, not fullscreen and with
// the cursor shown. Every clock starts at the same positive time.
TEST_F(AppInitTest, OptionsWindowAndOfflineStart) {
    char prog[] = "peglash", offline[] = "--offline", pads[] = "--pads", demo[] = "--demo", name[] = "--name",
         long_name[] = "ABCDEFGHIJKLMNOPQRST", quit[] = "--quit-after", seconds[] = "2.5";
    char* argv[] = {prog, offline, pads, demo, name, long_name, quit, seconds};
    ASSERT_EQ(app_init(nullptr, 8, argv), SDL_APP_CONTINUE);
    ASSERT_NE(client.window, nullptr);
    ASSERT_NE(client.renderer, nullptr);
    SDL_WindowFlags flags = SDL_GetWindowFlags(client.window);
    EXPECT_NE(flags & SDL_WINDOW_RESIZABLE, 0u);
    EXPECT_NE(flags & SDL_WINDOW_HIGH_PIXEL_DENSITY, 0u);
    EXPECT_EQ(flags & SDL_WINDOW_FULLSCREEN, 0u);
    EXPECT_TRUE(SDL_CursorVisible());
    int w = 0, h = 0;
    ASSERT_TRUE(SDL_GetWindowSize(client.window, &w, &h)) << SDL_GetError();
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    SDL_BlendMode blend = SDL_BLENDMODE_NONE;
    ASSERT_TRUE(SDL_GetRenderDrawBlendMode(client.renderer, &blend)) << SDL_GetError();
    EXPECT_EQ(blend, SDL_BLENDMODE_BLEND);
#if defined(__x86_64__) || defined(__i386__)
    // Set before SDL first read the CPU's features, or it would not count.
    EXPECT_FALSE(SDL_HasSSE()) << "SDL's fills would write past the caches";
#endif

    EXPECT_STREQ(client.player_name, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(client.opt_offline, 1);
    EXPECT_EQ(client.opt_kiosk, 0);
    EXPECT_EQ(client.opt_autoplay, 0);
    EXPECT_EQ(client.pad_overlay, 1);
    EXPECT_EQ(client.quit_after, 2.5);
    EXPECT_EQ(client.forced_demo, 1);
    EXPECT_EQ(client.screen, SCREEN_DEMO);
    EXPECT_EQ(client.play.own_slot, -1);
    EXPECT_EQ(client.conn.state, CONN_OFFLINE);
    EXPECT_GT(client.frame.now, 0.0);
    EXPECT_EQ(client.start_time, client.frame.now);
    EXPECT_EQ(client.frame.prev_time, client.frame.now);
    EXPECT_EQ(client.conn.time, client.frame.now);
    EXPECT_EQ(client.screen_time, client.frame.now);
}

// An empty --name gives one of the random default names. An empty --server makes the first attempt
// fail at once, leaving the client offline with conn.time stamped at start-up, so the next retry
// waits its full period.
TEST_F(AppInitTest, FailedFirstAttemptLeavesTheClientOfflineWithARandomName) {
    char prog[] = "peglash", server[] = "--server", empty[] = "", name[] = "--name";
    char* argv[] = {prog, server, empty, name, empty};
    ASSERT_EQ(app_init(nullptr, 5, argv), SDL_APP_CONTINUE);
    EXPECT_STREQ(client.server_url, "");
    EXPECT_TRUE(is_default_name(client.player_name)) << client.player_name;
    EXPECT_EQ(client.opt_offline, 0);
    EXPECT_EQ(client.conn.state, CONN_OFFLINE) << "an empty URL cannot connect";
    EXPECT_EQ(client.conn.time, client.frame.now);
    EXPECT_EQ(client.screen, SCREEN_TITLE);
    EXPECT_EQ(client.forced_demo, 0);
    EXPECT_EQ(client.pad_overlay, 0);
    EXPECT_EQ(client.quit_after, 0.0);
}

// --kiosk makes the window fullscreen and hides the cursor.
TEST_F(AppInitTest, KioskIsFullscreenWithoutACursor) {
    char prog[] = "peglash", kiosk[] = "--kiosk", offline[] = "--offline";
    char* argv[] = {prog, kiosk, offline};
    ASSERT_EQ(app_init(nullptr, 3, argv), SDL_APP_CONTINUE);
    EXPECT_EQ(client.opt_kiosk, 1);
    EXPECT_NE(SDL_GetWindowFlags(client.window) & SDL_WINDOW_FULLSCREEN, 0u);
    EXPECT_FALSE(SDL_CursorVisible());
}

}  // namespace
