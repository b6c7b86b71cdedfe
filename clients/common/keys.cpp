/*
 * Keeps up to KEYED_KEYS_MAX keys for one client. monKeysAdd loads them. monSendKeyed seals each
 * command under keys[0], using the client's own sender and its next sequence number. monKeysOpen
 * checks incoming datagrams against every loaded key, then against a per-sender window of sequence
 * numbers kept in a small table of peers. With no key loaded, both calls pass datagrams through as
 * they are, and monKeysOption wraps monKeysAdd for a command-line option.
 */
#include "clients/common/keys.h"

#include <cstring>

#include <sys/socket.h>

#include "clients/common/cli.h"

bool monKeysAdd(MonKeys* k, const char* path, std::string* why)
{
    if (k->count >= KEYED_KEYS_MAX) {
        *why = "at most two keys";
        return false;
    }
    char text[128];
    // The key loads straight into the next free slot, and count grows only after success, so a
    // failed load leaves that slot for the next attempt.
    if (keyedLoad(path, &k->keys[static_cast<size_t>(k->count)], text, sizeof text) != 0) {
        *why = text;
        return false;
    }
    // The client's sender is started once, with the first key; later keys share it.
    if (k->count++ == 0)
        keyedSenderStart(&k->own);
    return true;
}

bool monSendKeyed(MonKeys* k, int fd, const sockaddr_in& to, const VEXOUDPcommand& cmd)
{
    std::array<std::uint8_t, sizeof cmd + KEYED_OVERHEAD> out{};
    size_t n = sizeof cmd;
    // n becomes the sealed length from keyedSeal; without keys the command goes out unsealed and n
    // stays sizeof cmd.
    if (k != nullptr && k->count > 0)
        n = keyedSeal(k->keys[0], KeyedWay::ToSupervisor, k->own.id, keyedNext(&k->own), &cmd, sizeof cmd, out.data(),
                      out.size());
    else
        std::memcpy(out.data(), &cmd, sizeof cmd);
    // True only when sendto took the whole datagram.
    return sendto(fd, out.data(), n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(n);
}

bool monKeysOpen(MonKeys* k, const unsigned char* data, size_t len, const unsigned char** body, size_t* bodyLen)
{
    if (k == nullptr || k->count == 0) {
        *body = data;
        *bodyLen = len;
        return true;
    }
    KeyedHead head{};
    int which = 0;
    if (keyedOpen(k->keys.data(), k->count, KeyedWay::FromSupervisor, data, len, &head, &which, bodyLen) != KEYED_OK)
        return false;
    MonKeys::Peer* peer = nullptr;
    MonKeys::Peer* spare = &k->peers[0];
    // One pass finds the slot already holding this sender and the slot heard least recently; a
    // free slot has heard 0, so it is chosen as spare before any used one.
    for (auto& p : k->peers) {
        if (p.heard != 0 && p.sender == head.sender)
            peer = &p;
        if (p.heard < spare->heard)
            spare = &p;
    }
    // An unknown sender takes the spare slot with an empty window, which drops the least recently
    // heard peer's window when every slot is in use.
    if (peer == nullptr) {
        *spare = MonKeys::Peer{head.sender, KeyedWindow{}, 0};
        peer = spare;
    }
    // A sequence number the window does not count as fresh rejects the datagram; only accepted
    // numbers are recorded.
    if (!keyedWindowFresh(&peer->window, head.seq))
        return false;
    keyedWindowTake(&peer->window, head.seq);
    // heardCount only rises, so heard orders peers by recency and is never 0 for a used slot.
    peer->heard = ++k->heardCount;
    *body = data + KEYED_HEAD_BYTES;
    return true;
}

void monKeysOption(MonKeys* k, const char* path)
{
    if (std::string why; !monKeysAdd(k, path, &why))
        cliDie(CLI_EXIT_USAGE, "--key %s: %s", path, why.c_str());
}
