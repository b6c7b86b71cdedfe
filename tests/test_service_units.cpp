// The shipped services under a real systemd: the build installed into a
// container's tree, the container booted with its own PID 1 and network,
// the simulated board's pseudo-terminal bound in. The supervisor's status,
// journal, watchdog restart, restart after a link failure and the shutdown
// it runs on battery, which halts the container only; and the exporter's
// scrape. Outside CI it is skipped where no container can boot here.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/container.h"
#include "tests/helpers.h"
#include "tests/http_helpers.h"
#include "tests/netns.h"

#ifndef VEXO_CMAKE
#error "VEXO_CMAKE must name the cmake program that installs the build"
#endif

namespace fs = std::filesystem;

static bool inCI() { return getenv("CI") != nullptr && *getenv("CI") != '\0'; }

// No container here: a failure in CI, where it must boot, else a skip that says why.
#define CONTAINER_UNAVAILABLE(why)                                                                                     \
    do {                                                                                                               \
        if (inCI())                                                                                                    \
            FAIL() << "no systemd container in CI: " << (why);                                                         \
        GTEST_SKIP() << "no systemd container can boot here (" << (why) << "); with CI set this fails";                \
    } while (0)

// Under /dev, which the container's shutdown leaves mounted to its end, as
// it does the board's own line: the system-shutdown hook still reaches it.
static const char BOARD_IN[] = "/dev/vexo-board"; // the directory of the board's link, inside
static const char PTS_IN[] = "/dev/vexo-pts";     // the machine's pseudo-terminals, inside
static const std::string DEVICE = std::string(BOARD_IN) + "/tty";
static const char LABEL[] = "container";
static const gid_t DIALOUT_GID = 20;
static const char OPERATOR[] = "4242"; // an operator's user and group inside, in no database

static double wallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static bool hasLine(const std::string& text, const std::string& line)
{
    for (const auto& l : lines(text))
        if (l == line)
            return true;
    return false;
}

static bool hasLineMatching(const std::string& text, const std::regex& re)
{
    for (const auto& l : lines(text))
        if (std::regex_match(l, re))
            return true;
    return false;
}

// The value after "key=" on the line of a unit or settings file that starts so.
static std::string setting(const std::string& text, const std::string& key)
{
    for (const auto& l : lines(text))
        if (l.rfind(key + "=", 0) == 0)
            return l.substr(key.size() + 1);
    return "";
}

// The file under dir whose name is name, or "".
static std::string findFile(const std::string& dir, const std::string& name)
{
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.path().filename() == name)
            return e.path().string();
    return "";
}

// Replaces the line of a settings file that starts with from by to; false when none does.
static bool replaceLine(const std::string& path, const std::string& from, const std::string& to)
{
    std::string out;
    bool found = false;
    for (const auto& l : lines(readFile(path))) {
        const bool hit = !found && l.rfind(from, 0) == 0;
        found = found || hit;
        out += (hit ? to : l) + "\n";
    }
    std::ofstream(path) << out;
    return found;
}

static const std::regex LOCKED_STATUS("target 250 mA, [0-9]+\\.[0-9] mA, locked, line power");
static const std::regex LOCK_LINE("locked( again)? at PWM low time [0-9]+, [0-9]+\\.[0-9] mA for 250 mA");

class ServiceUnits : public ::testing::Test {
protected:
    TempDir tmp;
    std::string dir = tmp.path();
    std::string inst = dir + "/inst";   // the build as installed (DESTDIR)
    std::string root = dir + "/root";   // the container's tree
    std::string board = dir + "/board"; // bound in at BOARD_IN: the link to the board's line
    SimConfig cfg;
    SimHandle sim;
    ContainerSpec box;
    int metricsPort = 0;
    ContainerGuard guard; // declared last: ended first, before the files go
    Container& c = guard.c;

    // The path outside of a file the container sees at inside: /usr from
    // the installed layer, the rest from the container's tree.
    std::string outside(const std::string& inside) const
    {
        return (inside.rfind("/usr/", 0) == 0 ? inst : root) + inside;
    }

