// The charging supervisor's state record, its sample statistics, the
// regulation of the current and the on/off cycle.
#include "supervisor/charge.h"

// lock_hi starts one past lock_max, so the first VEXOregulate call only clamps it to lock_max and
// opens a full search.
void VEXOchargeState_Init(VEXOchargeState* state, std::int32_t targetI, std::int32_t on, std::int32_t off)
{
    state->targetI = targetI;
    state->masterI = targetI;
    state->time_on = on;
    state->timer = on;
    state->time_off = off;
    state->locked = 0;
    state->running = 1;
    state->logging = 0;
    state->lock_max = VEXO_PWM_PERIOD;
    state->lock_hi = static_cast<word>(state->lock_max + 1);
    state->lock_lo = 0;
    state->numSamples = 0;
    state->txSocket = -1;
    state->last_t = 0;
    state->rxSocket = -1;
    VEXOleasesInit(&state->leases);
}

float average(const float* arr, std::int32_t count)
{
    if (count <= 0)
        return 0.0f;
    float sum = 0.0f;
    for (int i = 0; i < count; i++)
        sum += arr[i];
    return sum / static_cast<float>(count);
}

// Only one smallest and one largest entry are dropped: {1, 5, 3} gives 3 / 1 = 3. When all entries
// are equal, minI and maxI are both 0, so only one entry is left out.
float smoothAverage(const float* arr, std::int32_t count)
{
    if (count <= 0)
        return 0.0f;
    if (count == 1)
        return arr[0];
    if (count == 2)
        return (arr[0] + arr[1]) / 2.0f;
    float min = arr[0];
    float max = arr[0];
    int minI = 0;
    int maxI = 0;
    for (int j = 1; j < count; j++) {
        if (arr[j] < min) {
            min = arr[j];
            minI = j;
        }
        if (arr[j] > max) {
            max = arr[j];
            maxI = j;
        }
    }
    float sum = 0.0f;
    int n = 0;
    for (int j = 0; j < count; j++) {
        if (j == minI || j == maxI)
            continue;
        sum += arr[j];
        n++;
    }
    return sum / static_cast<float>(n);
}

// Bisection: current above target raises lock_lo, otherwise lock_hi drops, and pwm_lo is set to
// the midpoint. Starting from 0..500 it tries 250, then 375 or 125, and locks once the bounds are
// one apart.
void VEXOregulate(VEXOchargeState* state, const VEXOreply* rep, VEXOrequest* req)
{
    const int I = battI(rep->adc7);
    const word P = req->pwm_lo;
    if (!state->locked) {
        if (state->lock_hi > state->lock_max)
            state->lock_hi = state->lock_max;
        else if (I > state->targetI)
            state->lock_lo = P;
        else
            state->lock_hi = P;
        const int diff = static_cast<int>(state->lock_hi) - static_cast<int>(state->lock_lo);
        req->pwm_lo = static_cast<word>(state->lock_lo + diff / 2);
        if (diff <= 1)
            state->locked = 1;
        return;
    }
    const bool online = !VEXObit(rep->outputs, onbatt);
    if (!online || state->targetI <= 0)
        return;
    const long long error = static_cast<long long>(I) - state->targetI;
    // Outside the 3000 µA dead band pwm_lo moves by one count; when it is already at its limit in
    // the needed direction, the target drops to 0 and charging stops.
    if (error > VEXO_DEAD_BAND_UA) {
        if (P < state->lock_max)
            req->pwm_lo = static_cast<word>(P + 1);
        else
            state->targetI = 0;
    } else if (error < -VEXO_DEAD_BAND_UA) {
        if (P != 0)
            req->pwm_lo = static_cast<word>(P - 1);
        else
            state->targetI = 0;
    }
}

// With on 3 and off 2, the timer goes 3, 2, 1, then 0 (target set to 0), then −1, then −2. At −2
// the configured target returns, the search reopens and the timer is 3 again.
void VEXOdutyCycleStep(VEXOchargeState* state)
{
    if (state->timer > 0) {
        state->timer--;
        if (state->timer == 0) {
            if (state->time_off > 0)
                state->targetI = 0;
            else
                state->timer = state->time_on;
        }
        return;
    }
    state->timer--;
    if (state->timer <= -state->time_off) {
        if (state->time_on > 0) {
            state->targetI = state->masterI;
            state->locked = 0;
        }
        state->timer = state->time_on;
    }
}
