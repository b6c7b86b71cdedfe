// The operator's event hook (--event-cmd): run on each transition the
// supervisor tells the log, without waiting, at most VEXO_HOOKS_MAX at once.
#pragma once

#include <array>
#include <ctime>

#include <sys/types.h>

#include "avr/vexo.h"
#include "supervisor/charge.h"

constexpr int VEXO_HOOKS_MAX = 4;     // event hooks running at once
constexpr int VEXO_HOOK_LIMIT_S = 60; // a hook still running after this is killed

struct VEXOhook {
    pid_t pid = 0; // 0: free
    time_t started = 0;
    std::array<char, 24> event{};
};

// From now on events run the hook at eventCmd (nullptr: none); SIGTERM and
// SIGINT end the running hooks with the supervisor.
void VEXOhooksStart(const char* eventCmd);

// Runs the event hook, if any, without waiting: PATH EVENT [DETAIL], with the
// latest readings of rep and state in its environment.
void VEXOevent(const char* event, const char* detail, const VEXOchargeState* state, const VEXOreply* rep);

// The battery estimate the hooks' environment carries from now on, as
// VEXO_BATTERY_CHARGE (percent) and VEXO_BATTERY_RUNTIME (seconds); each
// left out while < 0 (unknown).
void VEXOhooksEstimate(float charge, float runtimeS);

// Reaps hooks that have ended (logging failures) and kills overdue ones.
void VEXOhooksReap(time_t now);

// Ends the running hooks (SIGTERM to each one's process group): the
// supervisor is ending. Safe in a signal handler.
void VEXOhooksEnd();
