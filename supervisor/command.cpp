// The UDP command channel on port 4000: telemetry on and off, leases, new
// targets, each carried out by its row of one table.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/file.h"
#include "lib/keyed.h"
#include "lib/net.h"
#include "supervisor/access.h"
#include "supervisor/command.h"
#include "supervisor/keys.h"
#include "supervisor/syslog.h"

// Datagrams one poll reads at the most: every one waiting, up to this bound.
constexpr int VEXO_UDP_READS_PER_POLL = 4096;
// The longest datagram read whole: a keyed command with its head and tag.
constexpr size_t VEXO_UDP_READ_BYTES = sizeof(VEXOUDPcommand) + KEYED_OVERHEAD;

// Microamperes of a milliampere value, wrapped to 32 bits as the record holds it.
static std::int32_t microamps(std::int32_t ma)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ma) * 1000u);
}

// Sets a new target; restarts the pwm_lo search when it moves by more than the dead band.
static void newTarget(VEXOchargeState* state, std::int32_t n)
{
    const std::int64_t diff = static_cast<std::int64_t>(state->targetI) - n;
    if (diff > VEXO_DEAD_BAND_UA || diff < -VEXO_DEAD_BAND_UA) {
        state->locked = 0;
        state->lock_hi = static_cast<word>(state->lock_max + 1);
        state->lock_lo = 0;
    }
    state->targetI = n;
    state->masterI = n;
}

// The port the telemetry datagrams go to: the command's port as the
// address holds it (its low 16 bits), whatever number the command gave.
static int telemetryPort(const VEXOchargeState* state) { return ntohs(state->to.sin_port); }

// What a command needs to know of its sender and of the state before it.
struct CommandRun {
    VEXOchargeState* state;
    const VEXOUDPcommand& cmd;
    const sockaddr_in& from;
    const char* by; // the sender, "%d.%d.%d.%d"
    time_t now;
    int oldMa, oldOn, oldOff;
};

static void telemetryOn(const CommandRun& r)
{
    VEXOchargeState* state = r.state;
    snprintf(state->IPADRS.data(), state->IPADRS.size(), "%s", r.by);
    state->toPort = r.cmd.cmd1.port;
    if (state->txSocket >= 0)
        close(state->txSocket);
    state->txSocket = netUDPopen(state->toPort, 0);
    netAdrsFromName(&state->to, state->IPADRS.data(), state->toPort);
    VEXOcommandLog(r.cmd.command, r.now, LOG_INFO, "telemetry to %s port %d", state->IPADRS.data(),
                   telemetryPort(state));
}

static void telemetryOff(const CommandRun& r)
{
    VEXOchargeState* state = r.state;
    if (state->txSocket >= 0) {
        close(state->txSocket);
        VEXOcommandLog(r.cmd.command, r.now, LOG_INFO, "telemetry to %s port %d stopped by %s", state->IPADRS.data(),
                       telemetryPort(state), r.by);
    }
    state->txSocket = -1;
}

static void setCurrent(const CommandRun& r)
{
    VEXOchargeState* state = r.state;
    newTarget(state, microamps(r.cmd.cmd3.targetI));
    state->time_on = 1;
    state->time_off = 0;
    state->timer = 1;
    VEXOcommandLog(r.cmd.command, r.now, LOG_NOTICE, "target %d -> %d mA, continuous, set by %s", r.oldMa,
                   state->masterI / 1000, r.by);
}

static void setCycle(const CommandRun& r)
{
    VEXOchargeState* state = r.state;
    newTarget(state, microamps(r.cmd.cmd4.targetI));
    const std::int32_t on = r.cmd.cmd4.time_on;
    const std::int32_t off = r.cmd.cmd4.time_off;
    state->time_on = on < 0 ? 0 : on;
    state->time_off = off < 0 ? 0 : off;
    state->timer = state->time_on;
    VEXOcommandLog(r.cmd.command, r.now, LOG_NOTICE, "target %d -> %d mA, on %d -> %d s, off %d -> %d s, set by %s",
                   r.oldMa, state->masterI / 1000, r.oldOn, state->time_on, r.oldOff, state->time_off, r.by);
}

static void lease(const CommandRun& r) { VEXOleaseCommand(&r.state->leases, r.state->rxSocket, r.cmd, r.from, r.now); }

// Whose lines a command's log goes through.
enum class CommandLogKind : unsigned char {
    Limited, // VEXOcommandLog: the first at once, then a count at most once a minute
    Lease,   // the lease table's own lines
};

// One command: its number, what carries it out, and how it is logged.
struct CommandRow {
    void (*run)(const CommandRun& r);
    int command;
    CommandLogKind log;
};

// clang-format off
constexpr CommandRow COMMANDS[] = {
    {telemetryOn,  VEXO_CMD_TELEMETRY_ON,   CommandLogKind::Limited},
    {telemetryOff, VEXO_CMD_TELEMETRY_OFF,  CommandLogKind::Limited},
    {setCurrent,   VEXO_CMD_SET_CURRENT,    CommandLogKind::Limited},
    {setCycle,     VEXO_CMD_SET_CYCLE,      CommandLogKind::Limited},
    {lease,        VEXO_CMD_SUBSCRIBE,      CommandLogKind::Lease},
    {lease,        VEXO_CMD_RENEW,          CommandLogKind::Lease},
    {lease,        VEXO_CMD_UNSUBSCRIBE,    CommandLogKind::Lease},
};
// clang-format on
constexpr size_t COMMAND_ROWS = std::size(COMMANDS);

