// Two SCTP associations in one process, each with its data-channel table,
// joined by in-memory links that can drop, delay (and so reorder) and
// duplicate packets. The test drives the clock.
#include "dcep.h"
#include "dcep_test_support.h"
#include "log.h"
#include "sctp.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <usrsctp.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

// usrsctp reads the wall clock (gettimeofday) to time round trips and to
// choose which chunks a retransmission timer resends ("sent at least one RTO
// ago"), while its timers run on the clock the test drives. Left to the real
// clock, 200 simulated milliseconds pass in microseconds of wall time, the
// timer finds nothing old enough, resends nothing and the association dies
// of timeouts under loss. So this binary answers those reads from the
// test's clock: the real time at the first read plus the simulated time.
namespace {
int64_t g_wall_base_us = -1;
uint64_t g_simulated_ms = 0;
}  // namespace

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) {
    if (g_wall_base_us < 0) {
        timespec real;
        clock_gettime(CLOCK_REALTIME, &real);
        g_wall_base_us = static_cast<int64_t>(real.tv_sec) * 1000000 + real.tv_nsec / 1000;
    }
    int64_t us = g_wall_base_us + static_cast<int64_t>(g_simulated_ms) * 1000;
    tv->tv_sec = us / 1000000;
    tv->tv_usec = us % 1000000;
    return 0;
}

namespace {

// Drives usrsctp's timers on the test's clock until the library has
// finished. Part of what holds usrsctp back (its address iterator) runs on
// a thread of its own, in real time, so a burst of simulated ticks alone
// can outrun it on a loaded machine: between polls the test also gives
// that thread real time, up to a bound far beyond what it needs.
bool finish_library(uint64_t* now) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sctp_library_initialized() && std::chrono::steady_clock::now() < give_up) {
        *now += SCTP_TICK_MS;
        sctp_library_poll_finish(*now);
        if (sctp_library_initialized()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return !sctp_library_initialized();
}

std::vector<std::string> g_log_lines;

void capture_log(rtcLogLevel, const char* message) { g_log_lines.emplace_back(message); }

struct Impairment {
    double loss = 0;
    double duplicate = 0;
    uint64_t max_extra_delay_ms = 0;  // uniform extra delay: reorders
};

struct InFlight {
    uint64_t deliver_at;
    uint64_t order;
    std::vector<uint8_t> bytes;
};

// The chunk types of one SCTP packet, in order (after the 12-byte common
// header, each chunk padded to 4 bytes).
std::vector<uint8_t> chunk_types(const uint8_t* data, size_t size) {
    std::vector<uint8_t> types;
    for (size_t offset = 12; offset + 4 <= size;) {
        types.push_back(data[offset]);
        size_t length = (static_cast<size_t>(data[offset + 2]) << 8) | data[offset + 3];
        if (length < 4) break;
        offset += (length + 3) & ~static_cast<size_t>(3);
    }
    return types;
}

bool has_chunk(const std::vector<uint8_t>& types, uint8_t type) {
    return std::find(types.begin(), types.end(), type) != types.end();
}

// What one side sent, when, and whether the link lost it on purpose.
struct SentPacket {
    uint64_t at;
    std::vector<uint8_t> types;
    bool dropped;
};

struct Link;

struct Side : DcepDeliveries {
    Link* link = nullptr;
    Side* peer = nullptr;
    std::unique_ptr<SctpAssociation> sctp;
    std::unique_ptr<DcepTable> dcep;
    std::vector<InFlight> inbox;
    std::vector<SctpState> states;
    std::vector<uint16_t> stream_resets;
    struct Opened {
        int channel;
        std::string label;
        std::string protocol;
        uint8_t type;
        uint32_t parameter;
        bool remote;
        int stream;
    };
    std::vector<Opened> opened;
    bool created = false;
    bool destroy_on_message = false;
    int ticks = 0;
    std::vector<SentPacket> sent;
    int drop_next_with_chunk = -1;  // the next packet holding this chunk type is lost
    bool paused = false;            // gets no ticks
};

struct Link {
    uint64_t now = 1000;
    uint64_t next_order = 0;
    Impairment impairment;
    std::mt19937 rng{12345};
    Side a;  // DTLS client: even streams
    Side b;  // DTLS server: odd streams
};

void side_send(void* owner, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    Link* link = side->link;
    std::vector<uint8_t> types = chunk_types(data, size);
    bool drop =
        side->drop_next_with_chunk >= 0 && has_chunk(types, static_cast<uint8_t>(side->drop_next_with_chunk));
    if (drop) side->drop_next_with_chunk = -1;
    side->sent.push_back({link->now, std::move(types), drop});
    std::uniform_real_distribution<double> chance(0, 1);
    if (drop || chance(link->rng) < link->impairment.loss) {
        return;
    }
    int copies = chance(link->rng) < link->impairment.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        uint64_t extra = 0;
        if (link->impairment.max_extra_delay_ms > 0) {
            extra =
                std::uniform_int_distribution<uint64_t>(0, link->impairment.max_extra_delay_ms)(link->rng);
        }
        side->peer->inbox.push_back(
            {link->now + 1 + extra, link->next_order++, std::vector<uint8_t>(data, data + size)});
    }
}

