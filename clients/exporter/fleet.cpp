/*
 * Follows a list of boards over one UDP socket and keeps each board's telemetry row. Entries come
 * from text through fleetParseEntry and fleetReadFile, and fleetLabelsDistinct refuses two hosts
 * with one label. fleetSetBoards replaces the list under the lock: boards that stay keep their
 * lease and counters, and dropped ones get their lease ended. fleetReceive reads datagrams in
 * batches, and takeDatagram matches each one to a board through byAddr, by sender address alone.
 * fleetTick takes finished name lookups, logs boards going up and down, and sends what each
 * MonLease asks for. byAddr holds indexes into boards, so it is rebuilt whenever boards is
 * replaced.
 */
#include "clients/exporter/fleet.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string_view>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients/common/cli.h"
#include "lib/net.h"

// Receive buffer asked for: some seconds of telemetry of a large fleet.
constexpr int FLEET_RCVBUF = 8 << 20;

// The format attribute lets the compiler check each call's arguments against its printf format.
static void logf(const Fleet* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
static void logf(const Fleet* f, const char* fmt, ...)
{
    if (f->log == nullptr)
        return;
    // vsnprintf cuts a longer message to 511 bytes plus the terminator, so a long label cannot
    // overrun the line.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    f->log(line, f->logData);
}

static bool hostChar(char c)
{
    // Letters, digits, '.', '-' and '_' only; a space, colon or '=' in the host part makes the
    // entry fail.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// True when s is well-formed UTF-8: no stray continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
static bool validUtf8(const std::string& s)
{
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
        // 11110xxx is 4; a continuation byte or 0xF8 and above gives 0 and fails.
        const size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        // Keeps the payload bits of the lead byte. For "é" (0xC3 0xA9), n is 2, so the mask is
        // 0x7F >> 2 = 0x1F and cp = 0x03; after the loop cp = 0x03 << 6 | 0x29 = 0xE9.
        std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; k++) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // The smallest code point each length may carry; an overlong 0xC0 0x80 decodes to 0, which
        // is below 0x80, and fails.
        static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

bool fleetParseEntry(const std::string& text, FleetEntry* out, std::string* why)
{
    // Only the first '=' splits, so "a=b=c" gives host "a" and label "b=c". Without '=', substr(0,
    // npos) takes the whole text and the label is the host.
    const size_t eq = text.find('=');
    FleetEntry e;
    e.host = text.substr(0, eq);
    e.label = eq == std::string::npos ? e.host : text.substr(eq + 1);
    if (e.host.empty() || !std::all_of(e.host.begin(), e.host.end(), hostChar)) {
        *why = "'" + text + "' is not HOST or HOST=LABEL";
        return false;
    }
    if (e.label.empty()) {
        *why = "'" + text + "' has an empty label";
        return false;
    }
    if (!validUtf8(e.label)) { // the text itself is not repeated: it would not print
        *why = "the label of " + e.host + " is not valid UTF-8";
        return false;
    }
    *out = e;
    return true;
}

bool fleetReadFile(const char* path, std::vector<FleetEntry>* out, std::string* why)
{
    std::ifstream in(path);
    if (!in) {
        *why = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    std::vector<FleetEntry> entries;
    std::string line;
    // n counts every line, blank and comment lines included, so a reported number matches the line
    // in an editor.
    for (int n = 1; std::getline(in, line); n++) {
        // Trims spaces, tabs and carriage returns, so a file with CRLF line ends parses the same
        // as one with LF.
        const size_t a = line.find_first_not_of(" \t\r");
        if (a == std::string::npos || line[a] == '#')
            continue;
        const size_t b = line.find_last_not_of(" \t\r");
        FleetEntry e;
        std::string bad;
        if (!fleetParseEntry(line.substr(a, b - a + 1), &e, &bad)) {
            *why = std::string(path) + " line " + std::to_string(n) + ": " + bad;
            return false;
        }
        e.line = n;
        entries.push_back(e);
    }
    // getline also stops at the normal end of file; only bad() marks a read that failed.
    if (in.bad()) {
        *why = std::string("cannot read ") + path + ": " + strerror(errno);
        return false;
    }
    // Checks labels within the file alone; main.cpp checks them again together with the boards of
    // the command line.
    if (!fleetLabelsDistinct(entries, path, why))
        return false;
    *out = std::move(entries);
    return true;
}

bool fleetLabelsDistinct(const std::vector<FleetEntry>& entries, const char* file, std::string* why)
{
    // The keys are views into the labels of entries, which stays unchanged for the whole loop.
    std::unordered_map<std::string_view, const FleetEntry*> byLabel;
    byLabel.reserve(entries.size());
    for (const auto& e : entries) {
        const auto [it, fresh] = byLabel.emplace(e.label, &e);
        // A host given twice under one label passes; the map keeps the first entry, and later
        // clashes name it.
        if (fresh || it->second->host == e.host)
            continue;
        const FleetEntry& first = *it->second;
        const std::string where =
            e.line > 0 ? std::string(file) + " line " + std::to_string(e.line) : "'" + e.host + "=" + e.label + "'";
        const std::string firstWhere = first.line > 0 ? "line " + std::to_string(first.line) : "the command line";
        *why = where;
        *why += ": the label '" + e.label + "' is already that of ";
        *why += first.host + " (" + firstWhere + ")";
        return false;
    }
    return true;
}

bool fleetOpen(Fleet* f, const sockaddr_in& local)
{
    const int fd = netUDPbind(ntohs(local.sin_port), local.sin_addr.s_addr);
    if (fd < 0)
        return false;
    const int size = FLEET_RCVBUF;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); // the kernel may give less
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    // Reads back the bound port, which the system picked when local's port was 0; localPort goes
    // into every lease command so the board knows where to send.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    f->fd = fd;
    f->localPort = ntohs(bound.sin_port);
    return true;
}

static void sendCommand(Fleet* f, FleetBoard* b, const VEXOUDPcommand& cmd)
{
    // Records and logs only the first failure of a down period, because why is cleared only when
    // telemetry comes back.
    if (!monSendKeyed(&f->keys, f->fd, b->to, cmd) && b->why.empty()) {
        b->why = std::string("cannot send: ") + strerror(errno);
        logf(f, "board %s: cannot send to %s: %s", b->entry.label.c_str(), b->entry.host.c_str(), strerror(errno));
    }
}

// Sends the datagrams of the MON_SEND_ bits of send, in their order.
static void sendBits(Fleet* f, FleetBoard* b, unsigned send)
{
    // Walks the bits from 1 upwards, so lower bits go first; send = 5 sends bit 1, then bit 4.
    // Bits above MON_SEND_OFF are never sent.
    for (unsigned bit = 1; bit <= MON_SEND_OFF; bit <<= 1)
        if (send & bit)
            sendCommand(f, b, monLeaseCommand(&b->sub, bit, f->localPort));
}

// Counts and logs what the board's subscription went through.
static void boardEvent(Fleet* f, FleetBoard* b, MonLeaseEvent event)
{
    const char* label = b->entry.label.c_str();
    switch (event) {
    case MonLeaseEvent::Silent:
        b->row.reasks++;
        b->up = false;
        // takenOver is read only while the lease is in the Legacy state, the command 1 fallback.
        if (b->sub.state == MonLeaseState::Legacy && b->sub.legacy.takenOver) {
            b->row.takeovers++;
            logf(f,
                 "board %s: telemetry stopped right after arriving steadily; another subscriber may have taken it over",
                 label);
        }
        // toldDown keeps the down message to one per down period; fleetTick clears it when
        // telemetry returns.
        if (!b->toldDown) {
            b->toldDown = true;
            logf(f, "board %s: no telemetry from %s for %lld s; asking again with a back-off up to %d s", label,
                 b->entry.host.c_str(), b->sub.silentMs / 1000, MON_REASK_MAX_MS / 1000);
        }
        break;
    case MonLeaseEvent::Fallback:
        logf(f, "board %s: %s does not answer the lease commands; asking with command 1", label, b->entry.host.c_str());
        break;
    case MonLeaseEvent::Refused:
        // The empty why gates the message, so a board refused on every ask logs it once per down
        // period.
        if (b->why.empty()) {
            b->why = "every lease taken";
            logf(f, "board %s: every telemetry lease of %s is taken; asking again with a back-off up to %d s", label,
                 b->entry.host.c_str(), MON_REASK_MAX_MS / 1000);
        }
        break;
    case MonLeaseEvent::Leased:
    case MonLeaseEvent::None: break;
    }
}

// The board's name did not resolve: said once per down period.
static void unresolved(Fleet* f, FleetBoard* b)
{
    if (b->why.empty()) {
        b->why = "unknown host";
        logf(f, "board %s: cannot resolve %s; trying again", b->entry.label.c_str(), b->entry.host.c_str());
    }
}

// Takes b->to as the board's address unless another board has it; true then.
static bool claimAddress(Fleet* f, FleetBoard* b)
{
    // The board's index comes from pointer arithmetic, so b must point into f->boards. Telemetry
    // is matched by address alone, so a second board with the same address is never followed.
    const std::uint32_t addr = b->to.sin_addr.s_addr;
    if (f->byAddr.count(addr) != 0) {
        if (b->why.empty()) {
            b->why = "same address as another board";
            logf(f, "board %s: %s is the address of another board; not followed", b->entry.label.c_str(),
                 b->entry.host.c_str());
        }
        return false;
    }
    b->row.addr = addr;
    f->byAddr[addr] = static_cast<size_t>(b - f->boards.data());
    return true;
}

// True when the board's address is known (a dotted quad is at once); a name
// is looked up in the background and taken by takeLookup when it comes.
static bool resolveBoard(Fleet* f, FleetBoard* b)
{
    if (b->row.addr != 0)
        return true;
    // A lookup still pending leaves the board unresolved until takeLookup sees the answer.
    if (b->lookup != nullptr)
        return false;
    // True when the address is known at once; false with no lookup left means the name failed at
    // once.
    if (fleetLookupStart(b->entry.host, VEXO_UDP_PORT, &b->to, &b->lookup))
        return claimAddress(f, b);
    if (b->lookup == nullptr)
        unresolved(f, b);
    return false;
}

// The answer of the board's lookup, once it has come; true when its name
// resolved to an address of its own: its lease is then asked for at once.
static bool takeLookup(Fleet* f, FleetBoard* b, long long now)
{
    const FleetLookupState state = fleetLookupPoll(b->lookup.get(), VEXO_UDP_PORT, &b->to);
    if (state == FleetLookupState::pending)
        return false;
    b->lookup.reset();
    if (state == FleetLookupState::failed) {
        unresolved(f, b);
        return false;
    }
    if (!claimAddress(f, b))
        return false;
    // Restarting the lease at now makes the next tick ask for it at once, rather than after the
    // back-off.
    monLeaseStart(&b->sub, now);
    return true;
}

void fleetSetBoards(Fleet* f, const std::vector<FleetEntry>& entries, long long now)
{
    std::lock_guard<std::mutex> lock(f->mu);
    // The boards followed so far by host, as indexes (the keys are the
    // boards' own hosts): a board that stays is moved straight into the new list.
    std::unordered_map<std::string_view, size_t> old;
    old.reserve(f->boards.size());
    for (size_t i = 0; i < f->boards.size(); i++)
        old.emplace(f->boards[i].entry.host, i);
    std::vector<bool> kept(f->boards.size());
    std::vector<FleetBoard> boards;
    boards.reserve(entries.size());
    std::unordered_map<std::string_view, bool> seen;
    seen.reserve(entries.size());
    for (const auto& e : entries) {
        // A later duplicate host is skipped, so the first entry's label wins.
        if (!seen.emplace(e.host, true).second)
            continue;
        const auto it = old.find(e.host);
        if (it != old.end()) {
            const size_t i = it->second;
            old.erase(it); // its key is the host about to be moved
            kept[i] = true;
            boards.push_back(std::move(f->boards[i]));
            // Only label and line come from the new entry; lease state, address and counters stay.
            boards.back().entry.label = e.label;
            boards.back().entry.line = e.line;
        } else {
            FleetBoard b;
            b.entry = e;
            // lastHeardMs starts at now, so a new board's silence is timed from its addition.
            b.row.lastHeardMs = now;
            boards.push_back(std::move(b));
        }
    }
    // Cleared before the old vector goes, so no view outlives the strings it points into.
    old.clear();
    for (size_t i = 0; i < f->boards.size(); i++) {
        if (kept[i])
            continue;
        FleetBoard& b = f->boards[i];
        // Only a board that was asked and resolved has a lease to end.
        if (b.asked && b.row.addr != 0)
            sendBits(f, &b, monLeaseEnd(&b.sub));
        // An unfinished lookup is parked rather than destroyed; fleetTick sweeps the parked
        // lookups later.
        fleetLookupDrop(std::move(b.lookup), &f->parked);
    }
    f->boards = std::move(boards);
    // The indexes changed with the new order. A board whose address is already taken loses it and
    // goes through firstAsk again on its next tick.
    f->byAddr.clear();
    f->byAddr.reserve(f->boards.size());
    for (size_t i = 0; i < f->boards.size(); i++)
        if (f->boards[i].row.addr != 0 && f->byAddr.count(f->boards[i].row.addr) == 0)
            f->byAddr[f->boards[i].row.addr] = i;
        else
            f->boards[i].row.addr = 0; // resolved again on its next tick
}

static void takeDatagram(Fleet* f, const sockaddr_in& from, const unsigned char* data, size_t len, long long now)
{
    const auto it = f->byAddr.find(from.sin_addr.s_addr);
    if (it == f->byAddr.end()) {
        // Telemetry from an unresolved board or an unknown address is only counted.
        f->strays++;
        return;
    }
    FleetBoard& b = f->boards[it->second];
    // On success, data and len now point at the payload inside the keyed datagram.
    if (!monKeysOpen(&f->keys, data, len, &data, &len)) {
        b.row.malformed++; // without a good tag, or replayed
        return;
    }
    MonLeaseEvent event = MonLeaseEvent::None;
    // Lease answers are consumed here and never reach the telemetry decoder.
    if (monLeaseAnswer(&b.sub, data, len, now, &event)) {
        boardEvent(f, &b, event); // what it asks for goes out on the next tick
        return;
    }
    vexoInfo info;
    if (!monDecode(data, len, &info) || !monFinite(info)) {
        b.row.malformed++;
        return;
    }
    b.row.info = info;
    b.row.heard = true;
    b.row.lastHeardMs = now;
    b.row.datagrams++;
    monLeaseHeard(&b.sub, now);
}

void fleetReceive(Fleet* f, long long now)
{
    constexpr int batch = 64;
    // Each buffer is one byte longer than a keyed telemetry datagram, so a longer datagram shows
    // up as too long instead of fitting exactly.
    static thread_local unsigned char bufs[batch][sizeof(vexoInfo) + KEYED_OVERHEAD + 1];
    static thread_local sockaddr_in froms[batch];
    mmsghdr msgs[batch];
    iovec iov[batch];
    // Stops when nothing waits, since MSG_DONTWAIT makes an empty socket return at once, or after
    // FLEET_RECEIVE_BATCH datagrams, 64 batches of 64.
    for (int total = 0; total < FLEET_RECEIVE_BATCH;) {
        netBatchPrepare(msgs, iov, batch, bufs[0], sizeof bufs[0], froms, nullptr, 0);
        const int n = recvmmsg(f->fd, msgs, batch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
            return;
        // The lock is held for one batch and not across recvmmsg, so fleetSnapshot waits for one
        // batch at most.
        std::lock_guard<std::mutex> lock(f->mu);
        for (int i = 0; i < n; i++)
            takeDatagram(f, froms[i], bufs[i], msgs[i].msg_len, now);
        total += n;
    }
}

// Starts the subscription of a board that was never asked, or whose name
// did not resolve yet, on the back-off schedule of a silent board; true once
// the board is resolved and its lease may be asked for.
static bool firstAsk(Fleet* f, FleetBoard* b, long long now)
{
    // The first call starts the subscription only to set the back-off clock. Later calls return
    // until monSubscriptionDue says the legacy back-off is over, so an unresolved name is retried
    // on that schedule.
    if (!b->asked) {
        monLeaseStart(&b->sub, now);
        b->asked = true;
    } else {
        long long silentMs = 0;
        if (!monSubscriptionDue(&b->sub.legacy, now, &silentMs))
            return false;
    }
    if (!resolveBoard(f, b))
        return false;
    // Started again at resolution, so the lease is asked for at once instead of after the wait.
    monLeaseStart(&b->sub, now);
    return true;
}

void fleetTick(Fleet* f, long long now)
{
    std::lock_guard<std::mutex> lock(f->mu);
    if (!f->parked.empty())
        fleetLookupSweep(&f->parked);
    for (auto& b : f->boards) {
        // While its lookup is pending, the board is neither asked nor logged.
        if (b.lookup != nullptr && !takeLookup(f, &b, now))
            continue;
        // fleetRowUp needs a heard datagram, so a new board is never reported up before its first
        // telemetry.
        if (fleetRowUp(b.row, now) && !b.up) {
            if (b.toldDown) // a board's first telemetry goes unsaid
                logf(f, "board %s: telemetry from %s again", b.entry.label.c_str(), b.entry.host.c_str());
            b.up = true;
            b.toldDown = false;
            b.why.clear();
        }
        // A board that was never asked or has lost its address goes through firstAsk before any
        // lease tick.
        if ((!b.asked || b.row.addr == 0) && !firstAsk(f, &b, now))
            continue;
        MonLeaseEvent event = MonLeaseEvent::None;
        // monLeaseTick returns MON_SEND_ bits, which sendBits turns into datagrams.
        const unsigned send = monLeaseTick(&b.sub, now, &event);
        boardEvent(f, &b, event);
        sendBits(f, &b, send);
    }
}

void fleetClose(Fleet* f)
{
    // A second call, or a call after fleetOpen failed, does nothing.
    if (f->fd < 0)
        return;
    {
        std::lock_guard<std::mutex> lock(f->mu);
        for (auto& b : f->boards) {
            if (b.asked && b.row.addr != 0)
                sendBits(f, &b, monLeaseEnd(&b.sub));
            fleetLookupDrop(std::move(b.lookup), &f->parked);
        }
        for (auto& l : f->parked)
            (void)l.release(); // the C library may still write into it; the process ends
        f->parked.clear();
    }
    // The socket closes only after every lease end has gone out under the lock.
    close(f->fd);
    f->fd = -1;
}

void fleetSnapshot(const Fleet* f, FleetSnapshot* out)
{
    // Copies everything under the lock, so the caller formats metrics without holding it.
    std::lock_guard<std::mutex> lock(f->mu);
    out->labels.resize(f->boards.size());
    out->rows.resize(f->boards.size());
    for (size_t i = 0; i < f->boards.size(); i++) {
        out->labels[i] = f->boards[i].entry.label;
        out->rows[i] = f->boards[i].row;
    }
    out->strays = f->strays;
}
