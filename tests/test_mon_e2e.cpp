// vexo-mon and vexo-plot against the real supervisor on the simulated board,
// in this process's private network namespace, with a fake shutdown in PATH.
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/supervisor_helpers.h"
#include "tests/udp_helpers.h"

// The battI_mA column of a CSV row.
static double csvMilliamps(const std::string& row)
{
    // Finds the second comma and parses the third field, where battI_mA sits; atof stops at the
    // next comma. Example: "1000,3.750,200.0,72.5" gives 200.0.
    const size_t a = row.find(',', row.find(',') + 1);
    return std::atof(row.c_str() + a + 1);
}

// VEXO_BIN_DIR is a build-time macro, so the built vexo-mon is run, not one found on PATH.
static std::string monPath() { return std::string(VEXO_BIN_DIR) + "/clients/vexo-mon"; }

// Each way vexo-mon refuses its command line or fails before any telemetry:
// the exact message and status, and nothing on standard output.
TEST(MonitorProgram, RefusalsAndFailuresSayWhyWithTheirStatus)
{
    // The socket stays bound until after the loop, so the "--port busy" row finds the port taken
    // and vexo-mon's bind fails with "Address already in use".
    int port = 0;
    const int taken = loopbackSocket(0, &port);
    const std::string mon = monPath(), busy = std::to_string(port);
    // Status 2 marks a refused command line and status 1 a failure at run time (resolve, bind or
    // send). Either way, nothing may reach standard output.
    const struct {
        std::vector<std::string> argv;
        int status;
        std::string err;
    } rows[] = {
        {{mon, "--port", "65536", "127.0.0.1"}, 2, "vexo-mon: --port needs a port number 0 to 65535, not '65536'\n"},
        {{mon, "--count", "0", "127.0.0.1"}, 2, "vexo-mon: --count needs a whole number above 0, not '0'\n"},
        {{mon, "--seconds", "1s", "127.0.0.1"}, 2, "vexo-mon: --seconds needs a whole number above 0, not '1s'\n"},
        {{mon, "127.0.0.1", "set-current"}, 2, "vexo-mon: 'set-current' needs one whole number: MA\n"},
        {{mon, "127.0.0.1", "set-cycle", "200", "10"},
         2,
         "vexo-mon: 'set-cycle' needs three whole numbers: MA ON OFF (seconds 0 or more)\n"},
        {{mon, "127.0.0.1", "stop-telemetry", "now"}, 2, "vexo-mon: 'stop-telemetry' needs no arguments\n"},
        {{mon, "127.0.0.1", "reboot"}, 2, "vexo-mon: 'reboot' needs to be set-current, set-cycle or stop-telemetry\n"},
        {{mon, "nosuch.invalid"}, 1, "vexo-mon: cannot resolve nosuch.invalid\n"},
        {{mon, "--port", busy, "127.0.0.1"},
         1,
         "vexo-mon: cannot bind UDP port " + busy + ": Address already in use\n"},
        {{mon, "10.0.0.1", "stop-telemetry"}, 1, "vexo-mon: cannot send to 10.0.0.1: Network is unreachable\n"},
    };
    for (const auto& row : rows) {
        const RunResult r = runProgram(row.argv);
        // The expected message is streamed with a status mismatch, so the failure names its row.
        EXPECT_EQ(r.status, row.status) << row.err;
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, "");
    }
    // Closed only after every row has run, because the busy row depends on the port staying held.
    close(taken);
}

// Holds the supervisor and one monitor as background processes, so each test can start them and
// TearDown can end them.
class Monitor : public SupervisorTest {
protected:
    Background supervisor;
    Background mon;

    void TearDown() override
    {
        // The monitor stops first, then the supervisor, and only then the base TearDown runs.
        stopProgram(&mon);
        stopProgram(&supervisor);
        SupervisorTest::TearDown();
    }
    // Starts the supervisor at ma and waits until it has held the current a while.
    void startSupervisor(const std::string& ma)
    {
        // The simulated board is started only once, so a second call, as in
        // RestartedSupervisorIsPickedUpAgain, gives the new supervisor the same board.
        if (!started)
            startSim();
        // Counts the board's requests before the start, then waits up to 5000 ms for 60 more, so
        // the supervisor has run a while before the test measures anything.
        const size_t before = requests().size();
        supervisor = startVexo({"--charge", ma}, "sup.txt");
        ASSERT_TRUE(waitRequests(before + 60, 5000));
    }
};

