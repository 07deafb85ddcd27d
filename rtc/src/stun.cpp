/*
 * Decodes and encodes STUN messages for ICE connectivity checks and sorts incoming datagrams into
 * STUN, DTLS or other by their first byte. check_header validates the fixed header for both
 * stun_decode and stun_glance. stun_decode copies the known attributes into a StunMessage and
 * records where MESSAGE-INTEGRITY and FINGERPRINT start; stun_glance only points into the datagram
 * at the transaction id and the first USERNAME. stun_check_integrity and stun_check_fingerprint
 * then use those recorded offsets, so they must be given the same bytes that were decoded.
 * stun_encode writes the header, then the attributes through a StunWriter, and adds
 * MESSAGE-INTEGRITY and FINGERPRINT last, each computed after the length field already counts it.
 */
#include "stun.h"

#include "bytes.h"
#include "crypto.h"
#include "log.h"

#include <cstring>

// Header (RFC 8489 section 5), 20 bytes, big-endian:
//   0..1   message type: 00 (2 bits), then method and class bits interleaved
//          as M11..M7 C1 M6..M4 C0 M3..M0
//   2..3   message length: bytes after the header, a multiple of 4
//   4..7   magic cookie 0x2112A442
//   8..19  transaction id (96 bits)
// Attributes follow, each (section 14):
//   0..1   type
//   2..3   length of the value, without padding
//   4..    value, then 0 to 3 padding bytes up to a multiple of 4

