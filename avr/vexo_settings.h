// The supervisor's settings as the command line gives them: the options fill
// one record, which --charge hands to the supervisor (avr/vexo_options.h).
#pragma once

#include <array>
#include <cstdint>

#include <netinet/in.h>

#include "avr/vexo_wire.h"
#include "lib/keyed.h"

constexpr int VEXO_ALLOW_MAX = 16;    // entries of --allow
constexpr int VEXO_LOW_BATTERY_S = 5; // seconds in a row below --shutdown-volts
// The largest --shutdown-volts: the board reports no higher voltage.
constexpr double VEXO_SHUTDOWN_VOLTS_MAX = 5.38;
static_assert(VEXO_SHUTDOWN_VOLTS_MAX <= 65535 / VEXO_VOLT_TICKS);
// --return-delay, s: what the board sleeps after a power-failure shutdown.
constexpr int VEXO_RETURN_DELAY_MIN = 10;
constexpr int VEXO_RETURN_DELAY_MAX = 86400;

// The battery as the estimator of its charge and runtime sees it: its
// capacity, internal resistance and open-circuit-voltage curve (points in
// order of rising voltage; none: a single Li-ion cell's).
constexpr int VEXO_CURVE_POINTS_MAX = 16;
struct VEXOcurvePoint {
    float volts;  // open-circuit voltage
    float charge; // state of charge there, 0 to 1
};
struct VEXObatteryModel {
    float capacityMah = 2000;
    float ohms = 0.1f;
    int points = 0;
    std::array<VEXOcurvePoint, VEXO_CURVE_POINTS_MAX> curve{};
};

// One entry of the access list, in host byte order.
struct VEXOallowNet {
    std::uint32_t net;
    std::uint32_t mask;
};

struct VEXOsettings {
    int on = 60;                    // --on, s
    int off = 60;                   // --off, s
    int shutdelay = -1;             // --shutdown, s; <= 0: no timer
    float shutdownVolts = 0;        // --shutdown-volts; 0: off
    const char* eventCmd = nullptr; // --event-cmd
    in_addr listen{INADDR_ANY};     // --listen
    const char* listenText = nullptr;
    std::array<VEXOallowNet, VEXO_ALLOW_MAX> allow{};
    int allowCount = 0;              // 0: commands from anyone
    const char* allowText = nullptr; // as given
    const char* upsFile = nullptr;   // --ups-file
    VEXObatteryModel battery;        // --battery-mah, --battery-ohms, --battery-curve
    int shutdownRuntime = 0;         // --shutdown-runtime, s; 0: off
    int shutdownCharge = 0;          // --shutdown-charge, %; 0: off
    int returnDelay = 120;           // --return-delay: s the board sleeps after a power-failure shutdown
    int restartCharge = 0;           // --restart-charge, %: a host back on battery below it goes down again
    std::array<const char*, KEYED_KEYS_MAX> keyFiles{}; // --key, once or twice (the key replacing the other)
    int keyCount = 0;                                   // 0: plain UDP commands
    // The supervisor settings that followed the --charge that started the
    // supervisor, "--NAME VALUE ...", and so never took effect; "" when none.
    const char* ignoredAfterCharge = "";
};

// Option values. Each returns 1 when text is good (and stores it), else 0.
int VEXOparseListen(const char* text, VEXOsettings* settings);
int VEXOparseAllow(const char* text, VEXOsettings* settings);
// A plain decimal number of volts ("3.3", "0" for off) up to
// VEXO_SHUTDOWN_VOLTS_MAX, stored in *volts.
int VEXOparseShutdownVolts(const char* text, float* volts);
// Plain decimal seconds from VEXO_RETURN_DELAY_MIN to VEXO_RETURN_DELAY_MAX.
int VEXOparseReturnDelay(const char* text, int* seconds);
// Plain decimal percent from 0 (off) to 100.
int VEXOparseRestartCharge(const char* text, int* percent);
