// The battery estimator.
#include "supervisor/estimate.h"

void VEXOestimateInit(VEXOestimate* e, const VEXObatteryModel* model)
{
    *e = VEXOestimate{};
    e->model = *model;
}

void VEXOestimateSample(VEXOestimate*, float, std::int32_t, bool, long long) {}

float VEXOestimateCharge(const VEXOestimate* e) { return e->charge; }

float VEXOestimateRuntime(const VEXOestimate* e) { return e->runtimeS; }