namespace {

// Adds 3 and clears the low two bits, so 0 stays 0, 5 becomes 8 and 8 stays 8.
size_t padded(size_t length) { return (length + 3) & ~size_t(3); }

// Method bits 0-3 stay in place, bits 4-6 move up one to skip C0 at bit 4, and bits 7-11 move up
// two to skip C1 at bit 8. Class bit 1 goes to bit 8 and class bit 0 to bit 4, so method 0x001
// with class 2 gives 0x0101 and with class 1 gives 0x0011.
uint16_t message_type(uint8_t msg_class, uint16_t method) {
    return uint16_t(((method & 0xF80) << 2) | ((method & 0x070) << 1) | (method & 0x00F) |
                    ((msg_class & 2) << 7) | ((msg_class & 1) << 4));
}

// The 16 bytes an IPv6 XOR-MAPPED-ADDRESS is XORed with: the magic cookie
// followed by the transaction id (section 14.2). IPv4 uses the first 4.
void xor_pad(const uint8_t transaction_id[STUN_TRANSACTION_ID_SIZE], uint8_t pad[16]) {
    write_u32(pad, STUN_MAGIC_COOKIE);
    memcpy(pad + 4, transaction_id, STUN_TRANSACTION_ID_SIZE);
}

// MAPPED-ADDRESS and XOR-MAPPED-ADDRESS value (sections 14.1, 14.2):
//   0      reserved (0)
//   1      family: 0x01 IPv4, 0x02 IPv6
//   2..3   port (XORed with the cookie's top 16 bits for XOR-MAPPED)
//   4..    address, 4 or 16 bytes (XORed with cookie + transaction id)
bool decode_address(const uint8_t* value, size_t length, bool xored,
                    const uint8_t transaction_id[STUN_TRANSACTION_ID_SIZE], StunAddress* out) {
    // The reserved byte, the family and the port must be present before any address bytes are
    // read.
    if (length < 4) {
        return false;
    }
    uint8_t family = value[1];
    size_t address_size = family == 0x01 ? 4 : family == 0x02 ? 16 : 0;
    // An unknown family is rejected, and so is a value with extra or missing bytes after the
    // address.
    if (address_size == 0 || length != 4 + address_size) {
        return false;
    }
    // Zeroing first leaves the unused 12 address bytes of an IPv4 result at 0.
    memset(out, 0, sizeof *out);
    out->family = family == 0x01 ? 4 : 6;
    out->port = read_u16(value + 2);
    memcpy(out->address, value + 4, address_size);
    if (xored) {
        uint8_t pad[16];
        xor_pad(transaction_id, pad);
        // The port is XORed with 0x2112, so a wire port of 0xA1B3 decodes to 0x80A1.
        out->port ^= uint16_t(STUN_MAGIC_COOKIE >> 16);
        for (size_t i = 0; i < address_size; i++) {
            out->address[i] ^= pad[i];
        }
    }
    return true;
}

// ERROR-CODE value (section 14.8):
//   0..1   reserved (0)
//   2      low 3 bits: class (hundreds digit, 3 to 6)
//   3      number (0 to 99)
//   4..    reason phrase, UTF-8, under 128 characters
bool decode_error_code(const uint8_t* value, size_t length, StunMessage* out) {
    // The length < 4 test comes first so that length - 4 cannot wrap. At most STUN_MAX_REASON
    // reason bytes are accepted, and the copy below adds a NUL after them.
    if (length < 4 || length - 4 > STUN_MAX_REASON) {
        return false;
    }
    unsigned error_class = value[2] & 0x07;
    unsigned number = value[3];
    if (error_class < 3 || error_class > 6 || number > 99) {
        return false;
    }
    out->has_error_code = true;
    // Class 4 with number 1 gives 401.
    out->error_code = uint16_t(error_class * 100 + number);
    memcpy(out->reason, value + 4, length - 4);
    out->reason[length - 4] = '\0';
    return true;
}

// UNKNOWN-ATTRIBUTES value (section 14.9): a list of 16-bit types.
bool decode_unknown_attributes(const uint8_t* value, size_t length, StunMessage* out) {
    // Odd lengths are rejected. Entries past STUN_MAX_UNKNOWN are dropped without error, and a
    // second UNKNOWN-ATTRIBUTES replaces the list from the first because the count is reset.
    if (length % 2 != 0) {
        return false;
    }
    out->unknown_attribute_count = 0;
    for (size_t i = 0; i + 2 <= length && out->unknown_attribute_count < STUN_MAX_UNKNOWN; i += 2) {
        out->unknown_attributes[out->unknown_attribute_count++] = read_u16(value + i);
    }
    return true;
}

// Values of the other attributes ICE uses, all big-endian:
//   USERNAME            0..n-1  UTF-8, under 513 bytes (section 14.3)
//   MESSAGE-INTEGRITY   0..19   HMAC-SHA1 (section 14.5)
//   FINGERPRINT         0..3    CRC-32 XOR 0x5354554E (section 14.7)
//   PRIORITY            0..3    candidate priority (RFC 8445 section 16.1)
//   USE-CANDIDATE       empty
//   ICE-CONTROLLED,
//   ICE-CONTROLLING     0..7    64-bit tie-breaker
//
// Reads the value of one attribute the codec knows. False if the value
// can't be what the attribute says (wrong length, bad family, bad class).
bool decode_known_attribute(uint16_t type, const uint8_t* value, size_t length, size_t attribute_offset,
                            StunMessage* out, bool* known) {
    *known = true;
    // For MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, ERROR-CODE and PRIORITY, a repeat is accepted
    // without looking at its value, so the first one wins. A USERNAME over STUN_MAX_USERNAME is
    // rejected even when it is a repeat.
    switch (type) {
    case STUN_ATTR_MAPPED_ADDRESS:
        if (out->has_mapped_address) {
            return true;  // the first one counts (section 14)
        }
        out->has_mapped_address = true;
        return decode_address(value, length, false, out->transaction_id, &out->mapped_address);
    case STUN_ATTR_XOR_MAPPED_ADDRESS:
        if (out->has_xor_mapped_address) {
            return true;
        }
        out->has_xor_mapped_address = true;
        return decode_address(value, length, true, out->transaction_id, &out->xor_mapped_address);
    case STUN_ATTR_USERNAME:
        if (length > STUN_MAX_USERNAME) {
            return false;
        }
        if (!out->has_username) {
            out->has_username = true;
            out->username_size = length;
            memcpy(out->username, value, length);
            out->username[length] = '\0';
        }
        return true;
    case STUN_ATTR_MESSAGE_INTEGRITY:
        if (length != CRYPTO_SHA1_SIZE) {
            return false;
        }
        out->has_integrity = true;
        // The offset is where the attribute header starts, not the value; stun_check_integrity
        // hashes everything before it.
        out->integrity_offset = attribute_offset;
        return true;
    case STUN_ATTR_ERROR_CODE: return out->has_error_code || decode_error_code(value, length, out);
    case STUN_ATTR_UNKNOWN_ATTRIBUTES: return decode_unknown_attributes(value, length, out);
    case STUN_ATTR_PRIORITY:
        if (length != 4) {
            return false;
        }
        if (!out->has_priority) {
            out->has_priority = true;
            out->priority = read_u32(value);
        }
        return true;
    case STUN_ATTR_USE_CANDIDATE:
        if (length != 0) {
            return false;
        }
        out->use_candidate = true;
        return true;
    case STUN_ATTR_ICE_CONTROLLED:
    case STUN_ATTR_ICE_CONTROLLING:
        if (length != 8) {
            return false;
        }
        // The tie-breaker comes from the first of the two attributes. If both appear, both flags
        // end up set; stun_encode refuses to send such a message.
        if (!out->ice_controlled && !out->ice_controlling) {
            out->tie_breaker = read_u64(value);
        }
        if (type == STUN_ATTR_ICE_CONTROLLED) {
            out->ice_controlled = true;
        } else {
            out->ice_controlling = true;
        }
        return true;
    case STUN_ATTR_FINGERPRINT:
        if (length != 4) {
            return false;
        }
        out->has_fingerprint = true;
        // stun_decode fails any attribute that follows this one, so this offset is always the last
        // attribute's offset in a decoded message.
        out->fingerprint_offset = attribute_offset;
        return true;
    default: *known = false; return true;
    }
}

// The header's checks, shared by stun_decode and stun_glance; the message
// type in *type when they pass.
StunResult check_header(const uint8_t* data, size_t size, uint16_t* type_out) {
    if (size < STUN_HEADER_SIZE) {
        LOG_DEBUG("STUN: datagram of %zu bytes is shorter than the header", size);
        return STUN_ERR_TOO_SHORT;
    }
    if (size > STUN_MAX_MESSAGE_SIZE) {
        LOG_DEBUG("STUN: datagram of %zu bytes is too long", size);
        return STUN_ERR_TOO_LONG;
    }
    uint16_t type = read_u16(data);
    // STUN messages have their top two bits clear. This check is what tells them apart from other
    // traffic on the same port.
    if (type & 0xC000) {
        LOG_DEBUG("STUN: message type 0x%04x has its top bits set", type);
        return STUN_ERR_NOT_STUN;
    }
    uint32_t cookie = read_u32(data + 4);
    if (cookie != STUN_MAGIC_COOKIE) {
        LOG_DEBUG("STUN: magic cookie 0x%08x", cookie);
        return STUN_ERR_BAD_COOKIE;
    }
    size_t length = read_u16(data + 2);
    // The length must match the datagram exactly, so trailing bytes fail too. The subtraction
    // cannot wrap because size is at least the header here.
    if (length % 4 != 0 || length != size - STUN_HEADER_SIZE) {
        LOG_DEBUG("STUN: length field %zu for %zu bytes after the header", length, size - STUN_HEADER_SIZE);
        return STUN_ERR_BAD_LENGTH;
    }
    *type_out = type;
    return STUN_OK;
}

// Inverse of the class bits in message_type: bit 8 becomes class bit 1 and bit 4 becomes class bit
// 0, so 0x0101 gives class 2.
uint8_t class_of(uint16_t type) { return uint8_t(((type >> 7) & 2) | ((type >> 4) & 1)); }

}  // namespace

