// The control socket, one-shot side: the socket's path, and a vexo whose
// device a supervisor holds running its command line through that socket.
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "avr/avr.h"
#include "avr/vexo_control.h"
#include "avr/vexo_eeprom.h"
#include "avr/vexo_options.h"

int VEXOcontrolPath(const char* device, char* path, size_t size)
{
    const char* dir = getenv("VEXO_CONTROL_DIR");
    if (dir == nullptr || dir[0] == '\0')
        dir = VEXO_CONTROL_DIR;
    // The same board by any of its names (a link under /dev/serial, say);
    // a name that cannot be resolved has no socket.
    char real[PATH_MAX];
    if (realpath(device, real) == nullptr)
        return 0;
    // Each device a name of its own: '/' becomes '-', and a '-' or '%' of
    // the path is written %2D or %25, so the path can be read back from it.
    int n = snprintf(path, size, "%s/", dir);
    for (const char* c = real + 1; *c != '\0' && n >= 0 && static_cast<size_t>(n) < size; c++) {
        const size_t left = size - static_cast<size_t>(n);
        if (*c == '-' || *c == '%')
            n += snprintf(path + n, left, "%%%02X", static_cast<unsigned>(*c));
        else
            n += snprintf(path + n, left, "%c", *c == '/' ? '-' : *c);
    }
    if (n >= 0 && static_cast<size_t>(n) < size)
        n += snprintf(path + n, size - static_cast<size_t>(n), ".sock");
    return n >= 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// The connection to the supervisor, while there is one.
struct ControlLink {
    int fd = -1;
    const char* device = nullptr;
    int openErr = EBUSY; // why the device itself could not be opened
};
static ControlLink control;

int VEXOcontrolActive() { return control.fd >= 0 ? 1 : 0; }

// The one-shot's own text and status of a link that failed.
[[noreturn]] static void linkFailed()
{
    printf("Failed to communicate with AVR\n");
    exit(AVR_EXIT_LINK);
}

// The usual open failure, with the reason the supervisor gave.
[[noreturn]] static void notAllowed(const char* why)
{
    fprintf(stderr, "Error opening %s: %s\n", control.device, strerror(control.openErr));
    fprintf(stderr, "vexo: the charging supervisor holds %s; its control socket: %s\n", control.device, why);
    exit(1);
}

// Sends the request and waits up to ms for its answer.
static VEXOcontrolAnswer ask(const VEXOcontrolRequest& req, int ms)
{
    if (send(control.fd, &req, sizeof req, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req))
        linkFailed();
    pollfd p{control.fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, ms)) < 0 && errno == EINTR) {}
    VEXOcontrolAnswer ans{};
    if (ready <= 0 || recv(control.fd, &ans, sizeof ans, 0) != static_cast<ssize_t>(sizeof ans) ||
        ans.version != VEXO_CONTROL_VERSION)
        linkFailed();
    if (ans.op == VEXO_CTL_REFUSED)
        notAllowed("this user is not in its group");
    if (ans.op == VEXO_CTL_FAILED) { // as on a free board that never shows the change
        printf("Failed to change AVR state\n");
        exit(AVR_EXIT_LINK);
    }
    if (ans.op != req.op)
        linkFailed();
    return ans;
}

static VEXOcontrolRequest request(byte op)
{
    VEXOcontrolRequest r{};
    r.version = VEXO_CONTROL_VERSION;
    r.op = op;
    return r;
}

byte VEXOcontrolReadEEPROM(byte adrs, VEXOreply* pkt)
{
    VEXOcontrolRequest r = request(VEXO_CTL_EE_READ);
    r.adrs = adrs;
    const VEXOcontrolAnswer ans = ask(r, VEXO_CONTROL_CHANGE_MS);
    *pkt = ans.rep;
    return ans.data;
}

void VEXOcontrolWriteEEPROM(byte adrs, byte value)
{
    VEXOcontrolRequest r = request(VEXO_CTL_EE_WRITE);
    r.adrs = adrs;
    r.value = value;
    VEXOprintEEPROMwrite(adrs, value);
    ask(r, VEXO_CONTROL_CHANGE_MS);
}

// Refuses what the supervisor would undo, naming it and the ways round it.
[[noreturn]] static void refuse(const char* option, pid_t pid)
{
    if (strcmp(option, "charge") == 0)
        fprintf(stderr, "vexo: --charge refused: the charging supervisor (PID %d) already runs %s\n",
                static_cast<int>(pid), control.device);
    else
        fprintf(stderr, "vexo: --%s refused: the charging supervisor (PID %d) runs %s and sets that itself\n", option,
                static_cast<int>(pid), control.device);
    fprintf(stderr,
            "vexo: steer it with \"vexo-mon HOST set-current MA\" (or set-cycle MA ON OFF), or stop it first "
            "(systemctl stop vexo-charge, or kill %d)\n",
            static_cast<int>(pid));
    exit(VEXO_EXIT_SUPERVISED);
}

