// The access list of the UDP command port, and the line about refused datagrams.
#include "supervisor/access.h"

#include <arpa/inet.h>
#include <syslog.h>

#include "lib/net.h"
#include "supervisor/syslog.h"

namespace {

// The settings are only pointed to, never copied, so the caller's list must outlive their use; the
// latest refused sender is kept so that a delayed count line can still name it.
struct Access {
    const VEXOsettings* settings = nullptr;
    VEXOlimiter line{};
    sockaddr_in latest{}; // the latest refused sender
};
Access access;

void sayRefused(long count)
{
    char a[NET_ADRS_TEXT_SIZE];
    VEXOlog(LOG_WARNING, "refused %ld datagram%s from outside the access list (latest from %s)", count,
            count == 1 ? "" : "s", netAdrsText(&access.latest, a, sizeof a));
}

} // namespace

void VEXOaccessStart(const VEXOsettings* settings) { access.settings = settings; }

int VEXOallowed(const sockaddr_in* from)
{
    const VEXOsettings* s = access.settings;
    if (s == nullptr || s->allowCount == 0)
        return 1;
    const std::uint32_t a = ntohl(from->sin_addr.s_addr);
    for (int i = 0; i < s->allowCount; i++) {
        const VEXOallowNet n = s->allow[static_cast<size_t>(i)];
        if ((a & n.mask) == n.net)
            return 1;
    }
    return 0;
}

void VEXOrefused(const sockaddr_in* from, time_t now)
{
    // The sender is stored before the limiter decides, so a held datagram also updates the name
    // the later count line gives.
    access.latest = *from;
    if (VEXOlimiterAtOnce(&access.line, now))
        sayRefused(1);
}

void VEXOrefusedTick(time_t now)
{
    if (const long held = VEXOlimiterDue(&access.line, now))
        sayRefused(held);
}
