// Notifications to the service manager: readiness, status and the watchdog,
// each one datagram that never waits.
#include "supervisor/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/clock.h"
#include "supervisor/syslog.h"

namespace {

struct Notify {
    int fd = -1;
    long long watchdogUs = 0; // WATCHDOG_USEC, 0 when off
    long long lastWatchdogMs = 0;
};
Notify notifier;

} // namespace

// The notification socket named by NOTIFY_SOCKET ("@" for an abstract name):
// 1 when it names one, 0 when unset, -1 when it is too long, -2 when it is
// neither a path nor an abstract name.
static int notifyAddress(sockaddr_un* sa, socklen_t* len)
{
    const char* name = getenv("NOTIFY_SOCKET");
    const size_t n = name != nullptr ? std::strlen(name) : 0;
    if (n == 0)
        return 0;
    if (n < 2 || (name[0] != '/' && name[0] != '@'))
        return -2;
    // A path needs its terminating zero; an abstract name has none.
    if (n > sizeof sa->sun_path - (name[0] == '/' ? 1 : 0))
        return -1;
    std::memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    std::memcpy(sa->sun_path, name, n);
    if (name[0] == '@')
        sa->sun_path[0] = '\0';
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    return 1;
}

void VEXOnotifyStart()
{
    sockaddr_un sa;
    socklen_t len;
    const int notify = notifyAddress(&sa, &len);
    const char* name = getenv("NOTIFY_SOCKET");
    if (notify == 1)
        notifier.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    else if (notify == -1 && name != nullptr)
        VEXOlog(LOG_ERR,
                "NOTIFY_SOCKET refused: %zu characters, more than a socket address holds (%zu): no notifications",
                std::strlen(name), sizeof sa.sun_path - (name[0] == '/' ? 1 : 0));
    else if (notify == -2 && name != nullptr)
        VEXOlog(LOG_ERR, "NOTIFY_SOCKET refused: '%s' is neither a path nor an abstract name (@name): no notifications",
                name);
    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    if (usec != nullptr && (pid == nullptr || std::strtol(pid, nullptr, 10) == getpid()))
        notifier.watchdogUs = std::strtoll(usec, nullptr, 10);
}

int VEXOnotify(const char* text)
{
    sockaddr_un sa;
    socklen_t len;
    if (notifier.fd < 0 || notifyAddress(&sa, &len) != 1)
        return 1;
    return sendto(notifier.fd, text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&sa), len) >= 0
               ? 1
               : 0;
}

void VEXOwatchdog()
{
    if (notifier.watchdogUs <= 0)
        return;
    const long long now = clockNowMs();
    if (now - notifier.lastWatchdogMs < notifier.watchdogUs / 4000)
        return;
    // One the manager did not take goes again next cycle.
    if (VEXOnotify("WATCHDOG=1"))
        notifier.lastWatchdogMs = now;
}
