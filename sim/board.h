// The simulated board firmware: output state, PWM, EEPROM with eeAck,
// sleep, line power and a simple analog model of the battery.
//
// simBoardApply takes a request the way the host expects the firmware to;
// simBoardStep advances the analog model; simBoardReply encodes the model's
// values with the inverses of battV, battI and the temperature rule, so the
// host's report reads back what the model holds.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>

#include "avr/vexo_wire.h"

struct SimBoardConfig {
    double imaxUa = 600000;         // charging current with pwm_lo 0
    double idleUa = -2100;          // line power, not charging
    double batteryLoadUa = -150000; // running on the battery
    double noiseUa = 0;             // +- uniform noise on the current
    double voltsStart = 3.70;       // battery voltage at start
    double dischargeMvS = 0;        // on battery: millivolts lost a second; 0: as the load draws
    double celsius = 22.5;          // board temperature
    unsigned seed = 1;              // noise seed
    std::string eepromPath;         // EEPROM kept in this file when not empty
    // The battery model: with a capacity, the battery is a Li-ion cell whose
    // charge the current moves and whose voltage is its open-circuit voltage
    // at that charge (simCellVolts) plus current times resistance; without
    // one, the voltage model above (the default, as the board always was).
    double capacityMah = 0;  // > 0: the battery model on
    double cellOhms = 0.1;   // its internal resistance
    double chargeUa = -1;    // its current on line power; < 0: as the PWM sets it (or idleUa)
    double chargeStart = -1; // its state of charge at start, 0 to 1; < 0: from voltsStart
};

// The open-circuit voltage of a single Li-ion cell at state of charge 0 to 1,
// and the charge at a voltage (its inverse).
double simCellVolts(double charge);
double simCellCharge(double volts);

// What the battery model knows for sure: the truth estimates are checked against.
struct SimBatteryTruth {
    bool model = false;   // the battery model is on; nothing below holds otherwise
    double charge = 0;    // state of charge, 0 to 1
    double runtimeS = 0;  // seconds from this charge to empty at the load on battery
    double loadMa = 0;    // the load on battery
    double ocv = 0;       // the open-circuit voltage now
    double volts = 0;     // the terminal voltage now
    double currentMa = 0; // the battery current now (positive: charging)
};

struct SimBoard {
    SimBoardConfig cfg;
    word outputs = jp3Off; // PWMs off, offset/buck/LED on, line power
    word pwm_lo = 250;
    word pwm_t = 500;
    word adc0 = 0x0300;
    word adc2 = 0x0280;
    double volts = 3.70;
    double currentUa = -2100; // last modelled battery current
    double charge = 0;        // the battery model's state of charge, 0 to 1
    bool onBattery = false;
    bool eeAcked = false;
    byte eeAddr = 0;
    byte eeData = 0;
    std::array<byte, 256> eeprom{};
    std::uint32_t sleepRequested = 0; // seconds of silence after the next status
    long eepromWriteFailures = 0;     // writes of the EEPROM file that failed
    int eepromWriteErrno = 0;         // errno of the latest of them
    bool pinned = false;              // report the raw readings below instead of the model's
    word pinAdc0 = 0, pinAdc2 = 0, pinAdc6 = 0, pinAdc7 = 0, pinTemp = 0;
    std::mt19937 rng{1};
};

// A board at its power-on state; loads the EEPROM file when one is named.
void simBoardInit(SimBoard* b, const SimBoardConfig& cfg);

// Applies a request; returns false when an EEPROM file write failed.
bool simBoardApply(SimBoard* b, const VEXOrequest& req);

// Advances the analog model by dt seconds.
void simBoardStep(SimBoard* b, double dt);

// The status record of the present state, checksum filled in.
VEXOreply simBoardReply(SimBoard* b);

// Reports these raw readings from now on, whatever the model holds.
void simBoardPinReadings(SimBoard* b, word adc0, word adc2, word adc6, word adc7, word temp);

// Switches line power (true) or battery (false).
void simBoardSetLinePower(SimBoard* b, bool line);

// The battery model: capacity (0: off), resistance, load on battery (µA,
// negative), current on line power (µA; < 0: as the PWM sets it), the
// state of charge now. Turning the model on takes the charge from the
// present voltage.
void simBoardSetCapacity(SimBoard* b, double mah);
void simBoardSetCharge(SimBoard* b, double charge);
SimBatteryTruth simBoardTruth(const SimBoard& b);

// Sets the battery voltage, kept between SIM_VOLTS_MIN and SIM_VOLTS_MAX
// (with the battery model on: the charge whose open-circuit voltage it is).
void simBoardSetVolts(SimBoard* b, double volts);
constexpr double SIM_VOLTS_MIN = 3.0;
constexpr double SIM_VOLTS_MAX = 4.2;

// Raw encodings used by simBoardReply.
word simEncodeVolts(double volts);
word simEncodeMicroamps(double ua);
word simEncodeCelsius(double celsius);

// Writes the EEPROM image to path atomically (temporary file, fsync, rename);
// false with errno set when that fails.
bool simEepromSave(const std::string& path, const std::array<byte, 256>& image);
// Reads an EEPROM image: 0 when loaded, or the reason it was not: ENOENT for
// a missing file, EINVAL for one that is not 256 bytes, else the error of open or read.
int simEepromLoad(const std::string& path, std::array<byte, 256>* image);