void side_state(void* owner, SctpState state) {
    auto* side = static_cast<Side*>(owner);
    side->states.push_back(state);
    if (state == SCTP_STATE_CONNECTED) {
        dcep_on_connected(side->dcep.get());
    } else if (state == SCTP_STATE_CLOSED || state == SCTP_STATE_FAILED) {
        dcep_on_disconnected(side->dcep.get());
    }
}

void side_sctp_message(void* owner, uint16_t stream, uint32_t ppid, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    dcep_on_message(side->dcep.get(), stream, ppid, data, size);
}

void side_stream_reset(void* owner, uint16_t stream) {
    auto* side = static_cast<Side*>(owner);
    side->stream_resets.push_back(stream);
    dcep_on_stream_reset(side->dcep.get(), stream);
}

int side_dcep_send(void* owner, const DcepOutgoing* how, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    SctpSendParams params{how->stream, how->ppid, how->unordered,
                          static_cast<SctpReliability>(how->reliability), how->reliability_value};
    return sctp_send(side->sctp.get(), &params, data, size, side->link->now);
}

int side_dcep_reset(void* owner, uint16_t stream) {
    auto* side = static_cast<Side*>(owner);
    return sctp_reset_stream(side->sctp.get(), stream, side->link->now);
}

void side_open(void* owner, int channel) {
    auto* side = static_cast<Side*>(owner);
    const DcepChannel* ch = dcep_channel(side->dcep.get(), channel);
    ASSERT_NE(ch, nullptr);
    side->opened.push_back({channel, ch->label, ch->protocol, ch->channel_type, ch->reliability_parameter,
                            ch->remote_opened, ch->stream});
}

void side_message(void* owner, int channel, bool binary, const uint8_t* data, size_t size) {
    auto* side = static_cast<Side*>(owner);
    side->note_message(channel, binary, data, size);
    if (side->destroy_on_message) {
        side->created = false;
        dcep_destroy(side->dcep.get());
        sctp_destroy(side->sctp.get());
    }
}

void side_closed(void* owner, int channel) { static_cast<Side*>(owner)->closed.push_back(channel); }

void side_setup(Link* link, Side* side, Side* peer, DcepRole role) {
    side->link = link;
    side->peer = peer;
    side->sctp = std::make_unique<SctpAssociation>();
    side->sctp->owner = side;
    side->sctp->send = side_send;
    side->sctp->on_state = side_state;
    side->sctp->on_message = side_sctp_message;
    side->sctp->on_stream_reset = side_stream_reset;
    side->dcep = std::make_unique<DcepTable>();
    side->dcep->owner = side;
    side->dcep->send = side_dcep_send;
    side->dcep->reset_stream = side_dcep_reset;
    side->dcep->on_open = side_open;
    side->dcep->on_message = side_message;
    side->dcep->on_closed = side_closed;
    dcep_init(side->dcep.get());
    dcep_set_role(side->dcep.get(), role);
}

class SctpLink : public ::testing::Test {
protected:
    void SetUp() override {
        link = std::make_unique<Link>();
        side_setup(link.get(), &link->a, &link->b, DCEP_ROLE_DTLS_CLIENT);
        side_setup(link.get(), &link->b, &link->a, DCEP_ROLE_DTLS_SERVER);
    }

    void TearDown() override {
        destroy(&link->a);
        destroy(&link->b);
        EXPECT_EQ(sctp_live_associations(), 0u);
        // usrsctp is released once nothing is left.
        EXPECT_TRUE(finish_library(&link->now));
    }

    void create(Side* side, const SctpConfig& config = {}) {
        ASSERT_EQ(sctp_create(side->sctp.get(), &config, link->now), SCTP_OK);
        side->created = true;
    }

    static void destroy(Side* side) {
        if (side->created) {
            side->created = false;
            dcep_destroy(side->dcep.get());
            sctp_destroy(side->sctp.get());
        }
    }

    void deliver_due(Side* side) {
        std::vector<InFlight> due;
        auto& inbox = side->inbox;
        auto split = std::stable_partition(inbox.begin(), inbox.end(),
                                           [&](const InFlight& p) { return p.deliver_at > link->now; });
        due.assign(std::make_move_iterator(split), std::make_move_iterator(inbox.end()));
        inbox.erase(split, inbox.end());
        std::sort(due.begin(), due.end(), [](const InFlight& x, const InFlight& y) {
            return x.deliver_at != y.deliver_at ? x.deliver_at < y.deliver_at : x.order < y.order;
        });
        for (const InFlight& packet : due) {
            if (!side->created) {
                return;
            }
            sctp_feed(side->sctp.get(), packet.bytes.data(), packet.bytes.size(), link->now);
        }
    }

