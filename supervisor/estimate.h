// The battery's state of charge and the runtime left, estimated from what
// the board reports each cycle: the voltage corrected for the internal
// resistance where the current is small, charge counted in and out with the
// board's current, re-anchored on the open-circuit-voltage curve when the
// battery rests. Plain data, no heap.
#pragma once

#include <cstdint>

#include "avr/vexo_settings.h"

struct VEXOestimate {
    VEXObatteryModel model;
    float charge = -1;   // 0 to 1; < 0 unknown
    float runtimeS = -1; // seconds left at the present load; < 0 unknown
    long long lastMs = 0;
};

void VEXOestimateInit(VEXOestimate* e, const VEXObatteryModel* model);

// One status record: battery volts and µA (positive: charging), at ms on
// the monotonic clock.
void VEXOestimateSample(VEXOestimate* e, float volts, std::int32_t microamps, bool onBattery, long long ms);

// 0 to 1; < 0 while unknown.
float VEXOestimateCharge(const VEXOestimate* e);
// Seconds left on battery at the present load; < 0 while unknown.
float VEXOestimateRuntime(const VEXOestimate* e);
