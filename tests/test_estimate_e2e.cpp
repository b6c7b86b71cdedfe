// The battery estimate against the simulator's truth: the real vexo --charge
// on a simulated Li-ion cell whose charge the simulator knows, its estimate
// read from the NUT records of --ups-file. The cell stands for a 2 Ah cell of
// 0.1 ohm under a 200 mA load with its time compressed about 670 times
// (15 mAh, 0.02 ohm, 1000 mA: the same voltages, a discharge from 80 % to
// 20 % in 32 s instead of 6 h).
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <syslog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/supervisor_helpers.h"

namespace {

// The name: value lines of the latest whole record read from fd (empty while none).
std::map<std::string, std::string> latestRecord(int fd, std::string* pending)
{
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        pending->append(buf, static_cast<size_t>(n));
    std::map<std::string, std::string> fields;
    const size_t end = pending->rfind("TIMER 0\n");
    if (end == std::string::npos)
        return fields;
    const size_t start = pending->rfind("device.mfr:", end);
    for (const std::string& line : lines(pending->substr(start, end - start))) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos)
            fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    pending->erase(0, end + 8);
    return fields;
}

} // namespace

class Estimate : public SupervisorTest {};

TEST_F(Estimate, FollowsTheSimulatedCellWithinItsBounds)
{
    cfg.board.capacityMah = 15;
    cfg.board.cellOhms = 0.02;
    cfg.board.chargeUa = 0; // on line power the cell rests
    cfg.board.chargeStart = 0.80;
    cfg.board.batteryLoadUa = -1000000;
    startSim();
    const std::string pipe = dir + "/nut.seq";
    Background bg =
        startVexo({"--battery-mah", "15", "--battery-ohms", "0.02", "--ups-file", pipe, "--charge", "200"}, "vexo.txt");
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return stat(pipe.c_str(), &st) == 0 && S_ISFIFO(st.st_mode); }, 5000));
    const int rd = open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    std::string pending;
    std::map<std::string, std::string> rec;
    const auto next = [&](const char* field) { // the next record that has field
        return waitFor(
            [&] {
                rec = latestRecord(rd, &pending);
                return rec.count(field) != 0;
            },
            4000);
    };

    // The first estimate, from the voltage at rest.
    ASSERT_TRUE(next("battery.charge")) << pending;
    EXPECT_NEAR(std::stod(rec["battery.charge"]), 80, 5);
    EXPECT_EQ(rec.count("battery.runtime"), 0u) << "no load seen yet: no runtime";

    // A steady load from 80 % to 20 %: the runtime within 10 % of the truth.
    simSetLinePower(sim, false);
    const double lost = simServerNow(sim);
    int checked = 0;
    double worst = 0;
    for (;;) {
        ASSERT_TRUE(next("battery.runtime")) << pending;
        const SimBatteryTruth truth = simBatteryTruth(sim);
        if (truth.charge < 0.20)
            break;
        if (rec["ups.status"].rfind("OB", 0) != 0 || simServerNow(sim) - lost < 1.5)
            continue; // the second that ended on line power, and the first one on battery
        const double runtime = std::stod(rec["battery.runtime"]);
        // The record's runtime is rounded to the second.
        EXPECT_NEAR(runtime, truth.runtimeS, 0.10 * truth.runtimeS + 0.5) << simTruthText(truth);
        worst = std::max(worst, std::fabs(runtime - truth.runtimeS) / truth.runtimeS);
        checked++;
    }
    EXPECT_GE(checked, 20) << "records with a runtime over the discharge";
    RecordProperty("worst_runtime_error_pct", std::to_string(std::lround(worst * 100)));

    // At rest the charge comes back to the curve's: the cell is found 10
    // points fuller than counted (a counting error), and after 20 s of rest
    // the estimate is within 5 points.
    simSetLinePower(sim, true);
    simSetBattery(sim, SimBatterySetting::Charge, simBatteryTruth(sim).charge + 0.10);
    usleep(20 * 1000 * 1000);
    latestRecord(rd, &pending); // the record that waited unread: from the start of the rest
    ASSERT_TRUE(next("battery.charge")) << pending;
    const SimBatteryTruth rested = simBatteryTruth(sim);
    EXPECT_NEAR(std::stod(rec["battery.charge"]), rested.charge * 100, 5) << simTruthText(rested);
    close(rd);
    stopProgram(&bg);
}

// The runtime rule: on battery with less runtime left than --shutdown-runtime
// for 5 s, the host goes down, the log naming the rule; the service status
// carries the estimate.
TEST_F(Estimate, RuntimeRuleShutsDownAndSaysSo)
{
    LogCapture log;
    ASSERT_TRUE(log.bound());
    cfg.board.capacityMah = 15;
    cfg.board.cellOhms = 0.02;
    cfg.board.chargeStart = 0.30; // 16 s left at 1000 mA
    cfg.board.batteryLoadUa = -1000000;
    cfg.onbattAtS = 0;
    startSim();
    const std::string hook = dir + "/hook", hooked = dir + "/hooked.txt";
    {
        std::ofstream(hook) << "#!/bin/sh\necho \"$1 $VEXO_BATTERY_CHARGE $VEXO_BATTERY_RUNTIME\" >> " << hooked
                            << "\n";
    }
    chmod(hook.c_str(), 0755);
    Background bg = startVexo({"--battery-mah", "15", "--battery-ohms", "0.02", "--shutdown-runtime", "12",
                               "--shutdown-charge", "5", "--event-cmd", hook, "--charge", "200"},
                              "vexo.txt");
    const LogLine line = log.find("battery runtime ", 20000);
    ASSERT_FALSE(line.text.empty()) << readFile(dir + "/vexo.txt");
    EXPECT_EQ(line.level, LOG_CRIT);
    EXPECT_NE(line.text.find(" s, below 12 s: shutting down now"), std::string::npos) << line.text;
    const int said = std::stoi(line.text.substr(std::string("battery runtime ").size()));
    EXPECT_LT(said, 12);
    EXPECT_NEAR(said, simBatteryTruth(sim).runtimeS, 3) << simTruthText(simBatteryTruth(sim));
    EXPECT_TRUE(waitFor([&] { return readFile(shutdownLog).find("-h now") != std::string::npos; }, 5000))
        << readFile(shutdownLog);
    EXPECT_EQ(log.count("battery charge "), 0u) << "the runtime rule came first";
    // The hook of the shutdown has the estimate in its environment: "shutdown CHARGE RUNTIME".
    std::string shutdownLine;
    EXPECT_TRUE(waitFor(
        [&] {
            for (const std::string& l : lines(readFile(hooked)))
                if (l.rfind("shutdown ", 0) == 0)
                    shutdownLine = l;
            return !shutdownLine.empty();
        },
        3000))
        << readFile(hooked);
    double charge = -1, runtime = -1;
    ASSERT_EQ(sscanf(shutdownLine.c_str(), "shutdown %lf %lf", &charge, &runtime), 2) << shutdownLine;
    EXPECT_GT(charge, 0);
    EXPECT_LT(charge, 30);
    EXPECT_LT(runtime, 12);
    stopProgram(&bg);
}
