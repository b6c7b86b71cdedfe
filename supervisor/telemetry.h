// UDP telemetry: the readings of each record sampled, and once a second the
// 104-byte vexoInfo datagram of the second that ended, to the peer of
// command 1 and to every leased subscriber.
#pragma once

#include <ctime>

#include "avr/vexo.h"
#include "supervisor/charge.h"

// Builds the telemetry record of the state's samples and the reply rep.
vexoInfo VEXOinfo_Make(const VEXOchargeState* state, const VEXOreply* rep);

// The second's datagram info, when the second had samples: to the peer of
// command 1 and the leases (which run out here). leased: what the leases
// get instead (info with the battery estimate); nullptr: info.
void VEXOtelemetrySend(VEXOchargeState* state, const vexoInfo& info, time_t now, const vexoInfo* leased = nullptr);

// The samples start again, for the second t.
void VEXOtelemetryNewSecond(VEXOchargeState* state, time_t t);

// Samples the record: the first VEXO_MAX_SAMPLES of a second are kept.
void VEXOtelemetrySample(VEXOchargeState* state, const VEXOreply* rep);

// One cycle's telemetry as one call: at a new second the datagram of the
// second that ended, and the on/off cycle stepped while on line power; then
// the sample.
void VEXOUDPlogUpdate(VEXOchargeState* state, const VEXOreply* rep, time_t t);
