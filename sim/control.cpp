// The fault switches and the control commands of the simulated board.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "clients/common/cli.h"
#include "sim/server_impl.h"

// Each control function here takes s->mu before it touches the board or the fault switches, so it
// can run on a thread other than the serving one. Because std::mutex is not recursive, a caller
// must not already hold s->mu when it calls one.
void simSetLinePower(SimServer* s, bool line)
{
    std::lock_guard<std::mutex> lock(s->mu);
    simBoardSetLinePower(&s->board, line);
}

void simInjectSilence(SimServer* s, int ms)
{
    std::lock_guard<std::mutex> lock(s->mu);
    // The silence ends at an absolute time on the server clock: 2500 ms puts it 2.5 s past now. A
    // second call replaces the earlier deadline instead of extending it.
    s->faults.silentUntil = simServerNow(s) + ms / 1000.0;
}

// Sets one fault switch under the lock.
template <typename T> static void setFault(SimServer* s, T SimFaults::*field, T value)
{
    // The member pointer lets one template set any switch. T is deduced from both the field and
    // the value, so each caller passes a value of the field's own type (int or bool).
    std::lock_guard<std::mutex> lock(s->mu);
    s->faults.*field = value;
}

// These counts replace whatever count is already pending; they do not add to it.
void simInjectNoise(SimServer* s, int bytesPerGap) { setFault(s, &SimFaults::noiseBytes, bytesPerGap); }
void simInjectBadChecksum(SimServer* s, int frames) { setFault(s, &SimFaults::badChecksumFrames, frames); }
void simInjectShortFrame(SimServer* s, int frames) { setFault(s, &SimFaults::shortFrames, frames); }
void simInjectOversizedFrame(SimServer* s, int frames) { setFault(s, &SimFaults::oversizedFrames, frames); }
void simSetGarbage(SimServer* s, bool on) { setFault(s, &SimFaults::garbage, on); }
void simSetIgnoreRequests(SimServer* s, bool on) { setFault(s, &SimFaults::ignoreRequests, on); }
void simSetEepromDead(SimServer* s, bool on) { setFault(s, &SimFaults::eepromDead, on); }
void simSetConfirmAfter(SimServer* s, int replies) { setFault(s, &SimFaults::confirmAfter, replies); }
void simInjectBurst(SimServer* s, int records) { setFault(s, &SimFaults::burstRecords, records); }

void simSetBatteryVolts(SimServer* s, double volts)
{
    std::lock_guard<std::mutex> lock(s->mu);
    simBoardSetVolts(&s->board, volts);
}

void simSetDischarge(SimServer* s, double mvPerS)
{
    std::lock_guard<std::mutex> lock(s->mu);
    // Only the configuration changes here. Per board.h, 0 means the voltage falls as the load
    // draws.
    s->board.cfg.dischargeMvS = mvPerS;
}

void simSetBattery(SimServer* s, SimBatterySetting what, double value)
{
    std::lock_guard<std::mutex> lock(s->mu);
    SimBoard* b = &s->board;
    switch (what) {
    case SimBatterySetting::CapacityMah: simBoardSetCapacity(b, value); break;
    // No range check happens here; the bounds come from the control table in simControl.
    case SimBatterySetting::Ohms: b->cfg.cellOhms = value; break;
    // A load given as positive milliamps is stored as negative microamps, the board's sign for
    // drawing from the battery: 150 mA becomes -150000 µA.
    case SimBatterySetting::LoadMa: b->cfg.batteryLoadUa = -value * 1000; break;
    // Any negative value becomes -1, the configuration's marker for following the PWM. Other
    // values go from mA to µA: 500 becomes 500000.
    case SimBatterySetting::ChargeMa: b->cfg.chargeUa = value < 0 ? -1 : value * 1000; break;
    case SimBatterySetting::Charge: simBoardSetCharge(b, value); break;
    }
}

SimBatteryTruth simBatteryTruth(const SimServer* s)
{
    std::lock_guard<std::mutex> lock(s->mu);
    // The truth is returned by value, so the caller keeps a snapshot taken under the lock after it
    // is released.
    return simBoardTruth(s->board);
}

std::string simTruthText(const SimBatteryTruth& t)
{
    if (!t.model)
        return "no battery model (give it a capacity)";
    // snprintf cuts the text at 160 bytes rather than writing past the buffer.
    char text[160];
    snprintf(text, sizeof text, "battery %.1f %%, runtime %.0f s at %.0f mA, %.3f V open-circuit, %.3f V at %.1f mA",
             t.charge * 100, t.runtimeS, t.loadMa, t.ocv, t.volts, t.currentMa);
    return text;
}

void simPinReadings(SimServer* s, word adc0, word adc2, word adc6, word adc7, word temp)
{
    std::lock_guard<std::mutex> lock(s->mu);
    simBoardPinReadings(&s->board, adc0, adc2, adc6, adc7, temp);
}

void simSetOutputs(SimServer* s, word outputs, word pwm_lo, word pwm_t)
{
    std::lock_guard<std::mutex> lock(s->mu);
    // The onbatt bit moves out of the stored outputs and into onBattery, and eeAck is cleared. So
    // outputs with onbatt set leave onBattery true and the bit gone.
    s->board.outputs = static_cast<word>(outputs & ~(eeAck | onbatt));
    s->board.onBattery = VEXObit(outputs, onbatt);
    s->board.pwm_lo = pwm_lo;
    s->board.pwm_t = pwm_t;
}