StunResult stun_decode(const uint8_t* data, size_t size, StunMessage* out) {
    memset(out, 0, sizeof *out);
    uint16_t type = 0;
    StunResult header = check_header(data, size, &type);
    if (header != STUN_OK) return header;
    out->msg_class = class_of(type);
    // Undoes message_type's spreading of the method: 0x0101 gives method 0x001.
    out->method = uint16_t(((type >> 2) & 0xF80) | ((type >> 1) & 0x070) | (type & 0x00F));
    memcpy(out->transaction_id, data + 8, STUN_TRANSACTION_ID_SIZE);

    size_t offset = STUN_HEADER_SIZE;
    while (offset < size) {
        if (size - offset < 4) {
            LOG_DEBUG("STUN: attribute header at %zu runs past the end (%zu)", offset, size);
            return STUN_ERR_ATTRIBUTE_OVERRUN;
        }
        uint16_t attribute_type = read_u16(data + offset);
        size_t value_length = read_u16(data + offset + 2);
        // size - offset is at least 4 here, so the subtraction is fine. Padding must be present
        // even after the last attribute, which keeps offset a multiple of 4 and ending exactly at
        // size.
        if (padded(value_length) > size - offset - 4) {
            LOG_DEBUG("STUN: attribute 0x%04x at %zu of length %zu runs past the end (%zu)", attribute_type,
                      offset, value_length, size);
            return STUN_ERR_ATTRIBUTE_OVERRUN;
        }
        // This is checked when the next attribute is reached, so anything after FINGERPRINT fails,
        // even attributes that would otherwise be skipped after MESSAGE-INTEGRITY.
        if (out->has_fingerprint) {
            LOG_DEBUG("STUN: attribute 0x%04x follows FINGERPRINT", attribute_type);
            return STUN_ERR_FINGERPRINT_NOT_LAST;
        }
        const uint8_t* value = data + offset + 4;
        // Section 14.5: after MESSAGE-INTEGRITY only FINGERPRINT may follow;
        // anything else there is ignored.
        if (!out->has_integrity || attribute_type == STUN_ATTR_FINGERPRINT) {
            bool known = false;
            if (!decode_known_attribute(attribute_type, value, value_length, offset, out, &known)) {
                LOG_DEBUG("STUN: malformed attribute 0x%04x of length %zu", attribute_type, value_length);
                return STUN_ERR_BAD_ATTRIBUTE;
            }
            // Section 14: types 0x0000-0x7FFF are comprehension-required.
            if (!known && attribute_type < 0x8000) {
                // The count keeps rising past the array size, so the caller sees how many were
                // found while only the first STUN_MAX_UNKNOWN are stored.
                if (out->unknown_required_count < STUN_MAX_UNKNOWN) {
                    out->unknown_required[out->unknown_required_count] = attribute_type;
                }
                out->unknown_required_count++;
            }
        }
        offset += 4 + padded(value_length);
    }
    return STUN_OK;
}

