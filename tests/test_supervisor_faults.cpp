// The charging supervisor under a stalled host, a faulty line and a flooded
// command port: the real vexo --charge against the simulated board, stopped
// and continued with real signals. Every test ends its supervisor by PID.
#include <cmath>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <syslog.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/supervisor_helpers.h"
#include "tests/udp_helpers.h"

class SupervisorFaults : public SupervisorTest {
protected:
    Background bg;
    int peer = -1;

    void TearDown() override
    {
        if (bg.pid > 0)
            kill(bg.pid, SIGCONT); // never leave it stopped
        stopProgram(&bg);
        if (peer >= 0)
            close(peer);
        SupervisorTest::TearDown();
    }
    void start(const std::vector<std::string>& args) { bg = startVexo(args, "out.txt"); }
    double boardMilliamps() { return simBoardSnapshot(sim).currentUa / 1000.0; }
    // Waits until the board's current has stayed within 3 mA of ma for a while.
    bool waitLocked(double ma, int timeoutMs)
    {
        return waitFor([&] { return std::fabs(boardMilliamps() - ma) <= 3 && requests().size() > 12; }, timeoutMs);
    }
    // Asks for telemetry on a socket of the test's own.
    void subscribe()
    {
        int port = 0;
        peer = loopbackSocket(0, &port);
        const std::int32_t cmd[2] = {1, port};
        sendTo(peer, 4000, cmd, sizeof cmd);
    }
    void drainTelemetry()
    {
        while (!receiveOne(peer, 0).empty()) {}
    }
    std::vector<std::string> shutdownCalls()
    {
        std::vector<std::string> lines;
        const std::string text = readFile(shutdownLog);
        for (size_t pos = 0, nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1)
            lines.push_back(text.substr(pos, nl - pos));
        return lines;
    }
};

struct Stall {
    int intervalMs;
    int stopMs;
};

static void PrintTo(const Stall& s, std::ostream* os) { *os << s.stopMs << " ms stop at " << s.intervalMs << " ms"; }

class SupervisorStall : public SupervisorFaults, public ::testing::WithParamInterface<Stall> {};

