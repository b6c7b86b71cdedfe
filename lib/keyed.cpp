/*
 * Seals and opens keyed datagrams and tracks the sequence numbers taken from each sender. A sender
 * calls keyedSenderStart once, then keyedNext and keyedSeal for each datagram. A receiver loads
 * its keys with keyedLoad and calls keyedOpen to parse the head and find the key whose tag
 * matches. It then calls keyedWindowFresh before keyedWindowTake on that sender's window, so each
 * number is taken only once.
 */
#include "lib/keyed.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

const char* keyedVerdictText(int verdict)
{
    switch (verdict) {
    case KEYED_OK: return "taken";
    case KEYED_NO_TAG: return "without a tag";
    case KEYED_NO_KEY: return "of an unknown key";
    case KEYED_BAD_TAG: return "with a wrong tag";
    case KEYED_REPLAYED: return "replayed";
    default: return "refused";
    }
}

// The id is one byte: the low byte of the XOR of two hashes of a fixed label, one under each key
// half. Two keys can therefore share an id, which is why keyedOpen tries every key that carries
// it.
std::uint8_t keyedKeyId(const std::uint8_t* bytes)
{
    SipKey k{};
    std::memcpy(k.data(), bytes, k.size());
    static constexpr char label[] = "vexo key id";
    SipKey k2{};
    std::memcpy(k2.data(), bytes + 16, k2.size());
    return static_cast<std::uint8_t>(sipHash24(k, label, sizeof label - 1) ^ sipHash24(k2, label, sizeof label - 1));
}

// Why the open key file fd cannot serve (its bytes then in buf), or nullptr.
static const char* keyFileFault(int fd, std::array<std::uint8_t, KEYED_KEY_BYTES>* buf, char* why, size_t whySize)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        snprintf(why, whySize, "others may %s it (mode %04o): chmod 0640", (st.st_mode & S_IROTH) ? "read" : "write",
                 static_cast<unsigned>(st.st_mode & 07777));
        return why;
    }
    // This is a single read of at most 32 bytes. Fewer bytes in this call are reported as too
    // short, and bytes past the 32nd are ignored.
    const ssize_t got = read(fd, buf->data(), buf->size());
    if (got < 0)
        return strerror(errno);
    if (got < static_cast<ssize_t>(KEYED_KEY_BYTES)) {
        snprintf(why, whySize, "too short: %zd bytes, %zu needed", got, KEYED_KEY_BYTES);
        return why;
    }
    return nullptr;
}

int keyedLoad(const char* path, KeyedKey* key, char* why, size_t whySize)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        snprintf(why, whySize, "%s", strerror(errno));
        return -1;
    }
    std::array<std::uint8_t, KEYED_KEY_BYTES> buf{};
    const char* fault = keyFileFault(fd, &buf, why, whySize);
    close(fd);
    if (fault != nullptr) {
        // fault is either why itself, strerror's text or a literal; only the latter two need
        // copying into why.
        if (fault != why)
            snprintf(why, whySize, "%s", fault);
        return -1;
    }
    key->bytes = buf;
    key->id = keyedKeyId(buf.data());
    return 0;
}

static SipKey halfOf(const KeyedKey& key, KeyedWay way)
{
    SipKey k{};
    std::memcpy(k.data(), key.bytes.data() + (way == KeyedWay::ToSupervisor ? 0 : 16), k.size());
    return k;
}

