#include "ice.h"

#include "crypto.h"
#include "log.h"

#include <cstdio>
#include <cstring>

// Room for any message the agent writes: a request with the longest
// USERNAME (512 bytes) and its other attributes stays under 700 bytes.
constexpr size_t ICE_SEND_BUFFER = 1024;

namespace {

const char CREDENTIAL_CHARACTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

namespace {

bool random_text(char* out, size_t size) {
    uint8_t bytes[ICE_MAX_PWD];
    if (size > sizeof bytes || !crypto_random_bytes(bytes, size)) {
        return false;
    }
    for (size_t i = 0; i < size; i++) {
        out[i] = CREDENTIAL_CHARACTERS[bytes[i] & 63];
    }
    out[size] = '\0';
    return true;
}

// A time from min_ms to max_ms: the timers of consent checks are spread
// (RFC 7675 section 5.1).
uint64_t random_between(uint64_t min_ms, uint64_t max_ms) {
    uint8_t bytes[2] = {};
    if (!crypto_random_bytes(bytes, sizeof bytes)) {
        // Still inside the allowed interval; only the spread is lost.
        return min_ms;
    }
    return min_ms + ((uint64_t(bytes[0]) << 8) | bytes[1]) % (max_ms - min_ms + 1);
}

void draw_check_timers(IceAgent* agent) {
    agent->consent_interval_ms = random_between(ICE_CONSENT_MIN_MS, ICE_CONSENT_MAX_MS);
    agent->quiet_ms = random_between(ICE_QUIET_MIN_MS, ICE_QUIET_MAX_MS);
}

}  // namespace

bool ice_create(IceAgent* agent, bool controlling) {
    memset(agent, 0, sizeof *agent);
    agent->controlling = controlling;
    agent->state = ICE_STATE_NEW;
    agent->reported_state = ICE_STATE_NEW;
    agent->selected = -1;
    if (!crypto_random_bytes(&agent->tie_breaker, sizeof agent->tie_breaker) ||
        !random_text(agent->local_ufrag, ICE_LOCAL_UFRAG_SIZE) ||
        !random_text(agent->local_pwd, ICE_LOCAL_PWD_SIZE)) {
        LOG_ERROR("ICE: no random numbers for the credentials");
        return false;
    }
    return true;
}

namespace {

// RFC 8445 section 6.1.2.3: G is the controlling side's candidate priority,
// D the controlled side's.
uint64_t pair_priority(const IceAgent* agent, const IcePair* pair) {
    uint64_t local = agent->local[pair->local].priority;
    uint64_t remote = agent->remote[pair->remote].priority;
    uint64_t g = agent->controlling ? local : remote;
    uint64_t d = agent->controlling ? remote : local;
    uint64_t low = g < d ? g : d;
    uint64_t high = g < d ? d : g;
    return (low << 32) + 2 * high + (g > d ? 1 : 0);
}

void update_priorities(IceAgent* agent) {
    for (size_t i = 0; i < agent->pair_count; i++) {
        agent->pairs[i].priority = pair_priority(agent, &agent->pairs[i]);
    }
}

// The local candidate a check to `remote` effectively leaves from: same
// family, loopback for a loopback peer, else the most preferred.
int local_for(const IceAgent* agent, const IceAddress* remote) {
    int best = -1;
    uint32_t best_score = 0;
    bool remote_loopback = address_is_loopback(remote);
    for (size_t i = 0; i < agent->local_count; i++) {
        const IceLocalCandidate* local = &agent->local[i];
        if (local->address.family != remote->family) {
            continue;
        }
        uint32_t score = local->local_preference + 1u;
        if (address_is_loopback(&local->address) == remote_loopback) {
            score += 1u << 20;
        }
        if (best < 0 || score > best_score) {
            best = int(i);
            best_score = score;
        }
    }
    return best;
}

int pair_of_remote(const IceAgent* agent, size_t remote) {
    for (size_t i = 0; i < agent->pair_count; i++) {
        if (agent->pairs[i].remote == remote) {
            return int(i);
        }
    }
    return -1;
}

// Gives every remote candidate without a pair one, where a local candidate
// of its family exists.
void form_pairs(IceAgent* agent) {
    for (size_t r = 0; r < agent->remote_count; r++) {
        if (pair_of_remote(agent, r) >= 0 || agent->pair_count >= ICE_MAX_PAIRS) {
            continue;
        }
        int local = local_for(agent, &agent->remote[r].address);
        if (local < 0) {
            continue;
        }
        IcePair* pair = &agent->pairs[agent->pair_count++];
        memset(pair, 0, sizeof *pair);
        pair->local = uint8_t(local);
        pair->remote = uint8_t(r);
        pair->state = ICE_PAIR_WAITING;
        pair->priority = pair_priority(agent, pair);
    }
}

}  // namespace

bool ice_add_local_candidate(IceAgent* agent, const IceAddress* address, uint16_t local_preference) {
    char text[64];
    ice_address_format(address, text, sizeof text);
    if (agent->local_count >= ICE_MAX_LOCAL_CANDIDATES) {
        LOG_WARNING("ICE: local candidate %s dropped: table full", text);
        return false;
    }
    for (size_t i = 0; i < agent->local_count; i++) {
        if (ice_address_equal(&agent->local[i].address, address)) {
            return false;
        }
    }
    IceLocalCandidate* local = &agent->local[agent->local_count++];
    local->address = *address;
    local->local_preference = local_preference;
    local->priority = candidate_host_priority(local_preference);
    form_pairs(agent);
    return true;
}

namespace {

bool valid_credential(const char* text, size_t max, bool is_ufrag) {
    size_t size = strnlen(text, max + 1);
    if (size == 0 || size > max) {
        return false;
    }
    // A colon in a ufrag would make "remote:local" ambiguous.
    return !is_ufrag || memchr(text, ':', size) == nullptr;
}

}  // namespace

bool ice_set_remote_credentials(IceAgent* agent, const char* ufrag, const char* pwd) {
    if (!valid_credential(ufrag, ICE_MAX_UFRAG, true) || !valid_credential(pwd, ICE_MAX_PWD, false) ||
        strlen(ufrag) + 1 + ICE_LOCAL_UFRAG_SIZE > STUN_MAX_USERNAME) {
        LOG_WARNING("ICE: remote credentials refused (ufrag of %zu bytes, pwd of %zu bytes)",
                    strnlen(ufrag, ICE_MAX_UFRAG + 1), strnlen(pwd, ICE_MAX_PWD + 1));
        return false;
    }
    if (agent->has_remote_credentials) {
        bool same = strcmp(agent->remote_ufrag, ufrag) == 0 && strcmp(agent->remote_pwd, pwd) == 0;
        if (!same) {
            LOG_WARNING("ICE: remote credentials changed; ICE restarts are not supported");
        }
        return same;
    }
    // Both lengths were checked above.
    memcpy(agent->remote_ufrag, ufrag, strlen(ufrag) + 1);
    memcpy(agent->remote_pwd, pwd, strlen(pwd) + 1);
    agent->has_remote_credentials = true;
    agent->remote_news = true;
    return true;
}

namespace {

int find_remote(const IceAgent* agent, const IceAddress* address) {
    for (size_t i = 0; i < agent->remote_count; i++) {
        if (ice_address_equal(&agent->remote[i].address, address)) {
            return int(i);
        }
    }
    return -1;
}

// Adds or updates a remote candidate; its index, or -1 when refused.
int add_remote(IceAgent* agent, const IceAddress* address, uint32_t priority, CandidateType type) {
    char text[64];
    ice_address_format(address, text, sizeof text);
    if ((address->family != 4 && address->family != 6) || address->port == 0 ||
        address_is_unspecified(address) || priority == 0) {
        LOG_DEBUG("ICE: remote candidate %s with priority %u refused", text, unsigned(priority));
        return -1;
    }
    int index = find_remote(agent, address);
    if (index >= 0) {
        // A signalled candidate tells us more than a peer-reflexive guess.
        IceRemoteCandidate* known = &agent->remote[index];
        if (known->type == CANDIDATE_TYPE_PRFLX && type != CANDIDATE_TYPE_PRFLX) {
            known->type = type;
            known->priority = priority;
            update_priorities(agent);
        }
        return index;
    }
    if (agent->remote_count >= ICE_MAX_REMOTE_CANDIDATES) {
        LOG_WARNING_COUNTED("ICE: remote candidate %s dropped: table full", text);
        return -1;
    }
    index = int(agent->remote_count++);
    IceRemoteCandidate* remote = &agent->remote[index];
    memset(remote, 0, sizeof *remote);
    remote->address = *address;
    remote->priority = priority;
    remote->type = type;
    form_pairs(agent);
    agent->remote_news = true;
    LOG_DEBUG("ICE: remote candidate %s, priority %u", text, unsigned(priority));
    return index;
}

}  // namespace

bool ice_add_remote_address(IceAgent* agent, const IceAddress* address, uint32_t priority,
                            CandidateType type) {
    return add_remote(agent, address, priority, type) >= 0;
}

bool ice_add_remote_candidate(IceAgent* agent, const Candidate* candidate) {
    IceAddress address = {};
    if (candidate->address_kind == CANDIDATE_ADDRESS_IPV4) {
        address.family = 4;
        memcpy(address.address, candidate->ip, 4);
    } else if (candidate->address_kind == CANDIDATE_ADDRESS_IPV6) {
        address.family = 6;
        memcpy(address.address, candidate->ip, 16);
        if (memcmp(address.address, V4_MAPPED_PREFIX, sizeof V4_MAPPED_PREFIX) == 0) {
            address.family = 4;
            memmove(address.address, candidate->ip + 12, 4);
            memset(address.address + 4, 0, 12);
        }
    } else {
        LOG_DEBUG("ICE: remote candidate \"%s\" is a name, not an address; ignored", candidate->address);
        return false;
    }
    address.port = candidate->port;
    return add_remote(agent, &address, candidate->priority, candidate->type) >= 0;
}

void ice_start(IceAgent* agent, uint64_t now_ms) {
    if (agent->started) {
        return;
    }
    agent->started = true;
    agent->start_ms = now_ms;
    agent->next_check_ms = now_ms;
    // What the remote told us before the start counts from the start.
    agent->remote_news = false;
    agent->remote_news_ms = now_ms;
    agent->state = ICE_STATE_CHECKING;
    if (agent->on_state != nullptr) {
        agent->reported_state = agent->state;
        agent->on_state(agent->owner, agent->state);
    }
}

// ---------------------------------------------------------------------------
// Sending

namespace {

void send_message(IceAgent* agent, const IceAddress* to, const StunMessage* msg, const char* key) {
    uint8_t buffer[ICE_SEND_BUFFER];
    size_t size = 0;
    StunResult result = stun_encode(msg, key, strlen(key), true, buffer, sizeof buffer, &size);
    if (result != STUN_OK) {
        LOG_ERROR("ICE: cannot encode a STUN message: %s", stun_result_name(result));
        return;
    }
    if (agent->send != nullptr) {
        agent->send(agent->owner, to, buffer, size);
    }
}

void send_request(IceAgent* agent, IcePair* pair, const uint8_t* transaction_id, bool use_candidate) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    memcpy(msg.transaction_id, transaction_id, STUN_TRANSACTION_ID_SIZE);
    int written =
        snprintf(msg.username, sizeof msg.username, "%s:%s", agent->remote_ufrag, agent->local_ufrag);
    if (written < 0 || size_t(written) > STUN_MAX_USERNAME) {
        return;  // ruled out when the credentials were set
    }
    msg.has_username = true;
    msg.username_size = size_t(written);
    msg.has_priority = true;
    msg.priority = (ICE_TYPE_PREFERENCE_PRFLX << 24) |
                   (uint32_t(agent->local[pair->local].local_preference) << 8) | 255u;
    msg.ice_controlling = agent->controlling;
    msg.ice_controlled = !agent->controlling;
    pair->sent_controlling = agent->controlling;
    msg.tie_breaker = agent->tie_breaker;
    msg.use_candidate = use_candidate && agent->controlling;
    send_message(agent, &agent->remote[pair->remote].address, &msg, agent->remote_pwd);
}

void send_success(IceAgent* agent, const IceAddress* to, const StunMessage* request) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_SUCCESS, STUN_METHOD_BINDING);
    memcpy(msg.transaction_id, request->transaction_id, STUN_TRANSACTION_ID_SIZE);
    msg.has_xor_mapped_address = true;
    msg.xor_mapped_address = *to;
    send_message(agent, to, &msg, agent->local_pwd);
}

