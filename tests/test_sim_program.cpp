// The vexo-sim program as people run it.
#include <chrono>
#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"

// vexo-sim ARGS... -- vexo VEXOARGS...
static std::vector<std::string> simRunning(std::vector<std::string> simArgs, std::vector<std::string> vexoArgs)
{
    // The argument vector puts vexo-sim's own options first, then "--", then the words of the vexo
    // command and its arguments, so that vexo-sim starts vexo against the board it serves.
    std::vector<std::string> argv{programPath("vexo-sim")};
    argv.insert(argv.end(), simArgs.begin(), simArgs.end());
    argv.push_back("--");
    const auto vexo = programCommand("vexo");
    argv.insert(argv.end(), vexo.begin(), vexo.end());
    argv.insert(argv.end(), vexoArgs.begin(), vexoArgs.end());
    return argv;
}

TEST(SimProgram, RunsACommandAndPassesItsStatus)
{
    // With no options, vexo prints the board's status; its first line is exactly 29 characters:
    // "Supply Voltage ADC    = 0300" with its newline.
    RunResult r = runProgram(simRunning({}, {}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 29), "Supply Voltage ADC    = 0300\n");
    // rfind(prefix, 0) == 0 is a starts-with test: the first thing on standard error names the
    // pseudo-terminal the board is served on.
    EXPECT_EQ(r.err.rfind("vexo-sim: board on /dev/pts/", 0), 0u) << r.err;
    r = runProgram({programPath("vexo-sim"), "--", "sh", "-c", "exit 7"});
    EXPECT_EQ(r.status, 7);
    // The command finds the board through VEXO_DEVICE in its environment, and test -c checks that
    // it names a character device.
    r = runProgram({programPath("vexo-sim"), "--interval", "5", "--", "sh", "-c", "test -c \"$VEXO_DEVICE\""});
    EXPECT_EQ(r.status, 0);
    // --onbatt-at 0 puts the board on battery from the start, so the very first status already
    // reports it.
    r = runProgram(simRunning({"--onbatt-at", "0"}, {}));
    EXPECT_NE(r.out.find("Running on BATTERY\n"), std::string::npos) << r.out;
    r = runProgram({programPath("vexo-sim"), "--interval", "fast", "--", "true"});
    // Bad options end with status 2 before anything runs, as does a call with no command at all.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-sim: --interval needs a number from 0 to 60000, not 'fast'\n");
    r = runProgram({programPath("vexo-sim")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("Usage: vexo-sim", 0), 0u);
}

// What cannot be opened, linked or run: the exact message and status of each
// (after the line that names the board, when there is one).
TEST(SimProgram, WhatCannotBeOpenedOrRunIsSaidWithItsStatus)
{
    // The statuses are 1 for what cannot be opened, made or linked, 127 for a command that cannot
    // be run, and 128 plus the signal (128 + 9 for SIGKILL) for a command that was killed; the
    // killed command leaves standard error empty.
    const std::string sim = programPath("vexo-sim"), missing = "/nonexistent/dir/x";
    const std::string why = missing + ": No such file or directory\n";
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } rows[] = {
        {{sim, "--record", missing, "--", "true"}, 1, "vexo-sim: cannot open " + why},
        {{sim, "--control", missing, "--", "true"}, 1, "vexo-sim: cannot make " + why},
        {{sim, "--link", missing}, 1, "vexo-sim: cannot link " + why},
        {{sim, "--", missing}, 127, "vexo-sim: cannot run " + why},
        {{sim, "--", "sh", "-c", "kill -KILL $$"}, 128 + SIGKILL, ""},
    };
    for (const auto& row : rows) {
        const RunResult r = runProgram(row.argv);
        EXPECT_EQ(r.status, row.status) << row.err;
        std::string err = r.err;
        // The line naming the board comes before the error only in the runs where the board came
        // up, so it is cut off here before the messages are compared.
        if (err.rfind("vexo-sim: board on /dev/pts/", 0) == 0)
            err.erase(0, err.find('\n') + 1);
        EXPECT_EQ(err, row.err);
    }
}

