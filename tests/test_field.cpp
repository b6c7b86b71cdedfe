// The supervisor as a field daemon: its lines in the system log (captured on
// the sandbox's own /dev/log), the event hook, the service manager's
// notifications and the command port's access list, each for the real
// scenario that causes it.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "tests/helpers.h"
#include "tests/log_capture.h"
#include "tests/supervisor_helpers.h"
#include "tests/udp_helpers.h"

namespace {

// The facility as the captured lines carry it: LOG_DAEMON in syslog.h is 3 shifted left by 3.
constexpr int DAEMON = 3; // LOG_DAEMON >> 3
// syslog's severity numbers, LOG_CRIT to LOG_INFO in syslog.h, which LogLine.level is compared
// with.
constexpr int CRIT = 2, ERR = 3, WARNING = 4, NOTICE = 5, INFO = 6;

} // namespace

// Each test runs its own supervisor in bg. dir, sim, cfg and shutdownLog come from SupervisorTest.
class Field : public SupervisorTest {
protected:
    Background bg;
    std::string hook;

    void SetUp() override
    {
        SupervisorTest::SetUp();
        // A skipped base setup leaves no folder to write into, so no hook is made.
        if (IsSkipped())
            return;
        // Records "EVENT [DETAIL] | on-battery locked target".
        hook = dir + "/hook";
        // $* gives the event name and any detail, and the three variables give the state at that
        // event. For example, "power-lost | 1 1 200" means on battery, locked, and a target of 200
        // mA.
        std::ofstream(hook) << "#!/bin/sh\necho \"$* | $VEXO_ON_BATTERY $VEXO_LOCKED $VEXO_TARGET_MA\" >> '" << dir
                            << "/hook.log'\n";
        // Without the execute bits the supervisor would refuse the path, as a later test shows for
        // --event-cmd.
        chmod(hook.c_str(), 0755);
    }
    void TearDown() override
    {
        // The supervisor is stopped first, so no new hook starts while the hanging ones are
        // killed.
        stopProgram(&bg);
        // Hooks run in sessions of their own: end the ones that hang, by PID.
        std::istringstream pids(readFile(dir + "/hook.pids"));
        // hook.pids holds one PID per line, written by the hanging hook script. The loop stops at
        // the end or at the first word that is not a number.
        for (int pid; pids >> pid;)
            kill(pid, SIGKILL);
        SupervisorTest::TearDown();
    }
    // One entry per line of hook.log, in the order the calls appended them.
    std::vector<std::string> hookCalls()
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(dir + "/hook.log"));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Prints the system log, the hook's calls and the shutdown log when the
    // test has failed, as the scope it lives in ends.
    class StoryOnFailure {
    public:
        // Neither pointer is owned. Tests declare the LogCapture before this object, so the
        // capture is destroyed after it and can still be read here.
        StoryOnFailure(Field* test, LogCapture* log) : test_(test), log_(log) {}
        // Copying is refused so the story is printed by one object only.
        StoryOnFailure(const StoryOnFailure&) = delete;
        StoryOnFailure& operator=(const StoryOnFailure&) = delete;
        ~StoryOnFailure()
        {
            // HasFailure sees the running test's failures so far, so a passing test prints
            // nothing.
            if (!::testing::Test::HasFailure())
                return;
            std::string all;
            for (const auto& l : log_->lines())
                all += l.text + "\n";
            printf("system log:\n%shook calls:\n", all.c_str());
            for (const auto& c : test_->hookCalls())
                printf("%s\n", c.c_str());
            printf("shutdown log:\n%s", readFile(test_->shutdownLog).c_str());
        }

    private:
        Field* test_;
        LogCapture* log_;
    };
    // Waits until the supervisor says it has locked (and is near ma).
    bool waitLocked(LogCapture& log, double ma)
    {
        // find gives a line with empty text when nothing matches within 10 s. Then the board's
        // current, in µA and divided into mA, must come within 3 mA of ma inside 5 s. For ma 200,
        // 197.5 mA passes and 196 mA does not.
        return !log.find("locked at ", 10000).text.empty() &&
               waitFor([&] { return std::abs(simBoardSnapshot(sim).currentUa / 1000.0 - ma) <= 3; }, 5000);
    }
};

