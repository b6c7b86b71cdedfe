// The telemetry datagram and its sampling.
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/udp_helpers.h"
#include "avr/vexo.h"
#include "supervisor/telemetry.h"

// ---- Telemetry ------------------------------------------------------------

class Telemetry : public ::testing::Test {
protected:
    // Value-initialised, so every field SetUp does not set starts at zero; single tests then
    // change numSamples, locked or txSocket as they need.
    VEXOchargeState state{};
    int sink = -1;
    void SetUp() override
    {
        int port = 0;
        // The sink is bound to a free loopback port, and state.to points at that port, so every
        // datagram the code under test sends lands here.
        sink = loopbackSocket(0, &port);
        state.time_on = 60;
        state.time_off = 60;
        state.timer = 60;
        state.targetI = state.masterI = 200000;
        // This is an unbound socket that TearDown closes, so a test that swaps it out must leave
        // an open socket behind.
        state.txSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        state.to = loopbackAddress(port);
    }
    void TearDown() override
    {
        close(sink);
        close(state.txSocket);
    }
    // Only outputs, adc7 and pwm_lo vary between tests. By the expectations below, each adc7 count
    // away from 29000 is 60 µA: +100 gives 6000 µA and −25 gives −1500 µA.
    static VEXOreply reply(word outputs, word adc7 = 29000, word pwm_lo = 250)
    {
        VEXOreply r{};
        r.adc0 = 0x0300;
        r.adc2 = 0x0280;
        r.adc6 = 12160 * 4;
        r.adc7 = adc7;
        r.pwm_lo = pwm_lo;
        r.pwm_t = 500;
        r.temp = 3207;
        r.outputs = outputs;
        return r;
    }
};

TEST_F(Telemetry, DatagramBytesExact)
{
    // The first call only stores a sample. The datagram for second 1000 goes out when a reply
    // stamped 1001 arrives, and it carries only reply a, which is why battI is −25 counts, or
    // −1500 µA.
    const VEXOreply a = reply(0x0000, 29000 - 25);
    VEXOUDPlogUpdate(&state, &a, 1000);
    EXPECT_TRUE(receiveOne(sink, 50).empty()) << "the first call sends nothing";
    const VEXOreply b = reply(0x0000);
    VEXOUDPlogUpdate(&state, &b, 1001);
    const auto d = receiveOne(sink, 1000);
    ASSERT_EQ(d.size(), 104u);
    EXPECT_EQ(hex({d.begin(), d.begin() + 4}), "E8 03 00 00") << "t is the second of the samples";
    EXPECT_EQ(hex({d.begin() + 4, d.begin() + 12}), "00 00 40 44 00 00 20 44"); // 768.0, 640.0
    EXPECT_EQ(hex({d.begin() + 12, d.begin() + 16}), "00 00 80 40");            // 4.0 V
    EXPECT_EQ(hex({d.begin() + 16, d.begin() + 20}), "24 FA FF FF");            // -1500 µA
    EXPECT_EQ(hex({d.begin() + 20, d.begin() + 24}), "00 00 9A 42");            // 77.0 °F
    EXPECT_EQ(hex({d.begin() + 24, d.begin() + 30}), "F4 01 00 00 7A 43");
    // This is the same 0x74 that FlagBytes expects of flags1 for outputs 0, and the next byte is 0
    // because locked is still 0 here.
    EXPECT_EQ(d[30], 0x74);
    EXPECT_EQ(d[31], 0x00);
    for (size_t i = 32; i < 104; i++)
        ASSERT_EQ(d[i], 0) << i;
}

TEST_F(Telemetry, FlagBytes)
{
    // One sample, so VEXOinfo_Make has something to average; I[0] is zero unless the test sets it.
    state.numSamples = 1;
    VEXOreply r = reply(0x08FF);
    vexoInfo info = VEXOinfo_Make(&state, &r);
    EXPECT_EQ(+info.flags1, 0x8B);
    EXPECT_EQ(+info.flags2, 0x01);
    // With locked set and the outputs cleared, flags2 changes from 0x01 to 0x02, so the lock shows
    // up in flags2 and not in flags1.
    state.locked = 1;
    r = reply(0x0000);
    info = VEXOinfo_Make(&state, &r);
    EXPECT_EQ(+info.flags1, 0x74);
    EXPECT_EQ(+info.flags2, 0x02);
}

TEST_F(Telemetry, MeanCurrentIsTruncatedTowardZero)
{
    state.numSamples = 1;
    // −1500.7 must give −1500, not −1501.
    state.I[0] = -1500.7f;
    const VEXOreply r = reply(0);
    EXPECT_EQ(+VEXOinfo_Make(&state, &r).battI, -1500);
}

TEST_F(Telemetry, OneDatagramPerSecondFirst32SamplesOnly)
{
    const VEXOreply low = reply(0, 29000 + 100);  // 6000 µA
    const VEXOreply high = reply(0, 29000 + 900); // 54000 µA
    // All 40 replies share second 500, but only the first 32 are stored, so the 8 high ones beyond
    // the cap cannot move the mean.
    for (int i = 0; i < 40; i++)
        VEXOUDPlogUpdate(&state, i < 32 ? &low : &high, 500);
    EXPECT_EQ(state.numSamples, 32);
    // The first reply of a new second sends the old second's datagram and starts the buffer again
    // with itself, which leaves numSamples at 1.
    VEXOUDPlogUpdate(&state, &low, 501);
    auto d = receiveOne(sink, 1000);
    ASSERT_EQ(d.size(), 104u);
    std::int32_t battI;
    std::memcpy(&battI, d.data() + 16, 4);
    EXPECT_EQ(battI, 6000) << "the 8 later replies leave no trace";
    EXPECT_TRUE(receiveOne(sink, 50).empty()) << "one datagram per second";
    EXPECT_EQ(state.numSamples, 1);
    // Second 502 is skipped. The datagram sent at 503 still carries t=501, the second its samples
    // came from, not the time of the call.
    VEXOUDPlogUpdate(&state, &high, 503);
    d = receiveOne(sink, 1000);
    std::int32_t t;
    std::memcpy(&t, d.data(), 4);
    EXPECT_EQ(t, 501);
}

TEST_F(Telemetry, OffStillDropsSamplesEachSecond)
{
    // With no socket nothing is sent, yet the sample buffer still starts over when the second
    // changes. The socket is reopened at the end so TearDown has one to close.
    close(state.txSocket);
    state.txSocket = -1;
    const VEXOreply r = reply(0);
    VEXOUDPlogUpdate(&state, &r, 10);
    VEXOUDPlogUpdate(&state, &r, 10);
    EXPECT_EQ(state.numSamples, 2);
    VEXOUDPlogUpdate(&state, &r, 11);
    EXPECT_EQ(state.numSamples, 1);
    state.txSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

TEST_F(Telemetry, TimerStandsStillOnBattery)
{
    // The timer stays at 60 across nine seconds while onbatt is among the outputs.
    const VEXOreply r = reply(onbatt);
    for (int t = 1; t < 10; t++)
        VEXOUDPlogUpdate(&state, &r, t);
    EXPECT_EQ(state.timer, 60);
}