void send_error(IceAgent* agent, const IceAddress* to, const StunMessage* request, uint16_t code,
                const char* reason) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_ERROR, STUN_METHOD_BINDING);
    memcpy(msg.transaction_id, request->transaction_id, STUN_TRANSACTION_ID_SIZE);
    msg.has_error_code = true;
    msg.error_code = code;
    snprintf(msg.reason, sizeof msg.reason, "%s", reason);
    if (code == STUN_ERROR_UNKNOWN_ATTRIBUTE) {
        size_t count = request->unknown_required_count;
        msg.unknown_attribute_count = count < STUN_MAX_UNKNOWN ? count : STUN_MAX_UNKNOWN;
        memcpy(msg.unknown_attributes, request->unknown_required,
               msg.unknown_attribute_count * sizeof msg.unknown_attributes[0]);
    }
    send_message(agent, to, &msg, agent->local_pwd);
}

// Sends the first transmission of a new check on a pair.
void start_check(IceAgent* agent, size_t index, bool use_candidate, uint64_t now_ms) {
    IcePair* pair = &agent->pairs[index];
    if (!stun_new_transaction_id(pair->transaction_id)) {
        LOG_ERROR("ICE: no random numbers for a transaction id");
        return;
    }
    pair->in_flight = true;
    pair->use_candidate = use_candidate;
    pair->triggered = 0;
    pair->transmissions = 1;
    pair->next_transmit_ms = now_ms + ICE_RTO_MS;
    if (pair->state == ICE_PAIR_WAITING || pair->state == ICE_PAIR_FAILED) {
        pair->state = ICE_PAIR_IN_PROGRESS;
    }
    send_request(agent, pair, pair->transaction_id, use_candidate);
}