// Start, lock, line power lost, the countdown, line power back, cancelled.
TEST_F(Field, PowerFailureScenarioInTheLogAndTheHook)
{
    LogCapture log;
    const StoryOnFailure story(this, &log);
    ASSERT_TRUE(log.bound());
    // --shutdown 3 gives a countdown of 3 s on battery.
    bg = startVexo({"--shutdown", "3", "--event-cmd", hook, "--charge", "200"}, "out.txt");
    const LogLine first = log.find("started on ");
    // The defaults show here: on 60 s, off 60 s, commands on port 4000 from anyone.
    EXPECT_EQ(first.text, "started on " + simServerSlavePath(sim) +
                              ": target 200 mA, on 60 s, off 60 s, shutdown after 3 s on battery, commands on all "
                              "addresses port 4000 from anyone");
    EXPECT_EQ(first.facility, DAEMON);
    EXPECT_EQ(first.level, NOTICE);
    ASSERT_TRUE(waitLocked(log, 200));
    const LogLine locked = log.find("locked at PWM low time ");
    EXPECT_EQ(locked.level, INFO);
    EXPECT_NE(locked.text.find(" mA for 200 mA"), std::string::npos) << locked.text;

    simSetLinePower(sim, false);
    EXPECT_EQ(log.find("line power lost").level, WARNING);
    EXPECT_EQ(log.find("shutdown in 3 s unless line power returns").level, WARNING);
    // 1.2 s on battery is less than the 3 s, so line power returns in time.
    usleep(1200000);
    simSetLinePower(sim, true);
    EXPECT_EQ(log.find("line power back").level, NOTICE);
    EXPECT_EQ(log.find("shutdown cancelled: line power is back").level, NOTICE);
    // Five calls: started, power-lost, shutdown-pending, power-back and shutdown-cancelled.
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 5; }, 3000));
    // Hooks of the same second may start in either order.
    auto calls = hookCalls();
    std::sort(calls.begin(), calls.end());
    // The first number after the bar is 1 only while on battery. The second is 0 only for started,
    // which comes before the lock.
    EXPECT_EQ(calls,
              (std::vector<std::string>{"power-back | 0 1 200", "power-lost | 1 1 200", "shutdown-cancelled | 0 1 200",
                                        "shutdown-pending 3 | 1 1 200", "started | 0 0 200"}));
    // With 2.5 s more, 3.7 s have passed since the loss, beyond the 3 s. A countdown left running
    // would have written shutdownLog by now.
    usleep(2500000);
    EXPECT_EQ(readFile(shutdownLog), "") << "cancelled in time";
    std::string all;
    for (const auto& l : log.lines())
        all += l.text + "\n";
    EXPECT_EQ(log.count("line power"), 2u) << all << "one line per transition, never per cycle";
    EXPECT_EQ(log.count("locked"), 1u) << all;
    EXPECT_TRUE(programRunning(&bg));
}

TEST_F(Field, ShutdownIsLoggedWithItsStatusAndHooked)
{
    LogCapture log;
    // Line power never returns here, so the command runs 2 s after the loss. The 6 s find bounds
    // that wait.
    bg = startVexo({"--shutdown", "2", "--event-cmd", hook, "--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    simSetLinePower(sim, false);
    const LogLine ran = log.find("ran \"shutdown -h now\"", 6000);
    EXPECT_EQ(ran.text, "ran \"shutdown -h now\": exit status 0");
    EXPECT_EQ(ran.level, CRIT);
    // shutdownLog records the arguments the shutdown command got.
    EXPECT_NE(readFile(shutdownLog).find("-h now"), std::string::npos);
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 4; }, 3000));
    // Index 3 is the fourth call, after started, power-lost and shutdown-pending.
    EXPECT_EQ(hookCalls()[3], "shutdown | 1 1 200");
}

