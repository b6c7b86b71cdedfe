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

// The open-circuit voltage curve of a single Li-ion cell at rest and room
// temperature: the model's curve when --battery-curve is not given.
constexpr VEXOcurvePoint VEXO_LIION_CURVE[] = {{3.00f, 0.00f}, {3.45f, 0.05f}, {3.60f, 0.10f}, {3.69f, 0.20f},
                                               {3.74f, 0.30f}, {3.78f, 0.40f}, {3.82f, 0.50f}, {3.87f, 0.60f},
                                               {3.93f, 0.70f}, {4.00f, 0.80f}, {4.08f, 0.90f}, {4.20f, 1.00f}};
constexpr int VEXO_LIION_CURVE_POINTS = static_cast<int>(sizeof VEXO_LIION_CURVE / sizeof VEXO_LIION_CURVE[0]);
static_assert(VEXO_LIION_CURVE_POINTS <= VEXO_CURVE_POINTS_MAX);

// The ranges of the battery's settings.
constexpr double VEXO_BATTERY_MAH_MAX = 1000000;
constexpr double VEXO_BATTERY_OHMS_MAX = 10;
constexpr int VEXO_SHUTDOWN_RUNTIME_MAX = 86400;
constexpr int VEXO_SHUTDOWN_CHARGE_MAX = 99;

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
    bool batteryGiven = false;       // any of --battery-mah, --battery-ohms, --battery-curve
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

// The battery's settings; each returns 1 when text is good (and stores it), else 0.
// --battery-mah: a plain decimal number of mAh above 0, up to VEXO_BATTERY_MAH_MAX.
int VEXOparseBatteryMah(const char* text, float* mah);
// --battery-ohms: a plain decimal number of ohms from 0 to VEXO_BATTERY_OHMS_MAX.
int VEXOparseBatteryOhms(const char* text, float* ohms);
// --battery-curve: "V:P,V:P,..." with 2 to VEXO_CURVE_POINTS_MAX points,
// volts (up to VEXO_SHUTDOWN_VOLTS_MAX) and percent (0 to 100) both rising.
int VEXOparseBatteryCurve(const char* text, VEXObatteryModel* model);
// --shutdown-runtime: whole seconds, 0 (off) to VEXO_SHUTDOWN_RUNTIME_MAX;
// --shutdown-charge: whole percent, 0 (off) to VEXO_SHUTDOWN_CHARGE_MAX.
int VEXOparseShutdownRuntime(const char* text, int* seconds);
int VEXOparseShutdownCharge(const char* text, int* percent);
// Plain decimal seconds from VEXO_RETURN_DELAY_MIN to VEXO_RETURN_DELAY_MAX.
int VEXOparseReturnDelay(const char* text, int* seconds);
// Plain decimal percent from 0 (off) to 100.
int VEXOparseRestartCharge(const char* text, int* percent);