    // One millisecond: deliveries, then the ticks the associations ask
    // for, as the peer connection gives them: so every test here also
    // checks that those are enough.
    void step() {
        link->now += 1;
        g_simulated_ms += 1;
        deliver_due(&link->a);
        deliver_due(&link->b);
        for (Side* side : {&link->a, &link->b}) {
            if (side->created && !side->paused && sctp_next_timeout_ms(side->sctp.get()) <= link->now) {
                side->ticks++;
                sctp_tick(side->sctp.get(), link->now);
            }
        }
    }

    bool run_until(const std::function<bool()>& done, uint64_t max_ms) {
        for (uint64_t i = 0; i < max_ms; ++i) {
            if (done()) {
                return true;
            }
            step();
        }
        return done();
    }

    void connect(const SctpConfig& config = {}) {
        create(&link->a, config);
        create(&link->b, config);
        ASSERT_TRUE(run_until([&] { return !link->a.states.empty() && !link->b.states.empty(); }, 20000));
        ASSERT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
        ASSERT_EQ(link->b.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
    }

    // Opens a channel from `side` and waits until both ends report it.
    int open_channel(Side* side, const char* label, uint8_t type, uint32_t parameter) {
        Side* peer = side->peer;
        size_t side_before = side->opened.size();
        size_t peer_before = peer->opened.size();
        int channel = dcep_open_channel(side->dcep.get(), label, nullptr, type, parameter, 0);
        EXPECT_GE(channel, 0);
        EXPECT_TRUE(run_until(
            [&] { return side->opened.size() > side_before && peer->opened.size() > peer_before; }, 20000));
        return channel;
    }

    int peer_channel_for(Side* peer, const char* label) {
        for (const Side::Opened& o : peer->opened) {
            if (o.label == label && o.remote) {
                return o.channel;
            }
        }
        return -1;
    }

    // After a quiet spell, late in an idle tick's second (usrsctp's clock
    // last moved almost a second ago), the side's next packet with a chunk
    // of this type is lost: the retransmission timer must still resend it
    // one RTO later (SCTP_RTO_MIN_MS on this 1 ms link), neither at the next
    // idle tick nor early.
    void expect_lost_chunk_resent(Side* side, uint8_t type, const std::function<void()>& act) {
        run_until([] { return false; }, 3000);
        run_until([&] { return link->now % SCTP_IDLE_TICK_MS == SCTP_IDLE_TICK_MS - 100; },
                  SCTP_IDLE_TICK_MS);
        side->drop_next_with_chunk = type;
        size_t from = side->sent.size();
        act();
        auto find = [&](bool dropped) -> const SentPacket* {
            for (size_t p = from; p < side->sent.size(); ++p)
                if (side->sent[p].dropped == dropped && has_chunk(side->sent[p].types, type))
                    return &side->sent[p];
            return nullptr;
        };
        ASSERT_TRUE(run_until([&] { return find(true) && find(false); }, 5000));
        uint64_t delay = find(false)->at - find(true)->at;
        EXPECT_GE(delay, SCTP_RTO_MIN_MS);
        EXPECT_LE(delay, SCTP_RTO_MIN_MS + 2 * SCTP_TICK_MS);
    }

    std::unique_ptr<Link> link;
};

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    std::mt19937 rng(seed);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

TEST_F(SctpLink, ChannelsOpenFromEitherSideWithTheirRolesParity) {
    connect();
    int reliable = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    int fast = open_channel(&link->a, "fast", DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED, 0);
    int theirs = open_channel(&link->b, "server", DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED, 300);
    ASSERT_EQ(link->a.opened.size(), 3u);
    ASSERT_EQ(link->b.opened.size(), 3u);
    struct Expect {
        Side* side;
        size_t index;
        int channel;
        const char* label;
        int stream;
        bool remote;
        uint8_t type;
        uint32_t parameter;
    };
    const Expect expects[] = {
        {&link->a, 0, reliable, "reliable", 0, false, 0x00, 0},
        {&link->a, 1, fast, "fast", 2, false, 0x81, 0},
        {&link->a, 2, -1, "server", 1, true, 0x02, 300},
        {&link->b, 0, -1, "reliable", 0, true, 0x00, 0},
        {&link->b, 1, -1, "fast", 2, true, 0x81, 0},
        {&link->b, 2, theirs, "server", 1, false, 0x02, 300},
    };
    for (const Expect& e : expects) {
        const Side::Opened& o = e.side->opened[e.index];
        SCOPED_TRACE(e.label);
        if (e.channel >= 0) {
            EXPECT_EQ(o.channel, e.channel);
        }
        EXPECT_EQ(o.label, e.label);
        EXPECT_EQ(o.stream, e.stream);
        EXPECT_EQ(o.remote, e.remote);
        EXPECT_EQ(o.type, e.type);
        EXPECT_EQ(o.parameter, e.parameter);
    }
}

TEST_F(SctpLink, ChannelsMadeBeforeTheAssociationOpenOnceItIsUp) {
    int early = dcep_open_channel(link->a.dcep.get(), "early", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    ASSERT_GE(early, 0);
    connect();
    ASSERT_TRUE(run_until([&] { return !link->a.opened.empty() && !link->b.opened.empty(); }, 5000));
    EXPECT_EQ(link->a.opened[0].channel, early);
    EXPECT_EQ(link->b.opened[0].label, "early");
}

TEST_F(SctpLink, AssociationComesUpWhenOneSideStartsLate) {
    create(&link->a);
    // A's first INIT goes nowhere: B does not exist yet.
    run_until([] { return false; }, 300);
    EXPECT_TRUE(link->a.states.empty());
    create(&link->b);
    ASSERT_TRUE(run_until([&] { return !link->a.states.empty() && !link->b.states.empty(); }, 20000));
    EXPECT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
    EXPECT_EQ(link->b.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
    open_channel(&link->b, "late", DCEP_CHANNEL_RELIABLE, 0);
    EXPECT_EQ(link->b.opened.back().stream, 1);
}

TEST_F(SctpLink, ReliableChannelDeliversEverySizeInOrderUnderLossAndReordering) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    int remote = peer_channel_for(&link->b, "reliable");
    link->impairment = {0.10, 0.02, 5};
    const size_t sizes[] = {0, 1, 1172, 65536, 262144, 1, 0, 1173, 4096};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<uint32_t>(i)));
        bool binary = i % 3 != 2;
        ASSERT_EQ(dcep_send(link->a.dcep.get(), channel, binary, sent.back().data(), sizes[i]), 0)
            << sizes[i];
    }
    ASSERT_TRUE(run_until([&] { return link->b.messages.size() >= sent.size(); }, 120000));
    ASSERT_EQ(link->b.messages.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(link->b.messages[i].channel, remote);
        EXPECT_EQ(link->b.messages[i].binary, i % 3 != 2) << i;
        EXPECT_TRUE(link->b.messages[i].data == sent[i]) << "message " << i << " of " << sizes[i] << " bytes";
    }
    EXPECT_TRUE(link->a.closed.empty());
    EXPECT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
}

