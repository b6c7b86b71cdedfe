/*
 * Simulates the board at the other end of the serial link: it keeps outputs, PWM and EEPROM state,
 * models battery voltage and current, and builds sealed replies. A caller runs simBoardInit once,
 * then for each request calls simBoardApply, simBoardStep to advance time, and simBoardReply. When
 * capacityMah is above zero, voltage follows charge through a cell curve and a series resistance;
 * otherwise the voltage itself drifts with current.
 */
#include "sim/board.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "lib/file.h"

word simEncodeVolts(double volts)
{
    return static_cast<word>(std::clamp(std::lround(volts * VEXO_VOLT_TICKS), 0L, 65535L));
}

word simEncodeMicroamps(double ua)
{
    return static_cast<word>(std::clamp(std::lround((ua + VEXO_UA_ZERO) / double(VEXO_UA_PER_TICK)), 0L, 65535L));
}

word simEncodeCelsius(double celsius)
{
    // Celsius becomes fixed point with VEXO_TEMP_FRACTION_BITS fraction bits plus the offset. The
    // result then wraps through 16 bits instead of clamping like the other encoders.
    const long fixed = std::lround(std::ldexp(celsius, VEXO_TEMP_FRACTION_BITS));
    return static_cast<word>(static_cast<std::uint16_t>(fixed + VEXO_TEMP_OFFSET));
}

bool simEepromSave(const std::string& path, const std::array<byte, 256>& image)
{
    // The image goes to a temporary file, which is synced and then renamed over path, so path
    // holds either the old or the new whole image. errno is kept from the failing step, past close
    // and unlink.
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

int simEepromLoad(const std::string& path, std::array<byte, 256>* image)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return errno;
    // One byte of room beyond 256 lets a longer file be told apart. Anything other than exactly
    // 256 bytes gives EINVAL, and *image is untouched on every failure.
    std::array<byte, 257> buf{};
    const size_t n = fread(buf.data(), 1, buf.size(), f);
    const int err = ferror(f) ? EIO : 0;
    fclose(f);
    if (err != 0)
        return err;
    if (n != image->size())
        return EINVAL;
    std::memcpy(image->data(), buf.data(), image->size());
    return 0;
}

namespace {
// A single Li-ion cell's open-circuit voltage against its charge, at rest and
// room temperature (the usual curve of an NMC/LCO cell).
struct CellPoint {
    double charge, volts;
};
constexpr CellPoint CELL_CURVE[] = {{0.00, 3.00}, {0.05, 3.45}, {0.10, 3.60}, {0.20, 3.69}, {0.30, 3.74}, {0.40, 3.78},
                                    {0.50, 3.82}, {0.60, 3.87}, {0.70, 3.93}, {0.80, 4.00}, {0.90, 4.08}, {1.00, 4.20}};
} // namespace

double simCellVolts(double charge)
{
    charge = std::clamp(charge, 0.0, 1.0);
    for (size_t i = 1; i < std::size(CELL_CURVE); i++)
        if (charge <= CELL_CURVE[i].charge) {
            const CellPoint& a = CELL_CURVE[i - 1];
            const CellPoint& z = CELL_CURVE[i];
            // Interpolates linearly between neighbouring points: charge 0.25 lies between 3.69 V
            // and 3.74 V, giving 3.715 V. simCellCharge inverts this, so 3.80 V gives 0.45.
            return a.volts + (z.volts - a.volts) * (charge - a.charge) / (z.charge - a.charge);
        }
    return CELL_CURVE[std::size(CELL_CURVE) - 1].volts;
}

double simCellCharge(double volts)
{
    if (volts <= CELL_CURVE[0].volts)
        return 0;
    for (size_t i = 1; i < std::size(CELL_CURVE); i++)
        if (volts <= CELL_CURVE[i].volts) {
            const CellPoint& a = CELL_CURVE[i - 1];
            const CellPoint& z = CELL_CURVE[i];
            return a.charge + (z.charge - a.charge) * (volts - a.volts) / (z.volts - a.volts);
        }
    return 1;
}

