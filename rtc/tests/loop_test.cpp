// The loop's owner-held timers, which every peer connection's scheduling
// rests on: set, moved sooner or later, cancelled and re-armed from their
// own fire, on the real loop thread.
#include "loop.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

struct Fired {
    int index;
    uint64_t due;
    uint64_t at;
};

struct Entry {
    LoopTimer timer;
    int index = 0;
    int rearm = 0;  // times to set itself again from its own fire
    std::vector<Fired>* log = nullptr;
};

void entry_fire(LoopTimer* timer) {
    auto* entry = static_cast<Entry*>(timer->owner);
    uint64_t now = loop_now_ms();
    entry->log->push_back({entry->index, timer->due_ms, now});
    if (entry->rearm > 0) {
        entry->rearm--;
        loop_timer_set(timer, now + 10);
    }
    rtc_changed.notify_all();
}

TEST(LoopTimer, EachFiresOnceInDueOrderNeverEarlyAndCancelledOnesNever) {
    constexpr int count = 200;
    std::vector<Entry> entries(count);
    std::vector<Fired> log;
    std::vector<bool> cancelled(count, false);
    std::vector<uint64_t> final_due(count, 0);
    int expected_fires = 0;
    std::unique_lock<std::mutex> lock(rtc_lock);
    ASSERT_TRUE(loop_start(lock));
    std::mt19937 rng(20);
    uint64_t start = loop_now_ms();
    for (int i = 0; i < count; i++) {
        Entry& entry = entries[static_cast<size_t>(i)];
        entry.index = i;
        entry.log = &log;
        loop_timer_init(&entry.timer, entry_fire, &entry);
        loop_timer_set(&entry.timer, start + 100 + rng() % 300);
        EXPECT_TRUE(loop_timer_pending(&entry.timer));
    }
    // Every kind of change while they wait: later, sooner, set to the same
    // time, cancelled, cancelled and set again, re-armed from the fire.
    for (int i = 0; i < count; i++) {
        Entry& entry = entries[static_cast<size_t>(i)];
        switch (i % 6) {
        case 0: loop_timer_set(&entry.timer, start + 500 + rng() % 100); break;
        case 1: loop_timer_set(&entry.timer, start + 40 + rng() % 40); break;
        case 2: loop_timer_set(&entry.timer, entry.timer.due_ms); break;
        case 3:
            loop_timer_cancel(&entry.timer);
            EXPECT_FALSE(loop_timer_pending(&entry.timer));
            cancelled[static_cast<size_t>(i)] = true;
            break;
        case 4:
            loop_timer_cancel(&entry.timer);
            loop_timer_set(&entry.timer, start + 200 + rng() % 200);
            break;
        case 5: entry.rearm = 1; break;
        }
        if (!cancelled[static_cast<size_t>(i)]) {
            final_due[static_cast<size_t>(i)] = entry.timer.due_ms;
            expected_fires += 1 + entry.rearm;
        }
    }
    bool all = rtc_changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return static_cast<int>(log.size()) >= expected_fires; });
    // A little longer: nothing more may come.
    rtc_changed.wait_for(lock, std::chrono::milliseconds(100), [] { return false; });
    loop_request_stop();
    lock.unlock();
    loop_stop(loop_now_ms() + 5000);

    ASSERT_TRUE(all) << log.size() << " of " << expected_fires << " fired";
    EXPECT_EQ(static_cast<int>(log.size()), expected_fires);
    std::vector<int> fires(count, 0);
    uint64_t previous_due = 0;
    for (const Fired& fired : log) {
        size_t i = static_cast<size_t>(fired.index);
        EXPECT_FALSE(cancelled[i]) << "cancelled timer " << i << " fired";
        if (fires[i] == 0) {
            EXPECT_EQ(fired.due, final_due[i]) << "timer " << i;
        }
        EXPECT_GE(fired.at, fired.due) << "timer " << i << " fired early";
        EXPECT_GE(fired.due, previous_due) << "timer " << i << " fired out of order";
        previous_due = fired.due;
        fires[i]++;
    }
    for (int i = 0; i < count; i++) {
        size_t at = static_cast<size_t>(i);
        EXPECT_EQ(fires[at], cancelled[at] ? 0 : (i % 6 == 5 ? 2 : 1)) << "timer " << i;
        EXPECT_FALSE(loop_timer_pending(&entries[at].timer));
    }
}

}  // namespace
