// The charging supervisor: one loop over the serial stream. Each cycle takes
// a UDP command, a fresh status record, regulates the charging current and
// exchanges the request with the board; once a second its jobs run in one
// order on the second's record. The services start from one ordered list.
#include "supervisor/supervisor.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <syslog.h>

#include "lib/Process.h"
#include "lib/clock.h"
#include "avr/avr.h"
#include "avr/vexo.h"
#include "avr/vexo_options.h"
#include "supervisor/access.h"
#include "supervisor/charge.h"
#include "supervisor/command.h"
#include "supervisor/control.h"
#include "supervisor/estimate.h"
#include "supervisor/hooks.h"
#include "supervisor/keys.h"
#include "supervisor/notify.h"
#include "supervisor/powerdown.h"
#include "supervisor/shutdown.h"
#include "supervisor/syslog.h"
#include "supervisor/telemetry.h"
#include "supervisor/ups.h"

namespace {

// Everything the supervisor holds while it runs.
struct Supervisor {
    VEXOsettings settings;
    VEXOchargeState state;
    VEXOshutdownRules rules;
    VEXOcontrol control;
    VEXOestimate estimate;       // the battery's charge and runtime, from every record
    bool reportEstimate = false; // the battery is described or a rule reads the estimate
    VEXOreply rep{};             // the latest status record
    bool haveRecord = false;     // rep holds one
    time_t lastSecond = 0;       // the calendar second whose jobs have run
    float volts = 0;             // the battery voltage of the latest second with samples
    bool noPacket = false;       // the line has carried no good packet for a second or more
    bool locked = false;         // as the log last heard it
    bool everLocked = false;
    bool ready = false; // the service manager has heard READY=1
};

// The one supervisor of the process. It lives until the process ends: the
// services' ends run at exit.
Supervisor supervisor;
Supervisor* running = nullptr; // once its services have started

// ---- Services, started in this order and ended in the reverse one ----------

void startLog(Supervisor* s)
{
    VEXOlogStart();
    const VEXOsettings& set = s->settings;
    const VEXOchargeState& state = s->state;
    char timer[48] = "";
    char shutdown[224] = "off";
    if (set.shutdelay > 0)
        snprintf(timer, sizeof timer, "after %d s on battery", set.shutdelay);
    if (set.shutdownVolts > 0)
        snprintf(shutdown, sizeof shutdown, "%s%safter %d s on battery below %.2f V", timer,
                 set.shutdelay > 0 ? " or " : "", VEXO_LOW_BATTERY_S, static_cast<double>(set.shutdownVolts));
    else if (set.shutdelay > 0)
        snprintf(shutdown, sizeof shutdown, "%s", timer);
    // The estimator's rules, when set, after the others.
    const bool any = set.shutdelay > 0 || set.shutdownVolts > 0;
    const size_t used = any ? strlen(shutdown) : 0;
    if (set.shutdownRuntime > 0 && set.shutdownCharge > 0)
        snprintf(shutdown + used, sizeof shutdown - used,
                 "%safter %d s on battery below %d s of runtime or %d %% charge", any ? " or " : "", VEXO_LOW_BATTERY_S,
                 set.shutdownRuntime, set.shutdownCharge);
    else if (set.shutdownRuntime > 0)
        snprintf(shutdown + used, sizeof shutdown - used, "%safter %d s on battery below %d s of runtime",
                 any ? " or " : "", VEXO_LOW_BATTERY_S, set.shutdownRuntime);
    else if (set.shutdownCharge > 0)
        snprintf(shutdown + used, sizeof shutdown - used, "%safter %d s on battery below %d %% charge",
                 any ? " or " : "", VEXO_LOW_BATTERY_S, set.shutdownCharge);
    VEXOlog(LOG_NOTICE, "started on %s: target %d mA, on %d s, off %d s, shutdown %s, commands on %s port %d from %s",
            VEXOdevicePath(), state.masterI / 1000, state.time_on, state.time_off, shutdown,
            set.listenText != nullptr ? set.listenText : "all addresses", VEXO_UDP_PORT,
            set.allowText != nullptr ? set.allowText : "anyone");
    if (set.ignoredAfterCharge[0] != '\0')
        VEXOlog(LOG_WARNING, "ignored after --charge (give them before it): %s", set.ignoredAfterCharge);
    if (s->reportEstimate)
        VEXOlog(LOG_NOTICE, "battery estimate: %.0f mAh, %.3f ohms, %s curve of %d points",
                static_cast<double>(set.battery.capacityMah), static_cast<double>(set.battery.ohms),
                set.battery.points > 0 ? "a given" : "the Li-ion",
                set.battery.points > 0 ? set.battery.points : VEXO_LIION_CURVE_POINTS);
}

void startHooks(Supervisor* s) { VEXOhooksStart(s->settings.eventCmd); }
void startNotify(Supervisor*) { VEXOnotifyStart(); }
void startPowerdown(Supervisor* s) { VEXOpowerdownStart(&s->settings, VEXOdevicePath()); }
void startAccess(Supervisor* s) { VEXOaccessStart(&s->settings); }
void startKeys(Supervisor* s) { VEXOkeysStart(&s->settings); }

void startCommands(Supervisor* s)
{
    // On all addresses unless --listen named one.
    if (const int err = VEXOcommandOpen(&s->state, s->settings.listen); err != 0)
        VEXOlog(LOG_ERR, "no UDP commands: port %d: %s", VEXO_UDP_PORT, strerror(err));
}
void endCommands(Supervisor* s) { VEXOcommandClose(&s->state); }

void startUps(Supervisor* s)
{
    VEXOupsStart(s->settings.upsFile, s->settings.shutdownVolts);
    VEXOupsEstimateStart(s->reportEstimate, s->settings.shutdownCharge, s->settings.shutdownRuntime);
}
void endUps(Supervisor*) { VEXOupsEnd(); }

void startControl(Supervisor* s) { VEXOcontrolOpen(&s->control, VEXOdevicePath()); }
void endControl(Supervisor* s) { VEXOcontrolClose(&s->control); }

struct Service {
    void (*start)(Supervisor* s);
    void (*end)(Supervisor* s); // at exit; nullptr: nothing to end
};

// The event hooks are not ended at exit: the hook of the link failure that
// ends the supervisor outlives it. A signal that ends it ends them.
// clang-format off
constexpr Service SERVICES[] = {
    {startLog,       nullptr},     // the system log, and the line that says how it starts
    {startHooks,     nullptr},     // event hooks, ended by SIGTERM and SIGINT
    {startNotify,    nullptr},     // the service manager's notifications and watchdog
    {startPowerdown, nullptr},     // a stale power-down flag removed, the returns counted
    {startAccess,    nullptr},     // the access list of the UDP commands
    {startKeys,      nullptr},     // the keys of the UDP commands and their senders' numbers
    {startCommands,  endCommands}, // UDP port 4000
    {startUps,       endUps},      // the NUT feed's pipe
    {startControl,   endControl},  // the control socket, removed at exit
};
// clang-format on

void endServices()
{
    if (running == nullptr)
        return;
    for (size_t i = std::size(SERVICES); i-- > 0;)
        if (SERVICES[i].end != nullptr)
            SERVICES[i].end(running);
}

void startServices(Supervisor* s)
{
    running = s;
    for (const Service& service : SERVICES)
        service.start(s);
    atexit(endServices);
}

// ---- The jobs of a second ----------------------------------------------------

// The service manager's status line.
void statusJob(const Supervisor* s)
{
    const VEXOchargeState& state = s->state;
    const VEXOshutdownRules& rules = s->rules;
    const int battery = VEXObit(s->rep.outputs, onbatt);
    char status[VEXO_NOTIFY_STATUS_MAX];
    int n = snprintf(status, sizeof status, "STATUS=target %d mA, %.1f mA, %s, %s", state.targetI / 1000,
                     battI(s->rep.adc7) / 1000.0, state.locked ? "locked" : "searching",
                     battery ? "battery" : "line power");
    if (s->noPacket && n > 0 && n < static_cast<int>(sizeof status))
        n += snprintf(status + n, sizeof status - static_cast<size_t>(n), ", no good packet from the board");
    if (n > 0 && n < static_cast<int>(sizeof status)) {
        if (rules.pid > 0)
            n +=
                snprintf(status + n, sizeof status - static_cast<size_t>(n), ", \"%s\" running", VEXO_SHUTDOWN_COMMAND);
        else if (rules.pending > 0)
            n += snprintf(status + n, sizeof status - static_cast<size_t>(n), ", shutdown in %d s", rules.pending);
    }
    const float charge = VEXOestimateCharge(&s->estimate);
    const float runtime = VEXOestimateRuntime(&s->estimate);
    if (s->reportEstimate && charge >= 0 && n > 0 && n < static_cast<int>(sizeof status))
        n += snprintf(status + n, sizeof status - static_cast<size_t>(n), ", charge %.0f %%",
                      static_cast<double>(charge) * 100);
    if (s->reportEstimate && runtime >= 0 && n > 0 && n < static_cast<int>(sizeof status))
        n += snprintf(status + n, sizeof status - static_cast<size_t>(n), ", runtime %.0f s",
                      static_cast<double>(runtime));
    if (rules.lowVolts > 0 && n > 0 && n < static_cast<int>(sizeof status))
        snprintf(status + n, sizeof status - static_cast<size_t>(n), ", battery low at %.2f V: shutting down",
                 static_cast<double>(rules.lowVolts));
    VEXOnotify(status);
}

// The lines that go out at most once a minute, the log's count of lost
// lines, and the hooks that have ended.
void logJob(time_t t)
{
    VEXOrefusedTick(t);
    VEXOkeysTick(t);
    VEXOcommandLogTick(t);
    VEXOlogTick();
    VEXOhooksReap(t);
}

// A new second t: the record of the second that ended is built once, from
// its samples and the latest status record, and each job runs in turn.
void secondPass(Supervisor* s, time_t t)
{
    VEXOchargeState* state = &s->state;
    const vexoInfo info = VEXOinfo_Make(state, &s->rep);
    if (state->numSamples > 0)
        s->volts = info.battV;
    // The estimate of the second: to the leases (the peer of command 1 gets
    // the info without it), the NUT feed, the hooks and the rules.
    const float charge = VEXOestimateCharge(&s->estimate);
    const float runtime = VEXOestimateRuntime(&s->estimate);
    vexoInfo leased = info;
    if (charge >= 0)
        vexoInfoSetEstimate(&leased, charge, runtime);
    VEXOtelemetrySend(state, info, t, &leased);
    VEXOupsEstimate(charge, runtime);
    VEXOupsSecond(state, info);
    VEXOhooksEstimate(charge, runtime);
    VEXOshutdownEstimate(&s->rules, charge, runtime);
    VEXOtelemetryNewSecond(state, t);
    if (!VEXObit(s->rep.outputs, onbatt)) // the on/off cycle stands still on battery
        VEXOdutyCycleStep(state);
    VEXOshutdownSecond(&s->rules, s->rep, s->volts, state);
    // A host back on battery with too little charge goes down again.
    if (VEXOpowerdownSecond(VEXObit(s->rep.outputs, onbatt), charge) != 0) {
        s->rules.due = true;
        s->rules.reason = VEXO_RESTART_REASON;
    }
    statusJob(s);
    logJob(t);
    VEXOshutdownRun(&s->rules, s->rep, state);
    s->lastSecond = t;
}

// ---- The loop's callbacks ----------------------------------------------------

void lineQuiet(int quiet, void*)
{
    if (quiet)
        VEXOlog(LOG_WARNING, "no good packet from the board for 2 s: waiting");
    else
        VEXOlog(LOG_NOTICE, "good packets from the board again");
}

void linkFailure(const char* msg, void* data)
{
    const auto* s = static_cast<const Supervisor*>(data);
    VEXOlog(LOG_ERR, "%s", msg);
    VEXOhooksEnd(); // the hooks end with us, but for this last one
    VEXOevent("link-failed", msg, &s->state, &s->rep);
}

// A wait for the board that has gone on for a second without a good packet:
// the jobs of each new second go on, on the last record the board sent.
void stalledWait(void* data)
{
    auto* s = static_cast<Supervisor*>(data);
    if (!s->haveRecord)
        return; // no record yet to act on
    VEXOshutdownReap(&s->rules);
    if (const time_t t = time(nullptr); t != s->lastSecond) {
        s->noPacket = true;
        secondPass(s, t);
    }
    VEXOwatchdog();
}

// Each cycle, after regulation: the lock's transitions.
void watchLock(Supervisor* s, const VEXOrequest& req, std::int32_t targetBefore)
{
    const VEXOchargeState& state = s->state;
    const double ma = battI(s->rep.adc7) / 1000.0;
    if (state.locked && !s->locked) {
        VEXOlog(LOG_INFO, "%s at PWM low time %u, %.1f mA for %d mA", s->everLocked ? "locked again" : "locked",
                static_cast<unsigned>(req.pwm_lo), ma, state.targetI / 1000);
        s->everLocked = true;
    } else if (!state.locked && s->locked) {
        VEXOlog(LOG_NOTICE, "lock lost at PWM low time %u, %.1f mA: searching for %d mA",
                static_cast<unsigned>(req.pwm_lo), ma, state.targetI / 1000);
    }
    if (state.locked && targetBefore > 0 && state.targetI == 0 && VEXObit(s->rep.outputs, onbatt) == 0)
        VEXOlog(LOG_WARNING, "cannot hold %d mA at PWM low time %u: charging off", targetBefore / 1000,
                static_cast<unsigned>(req.pwm_lo));
    s->locked = state.locked != 0;
}

} // namespace