// A supervisor without root (VEXO_SHUTDOWN_PIPE): the command is asked of
// the privileged service through its named pipe, one byte "S" a time, and
// runs nowhere here; with nothing reading the pipe, the next try every 15 s
// says why it could not ask, and the command's status is -1.
TEST_F(Field, ShutdownAskedThroughThePrivilegedPipe)
{
    const std::string pipePath = dir + "/vexo-shutdown";
    // A FIFO that its owner may read and write and its group may write.
    ASSERT_EQ(mkfifo(pipePath.c_str(), 0620), 0) << strerror(errno);
    // Opened without blocking, so the open returns even with no writer. Holding this reader open
    // lets the supervisor's write reach the pipe.
    const int reader = open(pipePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << strerror(errno);
    // extraEnv passes VEXO_SHUTDOWN_PIPE to the supervisor started next.
    extraEnv = {"VEXO_SHUTDOWN_PIPE=" + pipePath};
    LogCapture log;
    bg = startVexo({"--shutdown", "2", "--event-cmd", hook, "--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    simSetLinePower(sim, false);
    const LogLine running = log.find("running \"shutdown -h now\"", 6000);
    EXPECT_EQ(running.text, "running \"shutdown -h now\"");
    EXPECT_EQ(running.level, CRIT);
    const LogLine asked = log.find("asked the privileged service");
    EXPECT_EQ(asked.text, "asked the privileged service on " + pipePath + " to run it");
    EXPECT_EQ(asked.level, CRIT);
    std::string got;
    // The reader does not block, so read gives -1 while the pipe is empty and the loop polls for
    // up to 3 s.
    EXPECT_TRUE(waitFor(
        [&] {
            char b[8];
            const ssize_t n = read(reader, b, sizeof b);
            if (n > 0)
                got.append(b, static_cast<size_t>(n));
            return !got.empty();
        },
        3000));
    EXPECT_EQ(got, "S");
    // Closing the only reader leaves nobody reading the pipe, which the next try must report.
    close(reader);
    // Asking through the pipe starts no child, so the first try leaves no "ran" line.
    EXPECT_EQ(log.count("ran \"shutdown -h now\""), 0u) << "nothing to reap";

    // The retry comes within 15 s of the first try, hence the 20 s wait. Its failure gives the
    // command exit status -1.
    const LogLine refused = log.find("could not ask the privileged service", 20000);
    EXPECT_EQ(refused.text, "could not ask the privileged service on " + pipePath + ": No such device or address");
    EXPECT_EQ(refused.level, CRIT);
    const LogLine ran = log.find("ran \"shutdown -h now\"");
    EXPECT_EQ(ran.text, "ran \"shutdown -h now\": exit status -1");
    // One running line for each of the two tries.
    EXPECT_EQ(log.count("running \"shutdown -h now\""), 2u);
    EXPECT_EQ(readFile(shutdownLog), "") << "the command ran here";
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 4; }, 3000));
    EXPECT_EQ(hookCalls()[3], "shutdown | 1 1 200");
    EXPECT_TRUE(programRunning(&bg));
}

TEST_F(Field, NoiseSpellAndLinkFailureAreLogged)
{
    LogCapture log;
    bg = startVexo({"--event-cmd", hook, "--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    simSetGarbage(sim, true);
    // While the garbage is on, no good packet arrives, and the supervisor warns after 2 s and says
    // at NOTICE when packets are good again.
    EXPECT_EQ(log.find("no good packet from the board for 2 s: waiting").level, WARNING);
    simSetGarbage(sim, false);
    EXPECT_EQ(log.find("good packets from the board again").level, NOTICE);
    // 5 s of silence ends the supervisor with an ERR line, exit status 3 and a link-failed hook
    // whose detail is the message.
    simInjectSilence(sim, 5000);
    const LogLine failed = log.find("Failed to");
    EXPECT_EQ(failed.text, "Failed to communicate with AVR");
    EXPECT_EQ(failed.level, ERR);
    ASSERT_TRUE(waitFor([&] { return !programRunning(&bg); }, 3000));
    EXPECT_EQ(bg.status, 3);
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 2; }, 3000));
    EXPECT_EQ(hookCalls().back(), "link-failed Failed to communicate with AVR | 0 1 200");
}

TEST_F(Field, CommandsAreLoggedWithTheirSender)
{
    LogCapture log;
    bg = startVexo({"--charge", "200"}, "out.txt");
    // Six board requests show the supervisor is up and talking to the board before commands
    // arrive.
    ASSERT_TRUE(waitRequests(6, 5000));
    int port = 0;
    // port receives the port the system picked, which command 1 names as the telemetry target.
    const int peer = loopbackSocket(0, &port);
    // Each command is a row of int32 words, and the first word chooses it. 1 with a port starts
    // telemetry to the sender, 2 stops it, 3 sets a continuous target in mA, and 4 sets a target
    // with on and off seconds.
    const std::int32_t start[2] = {1, port}, stop[1] = {2}, current[2] = {3, 250}, cycle[4] = {4, 200, 30, 10};
    sendTo(peer, 4000, start, sizeof start);
    EXPECT_EQ(log.find("telemetry to ").text, "telemetry to 127.0.0.1 port " + std::to_string(port));
    sendTo(peer, 4000, current, sizeof current);
    EXPECT_EQ(log.find("target 200 -> 250").text, "target 200 -> 250 mA, continuous, set by 127.0.0.1");
    sendTo(peer, 4000, cycle, sizeof cycle);
    // The old values on 1 s and off 0 s are those the continuous target of command 3 left.
    EXPECT_EQ(log.find("target 250 -> 200").text,
              "target 250 -> 200 mA, on 1 -> 30 s, off 0 -> 10 s, set by 127.0.0.1");
    sendTo(peer, 4000, stop, sizeof stop);
    EXPECT_EQ(log.find("telemetry to 127.0.0.1 port " + std::to_string(port) + " stopped").text,
              "telemetry to 127.0.0.1 port " + std::to_string(port) + " stopped by 127.0.0.1");
    close(peer);
}

