// The DCEP codec and the channel table on their own, over a fake transport
// that records what the table sends and resets.
#include "dcep.h"
#include "dcep_test_support.h"
#include "exact_copy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds an OPEN from the given fields and encodes it into a buffer of DCEP_MAX_OPEN_SIZE, then
// trims it to the size the encoder reports. The label and protocol pointers borrow the strings'
// storage, which lasts through the encode. A failing encode is recorded as a test failure.
std::vector<uint8_t> open_bytes(uint8_t channel_type, uint16_t priority, uint32_t parameter,
                                const std::string& label, const std::string& protocol) {
    DcepMessage message{};
    message.type = DCEP_MESSAGE_OPEN;
    message.channel_type = channel_type;
    message.priority = priority;
    message.reliability_parameter = parameter;
    message.label_length = static_cast<uint16_t>(label.size());
    message.protocol_length = static_cast<uint16_t>(protocol.size());
    message.label = reinterpret_cast<const uint8_t*>(label.data());
    message.protocol = reinterpret_cast<const uint8_t*>(protocol.data());
    std::vector<uint8_t> out(DCEP_MAX_OPEN_SIZE);
    size_t size = 0;
    EXPECT_EQ(dcep_encode(&message, out.data(), out.size(), &size), DCEP_OK);
    out.resize(size);
    return out;
}

TEST(DcepCodec, OpenMatchesTheWireLayout) {
    std::vector<uint8_t> bytes = open_bytes(0x81, 256, 0x01020304, "fast", "p");
    // Traced from the inputs: the message type, the channel type 0x81, priority 256 as two
    // big-endian bytes 01 00, the parameter as four big-endian bytes, the label length 4 and the
    // protocol length 1 as two bytes each, then "fast" and "p" with no padding.
    const std::vector<uint8_t> expected = {0x03, 0x81, 0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x00,
                                           0x04, 0x00, 0x01, 'f',  'a',  's',  't',  'p'};
    EXPECT_EQ(bytes, expected);
}

TEST(DcepCodec, RoundTripsEveryChannelType) {
    struct Case {
        uint8_t type;
        uint32_t parameter;
        std::string label;
        std::string protocol;
    };
    // One case per channel type. The last case uses the largest 32-bit parameter and a 1024-byte
    // label and protocol; RejectsBadFields shows 1025 being refused.
    const Case cases[] = {
        {DCEP_CHANNEL_RELIABLE, 0, "reliable", ""},
        {DCEP_CHANNEL_RELIABLE_UNORDERED, 0, "", ""},
        {DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT, 3, "r", "proto"},
        {DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED, 0, "fast", ""},
        {DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED, 150, "timed", "x"},
        {DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED_UNORDERED, 0xFFFFFFFF, std::string(1024, 'l'),
         std::string(1024, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.substr(0, 16));
        std::vector<uint8_t> bytes = open_bytes(c.type, 7, c.parameter, c.label, c.protocol);
        // copy stays alive through the checks below, which read the label and protocol through
        // decoded's pointers.
        auto copy = exact_copy(bytes.data(), bytes.size());
        DcepMessage decoded;
        ASSERT_EQ(dcep_decode(copy.get(), bytes.size(), &decoded), DCEP_OK);
        EXPECT_EQ(decoded.type, DCEP_MESSAGE_OPEN);
        EXPECT_EQ(decoded.channel_type, c.type);
        EXPECT_EQ(decoded.priority, 7);
        EXPECT_EQ(decoded.reliability_parameter, c.parameter);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.label), decoded.label_length), c.label);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(decoded.protocol), decoded.protocol_length),
                  c.protocol);
    }
}

TEST(DcepCodec, EveryTruncatedOpenIsRejected) {
    std::vector<uint8_t> bytes = open_bytes(0x00, 0, 0, "reliable", "proto");
    // Every prefix from 0 bytes up to one byte short of the whole message must be TRUNCATED,
    // including prefixes that end inside the header, the label or the protocol.
    for (size_t size = 0; size < bytes.size(); ++size) {
        auto copy = exact_copy(bytes.data(), size);
        DcepMessage decoded;
        EXPECT_EQ(dcep_decode(copy.get(), size, &decoded), DCEP_ERR_TRUNCATED) << size;
    }
}