// Makes no copies: transaction_id and username point into data and are valid only as long as data
// is. Attribute values are not checked. The scan stops at the first USERNAME or MESSAGE-INTEGRITY,
// and the result is true with a null username when neither appears. On a header failure out is
// left untouched.
bool stun_glance(const uint8_t* data, size_t size, StunGlance* out) {
    uint16_t type = 0;
    if (check_header(data, size, &type) != STUN_OK) return false;
    out->msg_class = class_of(type);
    out->transaction_id = data + 8;
    out->username = nullptr;
    out->username_size = 0;
    size_t offset = STUN_HEADER_SIZE;
    while (offset + 4 <= size) {
        uint16_t attribute_type = read_u16(data + offset);
        size_t value_length = read_u16(data + offset + 2);
        if (padded(value_length) > size - offset - 4) return false;
        if (attribute_type == STUN_ATTR_USERNAME) {
            out->username = data + offset + 4;
            out->username_size = value_length;
            break;
        }
        if (attribute_type == STUN_ATTR_MESSAGE_INTEGRITY) break;  // nothing after it counts
        offset += 4 + padded(value_length);
    }
    return true;
}

bool stun_check_fingerprint(const uint8_t* data, size_t size, const StunMessage* msg) {
    // FINGERPRINT must be the last 8 bytes of the datagram. The CRC covers every byte before it,
    // including a header whose length field already counts the fingerprint, as the sender wrote
    // it.
    if (!msg->has_fingerprint || msg->fingerprint_offset < STUN_HEADER_SIZE ||
        msg->fingerprint_offset > size || size - msg->fingerprint_offset != 8) {
        return false;
    }
    uint32_t expected = crypto_crc32(data, msg->fingerprint_offset) ^ STUN_FINGERPRINT_XOR;
    return read_u32(data + msg->fingerprint_offset + 4) == expected;
}

