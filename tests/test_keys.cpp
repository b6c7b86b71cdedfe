// Keyed UDP commands (vexo --key): the 128-bit tag against the published
// vectors, the keyed datagram's bytes and the window of sequence numbers;
// the key file's checks; and the real supervisor on the simulated board
// refusing plain, mistagged, foreign-key, replayed and re-sent datagrams
// (across its restart too) with the board unchanged, then obeying a signed
// command in the middle of a flood of forged ones.
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/netns.h"
#include "tests/supervisor_helpers.h"
#include "tests/udp_helpers.h"
#include "avr/vexo_wire.h"
#include "lib/keyed.h"
#include "lib/siphash.h"
#include "supervisor/keys.h"
#include "supervisor/syslog.h"

namespace {

constexpr int WARNING = 4, NOTICE = 5;

// Writes bytes to path with mode.
void writeKeyFile(const std::string& path, const std::vector<std::uint8_t>& bytes, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    chmod(path.c_str(), mode);
}

std::vector<std::uint8_t> keyBytes(std::uint8_t first)
{
    std::vector<std::uint8_t> k(32);
    for (size_t i = 0; i < k.size(); i++)
        k[i] = static_cast<std::uint8_t>(first + 7 * i);
    return k;
}

KeyedKey keyOf(const std::vector<std::uint8_t>& bytes)
{
    KeyedKey k{};
    std::memcpy(k.bytes.data(), bytes.data(), k.bytes.size());
    k.id = keyedKeyId(k.bytes.data());
    return k;
}

// A keyed command datagram.
std::vector<std::uint8_t> sealed(const KeyedKey& key, std::uint32_t sender, std::uint64_t seq,
                                 const std::vector<std::int32_t>& words)
{
    std::vector<std::uint8_t> out(words.size() * 4 + KEYED_OVERHEAD);
    out.resize(
        keyedSeal(key, KeyedWay::ToSupervisor, sender, seq, words.data(), words.size() * 4, out.data(), out.size()));
    return out;
}

} // namespace