TEST_F(SctpLink, FastChannelLosesMessagesButNeverRepeatsThem) {
    connect();
    int fast = open_channel(&link->a, "fast", DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED, 0);
    link->impairment = {0.10, 0.10, 3};
    const uint32_t count = 400;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t bytes[4] = {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16),
                            static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        ASSERT_EQ(dcep_send(link->a.dcep.get(), fast, true, bytes, sizeof bytes), 0);
        // One message per game tick.
        for (int ms = 0; ms < 16; ++ms) {
            step();
        }
    }
    run_until([] { return false; }, 3000);
    std::set<uint32_t> seen;
    for (const Side::Message& m : link->b.messages) {
        ASSERT_EQ(m.data.size(), 4u);
        uint32_t id = (uint32_t(m.data[0]) << 24) | (uint32_t(m.data[1]) << 16) | (uint32_t(m.data[2]) << 8) |
                      m.data[3];
        EXPECT_LT(id, count);
        EXPECT_TRUE(seen.insert(id).second) << "message " << id << " arrived twice";
    }
    EXPECT_LT(seen.size(), count) << "nothing was lost at 10% loss";
    EXPECT_GT(seen.size(), count * 3 / 4);
    EXPECT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
}

TEST_F(SctpLink, SendsOverTheNegotiatedSizeAreRefused) {
    struct Case {
        size_t remote_max;
        size_t size;
        int expected;
    };
    const Case cases[] = {
        {0, SCTP_MAX_MESSAGE_SIZE, 0},
        {0, SCTP_MAX_MESSAGE_SIZE + 1, SCTP_ERR_INVALID},
        {65536, 65536, 0},
        {65536, 65537, SCTP_ERR_INVALID},
        {1u << 30, SCTP_MAX_MESSAGE_SIZE + 1, SCTP_ERR_INVALID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TearDown();
        SetUp();
        SctpConfig config{};
        config.remote_max_message_size = c.remote_max;
        connect(config);
        int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
        std::vector<uint8_t> bytes = pattern(c.size, 1);
        EXPECT_EQ(dcep_send(link->a.dcep.get(), channel, true, bytes.data(), bytes.size()), c.expected);
        if (c.expected == 0) {
            ASSERT_TRUE(run_until([&] { return !link->b.messages.empty(); }, 20000));
            EXPECT_TRUE(link->b.messages[0].data == bytes);
        }
    }
}

TEST_F(SctpLink, OversizeIncomingMessageResetsItsStream) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    int other = open_channel(&link->a, "other", DCEP_CHANNEL_RELIABLE, 0);
    // A sender that ignores the limit (ours never does).
    link->a.sctp->max_send_size = SCTP_MAX_MESSAGE_SIZE + 4096;
    std::vector<uint8_t> bytes = pattern(SCTP_MAX_MESSAGE_SIZE + 1, 2);
    ASSERT_EQ(dcep_send(link->a.dcep.get(), channel, true, bytes.data(), bytes.size()), 0);
    ASSERT_TRUE(run_until([&] { return !link->a.closed.empty() && !link->b.closed.empty(); }, 20000));
    EXPECT_TRUE(link->b.messages.empty());
    EXPECT_EQ(link->a.closed, std::vector<int>{channel});
    // The other channel carries on.
    const uint8_t byte = 9;
    ASSERT_EQ(dcep_send(link->a.dcep.get(), other, true, &byte, 1), 0);
    ASSERT_TRUE(run_until([&] { return !link->b.messages.empty(); }, 5000));
    EXPECT_EQ(link->b.messages[0].data, std::vector<uint8_t>{9});
}