// A stop of the whole process: on resume the records queued meanwhile are
// old. The supervisor goes on, its telemetry resumes, and it holds its lock.
TEST_P(SupervisorStall, GoesOnLockedWithTelemetry)
{
    cfg.intervalMs = GetParam().intervalMs;
    start({"--charge", "200"});
    ASSERT_TRUE(waitLocked(200, 15000));
    subscribe();
    ASSERT_EQ(receiveOne(peer, 3000).size(), 104u);

    ASSERT_EQ(kill(bg.pid, SIGSTOP), 0);
    usleep(static_cast<useconds_t>(GetParam().stopMs) * 1000);
    drainTelemetry();
    long seen = simRequestsTotal(sim);
    ASSERT_EQ(kill(bg.pid, SIGCONT), 0);

    const auto datagram = receiveOne(peer, 3000);
    EXPECT_EQ(datagram.size(), 104u) << "telemetry resumes";
    std::vector<SimRequest> after;
    ASSERT_TRUE(waitFor(
        [&] {
            for (auto& r : simRequestsSince(sim, &seen))
                after.push_back(r);
            return after.size() >= 14;
        },
        10000));
    EXPECT_TRUE(programRunning(&bg));
    // Locked again within 10 cycles: from there on, one count at a time.
    size_t last = 0;
    for (size_t i = 1; i < after.size(); i++) {
        ASSERT_TRUE(after[i].valid);
        if (std::abs(int(after[i].req.pwm_lo) - int(after[i - 1].req.pwm_lo)) > 1)
            last = i;
    }
    EXPECT_LE(last, 10u);
    EXPECT_NEAR(boardMilliamps(), 200.0, 3.0);
    if (datagram.size() == 104u) {
        EXPECT_EQ(datagram[31] & 0x02, 0x02) << "locked";
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, SupervisorStall,
                         ::testing::Values(Stall{20, 100}, Stall{20, 1000}, Stall{20, 10000}, Stall{100, 100},
                                           Stall{100, 1000}, Stall{100, 10000}));

// Line power fails while the supervisor is stopped: the countdown starts
// from the fresh record after the stop, not from an old one.
TEST_F(SupervisorFaults, PowerFailureDuringAStopIsActedOnAfterIt)
{
    start({"--shutdown", "3", "--charge", "200"});
    ASSERT_TRUE(waitLocked(200, 10000));
    ASSERT_EQ(kill(bg.pid, SIGSTOP), 0);
    simSetLinePower(sim, false);
    usleep(1500000);
    const double resumed = simServerNow(sim);
    ASSERT_EQ(kill(bg.pid, SIGCONT), 0);
    ASSERT_TRUE(waitFor([&] { return !shutdownCalls().empty(); }, 6000));
    const double at = simServerNow(sim) - resumed;
    EXPECT_GE(at, 2.0);
    EXPECT_LE(at, 4.5);
    EXPECT_EQ(shutdownCalls()[0].substr(shutdownCalls()[0].find(' ') + 1), "-h now");
    EXPECT_TRUE(programRunning(&bg));
}

// 2.2 s of bytes that never form a frame: one-shots give up after 2 s, the
// supervisor waits it out and goes on holding its current.
TEST_F(SupervisorFaults, NoiseBurstIsWaitedOut)
{
    start({"--charge", "200"});
    ASSERT_TRUE(waitLocked(200, 10000));
    simSetGarbage(sim, true);
    usleep(2200000);
    simSetGarbage(sim, false);
    const size_t n = requests().size();
    ASSERT_TRUE(waitRequests(n + 20, 5000));
    EXPECT_TRUE(programRunning(&bg));
    EXPECT_NEAR(boardMilliamps(), 200.0, 3.0);
}

// A good-checksum 5-byte packet before every status record: no request is
// ever built from one.
TEST_F(SupervisorFaults, ShortPacketsNeverDriveARequest)
{
    startSim();
    simInjectShortFrame(sim, 1000000);
    start({"--charge", "200"});
    ASSERT_TRUE(waitRequests(40, 10000));
    const auto reqs = requests();
    for (size_t i = 1; i < reqs.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+reqs[i].alarm, 0u);
        EXPECT_EQ(+reqs[i].pwm_t, 500);
        EXPECT_EQ(reqs[i].outputs & ~(pwm1en | pwm2en | opamp | ledOff), offsetOff | buckOff | jp3Off);
    }
    EXPECT_TRUE(waitLocked(200, 5000));
}

// A flood of empty and unknown datagrams holds no command back.
TEST_F(SupervisorFaults, CommandInAFloodTakesEffectWithinASecond)
{
    start({"--charge", "200"});
    ASSERT_TRUE(waitLocked(200, 10000));
    const int flooder = loopbackSocket(0);
    const std::int32_t unknown[4] = {7, 0, 0, 0};
    double sentAt = -1;
    for (int i = 0; i < 2000; i++) { // 2000 datagrams in about 2 s
        if (i % 3 == 0)
            sendTo(flooder, 4000, unknown, sizeof unknown);
        else
            sendTo(flooder, 4000, "", 0);
        if (i == 1000) {
            const std::int32_t stop[2] = {3, 0}; // continuous charging at 0 mA: PWMs off
            sendTo(flooder, 4000, stop, sizeof stop);
            sentAt = simServerNow(sim);
        }
        usleep(1000);
    }
    close(flooder);
    double offAt = -1;
    for (const auto& r : simRequests(sim))
        if (r.valid && r.t > sentAt && !VEXObit(r.req.outputs, pwm1en)) {
            offAt = r.t;
            break;
        }
    ASSERT_GT(offAt, 0) << "the command never took effect";
    EXPECT_LT(offAt - sentAt, 1.0);
    EXPECT_TRUE(programRunning(&bg));
}