TEST(DcepCodec, RejectsBadFields) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        int expected;
    };
    // As in the wire-layout test, the label length sits at offsets 8 and 9 and the protocol length
    // at offsets 10 and 11, both big-endian, so 0x04 0x01 is 1025. In the last case both lengths
    // are 0x03FF, each within the limit, yet together far more than the single byte that follows.
    const Case cases[] = {
        {"unknown message type", {0x04, 0x00}, DCEP_ERR_BAD_TYPE},
        {"unknown channel type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DCEP_ERR_BAD_TYPE},
        {"unordered unknown type", {0x03, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DCEP_ERR_BAD_TYPE},
        {"label over 1 KiB", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x04, 0x01, 0, 0}, DCEP_ERR_TOO_LONG},
        {"protocol over 1 KiB", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01}, DCEP_ERR_TOO_LONG},
        {"label past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'}, DCEP_ERR_TRUNCATED},
        {"protocol past the end", {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 'a'}, DCEP_ERR_TRUNCATED},
        {"lengths wrapping 16 bits",
         {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0x03, 0xFF, 0x03, 0xFF, 'a'},
         DCEP_ERR_TRUNCATED},
    };
    for (const Case& c : cases) {
        auto copy = exact_copy(c.bytes.data(), c.bytes.size());
        DcepMessage decoded;
        EXPECT_EQ(dcep_decode(copy.get(), c.bytes.size(), &decoded), c.expected) << c.what;
    }
    // A lone ACK is a whole message: one type byte decodes as OK with no body.
    uint8_t ack = DCEP_MESSAGE_ACK;
    DcepMessage decoded;
    EXPECT_EQ(dcep_decode(&ack, 1, &decoded), DCEP_OK);
    EXPECT_EQ(decoded.type, DCEP_MESSAGE_ACK);
}

TEST(DcepCodec, EncodeRefusesWhatCannotBeWritten) {
    DcepMessage message{};
    message.type = DCEP_MESSAGE_OPEN;
    message.label_length = 5;
    message.label = reinterpret_cast<const uint8_t*>("hello");
    uint8_t out[32];
    size_t size = 0;
    // The header plus 4 bytes is one byte short of the 5-byte label, so NO_ROOM; with 32 bytes the
    // size is the header plus 5.
    EXPECT_EQ(dcep_encode(&message, out, DCEP_OPEN_HEADER_SIZE + 4, &size), DCEP_ERR_NO_ROOM);
    EXPECT_EQ(dcep_encode(&message, out, sizeof out, &size), DCEP_OK);
    EXPECT_EQ(size, DCEP_OPEN_HEADER_SIZE + 5);
    // An encoder given this channel type must refuse it, not write it.
    message.channel_type = 0x05;
    EXPECT_EQ(dcep_encode(&message, out, sizeof out, &size), DCEP_ERR_BAD_TYPE);
    message.channel_type = 0;
    // A label one byte past DCEP_MAX_LABEL is refused even though 32 bytes would fit it.
    message.label_length = DCEP_MAX_LABEL + 1;
    EXPECT_EQ(dcep_encode(&message, out, sizeof out, &size), DCEP_ERR_TOO_LONG);
}

