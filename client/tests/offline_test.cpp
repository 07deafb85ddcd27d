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

class OfflineTickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = ClientState{};
    SDL_strlcpy(client.player_name, "Tester", sizeof client.player_name);
    start_local_match();
  }
};

TEST_F(OfflineTickTest, EveryTickStoresTheMatchWithFullGoatRecords) {
  for (int i = 0; i < 40; ++i) offline_tick();
  EXPECT_EQ(client.offline_ticks, 40u);
  EXPECT_EQ(client.snapshots.count, 40);

  const MatchState* match = offline_match();
  const Snapshot* newest = snapshot_ring_newest(&client.snapshots);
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
  client.own_slot = offline_add_human(client.player_name);
  ASSERT_GE(client.own_slot, 0);
  for (int i = 0; i < 10; ++i) offline_tick();
  EXPECT_EQ(client.offline_ticks, 10u);
  EXPECT_EQ(client.snapshots.count, 10);
  const Snapshot* newest = snapshot_ring_newest(&client.snapshots);
  EXPECT_EQ(newest->present[client.own_slot], 1);
  EXPECT_STREQ(client.goat_names[client.own_slot], "Tester");
}

}  // namespace