// The tag: the published vectors of the 128-bit output form, key 00..0F and messages 00, 01, ...
TEST(KeyedTag, ReferenceVectorsAndComparison)
{
    SipKey key;
    std::uint8_t msg[64];
    for (int i = 0; i < 64; i++)
        msg[i] = static_cast<std::uint8_t>(i);
    std::memcpy(key.data(), msg, key.size());
    const std::pair<size_t, SipTag> vectors[] = {
        {0, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
        {1, {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45}},
        {2, {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4}},
        {3, {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed, 0x51}},
        {4, {0xf8, 0x81, 0x64, 0xc1, 0x2d, 0x9c, 0x8f, 0xaf, 0x7d, 0x0f, 0x6e, 0x7c, 0x7b, 0xcd, 0x55, 0x79}},
        {8, {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97, 0xb4}},
        {15, {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3, 0xd9}},
    };
    for (const auto& [len, want] : vectors)
        EXPECT_EQ(sipHash24x128(key, msg, len), want) << len << " bytes";
    EXPECT_EQ(sipHash24(key, msg, 0), 0x726fdb47dd0e0e31ULL) << "the 64-bit form is unchanged";
    SipTag a = sipHash24x128(key, msg, 3), b = a;
    EXPECT_TRUE(sipTagEqual(a.data(), b.data()));
    for (size_t i = 0; i < 16; i++) {
        b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(sipTagEqual(a.data(), b.data())) << i;
    }
}

// The keyed datagram byte by byte, what opens it, and the window.
TEST(KeyedDatagram, BytesVerdictsAndWindow)
{
    const KeyedKey key = keyOf(keyBytes(1)), other = keyOf(keyBytes(2));
    ASSERT_NE(key.id, other.id);
    const std::vector<std::uint8_t> d = sealed(key, 0x04030201u, 0x0c0b0a0908070605ULL, {3, 150});
    ASSERT_EQ(d.size(), 8u + 32u);
    const std::vector<std::uint8_t> head{'V', 'X', 'K', key.id, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 16), head);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 16, d.begin() + 24),
              (std::vector<std::uint8_t>{3, 0, 0, 0, 150, 0, 0, 0}));
    SipKey half;
    std::memcpy(half.data(), key.bytes.data(), 16);
    const SipTag tag = sipHash24x128(half, d.data(), 24);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 24, d.end()), std::vector<std::uint8_t>(tag.begin(), tag.end()));

    const KeyedKey both[2] = {other, key};
    KeyedHead h{};
    int which = -1;
    size_t bodyLen = 0;
    EXPECT_EQ(keyedOpen(both, 2, KeyedWay::ToSupervisor, d.data(), d.size(), &h, &which, &bodyLen), KEYED_OK);
    EXPECT_EQ(which, 1);
    EXPECT_EQ(bodyLen, 8u);
    EXPECT_EQ(h.keyId, key.id);
    EXPECT_EQ(h.sender, 0x04030201u);
    EXPECT_EQ(h.seq, 0x0c0b0a0908070605ULL);
    EXPECT_EQ(keyedOpen(both, 2, KeyedWay::FromSupervisor, d.data(), d.size(), &h, &which, &bodyLen), KEYED_BAD_TAG)
        << "the other direction's half of the key";
    EXPECT_EQ(keyedOpen(&other, 1, KeyedWay::ToSupervisor, d.data(), d.size(), &h, &which, &bodyLen), KEYED_NO_KEY);
    for (size_t i = 3; i < d.size(); i++) {
        std::vector<std::uint8_t> bad = d;
        bad[i] ^= 1;
        EXPECT_EQ(keyedOpen(both, 2, KeyedWay::ToSupervisor, bad.data(), bad.size(), &h, &which, &bodyLen),
                  i == 3 ? KEYED_NO_KEY : KEYED_BAD_TAG)
            << "byte " << i;
    }
    const std::int32_t plain[2] = {3, 150};
    EXPECT_EQ(keyedOpen(both, 2, KeyedWay::ToSupervisor, reinterpret_cast<const std::uint8_t*>(plain), 8, &h, &which,
                        &bodyLen),
              KEYED_NO_TAG);
    EXPECT_EQ(keyedOpen(both, 2, KeyedWay::ToSupervisor, d.data(), 31, &h, &which, &bodyLen), KEYED_NO_TAG);
    EXPECT_STREQ(keyedVerdictText(KEYED_NO_TAG), "without a tag");
    EXPECT_STREQ(keyedVerdictText(KEYED_NO_KEY), "of an unknown key");
    EXPECT_STREQ(keyedVerdictText(KEYED_BAD_TAG), "with a wrong tag");
    EXPECT_STREQ(keyedVerdictText(KEYED_REPLAYED), "replayed");

    // The window: fresh above, taken once, out of order inside, refused below.
    KeyedWindow w{};
    EXPECT_FALSE(keyedWindowFresh(&w, 0)) << "0 is never a number";
    for (std::uint64_t s : {1000ULL, 1002ULL, 1001ULL, 900ULL}) {
        ASSERT_TRUE(keyedWindowFresh(&w, s)) << s;
        keyedWindowTake(&w, s);
        EXPECT_FALSE(keyedWindowFresh(&w, s)) << s;
    }
    EXPECT_EQ(w.top, 1002u);
    EXPECT_TRUE(keyedWindowFresh(&w, 999));
    EXPECT_TRUE(keyedWindowFresh(&w, 1002 - KEYED_WINDOW + 1));
    EXPECT_FALSE(keyedWindowFresh(&w, 1002 - KEYED_WINDOW)) << "below the window";
    keyedWindowTake(&w, 1002 + 64 * 3);
    EXPECT_FALSE(keyedWindowFresh(&w, 1002)) << "fell below the moved window";
    EXPECT_TRUE(keyedWindowFresh(&w, 1002 + 64 * 3 - 1)) << "a cleared block";
    keyedWindowTake(&w, 1ULL << 40);
    EXPECT_TRUE(keyedWindowFresh(&w, (1ULL << 40) - 1)) << "a jump clears the whole ring";
    const KeyedWindow at = keyedWindowAt(5000);
    EXPECT_FALSE(keyedWindowFresh(&at, 5000));
    EXPECT_FALSE(keyedWindowFresh(&at, 4990));
    EXPECT_TRUE(keyedWindowFresh(&at, 5001));
    KeyedWindow moved = at;
    keyedWindowTake(&moved, 5010);
    EXPECT_TRUE(keyedWindowFresh(&moved, 5005)) << "above the old top, never taken";

    // A sender's numbers rise, from its clock in nanoseconds.
    KeyedSender s{};
    keyedSenderStart(&s);
    const std::uint64_t a = keyedNext(&s), b = keyedNext(&s);
    EXPECT_GT(b, a);
    EXPECT_GT(a, 1600000000ULL * 1000000000ULL);
}

