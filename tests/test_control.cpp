// One-shot commands through the running supervisor's control socket: the
// real vexo --charge against the simulated board, and one-shot vexo runs
// (some as other users) that find the device held and go through it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/supervisor_helpers.h"
#include "avr/vexo_control.h"

namespace {

// Largest gap in seconds between consecutive requests the board received.
double longestGap(const std::vector<SimRequest>& reqs)
{
    double gap = 0;
    for (size_t i = 1; i < reqs.size(); i++)
        gap = std::max(gap, reqs[i].t - reqs[i - 1].t);
    return gap;
}

// A raw client of the control socket.
int connectTo(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A board's device under another name in the sandbox's /dev: a file with
// the device bound over it (a link would resolve to the device's own name).
struct BoundDevice {
    std::string path;
    bool ok;
    BoundDevice(const std::string& device, const std::string& at) : path(at)
    {
        const int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ok = fd >= 0 && close(fd) == 0 && mount(device.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BoundDevice()
    {
        umount2(path.c_str(), MNT_DETACH);
        unlink(path.c_str());
    }
};

// A listening socket bound at path (closed, it is a socket nobody answers on).
int listenAt(const std::string& path)
{
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The socket's path for the device (default directory), "" when it has none.
std::string controlPath(const std::string& device)
{
    char path[VEXO_CONTROL_PATH_MAX];
    return VEXOcontrolPath(device.c_str(), path, sizeof path) ? path : "";
}

constexpr const char* STEER = "vexo: steer it with \"vexo-mon HOST set-current MA\" (or set-cycle MA ON OFF), or "
                              "stop it first (systemctl stop vexo-charge, or kill ";

} // namespace

class Control : public SupervisorTest {
protected:
    Background bg;

    void TearDown() override
    {
        stopProgram(&bg);
        SupervisorTest::TearDown();
    }
    std::string device() { return simServerSlavePath(sim); }
    // The socket of the fixture's board: dir/dev-pts-N.sock.
    std::string socketPath()
    {
        char real[PATH_MAX];
        EXPECT_NE(realpath(device().c_str(), real), nullptr);
        std::string name = real + 1;
        for (char& c : name)
            if (c == '/')
                c = '-';
        return dir + "/" + name + ".sock";
    }
    std::vector<std::string> oneShotEnv() { return {"VEXO_DEVICE=" + device(), "VEXO_CONTROL_DIR=" + dir}; }
    RunResult oneShot(const std::vector<std::string>& args, int timeoutMs = 10000)
    {
        return oneShotOn(device(), args, timeoutMs);
    }
    RunResult oneShotOn(const std::string& dev, const std::vector<std::string>& args, int timeoutMs = 10000)
    {
        std::vector<std::string> argv{programPath("vexo")};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, {"VEXO_DEVICE=" + dev, "VEXO_CONTROL_DIR=" + dir}, timeoutMs);
    }
    // The one-shot as user uid, group gid, the supplementary groups given (none by default).
    RunResult oneShotAs(uid_t uid, gid_t gid, const std::vector<std::string>& args,
                        const std::vector<gid_t>& groups = {})
    {
        std::vector<std::string> argv{programPath("vexo")};
        argv.insert(argv.end(), args.begin(), args.end());
        const ExecPlan plan = execPlan(argv, oneShotEnv());
        return runInChild([&]() -> int {
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
                return 99;
            execPlanned(plan);
        });
    }
    // Starts the supervisor (as root, in group gid) and waits until it holds
    // ma with its socket up.
    void startLocked(int ma = 200, gid_t gid = 0)
    {
        ASSERT_EQ(setegid(gid), 0);
        bg = startVexo({"--charge", std::to_string(ma)}, "out.txt");
        ASSERT_EQ(setegid(0), 0);
        ASSERT_TRUE(waitFor([&] { return std::fabs(simBoardSnapshot(sim).currentUa / 1000.0 - ma) <= 3; }, 10000));
        struct stat st {};
        ASSERT_TRUE(waitFor([&] { return stat(socketPath().c_str(), &st) == 0; }, 2000)) << socketPath();
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0660u);
    }
    void expectRefused(const RunResult& r, const std::string& first)
    {
        EXPECT_EQ(r.status, VEXO_EXIT_SUPERVISED) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, first + "\n" + STEER + std::to_string(bg.pid) + ")\n");
    }
};

// The report, EEPROM, the outputs it leaves alone and those it refuses, in
// the same texts as a one-shot on a free board.
TEST_F(Control, OneShotsGoThroughTheSupervisor)
{
    startLocked();
    simPinReadings(sim, 0x1234, 0x0567, 0xB00B, 32333, 0x0C87); // 199980 uA: inside the dead band
    usleep(300000); // a cycle or two on these: the low time holds from now on

    const RunResult r = oneShot({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto rep = lines(r.out);
    ASSERT_EQ(rep.size(), 15u) << r.out;
    EXPECT_EQ(rep[0], "Supply Voltage ADC    = 1234");
    EXPECT_EQ(rep[1], "Regulated Voltage ADC = 0567");
    EXPECT_EQ(rep[2], "Battery Voltage       = 3.71V (B00B)");
    EXPECT_EQ(rep[3], "Battery Current       = 199980uA");
    EXPECT_EQ(rep[6], "TEMP   = 77.0F");
    // What the supervisor set, as the board holds it.
    const SimBoard b = simBoardSnapshot(sim);
    char pwm[64];
    snprintf(pwm, sizeof pwm, "PWM LO = %04X", b.pwm_lo);
    EXPECT_EQ(rep[4], pwm);
    EXPECT_EQ(rep[5], "PWM T  = 01F4");
    EXPECT_EQ(rep[7], "PWM 1 EN  = ON");
    EXPECT_EQ(rep[8], "PWM 2 EN  = ON");
    EXPECT_EQ(rep[10], "OPAMP EN  = ON");
    EXPECT_TRUE(rep[12] == "LED       = ON" || rep[12] == "LED       = OFF") << rep[12];
    EXPECT_EQ(rep[14], "Running on LINE VOLTAGE");

    // A record received after the request: new readings show at once.
    simPinReadings(sim, 0x4321, 0x0567, 0xB00B, 32333, 0x0C87);
    EXPECT_EQ(lines(oneShot({}).out).at(0), "Supply Voltage ADC    = 4321");

    // EEPROM: written, read back, the board's memory holds it.
    const RunResult w = oneShot({"--eeval", "165", "--eew", "16"});
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.out.substr(0, 34), "Writing A5 to 10\nEE WR A5 -> [10]\n");
    EXPECT_EQ(lines(w.out).size(), 17u) << "then the report, as without a supervisor";
    EXPECT_EQ(simBoardSnapshot(sim).eeprom[16], 0xA5);
    const RunResult rd = oneShot({"--eer", "16", "--eew", "17"});
    EXPECT_EQ(rd.status, 0);
    EXPECT_EQ(rd.out.substr(0, 40), "10:A5\nWriting A5 to 11\nEE WR A5 -> [11]\n");
    EXPECT_EQ(simBoardSnapshot(sim).eeprom[17], 0xA5);

    // A board whose EEPROM never answers fails the one-shot as on a free
    // board, and ends nothing of the supervisor's.
    simSetEepromDead(sim, true);
    const RunResult dead = oneShot({"--eer", "1"});
    EXPECT_EQ(dead.status, 3);
    EXPECT_EQ(dead.out, "Failed to change AVR state\n");
    const RunResult deadW = oneShot({"--eeval", "1", "--eew", "2"});
    EXPECT_EQ(deadW.status, 3);
    EXPECT_EQ(deadW.out, "Writing 01 to 02\nEE WR 01 -> [02]\nFailed to change AVR state\n");
    simSetEepromDead(sim, false);
    EXPECT_TRUE(programRunning(&bg)) << "the supervisor goes on";
    EXPECT_EQ(oneShot({"--eer", "16"}).out.substr(0, 6), "10:A5\n");

    // Offset and buck are the operator's: set, confirmed, and kept.
    const RunResult ch = oneShot({"--offset", "0", "--buck", "1"});
    EXPECT_EQ(ch.status, 0) << ch.err;
    EXPECT_EQ(ch.out, "Offset: off\nBuck: on\n");
    usleep(1000000);
    word out = simBoardSnapshot(sim).outputs;
    EXPECT_TRUE(VEXObit(out, offsetOff)) << out;
    EXPECT_FALSE(VEXObit(out, buckOff)) << out;

    // What the supervisor steers is refused, and nothing reaches the board.
    long seen = simRequestsTotal(sim);
    for (const char* opt : {"pwm1", "pwm2", "opamp", "led", "pwmlo", "pwmt", "sleep"})
        expectRefused(oneShot({"--" + std::string(opt), "0"}),
                      "vexo: --" + std::string(opt) + " refused: the charging supervisor (PID " +
                          std::to_string(bg.pid) + ") runs " + device() + " and sets that itself");
    expectRefused(oneShot({"--offset", "1", "--pwm1", "0"}), "vexo: --pwm1 refused: the charging supervisor (PID " +
                                                                 std::to_string(bg.pid) + ") runs " + device() +
                                                                 " and sets that itself");
    expectRefused(oneShot({"--on", "5", "--charge", "100"}), "vexo: --charge refused: the charging supervisor (PID " +
                                                                 std::to_string(bg.pid) + ") already runs " + device());
    for (const auto& q : simRequestsSince(sim, &seen)) {
        ASSERT_TRUE(q.valid);
        EXPECT_TRUE(VEXObit(q.req.outputs, pwm1en | pwm2en | opamp | offsetOff)) << +q.req.outputs;
        EXPECT_FALSE(VEXObit(q.req.outputs, buckOff)) << "--offset 1 was refused with the rest";
        EXPECT_EQ(+q.req.pwm_t, 500);
        EXPECT_EQ(+q.req.alarm, 0u);
        EXPECT_GT(+q.req.pwm_lo, 0) << "never --pwmlo 0";
    }
    EXPECT_TRUE(programRunning(&bg));

    // The same commands on the free board print the same.
    stopProgram(&bg);
    EXPECT_EQ(oneShot({"--eeval", "165", "--eew", "16"}).out.substr(0, 34), w.out.substr(0, 34));
    EXPECT_EQ(oneShot({"--eer", "16", "--eew", "17"}).out.substr(0, 40), rd.out.substr(0, 40));
    EXPECT_EQ(oneShot({"--offset", "0", "--buck", "1"}).out, ch.out);
}

// 20 one-shots in a row: each answered, the supervisor stays locked and
// keeps cycling; then a board that sends no good record: the one-shot's
// link failure, and the supervisor carries on once the line is good.
TEST_F(Control, ManyOneShotsAndALineWithoutRecords)
{
    startLocked();
    simClearRequests(sim);
    for (int i = 0; i < 20; i++) {
        const RunResult r = oneShot(i % 4 == 3 ? std::vector<std::string>{"--eer", "3"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << i << r.err;
        EXPECT_EQ(lines(r.out).size(), i % 4 == 3 ? 16u : 15u) << r.out;
        EXPECT_LE(std::fabs(simBoardSnapshot(sim).currentUa / 1000.0 - 200), 3) << i;
    }
    const auto reqs = simRequests(sim);
    EXPECT_LT(longestGap(reqs), 2.0) << "the cycle never stalls";
    word lo = 0xFFFF, hi = 0;
    for (const auto& q : reqs) {
        const word pwmLo = q.req.pwm_lo; // a copy: the record is packed
        lo = std::min(lo, pwmLo);
        hi = std::max(hi, pwmLo);
    }
    EXPECT_LE(hi - lo, 4) << "held, no new search";

    simSetGarbage(sim, true);
    usleep(300000);
    const RunResult dead = oneShot({});
    EXPECT_EQ(dead.status, 3);
    EXPECT_EQ(dead.out, "Failed to communicate with AVR\n");
    simSetGarbage(sim, false);
    ASSERT_TRUE(programRunning(&bg));
    usleep(300000);
    EXPECT_EQ(oneShot({}).status, 0);
}

// Clients that misbehave: one that never sends, one that asks and never
// reads, one that sends too much. Each is dropped; one-shots go on.
TEST_F(Control, ClientsThatStopReadingAreDropped)
{
    startLocked();
    const int idle = connectTo(socketPath());
    const int deaf = connectTo(socketPath());
    const int big = connectTo(socketPath());
    ASSERT_GE(idle, 0);
    ASSERT_GE(deaf, 0);
    ASSERT_GE(big, 0);
    VEXOcontrolRequest req{};
    req.version = VEXO_CONTROL_VERSION;
    req.op = VEXO_CTL_STATUS;
    int sent = 0;
    for (int i = 0; i < 200; i++)
        sent += send(deaf, &req, sizeof req, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof req);
    EXPECT_GT(sent, VEXO_CONTROL_REQUESTS);
    char junk[100] = {};
    EXPECT_EQ(send(big, junk, sizeof junk, MSG_NOSIGNAL), 100);
    simClearRequests(sim);

    const RunResult r = oneShot({});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out).size(), 15u);

    // The deaf client got at most its share, then the end of the connection.
    int answers = 0;
    VEXOcontrolAnswer ans{};
    ASSERT_TRUE(waitFor(
        [&] {
            ssize_t n;
            while ((n = recv(deaf, &ans, sizeof ans, MSG_DONTWAIT)) == static_cast<ssize_t>(sizeof ans))
                answers++;
            return n == 0;
        },
        5000));
    EXPECT_EQ(answers, VEXO_CONTROL_REQUESTS);
    EXPECT_EQ(recv(big, &ans, sizeof ans, MSG_DONTWAIT), 0) << "dropped at once";
    // The silent one is dropped after its idle time.
    EXPECT_TRUE(
        waitFor([&] { return recv(idle, &ans, sizeof ans, MSG_DONTWAIT) == 0; }, (VEXO_CONTROL_IDLE_S + 3) * 1000));
    close(idle);
    close(deaf);
    close(big);
    EXPECT_LT(longestGap(simRequests(sim)), 2.0);
    EXPECT_TRUE(programRunning(&bg));
    EXPECT_EQ(oneShot({"--eer", "1"}).status, 0);
}

// Users outside the supervisor's group: the socket's mode keeps them out,
// and with the mode opened up the peer check does; a member gets in.
TEST_F(Control, SocketRefusesUsersOutsideTheGroup)
{
    startLocked();
    chmod(dir.c_str(), 0755);
    chmod(device().c_str(), 0666);
    const std::string busy = "Error opening " + device() + ": Device or resource busy\n";
    const RunResult denied = oneShotAs(65534, 65534, {});
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(denied.out, "");
    EXPECT_EQ(denied.err,
              busy + "vexo: the charging supervisor holds " + device() + "; its control socket: Permission denied\n");

    chmod(socketPath().c_str(), 0666);
    const RunResult refused = oneShotAs(65534, 65534, {"--eer", "1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, busy + "vexo: the charging supervisor holds " + device() +
                               "; its control socket: this user is not in its group\n");
    chmod(socketPath().c_str(), 0660);

    const RunResult member = oneShotAs(65534, 0, {});
    EXPECT_EQ(member.status, 0) << member.err;
    EXPECT_EQ(lines(member.out).size(), 15u);

    // A device the user may not open: a member goes through the supervisor,
    // anyone else sees the plain open failure.
    chmod(device().c_str(), 0600);
    const RunResult noDevice = oneShotAs(65534, 0, {"--eer", "1"});
    EXPECT_EQ(noDevice.status, 0) << noDevice.err;
    EXPECT_EQ(noDevice.out.substr(0, 3), "01:");
    const RunResult outsider = oneShotAs(65534, 65534, {});
    EXPECT_EQ(outsider.status, 1);
    EXPECT_EQ(outsider.err, "Error opening " + device() + ": Permission denied\nvexo: the charging supervisor holds " +
                                device() + "; its control socket: Permission denied\n");
    EXPECT_TRUE(programRunning(&bg));
}

// The supervisor in group 4242, as a service with Group= runs: a member in
// 100 groups, 4242 the last of them, goes through; the same many groups
// without 4242 are refused, and so is a user the device's mode keeps out,
// each with the line that says why.
TEST_F(Control, MembersInManyGroupsAndUsersOutside)
{
    LogCapture log;
    if (VEXO_TEST_EMULATOR[0] != '\0')
        GTEST_SKIP() << "qemu-user does not hand on a peer's groups beyond the first 64 (SO_PEERGROUPS)";
    ASSERT_TRUE(log.bound());
    startLocked(200, 4242);
    chmod(dir.c_str(), 0755);
    chmod(device().c_str(), 0666);
    std::vector<gid_t> member, other;
    for (gid_t g = 4100; g < 4199; g++)
        member.push_back(g);
    other = member;
    member.push_back(4242);
    other.push_back(4199);
    const std::string why = "vexo: the charging supervisor holds " + device() + "; its control socket: ";
    for (int mode : {0666, 0600}) { // the device open to all (held), then to root only
        chmod(device().c_str(), static_cast<mode_t>(mode));
        const std::string first =
            "Error opening " + device() + (mode == 0666 ? ": Device or resource busy\n" : ": Permission denied\n");
        const int adrs = mode == 0666 ? 48 : 49;
        const RunResult w = oneShotAs(65534, 65534, {"--eeval", "119", "--eew", std::to_string(adrs)}, member);
        EXPECT_EQ(w.status, 0) << mode << w.err;
        EXPECT_EQ(w.err, "");
        EXPECT_EQ(w.out.substr(0, 34),
                  adrs == 48 ? "Writing 77 to 30\nEE WR 77 -> [30]\n" : "Writing 77 to 31\nEE WR 77 -> [31]\n");
        EXPECT_EQ(simBoardSnapshot(sim).eeprom[adrs], 0x77);

        const RunResult out = oneShotAs(65534, 65534, {"--eer", "48"}, other);
        EXPECT_EQ(out.status, 1);
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, first + why + "Permission denied\n");
        chmod(socketPath().c_str(), 0666);
        const RunResult refused = oneShotAs(65534, 65534, {"--eer", "48"}, other);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, first + why + "this user is not in its group\n");
        chmod(socketPath().c_str(), 0660);
    }
    const std::string said = log.find("control socket: refused user 65534 (PID ").text;
    EXPECT_TRUE(said.ends_with("), not in group 4242")) << said;
    EXPECT_EQ(log.count("control socket: refused user"), 1u) << "once in its time";
    EXPECT_TRUE(programRunning(&bg));
}

// A device held by something that is not a supervisor, with or without a
// socket left behind: the open fails as it always has.
TEST_F(Control, DeviceHeldByAnotherProgramFailsAsBefore)
{
    startSim();
    const int holder = open(device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const std::string busy = "Error opening " + device() + ": Device or resource busy\n";
    chmod(dir.c_str(), 0755);
    chmod(device().c_str(), 0666);
    for (bool stale : {false, true}) {
        if (stale) { // a socket nobody listens on any more, closed to other users
            const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath().c_str());
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
            close(fd);
            chmod(socketPath().c_str(), 0600);
        }
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{}, {"--pwm1", "1"}, {"--charge", "200"}}) {
            const RunResult r = oneShot(args);
            EXPECT_EQ(r.status, 1) << stale;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, busy);
        }
        // A user the socket keeps out hears of no supervisor either.
        const RunResult outsider = oneShotAs(65534, 65534, {});
        EXPECT_EQ(outsider.status, 1) << stale;
        EXPECT_EQ(outsider.out, "");
        EXPECT_EQ(outsider.err, busy);
    }
    close(holder);
    EXPECT_EQ(simRequestsTotal(sim), 0);
}

