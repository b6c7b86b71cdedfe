// The operator side of keyed datagrams (vexo-mon --key, the exporter's
// keys): commands sent keyed under the key's first half, and what comes
// from the supervisor taken only with a good tag under the last half and a
// sequence number its sender has not used before (lib/keyed.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <netinet/in.h>

#include "avr/vexo_wire.h"
#include "lib/keyed.h"

// Supervisors' senders whose windows a client keeps (a restarted supervisor is a new sender).
constexpr int MON_KEY_SENDERS = 4;

struct MonKeys {
    std::array<KeyedKey, KEYED_KEYS_MAX> keys{};
    int count = 0; // 0: plain datagrams
    KeyedSender own{};
    struct Peer {
        std::uint32_t sender = 0;
        KeyedWindow window{};
        long long heard = 0; // 0: free
    };
    std::array<Peer, MON_KEY_SENDERS> peers{};
    long long heardCount = 0; // for the least recently heard
};

// Adds the key of the file at path; false with the reason in *why.
bool monKeysAdd(MonKeys* k, const char* path, std::string* why);

// The option --key PATH of a program: the key added, or the program ends
// with the usage status and the reason.
void monKeysOption(MonKeys* k, const char* path);

// Sends cmd to to: keyed when k holds a key. False when the send failed.
bool monSendKeyed(MonKeys* k, int fd, const sockaddr_in& to, const VEXOUDPcommand& cmd);

// A datagram from the supervisor: with keys, its body once the tag and the
// number are good (*body, *bodyLen), else false; without keys, the datagram
// itself.
bool monKeysOpen(MonKeys* k, const unsigned char* data, size_t len, const unsigned char** body, size_t* bodyLen);