// The model's terminal voltage: open-circuit voltage plus the drop (or rise) across the resistance.
static void modelVolts(SimBoard* b)
{
    // Current is in µA and positive while charging: 100 mA into 0.1 Ω puts the terminal 10 mV
    // above the curve.
    b->volts = std::clamp(simCellVolts(b->charge) + b->currentUa * 1e-6 * b->cfg.cellOhms, 0.0, 5.0);
}

void simBoardSetCapacity(SimBoard* b, double mah)
{
    const bool was = b->cfg.capacityMah > 0;
    b->cfg.capacityMah = std::max(mah, 0.0);
    // Charge is derived only when the model turns on, from the present voltage less the resistive
    // term; changing an existing capacity keeps the charge.
    if (!was && b->cfg.capacityMah > 0)
        b->charge = simCellCharge(b->volts - b->currentUa * 1e-6 * b->cfg.cellOhms);
}

void simBoardSetCharge(SimBoard* b, double charge)
{
    b->charge = std::clamp(charge, 0.0, 1.0);
    if (b->cfg.capacityMah > 0)
        modelVolts(b);
}

SimBatteryTruth simBoardTruth(const SimBoard& b)
{
    SimBatteryTruth t;
    t.model = b.cfg.capacityMah > 0;
    if (!t.model)
        return t;
    t.charge = b.charge;
    t.loadMa = -b.cfg.batteryLoadUa / 1000.0;
    // batteryLoadUa is negative for a drain. A charge of 0.5 of 2000 mAh at 100 mA gives 10 h, or
    // 36000 s.
    t.runtimeS = t.loadMa > 0 ? b.charge * b.cfg.capacityMah / t.loadMa * 3600.0 : 0;
    t.ocv = simCellVolts(b.charge);
    t.volts = b.volts;
    t.currentMa = b.currentUa / 1000.0;
    return t;
}

void simBoardInit(SimBoard* b, const SimBoardConfig& cfg)
{
    *b = SimBoard{};
    b->cfg = cfg;
    b->volts = cfg.voltsStart;
    b->currentUa = cfg.idleUa;
    b->rng.seed(cfg.seed);
    for (int i = 0; i < 256; i++)
        b->eeprom[i] = static_cast<byte>(0xFF - i);
    // A failed load leaves the 0xFF - i pattern in place. Without a start charge, the charge comes
    // from voltsStart taken as the open-circuit voltage.
    if (!cfg.eepromPath.empty())
        simEepromLoad(cfg.eepromPath, &b->eeprom);
    if (cfg.capacityMah > 0) {
        b->charge = cfg.chargeStart >= 0 ? std::min(cfg.chargeStart, 1.0) : simCellCharge(cfg.voltsStart);
        modelVolts(b);
    }
}

bool simBoardApply(SimBoard* b, const VEXOrequest& req)
{
    constexpr word hostBits = pwm1en | pwm2en | offsetOff | opamp | buckOff | ledOff;
    // Only the host-settable bits come from the request; the rest of outputs keeps the board's own
    // state.
    b->outputs = static_cast<word>((b->outputs & ~hostBits) | (req.outputs & hostBits));
    b->pwm_lo = req.pwm_lo;
    b->pwm_t = req.pwm_t;
    if (req.alarm != 0)
        b->sleepRequested = req.alarm;
    bool ok = true;
    // A read wins when both EEPROM bits are set. A write saves the image only when a byte changes
    // and a path is set. A failed save is counted along with its errno, yet the write is still
    // acknowledged.
    if (VEXObit(req.outputs, eeRead)) {
        b->eeAcked = true;
        b->eeAddr = req.ee_addr;
        b->eeData = b->eeprom[req.ee_addr];
    } else if (VEXObit(req.outputs, eeWrite)) {
        const bool changed = b->eeprom[req.ee_addr] != req.ee_data;
        b->eeprom[req.ee_addr] = req.ee_data;
        if (changed && !b->cfg.eepromPath.empty())
            ok = simEepromSave(b->cfg.eepromPath, b->eeprom);
        if (!ok) {
            b->eepromWriteFailures++;
            b->eepromWriteErrno = errno;
        }
        b->eeAcked = true;
        b->eeAddr = req.ee_addr;
        b->eeData = req.ee_data;
    } else {
        b->eeAcked = false;
    }
    return ok;
}

