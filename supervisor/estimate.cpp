// The battery estimator: coulomb counting between anchors on the
// open-circuit-voltage curve. Each record costs a handful of float
// operations; the curve is looked up only before the first estimate and
// while the battery rests.
#include "supervisor/estimate.h"

#include <algorithm>
#include <cmath>

void VEXOestimateInit(VEXOestimate* e, const VEXObatteryModel* model)
{
    *e = VEXOestimate{};
    e->model = *model;
    if (e->model.points <= 0) {
        e->model.points = VEXO_LIION_CURVE_POINTS;
        std::copy(VEXO_LIION_CURVE, VEXO_LIION_CURVE + VEXO_LIION_CURVE_POINTS, e->model.curve.begin());
    }
    e->smallMa = std::max(VEXO_ESTIMATE_SMALL_MA, e->model.capacityMah / VEXO_ESTIMATE_SMALL_C);
    e->blendMa = e->model.capacityMah / VEXO_ESTIMATE_LOAD_C;
}

float VEXOestimateCurveCharge(const VEXObatteryModel* model, float volts)
{
    const VEXOcurvePoint* c = model->curve.data();
    const int n = model->points;
    if (n <= 0)
        return -1;
    if (volts <= c[0].volts)
        return c[0].charge;
    for (int i = 1; i < n; i++)
        if (volts <= c[i].volts) {
            const VEXOcurvePoint& a = c[i - 1];
            const VEXOcurvePoint& z = c[i];
            const float span = z.volts - a.volts;
            return span > 0 ? a.charge + (z.charge - a.charge) * (volts - a.volts) / span : z.charge;
        }
    return c[n - 1].charge;
}

// The runtime at the charge and the average load on battery.
static void runtime(VEXOestimate* e)
{
    if (e->charge < 0 || e->loadMa <= 0) {
        e->runtimeS = -1;
        return;
    }
    e->runtimeS = e->charge * e->model.capacityMah / e->loadMa * 3600.0f;
}

void VEXOestimateSample(VEXOestimate* e, float volts, std::int32_t microamps, bool onBattery, long long ms)
{
    if (!(volts > 0)) // no reading
        return;
    const float ma = static_cast<float>(microamps) / 1000.0f;
    // The voltage the cell would show at rest: its drop (or rise) across
    // the internal resistance taken out.
    const float ocv = volts - ma / 1000.0f * e->model.ohms;
    long long dt = 0;
    if (!e->started) {
        e->started = true;
        e->startMs = ms;
    } else {
        dt = std::clamp(ms - e->lastMs, 0LL, VEXO_ESTIMATE_GAP_MS);
    }
    e->lastMs = ms;
    const auto dtf = static_cast<float>(dt);
    if (onBattery && ma < 0) {
        const float drawn = -ma;
        e->loadMa =
            e->loadMa < 0 ? drawn : e->loadMa + (drawn - e->loadMa) * std::min(1.0f, dtf / VEXO_ESTIMATE_LOAD_MS);
    }
    if (e->charge < 0) { // the first estimate, from the voltage of the first second
        e->startVolts += ocv;
        e->startSamples++;
        if (ms - e->startMs < VEXO_ESTIMATE_START_MS)
            return;
        e->count = VEXOestimateCurveCharge(&e->model, static_cast<float>(e->startVolts / e->startSamples));
        e->charge = static_cast<float>(e->count);
        runtime(e);
        return;
    }
    // Coulomb counting: mA for dt ms over the capacity in mAh.
    if (e->model.capacityMah > 0)
        e->count += static_cast<double>(ma) * static_cast<double>(dtf) / (e->model.capacityMah * 3600000.0);
    // At rest the voltage tells the charge: the count is drawn towards it;
    // under a small load, slowly.
    const float current = std::fabs(ma);
    float tau = 0;
    if (current < e->smallMa) {
        e->restMs += dt;
        if (e->restMs >= VEXO_ESTIMATE_REST_MS)
            tau = VEXO_ESTIMATE_ANCHOR_MS;
    } else {
        e->restMs = 0;
    }
    if (tau == 0 && current < e->blendMa)
        tau = VEXO_ESTIMATE_BLEND_MS;
    if (tau > 0) {
        const double anchor = VEXOestimateCurveCharge(&e->model, ocv);
        e->count += (anchor - e->count) * static_cast<double>(std::min(1.0f, dtf / tau));
    }
    e->count = std::clamp(e->count, 0.0, 1.0);
    e->charge = static_cast<float>(e->count);
    runtime(e);
}

float VEXOestimateCharge(const VEXOestimate* e) { return e->charge; }

float VEXOestimateRuntime(const VEXOestimate* e) { return e->runtimeS; }
