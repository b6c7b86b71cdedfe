// The host's return after a power-failure shutdown: the power-down flag and
// the count of returns as the supervisor keeps them, the restart check of a
// host back on battery, and the system-shutdown hook run as systemd-shutdown
// runs it, against the simulated board.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/netns.h"
#include "tests/supervisor_helpers.h"
#include "supervisor/powerdown.h"
#include "supervisor/syslog.h"

#ifndef VEXO_POWER_DOWN_HOOK
#error "VEXO_POWER_DOWN_HOOK must name the configured system-shutdown hook"
#endif

static bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The flag's text but its time, which must lie within [from, to].
static std::string flagWithoutTime(const std::string& text, time_t from, time_t to)
{
    const size_t at = text.find("time=");
    if (at == std::string::npos)
        return text;
    const size_t end = text.find('\n', at);
    const long long t = std::atoll(text.substr(at + 5, end - at - 5).c_str());
    EXPECT_GE(t, from);
    EXPECT_LE(t, to);
    return text.substr(0, at) + text.substr(end + 1);
}

// One run of the supervisor after another, as reboots would have them: the
// stale flag removed at start, the flag and the count written once per power
// failure, the delay doubled per return up to the cap, the restart check on
// a known low charge only and only once, line power resetting the count.
static void flagReturnsAndRestartCheck()
{
    TempDir tmp;
    const std::string run = tmp.path() + "/run", state = tmp.path() + "/state";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(state.c_str(), 0755), 0);
    const std::string flag = run + "/power-down", returns = state + "/returns";
    setenv("VEXO_CONTROL_DIR", run.c_str(), 1);
    setenv("STATE_DIRECTORY", (state + ":/elsewhere").c_str(), 1);
    LogCapture log;
    ASSERT_TRUE(log.bound());
    VEXOlogStart();
    std::ofstream(flag) << "reason=timer\nreturn-delay=60\n";
    VEXOsettings set;
    set.returnDelay = 60;
    set.restartCharge = 30;

    // First run: the stale flag goes; nothing counted yet.
    VEXOpowerdownStart(&set, "/dev/ttyX");
    EXPECT_EQ(VEXOpowerdownFlagPath(), flag);
    EXPECT_EQ(VEXOpowerdownStatePath(), returns);
    EXPECT_FALSE(exists(flag));
    EXPECT_EQ(log.find("removed a stale power-down flag").text, "removed a stale power-down flag, " + flag);
    EXPECT_EQ(VEXOpowerdownReturns(), 0);
    EXPECT_EQ(VEXOpowerdownDelay(), 60);
    EXPECT_EQ(VEXOpowerdownMark(nullptr), 0); // not a power failure
    EXPECT_FALSE(exists(flag));
    EXPECT_FALSE(exists(returns));
    // On battery with a low charge, but not after a return: nothing.
    EXPECT_EQ(VEXOpowerdownSecond(1, 0.05f), 0);
    const time_t t0 = time(nullptr);
    EXPECT_EQ(VEXOpowerdownMark("timer"), 1);
    EXPECT_EQ(flagWithoutTime(readFile(flag), t0, time(nullptr)), "reason=timer\nreturn-delay=60\ndevice=/dev/ttyX\n");
    EXPECT_EQ(readFile(returns), "returns=1\nreturn-delay=60\n");
    EXPECT_EQ(log.find("power-down flag " + flag).text,
              "power-down flag " + flag + ": timer; the board is to wake the host 60 s after it halts");
    EXPECT_EQ(log.find("power-down flag").level, 2); // LOG_CRIT
    // The command again for the same failure counts nothing more.
    EXPECT_EQ(VEXOpowerdownMark("timer"), 1);
    EXPECT_EQ(readFile(returns), "returns=1\nreturn-delay=60\n");
    EXPECT_EQ(log.count("power-down flag " + flag), 1u);
    // The shutdown went by; line power came back before the host went down:
    // the flag stays for the hook, the count goes.
    EXPECT_EQ(VEXOpowerdownSecond(0, 0.05f), 0);
    EXPECT_EQ(log.find("line power after").text,
              "line power after 1 power-failure shutdown: a return delay of 60 s again");
    EXPECT_TRUE(exists(flag));
    EXPECT_FALSE(exists(returns));
    EXPECT_EQ(VEXOpowerdownDelay(), 60);

    // A power failure, and the host back on battery: the restart check.
    EXPECT_EQ(VEXOpowerdownMark("voltage"), 1);
    EXPECT_EQ(readFile(returns), "returns=1\nreturn-delay=60\n");
    VEXOpowerdownStart(&set, "/dev/ttyX");
    EXPECT_EQ(VEXOpowerdownReturns(), 1);
    EXPECT_EQ(VEXOpowerdownDelay(), 120);
    EXPECT_EQ(log.find("back after").text,
              "back after 1 power-failure shutdown without line power: a return delay of 120 s next");
    EXPECT_EQ(VEXOpowerdownSecond(1, -1), 0);    // unknown is not low
    EXPECT_EQ(VEXOpowerdownSecond(1, 0.30f), 0); // at the threshold
    EXPECT_EQ(VEXOpowerdownSecond(1, 0.25f), 1); // below it
    EXPECT_EQ(VEXOpowerdownSecond(1, 0.01f), 0); // once
    EXPECT_EQ(log.find("back on battery").text,
              "back on battery after 1 power-failure shutdown at 25% charge, below --restart-charge 30%: "
              "shutting down again, to be woken in 120 s");
    EXPECT_EQ(log.count("back on battery"), 1u);
    EXPECT_EQ(VEXOpowerdownMark(VEXO_RESTART_REASON), 1);
    EXPECT_EQ(flagWithoutTime(readFile(flag), t0, time(nullptr)),
              "reason=restart-charge\nreturn-delay=120\ndevice=/dev/ttyX\n");
    EXPECT_EQ(readFile(returns), "returns=2\nreturn-delay=120\n");

    // Each return on battery doubles the delay, up to the hour.
    std::string delays;
    for (int i = 0; i < 6; i++) {
        VEXOpowerdownStart(&set, "/dev/ttyX");
        delays += std::to_string(VEXOpowerdownDelay()) + " ";
        EXPECT_EQ(log.count("removed a stale power-down flag"), static_cast<size_t>(3 + i)); // reads the log's queue
        EXPECT_EQ(VEXOpowerdownSecond(1, 0.1f), 1);
        EXPECT_EQ(VEXOpowerdownMark(VEXO_RESTART_REASON), 1);
    }
    EXPECT_EQ(delays, "240 480 960 1920 3600 3600 ");
    EXPECT_EQ(readFile(returns), "returns=8\nreturn-delay=3600\n");
    EXPECT_EQ(log.count("removed a stale power-down flag"), 8u);

    // --restart-charge 0 is off; a --return-delay past the hour is its own cap.
    set.restartCharge = 0;
    set.returnDelay = 7200;
    VEXOpowerdownStart(&set, "/dev/ttyX");
    EXPECT_EQ(VEXOpowerdownSecond(1, 0.01f), 0);
    EXPECT_EQ(VEXOpowerdownDelay(), 7200);
    // Line power: the count and the check are reset.
    EXPECT_EQ(VEXOpowerdownSecond(0, 0.01f), 0);
    EXPECT_EQ(log.find("line power after 8").text,
              "line power after 8 power-failure shutdowns: a return delay of 7200 s again");
    EXPECT_FALSE(exists(returns));
    EXPECT_EQ(VEXOpowerdownReturns(), 0);

    // A state directory that cannot be written: the flag all the same, and the log says why.
    std::ofstream(tmp.path() + "/file") << "";
    setenv("STATE_DIRECTORY", (tmp.path() + "/file").c_str(), 1);
    set.returnDelay = 60;
    VEXOpowerdownStart(&set, "/dev/ttyX");
    EXPECT_EQ(VEXOpowerdownMark("timer"), 1);
    EXPECT_EQ(log.find("cannot write " + tmp.path() + "/file/returns").text,
              "cannot write " + tmp.path() + "/file/returns: Not a directory: the return delay will not grow");
    // A control directory missing (no service manager made it): made.
    setenv("VEXO_CONTROL_DIR", (run + "/made").c_str(), 1);
    VEXOpowerdownStart(&set, "/dev/ttyX");
    EXPECT_EQ(VEXOpowerdownMark("voltage"), 1);
    EXPECT_EQ(flagWithoutTime(readFile(run + "/made/power-down"), t0, time(nullptr)),
              "reason=voltage\nreturn-delay=60\ndevice=/dev/ttyX\n");
    EXPECT_TRUE(exists(flag));
}