void simBoardStep(SimBoard* b, double dt)
{
    const bool charging = !b->onBattery && VEXObit(b->outputs, pwm1en) && VEXObit(b->outputs, pwm2en) && b->pwm_t > 0;
    double ua;
    const bool model = b->cfg.capacityMah > 0;
    // Current sources are tried in order: battery load, the model's fixed charge current (whatever
    // the PWM), the PWM duty, then idle. For example, imaxUa 500000, pwm_t 100 and pwm_lo 25 give
    // 375000 µA.
    if (b->onBattery) {
        ua = b->cfg.batteryLoadUa;
    } else if (model && b->cfg.chargeUa >= 0) {
        ua = b->cfg.chargeUa;
    } else if (charging) {
        const double lo = std::min<double>(b->pwm_lo, b->pwm_t);
        ua = b->cfg.imaxUa * (b->pwm_t - lo) / b->pwm_t;
    } else {
        ua = b->cfg.idleUa;
    }
    if (b->cfg.noiseUa > 0) {
        std::uniform_real_distribution<double> noise(-b->cfg.noiseUa, b->cfg.noiseUa);
        ua += noise(b->rng);
    }
    b->currentUa = ua;
    // For 2000 mAh (7.2e9 µAs), -100000 µA over 1 s lowers the charge by about 1.4e-5.
    if (model) {
        // µA for dt s: µAs; the capacity in µAs is mAh * 3.6e6.
        b->charge = std::clamp(b->charge + ua * dt / (b->cfg.capacityMah * 3.6e6), 0.0, 1.0);
        modelVolts(b);
        return;
    }
    // About 1 mV a second per 100 mA, or on battery the rate set.
    const double mvS = b->onBattery && b->cfg.dischargeMvS > 0 ? -b->cfg.dischargeMvS : ua / 100000.0;
    simBoardSetVolts(b, b->volts + mvS * 0.001 * dt);
}

void simBoardSetVolts(SimBoard* b, double volts)
{
    b->volts = std::clamp(volts, SIM_VOLTS_MIN, SIM_VOLTS_MAX);
    // In model mode the clamped voltage sets the charge, and volts is then recomputed from that
    // charge. A value beyond the curve's ends therefore settles at the end value plus the
    // resistive term.
    if (b->cfg.capacityMah > 0)
        simBoardSetCharge(b, simCellCharge(b->volts - b->currentUa * 1e-6 * b->cfg.cellOhms));
}

VEXOreply simBoardReply(SimBoard* b)
{
    VEXOreply r{};
    word out = b->outputs;
    out = VEXOsetBit(out, onbatt, b->onBattery);
    out = VEXOsetBit(out, eeAck, b->eeAcked);
    r.adc0 = b->onBattery ? 0 : b->adc0;
    r.adc2 = b->adc2;
    r.adc6 = simEncodeVolts(b->volts);
    r.adc7 = simEncodeMicroamps(b->currentUa);
    r.pwm_lo = b->pwm_lo;
    r.pwm_t = b->pwm_t;
    r.temp = simEncodeCelsius(b->cfg.celsius);
    // Pinned readings replace only the ADC and temperature words; outputs, PWM and EEPROM fields
    // still follow the board.
    if (b->pinned) {
        r.adc0 = b->pinAdc0;
        r.adc2 = b->pinAdc2;
        r.adc6 = b->pinAdc6;
        r.adc7 = b->pinAdc7;
        r.temp = b->pinTemp;
    }
    r.outputs = out;
    r.ee_addr = b->eeAddr;
    r.ee_data = b->eeData;
    // Sealing sets the reply's last byte so that its byte sum ends in 0xFF, so it must come after
    // every field is filled.
    ByteArrayRef_Seal(BAR(&r, sizeof r));
    return r;
}

void simBoardSetLinePower(SimBoard* b, bool line) { b->onBattery = !line; }

void simBoardPinReadings(SimBoard* b, word adc0, word adc2, word adc6, word adc7, word temp)
{
    b->pinned = true;
    b->pinAdc0 = adc0;
    b->pinAdc2 = adc2;
    b->pinAdc6 = adc6;
    b->pinAdc7 = adc7;
    b->pinTemp = temp;
}