// Command 1 with a port beyond 16 bits: the line names the port the
// datagrams really go to (a supervisor of its own: the first command 1 is
// logged at once, later ones are counted).
TEST_F(Field, TelemetryLineNamesThePortTheDatagramsGoTo)
{
    LogCapture log;
    bg = startVexo({"--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitRequests(6, 5000));
    const int peer = loopbackSocket(0);
    const std::int32_t stop[1] = {2};
    // 70000 - 65536 = 4464, the port 70000 becomes when cut to 16 bits. A socket bound there
    // catches the telemetry.
    const int wrapped = loopbackSocket(70000 - 65536);
    const std::int32_t far[2] = {1, 70000};
    sendTo(peer, 4000, far, sizeof far);
    EXPECT_EQ(log.find("telemetry to 127.0.0.1 port 4464").text, "telemetry to 127.0.0.1 port 4464");
    // A datagram the size of vexoInfo arriving there within 3 s shows the logged port is the real
    // one.
    EXPECT_EQ(receiveOne(wrapped, 3000).size(), sizeof(vexoInfo)) << "the telemetry arrives there";
    sendTo(peer, 4000, stop, sizeof stop);
    EXPECT_EQ(log.find("telemetry to 127.0.0.1 port 4464 stopped").text,
              "telemetry to 127.0.0.1 port 4464 stopped by 127.0.0.1");
    EXPECT_EQ(log.count("telemetry to 127.0.0.1 port 70000"), 0u);
    close(wrapped);
    close(peer);
}

// Hooks that fail and hang never hold the supervisor up; the fifth hanging
// one is skipped and said so.
TEST_F(Field, HooksThatFailOrHangDelayNothing)
{
    {
        // This capture and its supervisor end at the closing brace, before the second capture
        // opens, so the second log holds only the hanging run's lines.
        LogCapture log;
        const std::string failing = dir + "/failing";
        std::ofstream(failing) << "#!/bin/sh\nexit 3\n";
        chmod(failing.c_str(), 0755);
        bg = startVexo({"--event-cmd", failing, "--charge", "200"}, "out.txt");
        EXPECT_EQ(log.find("event hook for started exited with status 3").level, WARNING);
        stopProgram(&bg);
    }
    LogCapture log;
    const std::string hanging = dir + "/hanging";
    // exec keeps the PID that echo $$ wrote, so TearDown's kill reaches the sleep that hangs.
    std::ofstream(hanging) << "#!/bin/sh\necho $$ >> '" << dir << "/hook.pids'\nexec sleep 1000\n";
    chmod(hanging.c_str(), 0755);
    bg = startVexo({"--event-cmd", hanging, "--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    for (int i = 0; i < 4; i++) { // started + 4 power events: five hooks, four places
        // Even i loses line power and odd i brings it back, each 1.1 s apart. The hooks of started
        // and the first three events never end, so the fourth event, power-back, finds four
        // running.
        simSetLinePower(sim, i % 2 == 1);
        usleep(1100000);
    }
    EXPECT_EQ(log.find("event hook skipped for ").text, "event hook skipped for power-back: 4 hooks still running");
    // 20 more board requests within 3 s show the loop does not wait on the hooks.
    const size_t n = requests().size();
    EXPECT_TRUE(waitRequests(n + 20, 3000)) << "cycles go on";
    EXPECT_TRUE(programRunning(&bg));
}

TEST_F(Field, AccessListRefusesOtherPeersAndSaysSoOnceAMinute)
{
    LogCapture log;
    bg = startVexo({"--allow", "127.0.0.1,10.0.0.0/8", "--charge", "200"}, "out.txt");
    EXPECT_NE(log.find("started on ").text.find("commands on all addresses port 4000 from 127.0.0.1,10.0.0.0/8"),
              std::string::npos);
    ASSERT_TRUE(waitLocked(log, 200));
    // A peer on 127.0.0.2 may neither stop the charging nor take the telemetry.
    const int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopbackAddress(0);
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(stranger, reinterpret_cast<sockaddr*>(&a), &len);
    // Command 3 with 0 mA would stop the charging, and command 1 asks for telemetry to the
    // stranger's own port. The pair is sent three times.
    const std::int32_t off[2] = {3, 0}, tele[2] = {1, ntohs(a.sin_port)};
    for (int i = 0; i < 3; i++) {
        sendTo(stranger, 4000, off, sizeof off);
        sendTo(stranger, 4000, tele, sizeof tele);
    }
    // The line counts one datagram, so it is written at the first refusal. The other five arrive
    // within the same minute and add no line.
    EXPECT_EQ(log.find("refused ").text, "refused 1 datagram from outside the access list (latest from 127.0.0.2)");
    EXPECT_EQ(log.find("refused ").level, WARNING);
    EXPECT_TRUE(receiveOne(stranger, 2000).empty()) << "no telemetry for a refused peer";
    // pwm1en still set in the latest board request means charging goes on.
    EXPECT_TRUE(VEXObit(requests().back().outputs, pwm1en)) << "still charging";
    EXPECT_EQ(log.count("refused "), 1u) << "at most one line a minute";
    close(stranger);
    // The allowed peer still steers it.
    const int friendly = loopbackSocket(0);
    sendTo(friendly, 4000, off, sizeof off);
    close(friendly);
    EXPECT_TRUE(waitFor([&] { return !VEXObit(requests().back().outputs, pwm1en); }, 2000));
}

TEST_F(Field, ListenTakesCommandsOnOneAddressOnly)
{
    LogCapture log;
    bg = startVexo({"--listen", "127.0.0.2", "--charge", "200"}, "out.txt");
    EXPECT_NE(log.find("started on ").text.find("commands on 127.0.0.2 port 4000 from anyone"), std::string::npos);
    ASSERT_TRUE(waitLocked(log, 200));
    const int peer = loopbackSocket(0);
    const std::int32_t off[2] = {3, 0};
    sendTo(peer, 4000, off, sizeof off); // to 127.0.0.1: nobody there
    // Half a second is enough for an accepted command to reach the board, yet charging is still
    // on.
    usleep(500000);
    EXPECT_TRUE(VEXObit(requests().back().outputs, pwm1en));
    sockaddr_in to = loopbackAddress(4000);
    to.sin_addr.s_addr = htonl(0x7F000002);
    sendto(peer, off, sizeof off, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(peer);
    EXPECT_TRUE(waitFor([&] { return !VEXObit(requests().back().outputs, pwm1en); }, 2000));
}

TEST_F(Field, BadSettingsAreRefusedBeforeTheBoardIsTouched)
{
    // The board runs so that the final checks can show no run ever wrote to it.
    startSim();
    // Each row holds one bad setting and the exact message. Every run must end with status 2 and
    // an empty standard output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> rows{
        {{"--listen", "localhost"}, "vexo: --listen needs an IPv4 address (a.b.c.d), not 'localhost'\n"},
        {{"--listen", "192.0.2.7"}, "vexo: --listen 192.0.2.7: Cannot assign requested address\n"},
        {{"--allow", "10.0.0.0/33"},
         "vexo: --allow needs IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), comma-separated, at most 16, not "
         "'10.0.0.0/33'\n"},
        {{"--allow", "127.0.0.1,"},
         "vexo: --allow needs IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), comma-separated, at most 16, not "
         "'127.0.0.1,'\n"},
        {{"--event-cmd", dir + "/none"}, "vexo: --event-cmd " + dir + "/none: No such file or directory\n"},
        {{"--event-cmd", dir}, "vexo: --event-cmd " + dir + ": not an executable file\n"},
        {{"--allow", "1.2.3.4/+8"},
         "vexo: --allow needs IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), comma-separated, at most 16, not "
         "'1.2.3.4/+8'\n"},
        {{"--allow", "127.0.0.1/08"},
         "vexo: --allow needs IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), comma-separated, at most 16, not "
         "'127.0.0.1/08'\n"},
        {{"--listen", "224.0.0.1"}, "vexo: --listen 224.0.0.1: a multicast address, not an address of this host\n"},
        {{"--listen", "255.255.255.255"},
         "vexo: --listen 255.255.255.255: a broadcast address, not an address of this host\n"},
        {{"--shutdown-volts", "3,3"},
         "vexo: --shutdown-volts needs volts from 0 (off) to 5.38, a plain decimal "
         "number such as 3.3, not '3,3'\n"},
        {{"--shut", "30"}, "vexo: --shut is ambiguous: write --shutdown or --shutdown-volts in full\n"},
    };
    for (const auto& [args, message] : rows) {
        std::vector<std::string> all = args;
        // --charge 200 goes last, so each setting sits before --charge and only its value is
        // wrong.
        all.insert(all.end(), {"--charge", "200"});
        const RunResult r = vexo(all);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
    // Good values in the wrong place: after --charge nothing is carried out.
    const std::vector<std::pair<std::vector<std::string>, std::string>> late{
        {{"--charge", "250", "--allow", "127.0.0.9"}, "vexo: --allow 127.0.0.9: must come before --charge\n"},
        {{"--on", "5", "--charge", "250", "--listen", "127.0.0.1"},
         "vexo: --listen 127.0.0.1: must come before --charge\n"},
        {{"--charge=250", "--event-cmd=" + hook}, "vexo: --event-cmd " + hook + ": must come before --charge\n"},
        {{"--charge", "250", "--shutdown-volts", "3.3"}, "vexo: --shutdown-volts 3.3: must come before --charge\n"},
    };
    for (const auto& [args, message] : late) {
        const RunResult r = vexo(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
    // Across all sixteen runs, no byte reached the board and it counted no request.
    EXPECT_EQ(simHostBytes(sim), 0) << "nothing reached the board";
    EXPECT_EQ(simRequestsTotal(sim), 0);
}

// The supervisor settings (--on, --off, --shutdown, --log) after --charge are ignored, and the supervisor
// says which, on standard error before it detaches and in the log.
TEST_F(Field, SettingsIgnoredAfterChargeAreSaid)
{
    LogCapture log;
    // --on 30 comes before --charge and counts, and the other three come after it. --off=5 is
    // written back as "--off 5".
    bg = startVexo({"--on", "30", "--charge", "200", "--shutdown", "300", "--log", "10.0.0.5", "--off=5"}, "out.txt");
    const LogLine ignored = log.find("ignored after --charge");
    EXPECT_EQ(ignored.text, "ignored after --charge (give them before it): --shutdown 300 --log 10.0.0.5 --off 5");
    EXPECT_EQ(ignored.level, WARNING);
    // So on is 30 s, off keeps its 60 s default, and shutdown is off.
    EXPECT_EQ(log.find("started on ").text, "started on " + simServerSlavePath(sim) +
                                                ": target 200 mA, on 30 s, off 60 s, shutdown off, commands on all "
                                                "addresses port 4000 from anyone");
    // out.txt holds what the supervisor wrote to standard error.
    EXPECT_EQ(readFile(dir + "/out.txt"),
              "vexo: ignored after --charge (give them before it): --shutdown 300 --log 10.0.0.5 --off 5\n");
    EXPECT_EQ(log.count("ignored after --charge"), 1u);
    EXPECT_TRUE(programRunning(&bg));
}

// The service manager's protocol on a socket of the test's own (an abstract name).
TEST_F(Field, ReadyStatusAndWatchdogForTheServiceManager)
{
    const std::string name = "vexo-test-notify-" + std::to_string(getpid());
    // A datagram socket in the abstract namespace. sun_path[0] stays 0 from a{} and the name
    // follows it. The length counts the family, that zero byte and the name, with no terminating
    // NUL.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), static_cast<socklen_t>(sizeof(sa_family_t) + 1 + name.size())),
              0);
    // The "@" in NOTIFY_SOCKET stands for the leading zero byte. A WATCHDOG_USEC of 400000 asks
    // for keep-alives within 0.4 s.
    setenv("NOTIFY_SOCKET", ("@" + name).c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);
    bg = startVexo({"--charge", "200"}, "out.txt");
    // Unset at once, after the supervisor started with them, so later starts do not see them.
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    std::vector<std::string> got;
    waitFor(
        [&] {
            char buf[512];
            // Each poll drains every queued datagram, until twelve are in or 5 s have passed.
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
                got.emplace_back(buf, static_cast<size_t>(n));
            return got.size() >= 12;
        },
        5000);
    close(fd);
    ASSERT_FALSE(got.empty());
    // got.size() means "not found". ready and status become the index of the first READY=1 and of
    // the first status line, and each WATCHDOG=1 is counted.
    size_t ready = got.size(), status = got.size(), watchdogs = 0;
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] == "READY=1" && ready == got.size())
            ready = i;
        if (got[i].rfind("STATUS=target 200 mA, ", 0) == 0 && status == got.size())
            status = i;
        watchdogs += got[i] == "WATCHDOG=1";
    }
    EXPECT_LT(ready, got.size()) << "READY=1";
    EXPECT_LT(status, got.size()) << "a status line";
    EXPECT_GE(watchdogs, 3u);
}

// A new target over UDP restarts the search: the lock is lost and regained.
TEST_F(Field, LockLostAndRegainedForANewTarget)
{
    LogCapture log;
    bg = startVexo({"--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    const int peer = loopbackSocket(0);
    const std::int32_t current[2] = {3, 250};
    // A new target of 250 mA must first lose the lock at NOTICE, then regain it at INFO.
    sendTo(peer, 4000, current, sizeof current);
    close(peer);
    const LogLine lost = log.find("lock lost at PWM low time ");
    EXPECT_EQ(lost.level, NOTICE);
    EXPECT_NE(lost.text.find(" mA: searching for 250 mA"), std::string::npos) << lost.text;
    const LogLine again = log.find("locked again at PWM low time ");
    EXPECT_EQ(again.level, INFO);
    EXPECT_NE(again.text.find(" mA for 250 mA"), std::string::npos) << again.text;
}

// The low-battery shutdown, as the field meets it: a dip shorter than 5 s and
// line power back within the 5 s shut nothing down; then a battery that goes
// flat long before the timer's 300 s shuts the host down 5 s after it went
// below the threshold, logged, hooked and in the status.
TEST_F(Field, LowBatteryShutsDownBeforeTheTimer)
{
    LogCapture log;
    const StoryOnFailure story(this, &log);
    // The name includes the PID, so runs side by side do not clash.
    NotifyCapture notify("@vexo-test-notify-" + std::to_string(getpid()));
    ASSERT_TRUE(notify.bound());
    setenv("NOTIFY_SOCKET", notify.name().c_str(), 1);
    bg =
        startVexo({"--shutdown", "300", "--shutdown-volts", "3.60", "--event-cmd", hook, "--charge", "200"}, "out.txt");
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(log.find("started on ").text,
              "started on " + simServerSlavePath(sim) +
                  ": target 200 mA, on 60 s, off 60 s, shutdown after 300 s on battery or after 5 s on battery below "
                  "3.60 V, commands on all addresses port 4000 from anyone");
    // Standard output also states both rules.
    EXPECT_EQ(readFile(dir + "/out.txt"), "Automatic shutdown 300 seconds after power failure\n"
                                          "Automatic shutdown after 5 seconds on battery below 3.60 V\n");
    ASSERT_TRUE(waitLocked(log, 200));
    // Waits, reading the log and the notifications meanwhile, as their readers do.
    const auto pause = [&](int ms) {
        waitFor(
            [&] {
                log.lines();
                notify.messages();
                return false;
            },
            ms);
    };

    // A dip of 3 s below the threshold on battery.
    simSetLinePower(sim, false);
    ASSERT_FALSE(log.find("line power lost").text.empty());
    simSetBatteryVolts(sim, 3.55);
    pause(3000);
    simSetBatteryVolts(sim, 3.70);
    pause(1500);
    // Below again, and line power back after 3 s.
    simSetBatteryVolts(sim, 3.55);
    pause(3000);
    simSetLinePower(sim, true);
    ASSERT_FALSE(log.find("line power back").text.empty());
    pause(1500);
    EXPECT_EQ(log.count("battery low"), 0u);
    EXPECT_EQ(readFile(shutdownLog), "");

    // A battery that loses 40 mV a second: below 3.60 V after 2.5 s.
    simSetBatteryVolts(sim, 3.70);
    simSetDischarge(sim, 40);
    simSetLinePower(sim, false);
    const auto lost = std::chrono::steady_clock::now();
    const LogLine low = log.find("battery low: ", 15000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lost).count();
    ASSERT_FALSE(low.text.empty());
    EXPECT_EQ(low.level, CRIT);
    // "battery low: " is 13 characters, so the voltage is the next four.
    const std::string volts = low.text.substr(13, 4); // "battery low: 3.38 V, ..."
    EXPECT_EQ(low.text, "battery low: " + volts + " V, below 3.60 V for 5 s on battery: shutting down now");
    EXPECT_LT(std::stod(volts), 3.60);
    EXPECT_GT(std::stod(volts), 3.30);
    EXPECT_GE(seconds, 6.5) << "2.5 s to the threshold, then 5 s in a row below it";
    EXPECT_LT(seconds, 12.0);
    const LogLine ran = log.find("ran \"shutdown -h now\"");
    EXPECT_EQ(ran.text, "ran \"shutdown -h now\": exit status 0");
    EXPECT_EQ(ran.level, CRIT);
    ASSERT_TRUE(waitFor([&] { return readFile(shutdownLog).find("-h now") != std::string::npos; }, 3000));
    const std::string shutdowns = readFile(shutdownLog);
    // One newline means the shutdown command ran once.
    EXPECT_EQ(std::count(shutdowns.begin(), shutdowns.end(), '\n'), 1) << "once so far" << shutdowns;
    ASSERT_TRUE(waitFor(
        [&] {
            // The status sent to the service manager carries the same voltage as the log.
            for (const auto& m : notify.messages())
                if (m.find(", battery low at " + volts + " V: shutting down") != std::string::npos)
                    return true;
            return false;
        },
        3000))
        << "in STATUS=";
    // Nine calls in all: started; power-lost and shutdown-pending 300 for each of the two losses;
    // power-back and shutdown-cancelled from the first loss; low-battery with its voltage and
    // shutdown from the second.
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 9; }, 3000));
    // Hooks of the same second may start in either order.
    auto calls = hookCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"low-battery " + volts + " | 1 1 200", "power-back | 0 1 200",
                                               "power-lost | 1 1 200", "power-lost | 1 1 200", "shutdown | 1 1 200",
                                               "shutdown-cancelled | 0 1 200", "shutdown-pending 300 | 1 1 200",
                                               "shutdown-pending 300 | 1 1 200", "started | 0 0 200"}));
    // Line power back: the shutdown no longer holds.
    simSetLinePower(sim, true);
    ASSERT_FALSE(log.find("line power back").text.empty());
    const size_t seen = notify.messages().size();
    // Three new notifications must follow line power's return, and the latest must name line power
    // and no longer battery low.
    ASSERT_TRUE(waitFor([&] { return notify.messages().size() >= seen + 3; }, 3000));
    const std::string last = notify.messages().back();
    EXPECT_NE(last.find(", line power"), std::string::npos) << last;
    EXPECT_EQ(last.find("battery low"), std::string::npos) << last;
    EXPECT_EQ(log.count("battery low"), 1u);
}