class Keys : public SupervisorTest {
protected:
    Background sup;
    int fd = -1;
    int port = 0;
    void SetUp() override
    {
        SupervisorTest::SetUp();
        if (IsSkipped())
            return;
        fd = loopbackSocket(0, &port);
    }
    void TearDown() override
    {
        stopProgram(&sup);
        if (fd >= 0)
            close(fd);
        SupervisorTest::TearDown();
    }
    double boardMilliamps() { return simBoardSnapshot(sim).currentUa / 1000.0; }
    // The simulator and the supervisor with the key file at keyPath, steady at
    // 200 mA; false when it did not get there.
    bool startKeyed(const std::string& keyPath, LogCapture& log)
    {
        startSim();
        sup = startVexo({"--key", keyPath, "--charge", "200"}, "sup.txt");
        if (log.find("UDP commands only").text.empty()) {
            ADD_FAILURE() << readFile(dir + "/sup.txt");
            return false;
        }
        return waitFor([&] { return std::fabs(boardMilliamps() - 200) <= 3 && requests().size() > 12; }, 10000);
    }
    // Whether any request after t has the PWMs off: a set-current of 0 obeyed.
    double offAfter(double t)
    {
        for (const auto& r : simRequests(sim))
            if (r.valid && r.t > t && !VEXObit(r.req.outputs, pwm1en))
                return r.t;
        return -1;
    }
    void sendBytes(int from, const std::vector<std::uint8_t>& d) { sendTo(from, VEXO_UDP_PORT, d.data(), d.size()); }
};

