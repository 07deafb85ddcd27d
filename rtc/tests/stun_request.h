// Binding requests written by hand for the ICE tests, as if from an agent's
// peer.
#pragma once

#include "stun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A Binding request from a controlling agent (tie-breaker 1) with a new
// transaction id, username and priority; with key it carries
// MESSAGE-INTEGRITY and FINGERPRINT, without it neither.
inline std::vector<uint8_t> controlling_binding_request(const std::string& username, uint32_t priority,
                                                        const char* key) {
    StunMessage msg;
    stun_init(&msg, STUN_CLASS_REQUEST, STUN_METHOD_BINDING);
    EXPECT_TRUE(stun_new_transaction_id(msg.transaction_id));
    msg.has_username = true;
    msg.username_size = username.size();
    memcpy(msg.username, username.data(), username.size());
    msg.has_priority = true;
    msg.priority = priority;
    msg.ice_controlling = true;
    msg.tie_breaker = 1;
    std::vector<uint8_t> bytes(512);
    size_t size = 0;
    bool keyed = key != nullptr;
    EXPECT_EQ(stun_encode(&msg, key, keyed ? strlen(key) : 0, keyed, bytes.data(), bytes.size(), &size),
              STUN_OK);
    bytes.resize(size);
    return bytes;
}
