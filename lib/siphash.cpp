/*
 * Computes SipHash-2-4 over a byte buffer, in its 64-bit form and in the 128-bit form used for
 * tags. Both forms share sipAbsorb, which keys the state and compresses the message, and sipFinal,
 * which runs the finalization. The 128-bit form differs only by its v1 tweaks and a second
 * finalization that continues from the first one's state.
 */
#include "lib/siphash.h"

#include <cstring>

static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Little-endian 64-bit word of 8 bytes.
static std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
};

static void sipRound(SipState* s)
{
    s->v0 += s->v1;
    s->v1 = rotl(s->v1, 13) ^ s->v0;
    s->v0 = rotl(s->v0, 32);
    s->v2 += s->v3;
    s->v3 = rotl(s->v3, 16) ^ s->v2;
    s->v0 += s->v3;
    s->v3 = rotl(s->v3, 21) ^ s->v0;
    s->v2 += s->v1;
    s->v1 = rotl(s->v1, 17) ^ s->v2;
    s->v2 = rotl(s->v2, 32);
}

// Mixes one message word with the two compression rounds.
static void sipWord(SipState* s, std::uint64_t m)
{
    s->v3 ^= m;
    sipRound(s);
    sipRound(s);
    s->v0 ^= m;
}

// The state after the message and its length: the compression rounds done.
static SipState sipAbsorb(const SipKey& key, const void* data, size_t len, bool wide)
{
    const std::uint64_t k0 = load64(key.data());
    const std::uint64_t k1 = load64(key.data() + 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // The 128-bit form marks its state with 0xee here and in its first finalization, so its output
    // differs from the 64-bit form's.
    if (wide)
        s.v1 ^= 0xee;
    const auto* p = static_cast<const std::uint8_t*>(data);
    const size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8)
        sipWord(&s, load64(p + i));
    std::uint8_t last[8] = {};
    if (len % 8 != 0)
        std::memcpy(last, p + whole, len % 8);
    // The last word carries the trailing len % 8 bytes and the length's low byte in its top byte.
    // For example, 11 bytes give one whole word, then a last word of 3 bytes with 11 in byte 7; 8
    // bytes give a last word of zeros with 8 in byte 7.
    last[7] = static_cast<std::uint8_t>(len);
    sipWord(&s, load64(last));
    return s;
}

// The four finalization rounds after v2 ^= x, and the word they give.
static std::uint64_t sipFinal(SipState* s, std::uint64_t x)
{
    s->v2 ^= x;
    for (int i = 0; i < 4; i++)
        sipRound(s);
    return s->v0 ^ s->v1 ^ s->v2 ^ s->v3;
}

std::uint64_t sipHash24(const SipKey& key, const void* data, size_t len)
{
    SipState s = sipAbsorb(key, data, len, false);
    return sipFinal(&s, 0xff);
}

SipTag sipHash24x128(const SipKey& key, const void* data, size_t len)
{
    SipState s = sipAbsorb(key, data, len, true);
    const std::uint64_t lo = sipFinal(&s, 0xee);
    s.v1 ^= 0xdd;
    const std::uint64_t hi = sipFinal(&s, 0);
    SipTag tag{};
    for (size_t i = 0; i < 8; i++) {
        tag[i] = static_cast<std::uint8_t>(lo >> (8 * i));
        // lo fills bytes 0-7 and hi fills bytes 8-15, each little-endian.
        tag[8 + i] = static_cast<std::uint8_t>(hi >> (8 * i));
    }
    return tag;
}

bool sipTagEqual(const std::uint8_t* a, const std::uint8_t* b)
{
    unsigned diff = 0;
    for (size_t i = 0; i < 16; i++)
        diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}