bool stun_check_integrity(const uint8_t* data, size_t size, const StunMessage* msg, const void* key,
                          size_t key_size) {
    size_t offset = msg->integrity_offset;
    // The 4-byte attribute header and the 20-byte HMAC must both lie inside the datagram.
    if (!msg->has_integrity || offset < STUN_HEADER_SIZE || offset > size ||
        size - offset < 4 + CRYPTO_SHA1_SIZE) {
        return false;
    }
    // The HMAC covers the message as it stood when MESSAGE-INTEGRITY was the
    // last attribute: the length field counts up to the end of it, which
    // leaves out a FINGERPRINT that follows.
    uint8_t header[STUN_HEADER_SIZE];
    memcpy(header, data, STUN_HEADER_SIZE);
    // The header is copied so the caller's bytes stay const. For example, with MESSAGE-INTEGRITY
    // at offset 28 the length becomes 28 + 24 - 20 = 32, even though a following FINGERPRINT makes
    // the length on the wire 40.
    write_u16(header + 2, uint16_t(offset + 4 + CRYPTO_SHA1_SIZE - STUN_HEADER_SIZE));
    CryptoSlice slices[2] = {
        {header, STUN_HEADER_SIZE},
        {data + STUN_HEADER_SIZE, offset - STUN_HEADER_SIZE},
    };
    uint8_t mac[CRYPTO_SHA1_SIZE];
    if (!crypto_hmac_sha1(key, key_size, slices, 2, mac)) {
        return false;
    }
    return crypto_equal(mac, data + offset + 4, CRYPTO_SHA1_SIZE);
}

// Output buffer for stun_encode; `overflow` sticks once a write didn't fit.
struct StunWriter {
    uint8_t* data;
    size_t capacity;
    // Bytes written so far, header included; it starts at STUN_HEADER_SIZE, and the capacity check
    // relies on it never exceeding capacity.
    size_t size;
    bool overflow;
};

namespace {

// Reserves an attribute of the given value length (plus zeroed padding)
// and returns where its value goes, or null when it doesn't fit.
uint8_t* writer_attribute(StunWriter* w, uint16_t type, size_t length) {
    // Once overflow is set, every later call fails. The encoder therefore goes on with its
    // remaining steps and reports the overflow once at the end. The STUN_MAX_MESSAGE_SIZE cap
    // keeps the output within what check_header accepts.
    size_t total = 4 + padded(length);
    if (w->overflow || length > 0xFFFF || total > w->capacity - w->size ||
        w->size + total > STUN_MAX_MESSAGE_SIZE) {
        w->overflow = true;
        return nullptr;
    }
    uint8_t* p = w->data + w->size;
    write_u16(p, type);
    write_u16(p + 2, uint16_t(length));
    memset(p + 4, 0, padded(length));
    w->size += total;
    return p + 4;
}

// Called before MESSAGE-INTEGRITY and FINGERPRINT are computed so that each covers a header
// counting itself, and once more at the end.
void writer_set_length(StunWriter* w) { write_u16(w->data + 2, uint16_t(w->size - STUN_HEADER_SIZE)); }

bool write_address(StunWriter* w, uint16_t type, const StunAddress* address,
                   const uint8_t transaction_id[STUN_TRANSACTION_ID_SIZE]) {
    // Any family other than 4 or 6 makes stun_encode return STUN_ERR_BAD_ARGUMENT.
    if (address->family != 4 && address->family != 6) {
        return false;
    }
    size_t address_size = address->family == 4 ? 4 : 16;
    uint8_t* v = writer_attribute(w, type, 4 + address_size);
    if (v == nullptr) {
        return true;  // overflow is reported by the caller
    }
    v[0] = 0;
    v[1] = address->family == 4 ? 0x01 : 0x02;
    uint16_t port = address->port;
    memcpy(v + 4, address->address, address_size);
    if (type == STUN_ATTR_XOR_MAPPED_ADDRESS) {
        uint8_t pad[16];
        xor_pad(transaction_id, pad);
        port ^= uint16_t(STUN_MAGIC_COOKIE >> 16);
        for (size_t i = 0; i < address_size; i++) {
            v[4 + i] ^= pad[i];
        }
    }
    // The port is written after the optional XOR, which uses the same cookie and pad as
    // decode_address, so encoding and decoding are inverses.
    write_u16(v + 2, port);
    return true;
}

}  // namespace