TEST(DcepCodec, ChannelTypeFromApiReliability) {
    struct Case {
        bool unordered;
        bool unreliable;
        uint32_t lifetime;
        uint32_t retransmits;
        uint8_t type;
        uint32_t parameter;
    };
    const Case cases[] = {
        {false, false, 0, 0, 0x00, 0}, {true, false, 500, 3, 0x80, 0},   // reliable ignores the limits
        {true, true, 0, 0, 0x81, 0},                                     // "fast": no retransmissions
        {false, true, 0, 4, 0x01, 4},  {true, true, 250, 4, 0x82, 250},  // a lifetime wins over a count
    };
    for (const Case& c : cases) {
        // Both outputs start at values no case expects, so each case proves they were written.
        uint8_t type = 0xFF;
        uint32_t parameter = 99;
        dcep_channel_type_for(c.unordered, c.unreliable, c.lifetime, c.retransmits, &type, &parameter);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(parameter, c.parameter);
    }
}

// The table over a transport that only records.
struct Sent {
    DcepOutgoing how;
    std::vector<uint8_t> data;
};

// Owner of the table under test: the table sits inside it, so every callback reaches both the
// table and the records through one owner pointer. send_result is what every send returns;
// destroy_on_open makes the open callback destroy the table in the middle of a delivery.
struct FakeTransport : DcepDeliveries {
    DcepTable table;
    std::vector<Sent> sent;
    std::vector<uint16_t> resets;
    std::vector<int> opened;
    int send_result = 0;
    bool destroy_on_open = false;
};

// Records the send, then returns send_result, which a test sets to make the transport refuse.
int fake_send(void* owner, const DcepOutgoing* how, const uint8_t* data, size_t size) {
    auto* t = static_cast<FakeTransport*>(owner);
    t->sent.push_back({*how, std::vector<uint8_t>(data, data + size)});
    return t->send_result;
}

int fake_reset(void* owner, uint16_t stream) {
    static_cast<FakeTransport*>(owner)->resets.push_back(stream);
    return 0;
}

// With destroy_on_open set, destroys the table from inside its own callback, which
// DestroyFromACallbackStopsDelivery relies on.
void fake_open(void* owner, int channel) {
    auto* t = static_cast<FakeTransport*>(owner);
    t->opened.push_back(channel);
    if (t->destroy_on_open) {
        dcep_destroy(&t->table);
    }
}

void fake_message(void* owner, int channel, bool binary, const uint8_t* data, size_t size) {
    static_cast<FakeTransport*>(owner)->note_message(channel, binary, data, size);
}

void fake_closed(void* owner, int channel) { static_cast<FakeTransport*>(owner)->closed.push_back(channel); }

class DcepTableTest : public ::testing::Test {
protected:
    // The transport lives on the heap behind t, so the owner pointer handed to the table stays
    // valid for the whole test. RefusedOpensResetTheStream calls this again for each case, which
    // replaces t and so empties every record.
    void SetUp() override {
        t = std::make_unique<FakeTransport>();
        t->table.owner = t.get();
        t->table.send = fake_send;
        t->table.reset_stream = fake_reset;
        t->table.on_open = fake_open;
        t->table.on_message = fake_message;
        t->table.on_closed = fake_closed;
        dcep_init(&t->table);
    }

    // The table holds its channels' names until destroyed (twice is fine).
    void TearDown() override { dcep_destroy(&t->table); }

    // Hands the bytes to the table as if they came in on stream with the given payload identifier,
    // from an exact_copy that lives until the call returns.
    void deliver(uint16_t stream, uint32_t ppid, const std::vector<uint8_t>& bytes) {
        auto copy = exact_copy(bytes.data(), bytes.size());
        dcep_on_message(&t->table, stream, ppid, copy.get(), bytes.size());
    }

    std::unique_ptr<FakeTransport> t;
};