// A consent check on the selected pair, remembered among the pending ones.
void send_consent_check(IceAgent* agent, uint64_t now_ms) {
    if (agent->selected < 0) {
        return;
    }
    uint8_t id[STUN_TRANSACTION_ID_SIZE];
    if (!stun_new_transaction_id(id)) {
        LOG_ERROR("ICE: no random numbers for a transaction id");
        // Counts as sent for the pacing: the next try comes a pace later,
        // not at once, which would spin the caller's timer.
        agent->check_ms = now_ms;
        return;
    }
    for (size_t i = ICE_CONSENT_PENDING - 1; i > 0; i--) {
        memcpy(agent->consent_transaction_id[i], agent->consent_transaction_id[i - 1],
               STUN_TRANSACTION_ID_SIZE);
        agent->consent_pending[i] = agent->consent_pending[i - 1];
    }
    memcpy(agent->consent_transaction_id[0], id, STUN_TRANSACTION_ID_SIZE);
    agent->consent_pending[0] = true;
    agent->check_ms = now_ms;
    draw_check_timers(agent);
    send_request(agent, &agent->pairs[agent->selected], agent->consent_transaction_id[0], false);
}

// When the next consent check is due: the earlier of the consent pace and
// the first check of a silence, never sooner than the silence's pace after
// the last one. *coarse gets the times paced in seconds, *exact the
// silence's pace once it decides (UINT64_MAX otherwise): the 200 ms gaps of
// a silence must be kept to the millisecond, the others may run late.
void consent_check_times(const IceAgent* agent, uint64_t* coarse, uint64_t* exact) {
    uint64_t fresh = agent->consent_ms + agent->consent_interval_ms;
    uint64_t retry = agent->check_ms + ICE_CONSENT_RETRY_MS;
    uint64_t consent = fresh > retry ? fresh : retry;
    uint64_t quiet = agent->heard_ms + agent->quiet_ms;
    uint64_t paced = agent->check_ms + ICE_QUIET_CHECK_MS;
    *exact = paced > quiet ? paced : UINT64_MAX;
    *coarse = paced > quiet || consent < quiet ? consent : quiet;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pair and agent states

namespace {

// The pair data goes to: the nominated one when there is one; otherwise the
// controlling side keeps the first valid pair (the one it nominates) and
// the controlled side takes the best valid pair.
void choose_selected(IceAgent* agent, uint64_t now_ms) {
    int previous = agent->selected;
    if (previous >= 0) {
        const IcePair* current = &agent->pairs[previous];
        bool keep = current->state == ICE_PAIR_SUCCEEDED && (current->nominated || agent->controlling);
        if (keep) {
            return;
        }
    }
    int best = -1;
    for (size_t i = 0; i < agent->pair_count; i++) {
        const IcePair* pair = &agent->pairs[i];
        if (pair->state != ICE_PAIR_SUCCEEDED) {
            continue;
        }
        if (best < 0) {
            best = int(i);
            continue;
        }
        const IcePair* other = &agent->pairs[best];
        if (pair->nominated != other->nominated ? pair->nominated : pair->priority > other->priority) {
            best = int(i);
        }
    }
    agent->selected = best;
    if (best >= 0 && previous < 0) {
        agent->consent_ms = now_ms;
        agent->heard_ms = now_ms;
        agent->check_ms = now_ms;
        draw_check_timers(agent);
    }
    if (best != previous && best >= 0 && log_enabled(RTC_LOG_INFO)) {
        char text[64];
        ice_address_format(&agent->remote[agent->pairs[best].remote].address, text, sizeof text);
        LOG_INFO("ICE: selected pair to %s%s", text, agent->pairs[best].nominated ? " (nominated)" : "");
    }
}

// True when no known pair can still succeed: each one failed and has no
// check in flight (also when there is no pair at all).
bool all_pairs_failed(const IceAgent* agent) {
    for (size_t i = 0; i < agent->pair_count; i++) {
        if (agent->pairs[i].state != ICE_PAIR_FAILED || agent->pairs[i].in_flight) {
            return false;
        }
    }
    return true;
}

// Every pair known so far failed, but the remote may still name more: the
// agent fails only once ICE_REMOTE_CANDIDATE_WAIT_MS has passed since it
// last did.
bool waiting_for_candidates(const IceAgent* agent) {
    return agent->state == ICE_STATE_CHECKING && agent->selected < 0 && agent->has_remote_credentials &&
           all_pairs_failed(agent);
}

void update_state(IceAgent* agent, uint64_t now_ms) {
    if (agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED || !agent->started) {
        return;
    }
    if (agent->selected >= 0) {
        agent->state = agent->pairs[agent->selected].nominated ? ICE_STATE_COMPLETED : ICE_STATE_CONNECTED;
        return;
    }
    if (agent->state == ICE_STATE_CONNECTED || agent->state == ICE_STATE_COMPLETED) {
        LOG_WARNING("ICE: the selected pair stopped answering and no other works");
        agent->state = ICE_STATE_DISCONNECTED;
        return;
    }
    if (waiting_for_candidates(agent) && now_ms - agent->remote_news_ms >= ICE_REMOTE_CANDIDATE_WAIT_MS) {
        LOG_WARNING("ICE: every candidate pair failed (%zu) and the remote named no new one for %llu ms",
                    agent->pair_count, static_cast<unsigned long long>(now_ms - agent->remote_news_ms));
        agent->state = ICE_STATE_FAILED;
    }
}

// Hands the state to on_state if it changed; the last thing an entry point does.
void report(IceAgent* agent) {
    if (agent->state == agent->reported_state) {
        return;
    }
    agent->reported_state = agent->state;
    LOG_INFO("ICE: %s", ice_state_name(agent->state));
    if (agent->on_state != nullptr) {
        agent->on_state(agent->owner, agent->state);
    }
}

void nominate(IceAgent* agent, size_t index, uint64_t now_ms) {
    agent->pairs[index].nominated = true;
    agent->pairs[index].nominate_on_success = false;
    // Choose again (a nominated pair wins) without restarting the consent
    // clock of a selection that already existed.
    bool had_selection = agent->selected >= 0;
    uint64_t consent_ms = agent->consent_ms;
    uint64_t heard_ms = agent->heard_ms;
    uint64_t check_ms = agent->check_ms;
    agent->selected = -1;
    choose_selected(agent, now_ms);
    if (had_selection) {
        agent->consent_ms = consent_ms;
        agent->heard_ms = heard_ms;
        agent->check_ms = check_ms;
    }
}

// The controlling side nominates the pair it selected as soon as it has one.
void nominate_if_due(IceAgent* agent, uint64_t now_ms) {
    if (!agent->controlling || agent->selected < 0 || agent->state >= ICE_STATE_DISCONNECTED) {
        return;
    }
    const IcePair* pair = &agent->pairs[agent->selected];
    if (pair->nominated || (pair->in_flight && pair->use_candidate)) {
        return;
    }
    start_check(agent, size_t(agent->selected), true, now_ms);
}

void switch_role(IceAgent* agent, bool controlling) {
    LOG_INFO("ICE: role conflict, now %s", controlling ? "controlling" : "controlled");
    agent->controlling = controlling;
    update_priorities(agent);
}

}  // namespace

// ---------------------------------------------------------------------------
// Incoming STUN

namespace {

// Something fresh from the selected pair's remote (an answer to one of our
// checks, or a record the DTLS layer accepted) shows the peer alive. True
// when it ends a silence long enough to have started the quicker
// checks: the peer, silent towards us, may not have heard us either.
bool note_heard(IceAgent* agent, const IceAddress* from, uint64_t now_ms) {
    if (agent->selected < 0 ||
        !ice_address_equal(from, &agent->remote[agent->pairs[agent->selected].remote].address)) {
        return false;
    }
    bool after_silence = now_ms - agent->heard_ms >= agent->quiet_ms;
    agent->heard_ms = now_ms;
    return after_silence;
}

// Stamps what the remote told us since the last entry point with this one's
// time.
void take_remote_news(IceAgent* agent, uint64_t now_ms) {
    if (agent->remote_news) {
        agent->remote_news = false;
        agent->remote_news_ms = now_ms;
    }
}

// A verified request proves nothing fresh: its key holds for the whole
// session, so one recorded earlier can be sent again at any time. It never
// counts as life; but from the selected pair's remote, after
// ICE_QUIET_ANSWER_MS without anything that does count, it brings our own
// next check forward to now (still at most one per ICE_QUIET_CHECK_MS),
// whose answer counts if the peer is really there.
void check_on_request(IceAgent* agent, const IceAddress* from, uint64_t now_ms) {
    if (agent->selected < 0 ||
        !ice_address_equal(from, &agent->remote[agent->pairs[agent->selected].remote].address) ||
        now_ms - agent->heard_ms < ICE_QUIET_ANSWER_MS || now_ms - agent->check_ms < ICE_QUIET_CHECK_MS) {
        return;
    }
    send_consent_check(agent, now_ms);
}

bool username_matches(const IceAgent* agent, const StunMessage* msg) {
    size_t local_size = strlen(agent->local_ufrag);
    if (msg->username_size <= local_size || memcmp(msg->username, agent->local_ufrag, local_size) != 0 ||
        msg->username[local_size] != ':') {
        return false;
    }
    if (!agent->has_remote_credentials) {
        return true;
    }
    size_t remote_size = strlen(agent->remote_ufrag);
    return msg->username_size - local_size - 1 == remote_size &&
           memcmp(msg->username + local_size + 1, agent->remote_ufrag, remote_size) == 0;
}

void handle_request(IceAgent* agent, const IceAddress* from, const uint8_t* data, size_t size,
                    const StunMessage* msg, const char* from_text, uint64_t now_ms) {
    if (!stun_check_fingerprint(data, size, msg)) {
        LOG_DEBUG("ICE: request from %s without a valid FINGERPRINT dropped", from_text);
        return;
    }
    if (!msg->has_username || !msg->has_integrity) {
        LOG_DEBUG("ICE: request from %s without USERNAME or MESSAGE-INTEGRITY dropped", from_text);
        return;
    }
    if (!username_matches(agent, msg)) {
        LOG_DEBUG("ICE: request from %s for another USERNAME (%zu bytes) dropped", from_text,
                  msg->username_size);
        return;
    }
    if (!stun_check_integrity(data, size, msg, agent->local_pwd, strlen(agent->local_pwd))) {
        LOG_DEBUG("ICE: request from %s with a wrong MESSAGE-INTEGRITY dropped", from_text);
        return;
    }
    agent->verified_messages++;
    if (msg->unknown_required_count > 0) {
        LOG_DEBUG("ICE: request from %s has %zu unknown required attributes (first 0x%04X)", from_text,
                  msg->unknown_required_count, unsigned(msg->unknown_required[0]));
        send_error(agent, from, msg, STUN_ERROR_UNKNOWN_ATTRIBUTE, "Unknown Attribute");
        return;
    }
    if (!msg->has_priority || msg->priority == 0) {
        LOG_DEBUG("ICE: request from %s without PRIORITY", from_text);
        send_error(agent, from, msg, STUN_ERROR_BAD_REQUEST, "Bad Request");
        return;
    }
    // Role conflicts (RFC 8445 section 7.3.1.1): the larger tie-breaker
    // stays controlling.
    if (agent->controlling && msg->ice_controlling) {
        if (agent->tie_breaker >= msg->tie_breaker) {
            send_error(agent, from, msg, STUN_ERROR_ROLE_CONFLICT, "Role Conflict");
            return;
        }
        switch_role(agent, false);
    } else if (!agent->controlling && msg->ice_controlled) {
        if (agent->tie_breaker >= msg->tie_breaker) {
            switch_role(agent, true);
        } else {
            send_error(agent, from, msg, STUN_ERROR_ROLE_CONFLICT, "Role Conflict");
            return;
        }
    }
    send_success(agent, from, msg);
    check_on_request(agent, from, now_ms);

    int remote = find_remote(agent, from);
    if (remote < 0) {
        remote = add_remote(agent, from, msg->priority, CANDIDATE_TYPE_PRFLX);
        if (remote < 0) {
            return;
        }
        LOG_INFO("ICE: peer-reflexive candidate %s", from_text);
    }
    agent->remote[remote].checked = true;
    int index = pair_of_remote(agent, size_t(remote));
    if (index < 0) {
        return;
    }
    IcePair* pair = &agent->pairs[index];
    // Triggered check (section 7.3.1.4): answer the peer's check with one of
    // ours on the same pair, unless ours already succeeded or is running.
    if (pair->state == ICE_PAIR_WAITING || pair->state == ICE_PAIR_FAILED) {
        if (pair->state == ICE_PAIR_FAILED) {
            pair->state = ICE_PAIR_WAITING;
        }
        if (pair->triggered == 0 && !pair->in_flight) {
            pair->triggered = ++agent->trigger_counter;
        }
    }
    if (msg->use_candidate && !agent->controlling) {
        if (pair->state == ICE_PAIR_SUCCEEDED) {
            if (!pair->nominated) {
                nominate(agent, size_t(index), now_ms);
            }
        } else {
            pair->nominate_on_success = true;
        }
    }
}

// Which of the latest consent checks awaiting an answer has this
// transaction id: 0 the newest, 1 the one before and so on; -1 none.
int consent_check_of(const IceAgent* agent, const uint8_t id[STUN_TRANSACTION_ID_SIZE]) {
    for (int i = 0; i < int(ICE_CONSENT_PENDING); i++) {
        if (agent->consent_pending[i] &&
            memcmp(agent->consent_transaction_id[i], id, STUN_TRANSACTION_ID_SIZE) == 0) {
            return i;
        }
    }
    return -1;
}

void handle_response(IceAgent* agent, const IceAddress* from, const uint8_t* data, size_t size,
                     const StunMessage* msg, const char* from_text, uint64_t now_ms) {
    int index = -1;
    for (size_t i = 0; i < agent->pair_count && index < 0; i++) {
        if (agent->pairs[i].in_flight &&
            memcmp(agent->pairs[i].transaction_id, msg->transaction_id, STUN_TRANSACTION_ID_SIZE) == 0) {
            index = int(i);
        }
    }
    int consent_check = index < 0 && agent->selected >= 0 ? consent_check_of(agent, msg->transaction_id) : -1;
    bool consent = consent_check >= 0;
    if (consent) {
        index = agent->selected;
    }
    if (index < 0) {
        LOG_DEBUG("ICE: response from %s matches no check", from_text);
        return;
    }
    IcePair* pair = &agent->pairs[index];
    if (!ice_address_equal(from, &agent->remote[pair->remote].address)) {
        LOG_DEBUG("ICE: response from %s, but the check went elsewhere", from_text);
        return;
    }
    if (!stun_check_fingerprint(data, size, msg) ||
        !stun_check_integrity(data, size, msg, agent->remote_pwd, strlen(agent->remote_pwd))) {
        LOG_DEBUG("ICE: response from %s fails FINGERPRINT or MESSAGE-INTEGRITY", from_text);
        return;
    }
    agent->verified_messages++;
    // An answer to our own check proves both directions: no need for the
    // check a silence ended by the peer's data would get.
    note_heard(agent, from, now_ms);
    if (consent) {
        agent->consent_pending[consent_check] = false;
        if (msg->msg_class == STUN_CLASS_SUCCESS) {
            agent->consent_ms = now_ms;
        }
        return;
    }
    pair->in_flight = false;
    if (msg->msg_class == STUN_CLASS_ERROR) {
        uint16_t code = msg->has_error_code ? msg->error_code : 0;
        if (code == STUN_ERROR_ROLE_CONFLICT) {
            // Section 7.2.5.1: take the other role and check the pair again,
            // unless an earlier conflict already switched it.
            if (agent->controlling == pair->sent_controlling) {
                switch_role(agent, !agent->controlling);
            }
            if (pair->state != ICE_PAIR_SUCCEEDED) {
                pair->state = ICE_PAIR_WAITING;
            }
            pair->triggered = ++agent->trigger_counter;
            return;
        }
        LOG_DEBUG("ICE: check to %s failed with error %u", from_text, unsigned(code));
        pair->state = ICE_PAIR_FAILED;
        if (agent->selected == index) {
            agent->selected = -1;
            choose_selected(agent, now_ms);
        }
        return;
    }
    pair->state = ICE_PAIR_SUCCEEDED;
    agent->remote[pair->remote].checked = true;
    if ((pair->use_candidate && agent->controlling) || (pair->nominate_on_success && !agent->controlling)) {
        nominate(agent, size_t(index), now_ms);
    } else {
        choose_selected(agent, now_ms);
    }
    if (agent->selected == index) {
        agent->consent_ms = now_ms;
    }
    nominate_if_due(agent, now_ms);
}

}  // namespace

namespace {
void start_triggered_check(IceAgent* agent, uint64_t now_ms);
}  // namespace

void ice_on_datagram(IceAgent* agent, const IceAddress* from, const uint8_t* data, size_t size,
                     uint64_t now_ms) {
    if (agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED) {
        return;
    }
    take_remote_news(agent, now_ms);
    char from_text[64];
    ice_address_format(from, from_text, sizeof from_text);
    StunDemux kind = stun_demux(data, size);
    if (kind == STUN_DEMUX_DTLS) {
        if (!ice_address_checked(agent, from)) {
            LOG_DEBUG("ICE: %zu-byte datagram from unchecked address %s dropped", size, from_text);
            return;
        }
        if (agent->on_data != nullptr) {
            agent->data_from = *from;
            agent->on_data(agent->owner, data, size);
        }
        return;
    }
    if (kind != STUN_DEMUX_STUN) {
        LOG_DEBUG("ICE: datagram from %s with first byte %u dropped", from_text,
                  size > 0 ? unsigned(data[0]) : 0u);
        return;
    }
    StunMessage msg;
    StunResult result = stun_decode(data, size, &msg);
    if (result != STUN_OK) {
        LOG_DEBUG("ICE: %zu bytes from %s are not STUN: %s", size, from_text, stun_result_name(result));
        return;
    }
    if (msg.method != STUN_METHOD_BINDING) {
        LOG_DEBUG("ICE: STUN method 0x%03X from %s ignored", unsigned(msg.method), from_text);
        return;
    }
    if (msg.msg_class == STUN_CLASS_REQUEST) {
        handle_request(agent, from, data, size, &msg, from_text, now_ms);
    } else if (msg.msg_class == STUN_CLASS_SUCCESS || msg.msg_class == STUN_CLASS_ERROR) {
        handle_response(agent, from, data, size, &msg, from_text, now_ms);
    }
    // Indications are keep-alives: nothing to do.
    take_remote_news(agent, now_ms);  // a peer-reflexive source
    // The check this request triggered goes out now when the pacing allows,
    // not at the caller's next look at the timer: the peer is waiting on it.
    start_triggered_check(agent, now_ms);
    update_state(agent, now_ms);
    report(agent);
}

// ---------------------------------------------------------------------------
// Timers

namespace {

// The next pair to check: the oldest triggered one, else the waiting pair
// of highest priority.
int next_pair_to_check(const IceAgent* agent) {
    int triggered = -1;
    int waiting = -1;
    for (size_t i = 0; i < agent->pair_count; i++) {
        const IcePair* pair = &agent->pairs[i];
        if (pair->in_flight) {
            continue;
        }
        if (pair->triggered != 0 && (triggered < 0 || pair->triggered < agent->pairs[triggered].triggered)) {
            triggered = int(i);
        }
        if (pair->state == ICE_PAIR_WAITING &&
            (waiting < 0 || pair->priority > agent->pairs[waiting].priority)) {
            waiting = int(i);
        }
    }
    return triggered >= 0 ? triggered : waiting;
}

bool checks_running(const IceAgent* agent) {
    return agent->started && agent->has_remote_credentials &&
           (agent->state == ICE_STATE_CHECKING || agent->state == ICE_STATE_CONNECTED);
}

void start_triggered_check(IceAgent* agent, uint64_t now_ms) {
    if (!checks_running(agent) || now_ms < agent->next_check_ms) {
        return;
    }
    int index = next_pair_to_check(agent);
    if (index >= 0 && agent->pairs[index].triggered != 0) {
        start_check(agent, size_t(index), false, now_ms);
        agent->next_check_ms = now_ms + ICE_PACING_MS;
    }
}

}  // namespace

namespace {

// ice_next_timeout_ms with the times paced in seconds rounded up to grid_ms.
uint64_t next_timeout(const IceAgent* agent, uint64_t grid_ms) {
    uint64_t next = UINT64_MAX;
    if (!agent->started || agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED) {
        return next;
    }
    if (agent->remote_news && agent->state == ICE_STATE_CHECKING && agent->selected < 0) {
        return 0;  // due at once, to give the news its time
    }
    for (size_t i = 0; i < agent->pair_count; i++) {
        if (agent->pairs[i].in_flight && agent->pairs[i].next_transmit_ms < next) {
            next = agent->pairs[i].next_transmit_ms;
        }
    }
    if (checks_running(agent) && next_pair_to_check(agent) >= 0 && agent->next_check_ms < next) {
        next = agent->next_check_ms;
    }
    if (agent->selected >= 0) {
        uint64_t check = 0;
        uint64_t exact = 0;
        consent_check_times(agent, &check, &exact);
        uint64_t expiry = agent->consent_ms + ICE_CONSENT_TIMEOUT_MS;
        uint64_t silence = agent->heard_ms + ICE_SILENCE_TIMEOUT_MS;
        uint64_t coarse = check < expiry ? check : expiry;
        coarse = silence < coarse ? silence : coarse;
        coarse = (coarse + grid_ms - 1) / grid_ms * grid_ms;
        next = exact < next ? exact : next;
        next = coarse < next ? coarse : next;
    } else if (agent->state == ICE_STATE_CHECKING) {
        uint64_t deadline = agent->start_ms + ICE_CONNECT_TIMEOUT_MS;
        next = deadline < next ? deadline : next;
        if (waiting_for_candidates(agent)) {
            uint64_t give_up = agent->remote_news_ms + ICE_REMOTE_CANDIDATE_WAIT_MS;
            next = give_up < next ? give_up : next;
        }
    }
    return next;
}

}  // namespace

uint64_t ice_next_timeout_ms(const IceAgent* agent) { return next_timeout(agent, 1); }

uint64_t ice_next_timeout_on_grid_ms(const IceAgent* agent, uint64_t grid_ms) {
    return next_timeout(agent, grid_ms > 0 ? grid_ms : 1);
}

namespace {

void retransmit_or_fail(IceAgent* agent, uint64_t now_ms) {
    for (size_t i = 0; i < agent->pair_count; i++) {
        IcePair* pair = &agent->pairs[i];
        if (!pair->in_flight || now_ms < pair->next_transmit_ms) {
            continue;
        }
        if (pair->transmissions >= ICE_MAX_TRANSMISSIONS) {
            pair->in_flight = false;
            if (agent->selected == int(i)) {
                // One check lost on a pair that carries the link says
                // little when loss is heavy: what is heard on it decides
                // (the silence rule and consent expiry). A lost nomination
                // is tried again at once by nominate_if_due.
                LOG_DEBUG("ICE: a check on the selected pair went unanswered; the pair stays");
                continue;
            }
            pair->state = ICE_PAIR_FAILED;
            if (log_enabled(RTC_LOG_DEBUG)) {
                char text[64];
                ice_address_format(&agent->remote[pair->remote].address, text, sizeof text);
                LOG_DEBUG("ICE: no answer from %s; pair failed", text);
            }
            if (agent->selected == int(i)) {
                agent->selected = -1;
                choose_selected(agent, now_ms);
            }
            continue;
        }
        pair->transmissions++;
        pair->next_transmit_ms = now_ms + ICE_RTO_MS;
        send_request(agent, pair, pair->transaction_id, pair->use_candidate);
    }
}

void check_consent(IceAgent* agent, uint64_t now_ms) {
    if (agent->selected < 0) {
        return;
    }
    if (now_ms - agent->heard_ms >= ICE_SILENCE_TIMEOUT_MS) {
        LOG_WARNING("ICE: nothing heard from the peer for %llu ms; disconnected",
                    static_cast<unsigned long long>(now_ms - agent->heard_ms));
        agent->state = ICE_STATE_DISCONNECTED;
        return;
    }
    if (now_ms - agent->consent_ms >= ICE_CONSENT_TIMEOUT_MS) {
        LOG_WARNING("ICE: no consent for %llu ms; disconnected",
                    static_cast<unsigned long long>(now_ms - agent->consent_ms));
        agent->state = ICE_STATE_DISCONNECTED;
        return;
    }
    uint64_t coarse = 0;
    uint64_t exact = 0;
    consent_check_times(agent, &coarse, &exact);
    if (now_ms < coarse && now_ms < exact) {
        return;
    }
    send_consent_check(agent, now_ms);
    // A late wake-up (a busy loop) does not push the rest of a silence's
    // checks back: they keep the pace from when this one was due.
    if (exact <= coarse && now_ms - exact < ICE_QUIET_CHECK_MS) {
        agent->check_ms = exact;
    }
}

}  // namespace

void ice_tick(IceAgent* agent, uint64_t now_ms) {
    if (!agent->started || agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED) {
        return;
    }
    take_remote_news(agent, now_ms);
    retransmit_or_fail(agent, now_ms);
    if (checks_running(agent) && now_ms >= agent->next_check_ms) {
        int index = next_pair_to_check(agent);
        if (index >= 0) {
            start_check(agent, size_t(index), false, now_ms);
            agent->next_check_ms = now_ms + ICE_PACING_MS;
        }
    }
    nominate_if_due(agent, now_ms);
    check_consent(agent, now_ms);
    if (agent->state == ICE_STATE_CHECKING && agent->selected < 0 &&
        now_ms - agent->start_ms >= ICE_CONNECT_TIMEOUT_MS) {
        LOG_WARNING("ICE: no working pair after %llu ms",
                    static_cast<unsigned long long>(ICE_CONNECT_TIMEOUT_MS));
        agent->state = ICE_STATE_FAILED;
    }
    update_state(agent, now_ms);
    report(agent);
}

// ---------------------------------------------------------------------------
// Data and queries

void ice_note_authentic_data(IceAgent* agent, uint64_t now_ms) {
    if (agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED) {
        return;
    }
    if (note_heard(agent, &agent->data_from, now_ms)) {
        send_consent_check(agent, now_ms);
    }
}

bool ice_send(IceAgent* agent, const uint8_t* data, size_t size) {
    if (agent->selected < 0 || agent->state == ICE_STATE_DISCONNECTED || agent->state == ICE_STATE_FAILED ||
        agent->send == nullptr) {
        return false;
    }
    agent->send(agent->owner, &agent->remote[agent->pairs[agent->selected].remote].address, data, size);
    return true;
}

bool ice_selected_remote(const IceAgent* agent, IceAddress* out) {
    if (agent->selected < 0) {
        return false;
    }
    *out = agent->remote[agent->pairs[agent->selected].remote].address;
    return true;
}

bool ice_address_checked(const IceAgent* agent, const IceAddress* address) {
    int index = find_remote(agent, address);
    return index >= 0 && agent->remote[index].checked;
}

bool ice_owns_transaction(const IceAgent* agent, const uint8_t id[STUN_TRANSACTION_ID_SIZE]) {
    for (size_t i = 0; i < agent->pair_count; i++) {
        if (agent->pairs[i].in_flight &&
            memcmp(agent->pairs[i].transaction_id, id, STUN_TRANSACTION_ID_SIZE) == 0) {
            return true;
        }
    }
    return consent_check_of(agent, id) >= 0;
}

const char* ice_state_name(IceState state) {
    switch (state) {
    case ICE_STATE_NEW: return "new";
    case ICE_STATE_CHECKING: return "checking";
    case ICE_STATE_CONNECTED: return "connected";
    case ICE_STATE_COMPLETED: return "completed";
    case ICE_STATE_DISCONNECTED: return "disconnected";
    case ICE_STATE_FAILED: return "failed";
    }
    return "unknown";
}