// The key file: missing, too short, open to others: status 2 and a line that says why.
TEST_F(Keys, KeyFileRefusals)
{
    const std::string k = dir + "/key";
    const std::string tail = " (the key file holds 32 random bytes, readable by its owner and group only)\n";
    RunResult r = runProgram({programPath("vexo"), "--key", k, "--charge", "200"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo: --key " + k + ": No such file or directory" + tail);
    writeKeyFile(k, std::vector<std::uint8_t>(31, 7), 0640);
    r = runProgram({programPath("vexo"), "--key", k, "--charge", "200"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo: --key " + k + ": too short: 31 bytes, 32 needed" + tail);
    writeKeyFile(k, keyBytes(1), 0644);
    r = runProgram({programPath("vexo"), "--key", k, "--charge", "200"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo: --key " + k + ": others may read it (mode 0644): chmod 0640" + tail);
    writeKeyFile(k, keyBytes(1), 0642);
    r = runProgram({programPath("vexo"), "--key", k, "--charge", "200"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo: --key " + k + ": others may write it (mode 0642): chmod 0640" + tail);
    EXPECT_EQ(r.out, "");
}

// Plain, mistagged, foreign-key, replayed and re-sent datagrams change
// nothing; a signed command is obeyed; its replay after a restart is not.
TEST_F(Keys, OnlyFreshSignedCommandsSteerTheBoard)
{
    const std::string keyPath = dir + "/key", oldPath = dir + "/old";
    writeKeyFile(keyPath, keyBytes(1), 0640);
    writeKeyFile(oldPath, keyBytes(9), 0600);
    const KeyedKey key = keyOf(keyBytes(1)), old = keyOf(keyBytes(9)), foreign = keyOf(keyBytes(3));
    LogCapture log;
    ASSERT_TRUE(log.bound());
    startSim();
    sup = startVexo({"--key", keyPath, "--charge", "200"}, "sup.txt");
    ASSERT_FALSE(log.find("started on ").text.empty()) << readFile(dir + "/sup.txt");
    char idLine[80];
    snprintf(idLine, sizeof idLine, "UDP commands only with the tag of key id %02x", key.id);
    EXPECT_EQ(log.find("UDP commands only").text, idLine);
    EXPECT_EQ(log.find("UDP commands only").level, NOTICE);
    ASSERT_TRUE(waitFor([&] { return std::fabs(boardMilliamps() - 200) <= 3 && requests().size() > 12; }, 10000));

    const double before = simServerNow(sim);
    const std::int32_t plain[2] = {3, 0};
    sendTo(fd, VEXO_UDP_PORT, plain, sizeof plain);
    const std::string from = " from 127.0.0.1 port " + std::to_string(port);
    EXPECT_EQ(log.find("refused a UDP datagram").text, "refused a UDP datagram without a tag" + from);
    EXPECT_EQ(log.find("refused a UDP datagram").level, WARNING);
    std::vector<std::uint8_t> wrong = sealed(key, 7, 100, {3, 0});
    wrong.back() ^= 1;
    sendBytes(fd, wrong);
    sendBytes(fd, sealed(foreign, 7, 101, {3, 0}));
    std::vector<std::uint8_t> bent = sealed(key, 7, 102, {3, 150});
    bent[20] = 0; // the body changed after the tag was made: 0 mA
    sendBytes(fd, bent);
    std::vector<std::uint8_t> cut = sealed(key, 7, 103, {3, 0});
    cut.resize(cut.size() - 1);
    sendBytes(fd, cut);
    waitFor([] { return false; }, 1500);
    EXPECT_LT(offAfter(before), 0) << "a refused datagram steered the board";
    EXPECT_TRUE(receiveOne(fd, 0).empty()) << "no answer to the refused";

    // A signed command is obeyed; the same bytes again, from this or another
    // (forged) address, are not: the board is set back to 200 mA between.
    const std::vector<std::uint8_t> off = sealed(key, 7, 5000, {3, 0});
    const double signedAt = simServerNow(sim);
    sendBytes(fd, off);
    ASSERT_TRUE(waitFor([&] { return offAfter(signedAt) > 0; }, 3000)) << "the signed command was not obeyed";
    sendBytes(fd, sealed(old, 8, 1, {3, 200})) /* a key not given: refused */;
    sendBytes(fd, sealed(key, 7, 5001, {3, 200}));
    ASSERT_TRUE(waitFor([&] { return std::fabs(boardMilliamps() - 200) <= 3; }, 10000));
    waitFor([] { return false; }, 1000);
    double replayAt = simServerNow(sim);
    sendBytes(fd, off);
    waitFor([] { return false; }, 300);
    int forgedPort = 0;
    const int forged = socketOn("127.0.0.9", &forgedPort);
    sendBytes(forged, off);
    sendBytes(fd, sealed(key, 7, 5000 - KEYED_WINDOW, {3, 0})); // below the window: never taken, still refused
    waitFor([] { return false; }, 1500);
    EXPECT_LT(offAfter(replayAt), 0) << "a replay steered the board";

    EXPECT_EQ(log.count("refused "), 1u) << "the others are held for the line a minute later";
    stopProgram(&sup);
    const std::string senders = readFile(dir + "/senders");
    char line[64];
    snprintf(line, sizeof line, "%02x 00000007 5001\n", key.id);
    EXPECT_EQ(senders, line);

    // Restarted, with the old key beside it: the replay is still refused.
    sup = startVexo({"--key", keyPath, "--key", oldPath, "--charge", "200"}, "sup2.txt");
    ASSERT_TRUE(waitFor([&] { return log.count("UDP commands only") == 2; }, 10000));
    waitFor([] { return false; }, 500);
    replayAt = simServerNow(sim);
    sendBytes(fd, off);
    waitFor([] { return false; }, 1500);
    EXPECT_LT(offAfter(replayAt), 0) << "a replay after the restart steered the board";
    EXPECT_EQ(log.find("refused a UDP datagram replayed").text, "refused a UDP datagram replayed" + from);
    const double oldAt = simServerNow(sim);
    sendBytes(fd, sealed(old, 8, 2, {3, 0}));
    EXPECT_TRUE(waitFor([&] { return offAfter(oldAt) > 0; }, 3000)) << "the key being replaced is taken";
    close(forged);
}

namespace {

// Sends n copies of the datagrams from fd to the supervisor, spread over
// about seconds; at half of them, mid() once. The request rate of the
// flood's time in *rate, from the simulator's record.
template <typename Mid>
void flood(SimServer* sim, int fd, const std::vector<std::vector<std::uint8_t>>& kinds, int n, double seconds, Mid mid,
           double* rate)
{
    const sockaddr_in to = loopbackAddress(VEXO_UDP_PORT);
    constexpr int BATCH = 50;
    const int batches = n / BATCH;
    const auto start = std::chrono::steady_clock::now();
    const long before = simRequestsTotal(sim);
    const double t0 = simServerNow(sim);
    for (int b = 0; b < batches; b++) {
        std::array<mmsghdr, BATCH> msgs{};
        std::array<iovec, BATCH> iov{};
        for (int i = 0; i < BATCH; i++) {
            const auto& d = kinds[static_cast<size_t>(b * BATCH + i) % kinds.size()];
            iov[static_cast<size_t>(i)] = iovec{const_cast<std::uint8_t*>(d.data()), d.size()};
            msgs[static_cast<size_t>(i)].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
            msgs[static_cast<size_t>(i)].msg_hdr.msg_namelen = sizeof to;
            msgs[static_cast<size_t>(i)].msg_hdr.msg_iov = &iov[static_cast<size_t>(i)];
            msgs[static_cast<size_t>(i)].msg_hdr.msg_iovlen = 1;
        }
        for (int done = 0; done < BATCH;) {
            const int k = sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(BATCH - done), 0);
            done += k > 0 ? k : BATCH - done;
        }
        if (b == batches / 2)
            mid();
        std::this_thread::sleep_until(start +
                                      std::chrono::microseconds(static_cast<long>(seconds * 1e6 * (b + 1) / batches)));
    }
    *rate = static_cast<double>(simRequestsTotal(sim) - before) / (simServerNow(sim) - t0);
}

} // namespace

// 100,000 forged datagrams (wrong tags, a plain command, a foreign key) from
// a forged source: a signed set-current in the middle takes effect within
// a second, and the request rate to the board is printed with and without.
TEST_F(Keys, SignedCommandInAForgedFloodTakesEffectWithinASecond)
{
    const std::string keyPath = dir + "/key";
    writeKeyFile(keyPath, keyBytes(1), 0640);
    const KeyedKey key = keyOf(keyBytes(1)), foreign = keyOf(keyBytes(3));
    LogCapture log;
    ASSERT_TRUE(log.bound());
    ASSERT_TRUE(startKeyed(keyPath, log));

    long seen = simRequestsTotal(sim);
    double t = simServerNow(sim);
    waitFor([] { return false; }, 3000);
    const double quiet = static_cast<double>(simRequestsTotal(sim) - seen) / (simServerNow(sim) - t);

    int forgedPort = 0;
    const int forged = socketOn("127.0.0.9", &forgedPort);
    std::vector<std::uint8_t> wrong = sealed(key, 9, 1, {3, 0});
    wrong[30] ^= 0x40;
    const std::vector<std::uint8_t> plain{3, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<std::vector<std::uint8_t>> kinds{wrong, plain, sealed(foreign, 9, 2, {3, 0})};
    double sentAt = -1, rate = 0;
    flood(
        sim, forged, kinds, 100000, 5.0,
        [&] {
            sendBytes(fd, sealed(key, 7, 42, {3, 0}));
            sentAt = simServerNow(sim);
        },
        &rate);
    close(forged);
    const double offAt = offAfter(sentAt);
    ASSERT_GT(offAt, 0) << "the signed command never took effect";
    printf("forged flood of 100000 datagrams in 5 s: %.1f requests a second to the board (%.1f without), the signed "
           "set-current took effect after %.3f s\n",
           rate, quiet, offAt - sentAt);
    EXPECT_LT(offAt - sentAt, 1.0);
    EXPECT_TRUE(programRunning(&sup));
    EXPECT_EQ(log.find("refused ").text.rfind("refused a UDP datagram ", 0), 0u);
    EXPECT_EQ(log.count("refused "), 1u) << "the rest held for the line a minute later";
}

// Without a key: a set-current in the middle of a flood of well-formed
// SUBSCRIBEs from an allowed (forged) address takes effect within a second.
TEST_F(Keys, SetCurrentInASubscribeFloodTakesEffectWithinASecond)
{
    startSim();
    sup = startVexo({"--allow", "127.0.0.0/28", "--charge", "200"}, "sup.txt");
    ASSERT_TRUE(waitFor([&] { return std::fabs(boardMilliamps() - 200) <= 3 && requests().size() > 12; }, 10000));
    int forgedPort = 0;
    const int forged = socketOn("127.0.0.9", &forgedPort);
    const std::vector<std::uint8_t> subscribe{10, 0, 0, 0, 0x39, 0x30, 0, 0, 30, 0, 0, 0};
    double sentAt = -1, rate = 0;
    flood(
        sim, forged, {subscribe}, 10000, 5.0,
        [&] {
            const std::int32_t stop[2] = {3, 0};
            sendTo(fd, VEXO_UDP_PORT, stop, sizeof stop);
            sentAt = simServerNow(sim);
        },
        &rate);
    close(forged);
    const double offAt = offAfter(sentAt);
    ASSERT_GT(offAt, 0) << "the set-current never took effect";
    printf("10000 SUBSCRIBEs in 5 s: %.1f requests a second to the board, the set-current took effect after %.3f s\n",
           rate, offAt - sentAt);
    EXPECT_LT(offAt - sentAt, 1.0);
    EXPECT_TRUE(programRunning(&sup));
}

// vexo-mon with the key steers the keyed supervisor and reads its keyed
// telemetry, refusing a forged plain datagram; without the key it steers nothing.
TEST_F(Keys, MonWithTheKey)
{
    const std::string keyPath = dir + "/key", otherPath = dir + "/other";
    writeKeyFile(keyPath, keyBytes(1), 0640);
    writeKeyFile(otherPath, keyBytes(3), 0600);
    const std::string mon = std::string(VEXO_BIN_DIR) + "/clients/vexo-mon";
    RunResult r = runProgram({mon, "--key", dir + "/none", "127.0.0.1", "set-current", "100"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-mon: --key " + dir + "/none: No such file or directory\n");
    LogCapture log;
    ASSERT_TRUE(log.bound());
    ASSERT_TRUE(startKeyed(keyPath, log));

    for (const std::vector<std::string>& without :
         {std::vector<std::string>{mon, "127.0.0.1", "set-current", "100"},
          std::vector<std::string>{mon, "--key", otherPath, "127.0.0.1", "set-current", "100"}}) {
        r = runProgram(without);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    waitFor([] { return false; }, 3000);
    EXPECT_LE(std::fabs(boardMilliamps() - 200), 3) << "a command without the key steered the board";
    EXPECT_EQ(log.find("refused a UDP datagram ").text.rfind("refused a UDP datagram without a tag from 127.0.0.1", 0),
              0u);

    r = runProgram({mon, "--key", keyPath, "127.0.0.1", "set-current", "100"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(waitFor([&] { return std::fabs(boardMilliamps() - 100) <= 3; }, 10000)) << boardMilliamps();

    // Telemetry through a keyed lease; a plain datagram sent to vexo-mon's port is refused.
    Background watch = startProgram({mon, "--key", keyPath, "--port", "4711", "--count", "3", "--csv", "127.0.0.1"}, {},
                                    dir + "/mon.txt");
    waitFor([] { return false; }, 1500);
    const std::vector<std::uint8_t> forgedInfo(sizeof(vexoInfo), 0);
    sendTo(fd, 4711, forgedInfo.data(), forgedInfo.size());
    EXPECT_TRUE(waitFor([&] { return !programRunning(&watch); }, 10000));
    EXPECT_EQ(stopProgram(&watch), 0);
    const std::vector<std::string> out = lines(readFile(dir + "/mon.txt"));
    ASSERT_EQ(out.size(), 5u) << readFile(dir + "/mon.txt");
    EXPECT_EQ(out[0].rfind("t,battV,", 0), 0u);
    for (size_t i = 1; i < 4; i++)
        EXPECT_NE(out[i].rfind("0,", 0), 0u) << "a row of the supervisor's, never the forged zeros: " << out[i];
    EXPECT_EQ(out[4], "vexo-mon: refused 1 datagram without a good tag, or replayed");
}

// The supervisor's keys in this process: the refusals' lines (the first at
// once, then the count by verdict a minute later), the body handed on, the
// senders' file with the least recently heard sender giving way to a new
// one, and the datagrams it sends keyed under the other half of the key.
TEST(KeysUnit, RefusalLinesSendersFileAndSealing)
{
    if (!privateMounts())
        GTEST_SKIP() << "needs the sandbox's own /dev for the log capture (run as root)";
    TempDir tmp;
    const std::string state = tmp.path() + "/state", keyPath = tmp.path() + "/key";
    setenv("STATE_DIRECTORY", state.c_str(), 1); // made by the first write
    writeKeyFile(keyPath, keyBytes(1), 0600);
    LogCapture log;
    ASSERT_TRUE(log.bound());
    VEXOlogStart();
    VEXOsettings set;
    set.keyFiles[0] = keyPath.c_str();
    set.keyCount = 1;
    VEXOkeysStart(&set);
    ASSERT_TRUE(VEXOkeysOn());
    EXPECT_EQ(VEXOkeysStatePath(), state + "/senders");
    const KeyedKey key = keyOf(keyBytes(1)), foreign = keyOf(keyBytes(3));
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5000);
    inet_pton(AF_INET, "10.0.0.1", &from.sin_addr);
    VEXOUDPcommand cmd{};
    auto open = [&](const std::vector<std::uint8_t>& d, time_t now) {
        std::memset(&cmd, 0, sizeof cmd);
        return VEXOkeysOpen(d.data(), d.size(), from, now, &cmd, sizeof cmd);
    };

    EXPECT_EQ(open({3, 0, 0, 0, 0, 0, 0, 0}, 1000), -1);
    EXPECT_EQ(log.find("refused a UDP datagram").text, "refused a UDP datagram without a tag from 10.0.0.1 port 5000");
    std::vector<std::uint8_t> wrong = sealed(key, 7, 9, {3, 0});
    wrong[17] ^= 1;
    EXPECT_EQ(open(wrong, 1001), -1);
    EXPECT_EQ(open(wrong, 1002), -1);
    EXPECT_EQ(open(sealed(foreign, 7, 9, {3, 0}), 1003), -1);
    const std::vector<std::uint8_t> good = sealed(key, 7, 10, {4, 250, 60, 30});
    EXPECT_EQ(open(good, 1004), 16);
    EXPECT_EQ(cmd.command, 4);
    EXPECT_EQ(cmd.cmd4.targetI, 250);
    EXPECT_EQ(cmd.cmd4.time_off, 30);
    EXPECT_EQ(open(good, 1005), -1);
    EXPECT_EQ(open({}, 1006), -1);
    char line[32];
    snprintf(line, sizeof line, "%02x 00000007 10\n", key.id);
    EXPECT_EQ(readFile(state + "/senders"), line);
    VEXOkeysTick(1059);
    EXPECT_EQ(log.count("refused "), 1u);
    VEXOkeysTick(1060);
    EXPECT_EQ(log.find("refused 5 ").text,
              "refused 5 UDP datagrams since the last line about them: 1 without a tag, 1 of an unknown key, 2 with a "
              "wrong tag, 1 replayed (latest without a tag from 10.0.0.1 port 5000)");
    EXPECT_EQ(log.find("refused 5 ").level, WARNING);
    VEXOkeysTick(1120);
    EXPECT_EQ(log.count("refused "), 2u) << "nothing held, nothing said";

    // 32 new senders: the first, heard least recently, gives way.
    for (std::uint32_t s = 100; s < 100 + VEXO_KEY_SENDERS_MAX; s++)
        EXPECT_EQ(open(sealed(key, s, 5, {2}), 2000 + s), 4) << s;
    const std::vector<std::string> kept = lines(readFile(state + "/senders"));
    ASSERT_EQ(kept.size(), static_cast<size_t>(VEXO_KEY_SENDERS_MAX));
    snprintf(line, sizeof line, "%02x 00000083 5", key.id);
    EXPECT_EQ(kept.front(), line) << "the last sender in the place of the one that gave way";
    for (const std::string& l : kept)
        EXPECT_EQ(l.find(" 00000007 "), std::string::npos) << l;

    // What the supervisor sends: keyed under the key's last half, never taken as a command.
    const VEXOleaseReply reply{VEXO_CMD_SUBSCRIBE, 300, 0x01020304u};
    std::array<std::uint8_t, sizeof reply + KEYED_OVERHEAD> out{};
    ASSERT_EQ(VEXOkeysSeal(&reply, sizeof reply, out.data(), out.size()), out.size());
    EXPECT_EQ(VEXOkeysSeal(&reply, sizeof reply, out.data(), out.size() - 1), 0u);
    KeyedHead head{};
    int which = -1;
    size_t bodyLen = 0;
    EXPECT_EQ(keyedOpen(&key, 1, KeyedWay::FromSupervisor, out.data(), out.size(), &head, &which, &bodyLen), KEYED_OK);
    EXPECT_EQ(bodyLen, sizeof reply);
    EXPECT_EQ(std::memcmp(out.data() + KEYED_HEAD_BYTES, &reply, sizeof reply), 0);
    EXPECT_EQ(open(std::vector<std::uint8_t>(out.begin(), out.end()), 3000), -1);
    unsetenv("STATE_DIRECTORY");
}
