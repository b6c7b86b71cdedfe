// The supervisor's settings as the command line gives them: the options fill
// one record, which --charge hands to the supervisor (avr/vexo_options.h).
#pragma once

#include <array>
#include <cstdint>

#include <netinet/in.h>

#include "avr/vexo_wire.h"

constexpr int VEXO_ALLOW_MAX = 16;    // entries of --allow
constexpr int VEXO_LOW_BATTERY_S = 5; // seconds in a row below --shutdown-volts
// The largest --shutdown-volts: the board reports no higher voltage.
constexpr double VEXO_SHUTDOWN_VOLTS_MAX = 5.38;
static_assert(VEXO_SHUTDOWN_VOLTS_MAX <= 65535 / VEXO_VOLT_TICKS);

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