namespace {

// A control command's words after its name, checked before it runs.
enum class ControlArgs { None, Number, OnOff, AddressValue };

// min and max bound a Number argument and also both words of an AddressValue. run receives the
// parsed words as a and b, which are 0 when absent.
struct ControlCommand {
    const char* name;
    ControlArgs args;
    long min, max; // range of a Number
    void (*run)(SimServer* s, long a, long b);
};

void setEeprom(SimServer* s, long adrs, long value)
{
    std::lock_guard<std::mutex> lock(s->mu);
    // simControl has already checked adrs and value against 0 to 255, so the index stays inside
    // the 256-byte image. Only the image in memory changes here.
    s->board.eeprom[static_cast<size_t>(adrs)] = static_cast<byte>(value);
}

// Ranges keep every frame slot short: the serving thread never sleeps for
// long, so the simulator always ends promptly.
const ControlCommand controlCommands[] = {
    {"line", ControlArgs::None, 0, 0, [](SimServer* s, long, long) { simSetLinePower(s, true); }},
    {"battery", ControlArgs::None, 0, 0, [](SimServer* s, long, long) { simSetLinePower(s, false); }},
    {"silent", ControlArgs::Number, 0, 600000, [](SimServer* s, long n, long) { simInjectSilence(s, int(n)); }},
    {"noise", ControlArgs::Number, 0, 4096, [](SimServer* s, long n, long) { simInjectNoise(s, int(n)); }},
    {"badsum", ControlArgs::Number, 0, 1000000000, [](SimServer* s, long n, long) { simInjectBadChecksum(s, int(n)); }},
    {"short", ControlArgs::Number, 0, 1000000000, [](SimServer* s, long n, long) { simInjectShortFrame(s, int(n)); }},
    {"oversize", ControlArgs::Number, 0, 1000000000,
     [](SimServer* s, long n, long) { simInjectOversizedFrame(s, int(n)); }},
    {"garbage", ControlArgs::OnOff, 0, 1, [](SimServer* s, long on, long) { simSetGarbage(s, on != 0); }},
    {"ignore", ControlArgs::OnOff, 0, 1, [](SimServer* s, long on, long) { simSetIgnoreRequests(s, on != 0); }},
    {"confirm-after", ControlArgs::Number, 0, 1000, [](SimServer* s, long n, long) { simSetConfirmAfter(s, int(n)); }},
    {"burst", ControlArgs::Number, 0, 64, [](SimServer* s, long n, long) { simInjectBurst(s, int(n)); }},
    {"eeprom", ControlArgs::AddressValue, 0, 255, setEeprom},
    {"battery-mv", ControlArgs::Number, std::lround(SIM_VOLTS_MIN * 1000), std::lround(SIM_VOLTS_MAX * 1000),
     [](SimServer* s, long mv, long) { simSetBatteryVolts(s, static_cast<double>(mv) / 1000.0); }},
    {"discharge", ControlArgs::Number, 0, 1000,
     [](SimServer* s, long mv, long) { simSetDischarge(s, static_cast<double>(mv)); }},
    // The battery model (sim/board.h).
    {"capacity", ControlArgs::Number, 0, 1000000,
     [](SimServer* s, long mah, long) { simSetBattery(s, SimBatterySetting::CapacityMah, double(mah)); }},
    {"milliohms", ControlArgs::Number, 0, 10000,
     [](SimServer* s, long m, long) { simSetBattery(s, SimBatterySetting::Ohms, double(m) / 1000.0); }},
    {"load", ControlArgs::Number, 0, 1700,
     [](SimServer* s, long ma, long) { simSetBattery(s, SimBatterySetting::LoadMa, double(ma)); }},
    {"charge", ControlArgs::Number, -1, 2000,
     [](SimServer* s, long ma, long) { simSetBattery(s, SimBatterySetting::ChargeMa, double(ma)); }},
    {"soc", ControlArgs::Number, 0, 100,
     [](SimServer* s, long pct, long) { simSetBattery(s, SimBatterySetting::Charge, double(pct) / 100.0); }},
};

} // namespace

// The line is split on whitespace and its first word is matched exactly, case included, against
// the table's names. The argument words are checked for count and form, then the entry runs. The
// result is "" on success or for a blank line, and otherwise a message for the operator.
std::string simControl(SimServer* s, const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    if (words.empty())
        return "";
    const std::string& name = words[0];
    for (const ControlCommand& c : controlCommands) {
        if (name != c.name)
            continue;
        // given counts the words after the name; a word too many is an error for every kind of
        // command.
        const size_t given = words.size() - 1;
        long a = 0, b = 0;
        char range[64];
        // The range text serves the Number and AddressValue messages, for example "from 0 to 4096"
        // for noise.
        snprintf(range, sizeof range, "from %ld to %ld", c.min, c.max);
        switch (c.args) {
        case ControlArgs::None:
            if (given != 0)
                return name + " takes no argument";
            break;
        case ControlArgs::Number:
            if (given != 1 || !cliParseWhole(words[1].c_str(), 0, c.min, c.max, &a))
                return name + " needs one whole number " + range + (given >= 1 ? ", not '" + words[1] + "'" : "");
            break;
        case ControlArgs::OnOff:
            if (given != 1 || (words[1] != "on" && words[1] != "off" && words[1] != "1" && words[1] != "0"))
                return name + " needs on or off" + (given >= 1 ? ", not '" + words[1] + "'" : "");
            // "on" and "1" give a = 1, and "off" and "0" give 0; every other word was rejected
            // above.
            a = words[1] == "on" || words[1] == "1";
            break;
        case ControlArgs::AddressValue:
            if (given != 2 || !cliParseWhole(words[1].c_str(), 0, c.min, c.max, &a) ||
                !cliParseWhole(words[2].c_str(), 0, c.min, c.max, &b))
                return name + " needs an address and a value, each a whole number " + range;
            break;
        }
        // run is called without s->mu held, because each handler takes the lock itself.
        c.run(s, a, b);
        return "";
    }
    // This is reached only when no table entry has the given name.
    return "unknown command: " + name;
}
