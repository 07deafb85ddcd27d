// The local match tick and the high-score table.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "client/client.h"

namespace {

HighScoreTable table_of(const std::vector<int>& scores) {
    HighScoreTable t = {};
    for (int s : scores) {
        SDL_snprintf(t.entries[t.count].name, sizeof t.entries[0].name, "old%d", t.count);
        t.entries[t.count].score = s;
        t.count++;
    }
    return t;
}

std::vector<int> scores_of(const HighScoreTable& t) {
    std::vector<int> out;
    for (int i = 0; i < t.count; ++i) out.push_back(t.entries[i].score);
    return out;
}

TEST(HighScores, InsertionGoesBelowEqualScores) {
    struct Case {
        std::vector<int> before;
        int score;
        std::vector<int> after;
        int new_at;  // -1: not inserted
    } cases[] = {
        {{}, 4, {4}, 0},
        {{7, 5, 5, 3, 2}, 5, {7, 5, 5, 5, 3}, 3},
        {{12, 11, 10, 9, 9}, 9, {12, 11, 10, 9, 9}, -1},
        {{12, 11, 10, 9, 9}, 10, {12, 11, 10, 10, 9}, 3},
        {{3, 2}, 8, {8, 3, 2}, 0},
        {{3, 2}, 1, {3, 2, 1}, 2},
        {{6, 6, 6, 6}, 6, {6, 6, 6, 6, 6}, 4},
    };
    for (const Case& c : cases) {
        HighScoreTable t = table_of(c.before);
        high_scores_insert(&t, "newcomer", c.score);
        EXPECT_EQ(scores_of(t), c.after) << "inserting " << c.score;
        for (int i = 0; i < t.count; ++i) {
            bool is_new = strcmp(t.entries[i].name, "newcomer") == 0;
            EXPECT_EQ(is_new, i == c.new_at) << "inserting " << c.score << " entry " << i;
        }
    }
}

TEST(HighScores, NameIsCutToSixteenCharacters) {
    HighScoreTable t = {};
    high_scores_insert(&t, "ABCDEFGHIJKLMNOPQRST", 3);
    EXPECT_STREQ(t.entries[0].name, "ABCDEFGHIJKLMNOP");
}

// Each test's local match starts from this seed, so what its goats do (and
// whom they score for) is the same on every run.
constexpr uint32_t SEED = 0x5eed1234u;

class OfflineTickTest : public ::testing::Test {
protected:
    void SetUp() override {
        client = ClientState{};
        SDL_strlcpy(client.player_name, "Tester", sizeof client.player_name);
        start_local_match(SEED);
    }
};

TEST_F(OfflineTickTest, EveryTickStoresTheMatchWithFullGoatRecords) {
    for (int i = 0; i < 40; ++i) offline_tick();
    EXPECT_EQ(client.offline_ticks, 40u);
    EXPECT_EQ(client.stream.snapshots.count, 40);

    const MatchState* match = offline_match();
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->tick, match->tick);
    EXPECT_EQ(newest->cheese_radius, match->cheese_radius);
    EXPECT_EQ(newest->bell_slot, match->bell_slot);
    for (int s = 0; s < GOAT_SLOTS; ++s) {
        const Goat& goat = match->slots[s];
        EXPECT_EQ(newest->present[s], goat.active) << "slot " << s;
        if (!goat.active) continue;
        EXPECT_EQ(memcmp(&newest->slots[s], &goat, sizeof goat), 0) << "slot " << s;
        EXPECT_STREQ(client.goat_names[s], goat.name);
    }
    EXPECT_STREQ(client.goat_names[0], "Billy");
}

TEST_F(OfflineTickTest, PlayerInTheMatchTakesPartWithoutChangingTheTickCount) {
    client.play.own_slot = offline_add_human(client.player_name);
    ASSERT_GE(client.play.own_slot, 0);
    for (int i = 0; i < 10; ++i) offline_tick();
    EXPECT_EQ(client.offline_ticks, 10u);
    EXPECT_EQ(client.stream.snapshots.count, 10);
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    EXPECT_EQ(newest->present[client.play.own_slot], 1);
    EXPECT_STREQ(client.goat_names[client.play.own_slot], "Tester");
}

// A goat's name holds 15 bytes: the player's goat gets its name cut at a
// whole character, never half of one.
TEST_F(OfflineTickTest, PlayersGoatTakesItsNameCutAtAWholeCharacter) {
    SDL_strlcpy(client.player_name, "ABCDEFGHIJKLMN\xC3\x84", sizeof client.player_name);
    client.play.own_slot = offline_add_player();
    ASSERT_GE(client.play.own_slot, 0);
    EXPECT_STREQ(offline_match()->slots[client.play.own_slot].name, "ABCDEFGHIJKLMN");
    offline_tick();
    EXPECT_STREQ(client.goat_names[client.play.own_slot], "ABCDEFGHIJKLMN");
}

TEST_F(OfflineTickTest, InactiveSlotsAreZeroAndKeepTheirNames) {
    SDL_strlcpy(client.goat_names[15], "Left Earlier", sizeof client.goat_names[15]);
    offline_tick();
    ASSERT_EQ(offline_match()->slots[15].active, 0);
    const Snapshot* newest = snapshot_ring_newest(&client.stream.snapshots);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->present[15], 0);
    Goat zero = {};
    EXPECT_EQ(memcmp(&newest->slots[15], &zero, sizeof zero), 0);
    EXPECT_STREQ(client.goat_names[15], "Left Earlier");
}

// The round ends in the tick after the clock is put just below its end; the
// player's score at that moment decides whether the table gains an entry.
TEST_F(OfflineTickTest, RoundEndEntersThePlayersScoreOfAtLeastOne) {
    struct Case {
        bool playing;
        int16_t score;
        bool entered;
    } cases[] = {{true, 0, false}, {true, 1, true}, {true, 7, true}, {false, 4, false}};
    for (const Case& c : cases) {
        SetUp();
        int32_t slot = offline_add_human(client.player_name);
        ASSERT_GE(slot, 0);
        if (c.playing) client.play.own_slot = slot;
        // The driver lends its match read-only; the test sets up the round's end.
        MatchState* match = const_cast<MatchState*>(offline_match());
        match->slots[slot].score = c.score;
        match->clock = ROUND_LENGTH - 0.5f * SIM_DT;
        // With SEED, nothing in this last step scores for the player.
        offline_tick();
        ASSERT_LT(offline_match()->clock, 0.0f) << "the round did not end";
        ASSERT_EQ(offline_match()->slots[slot].score, c.score);
        if (c.entered) {
            ASSERT_EQ(client.high_scores.count, 1) << "score " << c.score;
            EXPECT_STREQ(client.high_scores.entries[0].name, "Tester");
            EXPECT_EQ(client.high_scores.entries[0].score, c.score);
        } else {
            EXPECT_EQ(client.high_scores.count, 0)
                << "score " << c.score << (c.playing ? " playing" : " watching");
        }
        // The intermission's ticks end no round: nothing more is entered.
        for (int i = 0; i < 30; ++i) offline_tick();
        EXPECT_EQ(client.high_scores.count, c.entered ? 1 : 0);
    }
}

}  // namespace
