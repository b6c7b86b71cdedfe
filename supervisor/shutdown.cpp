// The shutdown rules, their clock, and the shutdown command.
#include "supervisor/shutdown.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "lib/clock.h"
#include "supervisor/hooks.h"
#include "supervisor/notify.h"
#include "supervisor/powerdown.h"
#include "supervisor/spawn.h"
#include "supervisor/syslog.h"

VEXOlowBatteryVerdict VEXOlowBatteryStep(VEXOlowBattery* watch, int onBattery, float volts)
{
    if (watch->volts <= 0)
        return VEXOlowBatteryVerdict::None;
    if (!onBattery) {
        watch->belowS = 0;
        watch->repeatIn = -1;
        return VEXOlowBatteryVerdict::None;
    }
    if (VEXOlowBatterySetOff(*watch)) {
        if (--watch->repeatIn > 0)
            return VEXOlowBatteryVerdict::None;
        watch->repeatIn = VEXO_SHUTDOWN_REPEAT;
        return VEXOlowBatteryVerdict::Again;
    }
    watch->belowS = volts > 0 && volts < watch->volts ? watch->belowS + 1 : 0;
    if (watch->belowS < VEXO_LOW_BATTERY_S)
        return VEXOlowBatteryVerdict::None;
    watch->repeatIn = VEXO_SHUTDOWN_REPEAT;
    return VEXOlowBatteryVerdict::Now;
}

const char* VEXOestimateBelow(const VEXOestimateWatch& watch)
{
    if (watch.runtimeS > 0 && watch.runtime >= 0 && watch.runtime < static_cast<float>(watch.runtimeS))
        return "runtime";
    if (watch.chargePct > 0 && watch.charge >= 0 && watch.charge * 100 < static_cast<float>(watch.chargePct))
        return "charge";
    return nullptr;
}

VEXOlowBatteryVerdict VEXOestimateWatchStep(VEXOestimateWatch* watch, int onBattery)
{
    if (watch->runtimeS <= 0 && watch->chargePct <= 0)
        return VEXOlowBatteryVerdict::None;
    if (!onBattery) {
        watch->belowS = 0;
        watch->repeatIn = -1;
        return VEXOlowBatteryVerdict::None;
    }
    if (VEXOestimateWatchSetOff(*watch)) {
        if (--watch->repeatIn > 0)
            return VEXOlowBatteryVerdict::None;
        watch->repeatIn = VEXO_SHUTDOWN_REPEAT;
        return VEXOlowBatteryVerdict::Again;
    }
    watch->rule = VEXOestimateBelow(*watch);
    watch->belowS = watch->rule != nullptr ? watch->belowS + 1 : 0;
    if (watch->belowS < VEXO_LOW_BATTERY_S)
        return VEXOlowBatteryVerdict::None;
    watch->repeatIn = VEXO_SHUTDOWN_REPEAT;
    return VEXOlowBatteryVerdict::Now;
}

int VEXOpowerWatch(int shutdown_pending, int onBattery, int shutdelay, int* runShutdown)
{
    *runShutdown = 0;
    if (!onBattery)
        return -1;
    if (shutdelay <= 0)
        return shutdown_pending;
    if (shutdown_pending > 0) {
        if (--shutdown_pending == 0) {
            *runShutdown = 1;
            shutdown_pending = VEXO_SHUTDOWN_REPEAT;
        }
        return shutdown_pending;
    }
    return shutdelay;
}

void VEXOshutdownRulesInit(VEXOshutdownRules* r, const VEXOsettings* settings)
{
    *r = VEXOshutdownRules{};
    r->low.volts = settings->shutdownVolts;
    r->shutdelay = settings->shutdelay;
    r->estimate.runtimeS = settings->shutdownRuntime;
    r->estimate.chargePct = settings->shutdownCharge;
}

void VEXOshutdownEstimate(VEXOshutdownRules* r, float charge, float runtimeS)
{
    r->estimate.charge = charge;
    r->estimate.runtime = runtimeS;
}

// Whether the command is due now (timerRun: the timer's verdict). Once the
// battery has been low for VEXO_LOW_BATTERY_S s on battery, by its voltage
// or by the estimator's rules, those watches alone decide until line power
// returns: the command at once and every VEXO_SHUTDOWN_REPEAT s after,
// whatever the timer says.
static bool shutdownDue(VEXOshutdownRules* r, const VEXOreply& rep, float volts, int timerRun,
                        const VEXOchargeState* state)
{
    const VEXOlowBatteryVerdict verdict = VEXOlowBatteryStep(&r->low, VEXObit(rep.outputs, onbatt), volts);
    if (verdict == VEXOlowBatteryVerdict::Now) {
        r->lowVolts = volts;
        VEXOlog(LOG_CRIT, "battery low: %.2f V, below %.2f V for %d s on battery: shutting down now",
                static_cast<double>(volts), static_cast<double>(r->low.volts), VEXO_LOW_BATTERY_S);
        char detail[16];
        snprintf(detail, sizeof detail, "%.2f", static_cast<double>(volts));
        VEXOevent("low-battery", detail, state, &rep);
    }
    VEXOestimateWatch& est = r->estimate;
    const VEXOlowBatteryVerdict estimated = VEXOestimateWatchStep(&est, VEXObit(rep.outputs, onbatt));
    if (estimated == VEXOlowBatteryVerdict::Now) {
        if (est.rule[0] == 'r')
            VEXOlog(LOG_CRIT, "battery runtime %.0f s, below %d s: shutting down now", static_cast<double>(est.runtime),
                    est.runtimeS);
        else
            VEXOlog(LOG_CRIT, "battery charge %.0f %%, below %d %%: shutting down now",
                    static_cast<double>(est.charge) * 100, est.chargePct);
    }
    if (!VEXOlowBatterySetOff(r->low))
        r->lowVolts = 0;
    if (!VEXOlowBatterySetOff(r->low) && !VEXOestimateWatchSetOff(est)) {
        if (timerRun != 0)
            r->reason = "timer";
        return timerRun != 0;
    }
    if (verdict != VEXOlowBatteryVerdict::None) {
        r->reason = "voltage";
        return true;
    }
    if (estimated != VEXOlowBatteryVerdict::None) {
        r->reason = est.rule;
        return true;
    }
    return false;
}