// Attributes go out in a fixed order: USERNAME, PRIORITY, USE-CANDIDATE, ICE-CONTROLLING or
// ICE-CONTROLLED, XOR-MAPPED-ADDRESS, MAPPED-ADDRESS, ERROR-CODE, UNKNOWN-ATTRIBUTES, then
// MESSAGE-INTEGRITY when a key is given and FINGERPRINT last. *out_size stays 0 on every failure.
StunResult stun_encode(const StunMessage* msg, const void* key, size_t key_size, bool add_fingerprint,
                       uint8_t* out, size_t out_capacity, size_t* out_size) {
    *out_size = 0;
    if (msg->msg_class > STUN_CLASS_ERROR || msg->method > 0xFFF ||
        (msg->ice_controlled && msg->ice_controlling) ||
        (msg->has_username && msg->username_size > STUN_MAX_USERNAME) ||
        msg->unknown_attribute_count > STUN_MAX_UNKNOWN) {
        return STUN_ERR_BAD_ARGUMENT;
    }
    size_t reason_size = 0;
    if (msg->has_error_code) {
        // strnlen is bounded by the buffer, so a reason without a NUL is measured at full size and
        // then rejected by the STUN_MAX_REASON test.
        reason_size = strnlen(msg->reason, sizeof msg->reason);
        // 300 to 699 is the range decode_error_code accepts, class 3 to 6.
        if (msg->error_code < 300 || msg->error_code > 699 || reason_size > STUN_MAX_REASON) {
            return STUN_ERR_BAD_ARGUMENT;
        }
    }
    if (out_capacity < STUN_HEADER_SIZE) {
        return STUN_ERR_BUFFER_TOO_SMALL;
    }
    StunWriter w = {out, out_capacity, STUN_HEADER_SIZE, false};
    write_u16(out, message_type(msg->msg_class, msg->method));
    // A placeholder, rewritten by writer_set_length once the attributes are known.
    write_u16(out + 2, 0);
    write_u32(out + 4, STUN_MAGIC_COOKIE);
    memcpy(out + 8, msg->transaction_id, STUN_TRANSACTION_ID_SIZE);

    if (msg->has_username) {
        uint8_t* v = writer_attribute(&w, STUN_ATTR_USERNAME, msg->username_size);
        if (v != nullptr) {
            memcpy(v, msg->username, msg->username_size);
        }
    }
    if (msg->has_priority) {
        uint8_t* v = writer_attribute(&w, STUN_ATTR_PRIORITY, 4);
        if (v != nullptr) {
            write_u32(v, msg->priority);
        }
    }
    if (msg->use_candidate) {
        writer_attribute(&w, STUN_ATTR_USE_CANDIDATE, 0);
    }
    if (msg->ice_controlling || msg->ice_controlled) {
        uint16_t type = msg->ice_controlling ? STUN_ATTR_ICE_CONTROLLING : STUN_ATTR_ICE_CONTROLLED;
        uint8_t* v = writer_attribute(&w, type, 8);
        if (v != nullptr) {
            // The 64-bit tie-breaker is written big-endian as its high then low 32 bits.
            write_u32(v, uint32_t(msg->tie_breaker >> 32));
            write_u32(v + 4, uint32_t(msg->tie_breaker));
        }
    }
    if (msg->has_xor_mapped_address &&
        !write_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &msg->xor_mapped_address, msg->transaction_id)) {
        return STUN_ERR_BAD_ARGUMENT;
    }
    if (msg->has_mapped_address &&
        !write_address(&w, STUN_ATTR_MAPPED_ADDRESS, &msg->mapped_address, msg->transaction_id)) {
        return STUN_ERR_BAD_ARGUMENT;
    }
    if (msg->has_error_code) {
        uint8_t* v = writer_attribute(&w, STUN_ATTR_ERROR_CODE, 4 + reason_size);
        if (v != nullptr) {
            // 487 is written as class 4 and number 87; the number is always under 100, as the
            // decoder requires.
            v[2] = uint8_t(msg->error_code / 100);
            v[3] = uint8_t(msg->error_code % 100);
            memcpy(v + 4, msg->reason, reason_size);
        }
    }
    if (msg->unknown_attribute_count > 0) {
        uint8_t* v = writer_attribute(&w, STUN_ATTR_UNKNOWN_ATTRIBUTES, 2 * msg->unknown_attribute_count);
        for (size_t i = 0; v != nullptr && i < msg->unknown_attribute_count; i++) {
            write_u16(v + 2 * i, msg->unknown_attributes[i]);
        }
    }
    if (key != nullptr) {
        // Taken before the reservation, so the HMAC covers exactly the bytes before this
        // attribute. That matches the range stun_check_integrity hashes.
        size_t integrity_offset = w.size;
        uint8_t* v = writer_attribute(&w, STUN_ATTR_MESSAGE_INTEGRITY, CRYPTO_SHA1_SIZE);
        if (v != nullptr) {
            // The length field must already count MESSAGE-INTEGRITY itself.
            writer_set_length(&w);
            CryptoSlice slice = {out, integrity_offset};
            if (!crypto_hmac_sha1(key, key_size, &slice, 1, v)) {
                // A failed HMAC leaves out partly written, with *out_size still 0.
                return STUN_ERR_CRYPTO;
            }
        }
    }
    if (add_fingerprint) {
        // The CRC is taken after MESSAGE-INTEGRITY is filled in, so it covers the HMAC as well.
        size_t fingerprint_offset = w.size;
        uint8_t* v = writer_attribute(&w, STUN_ATTR_FINGERPRINT, 4);
        if (v != nullptr) {
            writer_set_length(&w);
            write_u32(v, crypto_crc32(out, fingerprint_offset) ^ STUN_FINGERPRINT_XOR);
        }
    }
    if (w.overflow) {
        return STUN_ERR_BUFFER_TOO_SMALL;
    }
    // For a message without MESSAGE-INTEGRITY or FINGERPRINT, this is the only time the length is
    // set.
    writer_set_length(&w);
    *out_size = w.size;
    return STUN_OK;
}

