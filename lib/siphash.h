// SipHash-2-4: a keyed 64-bit hash of a short message, for values that
// only the holder of the 16-byte key can compute (cookies), and its 128-bit
// output form, the tag of the keyed datagrams (lib/keyed.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

using SipKey = std::array<std::uint8_t, 16>;

// The 64-bit SipHash-2-4 of len bytes at data under key.
std::uint64_t sipHash24(const SipKey& key, const void* data, size_t len);

using SipTag = std::array<std::uint8_t, 16>;

// The 128-bit output form of SipHash-2-4 of len bytes at data under key,
// its bytes as the published test vectors give them.
SipTag sipHash24x128(const SipKey& key, const void* data, size_t len);

// True when the 16 bytes at a and b are equal; its time does not depend on
// where they differ.
bool sipTagEqual(const std::uint8_t* a, const std::uint8_t* b);
