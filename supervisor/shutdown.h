// The shutdown rules and the shutdown command. Two rules shut the host
// down on battery: the timer of --shutdown (the command once the countdown
// has run out, and every VEXO_SHUTDOWN_REPEAT s after while on battery),
// and the low-battery watch of --shutdown-volts (the battery, on battery,
// below the threshold for VEXO_LOW_BATTERY_S s in a row; from then on it
// alone decides until line power returns). Both step once for every second
// of the monotonic clock, whatever the loop does; the command runs through
// /bin/sh without waiting, one at a time, or, with VEXO_SHUTDOWN_PIPE set
// (a supervisor without root), by the privileged service that one byte
// written to that named pipe starts.
#pragma once

#include <sys/types.h>

#include "avr/vexo.h"
#include "avr/vexo_settings.h"
#include "supervisor/charge.h"

constexpr int VEXO_SHUTDOWN_REPEAT = 15;                    // seconds between shutdown attempts
constexpr char VEXO_SHUTDOWN_COMMAND[] = "shutdown -h now"; // through /bin/sh, as system(3) runs it

struct VEXOlowBattery {
    float volts = 0;   // the threshold; 0: off
    int belowS = 0;    // seconds in a row on battery below it
    int repeatIn = -1; // once set off: seconds until the command is due again; -1 before
};

// What a second of the watch asks for.
enum class VEXOlowBatteryVerdict {
    None,  // nothing
    Now,   // the battery has just been found low: shut down now
    Again, // still on battery since: the shutdown command again
};

// One second of the watch, with the battery voltage of the second just past
// (0 when there was no reading). Line power resets it.
VEXOlowBatteryVerdict VEXOlowBatteryStep(VEXOlowBattery* watch, int onBattery, float volts);

// True from the verdict Now until line power returns.
inline bool VEXOlowBatterySetOff(const VEXOlowBattery& watch) { return watch.repeatIn >= 0; }

// The estimator's rules (--shutdown-runtime, --shutdown-charge): on battery,
// the runtime left or the state of charge below its threshold for
// VEXO_LOW_BATTERY_S s in a row sets it off, and from then on the command is
// due at once and every VEXO_SHUTDOWN_REPEAT s until line power returns.
struct VEXOestimateWatch {
    int runtimeS = 0;           // --shutdown-runtime; 0: off
    int chargePct = 0;          // --shutdown-charge; 0: off
    float charge = -1;          // the estimate of the second, 0 to 1 (< 0: unknown)
    float runtime = -1;         //   and the runtime, s (< 0: unknown)
    int belowS = 0;             // seconds in a row on battery below a threshold
    int repeatIn = -1;          // once set off: seconds until the command is due again; -1 before
    const char* rule = nullptr; // "runtime" or "charge": the rule below its threshold
};

// Which of the estimator's rules the estimate breaks now ("runtime",
// "charge"), or nullptr.
const char* VEXOestimateBelow(const VEXOestimateWatch& watch);
// One second of the estimator's rules: what VEXOlowBatteryStep's verdicts mean, the same.
VEXOlowBatteryVerdict VEXOestimateWatchStep(VEXOestimateWatch* watch, int onBattery);
inline bool VEXOestimateWatchSetOff(const VEXOestimateWatch& watch) { return watch.repeatIn >= 0; }

// One second of the timer: the new countdown value (-1 idle); *runShutdown
// becomes 1 when the shutdown command is due now.
int VEXOpowerWatch(int shutdown_pending, int onBattery, int shutdelay, int* runShutdown);

// Both rules, their clock and the command.
struct VEXOshutdownRules {
    VEXOlowBattery low;
    VEXOestimateWatch estimate;
    int shutdelay = -1;   // --shutdown
    int pending = -1;     // the timer's countdown, -1 idle
    int onBattery = -1;   // as the last second saw it; -1 before the first record
    long long lastMs = 0; // when the rules last stepped, on the monotonic clock
    // Monotonic time not yet stepped. It starts half a second in, so that
    // the jitter of a cycle that notices each new second steps once a
    // second, never 0 or 2 times.
    long long carryMs = 500;
    float lowVolts = 0; // > 0 while the low-battery shutdown holds: the voltage that set it off
    pid_t pid = 0;      // the shutdown command while it runs
    bool due = false;   // the command is due at the end of this second
    // The rule that made it due: "timer", "voltage" (and the estimator's
    // "runtime", "charge"); nullptr before any did.
    const char* reason = nullptr;
};

void VEXOshutdownRulesInit(VEXOshutdownRules* r, const VEXOsettings* settings);

// The battery estimate the rules' next second acts on (each < 0: unknown).
void VEXOshutdownEstimate(VEXOshutdownRules* r, float charge, float runtimeS);

// The rules' job of a second, on the latest record rep and the battery
// voltage of the latest second with samples: steps both rules for the
// seconds that have passed, and tells the log and the hook of line power
// lost or back, a shutdown pending or cancelled, and a low battery.
void VEXOshutdownSecond(VEXOshutdownRules* r, const VEXOreply& rep, float volts, const VEXOchargeState* state);

// The last job of a second: when the command is due, the hook, the service
// manager told, and the command started.
void VEXOshutdownRun(VEXOshutdownRules* r, const VEXOreply& rep, const VEXOchargeState* state);

// Between cycles: once the command has ended, logs its exit status.
void VEXOshutdownReap(VEXOshutdownRules* r);
