// An ICE agent fed arbitrary datagrams from four source addresses. The first
// input byte picks the role and whether the peer's credentials are known;
// then come records of one byte (source in the low two bits, clock step in
// the rest), a two-byte big-endian length and that many bytes. The agent's
// credentials are fixed so that seeds can hold correctly signed checks.
// Whatever the input:
// - a datagram goes up only from an address that passed a check, and only
//   with a first byte of 20 to 63;
// - the agent sends only to the source of the datagram it is reading (a
//   response) or to one of its remote candidates, never more than it can
//   have written;
// - a connected agent has a selected pair whose address passed a check.
#include "fuzz_common.h"
#include "ice.h"

#include <cstring>

static const char kLocalUfrag[] = "fuzzufrg";
static const char kLocalPwd[] = "fuzzpasswordfuzzpassword";
static const char kRemoteUfrag[] = "peerufrg";
static const char kRemotePwd[] = "peerpasswordpeerpassword";

static IceAgent agent;
static IceAddress sources[4];
static const IceAddress* reading;  // source of the datagram being fed; null in ice_tick

static void check_send(void*, const IceAddress* destination, const uint8_t*, size_t size) {
    FUZZ_REQUIRE(size >= STUN_HEADER_SIZE && size <= 1024);
    bool allowed = reading != nullptr && ice_address_equal(destination, reading);
    for (size_t i = 0; i < agent.remote_count && !allowed; i++) {
        allowed = ice_address_equal(destination, &agent.remote[i].address);
    }
    FUZZ_REQUIRE(allowed);
}

static void check_data(void*, const uint8_t* data, size_t size) {
    FUZZ_REQUIRE(reading != nullptr && size > 0 && data[0] >= 20 && data[0] <= 63);
    FUZZ_REQUIRE(ice_address_checked(&agent, reading));
}

static void check_state(void*, IceState state) {
    if (state == ICE_STATE_CONNECTED || state == ICE_STATE_COMPLETED) {
        IceAddress selected;
        FUZZ_REQUIRE(ice_selected_remote(&agent, &selected) && ice_address_checked(&agent, &selected));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    if (size == 0 || !ice_create(&agent, (data[0] & 1) != 0)) {
        return 0;
    }
    memcpy(agent.local_ufrag, kLocalUfrag, sizeof kLocalUfrag);
    memcpy(agent.local_pwd, kLocalPwd, sizeof kLocalPwd);
    agent.send = check_send;
    agent.on_data = check_data;
    agent.on_state = check_state;
    const char* texts[4] = {"10.0.0.2", "10.0.0.3", "10.0.0.4", "192.0.2.1"};
    for (int i = 0; i < 4; i++) {
        FUZZ_REQUIRE(ice_address_parse(texts[i], uint16_t(2000 + i), &sources[i]));
    }
    IceAddress local;
    FUZZ_REQUIRE(ice_address_parse("10.0.0.1", 1000, &local));
    FUZZ_REQUIRE(ice_add_local_candidate(&agent, &local, 65535));
    FUZZ_REQUIRE(
        ice_add_remote_address(&agent, &sources[0], candidate_host_priority(65535), CANDIDATE_TYPE_HOST));
    bool credentials_first = (data[0] & 2) != 0;
    if (credentials_first) {
        FUZZ_REQUIRE(ice_set_remote_credentials(&agent, kRemoteUfrag, kRemotePwd));
    }
    uint64_t now_ms = 1000;
    reading = nullptr;
    ice_start(&agent, now_ms);

    size_t at = 1;
    while (at + 3 <= size) {
        uint8_t head = data[at];
        size_t length = (size_t(data[at + 1]) << 8) | data[at + 2];
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        reading = &sources[head & 3];
        ice_on_datagram(&agent, reading, data + at, length, now_ms);
        reading = nullptr;
        at += length;
        now_ms += uint64_t(head >> 2) * 100;
        if (ice_next_timeout_ms(&agent) <= now_ms) {
            ice_tick(&agent, now_ms);
        }
        if (!credentials_first && at * 2 >= size && !agent.has_remote_credentials) {
            FUZZ_REQUIRE(ice_set_remote_credentials(&agent, kRemoteUfrag, kRemotePwd));
        }
    }
    return 0;
}
