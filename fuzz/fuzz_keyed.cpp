// The keyed datagram's reader fed arbitrary bytes under two fixed keys: no
// byte is read past the datagram (the sanitizers watch), nothing without
// the tag of a key opens, the window moves only for what opened, and what
// opens seals again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/keyed.h"

static KeyedKey keyOf(std::uint8_t first)
{
    KeyedKey k{};
    for (size_t i = 0; i < k.bytes.size(); i++)
        k.bytes[i] = static_cast<std::uint8_t>(first + 13 * i);
    k.id = keyedKeyId(k.bytes.data());
    return k;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const KeyedKey keys[2] = {keyOf(1), keyOf(2)};
    static KeyedWindow window{};
    // The input on a heap block of its own size, so a read past it is caught.
    std::vector<std::uint8_t> d(data, data + size);
    for (const KeyedWay way : {KeyedWay::ToSupervisor, KeyedWay::FromSupervisor}) {
        KeyedHead head{};
        int which = -1;
        size_t bodyLen = 0;
        const int verdict = keyedOpen(keys, 2, way, d.data(), d.size(), &head, &which, &bodyLen);
        if (verdict < KEYED_OK || verdict >= KEYED_VERDICTS)
            abort();
        if (verdict != KEYED_OK)
            continue;
        if (which < 0 || which > 1 || bodyLen + KEYED_OVERHEAD != size || keys[which].id != head.keyId)
            abort();
        std::vector<std::uint8_t> again(size);
        if (keyedSeal(keys[which], way, head.sender, head.seq, d.data() + KEYED_HEAD_BYTES, bodyLen, again.data(),
                      again.size()) != size ||
            again != d)
            abort();
        const KeyedWindow before = window;
        if (keyedWindowFresh(&window, head.seq)) {
            keyedWindowTake(&window, head.seq);
            if (keyedWindowFresh(&window, head.seq) || window.top < before.top)
                abort();
        }
    }
    // The bytes as a sequence number against the window: taken once only.
    if (size >= 8) {
        std::uint64_t seq = 0;
        std::memcpy(&seq, data, 8);
        if (keyedWindowFresh(&window, seq)) {
            keyedWindowTake(&window, seq);
            if (keyedWindowFresh(&window, seq))
                abort();
        }
    }
    return 0;
}
