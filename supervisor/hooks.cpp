// The operator's event hook: PATH EVENT [DETAIL] run without waiting, with
// the latest readings in its environment; reaped, and killed when overdue.
#include "supervisor/hooks.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "supervisor/spawn.h"
#include "supervisor/syslog.h"

namespace {

struct Hooks {
    const char* eventCmd = nullptr; // --event-cmd; nullptr: none
    bool running = false;           // the supervisor has started
    std::array<VEXOhook, VEXO_HOOKS_MAX> slots{};
    float charge = -1; // the battery estimate, 0 to 1
    float runtimeS = -1;
};
Hooks hooks;

} // namespace

// SIGTERM or SIGINT: the running hooks end with us, and we end by the signal.
static void endBySignal(int sig)
{
    VEXOhooksEnd();
    raise(sig); // delivered on return, with the default action restored
}

void VEXOhooksStart(const char* eventCmd)
{
    hooks.eventCmd = eventCmd;
    hooks.running = true;
    struct sigaction sa {};
    sa.sa_handler = endBySignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

void VEXOhooksEstimate(float charge, float runtimeS)
{
    hooks.charge = charge;
    hooks.runtimeS = runtimeS;
}

void VEXOevent(const char* event, const char* detail, const VEXOchargeState* state, const VEXOreply* rep)
{
    if (!hooks.running || hooks.eventCmd == nullptr)
        return;
    const auto slot =
        std::find_if(hooks.slots.begin(), hooks.slots.end(), [](const VEXOhook& h) { return h.pid == 0; });
    if (slot == hooks.slots.end()) {
        VEXOlog(LOG_WARNING, "event hook skipped for %s: %d hooks still running", event, VEXO_HOOKS_MAX);
        return;
    }
    // The environment: ours, less the service manager's socket, plus the readings.
    constexpr size_t ENV_MAX = 256;
    std::array<char*, ENV_MAX + 8> env{};
    size_t n = 0;
    for (char** e = environ; *e != nullptr && n < ENV_MAX; e++)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0 && std::strncmp(*e, "VEXO_", 5) != 0)
            env[n++] = *e;
    static std::array<std::array<char, 48>, 8> values;
    const double volts = static_cast<double>(battV(rep->adc6));
    const double ma = battI(rep->adc7) / 1000.0;
    snprintf(values[0].data(), values[0].size(), "VEXO_EVENT=%s", event);
    snprintf(values[1].data(), values[1].size(), "VEXO_BATTERY_V=%.3f", volts);
    snprintf(values[2].data(), values[2].size(), "VEXO_BATTERY_MA=%.1f", ma);
    snprintf(values[3].data(), values[3].size(), "VEXO_ON_BATTERY=%d", VEXObit(rep->outputs, onbatt));
    snprintf(values[4].data(), values[4].size(), "VEXO_LOCKED=%d", state->locked ? 1 : 0);
    snprintf(values[5].data(), values[5].size(), "VEXO_TARGET_MA=%d", static_cast<int>(state->masterI / 1000));
    size_t count = 6;
    if (hooks.charge >= 0)
        snprintf(values[count++].data(), values[0].size(), "VEXO_BATTERY_CHARGE=%.1f",
                 static_cast<double>(hooks.charge) * 100);
    if (hooks.runtimeS >= 0)
        snprintf(values[count++].data(), values[0].size(), "VEXO_BATTERY_RUNTIME=%.0f",
                 static_cast<double>(hooks.runtimeS));
    for (size_t i = 0; i < count; i++)
        env[n++] = values[i].data();
    env[n] = nullptr;

    char* argv[] = {const_cast<char*>(hooks.eventCmd), const_cast<char*>(event), const_cast<char*>(detail), nullptr};
    if (detail == nullptr || detail[0] == '\0')
        argv[2] = nullptr;
    // Standard streams on /dev/null, default signal dispositions (SIGHUP is
    // ignored here), nothing else of ours open, and the hook's own session:
    // it outlives nothing of ours.
    int error = 0;
    const pid_t pid = VEXOspawn(hooks.eventCmd, argv, env.data(),
                                VEXOspawnRules{.nullStdio = true, .defaultSignals = true, .newSession = true}, &error);
    if (pid < 0) {
        VEXOlog(LOG_WARNING, "event hook %s for %s: %s", hooks.eventCmd, event, strerror(error));
        return;
    }
    slot->pid = pid;
    slot->started = time(nullptr);
    snprintf(slot->event.data(), slot->event.size(), "%s", event);
}

void VEXOhooksReap(time_t now)
{
    for (auto& h : hooks.slots) {
        if (h.pid == 0)
            continue;
        int ws = 0;
        if (waitpid(h.pid, &ws, WNOHANG) == h.pid) {
            if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0)
                VEXOlog(LOG_WARNING, "event hook for %s exited with status %d", h.event.data(), WEXITSTATUS(ws));
            else if (WIFSIGNALED(ws))
                VEXOlog(LOG_WARNING, "event hook for %s ended by signal %d", h.event.data(), WTERMSIG(ws));
            h.pid = 0;
        } else if (now - h.started > VEXO_HOOK_LIMIT_S) {
            VEXOlog(LOG_WARNING, "event hook for %s still running after %d s: killed", h.event.data(),
                    VEXO_HOOK_LIMIT_S);
            kill(-h.pid, SIGKILL); // its whole group; reaped on a later call
            h.started = now;       // once
        }
    }
}

void VEXOhooksEnd()
{
    for (const auto& h : hooks.slots)
        if (h.pid > 0)
            kill(-h.pid, SIGTERM);
}