    // A fresh simulated board, and the link inside pointed at its line.
    void startBoard()
    {
        sim.reset(simServerNew(cfg));
        ASSERT_TRUE(simServerStart(sim.get())) << strerror(errno);
        const std::string slave = simServerSlavePath(sim.get());
        // The board's line as a serial device is: group dialout (20, as the
        // container's systemd-sysusers makes it), mode 0660.
        ASSERT_EQ(chown(slave.c_str(), static_cast<uid_t>(-1), DIALOUT_GID), 0) << strerror(errno);
        ASSERT_EQ(chmod(slave.c_str(), 0660), 0) << strerror(errno);
        const std::string target = std::string(PTS_IN) + "/" + fs::path(slave).filename().string();
        const std::string next = board + "/tty.new";
        unlink(next.c_str());
        ASSERT_EQ(symlink(target.c_str(), next.c_str()), 0) << strerror(errno);
        ASSERT_EQ(rename(next.c_str(), (board + "/tty").c_str()), 0) << strerror(errno);
    }

    std::map<std::string, std::string> props(const std::string& unit)
    {
        const RunResult r = containerRun(c, {"systemctl", "show", "-p", "MainPID", "-p", "ActiveState", "-p",
                                             "StatusText", "-p", "NRestarts", unit});
        std::map<std::string, std::string> out;
        for (const auto& l : lines(r.out))
            if (const size_t eq = l.find('='); eq != std::string::npos)
                out[l.substr(0, eq)] = l.substr(eq + 1);
        return out;
    }

    // The supervisor's lines in the container's journal from process pid.
    std::string vexoLines(const std::string& pid)
    {
        return containerRun(c, {"journalctl", "--no-pager", "-o", "cat", "-t", "vexo", "_PID=" + pid}).out;
    }

    std::string unitLines(const std::string& unit)
    {
        return containerRun(c, {"journalctl", "--no-pager", "-o", "cat", "-u", unit}).out;
    }

    // Waits until the supervisor runs as a process other than those in
    // gone, locked; its main PID inside, or "" after timeoutMs.
    std::string waitLocked(const std::vector<std::string>& gone, int timeoutMs)
    {
        std::string pid;
        const bool locked = waitFor(
            [&] {
                auto p = props("vexo-charge.service");
                pid = p["MainPID"];
                return p["ActiveState"] == "active" && pid != "0" &&
                       std::find(gone.begin(), gone.end(), pid) == gone.end() &&
                       std::regex_match(p["StatusText"], LOCKED_STATUS);
            },
            timeoutMs);
        return locked ? pid : "";
    }

    // The host's view of the supervisor inside: a child of the container's PID 1.
    void expectUnderContainerSystemd(const std::string& pid)
    {
        ASSERT_EQ(containerCheckIsolated(c), "");
        const pid_t host = containerHostPid(c, static_cast<pid_t>(std::stol(pid)));
        ASSERT_GT(host, 0) << "supervisor " << pid << " not found from outside";
        EXPECT_EQ(processParent(host), c.leader) << "supervisor " << pid << " is not a child of the container's PID 1";
    }