TEST_F(SctpLink, ClosingResetsTheStreamOnBothSidesAndFreesIt) {
    connect();
    int a0 = open_channel(&link->a, "a0", DCEP_CHANNEL_RELIABLE, 0);
    int a1 = open_channel(&link->a, "a1", DCEP_CHANNEL_RELIABLE, 0);
    int b_a0 = peer_channel_for(&link->b, "a0");
    int b_a1 = peer_channel_for(&link->b, "a1");
    // Closed by the opener.
    dcep_close_channel(link->a.dcep.get(), a0);
    ASSERT_TRUE(run_until([&] { return !link->a.closed.empty() && !link->b.closed.empty(); }, 5000));
    EXPECT_EQ(link->a.closed, std::vector<int>{a0});
    EXPECT_EQ(link->b.closed, std::vector<int>{b_a0});
    // Closed by the receiver.
    dcep_close_channel(link->b.dcep.get(), b_a1);
    ASSERT_TRUE(run_until([&] { return link->a.closed.size() == 2 && link->b.closed.size() == 2; }, 5000));
    EXPECT_EQ(link->a.closed.back(), a1);
    EXPECT_EQ(link->b.closed.back(), b_a1);
    // Stream 0 is reused and works.
    int again = open_channel(&link->a, "again", DCEP_CHANNEL_RELIABLE, 0);
    EXPECT_EQ(link->a.opened.back().stream, 0);
    const uint8_t bytes[] = {1, 2, 3};
    ASSERT_EQ(dcep_send(link->a.dcep.get(), again, true, bytes, 3), 0);
    ASSERT_TRUE(run_until([&] { return !link->b.messages.empty(); }, 5000));
    EXPECT_EQ(link->b.messages[0].channel, peer_channel_for(&link->b, "again"));
    EXPECT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
}

// A remote that closes its channels and then ends the association (what
// libdatachannel does when a connection closes) can have its stream resets
// arrive with its SHUTDOWN, so usrsctp is already shutting down when our side
// answers with its own resets. The channels close on both ends anyway, and
// nothing warns about resets the ending association can no longer take.
TEST_F(SctpLink, ChannelsClosedRightBeforeAGracefulShutdownCloseQuietly) {
    connect();
    int a0 = open_channel(&link->a, "a0", DCEP_CHANNEL_RELIABLE, 0);
    int a1 = open_channel(&link->a, "a1", DCEP_CHANNEL_RELIABLE, 0);
    int b0 = open_channel(&link->b, "b0", DCEP_CHANNEL_RELIABLE, 0);
    std::vector<int> b_expected = {peer_channel_for(&link->b, "a0"), peer_channel_for(&link->b, "a1"), b0};
    g_log_lines.clear();
    log_init(RTC_LOG_WARNING, capture_log);
    // Unacknowledged data holds the resets back until the SACK, which then
    // releases them together with the SHUTDOWN.
    std::vector<uint8_t> bytes = pattern(4000, 3);
    ASSERT_EQ(dcep_send(link->a.dcep.get(), a0, true, bytes.data(), bytes.size()), 0);
    dcep_close_channel(link->a.dcep.get(), a0);
    dcep_close_channel(link->a.dcep.get(), a1);
    dcep_close_channel(link->a.dcep.get(), peer_channel_for(&link->a, "b0"));
    ASSERT_EQ(usrsctp_shutdown(link->a.sctp->sock, SHUT_WR), 0);
    ASSERT_TRUE(run_until([&] { return link->b.closed.size() == 3; }, 5000));
    ASSERT_TRUE(run_until(
        [&] { return !link->b.states.empty() && link->b.states.back() == SCTP_STATE_CLOSED; }, 5000));
    log_init(RTC_LOG_NONE, nullptr);
    std::sort(b_expected.begin(), b_expected.end());
    std::vector<int> b_closed = link->b.closed;
    std::sort(b_closed.begin(), b_closed.end());
    EXPECT_EQ(b_closed, b_expected);
    EXPECT_EQ(link->b.messages.size(), 1u) << "the data before the close arrived";
    for (const std::string& line : g_log_lines) ADD_FAILURE() << "warning: " << line;
}

