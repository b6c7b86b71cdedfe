// vexo-mon: watch the charging supervisor's telemetry and steer it over UDP.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/clock.h"
#include "clients/common/cli.h"
#include "clients/common/keys.h"
#include "lib/net.h"
#include "clients/common/lease.h"
#include "clients/common/telemetry.h"

// The three %d fields are filled by printUsage, in order: the charge range that --force lifts,
// then the supervisor's UDP port.
static const char usage[] =
    "Usage: vexo-mon [OPTIONS] HOST                 print telemetry from the supervisor on HOST\n"
    "       vexo-mon [OPTIONS] HOST set-current MA  charge continuously at MA milliamperes\n"
    "       vexo-mon [OPTIONS] HOST set-cycle MA ON OFF\n"
    "                                               charge at MA for ON s, pause OFF s, repeat\n"
    "       vexo-mon [OPTIONS] HOST stop-telemetry  stop the telemetry stream\n"
    "Options:\n"
    "  --port P      receive telemetry on local UDP port P (default: one the system picks)\n"
    "  --csv         one CSV row per datagram, after a header\n"
    "  --json        one JSON object per datagram\n"
    "  --estimate    with --csv: the battery estimate's columns charge and runtime_s\n"
    "  --count N     stop after N datagrams\n"
    "  --seconds S   stop after S seconds\n"
    "  --force       send currents outside %d to %d mA\n"
    "  --key FILE    sign what is sent and take only what comes signed, with the\n"
    "                32-byte key in FILE (twice: either of two keys, the first signs)\n"
    "  --help        this text\n"
    "The supervisor listens on UDP port %d of HOST.\n";

static void printUsage(FILE* to) { fprintf(to, usage, VEXO_CHARGE_MIN_MA, VEXO_CHARGE_MAX_MA, VEXO_UDP_PORT); }

// What the command line asks for.
struct MonArgs {
    // 0 lets the system pick the local port.
    int port = 0;
    // -1 means no limit, for count and seconds alike; readArgs only stores values of 1 or more.
    long count = -1;
    long seconds = -1;
    bool force = false;
    bool estimate = false; // the estimate's CSV columns
    MonFormat format = MonFormat::Text;
    const char* host = nullptr;
    std::string action; // empty: watch the telemetry
    // The words after the action, pointing into argv.
    int nargs = 0;
    char** args = nullptr;
    MonKeys keys; // --key
};

// Reads the options; -1 when the run goes on, else the exit status.
static int readArgs(int argc, char** argv, MonArgs* a)
{
    static const option opts[] = {
        {"port", required_argument, nullptr, 'p'},    {"csv", no_argument, nullptr, 'c'},
        {"json", no_argument, nullptr, 'j'},          {"count", required_argument, nullptr, 'n'},
        {"seconds", required_argument, nullptr, 's'}, {"force", no_argument, nullptr, 'f'},
        {"estimate", no_argument, nullptr, 'e'},      {"help", no_argument, nullptr, 'h'},
        {"key", required_argument, nullptr, 'k'},     {nullptr, 0, nullptr, 0}};
    int c;
    std::int32_t v = 0;
    // The leading + stops option parsing at the first word that is not an option. HOST, the action
    // and its numbers, negative currents such as -500 included, are therefore never read as
    // options.
    while ((c = getopt_long(argc, argv, "+", opts, nullptr)) != -1) {
        switch (c) {
        case 'p':
            if (!cliParseInt(optarg, 0, 65535, &v))
                cliDie(CLI_EXIT_USAGE, "--port needs a port number 0 to 65535, not '%s'", optarg);
            a->port = v;
            break;
        case 'c': a->format = MonFormat::Csv; break;
        case 'j': a->format = MonFormat::Json; break;
        case 'n':
        case 's':
            // Both options share one range check, and the same v goes to whichever field the
            // option names.
            if (!cliParseInt(optarg, 1, 1000000000, &v))
                cliDie(CLI_EXIT_USAGE, "--%s needs a whole number above 0, not '%s'", c == 'n' ? "count" : "seconds",
                       optarg);
            (c == 'n' ? a->count : a->seconds) = v;
            break;
        case 'f': a->force = true; break;
        case 'e': a->estimate = true; break;
        case 'k': monKeysOption(&a->keys, optarg); break;
        case 'h': printUsage(stdout); return CLI_EXIT_OK;
        default: printUsage(stderr); return CLI_EXIT_USAGE;
        }
    }
    // HOST is required; everything after it is split into the action and its arguments.
    if (optind >= argc) {
        printUsage(stderr);
        return CLI_EXIT_USAGE;
    }
    a->host = argv[optind++];
    a->action = optind < argc ? argv[optind++] : "";
    a->nargs = argc - optind;
    a->args = argv + optind;
    return -1;
}