static void put32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
static void put64(std::uint8_t* p, std::uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
static std::uint64_t get(const std::uint8_t* p, int n)
{
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

// Layout: bytes 0-2 hold the magic, byte 3 the key id, bytes 4-7 the sender and bytes 8-15 seq,
// both little-endian; the body follows, then the tag over everything before it. A 10-byte body
// gives 42 bytes.
size_t keyedSeal(const KeyedKey& key, KeyedWay way, std::uint32_t sender, std::uint64_t seq, const void* body,
                 size_t len, std::uint8_t* out, size_t outSize)
{
    if (outSize < len + KEYED_OVERHEAD)
        return 0;
    std::memcpy(out, KEYED_MAGIC, 3);
    out[3] = key.id;
    put32(out + 4, sender);
    put64(out + 8, seq);
    if (len > 0)
        std::memcpy(out + KEYED_HEAD_BYTES, body, len);
    const SipTag tag = sipHash24x128(halfOf(key, way), out, KEYED_HEAD_BYTES + len);
    std::memcpy(out + KEYED_HEAD_BYTES + len, tag.data(), tag.size());
    return len + KEYED_OVERHEAD;
}

int keyedOpen(const KeyedKey* keys, int count, KeyedWay way, const std::uint8_t* data, size_t len, KeyedHead* head,
              int* which, size_t* bodyLen)
{
    if (len < KEYED_OVERHEAD || std::memcmp(data, KEYED_MAGIC, 3) != 0)
        return KEYED_NO_TAG;
    // The head and *bodyLen are set before any tag is checked, so they hold values on refusals
    // too; *which is set only on KEYED_OK.
    head->keyId = data[3];
    head->sender = static_cast<std::uint32_t>(get(data + 4, 4));
    head->seq = get(data + 8, 8);
    *bodyLen = len - KEYED_OVERHEAD;
    int verdict = KEYED_NO_KEY;
    for (int i = 0; i < count; i++) {
        if (keys[i].id != head->keyId)
            continue;
        const SipTag tag = sipHash24x128(halfOf(keys[i], way), data, len - KEYED_TAG_BYTES);
        if (sipTagEqual(tag.data(), data + len - KEYED_TAG_BYTES)) {
            *which = i;
            return KEYED_OK;
        }
        // Once any key had the id, BAD_TAG sticks, so NO_KEY is returned only when no key had it.
        verdict = KEYED_BAD_TAG;
    }
    return verdict;
}

// The ring of bits: bit seq % (64 * words) of the window.
constexpr std::uint64_t RING_BITS = 64 * (KEYED_WINDOW / 64 + 1);

bool keyedWindowFresh(const KeyedWindow* w, std::uint64_t seq)
{
    if (seq == 0)
        return false; // never a sender's number
    if (seq > w->top)
        return true;
    // With top 300, seq 108 is below the window and refused, while 109 is looked up in the bitmap.
    if (w->top - seq >= KEYED_WINDOW)
        return false;
    // RING_BITS is 256, four words: top's own block plus the at most three earlier blocks that a
    // 192-number window reaches.
    const std::uint64_t bit = seq % RING_BITS;
    return (w->bits[bit / 64] & (1ULL << (bit % 64))) == 0;
}

void keyedWindowTake(KeyedWindow* w, std::uint64_t seq)
{
    if (seq > w->top) {
        // The blocks between the old top's and the new one's are cleared.
        const std::uint64_t words = w->bits.size();
        // Moving top from 100 to 300 makes from 1 and to 4, so words 2, 3 and 0 are cleared; bit
        // 44 of word 0 is then set.
        const std::uint64_t from = w->top / 64, to = seq / 64;
        const std::uint64_t clear = to - from < words ? to - from : words;
        for (std::uint64_t i = 1; i <= clear; i++)
            w->bits[(from + i) % words] = 0;
        w->top = seq;
    }
    const std::uint64_t bit = seq % RING_BITS;
    w->bits[bit / 64] |= 1ULL << (bit % 64);
}

KeyedWindow keyedWindowAt(std::uint64_t top)
{
    KeyedWindow w{};
    w.top = top;
    // Words start full, so every number within the window counts as taken. In top's word only the
    // bits up to top's stay set: with top 1000 (word 3, bit 40), a later top of 1010 still leaves
    // 1001 to 1009 fresh.
    for (auto& b : w.bits)
        b = ~0ULL;
    // Above top, in top's own block, nothing is taken yet.
    const std::uint64_t bit = top % RING_BITS;
    if (bit % 64 != 63)
        w.bits[bit / 64] &= (2ULL << (bit % 64)) - 1;
    return w;
}

void keyedSenderStart(KeyedSender* s)
{
    s->seq = 0;
    if (getrandom(&s->id, sizeof s->id, 0) != static_cast<ssize_t>(sizeof s->id))
        s->id = static_cast<std::uint32_t>(getpid()) ^ static_cast<std::uint32_t>(time(nullptr));
}

std::uint64_t keyedNext(KeyedSender* s)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::uint64_t now =
        static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
    // Numbers strictly rise per sender: the nanosecond clock when it is above the last number,
    // else last + 1. This covers a clock that steps back and two calls in the same nanosecond.
    s->seq = now > s->seq ? now : s->seq + 1;
    return s->seq;
}