// The other way round: our resets are on their way when the remote starts
// its shutdown, so its answering resets find its own association already
// shutting down. Both ends still see every channel closed, quietly.
TEST_F(SctpLink, ChannelsClosedAsTheRemoteShutsDownCloseQuietly) {
    connect();
    int a0 = open_channel(&link->a, "a0", DCEP_CHANNEL_RELIABLE, 0);
    int b0 = open_channel(&link->b, "b0", DCEP_CHANNEL_RELIABLE, 0);
    g_log_lines.clear();
    log_init(RTC_LOG_WARNING, capture_log);
    dcep_close_channel(link->b.dcep.get(), peer_channel_for(&link->b, "a0"));
    dcep_close_channel(link->b.dcep.get(), b0);
    ASSERT_EQ(usrsctp_shutdown(link->a.sctp->sock, SHUT_WR), 0);
    ASSERT_TRUE(run_until([&] { return link->a.closed.size() == 2 && link->b.closed.size() == 2; }, 5000));
    ASSERT_TRUE(run_until(
        [&] { return !link->b.states.empty() && link->b.states.back() == SCTP_STATE_CLOSED; }, 5000));
    log_init(RTC_LOG_NONE, nullptr);
    std::vector<int> a_closed = link->a.closed;
    std::sort(a_closed.begin(), a_closed.end());
    std::vector<int> a_expected = {a0, peer_channel_for(&link->a, "b0")};
    std::sort(a_expected.begin(), a_expected.end());
    EXPECT_EQ(a_closed, a_expected);
    for (const std::string& line : g_log_lines) ADD_FAILURE() << "warning: " << line;
}

TEST_F(SctpLink, OpenOnAStreamInUseIsRejected) {
    connect();
    int mine = open_channel(&link->a, "mine", DCEP_CHANNEL_RELIABLE, 0);
    ASSERT_EQ(link->a.opened[0].stream, 0);
    // The remote's table would never do this: write the OPEN by hand.
    DcepMessage open{};
    open.type = DCEP_MESSAGE_OPEN;
    open.label_length = 3;
    open.label = reinterpret_cast<const uint8_t*>("dup");
    uint8_t bytes[64];
    size_t size = 0;
    ASSERT_EQ(dcep_encode(&open, bytes, sizeof bytes, &size), DCEP_OK);
    SctpSendParams params{0, DCEP_PPID_CONTROL, false, SCTP_RELIABLE, 0};
    ASSERT_EQ(sctp_send(link->b.sctp.get(), &params, bytes, size, link->now), SCTP_OK);
    ASSERT_TRUE(run_until([&] { return !link->b.stream_resets.empty(); }, 5000));
    EXPECT_EQ(link->b.stream_resets, std::vector<uint16_t>{0});
    EXPECT_EQ(link->a.opened.size(), 1u) << "no second channel on stream 0";
    EXPECT_EQ(link->a.closed, std::vector<int>{mine});
}

TEST_F(SctpLink, AssociationEndsWhenThePeerGoes) {
    connect();
    open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    destroy(&link->b);
    ASSERT_TRUE(run_until([&] { return link->a.states.size() == 2; }, 5000));
    EXPECT_EQ(link->a.states.back(), SCTP_STATE_CLOSED);
    EXPECT_EQ(link->a.closed.size(), 1u);
    const uint8_t byte = 1;
    SctpSendParams params{0, DCEP_PPID_BINARY, false, SCTP_RELIABLE, 0};
    EXPECT_EQ(sctp_send(link->a.sctp.get(), &params, &byte, 1, link->now), SCTP_ERR_NOT_OPEN);
}

TEST_F(SctpLink, AssociationFailsWhenNothingAnswers) {
    link->impairment.loss = 1.0;
    create(&link->a);
    create(&link->b);
    ASSERT_TRUE(run_until([&] { return !link->a.states.empty(); }, 120000));
    EXPECT_EQ(link->a.states, std::vector<SctpState>{SCTP_STATE_FAILED});
}

TEST_F(SctpLink, FullSendBufferIsReportedAndNothingAcceptedIsLost) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    std::vector<std::vector<uint8_t>> accepted;
    int result = 0;
    for (uint32_t i = 0; i < 64 && result == 0; ++i) {
        std::vector<uint8_t> bytes = pattern(SCTP_MAX_MESSAGE_SIZE, i);
        result = dcep_send(link->a.dcep.get(), channel, true, bytes.data(), bytes.size());
        if (result == 0) {
            accepted.push_back(std::move(bytes));
        }
    }
    EXPECT_EQ(result, SCTP_ERR_QUEUE_FULL);
    ASSERT_GE(accepted.size(), 2u);
    ASSERT_TRUE(run_until([&] { return link->b.messages.size() >= accepted.size(); }, 60000));
    ASSERT_EQ(link->b.messages.size(), accepted.size());
    for (size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_TRUE(link->b.messages[i].data == accepted[i]) << i;
    }
}