TEST_F(DcepTableTest, StreamsFollowTheRoleAndOpensWaitForTheAssociation) {
    // Channels can be created before a role is known; they get no stream until then, -1 below.
    int a = dcep_open_channel(&t->table, "a", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    int b = dcep_open_channel(&t->table, "b", "proto", DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED, 0, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(dcep_channel(&t->table, a)->stream, -1);
    // As DTLS server the table takes odd streams in creation order: a gets 1, b gets 3.
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_SERVER);
    EXPECT_EQ(dcep_channel(&t->table, a)->stream, 1);
    EXPECT_EQ(dcep_channel(&t->table, b)->stream, 3);
    EXPECT_TRUE(t->sent.empty());
    // The OPENs held back until now go out, one per channel, each as an ordered, fully reliable
    // control message whatever the channel's own type.
    dcep_on_connected(&t->table);
    ASSERT_EQ(t->sent.size(), 2u);
    for (const Sent& s : t->sent) {
        EXPECT_EQ(s.how.ppid, DCEP_PPID_CONTROL);
        EXPECT_FALSE(s.how.unordered);
        EXPECT_EQ(s.how.reliability, 0);
        EXPECT_EQ(s.data[0], DCEP_MESSAGE_OPEN);
    }
    // b's encoded OPEN carries its unordered, no-retransmit type 0x81 and its protocol, on stream
    // 3.
    EXPECT_EQ(t->sent[1].data, open_bytes(0x81, 0, 0, "b", "proto"));
    EXPECT_EQ(t->sent[1].how.stream, 3);
    // Created once everything is known: the OPEN goes at once.
    int c = dcep_open_channel(&t->table, "c", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    EXPECT_EQ(dcep_channel(&t->table, c)->stream, 5);
    EXPECT_EQ(t->sent.size(), 3u);
    // No channel counts as open until the remote's ACK arrives.
    EXPECT_TRUE(t->opened.empty());
}

TEST_F(DcepTableTest, UnorderedChannelSendsOrderedUntilTheAck) {
    // As DTLS client the table takes even streams, starting at 0.
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    int fast =
        dcep_open_channel(&t->table, "fast", nullptr, DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT_UNORDERED, 0, 0);
    ASSERT_EQ(dcep_channel(&t->table, fast)->stream, 0);
    const uint8_t byte = 7;
    ASSERT_EQ(dcep_send(&t->table, fast, true, &byte, 1), 0);
    // Before the ACK even an unordered channel sends ordered; its reliability limit (kind 1, value
    // 0) is already applied.
    EXPECT_FALSE(t->sent.back().how.unordered);
    EXPECT_EQ(t->sent.back().how.reliability, 1);
    EXPECT_EQ(t->sent.back().how.reliability_value, 0u);
    // The ACK on the channel's stream opens it, and from then on its sends go unordered.
    deliver(0, DCEP_PPID_CONTROL, {DCEP_MESSAGE_ACK});
    EXPECT_EQ(t->opened, std::vector<int>{fast});
    ASSERT_EQ(dcep_send(&t->table, fast, true, &byte, 1), 0);
    EXPECT_TRUE(t->sent.back().how.unordered);
    EXPECT_EQ(t->sent.back().how.ppid, DCEP_PPID_BINARY);
    // A second ACK changes nothing.
    deliver(0, DCEP_PPID_CONTROL, {DCEP_MESSAGE_ACK});
    EXPECT_EQ(t->opened.size(), 1u);
}

TEST_F(DcepTableTest, DataBeforeTheAckOpensTheChannel) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    int ch = dcep_open_channel(&t->table, "x", nullptr, DCEP_CHANNEL_RELIABLE_UNORDERED, 0, 0);
    // Data arriving on an unordered channel before its ACK is taken as an ACK: the channel opens
    // first, then the three bytes are delivered.
    deliver(0, DCEP_PPID_BINARY, {1, 2, 3});
    EXPECT_EQ(t->opened, std::vector<int>{ch});
    ASSERT_EQ(t->messages.size(), 1u);
    EXPECT_EQ(t->messages[0].data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DcepTableTest, PayloadIdentifiersMapToMessageKinds) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    // We are the client, so stream 1 belongs to the remote; its OPEN creates the channel that the
    // cases below deliver on.
    deliver(1, DCEP_PPID_CONTROL, open_bytes(0, 0, 0, "remote", ""));
    ASSERT_EQ(t->opened.size(), 1u);
    struct Case {
        uint32_t ppid;
        std::vector<uint8_t> payload;
        bool delivered;
        bool binary;
        size_t size;
    };
    // The two EMPTY identifiers carry one zero byte on the wire yet are delivered with size 0; the
    // partial identifiers are delivered like the whole ones; identifiers 55 and 0 are dropped.
    const Case cases[] = {
        {DCEP_PPID_STRING, {'h', 'i'}, true, false, 2},
        {DCEP_PPID_BINARY, {0, 1, 2}, true, true, 3},
        {DCEP_PPID_STRING_PARTIAL, {'o', 'l', 'd'}, true, false, 3},
        {DCEP_PPID_BINARY_PARTIAL, {9}, true, true, 1},
        {DCEP_PPID_STRING_EMPTY, {0}, true, false, 0},
        {DCEP_PPID_BINARY_EMPTY, {0}, true, true, 0},
        {55, {1}, false, false, 0},
        {0, {1}, false, false, 0},
    };
    for (const Case& c : cases) {
        t->messages.clear();
        deliver(1, c.ppid, c.payload);
        ASSERT_EQ(t->messages.size(), c.delivered ? 1u : 0u) << c.ppid;
        if (c.delivered) {
            EXPECT_EQ(t->messages[0].binary, c.binary) << c.ppid;
            EXPECT_EQ(t->messages[0].data.size(), c.size) << c.ppid;
        }
    }
    // Data on a stream without a channel goes nowhere.
    t->messages.clear();
    // Stream 5 has no channel.
    deliver(5, DCEP_PPID_BINARY, {1});
    EXPECT_TRUE(t->messages.empty());
}

TEST_F(DcepTableTest, EmptyMessagesGoAsOneZeroByte) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    int ch = dcep_open_channel(&t->table, "x", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    // A zero-length send goes out as one zero byte under the EMPTY identifier matching binary or
    // text.
    ASSERT_EQ(dcep_send(&t->table, ch, true, nullptr, 0), 0);
    EXPECT_EQ(t->sent.back().how.ppid, DCEP_PPID_BINARY_EMPTY);
    EXPECT_EQ(t->sent.back().data, std::vector<uint8_t>{0});
    ASSERT_EQ(dcep_send(&t->table, ch, false, nullptr, 0), 0);
    EXPECT_EQ(t->sent.back().how.ppid, DCEP_PPID_STRING_EMPTY);
    const uint8_t text[] = {'a', 'b'};
    ASSERT_EQ(dcep_send(&t->table, ch, false, text, 2), 0);
    EXPECT_EQ(t->sent.back().how.ppid, DCEP_PPID_STRING);
    // The transport's refusal is passed on.
    t->send_result = -3;
    EXPECT_EQ(dcep_send(&t->table, ch, false, text, 2), -3);
}

TEST_F(DcepTableTest, SendRefusedOnBadOrUnstartedChannels) {
    const uint8_t byte = 1;
    // -1, DCEP_MAX_CHANNELS and channel 0 in an empty table are all INVALID.
    EXPECT_EQ(dcep_send(&t->table, -1, true, &byte, 1), DCEP_ERR_INVALID);
    EXPECT_EQ(dcep_send(&t->table, static_cast<int>(DCEP_MAX_CHANNELS), true, &byte, 1), DCEP_ERR_INVALID);
    EXPECT_EQ(dcep_send(&t->table, 0, true, &byte, 1), DCEP_ERR_INVALID);
    int ch = dcep_open_channel(&t->table, "x", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    // The channel exists but has neither role nor connection, so NOT_OPEN, and nothing reaches the
    // transport.
    EXPECT_EQ(dcep_send(&t->table, ch, true, &byte, 1), DCEP_ERR_NOT_OPEN);
    EXPECT_TRUE(t->sent.empty());
    EXPECT_EQ(dcep_open_channel(&t->table, std::string(DCEP_MAX_LABEL + 1, 'x').c_str(), nullptr,
                                DCEP_CHANNEL_RELIABLE, 0, 0),
              DCEP_ERR_INVALID);
    // An over-long label and an unknown channel type are refused at creation.
    EXPECT_EQ(dcep_open_channel(&t->table, "y", nullptr, 0x07, 0, 0), DCEP_ERR_INVALID);
}

TEST_F(DcepTableTest, RemoteOpenIsAckedThenOpened) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_SERVER);
    dcep_on_connected(&t->table);
    // We are the server, so the remote opens even streams; this OPEN asks for a timed, unordered
    // channel with a 250 limit.
    deliver(4, DCEP_PPID_CONTROL, open_bytes(0x82, 3, 250, "timed", "proto"));
    // The ACK is the only thing sent: one byte on the same stream, under the control identifier,
    // sent before on_open fires.
    ASSERT_EQ(t->sent.size(), 1u);
    EXPECT_EQ(t->sent[0].how.stream, 4);
    EXPECT_EQ(t->sent[0].how.ppid, DCEP_PPID_CONTROL);
    EXPECT_EQ(t->sent[0].data, std::vector<uint8_t>{DCEP_MESSAGE_ACK});
    ASSERT_EQ(t->opened.size(), 1u);
    const DcepChannel* ch = dcep_channel(&t->table, t->opened[0]);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->remote_opened);
    EXPECT_STREQ(ch->label, "timed");
    EXPECT_STREQ(ch->protocol, "proto");
    EXPECT_EQ(ch->channel_type, 0x82);
    EXPECT_EQ(ch->reliability_parameter, 250u);
    // Our own channels skip the stream the remote holds... of the other parity anyway.
    int ours = dcep_open_channel(&t->table, "mine", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    // Our first channel takes 1, the lowest odd stream.
    EXPECT_EQ(dcep_channel(&t->table, ours)->stream, 1);
}

