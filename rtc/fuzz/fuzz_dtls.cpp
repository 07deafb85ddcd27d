// DTLS sessions fed arbitrary datagrams. The first input byte picks our
// role (a client sends its hello first; a server waits for one); the rest
// is a sequence of datagrams, each after a two-byte big-endian length, fed
// with the clock moving a second each time. Nobody holding the described
// certificate's key takes part, so no session may ever connect or pass data
// up, and nothing we send may exceed the MTU.
#include "certificate.h"
#include "dtls.h"
#include "fuzz_common.h"

static void check_send(void*, const uint8_t*, size_t size) { FUZZ_REQUIRE(size > 0 && size <= DTLS_MTU); }

static void check_state(void*, DtlsState state) { FUZZ_REQUIRE(state != DTLS_STATE_CONNECTED); }

static void check_data(void*, const uint8_t*, size_t) { FUZZ_REQUIRE(false); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_init_logging();
    static Certificate* ours = certificate_generate();
    static Certificate* peer = certificate_generate();
    if (!ours || !peer || size == 0) return 0;

    DtlsConfig config{};
    config.role = (data[0] & 1) ? DTLS_ROLE_CLIENT : DTLS_ROLE_SERVER;
    config.certificate = ours;
    config.remote_fingerprint = peer->fingerprint;
    config.callbacks = {nullptr, check_send, check_state, check_data};
    DtlsSession* session = dtls_create(&config);
    if (!session) return 0;
    uint64_t now_ms = 1000;
    dtls_start(session, now_ms);
    size_t at = 1;
    while (at + 2 <= size) {
        size_t length = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        dtls_feed(session, data + at, length, now_ms);
        at += length;
        now_ms += 1000;
        dtls_tick(session, now_ms);
    }
    dtls_close(session);
    dtls_destroy(session);
    return 0;
}
