// The host's return after a power-failure shutdown. Before the shutdown
// command runs for a power failure, the supervisor writes the power-down
// flag DIR/power-down (DIR: $VEXO_CONTROL_DIR or /run/vexo, volatile),
// which names the rule, the time, the device and the return delay; the
// system-shutdown hook finds it at the very end of the shutdown and asks
// the board to sleep for the return delay, so that it powers the host up
// again, whether or not line power has come back by then. An operator's
// reboot or halt writes none, and the supervisor removes a stale one when
// it starts.
//
// The consecutive returns on battery live in STATE/returns (STATE:
// $STATE_DIRECTORY, as StateDirectory= gives it, or /var/lib/vexo),
// written before the command runs: each power-failure shutdown while no
// line power has been seen since the last one doubles the return delay, up
// to VEXO_RETURN_DELAY_CAP. A host back on battery with a known charge
// below --restart-charge shuts down again at once. Line power resets the
// count.
#pragma once

#include "avr/vexo_settings.h"

constexpr int VEXO_RETURN_DELAY_CAP = 3600; // doubling stops here (or at --return-delay, if longer)
constexpr char VEXO_POWERDOWN_FLAG[] = "power-down";
constexpr char VEXO_RETURNS_FILE[] = "returns";
constexpr char VEXO_STATE_DIR[] = "/var/lib/vexo";
// The rule of a shutdown for a host back on battery with too little charge.
constexpr char VEXO_RESTART_REASON[] = "restart-charge";

// The service: paths from the environment, the stale flag removed, the
// count of returns read.
void VEXOpowerdownStart(const VEXOsettings* settings, const char* device);

// The return delay the next power-failure shutdown asks for: --return-delay
// doubled for each consecutive return, capped.
int VEXOpowerdownDelay();
// Consecutive returns on battery so far, as read at start or counted since.
int VEXOpowerdownReturns();

// Right before the shutdown command runs for the rule reason (nullptr: not
// a power failure, nothing written): the count and delay into the state
// file, then the flag. Logs what it wrote; 1 when the flag is in place.
int VEXOpowerdownMark(const char* reason);

// One second: line power (onBattery 0) resets the count; on
// battery in a run that began after a return, a known charge (0 to 1; < 0 unknown) below
// --restart-charge makes the shutdown due once: 1, and the log says so.
int VEXOpowerdownSecond(int onBattery, float charge);

// The paths in use (for the log and the tests).
const char* VEXOpowerdownFlagPath();
const char* VEXOpowerdownStatePath();