TEST_F(DcepTableTest, RefusedOpensResetTheStream) {
    struct Case {
        const char* what;
        uint16_t stream;
        std::vector<uint8_t> bytes;
        bool closes_ours;
    };
    // We are the DTLS client: the remote opens odd streams; ours is on 0.
    const Case cases[] = {
        {"our parity", 2, open_bytes(0, 0, 0, "x", ""), false},
        {"stream in use", 0, open_bytes(0, 0, 0, "x", ""), true},
        {"malformed", 3, {0x03, 0x00, 0, 0}, false},
        {"bad channel type", 5, {0x03, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();  // the previous case's table
        // SetUp replaces t, so resets, opened and closed start empty for this case.
        SetUp();
        dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
        dcep_on_connected(&t->table);
        int ours = dcep_open_channel(&t->table, "ours", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
        ASSERT_EQ(dcep_channel(&t->table, ours)->stream, 0);
        size_t sent_before = t->sent.size();
        // A refused OPEN gets no ACK and no open, only a reset of its own stream; only when that
        // stream is one our channel uses does our channel close too.
        deliver(c.stream, DCEP_PPID_CONTROL, c.bytes);
        EXPECT_TRUE(t->opened.empty());
        EXPECT_EQ(t->sent.size(), sent_before) << "no ACK";
        EXPECT_EQ(t->resets, std::vector<uint16_t>{c.stream});
        EXPECT_EQ(t->closed, c.closes_ours ? std::vector<int>{ours} : std::vector<int>{});
    }
}

TEST_F(DcepTableTest, AtMostSixteenRemoteChannels) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    // With i from 0 up to the limit the remote opens streams 1, 3, … 2*limit+1: one more than
    // DCEP_MAX_INCOMING_CHANNELS, so only the last is refused and reset.
    for (uint16_t i = 0; i <= DCEP_MAX_INCOMING_CHANNELS; ++i) {
        deliver(static_cast<uint16_t>(2 * i + 1), DCEP_PPID_CONTROL, open_bytes(0, 0, 0, "r", ""));
    }
    EXPECT_EQ(t->opened.size(), DCEP_MAX_INCOMING_CHANNELS);
    EXPECT_EQ(t->resets, std::vector<uint16_t>{2 * DCEP_MAX_INCOMING_CHANNELS + 1});
    // Our own channels still have room.
    EXPECT_GE(dcep_open_channel(&t->table, "ours", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0), 0);
    // A closed remote channel frees a place.
    dcep_on_stream_reset(&t->table, 1);
    deliver(101, DCEP_PPID_CONTROL, open_bytes(0, 0, 0, "again", ""));
    EXPECT_EQ(t->opened.size(), DCEP_MAX_INCOMING_CHANNELS + 1);
}

TEST_F(DcepTableTest, ClosingIsMutual) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    int a = dcep_open_channel(&t->table, "a", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    int b = dcep_open_channel(&t->table, "b", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    // a is on stream 0 and b on stream 2; these ACKs open both.
    deliver(0, DCEP_PPID_CONTROL, {DCEP_MESSAGE_ACK});
    deliver(2, DCEP_PPID_CONTROL, {DCEP_MESSAGE_ACK});
    // We close a: our reset goes out, the channel ends on the remote's reset.
    dcep_close_channel(&t->table, a);
    EXPECT_EQ(t->resets, std::vector<uint16_t>{0});
    EXPECT_TRUE(t->closed.empty());
    const uint8_t byte = 1;
    EXPECT_EQ(dcep_send(&t->table, a, true, &byte, 1), DCEP_ERR_NOT_OPEN);
    dcep_on_stream_reset(&t->table, 0);
    EXPECT_EQ(t->closed, std::vector<int>{a});
    // The remote's reset that answers ours draws no second reset from us.
    EXPECT_EQ(t->resets.size(), 1u);
    // The remote closes b: we reset ours in answer and report it closed.
    dcep_on_stream_reset(&t->table, 2);
    EXPECT_EQ(t->resets, (std::vector<uint16_t>{0, 2}));
    EXPECT_EQ(t->closed, (std::vector<int>{a, b}));
    // Stream 0 is free again.
    int c = dcep_open_channel(&t->table, "c", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    EXPECT_EQ(dcep_channel(&t->table, c)->stream, 0);
    // A channel that never sent its OPEN just goes.
    t->table.connected = false;
    int d = dcep_open_channel(&t->table, "d", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    dcep_close_channel(&t->table, d);
    EXPECT_EQ(dcep_channel(&t->table, d), nullptr);
    EXPECT_EQ(t->closed.size(), 2u);
}

TEST_F(DcepTableTest, LosingTheAssociationClosesEveryChannel) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    int a = dcep_open_channel(&t->table, "a", nullptr, DCEP_CHANNEL_RELIABLE, 0, 0);
    deliver(1, DCEP_PPID_CONTROL, open_bytes(0, 0, 0, "remote", ""));
    int remote = t->opened.back();
    // Every channel closes, ours and the remote's, reported in the order they were created, and
    // their slots are gone.
    dcep_on_disconnected(&t->table);
    EXPECT_EQ(t->closed, (std::vector<int>{a, remote}));
    EXPECT_EQ(dcep_channel(&t->table, a), nullptr);
}

TEST_F(DcepTableTest, DestroyFromACallbackStopsDelivery) {
    dcep_set_role(&t->table, DCEP_ROLE_DTLS_CLIENT);
    dcep_on_connected(&t->table);
    t->destroy_on_open = true;
    int ch = dcep_open_channel(&t->table, "x", nullptr, DCEP_CHANNEL_RELIABLE_UNORDERED, 0, 0);
    // The first message opens the channel implicitly; the open callback
    // destroys the table, so the message itself must not be delivered.
    deliver(0, DCEP_PPID_BINARY, {1});
    EXPECT_EQ(t->opened, std::vector<int>{ch});
    EXPECT_TRUE(t->messages.empty());
    // The table was destroyed inside the callback, so it holds no channel any more; TearDown
    // destroys it a second time.
    EXPECT_EQ(dcep_channel(&t->table, ch), nullptr);
}

}  // namespace
