// Keyed datagrams (vexo --key): a 32-byte key held by the supervisor and
// its operators, a 16-byte head (key id, sender, sequence number) before
// the plain datagram and a 16-byte tag after it, the 128-bit SipHash-2-4
// of head and datagram. Datagrams to the supervisor are tagged under the
// key's first 16 bytes, those from it under the last 16, so neither
// direction's datagram is ever taken for the other's. A receiver keeps a
// window of the sequence numbers it took from each sender (a bitmap of
// KEYED_WINDOW numbers below the highest), moved only by a datagram whose
// tag is good. The byte layout is in docs/protocol.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "lib/siphash.h"

constexpr size_t KEYED_KEY_BYTES = 32;
constexpr size_t KEYED_HEAD_BYTES = 16;
constexpr size_t KEYED_TAG_BYTES = 16;
constexpr size_t KEYED_OVERHEAD = KEYED_HEAD_BYTES + KEYED_TAG_BYTES;
// The head's first three bytes.
constexpr std::uint8_t KEYED_MAGIC[3] = {'V', 'X', 'K'};
// Keys one program holds at once: the one in use and the one replacing it.
constexpr int KEYED_KEYS_MAX = 2;
// Sequence numbers a window remembers below its highest.
constexpr std::uint64_t KEYED_WINDOW = 192;

// Which way a datagram goes: it picks the half of the key its tag is made with.
enum class KeyedWay : unsigned char {
    ToSupervisor,   // commands
    FromSupervisor, // answers and telemetry
};

struct KeyedKey {
    std::uint8_t id; // the key id, made from the key (keyedLoad)
    std::array<std::uint8_t, KEYED_KEY_BYTES> bytes;
};

// The head of a keyed datagram, as it is read.
struct KeyedHead {
    std::uint8_t keyId;
    std::uint32_t sender;
    std::uint64_t seq;
};

// Why a datagram was refused; KEYED_OK when it was not.
enum KeyedVerdict : int {
    KEYED_OK = 0,
    KEYED_NO_TAG,   // too short, or no keyed head: a plain datagram
    KEYED_NO_KEY,   // a key id that none of the keys has
    KEYED_BAD_TAG,  // the tag does not match
    KEYED_REPLAYED, // a sequence number taken before, or below the window
    KEYED_VERDICTS, // how many there are
};
// "without a tag", "of an unknown key", "with a wrong tag", "replayed".
const char* keyedVerdictText(int verdict);

// The key of the file at path: at least 32 bytes (the first 32 are the
// key), a regular file that nobody but its owner and group may read or
// write. 0, else the reason in why ("too short: 5 bytes, 32 needed").
int keyedLoad(const char* path, KeyedKey* key, char* why, size_t whySize);
// The key id of 32 key bytes.
std::uint8_t keyedKeyId(const std::uint8_t* bytes);

// Head, body and tag into out (room for len + KEYED_OVERHEAD bytes); the
// datagram's length, 0 when out is too small.
size_t keyedSeal(const KeyedKey& key, KeyedWay way, std::uint32_t sender, std::uint64_t seq, const void* body,
                 size_t len, std::uint8_t* out, size_t outSize);

// Reads the keyed datagram of len bytes at data: its head in *head and the
// key that made its tag in *which (an index into keys); the body is at
// data + KEYED_HEAD_BYTES and *bodyLen long. No window is looked at.
int keyedOpen(const KeyedKey* keys, int count, KeyedWay way, const std::uint8_t* data, size_t len, KeyedHead* head,
              int* which, size_t* bodyLen);

// The sequence numbers taken from one sender (plain data; all zero: none).
struct KeyedWindow {
    std::uint64_t top; // the highest taken; 0: none yet
    std::array<std::uint64_t, KEYED_WINDOW / 64 + 1> bits;
};
// True when seq is above the window or a number within it not yet taken.
bool keyedWindowFresh(const KeyedWindow* w, std::uint64_t seq);
// Marks seq taken (keyedWindowFresh first: the tag good and seq fresh).
void keyedWindowTake(KeyedWindow* w, std::uint64_t seq);
// A window whose every number up to top counts as taken.
KeyedWindow keyedWindowAt(std::uint64_t top);

// A sender's numbers: its id, random at start, and sequence numbers that
// start at its clock in nanoseconds, so that a restarted sender starts
// above whatever it sent before while its clock does not step back.
struct KeyedSender {
    std::uint32_t id;
    std::uint64_t seq; // the last used
};
void keyedSenderStart(KeyedSender* s);
// The next number: the clock's nanoseconds, or one more than the last.
std::uint64_t keyedNext(KeyedSender* s);
