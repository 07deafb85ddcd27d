// STUN decoding, which the router's glance must agree with, then the
// integrity and fingerprint checks on whatever decodes; a decoded message
// that encodes again must decode to the same fields and pass both checks.
#include "fuzz_common.h"
#include "stun.h"

#include <cstring>

static const char kKey[] = "VOkJxbRl1RmTxUk/WvJxBt";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    static StunMessage msg;
    static StunGlance glance;
    bool glanced = stun_glance(data, size, &glance);
    if (stun_decode(data, size, &msg) != STUN_OK) {
        return 0;
    }
    // The router's glance must see what the agent's decode then sees.
    FUZZ_REQUIRE(glanced && glance.msg_class == msg.msg_class &&
                 memcmp(glance.transaction_id, msg.transaction_id, STUN_TRANSACTION_ID_SIZE) == 0);
    FUZZ_REQUIRE((glance.username != nullptr) == msg.has_username);
    FUZZ_REQUIRE(!msg.has_username || (glance.username_size == msg.username_size &&
                                       memcmp(glance.username, msg.username, msg.username_size) == 0));
    stun_check_fingerprint(data, size, &msg);
    stun_check_integrity(data, size, &msg, kKey, sizeof kKey - 1);
    stun_demux(data, size);

    static uint8_t out[STUN_MAX_MESSAGE_SIZE];
    size_t out_size = 0;
    if (stun_encode(&msg, kKey, sizeof kKey - 1, true, out, sizeof out, &out_size) != STUN_OK) {
        return 0;
    }
    static StunMessage again;
    FUZZ_REQUIRE(stun_decode(out, out_size, &again) == STUN_OK);
    FUZZ_REQUIRE(stun_check_fingerprint(out, out_size, &again));
    FUZZ_REQUIRE(stun_check_integrity(out, out_size, &again, kKey, sizeof kKey - 1));
    FUZZ_REQUIRE(again.msg_class == msg.msg_class && again.method == msg.method);
    FUZZ_REQUIRE(memcmp(again.transaction_id, msg.transaction_id, STUN_TRANSACTION_ID_SIZE) == 0);
    FUZZ_REQUIRE(again.has_username == msg.has_username && again.username_size == msg.username_size &&
                 memcmp(again.username, msg.username, msg.username_size) == 0);
    FUZZ_REQUIRE(again.priority == msg.priority && again.tie_breaker == msg.tie_breaker &&
                 again.use_candidate == msg.use_candidate);
    FUZZ_REQUIRE(again.has_xor_mapped_address == msg.has_xor_mapped_address);
    if (msg.has_xor_mapped_address) {
        FUZZ_REQUIRE(again.xor_mapped_address.port == msg.xor_mapped_address.port &&
                     memcmp(again.xor_mapped_address.address, msg.xor_mapped_address.address, 16) == 0);
    }
    return 0;
}