// The steering command of the action, checked before anything is sent;
// false after a message.
static bool steeringCommand(const MonArgs& a, VEXOUDPcommand* cmd)
{
    std::int32_t ma = 0, on = 0, off = 0;
    // The parse ranges only bound what cliParseInt accepts; the charge limits are checked below,
    // after the command is built.
    if (a.action == "set-current" && a.nargs == 1 && cliParseInt(a.args[0], -2000000, 2000000, &ma)) {
        *cmd = monCommand(VEXO_CMD_SET_CURRENT, ma);
    } else if (a.action == "set-cycle" && a.nargs == 3 && cliParseInt(a.args[0], -2000000, 2000000, &ma) &&
               cliParseInt(a.args[1], 0, 2000000000, &on) && cliParseInt(a.args[2], 0, 2000000000, &off)) {
        *cmd = monCommand(VEXO_CMD_SET_CYCLE, ma, on, off);
    } else if (a.action == "stop-telemetry" && a.nargs == 0) {
        *cmd = monCommand(VEXO_CMD_TELEMETRY_OFF);
    } else {
        // One message covers both a wrong number of arguments and a word that is not a whole
        // number, and names the arguments the action wants.
        cliWarn("'%s' needs %s", a.action.c_str(),
                a.action == "set-current"      ? "one whole number: MA"
                : a.action == "set-cycle"      ? "three whole numbers: MA ON OFF (seconds 0 or more)"
                : a.action == "stop-telemetry" ? "no arguments"
                                               : "to be set-current, set-cycle or stop-telemetry");
        return false;
    }
    // stop-telemetry carries no current, so only the two current commands are held to the limits,
    // and --force lifts them. ON and OFF only have to be 0 or more.
    if (cmd->command != VEXO_CMD_TELEMETRY_OFF && !a.force && (ma < VEXO_CHARGE_MIN_MA || ma > VEXO_CHARGE_MAX_MA)) {
        cliWarn("%d mA is outside %d to %d mA; give --force to send it anyway", ma, VEXO_CHARGE_MIN_MA,
                VEXO_CHARGE_MAX_MA);
        return false;
    }
    return true;
}

// Sends the datagrams of the MON_SEND_ bits of send, in their order.
static void sendLeaseCommands(MonArgs& a, int fd, const sockaddr_in& to, const MonLease& sub, unsigned send, int myPort)
{
    // Bits are visited from 1 upward to MON_SEND_OFF, so datagrams go out lowest bit first, one
    // for each set bit.
    for (unsigned bit = 1; bit <= MON_SEND_OFF; bit <<= 1)
        if (send & bit)
            monSendKeyed(&a.keys, fd, to, monLeaseCommand(&sub, bit, myPort));
}

// Tells standard error what the subscription went through.
static void leaseEvent(const MonArgs& a, const MonLease& sub, MonLeaseEvent event)
{
    switch (event) {
    case MonLeaseEvent::Silent:
        // In the legacy mode, a stream that stopped right after arriving steadily gets an extra
        // warning before the usual one.
        if (sub.state == MonLeaseState::Legacy && sub.legacy.takenOver)
            cliWarn("telemetry from %s stopped right after arriving steadily; another subscriber may have taken it "
                    "over (asking again with a back-off up to %d s)",
                    a.host, MON_REASK_MAX_MS / 1000);
        cliWarn("no telemetry for %lld s, asking %s again", sub.silentMs / 1000, a.host);
        break;
    case MonLeaseEvent::Fallback:
        cliWarn("%s does not answer the lease commands; asking with command 1", a.host);
        break;
    case MonLeaseEvent::Refused:
        cliWarn("every telemetry lease of %s is taken; asking again in %lld s", a.host,
                std::max(0LL, sub.nextAskMs - clockNowMs() + 999) / 1000);
        break;
    case MonLeaseEvent::Leased: cliWarn("telemetry lease from %s granted", a.host); break;
    case MonLeaseEvent::None: break;
    }
}