// The timer first: its shutdown runs, and the threshold not yet reached adds nothing.
TEST_F(Field, TimerShutsDownBeforeTheLowBattery)
{
    LogCapture log;
    // Set in cfg before startVexo, so the board starts with this discharge rate.
    cfg.board.dischargeMvS = 20; // 3.70 V to 3.50 V in 10 s
    // The timer is 2 s and the threshold 3.5 V.
    bg = startVexo({"--shutdown", "2", "--shutdown-volts", "3.5", "--event-cmd", hook, "--charge", "200"}, "out.txt");
    ASSERT_TRUE(waitLocked(log, 200));
    simSetBatteryVolts(sim, 3.70);
    simSetLinePower(sim, false);
    EXPECT_EQ(log.find("ran \"shutdown -h now\"", 6000).text, "ran \"shutdown -h now\": exit status 0");
    // After the timer's shutdown, 3 s more still falls short of the 10 s the battery needs to
    // reach 3.5 V, so no battery-low line may appear.
    usleep(3000000);
    EXPECT_EQ(log.count("battery low"), 0u);
    const std::string shutdowns = readFile(shutdownLog);
    // The command ran once, for the timer.
    EXPECT_EQ(std::count(shutdowns.begin(), shutdowns.end(), '\n'), 1) << shutdowns;
    ASSERT_TRUE(waitFor([&] { return hookCalls().size() >= 4; }, 3000));
    auto calls = hookCalls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"power-lost | 1 1 200", "shutdown | 1 1 200",
                                               "shutdown-pending 2 | 1 1 200", "started | 0 0 200"}));
}
