// The battery's state of charge and the runtime left, estimated from what
// the board reports each cycle: the voltage corrected for the internal
// resistance where the current is small, charge counted in and out with the
// board's current, re-anchored on the open-circuit-voltage curve when the
// battery rests. Plain data, no heap.
#pragma once

#include <cstdint>

#include "avr/vexo_settings.h"

// Below this current (mA; or the capacity over VEXO_ESTIMATE_SMALL_C, when
// larger) the battery counts as resting; after VEXO_ESTIMATE_REST_MS of it
// the charge is drawn towards the curve's, with the time constant
// VEXO_ESTIMATE_ANCHOR_MS. The first estimate is the curve's charge at the
// corrected voltage averaged over the first VEXO_ESTIMATE_START_MS.
constexpr float VEXO_ESTIMATE_SMALL_MA = 20;
constexpr float VEXO_ESTIMATE_SMALL_C = 20;
constexpr long long VEXO_ESTIMATE_REST_MS = 10000;
constexpr float VEXO_ESTIMATE_ANCHOR_MS = 10000;
constexpr long long VEXO_ESTIMATE_START_MS = 1000;
// Under a load below the capacity over VEXO_ESTIMATE_LOAD_C (a current
// small enough for the resistance to account for the voltage's drop), the
// count is drawn slowly towards the curve's charge at the corrected
// voltage, with the time constant VEXO_ESTIMATE_BLEND_MS: a capacity set
// wrong or a count gone astray is mended over a long discharge.
constexpr float VEXO_ESTIMATE_LOAD_C = 5;
constexpr float VEXO_ESTIMATE_BLEND_MS = 1200000;
// The load's average for the runtime: its time constant; and the longest
// gap between records counted (the line quiet longer: the rest is not).
constexpr float VEXO_ESTIMATE_LOAD_MS = 10000;
constexpr long long VEXO_ESTIMATE_GAP_MS = 60000;

struct VEXOestimate {
    VEXObatteryModel model;
    float charge = -1;   // 0 to 1; < 0 unknown
    float runtimeS = -1; // seconds left at the present load; < 0 unknown
    long long lastMs = 0;
    bool started = false;  // a sample has come
    long long startMs = 0; // the first sample's time
    double startVolts = 0; // the sum of the corrected voltages before the first estimate,
    int startSamples = 0;  //   and their number
    long long restMs = 0;  // how long the current has been small
    float loadMa = -1;     // the average current drawn on battery; < 0 unknown
    float smallMa = VEXO_ESTIMATE_SMALL_MA;
    float blendMa = 0; // below it the corrected voltage is trusted under load
    double count = -1; // the charge as counted, 0 to 1 (a double: a record's share is tiny)
};

void VEXOestimateInit(VEXOestimate* e, const VEXObatteryModel* model);

// One status record: battery volts and µA (positive: charging), at ms on
// the monotonic clock.
void VEXOestimateSample(VEXOestimate* e, float volts, std::int32_t microamps, bool onBattery, long long ms);

// The state of charge at open-circuit voltage volts on the model's curve.
float VEXOestimateCurveCharge(const VEXObatteryModel* model, float volts);

// 0 to 1; < 0 while unknown.
float VEXOestimateCharge(const VEXOestimate* e);
// Seconds left on battery at the present load; < 0 while unknown.
float VEXOestimateRuntime(const VEXOestimate* e);
