// The charging supervisor's state record and its sample statistics, the
// regulation of the charging current and the on/off cycle.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include <netinet/in.h>

#include "avr/vexo.h"
#include "supervisor/lease.h"

constexpr int VEXO_PWM_PERIOD = 500;    // lock_max
constexpr int VEXO_DEAD_BAND_UA = 3000; // hold dead band
constexpr int VEXO_MAX_SAMPLES = 32;    // samples per second

struct VEXOchargeState {
    std::int32_t targetI;  // present target, µA; charging while > 0
    std::int32_t masterI;  // configured target, µA
    std::int32_t time_on;  // on phase, s
    std::int32_t time_off; // off phase, s
    std::int32_t timer;    // > 0: seconds left on; <= 0: minus seconds off
    unsigned locked : 1;   // search closed, holding
    unsigned running : 1;  // loop runs while set; nothing clears it, kept as the loop's documented condition
    unsigned logging : 1;  // read by nothing, kept so that the record's flag word keeps its layout
    word lock_hi;          // upper bound of the pwm_lo search
    word lock_lo;          // lower bound of the pwm_lo search
    word lock_max;         // PWM period and largest pwm_lo
    std::array<float, VEXO_MAX_SAMPLES> pwm;
    std::array<float, VEXO_MAX_SAMPLES> V;
    std::array<float, VEXO_MAX_SAMPLES> I;
    std::array<float, VEXO_MAX_SAMPLES> T;
    time_t last_t;           // second of the samples
    std::int32_t numSamples; // valid entries of pwm, V, I, T
    std::int32_t txSocket;   // telemetry socket, -1 when none
    std::int32_t rxSocket;   // command socket (negative: failed to open)
    sockaddr_in to;          // telemetry destination
    std::array<char, 256> IPADRS;
    std::int32_t toPort;
    VEXOleaseTable leases; // subscribers besides the command-1 peer
};

// Starting values; no command socket yet (VEXOcommandOpen).
void VEXOchargeState_Init(VEXOchargeState* state, std::int32_t targetI, std::int32_t on, std::int32_t off);

// Mean of the first count entries without the smallest and the largest.
float smoothAverage(const float* arr, std::int32_t count);

// Plain mean of the first count entries; 0 for none.
float average(const float* arr, std::int32_t count);

// One cycle of current regulation: the bisection search of pwm_lo while not
// locked, then the one-count hold with its dead band. rep is the board's
// reply; req->pwm_lo holds the present low time on entry and the new one on exit.
void VEXOregulate(VEXOchargeState* state, const VEXOreply* rep, VEXOrequest* req);

// Steps the on/off cycle by one second.
void VEXOdutyCycleStep(VEXOchargeState* state);
