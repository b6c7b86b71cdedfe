// Per-reply sampling and the once-a-second telemetry datagram.
#include "supervisor/telemetry.h"

#include <array>

#include "lib/keyed.h"
#include "lib/net.h"
#include "supervisor/keys.h"

// Combines two sources. The averages come from the samples of the second held in state, stamped
// with last_t. The flags and the supply, regulator and pwm_t readings come from rep alone.
vexoInfo VEXOinfo_Make(const VEXOchargeState* state, const VEXOreply* rep)
{
    vexoInfo info{}; // every byte zero: dVdT, reserved and all that is not set below
    const word out = rep->outputs;
    const int n = state->numSamples;
    info.t = static_cast<std::int32_t>(state->last_t);
    info.supplyV = static_cast<float>(rep->adc0);
    info.regV = static_cast<float>(rep->adc2);
    info.pwmlo = average(state->pwm.data(), n);
    info.pwmt = rep->pwm_t;
    // Four outputs are active-low (offsetOff, buckOff, ledOff, jp3Off). Their flags are set when
    // the output bit is clear, so every flag means the thing is on.
    info.flags1 = static_cast<byte>(
        (VEXObit(out, pwm1en) ? vexoFlag1::pwm1en : 0) | (VEXObit(out, pwm2en) ? vexoFlag1::pwm2en : 0) |
        (VEXObit(out, offsetOff) ? 0 : vexoFlag1::offset) | (VEXObit(out, opamp) ? vexoFlag1::opamp : 0) |
        (VEXObit(out, buckOff) ? 0 : vexoFlag1::buck) | (VEXObit(out, ledOff) ? 0 : vexoFlag1::led) |
        (VEXObit(out, jp3Off) ? 0 : vexoFlag1::jp3) | (VEXObit(out, onbatt) ? vexoFlag1::onbatt : 0));
    info.flags2 =
        static_cast<byte>((VEXObit(out, softJP3) ? vexoFlag2::softJP3 : 0) | (state->locked ? vexoFlag2::locked : 0));
    info.battV = smoothAverage(state->V.data(), n);
    info.battI = static_cast<std::int32_t>(smoothAverage(state->I.data(), n));
    info.tempF = smoothAverage(state->T.data(), n);
    return info;
}

void VEXOtelemetrySend(VEXOchargeState* state, const vexoInfo& info, time_t now, const vexoInfo* leased)
{
    // A second without samples sends nothing at all, not even to the leases.
    if (state->numSamples == 0)
        return;
    // With no peer socket the leases are still served below.
    if (state->txSocket >= 0) {
        std::array<std::uint8_t, sizeof info + KEYED_OVERHEAD> out{}; // keyed when a key is in use
        const size_t n = VEXOkeysSeal(&info, sizeof info, out.data(), out.size());
        netUDPtx(state->txSocket, BAR(out.data(), static_cast<std::int32_t>(n)), &state->to);
    }
    VEXOleasesSend(&state->leases, state->rxSocket, leased != nullptr ? *leased : info, now);
}

void VEXOtelemetryNewSecond(VEXOchargeState* state, time_t t)
{
    state->numSamples = 0;
    state->last_t = t;
}

void VEXOtelemetrySample(VEXOchargeState* state, const VEXOreply* rep)
{
    // Readings beyond the first VEXO_MAX_SAMPLES of a second are dropped until
    // VEXOtelemetryNewSecond resets the count.
    if (state->numSamples >= VEXO_MAX_SAMPLES)
        return;
    const auto i = static_cast<size_t>(state->numSamples);
    state->V[i] = battV(rep->adc6);
    state->I[i] = static_cast<float>(battI(rep->adc7));
    state->T[i] = VEXOtemperature(rep->temp);
    state->pwm[i] = static_cast<float>(rep->pwm_lo);
    state->numSamples++;
}

void VEXOUDPlogUpdate(VEXOchargeState* state, const VEXOreply* rep, time_t t)
{
    // The order matters: the record must be built before the reset, or numSamples would be 0 and
    // nothing would be sent. For example, with last_t=100 and t=101, the datagram carries t=100
    // and second 100's samples, and this reply then becomes sample 0 of second 101.
    if (t != state->last_t) {
        VEXOtelemetrySend(state, VEXOinfo_Make(state, rep), t);
        VEXOtelemetryNewSecond(state, t);
        // Stepped at most once a second, and only on line power.
        if (!VEXObit(rep->outputs, onbatt))
            VEXOdutyCycleStep(state);
    }
    VEXOtelemetrySample(state, rep);
}
