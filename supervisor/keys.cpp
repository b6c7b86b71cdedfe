// The keys of the UDP commands, the windows of their senders, and the log of refusals.
#include "supervisor/keys.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/keyed.h"
#include "lib/net.h"
#include "supervisor/powerdown.h"
#include "supervisor/syslog.h"

namespace {

// One remembered sender per key id and sender number. The window records which sequence numbers
// were already taken. A heard of 0 marks a free entry; entries read from the file get 1, so they
// look oldest and are the first to be replaced.
struct SenderEntry {
    std::uint8_t keyId;
    std::uint32_t sender;
    KeyedWindow window;
    time_t heard; // 0: a free entry
};

// All state of the keys, shared by every function here. held tallies refusals by verdict while the
// limiter holds the log line back; latest and latestVerdict keep the most recent refusal for that
// line.
struct Keys {
    std::array<KeyedKey, KEYED_KEYS_MAX> keys{};
    int count = 0;
    bool on = false;         // --key given: commands only keyed
    bool saveFailed = false; // the senders' file could not be written, and the log said so
    std::array<SenderEntry, VEXO_KEY_SENDERS_MAX> senders{};
    KeyedSender own{}; // the supervisor's numbers for its answers and telemetry
    char statePath[PATH_MAX] = "";
    VEXOlimiter line{};
    std::array<long, KEYED_VERDICTS> held{}; // refusals since the last line, by verdict
    sockaddr_in latest{};
    int latestVerdict = 0;
};
Keys keys;

// The senders' file: a line "KEYID SENDER TOP" of each, in hexadecimal and decimal.
void loadSenders()
{
    FILE* f = fopen(keys.statePath, "re");
    if (f == nullptr)
        return;
    char line[64];
    size_t n = 0;
    // Lines past the table's size are ignored.
    while (n < keys.senders.size() && fgets(line, sizeof line, f) != nullptr) {
        char* end = nullptr;
        const unsigned long id = strtoul(line, &end, 16);
        const unsigned long sender = strtoul(end, &end, 16);
        const unsigned long long top = strtoull(end, &end, 10);
        // The newline must follow the top directly. So a line longer than the buffer, or a last
        // line without a newline, ends the load; entries read before it are kept. Example: "0a
        // 0000beef 42\n" gives key id 10, sender 0xbeef and a window at top 42.
        if (*end != '\n' || id > 0xFF || sender > 0xFFFFFFFFul)
            break; // not a line this file holds
        keys.senders[n] =
            SenderEntry{static_cast<std::uint8_t>(id), static_cast<std::uint32_t>(sender), keyedWindowAt(top), 1};
        n++;
    }
    fclose(f);
}

// The file is written to statePath.new and then renamed over statePath, so a reader finds either
// the old file or the new one whole.
void saveSenders()
{
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.new", keys.statePath);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Only the last directory level is made, and the open is retried once.
    if (fd < 0 && errno == ENOENT) { // no service manager made the directory
        char dir[PATH_MAX];
        snprintf(dir, sizeof dir, "%s", keys.statePath);
        if (char* slash = strrchr(dir, '/'); slash != nullptr && slash != dir) {
            *slash = '\0';
            mkdir(dir, 0755);
        }
        fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    // A line takes at most 33 characters (2 + 1 + 8 + 1 + up to 20 digits + newline), so 48 per
    // entry leaves room.
    char text[VEXO_KEY_SENDERS_MAX * 48];
    size_t n = 0;
    for (const SenderEntry& e : keys.senders)
        if (e.heard != 0 && n < sizeof text)
            n += static_cast<size_t>(snprintf(text + n, sizeof text - n, "%02x %08" PRIx32 " %" PRIu64 "\n", e.keyId,
                                              e.sender, e.window.top));
    // A failed open, a short write or a failed fsync all leave the old file in place.
    const bool ok = fd >= 0 && write(fd, text, n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (ok && rename(tmp, keys.statePath) == 0) {
        keys.saveFailed = false;
        return;
    }
    // errno is taken before unlink, which may change it.
    const int err = errno;
    unlink(tmp);
    if (!keys.saveFailed) // said once until a write succeeds again
        VEXOlog(LOG_WARNING, "cannot keep the senders' numbers in %s: %s", keys.statePath, strerror(err));
    keys.saveFailed = true;
}

// The entry of the sender of key id, or the one it may take (free, else the least recently heard).
SenderEntry* senderOf(std::uint8_t id, std::uint32_t sender, bool* known)
{
    // spare moves to a free entry or to one heard earlier, and once free it stays. Example: heard
    // {5, 0, 3} moves spare to the second entry, and the third leaves it there.
    SenderEntry* spare = &keys.senders[0];
    for (SenderEntry& e : keys.senders) {
        if (e.heard != 0 && e.keyId == id && e.sender == sender) {
            *known = true;
            return &e;
        }
        if (spare->heard != 0 && (e.heard == 0 || e.heard < spare->heard))
            spare = &e;
    }
    *known = false;
    return spare;
}

// A count of 1 names the one refusal. Any other count gives the tallies by verdict, with the
// latest refusal appended.
void sayRefused(long count)
{
    char a[NET_ADRS_TEXT_SIZE];
    netAdrsText(&keys.latest, a, sizeof a);
    if (count == 1) {
        VEXOlog(LOG_WARNING, "refused a UDP datagram %s from %s port %d", keyedVerdictText(keys.latestVerdict), a,
                ntohs(keys.latest.sin_port));
        return;
    }
    VEXOlog(LOG_WARNING,
            "refused %ld UDP datagrams since the last line about them: %ld without a tag, %ld of an unknown key, "
            "%ld with a wrong tag, %ld replayed (latest %s from %s port %d)",
            count, keys.held[KEYED_NO_TAG], keys.held[KEYED_NO_KEY], keys.held[KEYED_BAD_TAG],
            keys.held[KEYED_REPLAYED], keyedVerdictText(keys.latestVerdict), a, ntohs(keys.latest.sin_port));
}

} // namespace

// All state is reset first. Only the first entry of a colon-separated STATE_DIRECTORY is used. A
// key that fails to load is logged and skipped, so count can be below keyCount.
void VEXOkeysStart(const VEXOsettings* settings)
{
    keys = Keys{};
    const char* dir = getenv("STATE_DIRECTORY");
    if (dir == nullptr || dir[0] == '\0')
        dir = VEXO_STATE_DIR;
    snprintf(keys.statePath, sizeof keys.statePath, "%.*s/%s", static_cast<int>(strcspn(dir, ":")), dir,
             VEXO_KEYS_FILE);
    for (int i = 0; i < settings->keyCount; i++) {
        char why[128];
        if (keyedLoad(settings->keyFiles[static_cast<size_t>(i)], &keys.keys[static_cast<size_t>(keys.count)], why,
                      sizeof why) != 0) {
            VEXOlog(LOG_ERR, "--key %s: %s", settings->keyFiles[static_cast<size_t>(i)], why);
            continue;
        }
        keys.count++;
    }
    // Without --key, the keys stay off and no senders are loaded. With --key, on is set even when
    // no key was read.
    if (settings->keyCount == 0)
        return;
    keys.on = true;
    keyedSenderStart(&keys.own);
    loadSenders();
    if (keys.count == 2)
        VEXOlog(LOG_NOTICE, "UDP commands only with the tag of key id %02x or %02x", keys.keys[0].id, keys.keys[1].id);
    else if (keys.count == 1)
        VEXOlog(LOG_NOTICE, "UDP commands only with the tag of key id %02x", keys.keys[0].id);
    else
        VEXOlog(LOG_ERR, "no key could be read: every UDP command is refused");
}

bool VEXOkeysOn() { return keys.on; }

// A refusal is logged at once when the limiter allows it. Otherwise it is tallied under its
// verdict for VEXOkeysTick's summary; out-of-range verdicts still update latest but are not
// tallied.
void VEXOkeysRefused(int verdict, const sockaddr_in& from, time_t now)
{
    keys.latest = from;
    keys.latestVerdict = verdict;
    if (VEXOlimiterAtOnce(&keys.line, now)) {
        sayRefused(1);
        return;
    }
    if (verdict > 0 && verdict < KEYED_VERDICTS)
        keys.held[static_cast<size_t>(verdict)]++;
}

// Returns the number of body bytes copied to out, or -1 when refused. The tag is checked first,
// then the replay window, and only then is an entry taken. So a refused datagram never evicts a
// sender. Every accepted datagram rewrites the senders' file.
int VEXOkeysOpen(const std::uint8_t* data, size_t len, const sockaddr_in& from, time_t now, void* out, size_t outSize)
{
    KeyedHead head{};
    int which = 0;
    size_t bodyLen = 0;
    int verdict = keyedOpen(keys.keys.data(), keys.count, KeyedWay::ToSupervisor, data, len, &head, &which, &bodyLen);
    bool known = false;
    SenderEntry* e = nullptr;
    if (verdict == KEYED_OK) {
        e = senderOf(head.keyId, head.sender, &known);
        const KeyedWindow none{}; // a new sender's: every number but 0 is fresh
        if (!keyedWindowFresh(known ? &e->window : &none, head.seq))
            verdict = KEYED_REPLAYED;
    }
    if (verdict != KEYED_OK || e == nullptr) {
        VEXOkeysRefused(verdict, from, now);
        return -1;
    }
    // A new sender takes the spare entry, which drops the least recently heard sender when the
    // table is full.
    if (!known)
        *e = SenderEntry{head.keyId, head.sender, KeyedWindow{}, now};
    keyedWindowTake(&e->window, head.seq);
    e->heard = now;
    saveSenders();
    // A body longer than outSize is cut to outSize.
    const size_t n = bodyLen < outSize ? bodyLen : outSize;
    std::memcpy(out, data + KEYED_HEAD_BYTES, n);
    return static_cast<int>(n);
}

size_t VEXOkeysSeal(const void* body, size_t len, std::uint8_t* out, size_t outSize)
{
    // Without keys the body passes through unsealed; 0 means out is too small. With keys, every
    // reply is sealed with the first key read, under the supervisor's own sender numbers.
    if (!keys.on || keys.count == 0) {
        if (outSize < len)
            return 0;
        std::memcpy(out, body, len);
        return len;
    }
    return keyedSeal(keys.keys[0], KeyedWay::FromSupervisor, keys.own.id, keyedNext(&keys.own), body, len, out,
                     outSize);
}

void VEXOkeysTick(time_t now)
{
    // A nonzero count from the limiter prints the summary, and then the tallies by verdict start
    // over.
    if (const long held = VEXOlimiterDue(&keys.line, now)) {
        sayRefused(held);
        keys.held = {};
    }
}

const char* VEXOkeysStatePath() { return keys.statePath; }