    // The build installed into the container's tree, the operator's
    // settings (the board's device, VEXO_SHUTDOWN=shutdown, the exporter's
    // board), the test's drop-in and the board started: ready to boot.
    void prepare(const std::string& shutdown)
    {
        ASSERT_FALSE(dir.empty()) << "no temporary directory";
        // The build installed as a package would be, into the test's directory.
        const RunResult install = runProgram({VEXO_CMAKE, "--install", VEXO_BIN_DIR}, {"DESTDIR=" + inst}, 60000);
        ASSERT_EQ(install.status, 0) << install.out << install.err;
        ASSERT_TRUE(fs::is_directory(inst + "/usr")) << "the build installs outside /usr";
        ASSERT_TRUE(containerMakeTree(root));
        std::error_code ec;
        for (const auto& e :
             fs::directory_iterator(inst)) // what lies outside /usr (settings in /etc) goes into the tree
            if (e.path().filename() != "usr")
                fs::copy(e.path(), fs::path(root) / e.path().filename(), fs::copy_options::recursive, ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string chargeUnit = readFile(findFile(inst, "vexo-charge.service"));
        const std::string exporterUnit = readFile(findFile(inst, "vexo-exporter.service"));
        ASSERT_NE(chargeUnit, "") << "vexo-charge.service not installed";
        ASSERT_NE(exporterUnit, "") << "vexo-exporter.service not installed";

        // The operator's settings, in the files the units read: the board's
        // device, and the shutdown timer.
        const std::string chargeDefaults = outside(setting(chargeUnit, "EnvironmentFile").substr(1));
        ASSERT_TRUE(replaceLine(chargeDefaults, "#VEXO_DEVICE=", "VEXO_DEVICE=" + DEVICE)) << chargeDefaults;
        ASSERT_TRUE(replaceLine(chargeDefaults, "VEXO_SHUTDOWN=", "VEXO_SHUTDOWN=" + shutdown)) << chargeDefaults;
        const std::string exporterDefaults = readFile(outside(setting(exporterUnit, "EnvironmentFile").substr(1)));
        const std::string boards = outside(setting(exporterDefaults, "VEXO_BOARDS"));
        ASSERT_TRUE(fs::is_regular_file(boards))
            << "the exporter's settings name " << boards << ", which is not installed";
        std::ofstream(boards, std::ios::app) << "127.0.0.1=" << LABEL << "\n";
        const std::string listen = setting(exporterDefaults, "VEXO_EXPORTER_LISTEN");
        metricsPort = std::atoi(listen.substr(listen.rfind(':') + 1).c_str());
        // The test's drop-in: a quicker watchdog, and no core dump of its abort
        // signal (the core pattern is the machine's, a pipe to a program there).
        const std::string dropIn = root + "/etc/systemd/system/vexo-charge.service.d";
        fs::create_directories(dropIn);
        std::ofstream(dropIn + "/test.conf") << "[Service]\nWatchdogSec=3\nLimitCORE=1\n";
        // A journal kept in the tree, to be read once the container has halted.
        fs::create_directories(root + "/var/log/journal");
        fs::create_directories(board);
        cfg.intervalMs = 20;
        ASSERT_NO_FATAL_FAILURE(startBoard());

        box.root = root;
        box.usrLayer = inst + "/usr";
        box.log = dir + "/nspawn.log";
        box.machine = "vexo-test-" + std::to_string(getpid());
        box.bindsRo = {{board, BOARD_IN}, {"/dev/pts", PTS_IN}};
    }

    void expectOwnUser(const std::string& pid)
    {
        RunResult r = containerRun(c, {"id", "-u", "vexo"});
        ASSERT_EQ(r.status, 0) << "no user vexo: " << r.err;
        const std::string uid = lines(r.out).at(0);
        r = containerRun(c, {"id", "-g", "vexo"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string gid = lines(r.out).at(0);
        EXPECT_NE(uid, "0");
        EXPECT_NE(gid, "0");
        const std::string status = "/proc/" + pid + "/status";
        EXPECT_EQ(
            containerRun(c, {"grep", "-E", "^(Uid|Gid|Groups|CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs):", status})
                .out,
            "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\n" + "Gid:\t" + gid + "\t" + gid + "\t" + gid +
                "\t" + gid + "\n" +
                (std::stol(gid) < static_cast<long>(DIALOUT_GID)
                     ? "Groups:\t" + gid + " " + std::to_string(DIALOUT_GID) + " \n"
                     : "Groups:\t" + std::to_string(DIALOUT_GID) + " " + gid + " \n") +
                "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
                "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\n");
        r = containerRun(c, {"stat", "-c", "%U:%G %a", "/run/vexo", "/var/lib/vexo"});
        EXPECT_EQ(r.out, "vexo:vexo 755\nvexo:vexo 755\n") << r.err;
        r = containerRun(c, {"stat", "-c", "%F %U:%G %a", "/run/vexo-shutdown"});
        EXPECT_EQ(r.out, "fifo root:vexo 620\n") << r.err;
    }

    // The overall exposure systemd-analyze security gives unit inside; -1 when none.
    double exposureOf(const std::string& unit)
    {
        const RunResult r = containerRun(c, {"systemd-analyze", "security", "--no-pager", unit}, 20000);
        const std::regex overall("→ Overall exposure level for " + unit + ": ([0-9]+\\.[0-9]) .*");
        std::smatch m;
        for (const auto& l : lines(r.out))
            if (std::regex_match(l, m, overall))
                return std::atof(m[1].str().c_str());
        ADD_FAILURE() << "no overall exposure for " << unit << ":\n" << r.out << r.err;
        return -1;
    }

    // The status report (15 lines) and an EEPROM byte through the control
    // socket: as root, as an operator in group vexo, and refused to one in
    // no group of the supervisor's.
    void expectOneShots()
    {
        const std::string env = "VEXO_DEVICE=" + DEVICE;
        RunResult r = containerRun(c, {"env", env, "vexo"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lines(r.out).size(), 15u) << r.out;
        EXPECT_EQ(r.err, "");
        const RunResult rootByte = containerRun(c, {"env", env, "vexo", "--eer", "1"});
        EXPECT_EQ(rootByte.status, 0) << rootByte.err;
        // The byte's line, then the status report read with it.
        ASSERT_EQ(lines(rootByte.out).size(), 16u) << rootByte.out;
        EXPECT_TRUE(std::regex_match(lines(rootByte.out)[0], std::regex("01:[0-9A-F]{2}"))) << rootByte.out;
        EXPECT_EQ(rootByte.err, "");

        const std::string vexoGid = lines(containerRun(c, {"id", "-g", "vexo"}).out).at(0);
        const std::vector<std::string> member = {"setpriv",
                                                 std::string("--reuid=") + OPERATOR,
                                                 std::string("--regid=") + OPERATOR,
                                                 "--groups=" + vexoGid,
                                                 "env",
                                                 env,
                                                 "vexo"};
        r = containerRun(c, member);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(lines(r.out).size(), 15u) << r.out;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> memberByte = member;
        memberByte.insert(memberByte.end(), {"--eer", "1"});
        r = containerRun(c, memberByte);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(lines(r.out).size(), 16u) << r.out;
        EXPECT_EQ(lines(r.out)[0], lines(rootByte.out)[0]);
        EXPECT_EQ(r.err, "");

        const std::vector<std::string> outsider = {"setpriv",
                                                   std::string("--reuid=") + OPERATOR,
                                                   std::string("--regid=") + OPERATOR,
                                                   "--clear-groups",
                                                   "env",
                                                   env,
                                                   "vexo"};
        r = containerRun(c, outsider);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Error opening " + DEVICE + ": Permission denied\nvexo: the charging supervisor holds " +
                             DEVICE + "; its control socket: Permission denied\n");
    }

    // The valid requests the board has had with a sleep time, and the time of
    // the latest without one.
    std::vector<SimRequest> sleepRequests(double* lastCycle)
    {
        std::vector<SimRequest> out;
        for (const SimRequest& q : simRequests(sim.get()))
            if (q.valid && q.req.alarm != 0)
                out.push_back(q);
            else if (q.valid)
                *lastCycle = q.t;
        return out;
    }

    // The wall-clock time (seconds) of the latest line of the container's
    // journal from systemd about the unit that contains text; -1 for none.
    double journalTime(const std::string& unit, const std::string& text)
    {
        const RunResult j = runProgram(
            {"journalctl", "--no-pager", "-o", "short-unix", "-D", root + "/var/log/journal", "-u", unit, "_PID=1"});
        double t = -1;
        for (const auto& l : lines(j.out))
            if (l.find(text) != std::string::npos)
                t = std::atof(l.c_str());
        return t;
    }

    // On a failure, the services' story from the container's journal.
    void TearDown() override
    {
        if (!HasFailure() || !fs::is_directory(root + "/var/log/journal"))
            return;
        const RunResult j =
            runProgram({"journalctl", "--no-pager", "-o", "short-precise", "-D", root + "/var/log/journal", "-u",
                        "vexo-charge.service", "-u", "vexo-exporter.service", "-t", "vexo", "-t", "vexo-exporter"});
        printf("The container's journal of the services:\n%s%s", j.out.c_str(), j.err.c_str());
    }

    // GET /metrics inside the container's network.
    HttpReply scrape(int port)
    {
        const std::string netns = "/proc/" + std::to_string(c.leader) + "/ns/net";
        const RunResult r = runInChild([&]() -> int {
            const int fd = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                return 3;
            const HttpReply h = httpGet(port, "/metrics", 3000);
            fwrite(h.body.data(), 1, h.body.size(), stdout);
            return h.status == 200 ? 0 : 1;
        });
        HttpReply h;
        h.status = r.status == 0 ? 200 : 0;
        h.body = r.out;
        return h;
    }
};

TEST_F(ServiceUnits, SupervisorAndExporterUnderSystemd)
{
    const auto t0 = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    if (!privateNetwork() || !privateMounts())
        CONTAINER_UNAVAILABLE("needs the test sandbox's private network and mount namespaces (run as root)");
    ASSERT_NO_FATAL_FAILURE(prepare("2"));
    const double bootStart = seconds();
    if (const std::string why = containerBoot(&c, box, 30000); !why.empty())
        CONTAINER_UNAVAILABLE(why);
    const double booted = seconds();
    ASSERT_EQ(containerCheckIsolated(c), "");

    // Started: READY=1 before systemctl returns, then the status and the journal.
    RunResult r = containerRun(c, {"systemctl", "start", "vexo-charge.service"}, 20000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << unitLines("vexo-charge.service");
    const std::string first = waitLocked({}, 10000);
    ASSERT_NE(first, "") << props("vexo-charge.service")["StatusText"] << "\n" << unitLines("vexo-charge.service");
    expectUnderContainerSystemd(first);
    const std::string startLine = "started on " + DEVICE +
                                  ": target 250 mA, on 60 s, off 60 s, shutdown after 2 s on battery, commands on all "
                                  "addresses port 4000 from anyone";
    EXPECT_TRUE(waitFor([&] { return hasLineMatching(vexoLines(first), LOCK_LINE); }, 5000)) << vexoLines(first);
    EXPECT_TRUE(hasLine(vexoLines(first), startLine)) << vexoLines(first);

    // Its own user, vexo (made by sysusers.d/vexo.conf), in groups vexo and
    // dialout, without capabilities; one-shots reach it through the control
    // socket as root and as a member of group vexo, and anyone else is
    // refused by the device's and the socket's modes.
    ASSERT_NO_FATAL_FAILURE(expectOwnUser(first));
    ASSERT_NO_FATAL_FAILURE(expectOneShots());
    // systemd-analyze security of the running unit: at most 2.0.
    const double exposure = exposureOf("vexo-charge.service");
    EXPECT_GE(exposure, 0.0);
    EXPECT_LE(exposure, 2.0);
    const double shutdownExposure = exposureOf("vexo-shutdown.service");
    EXPECT_GE(shutdownExposure, 0.0);

    // The exporter, a dynamic user under its own hardening, scraped inside.
    r = containerRun(c, {"systemctl", "start", "vexo-exporter.service"}, 20000);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string up = std::string("vexo_up{board=\"") + LABEL + "\"}";
    const std::string locked = std::string("vexo_charge_locked{board=\"") + LABEL + "\"}";
    HttpReply m;
    EXPECT_TRUE(waitFor(
        [&] {
            m = scrape(metricsPort);
            return metric(m.body, up) == 1 && metric(m.body, locked) == 1;
        },
        15000))
        << m.status << "\n"
        << m.body << unitLines("vexo-exporter.service");
    EXPECT_EQ(metric(m.body, std::string("vexo_on_battery{board=\"") + LABEL + "\"}"), 0) << m.body;
    EXPECT_EQ(metric(m.body, "vexo_exporter_boards"), 1) << m.body;
    EXPECT_EQ(props("vexo-exporter.service")["ActiveState"], "active");

    // Stopped: the watchdog kills it, Restart= brings it back, locked again.
    const double stopAt = seconds();
    r = containerRun(c, {"systemctl", "kill", "--kill-whom=main", "--signal=SIGSTOP", "vexo-charge.service"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string second = waitLocked({first}, 20000);
    const double watchdogS = seconds() - stopAt;
    ASSERT_NE(second, "") << unitLines("vexo-charge.service");
    EXPECT_EQ(props("vexo-charge.service")["NRestarts"], "1");
    std::string units = unitLines("vexo-charge.service");
    EXPECT_TRUE(hasLine(units, "vexo-charge.service: Watchdog timeout (limit 3s)!")) << units;
    EXPECT_TRUE(hasLine(units, "vexo-charge.service: Main process exited, code=killed, status=6/ABRT")) << units;
    EXPECT_TRUE(waitFor([&] { return hasLineMatching(vexoLines(second), LOCK_LINE); }, 5000)) << vexoLines(second);
    EXPECT_TRUE(hasLine(vexoLines(second), startLine)) << vexoLines(second);

    // The board's line gone: the link failure ends it with status 3, and it
    // is started again on the new line once the simulator is back.
    const double linkAt = seconds();
    simServerStop(sim.get());
    EXPECT_TRUE(waitFor([&] { return props("vexo-charge.service")["MainPID"] != second; }, 10000));
    ASSERT_NO_FATAL_FAILURE(startBoard());
    const std::string third = waitLocked({first, second}, 20000);
    const double relinkS = seconds() - linkAt;
    ASSERT_NE(third, "") << unitLines("vexo-charge.service");
    EXPECT_EQ(props("vexo-charge.service")["NRestarts"], "2");
    units = unitLines("vexo-charge.service");
    EXPECT_TRUE(hasLine(units, "vexo-charge.service: Main process exited, code=exited, status=3/NOTIMPLEMENTED"))
        << units;
    EXPECT_TRUE(hasLine(vexoLines(second), "Failed to communicate with AVR")) << vexoLines(second);
    EXPECT_TRUE(waitFor([&] { return hasLineMatching(vexoLines(third), LOCK_LINE); }, 5000)) << vexoLines(third);

    // Line power lost: 2 s later the hardened unit's "shutdown -h now"
    // halts the container, the supervisor having been checked to run under
    // the container's own PID 1; the machine's shutdown is never reached.
    expectUnderContainerSystemd(third);
    const double lostAt = seconds();
    const double simAtLoss = simServerNow(sim.get());
    const double wallAtLoss = wallSeconds();
    simSetLinePower(sim.get(), false);
    EXPECT_EQ(containerWait(&c, 20000), 0) << readFile(box.log);
    const double haltS = seconds() - lostAt;
    EXPECT_NE(readFile(box.log).find("Container " + box.machine + " has been shut down."), std::string::npos)
        << readFile(box.log);
    r = runProgram(
        {"journalctl", "--no-pager", "-o", "cat", "-D", root + "/var/log/journal", "-t", "vexo", "_PID=" + third});
    for (const char* line :
         {"line power lost", "shutdown in 2 s unless line power returns", "running \"shutdown -h now\"",
          "asked the privileged service on /run/vexo-shutdown to run it"})
        EXPECT_TRUE(hasLine(r.out, line)) << line << "\n" << r.out << r.err;
    // The supervisor, without root, reaps no command: the privileged
    // service runs it, started by the supervisor's byte.
    EXPECT_EQ(r.out.find("ran \"shutdown -h now\""), std::string::npos) << r.out;
    EXPECT_GT(journalTime("vexo-shutdown.service", "Starting vexo-shutdown.service"), wallAtLoss)
        << runProgram({"journalctl", "--no-pager", "-D", root + "/var/log/journal", "-u", "vexo-shutdown.service"}).out;
    // The system-shutdown hook at the end of the container's shutdown: the
    // one sleep request, for the default return delay, sent after the
    // supervisor's last cycle and after systemd had stopped it (the
    // journal's time on the simulator's clock).
    double lastCycle = -1;
    const std::vector<SimRequest> sleeps = sleepRequests(&lastCycle);
    ASSERT_EQ(sleeps.size(), 1u) << "the hook's sleep request; the console:\n" << readFile(box.log);
    EXPECT_EQ(+sleeps[0].req.alarm, 120u);
    EXPECT_GT(sleeps[0].t, lastCycle);
    const double stoppedWall = journalTime("vexo-charge.service", "Stopped");
    ASSERT_GT(stoppedWall, wallAtLoss) << "no stop of the supervisor in the journal after the power loss";
    const double stopToSleepS = sleeps[0].t - (simAtLoss + (stoppedWall - wallAtLoss));
    EXPECT_GT(stopToSleepS, 0);
    r = runProgram(
        {"journalctl", "--no-pager", "-o", "cat", "-D", root + "/var/log/journal", "-t", "vexo", "_PID=" + third});
    EXPECT_TRUE(hasLine(r.out, "power-down flag /run/vexo/power-down: timer; the board is to wake the host 120 s "
                               "after it halts"))
        << r.out;
    EXPECT_EQ(readFile(sandboxShutdownLog()), "") << "a shutdown outside the container";
    const std::string fake = sandboxShutdownLog().substr(0, sandboxShutdownLog().size() - 4);
    struct stat fakeSt {
    }, hostSt{};
    ASSERT_EQ(stat(fake.c_str(), &fakeSt), 0) << fake;
    ASSERT_EQ(stat("/usr/sbin/shutdown", &hostSt), 0);
    EXPECT_TRUE(fakeSt.st_ino == hostSt.st_ino && fakeSt.st_dev == hostSt.st_dev)
        << "outside the container, shutdown is no longer the recording fake";

    printf("[  TIMING  ] boot %.1f s, watchdog restart to lock %.1f s, link restart to lock %.1f s, "
           "power loss to halt %.1f s, the supervisor's stop to the hook's sleep request %.2f s, whole test %.1f s\n",
           booted - bootStart, watchdogS, relinkS, haltS, stopToSleepS, seconds());
    printf("[ EXPOSURE ] systemd-analyze security inside: vexo-charge.service %.1f, vexo-shutdown.service %.1f\n",
           exposure, shutdownExposure);
}

// An operator's halt, the supervisor running and line power on: the hook
// sends the board nothing. A power-down flag left in /run/vexo from before
// the supervisor started is removed as it starts.
TEST_F(ServiceUnits, HaltWithoutPowerFailureSendsNothing)
{
    if (!privateNetwork() || !privateMounts())
        CONTAINER_UNAVAILABLE("needs the test sandbox's private network and mount namespaces (run as root)");
    ASSERT_NO_FATAL_FAILURE(prepare("2"));
    if (const std::string why = containerBoot(&c, box, 30000); !why.empty())
        CONTAINER_UNAVAILABLE(why);
    ASSERT_EQ(containerCheckIsolated(c), "");
    RunResult r = containerRun(c, {"sh", "-c",
                                   "mkdir -p /run/vexo && printf 'reason=timer\\nreturn-delay=60\\ndevice=" + DEVICE +
                                       "\\n' > /run/vexo/power-down && cat /run/vexo/power-down"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "reason=timer\nreturn-delay=60\ndevice=" + DEVICE + "\n");
    r = containerRun(c, {"systemctl", "start", "vexo-charge.service"}, 20000);
    ASSERT_EQ(r.status, 0) << r.out << r.err << unitLines("vexo-charge.service");
    const std::string pid = waitLocked({}, 10000);
    ASSERT_NE(pid, "") << unitLines("vexo-charge.service");
    expectUnderContainerSystemd(pid);
    EXPECT_TRUE(hasLine(vexoLines(pid), "removed a stale power-down flag, /run/vexo/power-down")) << vexoLines(pid);
    r = containerRun(c, {"test", "-e", "/run/vexo/power-down"});
    EXPECT_EQ(r.status, 1) << "the stale flag is still there";

    r = containerRun(c, {"systemctl", "halt"}, 20000);
    EXPECT_EQ(containerWait(&c, 30000), 0) << readFile(box.log);
    EXPECT_NE(readFile(box.log).find("Container " + box.machine + " has been shut down."), std::string::npos)
        << readFile(box.log);
    ASSERT_GT(journalTime("vexo-charge.service", "Stopped"), 0) << "the supervisor was running until the halt";
    double lastCycle = -1;
    EXPECT_EQ(sleepRequests(&lastCycle).size(), 0u) << "a sleep request without a power failure";
    EXPECT_GT(lastCycle, 0);
    EXPECT_EQ(readFile(sandboxShutdownLog()), "") << "a shutdown outside the container";
}
