// One outage from end to end with the real programs: the charging
// supervisor with the estimate on a simulated cell, NUT's dummy-ups and upsd
// fed by its --ups-file (on loopback of the sandbox's network, ended by
// PID), upsc asking, the runtime rule shutting the host down (the recording
// fake), the system-shutdown hook built from dist/systemd run as
// systemd-shutdown runs it, the board's sleep for the return delay, and the
// host's next start on line power. The cell stands for a 2 Ah cell of 0.1 ohm
// under a 200 mA load with its time compressed about 670 times (15 mAh, 0.02
// ohm, 1000 mA, as in test_estimate_e2e.cpp): from 60 % to the 12 s runtime
// threshold in about 20 s.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/nut_helpers.h"
#include "tests/supervisor_helpers.h"

#ifndef VEXO_POWER_DOWN_HOOK
#error "VEXO_POWER_DOWN_HOOK must name the configured system-shutdown hook"
#endif

namespace {

// The name: value lines of upsc's answer.
std::map<std::string, std::string> fields(const std::string& text)
{
    std::map<std::string, std::string> f;
    for (const std::string& line : lines(text)) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            f[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return f;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

class Outage : public NutTest {
protected:
    Background vexoBg;

    void TearDown() override
    {
        stopNut();
        stopProgram(&vexoBg);
        NutTest::TearDown();
    }
    std::string nutText() { return readFile(dir + "/driver.txt") + readFile(dir + "/upsd.txt"); }
};

TEST_F(Outage, OnBatteryLowShutdownSleepAndBackOnLinePower)
{
    LogCapture log;
    ASSERT_TRUE(log.bound());
    cfg.board.capacityMah = 15;
    cfg.board.cellOhms = 0.02;
    cfg.board.chargeUa = 0; // on line power the cell rests until the host's return
    cfg.board.chargeStart = 0.60;
    cfg.board.batteryLoadUa = -1000000;
    startSim();
    const std::string pipe = dir + "/nut.seq", flag = dir + "/power-down", returns = dir + "/returns";
    const std::string kmsg = dir + "/kmsg", device = simServerSlavePath(sim);
    const std::vector<std::string> args{"--battery-mah",  "15", "--battery-ohms", "0.02", "--shutdown-runtime", "12",
                                        "--return-delay", "10", "--ups-file",     pipe,   "--charge",           "200"};
    writeConfig(pipe);
    vexoBg = startVexo(args, "vexo.txt");
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return stat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode); }, 5000))
        << readFile(dir + "/vexo.txt");
    startNut();
    std::string status;
    ASSERT_TRUE(waitFor(
        [&] {
            status = ask("ups.status");
            return status == "OL" || status == "OL CHRG"; // the cell rests or is being charged
        },
        15000))
        << status << "\n"
        << nutText();

    // Line power lost: OB DISCHRG with the runtime falling, then LB below
    // 12 s, and the runtime rule's shutdown 5 s after.
    ASSERT_EQ(simControl(sim, "battery"), "");
    const time_t t0 = time(nullptr);
    std::string seen;              // each upsc answer from the loss on: ups.status battery.runtime
    std::vector<int> runtimes;     // OB DISCHRG's runtimes in order
    int lowSeen = 0, lowAbove = 0; // answers with LB; of them, with a runtime not below 12 s
    int highBelow = 0;             // OB DISCHRG answers with a runtime below 12 s
    std::string lowAnswer;         // the first whole answer with LB
    const auto poll = [&] {
        log.lines(); // taken as they come: the log's queue is short
        usleep(200 * 1000);
        const std::string all = ask();
        std::map<std::string, std::string> f = fields(all);
        const std::string& s = f["ups.status"];
        seen += s + " " + (f.count("battery.runtime") ? f["battery.runtime"] : "-") + "\n";
        if (!f.count("battery.runtime"))
            return;
        const int runtime = std::stoi(f["battery.runtime"]);
        if (s == "OB DISCHRG") {
            runtimes.push_back(runtime);
            highBelow += runtime < 12;
        } else if (s == "OB DISCHRG LB") {
            if (lowSeen++ == 0)
                lowAnswer = all;
            lowAbove += runtime >= 12;
        }
    };
    ASSERT_TRUE(waitFor(
        [&] {
            poll();
            return readFile(shutdownLog).find("-h now") != std::string::npos;
        },
        60000))
        << seen << readFile(dir + "/vexo.txt");
    // The supervisor goes on until the service manager stops it: LB meanwhile.
    waitFor(
        [&] {
            poll();
            return lowSeen >= 3;
        },
        6000);
    EXPECT_GE(runtimes.size(), 10u) << seen;
    ASSERT_FALSE(runtimes.empty()) << seen;
    EXPECT_GE(runtimes.front(), 25) << seen;
    EXPECT_GE(runtimes.back(), 12) << seen;
    int rises = 0;
    for (size_t i = 1; i < runtimes.size(); i++)
        rises += runtimes[i] > runtimes[i - 1] + 1;
    EXPECT_EQ(rises, 0) << "the runtime falls on battery\n" << seen;
    EXPECT_EQ(highBelow, 0) << "no OB DISCHRG below the threshold\n" << seen;
    EXPECT_GE(lowSeen, 3) << seen;
    EXPECT_EQ(lowAbove, 0) << "LB only below the threshold\n" << seen;
    for (const char* line : {"battery.charger.status: discharging\n", "battery.runtime.low: 12\n"})
        EXPECT_NE((lowAnswer + "\n").find(line), std::string::npos) << line << lowAnswer;

    const LogLine rule = log.find("battery runtime ");
    int said = -1;
    std::string logged;
    for (const auto& l : log.lines())
        logged += l.text + "\n";
    ASSERT_EQ(sscanf(rule.text.c_str(), "battery runtime %d s", &said), 1) << logged << seen;
    EXPECT_EQ(rule.text, "battery runtime " + std::to_string(said) + " s, below 12 s: shutting down now");
    EXPECT_EQ(rule.level, 2); // LOG_CRIT
    EXPECT_LT(said, 12);
    EXPECT_GE(said, 1);
    std::string order;
    for (const auto& l : log.lines())
        if (l.text.rfind("battery runtime", 0) == 0 || l.text.rfind("power-down flag", 0) == 0 ||
            l.text.rfind("running", 0) == 0 || l.text.rfind("line power", 0) == 0 || l.text.rfind("shutdown", 0) == 0)
            order += l.text + "\n";
    EXPECT_EQ(order, "line power lost\n" + rule.text + "\npower-down flag " + flag +
                         ": runtime; the board is to wake the host 10 s after it halts\n"
                         "running \"shutdown -h now\"\n");
    EXPECT_EQ(lines(readFile(shutdownLog)).size(), 1u) << readFile(shutdownLog);
    const std::string flagText = readFile(flag);
    const size_t at = flagText.find("time=");
    ASSERT_NE(at, std::string::npos) << flagText;
    const long long when = std::atoll(flagText.c_str() + at + 5);
    EXPECT_GE(when, t0);
    EXPECT_LE(when, time(nullptr));
    EXPECT_EQ(flagText, "reason=runtime\ntime=" + std::to_string(when) + "\nreturn-delay=10\ndevice=" + device + "\n");
    EXPECT_EQ(readFile(returns), "returns=1\nreturn-delay=10\n");
    RecordProperty("upsc_on_battery", seen);
    RecordProperty("upsc_first_low", lowAnswer);
    RecordProperty("runtime_rule_log", rule.text);

    // The host goes down: its services stop, the halted host draws nothing,
    // and systemd-shutdown runs the hook.
    stopProgram(&vexoBg);
    stopNut();
    ASSERT_EQ(simControl(sim, "load 0"), "");
    ASSERT_TRUE(exists(flag)) << "the flag stays for the hook";
    long requestsSeen = simRequestsTotal(sim);
    const RunResult hooked = runProgram(
        {VEXO_POWER_DOWN_HOOK, "poweroff"},
        {"VEXO_CONTROL_DIR=" + dir, "VEXO_KMSG=" + kmsg, "VEXO_PROGRAM=" + programForScripts("vexo", dir)}, 20000);
    const long repliesAsleep = simRepliesSent(sim);
    EXPECT_EQ(hooked.status, 0) << hooked.err;
    EXPECT_EQ(hooked.out + hooked.err, "");
    EXPECT_EQ(readFile(kmsg), "<5>vexo-power-down: poweroff after a power failure (runtime): asking the board on " +
                                  device +
                                  " to wake the host in 10 s\n"
                                  "<5>vexo-power-down: the board took the sleep request: Sleeping for 10 seconds "
                                  "(approximately)\n");
    const std::vector<SimRequest> sleep = simRequestsSince(sim, &requestsSeen);
    ASSERT_EQ(sleep.size(), 1u);
    ASSERT_TRUE(sleep[0].valid) << hex(sleep[0].frame);
    EXPECT_EQ(+sleep[0].req.alarm, 10u);
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%.3f", sleep[0].t);
    RecordProperty("sleep_request", "t=" + std::string(stamp) + " s alarm=" + std::to_string(sleep[0].req.alarm) +
                                        " frame=" + hex(sleep[0].frame));

    // The board sleeps for the return delay whatever the line does, then wakes.
    ASSERT_EQ(simControl(sim, "line"), "");
    ASSERT_TRUE(waitFor([&] { return simServerNow(sim) > sleep[0].t + 9; }, 12000));
    EXPECT_EQ(simRepliesSent(sim), repliesAsleep) << "the board spoke while asleep";
    ASSERT_TRUE(waitFor([&] { return simRepliesSent(sim) > repliesAsleep; }, 5000)) << "the board never woke";

    // The host's next start on line power: the stale flag removed, the
    // return counted and reset by line power, charging again.
    ASSERT_EQ(simControl(sim, "charge -1"), ""); // the cell takes what the charger gives
    requestsSeen = simRequestsTotal(sim);
    vexoBg = startVexo(args, "vexo2.txt");
    EXPECT_EQ(log.find("removed a stale power-down flag").text, "removed a stale power-down flag, " + flag);
    EXPECT_EQ(log.find("back after").text,
              "back after 1 power-failure shutdown without line power: a return delay of 20 s next");
    EXPECT_EQ(log.find("line power after").text,
              "line power after 1 power-failure shutdown: a return delay of 10 s again");
    EXPECT_FALSE(exists(flag));
    EXPECT_FALSE(exists(returns));
    EXPECT_TRUE(waitFor(
        [&] {
            for (const SimRequest& r : simRequestsSince(sim, &requestsSeen))
                if (r.valid && VEXObit(r.req.outputs, pwm1en | pwm2en))
                    return true;
            return false;
        },
        5000))
        << "the charging outputs on";
    ASSERT_TRUE(waitFor([&] { return stat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode); }, 5000));
    startNut();
    EXPECT_TRUE(waitFor(
        [&] {
            status = ask("ups.status");
            return status == "OL CHRG";
        },
        15000))
        << status << "\n"
        << nutText();
    EXPECT_EQ(ask("battery.charger.status"), "charging");
    EXPECT_TRUE(waitFor([&] { return simBatteryTruth(sim).currentMa > 100; }, 5000))
        << simTruthText(simBatteryTruth(sim));
    EXPECT_EQ(lines(readFile(shutdownLog)).size(), 1u) << "no shutdown after the return";
    EXPECT_EQ(log.count("battery runtime "), 1u);
}