TEST_F(Monitor, CsvHeaderAndRowsNearTheTarget)
{
    startSupervisor("200");
    // The last argument is a timeout in milliseconds for the whole run.
    const RunResult r = runProgram({monPath(), "--count", "3", "--csv", "127.0.0.1"}, {}, 10000);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = lines(r.out);
    // With --count 3 the output holds the header plus three rows, four lines in all.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_EQ(rows[0], "t,battV,battI_mA,tempF,pwmlo,pwmt,supplyV,regV,pwm1,pwm2,offset,opamp,buck,led,jp3,"
                       "onbatt,softjp3,locked");
    for (size_t i = 1; i < rows.size(); i++) {
        // Each row's current must be within 3 mA of the 200 mA target.
        EXPECT_NEAR(csvMilliamps(rows[i]), 200.0, 3.0) << rows[i];
        // locked is the last CSV column, so the row must end in ",1".
        EXPECT_EQ(rows[i].substr(rows[i].size() - 2), ",1") << "locked";
    }
    EXPECT_EQ(r.err, "");
}

TEST_F(Monitor, SetCurrentMovesTheTargetAndTelemetryFollows)
{
    startSupervisor("200");
    RunResult r = runProgram({monPath(), "127.0.0.1", "set-current", "300"});
    EXPECT_EQ(r.status, 0) << r.err;
    // currentUa is in microamps: 300 mA is 300000, and the 3000 tolerance is 3 mA.
    EXPECT_TRUE(waitFor([&] { return std::abs(simBoardSnapshot(sim).currentUa - 300000) <= 3000; }, 5000));
    // The predicate never holds, so this is a plain 1200 ms wait.
    waitFor([] { return false; }, 1200); // one whole second at the new target
    r = runProgram({monPath(), "--count", "2", "--json", "127.0.0.1"}, {}, 10000);
    const auto rows = lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NE(rows[1].find("\"locked\":true"), std::string::npos) << rows[1];
    // The 11 characters of "\"battI_mA\":" are skipped before the number is parsed.
    const size_t at = rows[1].find("\"battI_mA\":");
    EXPECT_NEAR(std::atof(rows[1].c_str() + at + 11), 300.0, 3.0) << rows[1];

    r = runProgram({monPath(), "127.0.0.1", "set-current", "700"});
    EXPECT_EQ(r.status, 2);
    // 700 mA lies outside the 60 to 500 mA range, so without --force it is refused with status 2.
    EXPECT_EQ(r.err, "vexo-mon: 700 mA is outside 60 to 500 mA; give --force to send it anyway\n");
    // set-cycle gets a third argument that is not a number, which must also be refused.
    r = runProgram({monPath(), "127.0.0.1", "set-cycle", "200", "10", "x"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(Monitor, InterruptStopsTheTelemetry)
{
    startSupervisor("150");
    int port = 0;
    // Binding port 0 gets a free port number, and closing it frees the port for vexo-mon to bind.
    close(loopbackSocket(0, &port)); // a free port to name
    mon = startProgram({monPath(), "--port", std::to_string(port), "--csv", "127.0.0.1"}, {}, dir + "/mon.txt");
    // Two lines (the header and one row) show that telemetry reaches the monitor.
    ASSERT_TRUE(waitFor([&] { return lines(readFile(dir + "/mon.txt")).size() >= 2; }, 5000));
    kill(mon.pid, SIGINT);
    ASSERT_TRUE(waitFor([&] { return !programRunning(&mon); }, 3000));
    // An interrupt is a normal end, so the exit status is 0.
    EXPECT_EQ(mon.status, 0);
    // Once the monitor has ended, a new listener on its port that gets nothing for 2500 ms shows
    // the supervisor stopped sending there.
    const int listener = loopbackSocket(port);
    EXPECT_TRUE(receiveOne(listener, 2500).empty()) << "the supervisor stopped sending";
    close(listener);
}

TEST_F(Monitor, RestartedSupervisorIsPickedUpAgain)
{
    startSupervisor("200");
    // --seconds 20 bounds the run if the restart is never noticed.
    mon = startProgram({monPath(), "--seconds", "20", "--csv", "127.0.0.1"}, {}, dir + "/mon.txt");
    ASSERT_TRUE(waitFor([&] { return lines(readFile(dir + "/mon.txt")).size() >= 3; }, 5000));
    // startSupervisor then reuses the running board, because started is already set.
    stopProgram(&supervisor);
    startSupervisor("200");
    const size_t rowsAtRestart = lines(readFile(dir + "/mon.txt")).size();
    // Three rows after the restart show the new supervisor was found; 9000 ms leaves room for the
    // monitor's 3 s silence and its new request.
    ASSERT_TRUE(waitFor([&] { return lines(readFile(dir + "/mon.txt")).size() >= rowsAtRestart + 3; }, 9000));
    // mon.txt takes standard error too, so the monitor's notice of the silence can be found in it.
    EXPECT_NE(readFile(dir + "/mon.txt").find("vexo-mon: no telemetry for 3 s, asking 127.0.0.1 again\n"),
              std::string::npos);
}

TEST_F(Monitor, GarbageIsCountedNotPrinted)
{
    startSupervisor("200");
    int port = 0;
    close(loopbackSocket(0, &port));
    mon = startProgram({monPath(), "--port", std::to_string(port), "--count", "2", "--csv", "127.0.0.1"}, {},
                       dir + "/mon.txt");
    // A second loopback socket, so these datagrams come from a port the monitor did not ask.
    const int junk = loopbackSocket(0);
    // Output that is no longer empty shows the monitor has started and is bound before the junk is
    // sent.
    ASSERT_TRUE(waitFor([&] { return !readFile(dir + "/mon.txt").empty(); }, 3000));
    // Neither datagram is a telemetry datagram: 7 bytes of text, then 103 zero bytes.
    sendTo(junk, port, "garbage", 7);
    std::vector<unsigned char> wrongSize(103, 0);
    sendTo(junk, port, wrongSize.data(), wrongSize.size());
    close(junk);
    // --count 2 ends the monitor after two printed rows.
    ASSERT_TRUE(waitFor([&] { return !programRunning(&mon); }, 6000));
    const auto out = lines(readFile(dir + "/mon.txt"));
    // Four lines: the header, two rows and the closing count, so no junk was printed.
    EXPECT_EQ(out.size(), 4u) << readFile(dir + "/mon.txt");
    EXPECT_EQ(out.back(), "vexo-mon: ignored 2 datagrams of the wrong size or source");
}

TEST_F(Monitor, PlotOfASession)
{
    // command -v exits nonzero when gnuplot is not on PATH.
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    startSupervisor("200");
    const RunResult r = runProgram({monPath(), "--count", "4", "--csv", "127.0.0.1"}, {}, 10000);
    ASSERT_EQ(r.status, 0);
    const std::string csv = dir + "/log.csv", png = dir + "/log.png";
    // The quoted 'EOF' delimiter stops the shell from expanding anything in the CSV. Because r.out
    // ends in a newline, EOF stands on a line of its own.
    runProgram({"sh", "-c", "cat > " + csv + " <<'EOF'\n" + r.out + "EOF"});
    const RunResult p = runProgram({std::string(VEXO_SOURCE_DIR) + "/clients/vexo-plot", csv, png, "200"});
    EXPECT_EQ(p.status, 0) << p.err;
    const std::string image = readFile(png);
    // A PNG starts with a byte and then "PNG", and more than 5000 bytes rules out an empty or
    // trivial image.
    ASSERT_GT(image.size(), 5000u);
    EXPECT_EQ(image.substr(1, 3), "PNG");
    // The PNG is given as the log and there is no third argument, which vexo-plot must refuse with
    // status 1.
    const RunResult bad = runProgram({std::string(VEXO_SOURCE_DIR) + "/clients/vexo-plot", png, png});
    EXPECT_EQ(bad.status, 1);
}

// vexo-plot on a log with the estimate's columns (one row without it): a
// fifth panel, the image 250 pixels taller; on the same log without them,
// the four panels.
TEST(PlotProgram, ALogWithTheEstimateGetsAPanelForTheCharge)
{
    if (system("command -v gnuplot >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "gnuplot is not installed";
    TempDir tmp;
    const std::string header = "t,battV,battI_mA,tempF,pwmlo,pwmt,supplyV,regV,pwm1,pwm2,offset,opamp,buck,led,jp3,"
                               "onbatt,softjp3,locked";
    const std::string rows[] = {"1000,3.750,200.0,72.5,290.0,500,768,640,1,1,0,0,1,0,0,0,0,1",
                                "1001,3.751,201.0,72.5,291.0,500,768,640,1,1,0,0,1,0,0,0,0,1",
                                "1002,3.749,-2100.0,72.5,290.0,500,768,640,0,0,0,0,1,0,0,1,0,0"};
    // The middle row has empty estimate columns: this is the row without the estimate.
    const std::string estimates[] = {",0.900,1620", ",,", ",0.880,1584"};
    std::string plain = header + "\n", estimated = header + ",charge,runtime_s\n";
    for (int i = 0; i < 3; i++) {
        plain += rows[i] + "\n";
        estimated += rows[i] + estimates[i] + "\n";
    }
    // The width and height of a PNG (its IHDR chunk, big-endian).
    auto size = [](const std::string& png) {
        // Reads four bytes at an offset as one big-endian unsigned word; at() throws if the image
        // is too short.
        auto word = [&](size_t at) {
            unsigned v = 0;
            for (size_t k = 0; k < 4; k++)
                v = v << 8 | static_cast<unsigned char>(png.at(at + k));
            return v;
        };
        // In a PNG, 8 signature bytes, the 4-byte chunk length and the 4-byte "IHDR" type come
        // before the chunk data, which puts the width at byte 16 and the height at byte 20.
        return std::to_string(word(16)) + "x" + std::to_string(word(20));
    };
    const std::pair<std::string, std::string> logs[] = {{estimated, "1100x1250"}, {plain, "1100x1000"}};
    for (const auto& [log, expected] : logs) {
        const std::string csv = tmp.path() + "/log.csv", png = tmp.path() + "/log.png";
        // The temporary stream is flushed and closed at the end of this statement, before
        // vexo-plot reads the file.
        std::ofstream(csv) << log;
        const RunResult p = runProgram({std::string(VEXO_SOURCE_DIR) + "/clients/vexo-plot", csv, png, "200"});
        EXPECT_EQ(p.status, 0) << p.err;
        const std::string image = readFile(png);
        ASSERT_GT(image.size(), 5000u);
        EXPECT_EQ(image.substr(1, 3), "PNG");
        EXPECT_EQ(size(image), expected);
    }
}

// The words that run vexo-mon, behind the emulator when there is one.
static std::string monCommandLine()
{
    std::string line;
    // programCommand gives the words that run vexo, with any emulator first; swapping the last
    // word runs vexo-mon the same way.
    auto words = programCommand("vexo");
    words.back() = monPath();
    for (const auto& w : words)
        line += w + " ";
    return line;
}

TEST_F(Monitor, HangUpAndAClosedPipeStopTheTelemetry)
{
    startSupervisor("150");
    int port = 0;
    close(loopbackSocket(0, &port));
    mon = startProgram({monPath(), "--port", std::to_string(port), "--csv", "127.0.0.1"}, {}, dir + "/mon.txt");
    ASSERT_TRUE(waitFor([&] { return lines(readFile(dir + "/mon.txt")).size() >= 2; }, 5000));
    // A hang-up must end the monitor, and stop the telemetry, just as an interrupt does.
    kill(mon.pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return !programRunning(&mon); }, 3000));
    EXPECT_EQ(mon.status, 0);
    int listener = loopbackSocket(port);
    EXPECT_TRUE(receiveOne(listener, 2500).empty()) << "the supervisor stopped sending after SIGHUP";
    close(listener);

    // The reader of the pipe leaves after one line.
    const RunResult r =
        runProgram({"bash", "-c",
                    "set -o pipefail; " + monCommandLine() + "--port " + std::to_string(port) + " 127.0.0.1 | head -1"},
                   {}, 10000);
    // With pipefail, a nonzero exit from vexo-mon would show in the status. A 0 shows that it
    // ended cleanly once head closed the pipe.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 1u);
    // Empty standard error: the closed pipe ends the monitor without a complaint.
    EXPECT_EQ(r.err, "");
    listener = loopbackSocket(port);
    EXPECT_TRUE(receiveOne(listener, 2500).empty()) << "the supervisor stopped sending after the pipe closed";
    close(listener);
}

TEST_F(Monitor, NumbersThatAreNotFiniteAreNullOrEmptyAndCounted)
{
    // Zero-initialised first, so every flag and field not set here is 0.
    vexoInfo info{};
    info.t = 1000;
    info.battV = NAN;
    // battI is in microamps: 200000 prints as 200.0 mA.
    info.battI = 200000;
    info.tempF = INFINITY;
    info.pwmt = 500;
    info.pwmlo = 333;
    info.supplyV = 768;
    info.regV = -NAN;
    // The struct's raw bytes are sent as one datagram.
    std::vector<unsigned char> datagram(sizeof info);
    std::memcpy(datagram.data(), &info, sizeof info);
    const std::pair<const char*, std::string> rows[] = {
        {"--json", "{\"t\":1000,\"battV\":null,\"battI_mA\":200.0,\"tempF\":null,\"pwmlo\":333.0,\"pwmt\":500,"
                   "\"supplyV\":768,\"regV\":null,\"pwm1\":false,\"pwm2\":false,\"offset\":false,\"opamp\":false,"
                   "\"buck\":false,\"led\":false,\"jp3\":false,\"onbatt\":false,\"softjp3\":false,\"locked\":false}"},
        {"--csv", "1000,,200.0,,333.0,500,768,,0,0,0,0,0,0,0,0,0,0"},
    };
    for (const auto& [format, expected] : rows) {
        int port = 0;
        // A fresh free port on each pass, so a monitor from the pass before cannot still hold it.
        close(loopbackSocket(0, &port));
        mon = startProgram({monPath(), "--port", std::to_string(port), "--count", "1", format, "127.0.0.1"}, {},
                           dir + "/mon.txt");
        const int spoofer = loopbackSocket(0);
        ASSERT_TRUE(waitFor(
            [&] {
                // The datagram is sent again on every poll, because those sent before the monitor
                // binds are lost. --count 1 ends the monitor after the first one it prints.
                sendTo(spoofer, port, datagram.data(), datagram.size());
                return !programRunning(&mon);
            },
            5000));
        close(spoofer);
        const auto out = lines(readFile(dir + "/mon.txt"));
        ASSERT_GE(out.size(), 2u) << readFile(dir + "/mon.txt");
        // The last line is the count, so the row is the line before it; in CSV the header comes
        // first.
        EXPECT_EQ(out[out.size() - 2], expected) << format;
        // The row is still printed, and the non-finite values are counted once, because the
        // monitor ends after that single datagram.
        EXPECT_EQ(out.back(), "vexo-mon: 1 malformed datagram carried numbers that are not finite");
    }
}

// The battery estimate a leased datagram carries, exactly, in each format:
// at the end of the line and of the JSON object, "?" and null for a value
// the supervisor does not know; in CSV only with --estimate, its two
// columns empty for a datagram without it. A datagram without the estimate
// prints as it always has.
TEST_F(Monitor, TheBatteryEstimateEndsTheLineTheObjectAndWithEstimateTheCsvRow)
{
    vexoInfo info{};
    info.t = 1000;
    info.battV = 3.75f;
    // -2100000 µA prints as -2100.0 mA.
    info.battI = -2100000;
    info.tempF = 72.5f;
    info.pwmt = 500;
    info.pwmlo = 290;
    info.supplyV = 768;
    info.regV = 640;
    info.flags1 = vexoFlag1::buck | vexoFlag1::onbatt;
    info.flags2 = vexoFlag2::locked;
    vexoInfo known = info, unknown = info;
    // A charge of 0.5 prints as 50.0 %, and 900.4 s prints as 900.
    vexoInfoSetEstimate(&known, 0.5f, 900.4f);
    // A negative charge prints as "?" in text, null in JSON and an empty CSV field, while the
    // runtime still prints.
    vexoInfoSetEstimate(&unknown, -1.0f, 1234.0f);
    // t = 1000 s is 16 min 40 s, printed as 00:16:40 under TZ=UTC.
    const std::string text = "00:16:40   3.750 V  -2100.0 mA   72.5 F  pwm 290.0/500  buck onbatt  locked";
    const std::string json = "{\"t\":1000,\"battV\":3.750,\"battI_mA\":-2100.0,\"tempF\":72.5,\"pwmlo\":290.0,"
                             "\"pwmt\":500,\"supplyV\":768,\"regV\":640,\"pwm1\":false,\"pwm2\":false,\"offset\":false,"
                             "\"opamp\":false,\"buck\":true,\"led\":false,\"jp3\":false,\"onbatt\":true,"
                             "\"softjp3\":false,\"locked\":true";
    const std::string header = "t,battV,battI_mA,tempF,pwmlo,pwmt,supplyV,regV,pwm1,pwm2,offset,opamp,buck,led,jp3,"
                               "onbatt,softjp3,locked";
    const std::string csv = "1000,3.750,-2100.0,72.5,290.0,500,768,640,0,0,0,0,1,0,0,1,0,1";
    struct Case {
        std::vector<std::string> options;
        const vexoInfo* datagram;
        std::string out; // standard output, exactly
    };
    const Case cases[] = {
        {{}, &known, text + "  charge  50.0 %  runtime    900 s\n"},
        {{}, &unknown, text + "  charge     ? %  runtime   1234 s\n"},
        {{}, &info, text + "\n"},
        {{"--json"}, &known, json + ",\"charge\":0.500,\"runtime_s\":900}\n"},
        {{"--json"}, &unknown, json + ",\"charge\":null,\"runtime_s\":1234}\n"},
        {{"--json"}, &info, json + "}\n"},
        {{"--csv", "--estimate"}, &known, header + ",charge,runtime_s\n" + csv + ",0.500,900\n"},
        {{"--csv", "--estimate"}, &unknown, header + ",charge,runtime_s\n" + csv + ",,1234\n"},
        {{"--csv", "--estimate"}, &info, header + ",charge,runtime_s\n" + csv + ",,\n"},
        {{"--csv"}, &known, header + "\n" + csv + "\n"},
    };
    for (const Case& c : cases) {
        int port = 0;
        close(loopbackSocket(0, &port));
        std::vector<std::string> argv = {monPath(), "--port", std::to_string(port), "--count", "1"};
        // The options go before the host, which must come last.
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back("127.0.0.1");
        // TZ=UTC fixes the clock time printed for t, whatever the host's zone.
        mon = startProgram(argv, {"TZ=UTC"}, dir + "/mon.txt"); // standard output and error

        const int spoofer = loopbackSocket(0);
        ASSERT_TRUE(waitFor(
            [&] {
                // The struct is sent as it is, so its size and bytes are exactly those of the
                // datagram.
                sendTo(spoofer, port, c.datagram, sizeof *c.datagram);
                return !programRunning(&mon);
            },
            5000));
        close(spoofer);
        // The monitor has already exited; stopProgram then reports its status.
        EXPECT_EQ(stopProgram(&mon), 0);
        // The whole file is compared, so any output on standard error would make the test fail.
        EXPECT_EQ(readFile(dir + "/mon.txt"), c.out) << "nothing on standard error";
    }
}