TEST_F(SupervisorFaults, HangUpOfTheStartingTerminalIsIgnored)
{
    start({"--charge", "200"});
    ASSERT_TRUE(waitRequests(5, 5000));
    ASSERT_EQ(kill(bg.pid, SIGHUP), 0);
    const size_t n = requests().size();
    EXPECT_TRUE(waitRequests(n + 20, 5000));
    EXPECT_TRUE(programRunning(&bg));
}

TEST_F(SupervisorFaults, BoardGoneEndsTheSupervisorAtOnce)
{
    start({"--charge", "200"});
    ASSERT_TRUE(waitRequests(5, 5000));
    simServerStop(sim);
    started = false;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return !programRunning(&bg); }, 3000));
    EXPECT_EQ(bg.status, 3);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
}

// Started with standard error closed, the port must not become descriptor 2,
// which the supervisor gives up when it detaches.
TEST_F(SupervisorFaults, ClosedStandardErrorKeepsThePort)
{
    startSim();
    const ExecPlan plan =
        execPlan({programPath("vexo"), "--charge", "250"},
                 {"VEXO_DEVICE=" + simServerSlavePath(sim), "PATH=" + dir + "/fakebin:/usr/bin:/bin"});
    bg.pid = fork();
    if (bg.pid == 0) {
        close(2);
        execPlanned(plan);
    }
    ASSERT_TRUE(waitRequests(30, 5000));
    EXPECT_TRUE(programRunning(&bg));
    EXPECT_TRUE(waitLocked(250, 5000));
}

// Line power fails on a line that carries bursts of frames with bad
// checksums: the countdown keeps the clock, not the cycles that complete.
struct Noise {
    const char* name;
    int burstFrames; // bad frames in a burst (20 ms each); 0: a clean line
    double everyS;   // a burst this often; 0: one burst at the power failure
};

static void PrintTo(const Noise& n, std::ostream* os) { *os << n.name; }

class SupervisorNoise : public SupervisorFaults, public ::testing::WithParamInterface<Noise> {};

// --shutdown 20 runs "shutdown -h now" 20 s after the power failure, within
// a second, whatever the noise. Through a 15 s burst the service manager
// hears WATCHDOG=1 and a status that says the line carries no good packet,
// and the log tells the spell's start and end.
TEST_P(SupervisorNoise, ShutdownKeepsTheClock)
{
    const Noise noise = GetParam();
    cfg.intervalMs = 20; // a burst of N frames lasts N times 20 ms
    LogCapture log;
    NotifyCapture notify("@vexo-noise-" + std::to_string(getpid()));
    setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
    setenv("WATCHDOG_USEC", "2000000", 1);
    start({"--shutdown", "20", "--charge", "200"});
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    ASSERT_TRUE(waitLocked(200, 10000));
    simSetLinePower(sim, false);
    const double lost = simServerNow(sim);
    double nextBurst = lost + 1; // once the supervisor has seen the battery
    double shutdownAt = -1;
    double lastWatchdog = lost, longestWatchdogGap = 0;
    size_t seen = notify.messages().size();
    while (shutdownAt < 0 && simServerNow(sim) < lost + 25) {
        const double now = simServerNow(sim);
        if (noise.burstFrames > 0 && now >= nextBurst) {
            simInjectBadChecksum(sim, noise.burstFrames);
            nextBurst = noise.everyS > 0 ? nextBurst + noise.everyS : lost + 1000;
        }
        const auto& got = notify.messages();
        for (; seen < got.size(); seen++)
            if (got[seen] == "WATCHDOG=1") {
                longestWatchdogGap = std::max(longestWatchdogGap, now - lastWatchdog);
                lastWatchdog = now;
            }
        if (!shutdownCalls().empty())
            shutdownAt = now;
        usleep(10000);
    }
    printf("%s: shutdown %.2f s after the power failure; longest wait for WATCHDOG=1 %.2f s\n", noise.name,
           shutdownAt - lost, longestWatchdogGap);
    ASSERT_GT(shutdownAt, 0) << "no shutdown within 25 s";
    EXPECT_NEAR(shutdownAt - lost, 20.0, 1.0);
    EXPECT_LT(longestWatchdogGap, 1.5) << "WATCHDOG=1 every 0.5 s";
    EXPECT_EQ(shutdownCalls()[0].substr(shutdownCalls()[0].find(' ') + 1), "-h now");
    EXPECT_TRUE(programRunning(&bg));
    EXPECT_EQ(log.count("shutdown in 20 s unless line power returns"), 1u);
    if (noise.everyS == 0 && noise.burstFrames > 0) { // the 15 s burst is still on
        EXPECT_EQ(log.find("no good packet from the board for 2 s: waiting").level, LOG_WARNING);
        // The countdown, said with the line's state.
        const auto said = [&](const std::string& tail) {
            for (const auto& m : notify.messages())
                if (m.rfind("STATUS=target 200 mA, ", 0) == 0 && m.size() > tail.size() &&
                    m.compare(m.size() - tail.size(), tail.size(), tail) == 0)
                    return true;
            return false;
        };
        EXPECT_TRUE(said(", battery, no good packet from the board, shutdown in 10 s"));
        simInjectBadChecksum(sim, 0);
        EXPECT_EQ(log.find("good packets from the board again").level, LOG_NOTICE);
    }
}