void VEXOBatteryCharge(FILE* f, std::int32_t targetI, const VEXOsettings* settings)
{
    std::array<byte, AVR_BUFFER_SIZE> reqBuf{};
    std::array<byte, AVR_BUFFER_SIZE> repBuf{};
    ByteArrayRef bReq = BAR(reqBuf.data(), AVR_BUFFER_SIZE);
    const ByteArrayRef repAll = BAR(repBuf.data(), AVR_BUFFER_SIZE);
    Supervisor& s = supervisor;
    s.settings = *settings;
    VEXOchargeState_Init(&s.state, targetI, settings->on, settings->off);
    VEXOshutdownRulesInit(&s.rules, &s.settings);
    VEXOestimateInit(&s.estimate, &s.settings.battery);
    s.reportEstimate = settings->batteryGiven || settings->shutdownRuntime > 0 || settings->shutdownCharge > 0;

    processDaemonize();
    // Detached: the hang-up of the terminal that started it is no concern.
    signal(SIGHUP, SIG_IGN);
    startServices(&s);
    // Bytes that never form a packet are waited out; only silence ends it.
    AVRwaitOutNoise(lineQuiet, &s);
    AVRonLinkFailure(linkFailure, &s);
    AVRwhileWaiting(stalledWait, &s);
    bool started = false;

    while (s.state.running) {
        VEXOUDPcommandCheck(&s.state);
        // After a stall the queued records are old: regulation and the
        // shutdown rules act on a fresh one.
        const ByteArrayRef bRep = AVRreplyGetFresh(f, repAll);
        bReq.len = VEXOrequestInitFromReply(bRep, bReq);
        const time_t t = time(nullptr);
        s.rep = VEXOreply_Get(bRep);
        s.haveRecord = true;
        VEXOestimateSample(&s.estimate, battV(s.rep.adc6), battI(s.rep.adc7), VEXObit(s.rep.outputs, onbatt) != 0,
                           clockNowMs());
        VEXOcontrolStatus(&s.control, s.rep);
        if (!started) {
            VEXOevent("started", nullptr, &s.state, &s.rep);
            started = true;
        }
        VEXOshutdownReap(&s.rules);
        if (t != s.lastSecond) {
            s.noPacket = false;
            secondPass(&s, t);
        }
        VEXOtelemetrySample(&s.state, &s.rep);
        VEXOrequest req = VEXOrequest_Get(bReq);
        req.outputs = VEXOsetBit(req.outputs, pwm1en | pwm2en, s.state.targetI > 0);
        req.outputs = VEXOsetBit(req.outputs, opamp, 1);
        req.pwm_t = s.state.lock_max;
        const std::int32_t targetBefore = s.state.targetI;
        VEXOregulate(&s.state, &s.rep, &req);
        watchLock(&s, req, targetBefore);
        VEXOrequest_Put(bReq, req);
        AVRsendRequest(f, bReq, repAll, VEXOcallback);
        VEXOcontrolServe(&s.control, f, repAll); // one-shot commands, between cycles
        if (!s.ready)                            // until the manager has taken it
            s.ready = VEXOnotify("READY=1") != 0;
        VEXOwatchdog();
    }
}

void VEXOsupervise(FILE* f, std::int32_t targetI, const VEXOsettings* settings, void*)
{
    if (settings->ignoredAfterCharge[0] != '\0')
        VEXOerror("vexo: ignored after --charge (give them before it): %s\n", settings->ignoredAfterCharge);
    VEXOBatteryCharge(f, targetI, settings);
}
