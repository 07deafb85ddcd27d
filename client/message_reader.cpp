// The decoding cursor for server messages: every read checks the bytes left,
// and a short message reads as zeros from the first missing byte on.
#include <string.h>

#include "client/client.h"

MessageReader reader_make(const uint8_t* bytes, int length) {
    MessageReader r;
    r.pos = bytes;
    r.end = (bytes != nullptr && length > 0) ? bytes + length : bytes;
    r.short_read = false;
    return r;
}

// Returns the next `size` bytes and moves past them, or null (setting the
// short flag) when they are not all there.
static const uint8_t* take(MessageReader* r, size_t size) {
    if (r->short_read || r->pos == nullptr || (size_t)(r->end - r->pos) < size) {
        r->short_read = true;
        return nullptr;
    }
    const uint8_t* at = r->pos;
    r->pos += size;
    return at;
}

uint8_t reader_u8(MessageReader* r) {
    const uint8_t* p = take(r, 1);
    return p ? p[0] : 0;
}

uint16_t reader_u16(MessageReader* r) {
    const uint8_t* p = take(r, 2);
    return p ? (uint16_t)(p[0] | (p[1] << 8)) : 0;
}

int16_t reader_i16(MessageReader* r) { return (int16_t)reader_u16(r); }

uint32_t reader_u32(MessageReader* r) {
    const uint8_t* p = take(r, 4);
    if (p == nullptr) return 0;
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

float reader_f32(MessageReader* r) {
    uint32_t bits = reader_u32(r);
    float value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

void reader_bytes(MessageReader* r, void* out, size_t size) {
    const uint8_t* p = take(r, size);
    if (p == nullptr) {
        memset(out, 0, size);
    } else {
        memcpy(out, p, size);
    }
}
