// The board as Network UPS Tools sees it: once a second the supervisor
// writes the second's readings, under NUT's variable names, into a named
// pipe that NUT's dummy-ups driver reads in dummy-loop mode (--ups-file).
//
// Each record is one write of at most PIPE_BUF bytes, so the driver never
// sees half of one, and it ends with "TIMER 0": the driver applies the
// record, returns to its main loop, and reads the next one a cycle later.
// While the supervisor writes nothing (stopped, hung, ended) the driver
// waits on the pipe, stops answering upsd, and upsd reports "Data stale"
// once its MAXAGE has passed: NUT's own rule for a device that went quiet.
//
// Nothing here waits: the pipe is opened and written without blocking, a
// second whose record the driver has not taken yet is skipped, and a
// failure is logged once (and its end once), never every second.
#pragma once

#include <cstddef>
#include <ctime>

#include <sys/types.h>

#include "avr/vexo.h"
#include "supervisor/charge.h"

constexpr size_t VEXO_UPS_RECORD_MAX = 512; // well under PIPE_BUF (4096)

// The setting and its run-time state.
struct VEXOups {
    const char* path = nullptr; // --ups-file; nullptr: off
    float lowVolts = 0;         // battery.voltage.low and the LB threshold; 0: not set
    int fd = -1;                // the pipe's write end, -1 while no driver reads it
    dev_t dev = 0;              // the open pipe's device and inode, for seeing it
    ino_t ino = 0;              //   removed or replaced under the path
    bool checked = false;       // the pipe has been made or found
    int failing = 0;            // errno of the failure last logged, 0 while writing works
    bool estimate = false;      // the battery is described or a rule reads the estimate: it is reported
    int chargeLow = 0;          // battery.charge.low and an LB threshold, %; 0: not set
    int runtimeLow = 0;         // battery.runtime.low and an LB threshold, s; 0: not set
    float charge = -1;          // the latest estimate, 0 to 1 (< 0: unknown)
    float runtimeS = -1;        //   and its runtime, s
};

extern VEXOups vexoUps;

// What one record says besides the telemetry record's readings.
struct VEXOupsView {
    bool charging = false; // on line power with the charging outputs on
    float lowVolts = 0;    // 0: no battery.voltage.low, never LB
    // The estimate: battery.charge and battery.runtime when known (>= 0);
    // battery.charge.low and battery.runtime.low when set (> 0), each also
    // LB on battery once the estimate is below it.
    float charge = -1; // 0 to 1
    float runtimeS = -1;
    int chargeLow = 0;
    int runtimeLow = 0;
};

// Writes the record of info into buf (NUL-terminated); returns its length,
// or 0 when it does not fit.
size_t VEXOupsRecord(const vexoInfo& info, const VEXOupsView& view, char* buf, size_t size);

// Starts the feed into the pipe at path (nullptr: none), made when missing;
// lowVolts: the battery voltage at which the board reports LB (0: never)
// and that it reports as battery.voltage.low.
void VEXOupsStart(const char* path, float lowVolts);
void VEXOupsEnd();

// The estimator's part: whether records carry the estimate (only when the
// battery is described or a rule reads it, so that the record of a
// supervisor without those settings stays as it was), the thresholds of
// --shutdown-charge (%) and --shutdown-runtime (s), 0 for unset.
void VEXOupsEstimateStart(bool report, int chargeLow, int runtimeLow);
// The estimate for the next record (each < 0: unknown).
void VEXOupsEstimate(float charge, float runtimeS);

// The feed's job of a second: the second's record info (the telemetry
// datagram's), when the second had samples. Each second the path is looked
// at: when it no longer names the open pipe (removed, or replaced by another
// file) that one is closed, once logged, and the path is made again or the
// file now there opened.
void VEXOupsSecond(const VEXOchargeState* state, const vexoInfo& info);
