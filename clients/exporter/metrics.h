// The fleet's metrics in the Prometheus text format, written one metric
// family at a time, and a large family a slice of boards at a time, so that
// a scrape of a large fleet never holds more than one slice's series. Every per-board series has the one label "board";
// values are in base units (volts, amperes, celsius, seconds) or the board's
// raw counts, counters end in _total. Readings of a board are shown only
// while it is up; up, the telemetry age and the counters always; the
// battery estimate (charge and runtime) while the board is up and its
// telemetry carries a known value.
#pragma once

#include <string>
#include <vector>

#include <prometheus/metric_family.h>

#include "clients/exporter/fleet.h"

// Families a scrape writes.
std::size_t fleetFamilyCount();

// False for a family of the battery estimate that no board of the snapshot
// shows at now: fleetWriteMetrics leaves it out, HELP and TYPE too.
bool fleetFamilyShown(const FleetSnapshot& snap, std::size_t i, long long now);

// Family i (below fleetFamilyCount()) of a snapshot taken at now
// (milliseconds of clockNowMs).
prometheus::MetricFamily fleetFamily(const FleetSnapshot& snap, std::size_t i, long long now);

// Boards whose series are built and written at a time.
constexpr std::size_t METRICS_SLICE = 1000;

// Receives the text of one family, or of one slice of its boards.
using MetricsWriteFunc = bool (*)(const std::string& text, void* data);

// Where a scrape's text has come to: the family, and its first board not
// written yet.
struct MetricsCursor {
    std::size_t family = 0;
    std::size_t from = 0;
};

// The text of the next family, or slice of METRICS_SLICE boards of one, at
// *at (empty when the slice has no series), and *at moved past it; false
// when every family has been written.
bool fleetWriteNext(const FleetSnapshot& snap, long long now, MetricsCursor* at, std::string* out);

// Writes every family of the snapshot in the text format, one call of write
// for each slice of METRICS_SLICE boards, until write returns false; false
// then. The text is that of the whole families serialized at once.
bool fleetWriteMetrics(const FleetSnapshot& snap, long long now, MetricsWriteFunc write, void* data);