void VEXOshutdownSecond(VEXOshutdownRules* r, const VEXOreply& rep, float volts, const VEXOchargeState* state)
{
    const long long now = clockNowMs();
    const int battery = VEXObit(rep.outputs, onbatt);
    int steps = 1;
    if (battery != r->onBattery) {
        r->carryMs = 500; // a change of power is acted on at once, and counted from now
    } else {
        r->carryMs += now - r->lastMs;
        steps = static_cast<int>(r->carryMs / 1000);
        r->carryMs -= 1000LL * steps;
    }
    r->lastMs = now;
    const int before = r->pending;
    bool due = false;
    for (int i = 0; i < steps; i++) {
        int timerRun = 0;
        // While the command runs on battery, the countdown to its next
        // try waits: it starts when this one has ended.
        if (r->pid <= 0 || !battery)
            r->pending = VEXOpowerWatch(r->pending, battery, r->shutdelay, &timerRun);
        due |= shutdownDue(r, rep, volts, timerRun, state);
    }
    r->due = due && r->pid <= 0; // one command at a time
    if (r->onBattery >= 0 && battery != r->onBattery) {
        VEXOlog(battery ? LOG_WARNING : LOG_NOTICE, battery ? "line power lost" : "line power back");
        VEXOevent(battery ? "power-lost" : "power-back", nullptr, state, &rep);
    }
    r->onBattery = battery;
    const int after = r->pending;
    if (before <= 0 && after > 0) {
        char seconds[16];
        snprintf(seconds, sizeof seconds, "%d", after);
        VEXOlog(LOG_WARNING, "shutdown in %d s unless line power returns", after);
        VEXOevent("shutdown-pending", seconds, state, &rep);
    } else if (before > 0 && after < 0) {
        VEXOlog(LOG_NOTICE, "shutdown cancelled: line power is back");
        VEXOevent("shutdown-cancelled", nullptr, state, &rep);
    }
}

// With VEXO_SHUTDOWN_PIPE, a supervisor without root asks the privileged
// service that reads that named pipe (vexo-shutdown.socket) to run the
// command: one byte, written without waiting. Its exit status goes to that
// service's journal; 0 here once asked (nothing to reap).
static pid_t shutdownAsk(const char* pipePath)
{
    const int fd = open(pipePath, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    const bool asked = fd >= 0 && write(fd, "S", 1) == 1;
    const int e = errno;
    if (fd >= 0)
        close(fd);
    if (asked) {
        VEXOlog(LOG_CRIT, "asked the privileged service on %s to run it", pipePath);
        return 0;
    }
    VEXOlog(LOG_CRIT, "could not ask the privileged service on %s: %s", pipePath, strerror(e));
    VEXOlog(LOG_CRIT, "ran \"%s\": exit status %d", VEXO_SHUTDOWN_COMMAND, -1);
    return -1;
}

static pid_t shutdownStart()
{
    // As system(3) runs it, but without waiting for it.
    static char sh[] = "sh", c[] = "-c";
    char* argv[] = {sh, c, const_cast<char*>(VEXO_SHUTDOWN_COMMAND), nullptr};
    // Said before it starts: the host may be gone before it has ended.
    VEXOlog(LOG_CRIT, "running \"%s\"", VEXO_SHUTDOWN_COMMAND);
    if (const char* pipePath = getenv("VEXO_SHUTDOWN_PIPE"); pipePath != nullptr && pipePath[0] != '\0')
        return shutdownAsk(pipePath);
    int error = 0;
    const pid_t pid = VEXOspawn("/bin/sh", argv, environ, VEXOspawnRules{}, &error);
    if (pid < 0)
        VEXOlog(LOG_CRIT, "ran \"%s\": exit status %d", VEXO_SHUTDOWN_COMMAND, -1);
    return pid;
}

void VEXOshutdownReap(VEXOshutdownRules* r)
{
    if (r->pid <= 0)
        return;
    int ws = 0;
    if (waitpid(r->pid, &ws, WNOHANG) != r->pid)
        return;
    VEXOlog(LOG_CRIT, "ran \"%s\": exit status %d", VEXO_SHUTDOWN_COMMAND, WIFEXITED(ws) ? WEXITSTATUS(ws) : -1);
    r->pid = 0;
}

void VEXOshutdownRun(VEXOshutdownRules* r, const VEXOreply& rep, const VEXOchargeState* state)
{
    if (!r->due)
        return;
    r->due = false;
    VEXOevent("shutdown", nullptr, state, &rep);
    // Not STOPPING=1: the supervisor is not stopping, and must go on
    // supervising (and try again) if the host does not go down.
    char status[VEXO_NOTIFY_STATUS_MAX];
    snprintf(status, sizeof status, "STATUS=on battery: running \"%s\"", VEXO_SHUTDOWN_COMMAND);
    VEXOnotify(status);
    VEXOpowerdownMark(r->reason);
    r->pid = shutdownStart();
}