bool stun_new_transaction_id(uint8_t out[STUN_TRANSACTION_ID_SIZE]) {
    // The result is whatever crypto_random_bytes reports; out should not be used when it is false.
    return crypto_random_bytes(out, STUN_TRANSACTION_ID_SIZE);
}

void stun_init(StunMessage* msg, StunClass msg_class, StunMethod method) {
    // Zeroing clears every has_ flag and count, so only the attributes the caller then sets are
    // encoded; the transaction id is also zero until set.
    memset(msg, 0, sizeof *msg);
    msg->msg_class = msg_class;
    msg->method = method;
}

// First-byte ranges as in RFC 7983: 0-3 is STUN and 20-63 is DTLS. Empty datagrams and the bytes
// 4-19 and 64-255 fall to other.
StunDemux stun_demux(const uint8_t* data, size_t size) {
    if (size == 0) {
        return STUN_DEMUX_OTHER;
    }
    if (data[0] <= 3) {
        return STUN_DEMUX_STUN;
    }
    if (data[0] >= 20 && data[0] <= 63) {
        return STUN_DEMUX_DTLS;
    }
    return STUN_DEMUX_OTHER;
}

const char* stun_result_name(StunResult result) {
    switch (result) {
    case STUN_OK: return "ok";
    case STUN_ERR_TOO_SHORT: return "shorter than a STUN header";
    case STUN_ERR_NOT_STUN: return "not a STUN message";
    case STUN_ERR_BAD_COOKIE: return "bad magic cookie";
    case STUN_ERR_BAD_LENGTH: return "length field does not match the datagram";
    case STUN_ERR_ATTRIBUTE_OVERRUN: return "attribute runs past the end";
    case STUN_ERR_BAD_ATTRIBUTE: return "malformed attribute";
    case STUN_ERR_FINGERPRINT_NOT_LAST: return "FINGERPRINT is not the last attribute";
    case STUN_ERR_TOO_LONG: return "datagram too long";
    case STUN_ERR_BUFFER_TOO_SMALL: return "output buffer too small";
    case STUN_ERR_BAD_ARGUMENT: return "message cannot be encoded";
    case STUN_ERR_CRYPTO: return "crypto failure";
    }
    // Reached for any value outside the enum.
    return "unknown";
}