// Two boards on /dev/x-y and /dev/x/y: each supervisor has a socket of its
// own, and a one-shot reaches the board it names. A supervisor never takes
// the name of a socket on which something still answers.
TEST_F(Control, EachDeviceHasASocketOfItsOwn)
{
    startSim();
    SimHandle other(simServerNew(cfg));
    ASSERT_TRUE(simServerStart(other.get()));
    ASSERT_TRUE(mkdir("/dev/x", 0755) == 0 || errno == EEXIST);
    struct Gone {
        ~Gone() { rmdir("/dev/x"); }
    } gone; // after the devices in it
    BoundDevice dash(device(), "/dev/x-y"), slash(simServerSlavePath(other.get()), "/dev/x/y");
    ASSERT_TRUE(dash.ok && slash.ok) << strerror(errno);

    // The names, in the default directory: '/' as '-', a path's own '-' and
    // '%' as %2D and %25; no socket for a name too long or no device.
    ASSERT_EQ(getenv("VEXO_CONTROL_DIR"), nullptr);
    std::string pts = device().substr(1);
    std::replace(pts.begin(), pts.end(), '/', '-');
    EXPECT_EQ(controlPath(device()), "/run/vexo/" + pts + ".sock");
    EXPECT_EQ(controlPath("/dev/x-y"), "/run/vexo/dev-x%2Dy.sock");
    EXPECT_EQ(controlPath("/dev/x/../x/y"), "/run/vexo/dev-x-y.sock");
    const std::string odd = "/dev/x/5%-", fits = "/dev/" + std::string(29, '-'), over = "/dev/" + std::string(30, '-');
    for (const std::string& f : {odd, fits, over})
        close(open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(controlPath(odd), "/run/vexo/dev-x-5%25%2D.sock");
    EXPECT_EQ(controlPath(fits).size(), 106u);
    EXPECT_EQ(controlPath(over), "") << "109 bytes";
    EXPECT_EQ(controlPath("/dev/x/none"), "");
    for (const std::string& f : {odd, fits, over})
        unlink(f.c_str());

    // Something answers on the slash board's socket: left alone, logged.
    const std::string dashSock = dir + "/dev-x%2Dy.sock", slashSock = dir + "/dev-x-y.sock";
    LogCapture log;
    ASSERT_TRUE(log.bound());
    int live = listenAt(slashSock);
    ASSERT_GE(live, 0);
    Background second;
    struct Stop {
        Background* bg;
        ~Stop() { stopProgram(bg); }
    } stopSecond{&second}; // also when an assertion ends the test
    second = startVexoOn("/dev/x/y", {"--charge", "200"}, "second.txt");
    const LogLine said = log.find("no control socket " + slashSock);
    EXPECT_EQ(said.text, "no control socket " + slashSock + ": another process answers on it");
    EXPECT_EQ(said.level, LOG_ERR);
    const int peer = connectTo(slashSock);
    EXPECT_GE(peer, 0);
    const int took = accept4(live, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(took, 0) << "still the same listener";
    close(took);
    close(peer);
    EXPECT_TRUE(programRunning(&second));
    stopProgram(&second);
    close(live); // what is left is a socket nobody answers on

    // Both boards supervised, the stale socket replaced: both answer, and
    // each one-shot writes the EEPROM of the board it names.
    bg = startVexoOn("/dev/x-y", {"--charge", "200"}, "out.txt");
    second = startVexoOn("/dev/x/y", {"--charge", "200"}, "second.txt");
    const auto answers = [](const std::string& path) {
        const int fd = connectTo(path);
        if (fd >= 0)
            close(fd);
        return fd >= 0;
    };
    ASSERT_TRUE(waitFor([&] { return answers(dashSock) && answers(slashSock); }, 10000));
    const int before = simBoardSnapshot(other.get()).eeprom[48];
    const RunResult a = oneShotOn("/dev/x-y", {"--eeval", "119", "--eew", "48"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out.substr(0, 34), "Writing 77 to 30\nEE WR 77 -> [30]\n");
    EXPECT_EQ(simBoardSnapshot(sim).eeprom[48], 0x77);
    EXPECT_EQ(simBoardSnapshot(other.get()).eeprom[48], before);
    const RunResult b = oneShotOn("/dev/x/y", {"--eeval", "66", "--eew", "48"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out.substr(0, 34), "Writing 42 to 30\nEE WR 42 -> [30]\n");
    EXPECT_EQ(simBoardSnapshot(other.get()).eeprom[48], 0x42);
    EXPECT_EQ(simBoardSnapshot(sim).eeprom[48], 0x77);
}