TEST(Powerdown, FlagReturnsAndRestartCheck)
{
    if (!privateMounts())
        GTEST_SKIP() << "needs the sandbox's own /dev for the log capture (run as root)";
    // In a child: the supervisor's module state and its started log stay there.
    const RunResult r = runInChild([] {
        flagReturnsAndRestartCheck();
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(r.status, 0) << r.out;
}

// The hook as systemd-shutdown runs it ("halt", "poweroff"), against the
// simulated board, its kernel-log lines in a file.
class PowerDownHook : public SimTest {
protected:
    TempDir tmp;
    std::string run = tmp.path(), kmsg = tmp.path() + "/kmsg", flag = tmp.path() + "/power-down";

    RunResult hook(const std::string& verb)
    {
        unlink(kmsg.c_str());
        return runProgram(
            {VEXO_POWER_DOWN_HOOK, verb},
            {"VEXO_CONTROL_DIR=" + run, "VEXO_KMSG=" + kmsg, "VEXO_PROGRAM=" + programForScripts("vexo", run)}, 20000);
    }
};

TEST_F(PowerDownHook, SleepRequestOnlyAfterAPowerFailure)
{
    startSim();
    const std::string line = simServerSlavePath(sim);
    ASSERT_TRUE(waitFor([&] { return simRepliesSent(sim) > 3; }, 5000));

    // No flag (an operator's halt): nothing on the line, nothing logged.
    RunResult r = hook("halt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_FALSE(exists(kmsg));
    EXPECT_EQ(simRequestsTotal(sim), 0);

    // The flag of a power failure: the one sleep request, for its delay.
    std::ofstream(flag) << "reason=timer\ntime=1765600000\nreturn-delay=120\ndevice=" << line << "\n";
    r = hook("poweroff");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(readFile(kmsg), "<5>vexo-power-down: poweroff after a power failure (timer): asking the board on " +
                                  line +
                                  " to wake the host in 120 s\n"
                                  "<5>vexo-power-down: the board took the sleep request: Sleeping for 120 seconds "
                                  "(approximately)\n");
    const std::vector<SimRequest> got = simRequests(sim);
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].valid) << hex(got[0].frame);
    EXPECT_EQ(+got[0].req.alarm, 120u);

    // A flag without a delay: nothing sent, and the kernel log says so.
    std::ofstream(flag) << "reason=timer\ndevice=" << line << "\n";
    r = hook("halt");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(readFile(kmsg),
              "<3>vexo-power-down: " + flag + " holds no return delay: the host will not come back by itself\n");
    EXPECT_EQ(simRequestsTotal(sim), 1);

    // The board asleep since: vexo gives up by itself, and the kernel log says so.
    std::ofstream(flag) << "reason=voltage\nreturn-delay=60\ndevice=" << line << "\n";
    r = hook("halt");
    EXPECT_EQ(r.status, 3) << r.err;
    const std::string head = "<5>vexo-power-down: halt after a power failure (voltage): asking the board on " + line +
                             " to wake the host in 60 s\n";
    EXPECT_EQ(readFile(kmsg),
              head + "<3>vexo-power-down: vexo --sleep 60: exit status 3: Failed to communicate with AVR\n");
    // A program that never ends: given up by timeout's limit (its status 124).
    const std::string stuck = tmp.path() + "/stuck";
    std::ofstream(stuck) << "#!/bin/sh\nexec sleep 60\n";
    ASSERT_EQ(chmod(stuck.c_str(), 0755), 0);
    unlink(kmsg.c_str());
    r = runProgram({VEXO_POWER_DOWN_HOOK, "halt"},
                   {"VEXO_CONTROL_DIR=" + run, "VEXO_KMSG=" + kmsg, "VEXO_PROGRAM=" + stuck}, 20000);
    EXPECT_EQ(r.status, 124) << r.err;
    EXPECT_EQ(readFile(kmsg), head + "<3>vexo-power-down: vexo --sleep 60: exit status 124: \n");
}

// The supervisor as the service runs it: the stale flag removed at start,
// the flag and the count written before the shutdown command runs, the
// next start counting the return, line power resetting the count.
class PowerDownSupervisor : public SupervisorTest {
protected:
    Background bg;
    void TearDown() override
    {
        stopProgram(&bg);
        SupervisorTest::TearDown();
    }
};

TEST_F(PowerDownSupervisor, FlagBeforeTheCommandAndTheReturnCounted)
{
    LogCapture log;
    ASSERT_TRUE(log.bound());
    const std::string flag = dir + "/power-down", returns = dir + "/returns";
    std::ofstream(flag) << "reason=timer\nreturn-delay=60\n";
    bg = startVexo({"--shutdown", "2", "--return-delay", "30", "--charge", "200"}, "out.txt");
    EXPECT_EQ(log.find("removed a stale power-down flag").text, "removed a stale power-down flag, " + flag);
    EXPECT_FALSE(exists(flag));
    ASSERT_FALSE(log.find("locked at ", 10000).text.empty());
    const time_t t0 = time(nullptr);
    simSetLinePower(sim, false);
    ASSERT_TRUE(waitFor([&] { return readFile(shutdownLog).find("-h now") != std::string::npos; }, 6000));
    const std::string device = simServerSlavePath(sim);
    EXPECT_EQ(flagWithoutTime(readFile(flag), t0, time(nullptr)),
              "reason=timer\nreturn-delay=30\ndevice=" + device + "\n");
    EXPECT_EQ(readFile(returns), "returns=1\nreturn-delay=30\n");
    // In the log, the flag before the command.
    ASSERT_FALSE(log.find("running \"shutdown -h now\"").text.empty());
    std::string order;
    for (const auto& l : log.lines())
        if (l.text.rfind("power-down flag", 0) == 0 || l.text.rfind("running", 0) == 0)
            order += l.text + "\n";
    EXPECT_EQ(order, "power-down flag " + flag +
                         ": timer; the board is to wake the host 30 s after it halts\n"
                         "running \"shutdown -h now\"\n");
    stopProgram(&bg);

    // Back on battery with the simulated cell's charge (as the estimator
    // reads it from the voltage) below --restart-charge: no drain loop. The
    // return is counted, the old flag removed, and the host goes down again
    // at once, to be woken after twice the delay.
    bg = startVexo({"--return-delay", "30", "--restart-charge", "60", "--charge", "200"}, "out2.txt");
    EXPECT_EQ(log.find("back after").text,
              "back after 1 power-failure shutdown without line power: a return delay of 60 s next");
    EXPECT_EQ(log.count("removed a stale power-down flag"), 2u);
    const std::string again = log.find("back on battery", 5000).text;
    EXPECT_EQ(again.rfind("back on battery after 1 power-failure shutdown at ", 0), 0u) << again;
    const std::string tail = "% charge, below --restart-charge 60%: shutting down again, to be woken in 60 s";
    ASSERT_GE(again.size(), tail.size());
    EXPECT_EQ(again.substr(again.size() - tail.size()), tail);
    ASSERT_TRUE(waitFor([&] { return lines(readFile(shutdownLog)).size() == 2; }, 5000)) << readFile(shutdownLog);
    EXPECT_EQ(flagWithoutTime(readFile(flag), t0, time(nullptr)),
              "reason=restart-charge\nreturn-delay=60\ndevice=" + device + "\n");
    EXPECT_EQ(readFile(returns), "returns=2\nreturn-delay=60\n");
    // Line power: the count goes; the flag written stays for the hook.
    simSetLinePower(sim, true);
    EXPECT_EQ(log.find("line power after").text,
              "line power after 2 power-failure shutdowns: a return delay of 30 s again");
    EXPECT_FALSE(exists(returns));
    EXPECT_TRUE(exists(flag));
    stopProgram(&bg);

    // Back once more on battery, the charge above --restart-charge: it stays up.
    std::ofstream(returns) << "returns=1\nreturn-delay=60\n";
    simSetLinePower(sim, false);
    bg = startVexo({"--return-delay", "30", "--restart-charge", "1", "--charge", "200"}, "out3.txt");
    EXPECT_TRUE(waitFor([&] { return log.count("back after") == 2; }, 5000)) << "the return counted";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(log.count("back on battery"), 1u) << "the charge is above 1 %";
    EXPECT_EQ(lines(readFile(shutdownLog)).size(), 2u);
}
