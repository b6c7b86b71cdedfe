// The charging supervisor: one loop over the serial stream that regulates
// the charging current and follows the on/off cycle each cycle, and once a
// second runs its jobs in one order (telemetry, the NUT feed, the shutdown
// rules, the service status, the rate-limited log lines, the shutdown
// command). Its services start in one ordered list and end in the reverse
// order when the process exits.
#pragma once

#include <cstdint>
#include <cstdio>

#include "avr/vexo_settings.h"

// The charging supervisor on the port f, with the target targetI (µA) and
// the settings of the command line; runs until the process ends.
void VEXOBatteryCharge(FILE* f, std::int32_t targetI, const VEXOsettings* settings);

// The hook --charge calls (avr/vexo_options.h): says the settings that came
// too late on standard error, then VEXOBatteryCharge.
void VEXOsupervise(FILE* f, std::int32_t targetI, const VEXOsettings* settings, void* data);