TEST_F(SctpLink, DestroyInsideAMessageCallbackIsSafe) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    link->b.destroy_on_message = true;
    // Several messages land in one packet burst: the rest must not be
    // delivered to a destroyed association.
    const uint8_t bytes[] = {1, 2};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(dcep_send(link->a.dcep.get(), channel, true, bytes, sizeof bytes), 0);
    }
    ASSERT_TRUE(run_until([&] { return !link->b.messages.empty(); }, 5000));
    run_until([] { return false; }, 200);
    EXPECT_EQ(link->b.messages.size(), 1u);
    EXPECT_FALSE(link->b.created);
}

// An idle association costs the loop next to nothing: about one tick a
// second (SCTP_IDLE_TICK_MS) instead of one every SCTP_TICK_MS, on a grid
// every idle association shares, and its heartbeats still go out.
TEST_F(SctpLink, IdleAssociationsTickOnTheSharedGridAndStillSendHeartbeats) {
    connect();
    open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    run_until([] { return false; }, 3000);
    const uint64_t idle_ms = 60000;
    uint64_t start = link->now;
    int ticks_before[2] = {link->a.ticks, link->b.ticks};
    size_t sent_before[2] = {link->a.sent.size(), link->b.sent.size()};
    run_until([] { return false; }, idle_ms);
    Side* sides[2] = {&link->a, &link->b};
    for (int i = 0; i < 2; ++i) {
        Side* side = sides[i];
        SCOPED_TRACE(i == 0 ? "a" : "b");
        EXPECT_LE(side->ticks - ticks_before[i], static_cast<int>(2 * idle_ms / SCTP_IDLE_TICK_MS));
        EXPECT_EQ(sctp_next_timeout_ms(side->sctp.get()) % SCTP_IDLE_TICK_MS, 0u) << "on the shared grid";
        // Heartbeats at their interval, plus up to 1.5 RTOs of jitter and
        // one idle tick of lateness.
        const uint64_t longest_gap = SCTP_HEARTBEAT_INTERVAL_MS + 3 * SCTP_RTO_MIN_MS + SCTP_IDLE_TICK_MS;
        uint64_t last = start;
        int heartbeats = 0;
        for (size_t p = sent_before[i]; p < side->sent.size(); ++p) {
            if (!has_chunk(side->sent[p].types, SCTP_HEARTBEAT_REQUEST)) continue;
            EXPECT_LE(side->sent[p].at - last, longest_gap);
            last = side->sent[p].at;
            heartbeats++;
        }
        EXPECT_LE(link->now - last, longest_gap);
        EXPECT_GE(heartbeats, static_cast<int>(idle_ms / longest_gap));
        EXPECT_EQ(side->states, std::vector<SctpState>{SCTP_STATE_CONNECTED});
    }
}

TEST_F(SctpLink, LostDataIsResentOneRetransmissionTimeoutLater) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    const uint8_t bytes[] = {1, 2, 3};
    expect_lost_chunk_resent(&link->a, SCTP_DATA, [&] {
        ASSERT_EQ(dcep_send(link->a.dcep.get(), channel, true, bytes, sizeof bytes), 0);
        EXPECT_LE(sctp_next_timeout_ms(link->a.sctp.get()), link->now + SCTP_TICK_MS)
            << "unacknowledged DATA asks for frequent ticks";
    });
    ASSERT_TRUE(run_until([&] { return !link->b.messages.empty(); }, 1000));
    EXPECT_EQ(link->b.messages[0].data, std::vector<uint8_t>(bytes, bytes + sizeof bytes));
}

TEST_F(SctpLink, LostStreamResetIsResentOneRetransmissionTimeoutLater) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    // RE-CONFIG (RFC 6525) carries the reset request.
    const uint8_t reconfig = 0x82;
    expect_lost_chunk_resent(&link->a, reconfig, [&] { dcep_close_channel(link->a.dcep.get(), channel); });
    ASSERT_TRUE(run_until([&] { return !link->b.closed.empty() && !link->a.closed.empty(); }, 2000));
}

// DATA on an idle association: usrsctp holds its SACK back for
// SCTP_DELAYED_SACK_MS, and the receiver must tick in time to send it, or
// the sender retransmits for nothing. The sender, whose ticks would advance
// the receiver's timers too in this one process, gets none meanwhile: its
// peer is in another process in real use.
TEST_F(SctpLink, AHeldBackSackGoesOutInTime) {
    connect();
    int channel = open_channel(&link->a, "reliable", DCEP_CHANNEL_RELIABLE, 0);
    run_until([] { return false; }, 3000);
    size_t a_from = link->a.sent.size();
    size_t b_from = link->b.sent.size();
    const uint8_t byte = 7;
    uint64_t sent_at = link->now;
    ASSERT_EQ(dcep_send(link->a.dcep.get(), channel, true, &byte, 1), 0);
    link->a.paused = true;
    run_until([] { return false; }, SCTP_RTO_MIN_MS / 2);
    link->a.paused = false;
    run_until([] { return false; }, 2 * SCTP_RTO_MIN_MS);
    ASSERT_EQ(link->b.messages.size(), 1u);
    const SentPacket* sack = nullptr;
    for (size_t p = b_from; p < link->b.sent.size() && !sack; ++p)
        if (has_chunk(link->b.sent[p].types, SCTP_SELECTIVE_ACK)) sack = &link->b.sent[p];
    ASSERT_NE(sack, nullptr);
    // The DATA takes 1 ms to arrive.
    EXPECT_LE(sack->at - (sent_at + 1), SCTP_DELAYED_SACK_MS + SCTP_TICK_MS);
    int data_packets = 0;
    for (size_t p = a_from; p < link->a.sent.size(); ++p)
        data_packets += has_chunk(link->a.sent[p].types, SCTP_DATA);
    EXPECT_EQ(data_packets, 1) << "no retransmission";
}