// Every command of the wire has its row.
static_assert([] {
    for (const CommandRow& row : COMMANDS)
        if (VEXOcommandLength(row.command) == 0)
            return false;
    return true;
}());

static const CommandRow* commandRow(int command)
{
    const auto* row = std::find_if(std::begin(COMMANDS), std::end(COMMANDS),
                                   [command](const CommandRow& r) { return r.command == command; });
    return row != std::end(COMMANDS) ? row : nullptr;
}

// The held lines of each row whose log is limited.
struct CommandLines {
    std::array<VEXOlimiter, COMMAND_ROWS> limit{};
    std::array<int, COMMAND_ROWS> priority{};
    std::array<std::array<char, 160>, COMMAND_ROWS> latest{};
};
static CommandLines lines;

void VEXOcommandLog(int command, time_t now, int priority, const char* fmt, ...)
{
    const CommandRow* row = commandRow(command);
    if (!VEXOlogStarted() || row == nullptr || row->log != CommandLogKind::Limited)
        return;
    const auto k = static_cast<size_t>(row - COMMANDS);
    va_list ap;
    va_start(ap, fmt);
    if (VEXOlimiterAtOnce(&lines.limit[k], now)) {
        VEXOlogLine(priority, fmt, ap); // VEXOlog's started check is the caller's
    } else {
        vsnprintf(lines.latest[k].data(), lines.latest[k].size(), fmt, ap);
        lines.priority[k] = priority;
    }
    va_end(ap);
}

void VEXOcommandLogTick(time_t now)
{
    for (size_t k = 0; k < COMMAND_ROWS; k++)
        if (const long held = VEXOlimiterDue(&lines.limit[k], now))
            VEXOlog(lines.priority[k], "UDP command %d: %ld more since the last line about it, the latest: %s",
                    COMMANDS[k].command, held, lines.latest[k].data());
}

// Carries out one well-formed command from the sender from.
static void commandRun(VEXOchargeState* state, const VEXOUDPcommand& cmd, const sockaddr_in& from)
{
    const CommandRow* row = commandRow(cmd.command);
    if (row == nullptr)
        return;
    char by[NET_ADRS_TEXT_SIZE];
    netAdrsText(&from, by, sizeof by);
    row->run(CommandRun{state, cmd, from, by, time(nullptr), state->masterI / 1000, state->time_on, state->time_off});
}

int VEXOcommandOpen(VEXOchargeState* state, in_addr listen)
{
    state->rxSocket = netUDPbind(VEXO_UDP_PORT, listen.s_addr);
    // Room for a flood's datagrams between two polls (the system may cap it).
    const int room = 4 << 20;
    if (state->rxSocket >= 0)
        setsockopt(state->rxSocket, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    return state->rxSocket >= 0 ? 0 : errno;
}

void VEXOcommandClose(VEXOchargeState* state)
{
    if (state->rxSocket >= 0)
        close(state->rxSocket);
    state->rxSocket = -1;
}

// The command of a datagram of len bytes at data from the sender from in
// *cmd: keyed when a key is in use. Its length, or -1 when refused.
static int commandOf(const std::uint8_t* data, size_t len, const sockaddr_in& from, VEXOUDPcommand* cmd)
{
    std::memset(cmd, 0, sizeof *cmd);
    if (VEXOkeysOn())
        return VEXOkeysOpen(data, len, from, time(nullptr), cmd, sizeof *cmd);
    std::memcpy(cmd, data, std::min(len, sizeof *cmd));
    return static_cast<int>(len);
}

void VEXOUDPcommandCheck(VEXOchargeState* state)
{
    int fd = state->rxSocket;
    timeval tv{0, 0};
    if (filesWaitRead(IAR(&fd, 1), &tv) <= 0)
        return;
    // Every datagram waiting is looked at (up to the bound, no wait): those
    // that are no command (empty, short, an unknown number, refused by the
    // key) or come from outside the access list are dropped, the lease
    // commands carried out, so a flood of them cannot hold a real command
    // back. Still one of commands 1 to 4 a cycle at most: it ends the poll.
    for (int i = 0; i < VEXO_UDP_READS_PER_POLL; i++) {
        std::array<std::uint8_t, VEXO_UDP_READ_BYTES> buf{};
        sockaddr_in from;
        const ByteArrayRef got = netUDPrxFlags(fd, BAR(buf.data(), buf.size()), &from, MSG_DONTWAIT);
        if (got.arr == nullptr)
            return; // the queue is empty, or the receive failed
        if (!VEXOallowed(&from)) {
            VEXOrefused(&from, time(nullptr));
            continue;
        }
        VEXOUDPcommand cmd;
        const int len = commandOf(buf.data(), static_cast<size_t>(got.len), from, &cmd);
        if (len < 0 || !VEXOcommandWellFormed(cmd, len))
            continue;
        commandRun(state, cmd, from);
        if (commandRow(cmd.command)->log != CommandLogKind::Lease)
            return;
    }
}