// Prints the telemetry until a limit, a signal or a failed write; asks the
// supervisor to stop sending at the end. Returns the exit status.
static int watch(MonArgs& a, int fd, const sockaddr_in& to)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // With --port 0 the system picks the port, so it is read back here. The lease commands carry
    // it so the supervisor knows where to send.
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    const int myPort = ntohs(local.sin_port);
    // Every way out ends the lease (and sends command 2 after command 1), so
    // the supervisor stops sending: a closed pipe (SIGPIPE, then EPIPE) and a hang-up too.
    cliCatchStop({SIGINT, SIGTERM, SIGHUP, SIGPIPE});
    // Line buffering pushes each row out as soon as it is printed, even when stdout is a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    MonLease sub;
    monLeaseStart(&sub, clockNowMs());
    int writeError = 0;
    // A failed header write stops the loop before it starts; errno is kept for the closing
    // message.
    if (a.format == MonFormat::Csv && printf("%s\n", monCsvHeader(a.estimate).c_str()) < 0)
        writeError = errno;
    const long long start = clockNowMs();
    long received = 0, garbage = 0, notFinite = 0, unsigned_ = 0;
    MonLeaseEvent event = MonLeaseEvent::None;
    // One tick before the loop sends the first request at once, instead of after the first poll.
    sendLeaseCommands(a, fd, to, sub, monLeaseTick(&sub, clockNowMs(), &event), myPort);
    while (cliStopSignal() == 0 && writeError == 0 && (a.count < 0 || received < a.count) &&
           (a.seconds < 0 || clockNowMs() - start < a.seconds * 1000)) {
        pollfd p{fd, POLLIN, 0};
        // A poll time-out or error skips the receive but still ticks the lease below, so silence
        // is noticed and requests are repeated.
        if (poll(&p, 1, 200) > 0) {
            unsigned char buf[512];
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
            const unsigned char* body = buf;
            size_t n = 0;
            // Only the source address is compared, not the port.
            const bool fromBoard = got >= 0 && from.sin_addr.s_addr == to.sin_addr.s_addr;
            // Opening under the keys comes before any decoding; a datagram that does not open is
            // counted as refused, whatever its source.
            const bool good = got >= 0 && monKeysOpen(&a.keys, buf, static_cast<size_t>(got), &body, &n);
            if (got >= 0 && !good)
                unsigned_++;
            vexoInfo info;
            if (!good) {
                // without a good tag, or replayed: counted above
            } else if (fromBoard && monDecode(body, n, &info)) {
                // Records that are not finite are still printed and count toward --count; they are
                // only tallied for the closing warning.
                if (!monFinite(info))
                    notFinite++;
                if (printf("%s\n", monFormat(info, a.format, a.estimate).c_str()) < 0)
                    writeError = errno;
                received++;
                monLeaseHeard(&sub, clockNowMs());
            } else if (fromBoard && monLeaseAnswer(&sub, body, n, clockNowMs(), &event)) {
                leaseEvent(a, sub, event);
            } else {
                garbage++;
            }
        }
        // The tick runs after every pass, whether a datagram came or not, and its event is
        // reported before its commands are sent.
        const unsigned send = monLeaseTick(&sub, clockNowMs(), &event);
        leaseEvent(a, sub, event);
        sendLeaseCommands(a, fd, to, sub, send, myPort);
    }
    // However the loop ended, the commands from monLeaseEnd are sent so the supervisor stops
    // sending.
    sendLeaseCommands(a, fd, to, sub, monLeaseEnd(&sub), myPort);
    if (garbage > 0)
        cliWarn("ignored %ld datagram%s of the wrong size or source", garbage, garbage == 1 ? "" : "s");
    if (unsigned_ > 0)
        cliWarn("refused %ld datagram%s without a good tag, or replayed", unsigned_, unsigned_ == 1 ? "" : "s");
    if (notFinite > 0)
        cliWarn("%ld malformed datagram%s carried numbers that are not finite", notFinite, notFinite == 1 ? "" : "s");
    // A reader that went away (EPIPE) has simply had enough.
    if (writeError != 0 && writeError != EPIPE) {
        cliWarn("cannot write: %s", strerror(writeError));
        return CLI_EXIT_FAILURE;
    }
    return CLI_EXIT_OK;
}

int main(int argc, char** argv)
{
    cliProgramName("vexo-mon");
    MonArgs a;
    // -1 means the run goes on; any other value is already the exit status.
    const int done = readArgs(argc, argv, &a);
    if (done >= 0)
        return done;
    sockaddr_in to{};
    if (!netResolve(&to, a.host, VEXO_UDP_PORT))
        cliDie(CLI_EXIT_FAILURE, "cannot resolve %s", a.host);
    VEXOUDPcommand cmd{};
    // A steering command is checked before the socket is bound, so a bad one exits with the usage
    // status and sends nothing.
    if (!a.action.empty() && !steeringCommand(a, &cmd))
        return CLI_EXIT_USAGE;
    // The socket listens on every local address, on a port the system picks when the port is 0.
    const int fd = netUDPbind(a.port, htonl(INADDR_ANY));
    if (fd < 0)
        cliDie(CLI_EXIT_FAILURE, "cannot bind UDP port %d: %s", a.port, strerror(errno));
    int status = CLI_EXIT_OK;
    // Without an action the program watches the telemetry. With one, it sends that single command
    // and exits without waiting for an answer.
    if (a.action.empty()) {
        status = watch(a, fd, to);
    } else if (!monSendKeyed(&a.keys, fd, to, cmd)) {
        cliWarn("cannot send to %s: %s", a.host, strerror(errno));
        status = CLI_EXIT_FAILURE;
    }
    close(fd);
    return status;
}