// --discharge: on battery from the start, 200 mV a second for a second or more.
TEST(SimProgram, DischargesTheBatteryAtTheRateGiven)
{
    // Each word of the vexo command is wrapped in single quotes so that sh -c reads it as one word
    // after "sleep 1;".
    const auto vexo = programCommand("vexo");
    std::string command;
    for (const auto& w : vexo)
        command += "'" + w + "' ";
    RunResult r = runProgram(
        {programPath("vexo-sim"), "--onbatt-at", "0", "--discharge", "200", "--", "sh", "-c", "sleep 1; " + command});
    EXPECT_EQ(r.status, 0);
    const size_t at = r.out.find("Battery Voltage       = ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // 24 is the length of "Battery Voltage       = ", so the four characters read here are the
    // volts, such as "3.40".
    const double volts = std::stod(r.out.substr(at + 24, 4));
    EXPECT_LT(volts, 3.51) << r.out;
    EXPECT_GE(volts, 3.0) << r.out;
    // 1001 is one past the top of the allowed 0 to 1000.
    r = runProgram({programPath("vexo-sim"), "--discharge", "1001", "--", "true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-sim: --discharge needs a number from 0 to 1000, not '1001'\n");
}

TEST(SimProgram, RecordsRequestsAndKeepsTheEeprom)
{
    const TempDir tmp;
    const std::string rec = tmp.path() + "/rec.txt", ee = tmp.path() + "/ee.bin";
    // --eeval 90 --eew 3 writes 90, which is 0x5A, to address 3; the recorded request ends in "03
    // 5A". The second run, with the same image file, reads that address back as "03:5A", which
    // shows the image was kept between runs.
    RunResult r = runProgram(simRunning({"--record", rec, "--eeprom", ee}, {"--eeval", "90", "--eew", "3"}));
    EXPECT_EQ(r.status, 0);
    const std::string text = readFile(rec);
    EXPECT_NE(text.find(" 00 00 00 00 40 02 FA 00 F4 01 03 5A "), std::string::npos) << text;
    r = runProgram(simRunning({"--eeprom", ee}, {"--eer", "3"}));
    EXPECT_EQ(r.out.substr(0, 6), "03:5A\n");

    // The pace log: each status record sent, with how late it went, and a
    // closing line that sums them up.
    const std::string pace = tmp.path() + "/pace.txt";
    // With a 50 ms interval, the pace log gets one line per status record, each holding a time and
    // a lateness. The times must strictly increase and no lateness may be negative.
    r = runProgram(simRunning({"--interval", "50", "--pace-log", pace}, {}));
    EXPECT_EQ(r.status, 0);
    const auto records = lines(readFile(pace));
    ASSERT_GE(records.size(), 2u);
    double last = -1;
    for (const auto& l : records) {
        double t = 0, late = -1;
        ASSERT_EQ(sscanf(l.c_str(), "%lf %lf", &t, &late), 2) << l;
        EXPECT_GE(late, 0.0) << l;
        EXPECT_GT(t, last) << l;
        last = t;
    }
    const auto said = lines(r.err);
    ASSERT_FALSE(said.empty());
    const std::string summary = said.back();
    // The summary's count of status records must equal the number of lines in the pace log.
    const std::string head = "vexo-sim: " + std::to_string(records.size()) + " status records, the latest ";
    EXPECT_EQ(summary.rfind(head, 0), 0u) << summary;
    const std::string tail = " ms after its time, 0 bytes the line did not take";
    // An ends-with test: the summary closes with the fixed tail, and at least one character (the
    // latest lateness) comes before it.
    EXPECT_TRUE(summary.size() > tail.size() && summary.substr(summary.size() - tail.size()) == tail) << summary;
}

TEST(SimProgram, LinkModeServesTakesControlCommandsAndEndsOnSigterm)
{
    const TempDir tmp;
    const std::string link = tmp.path() + "/tty", fifo = tmp.path() + "/ctl";
    // With --link and no command, vexo-sim keeps serving in the background and writes its standard
    // error to the log; the test polls, with a limit of 5000, until both the link and the FIFO
    // exist.
    Background bg = startProgram({programPath("vexo-sim"), "--link", link, "--control", fifo}, {}, tmp.path() + "/log");
    ASSERT_TRUE(waitFor(
        [&] {
            struct stat st {};
            return lstat(link.c_str(), &st) == 0 && lstat(fifo.c_str(), &st) == 0;
        },
        5000));
    RunResult r = runProgram({programPath("vexo")}, {"VEXO_DEVICE=" + link});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Running on LINE VOLTAGE\n"), std::string::npos);
    // The switch to battery arrives through the FIFO and is not seen at once, so vexo is run again
    // and again until it reports battery.
    runProgram({"sh", "-c", "echo battery > " + fifo});
    EXPECT_TRUE(waitFor(
        [&] {
            return runProgram({programPath("vexo")}, {"VEXO_DEVICE=" + link}).out.find("Running on BATTERY\n") !=
                   std::string::npos;
        },
        3000));
    // SIGTERM must end the simulator with status 0 and remove the link; stopProgram then cleans up
    // the background record.
    kill(bg.pid, SIGTERM);
    EXPECT_TRUE(waitFor([&] { return !programRunning(&bg); }, 3000));
    EXPECT_EQ(bg.status, 0);
    struct stat st {};
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
    stopProgram(&bg);
}

// ---- Bad input: files, control commands, signals ---------------------------

class SimFiles : public ::testing::Test {
protected:
    // tmp is declared before dir, so it already exists when dir is set from its path.
    const TempDir tmp;
    const std::string dir = tmp.path();
    // vexo-sim --eeprom path -- vexo ARGS
    RunResult writeByte(const std::string& path, const std::string& value = "65")
    {
        // The byte goes to address 1; the test reads 65 and 66 back as 'A' and 'B'.
        return runProgram(simRunning({"--eeprom", path}, {"--eeval", value, "--eew", "1"}));
    }
};

TEST_F(SimFiles, EepromLinkIsFollowedAndItsTargetWritten)
{
    // The link's relative target "image.bin" lies in the same directory and does not exist yet.
    // Writing through the link creates a 256-byte image there and leaves the link a symbolic link;
    // a second write updates the same target.
    ASSERT_EQ(symlink("image.bin", (dir + "/link").c_str()), 0);
    RunResult r = writeByte(dir + "/link");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    const std::string image = readFile(dir + "/image.bin");
    ASSERT_EQ(image.size(), 256u);
    EXPECT_EQ(image[1], 'A');
    r = writeByte(dir + "/link", "66");
    EXPECT_EQ(readFile(dir + "/image.bin")[1], 'B');
}

TEST_F(SimFiles, EepromThatIsNoRegularImageIsRefusedBeforeServing)
{
    // "keep me" is 7 bytes, hence "(7 bytes)" in its message.
    mkdir((dir + "/adir").c_str(), 0755);
    std::ofstream(dir + "/text") << "keep me";
    std::vector<std::pair<std::string, std::string>> rows{
        {dir + "/adir", "vexo-sim: --eeprom " + dir + "/adir: not a regular file\n"},
        {dir + "/text", "vexo-sim: --eeprom " + dir + "/text: not a 256-byte EEPROM image (7 bytes)\n"},
    };
    // A device node of the test's own, never one of the machine's.
    if (mknod((dir + "/full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0)
        rows.emplace_back(dir + "/full", "vexo-sim: --eeprom " + dir + "/full: not a regular file\n");
    // Each refusal ends with status 2, prints its exact message and serves nothing, so vexo prints
    // nothing. Afterwards the text file is unchanged and the device node is still a character
    // device.
    for (const auto& [path, message] : rows) {
        const RunResult r = writeByte(path);
        EXPECT_EQ(r.status, 2) << path;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "") << "nothing was served";
    }
    EXPECT_EQ(readFile(dir + "/text"), "keep me");
    struct stat st {};
    if (lstat((dir + "/full").c_str(), &st) == 0) {
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the node was not replaced";
    }
}

TEST_F(SimFiles, FailedEepromWriteIsReportedAndFailsTheRun)
{
    // The parent directory does not exist, so only the final write of the image fails; the command
    // itself succeeded and the run ends with status 1.
    const std::string path = dir + "/missing/image.bin";
    RunResult r = writeByte(path);
    EXPECT_EQ(r.status, 1) << "the command succeeded, the write did not";
    EXPECT_NE(r.err.find("vexo-sim: cannot write the EEPROM to " + path + ": No such file or directory\n"),
              std::string::npos)
        << r.err;
    // sh takes the vexo command's words as $0 onward, runs "$0" with a write and discards its
    // output, then exits with 4; that status outranks the failed image write.
    std::vector<std::string> argv{programPath("vexo-sim"), "--eeprom", path, "--", "sh", "-c"};
    argv.push_back("\"$0\" --eeval 5 --eew 1 >/dev/null; exit 4");
    const auto vexo = programCommand("vexo");
    argv.insert(argv.end(), vexo.begin(), vexo.end());
    r = runProgram(argv);
    EXPECT_EQ(r.status, 4) << "the command's own failure wins";
}

// As an unprivileged user: a file it cannot read, a directory it cannot write.
TEST_F(SimFiles, UnreadableAndUnwritableEepromFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    // The directory is opened to others for traversal, the root-owned image is made readable only
    // by its owner, and "ro" cannot be written, so the lowered user fails to read the first and
    // fails to create the second.
    chmod(dir.c_str(), 0755);
    std::ofstream(dir + "/secret").write(std::string(256, 'x').data(), 256);
    chmod((dir + "/secret").c_str(), 0600);
    mkdir((dir + "/ro").c_str(), 0555);
    // The exec plan is built before the child starts, so the child only changes its group, then
    // its user (in that order, since setgid no longer works once the user is lowered), and then
    // runs the plan; if either change fails, the child exits with 125.
    auto asNobody = [&](const std::string& path) {
        const ExecPlan plan = execPlan(simRunning({"--eeprom", path}, {"--eeval", "5", "--eew", "1"}), {});
        return runInChild([&]() -> int {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 125;
            execPlanned(plan);
        });
    };
    RunResult r = asNobody(dir + "/secret");
    // An unreadable image is refused with status 2 before serving, while an image that cannot be
    // written only fails at the end, with status 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-sim: cannot read --eeprom " + dir + "/secret: Permission denied\n");
    r = asNobody(dir + "/ro/image.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vexo-sim: cannot write the EEPROM to " + dir + "/ro/image.bin: Permission denied\n"),
              std::string::npos)
        << r.err;
}

TEST_F(SimFiles, ControlPathMustBeAFifo)
{
    const RunResult r = runProgram({programPath("vexo-sim"), "--control", dir, "--", "true"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-sim: --control " + dir + ": not a FIFO\n");
}

// One row for each refused control command: the line sent, and the exact reply expected.
struct BadControl {
    const char* line;
    const char* message;
};

// This makes the test output name each case by its control line instead of by the struct's raw
// bytes.
static void PrintTo(const BadControl& b, std::ostream* os) { *os << "control " << b.line; }

class SimControlWords : public ::testing::TestWithParam<BadControl> {};

TEST_P(SimControlWords, AreRefusedWithNoEffect)
{
    // The board's EEPROM is saved before the command. After a refused command, every fault counter
    // and switch must still be zero or off, the EEPROM must be unchanged, and the board must still
    // be on line power.
    SimHandle sim(simServerNew(SimConfig{}));
    const auto eeprom = simBoardSnapshot(sim.get()).eeprom;
    EXPECT_EQ(simControl(sim.get(), GetParam().line), GetParam().message);
    const SimFaults f = simServerFaults(sim.get());
    EXPECT_EQ(f.noiseBytes + f.badChecksumFrames + f.shortFrames + f.oversizedFrames + f.confirmAfter, 0);
    EXPECT_FALSE(f.garbage || f.ignoreRequests);
    EXPECT_EQ(f.silentUntil, 0);
    EXPECT_TRUE(simBoardSnapshot(sim.get()).eeprom == eeprom);
    EXPECT_FALSE(simBoardSnapshot(sim.get()).onBattery);
}

// Most values lie just outside their ranges (2999 under 3000, 1001 over 1000, 300 over 255, -1 and
// -5 under 0); the others lack an argument, have one too many, are not numbers, or name an unknown
// command.
INSTANTIATE_TEST_SUITE_P(
    Rows, SimControlWords,
    ::testing::Values(
        BadControl{"noise 99999999999", "noise needs one whole number from 0 to 4096, not '99999999999'"},
        BadControl{"noise -5", "noise needs one whole number from 0 to 4096, not '-5'"},
        BadControl{"silent abc", "silent needs one whole number from 0 to 600000, not 'abc'"},
        BadControl{"badsum -1", "badsum needs one whole number from 0 to 1000000000, not '-1'"},
        BadControl{"short", "short needs one whole number from 0 to 1000000000"},
        BadControl{"eeprom 5", "eeprom needs an address and a value, each a whole number from 0 to 255"},
        BadControl{"eeprom 6 abc", "eeprom needs an address and a value, each a whole number from 0 to 255"},
        BadControl{"eeprom 300 7", "eeprom needs an address and a value, each a whole number from 0 to 255"},
        BadControl{"garbage maybe", "garbage needs on or off, not 'maybe'"},
        BadControl{"ignore", "ignore needs on or off"}, BadControl{"battery now", "battery takes no argument"},
        BadControl{"battery-mv 2999", "battery-mv needs one whole number from 3000 to 4200, not '2999'"},
        BadControl{"discharge 1001", "discharge needs one whole number from 0 to 1000, not '1001'"},
        BadControl{"reboot", "unknown command: reboot"}));

TEST(SimControlWords, GoodWordsStillWork)
{
    SimHandle sim(simServerNew(SimConfig{}));
    // Hexadecimal is accepted: 0x10 is address 16, and 4096 is the top of the noise range itself.
    EXPECT_EQ(simControl(sim.get(), "eeprom 0x10 0xA5"), "");
    EXPECT_EQ(simBoardSnapshot(sim.get()).eeprom[16], 0xA5);
    EXPECT_EQ(simControl(sim.get(), "garbage on"), "");
    EXPECT_TRUE(simServerFaults(sim.get()).garbage);
    EXPECT_EQ(simControl(sim.get(), "noise 4096"), "");
    EXPECT_EQ(simServerFaults(sim.get()).noiseBytes, 4096);
}

// The battery discharges on battery at the rate set, and line power holds it.
TEST(SimBattery, DischargesAtTheRateSetOnBattery)
{
    // The battery is set to 3900 mV, which is 3.9 V. On line power one second takes off only the
    // idle 0.021 mV. Two seconds on battery at 100 mV a second take off 0.2 V, leaving 3.7 V less
    // that idle drop. With the rate at 0, the load's 1.5 mV a second takes 3 mV in two seconds,
    // giving 3.697 V. A huge step stops at SIM_VOLTS_MIN.
    SimConfig cfg;
    cfg.board.dischargeMvS = 100;
    SimHandle sim(simServerNew(cfg));
    EXPECT_EQ(simControl(sim.get(), "battery-mv 3900"), "");
    SimBoard b = simBoardSnapshot(sim.get());
    EXPECT_DOUBLE_EQ(b.volts, 3.9);
    simBoardStep(&b, 1.0); // line power, not charging: the idle current's 0.021 mV
    EXPECT_NEAR(b.volts, 3.9 - 0.000021, 1e-9);
    simBoardSetLinePower(&b, false);
    simBoardStep(&b, 2.0);
    EXPECT_NEAR(b.volts, 3.7 - 0.000021, 1e-9);
    EXPECT_EQ(simBoardReply(&b).adc6, simEncodeVolts(3.7));
    b.cfg.dischargeMvS = 0; // as the 150 mA load draws: 1.5 mV a second
    simBoardStep(&b, 2.0);
    EXPECT_NEAR(b.volts, 3.697 - 0.000021, 1e-9);
    simBoardStep(&b, 1e6);
    EXPECT_DOUBLE_EQ(b.volts, SIM_VOLTS_MIN);
    EXPECT_EQ(simControl(sim.get(), "discharge 250"), "");
    EXPECT_DOUBLE_EQ(simBoardSnapshot(sim.get()).cfg.dischargeMvS, 250);
}

// Link mode: a bad control command is answered on standard error; the
// largest noise still lets a signal end the simulator within a second, and
// SIGHUP removes the link as SIGTERM does.
TEST_F(SimFiles, LinkModeAnswersBadControlsAndEndsOnSighup)
{
    // Both control lines go in a single write: the oversized noise is refused in the log, and the
    // largest accepted noise is then left to run for 300 ms. After that, SIGHUP must end the
    // simulator within a second, with status 0, and the link must be removed.
    const std::string link = dir + "/tty", fifo = dir + "/ctl";
    Background bg = startProgram({programPath("vexo-sim"), "--link", link, "--control", fifo}, {}, dir + "/log");
    struct stat st {};
    ASSERT_TRUE(waitFor([&] { return lstat(link.c_str(), &st) == 0 && lstat(fifo.c_str(), &st) == 0; }, 5000));
    runProgram({"sh", "-c", "printf 'noise 99999999999\\nnoise 4096\\n' > " + fifo});
    ASSERT_TRUE(waitFor([&] { return readFile(dir + "/log").find("not '99999999999'") != std::string::npos; }, 3000));
    usleep(300000);
    kill(bg.pid, SIGHUP);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return !programRunning(&bg); }, 3000));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);
    EXPECT_EQ(bg.status, 0);
    EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link is removed";
    EXPECT_NE(readFile(dir + "/log").find("vexo-sim: noise needs one whole number from 0 to 4096, not '99999999999'\n"),
              std::string::npos);
    stopProgram(&bg);
}