INSTANTIATE_TEST_SUITE_P(Bursts, SupervisorNoise,
                         ::testing::Values(Noise{"a clean line", 0, 0}, Noise{"1.6 s bursts every 2.5 s", 80, 2.5},
                                           Noise{"one 15 s burst", 750, 0}));

// Started while every frame has a bad checksum, the supervisor waits it out
// (a one-shot gives up after 2 s) and charges once good frames come.
TEST_F(SupervisorFaults, StartOnANoisyLineWaitsItOut)
{
    cfg.intervalMs = 20;
    startSim();
    simInjectBadChecksum(sim, 250); // 5 s
    start({"--charge", "200"});
    usleep(3000000);
    EXPECT_TRUE(programRunning(&bg)) << "ended with status " << bg.status;
    EXPECT_EQ(simRequestsTotal(sim), 0);
    ASSERT_TRUE(waitLocked(200, 15000));
    EXPECT_TRUE(programRunning(&bg));
}

// The tour users take first: a board that sends a status every 200 ms, the
// four one-shots (report, an output and the PWM low time, an EEPROM write
// and its read-back), then a supervisor that charges on a 12 s / 6 s cycle
// while line power fails and returns every 2 s, for a minute. It lives
// through it, with a request for every record or two, and the line loses
// no byte. How late the board's records ever were is printed.
TEST_F(SupervisorFaults, SlowBoardAfterTheOneShotsWithPowerFlapping)
{
    cfg.intervalMs = 200;
    startSim();
    const RunResult report = vexo({});
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find("PWM LO"), std::string::npos) << report.out;
    EXPECT_EQ(vexo({"--pwm1", "1", "--pwmlo", "300"}).out, "PWM1: on\nPWM LO= 300\n");
    EXPECT_EQ(vexo({"--eeval", "165", "--eew", "16"}).status, 0);
    const RunResult read = vexo({"--eer", "16"});
    EXPECT_EQ(read.out.substr(0, 6), "10:A5\n");
    const long before = simRequestsTotal(sim);
    start({"--on", "12", "--off", "6", "--shutdown", "120", "--charge", "200"});
    const double t0 = simServerNow(sim);
    bool line = true;
    while (simServerNow(sim) < t0 + 60) {
        usleep(2000000);
        line = !line;
        simSetLinePower(sim, line);
        ASSERT_TRUE(programRunning(&bg)) << "ended with status " << bg.status << " after " << simServerNow(sim) - t0
                                         << " s: " << readFile(dir + "/out.txt");
    }
    const long made = simRequestsTotal(sim) - before;
    printf("200 ms board, 60 s: %ld requests; the board's records at most %.1f ms late, %ld bytes lost\n", made,
           simLateMaxMs(sim), simBytesLost(sim));
    EXPECT_GT(made, 60 * 5 / 2 - 10) << "a request every record or two";
    EXPECT_EQ(simBytesLost(sim), 0);
    EXPECT_TRUE(shutdownCalls().empty());
}
