// The power-down flag for the system-shutdown hook, and the count of the
// host's consecutive returns on battery.
#include "supervisor/powerdown.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/file.h"
#include "supervisor/syslog.h"

namespace {

struct Powerdown {
    int returnDelay = 120;    // --return-delay
    int restartCharge = 0;    // --restart-charge, %; 0: off
    int returns = 0;          // consecutive power-failure shutdowns without line power between
    bool flagWritten = false; // the flag of this power failure is in place
    bool back = false;        // this run began after a return on battery
    bool restartDue = false;  // the restart check has made the shutdown due
    char flagPath[PATH_MAX] = "";
    char statePath[PATH_MAX] = "";
    char device[PATH_MAX] = "";
};
Powerdown pd;

// dir (or fallback when unset or empty) + "/" + name into out.
void pathIn(const char* env, const char* fallback, const char* name, char* out, size_t size)
{
    const char* dir = getenv(env);
    if (dir == nullptr || dir[0] == '\0')
        dir = fallback;
    // STATE_DIRECTORY may list several directories, ':'-separated: the first.
    const size_t n = strcspn(dir, ":");
    snprintf(out, size, "%.*s/%s", static_cast<int>(n), dir, name);
}

// text into path, whole or not at all: a temporary file beside it, synced,
// renamed over it. 0, or an errno.
int writeWhole(const char* path, const char* text)
{
    fileMakeParent(path, 0755); // when no service manager made it
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.new", path);
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    const size_t len = strlen(text);
    const bool ok = write(fd, text, len) == static_cast<ssize_t>(len) && fsync(fd) == 0;
    const int err = ok ? 0 : errno != 0 ? errno : EIO;
    close(fd);
    if (!ok || rename(tmp, path) != 0) {
        const int e = ok ? errno : err;
        unlink(tmp);
        return e;
    }
    return 0;
}

// The count of returns in the state file; 0 when it is missing or unreadable.
int readReturns(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    constexpr char KEY[] = "returns=";
    if (strncmp(buf, KEY, sizeof KEY - 1) != 0)
        return 0;
    char* end = nullptr;
    const long returns = strtol(buf + sizeof KEY - 1, &end, 10);
    if (end == buf + sizeof KEY - 1 || *end != '\n' || returns < 0 || returns > 1000)
        return 0;
    return static_cast<int>(returns);
}

} // namespace

void VEXOpowerdownStart(const VEXOsettings* settings, const char* device)
{
    pd = Powerdown{};
    pd.returnDelay = settings->returnDelay;
    pd.restartCharge = settings->restartCharge;
    snprintf(pd.device, sizeof pd.device, "%s", device);
    pathIn("VEXO_CONTROL_DIR", "/run/vexo", VEXO_POWERDOWN_FLAG, pd.flagPath, sizeof pd.flagPath);
    pathIn("STATE_DIRECTORY", VEXO_STATE_DIR, VEXO_RETURNS_FILE, pd.statePath, sizeof pd.statePath);
    if (unlink(pd.flagPath) == 0)
        VEXOlog(LOG_NOTICE, "removed a stale power-down flag, %s", pd.flagPath);
    pd.returns = readReturns(pd.statePath);
    pd.back = pd.returns > 0;
    if (pd.returns > 0)
        VEXOlog(LOG_NOTICE, "back after %d power-failure shutdown%s without line power: a return delay of %d s next",
                pd.returns, pd.returns == 1 ? "" : "s", VEXOpowerdownDelay());
}

int VEXOpowerdownDelay()
{
    const int cap = std::max(VEXO_RETURN_DELAY_CAP, pd.returnDelay);
    int delay = pd.returnDelay;
    for (int i = 0; i < pd.returns && delay < cap; i++)
        delay *= 2;
    return std::min(delay, cap);
}

int VEXOpowerdownReturns() { return pd.returns; }

int VEXOpowerdownMark(const char* reason)
{
    if (reason == nullptr || pd.flagPath[0] == '\0')
        return 0;
    if (pd.flagWritten) // the command again, for the same power failure
        return 1;
    const int delay = VEXOpowerdownDelay();
    char text[PATH_MAX + 160];
    snprintf(text, sizeof text, "returns=%d\nreturn-delay=%d\n", pd.returns + 1, delay);
    if (const int err = writeWhole(pd.statePath, text); err != 0)
        VEXOlog(LOG_ERR, "cannot write %s: %s: the return delay will not grow", pd.statePath, strerror(err));
    else
        pd.returns++;
    snprintf(text, sizeof text, "reason=%s\ntime=%lld\nreturn-delay=%d\ndevice=%s\n", reason,
             static_cast<long long>(time(nullptr)), delay, pd.device);
    if (const int err = writeWhole(pd.flagPath, text); err != 0) {
        VEXOlog(LOG_CRIT, "cannot write the power-down flag %s: %s: the host will not come back by itself", pd.flagPath,
                strerror(err));
        return 0;
    }
    pd.flagWritten = true;
    VEXOlog(LOG_CRIT, "power-down flag %s: %s; the board is to wake the host %d s after it halts", pd.flagPath, reason,
            delay);
    return 1;
}

int VEXOpowerdownSecond(int onBattery, float charge)
{
    if (!onBattery) {
        // A flag once written stays: the command has started, and the host
        // that goes down with line power back is to come back all the same.
        pd.flagWritten = false;
        pd.restartDue = false;
        pd.back = false;
        if (pd.returns > 0) {
            if (unlink(pd.statePath) != 0 && errno != ENOENT)
                VEXOlog(LOG_ERR, "cannot remove %s: %s", pd.statePath, strerror(errno));
            VEXOlog(LOG_NOTICE, "line power after %d power-failure shutdown%s: a return delay of %d s again",
                    pd.returns, pd.returns == 1 ? "" : "s", pd.returnDelay);
            pd.returns = 0;
        }
        return 0;
    }
    if (!pd.back || pd.restartDue || pd.restartCharge <= 0 || charge < 0 ||
        charge * 100 >= static_cast<float>(pd.restartCharge))
        return 0;
    pd.restartDue = true;
    VEXOlog(LOG_CRIT,
            "back on battery after %d power-failure shutdown%s at %.0f%% charge, below --restart-charge %d%%: "
            "shutting down again, to be woken in %d s",
            pd.returns, pd.returns == 1 ? "" : "s", static_cast<double>(charge * 100), pd.restartCharge,
            VEXOpowerdownDelay());
    return 1;
}

const char* VEXOpowerdownFlagPath() { return pd.flagPath; }
const char* VEXOpowerdownStatePath() { return pd.statePath; }