// The run driver's pass, with the supervisor in place of the port: a fresh
// status, the options, the changed outputs, the report.
[[noreturn]] static void runThrough(int argc, char** argv)
{
    std::array<byte, AVR_BUFFER_SIZE> reqBuf{};
    ByteArrayRef bReq = BAR(reqBuf.data(), AVR_BUFFER_SIZE);
    VEXOreply rep = ask(request(VEXO_CTL_STATUS), VEXO_CONTROL_WAIT_MS).rep;
    bReq.len = VEXOrequestInitFromReply(BAR(&rep, sizeof rep), bReq);
    int loops = 0;
    const int todo = VEXOprocessOptions(nullptr, bReq, nullptr, &loops, argc, argv);
    if ((todo & 1) != 0) {
        VEXOcontrolRequest r = request(VEXO_CTL_OUTPUTS);
        r.mask = VEXO_CONTROL_OUTPUTS;
        r.outputs = static_cast<word>(VEXOrequest_Get(bReq).outputs & VEXO_CONTROL_OUTPUTS);
        ask(r, VEXO_CONTROL_CHANGE_MS);
    }
    if (loops != 0) {
        rep = ask(request(VEXO_CTL_STATUS), VEXO_CONTROL_WAIT_MS).rep;
        VEXOreplyPacket_Print(BAR(&rep, sizeof rep), nullptr);
    }
    exit(0);
}

// The field after the one at s, in a line of space-separated fields.
static const char* nextField(const char* s)
{
    while (*s != '\0' && *s != ' ')
        s++;
    while (*s == ' ')
        s++;
    return s;
}

// 1 when a control socket (sequenced packets) listens at path, as the
// kernel lists the Unix sockets of this network namespace; 0 when none
// does, -1 when the list cannot be read. Unlike a connection, this needs no
// permission on the socket or its directory.
static int listeningAt(const char* path)
{
    const int fd = open("/proc/net/unix", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // "Num RefCount Protocol Flags Type St Inode Path", one socket a line.
    constexpr unsigned long ACCEPTING = 0x10000; // the Flags of a listening socket
    std::array<char, 4096> buf{};
    size_t have = 0;
    int found = 0;
    ssize_t n;
    while (found == 0 && (n = read(fd, buf.data() + have, buf.size() - 1 - have)) > 0) {
        have += static_cast<size_t>(n);
        buf[have] = '\0';
        char* line = buf.data();
        for (char* end; found == 0 && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            *end = '\0';
            const char* f = nextField(nextField(nextField(line)));
            const unsigned long flags = strtoul(f, nullptr, 16);
            f = nextField(f);
            const unsigned long type = strtoul(f, nullptr, 16);
            f = nextField(nextField(nextField(f)));
            found = (flags & ACCEPTING) != 0 && type == SOCK_SEQPACKET && strcmp(f, path) == 0;
        }
        // The part of a line still to come moves to the front (a line that
        // fills the buffer is no socket of ours: dropped).
        have = strlen(line) < buf.size() - 1 ? strlen(line) : 0;
        memmove(buf.data(), line, have);
    }
    close(fd);
    return found;
}

void VEXOcontrolHandOver(const char* device, int err, void* args)
{
    if (err != EBUSY && err != EACCES && err != EPERM)
        return; // no device, or another fault: no supervisor to ask
    char path[VEXO_CONTROL_PATH_MAX];
    if (!VEXOcontrolPath(device, path, sizeof path))
        return;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    control.device = device;
    control.openErr = err;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        close(fd);
        // A supervisor, but not for this user: said when one listens on the
        // socket (or, when the list of sockets cannot be read, when the
        // device is locked).
        if (e == EACCES) {
            const int live = listeningAt(path);
            if (live == 1 || (live < 0 && err == EBUSY))
                notAllowed(strerror(e));
        }
        return; // no supervisor: the device is held by something else
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    control.fd = fd;
    const auto* cmd = static_cast<const VEXOcontrolArgs*>(args);
    if (const char* owned = VEXOsupervisorOwnedOption(cmd->argc, cmd->argv))
        refuse(owned, cred.pid);
    runThrough(cmd->argc, cmd->argv);
}