TEST(SctpLibrary, FinishesWhenTheLastAssociationGoesAndStartsAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto assoc = std::make_unique<SctpAssociation>();
        assoc->send = [](void*, const uint8_t*, size_t) {};
        SctpConfig config{};
        ASSERT_EQ(sctp_create(assoc.get(), &config, 0), SCTP_OK);
        EXPECT_TRUE(sctp_library_initialized());
        EXPECT_EQ(sctp_live_associations(), 1u);
        sctp_tick(assoc.get(), 10);
        sctp_destroy(assoc.get());
        sctp_destroy(assoc.get());  // twice is harmless
        EXPECT_EQ(sctp_live_associations(), 0u);
        uint64_t now = 20;
        EXPECT_TRUE(finish_library(&now));
    }
}

// usrsctp can still produce packets for an address after its association
// is gone (it answers stray packets with an ABORT to their source). Such a
// packet must be dropped, never queued on a newer association that reuses
// the table slot.
TEST(SctpLibrary, PacketsForAGoneAssociationNeverReachItsSlotsNextOwner) {
    auto quiet = [](void*, const uint8_t*, size_t) {};
    auto keeper = std::make_unique<SctpAssociation>();
    auto gone = std::make_unique<SctpAssociation>();
    auto next = std::make_unique<SctpAssociation>();
    std::vector<std::vector<uint8_t>> next_sent;
    keeper->send = quiet;
    gone->send = quiet;
    next->owner = &next_sent;
    next->send = [](void* owner, const uint8_t* data, size_t size) {
        static_cast<std::vector<std::vector<uint8_t>>*>(owner)->emplace_back(data, data + size);
    };
    SctpConfig config{};
    // The keeper holds usrsctp up, so the gone association's slot is the
    // one reused.
    ASSERT_EQ(sctp_create(keeper.get(), &config, 0), SCTP_OK);
    ASSERT_EQ(sctp_create(gone.get(), &config, 0), SCTP_OK);
    uintptr_t gone_token = gone->token;
    sctp_destroy(gone.get());
    ASSERT_EQ(sctp_create(next.get(), &config, 0), SCTP_OK);
    ASSERT_EQ(next->token & 0xFF, gone_token & 0xFF) << "the slot is reused";
    ASSERT_NE(next->token, gone_token);
    sctp_tick(next.get(), SCTP_TICK_MS);
    ASSERT_FALSE(next_sent.empty()) << "its INIT";
    std::vector<uint8_t> stray = next_sent.front();
    next_sent.clear();

    g_log_lines.clear();
    log_init(RTC_LOG_VERBOSE, capture_log);
    // A packet that arrives for the gone association's address: nothing
    // listens there, so usrsctp answers its source with an ABORT.
    usrsctp_conninput(reinterpret_cast<void*>(gone_token), stray.data(), stray.size(), 0);
    log_init(RTC_LOG_NONE, nullptr);
    bool dropped = std::any_of(g_log_lines.begin(), g_log_lines.end(), [](const std::string& line) {
        return line.find("closed association") != std::string::npos;
    });
    EXPECT_TRUE(dropped) << "usrsctp produced no packet for the gone address";
    // Whatever waits to go out leaves at the next tick: none of it may
    // reach the slot's new owner.
    sctp_tick(next.get(), 2 * SCTP_TICK_MS);
    for (const std::vector<uint8_t>& packet : next_sent) {
        // Chunk type 6 (ABORT) right after the 12-byte common header.
        ASSERT_GT(packet.size(), 12u);
        EXPECT_NE(packet[12], 6) << "an ABORT meant for the gone address";
    }
    sctp_destroy(next.get());
    sctp_destroy(keeper.get());
    uint64_t now = 3 * SCTP_TICK_MS;
    EXPECT_TRUE(finish_library(&now));
}

TEST(SctpLibrary, CreateRefusesAMissingOutput) {
    auto assoc = std::make_unique<SctpAssociation>();
    SctpConfig config{};
    assoc->send = nullptr;
    EXPECT_EQ(sctp_create(assoc.get(), &config, 0), SCTP_ERR_INVALID);
    EXPECT_EQ(sctp_create(assoc.get(), nullptr, 0), SCTP_ERR_INVALID);
    EXPECT_EQ(sctp_live_associations(), 0u);
}

}  // namespace
