/*
 * Turns a fleet snapshot into Prometheus metric families: a table of per-board series, each with a
 * rule for when it is shown and a function for its value, followed by two exporter-wide families
 * (the board count and the stray datagrams). A family is named by its index: indices below the
 * table size are per-board, the next is the board count and the one after it is the strays.
 * familySlice builds one family for a range of boards. fleetWriteNext serializes the family at a
 * cursor one slice of at most METRICS_SLICE boards per call and moves the cursor on, and
 * fleetWriteMetrics loops it into a write callback. Only the estimate families can be left out,
 * which fleetFamilyShown decides at a family's first slice.
 */
#include "clients/exporter/metrics.h"

#include <algorithm>
#include <cmath>

#include <prometheus/text_serializer.h>

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

namespace {

// Gives 1.0 when any bit of mask is set in flags, otherwise 0.0; for example, flags 0x05 with mask
// 0x04 gives 1.0.
double flag(byte flags, byte mask) { return (flags & mask) != 0 ? 1.0 : 0.0; }

// When a board's series is shown: always; while the board is up (its
// readings); while it is up and its value is known (the battery estimate,
// a value that is not a number when unknown). A family of the estimate that
// no board shows is left out, HELP and TYPE too.
enum class Shown { always, whileUp, whileKnown };

// One per-board series: its name, help, type, when it is shown, and its value.
struct BoardMetric {
    const char* name;
    const char* help;
    MetricType type;
    Shown shown;
    // Takes a row and the snapshot time in milliseconds. The whileKnown entries return NaN for an
    // unknown value, and that is the test both familySlice and fleetWriteNext's visibility check
    // rely on.
    double (*value)(const FleetRow& r, long long now);
};

// The estimate's charge (0 to 1) or runtime (seconds) of a row; NaN when
// the telemetry carries none or the supervisor does not know it.
double estimateOf(const FleetRow& r, bool runtime)
{
    // Both values are read back only when monEstimate returns true.
    double charge = 0, runtimeS = 0;
    if (!monEstimate(r.info, &charge, &runtimeS))
        return std::nan("");
    return runtime ? runtimeS : charge;
}

// A family's index is its position here, and the two exporter families take the next two indices,
// so inserting an entry shifts them. Unit conversions as traced: a telemetry age of 2500 ms gives
// 2.5 s, a battI of -1500000 gives -1.5 A, and a tempF of 212 gives 100 °C.
const BoardMetric boardMetrics[] = {
    {"vexo_up", "1 while telemetry from the board is at most 5 s old", MetricType::Gauge, Shown::always,
     [](const FleetRow& r, long long now) { return fleetRowUp(r, now) ? 1.0 : 0.0; }},
    {"vexo_telemetry_age_seconds", "Seconds since the last telemetry (since the board was added when none came)",
     MetricType::Gauge, Shown::always,
     [](const FleetRow& r, long long now) { return static_cast<double>(now - r.lastHeardMs) / 1000.0; }},
    {"vexo_telemetry_datagrams_total", "Telemetry datagrams received", MetricType::Counter, Shown::always,
     [](const FleetRow& r, long long) { return static_cast<double>(r.datagrams); }},
    {"vexo_telemetry_malformed_total", "Datagrams from the board of the wrong size or with numbers not finite",
     MetricType::Counter, Shown::always, [](const FleetRow& r, long long) { return static_cast<double>(r.malformed); }},
    {"vexo_telemetry_reasks_total", "Requests for telemetry sent again after a silence", MetricType::Counter,
     Shown::always, [](const FleetRow& r, long long) { return static_cast<double>(r.reasks); }},
    {"vexo_telemetry_takeovers_total",
     "Silences right after steady telemetry: another subscriber most likely took the telemetry over",
     MetricType::Counter, Shown::always, [](const FleetRow& r, long long) { return static_cast<double>(r.takeovers); }},
    {"vexo_battery_volts", "Battery voltage, smoothed over the last second", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return static_cast<double>(r.info.battV); }},
    {"vexo_battery_amperes", "Battery current, smoothed over the last second (negative: discharging)",
     MetricType::Gauge, Shown::whileUp, [](const FleetRow& r, long long) { return r.info.battI / 1e6; }},
    {"vexo_battery_charge_ratio",
     "Battery state of charge from 0 to 1, as the supervisor estimates it (while the telemetry carries it)",
     MetricType::Gauge, Shown::whileKnown, [](const FleetRow& r, long long) { return estimateOf(r, false); }},
    {"vexo_battery_runtime_seconds",
     "Seconds the battery lasts at the present load, as the supervisor estimates it (while the telemetry carries it)",
     MetricType::Gauge, Shown::whileKnown, [](const FleetRow& r, long long) { return estimateOf(r, true); }},
    {"vexo_temperature_celsius", "Board temperature", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return (static_cast<double>(r.info.tempF) - 32.0) / 1.8; }},
    {"vexo_pwm_low_counts", "Mean PWM low time over the last second, timer counts", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return static_cast<double>(r.info.pwmlo); }},
    {"vexo_pwm_period_counts", "PWM period, timer counts", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return static_cast<double>(r.info.pwmt); }},
    {"vexo_supply_adc_counts", "Supply voltage, raw ADC counts", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return static_cast<double>(r.info.supplyV); }},
    {"vexo_regulated_adc_counts", "Regulated voltage, raw ADC counts", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return static_cast<double>(r.info.regV); }},
    {"vexo_on_battery", "1 while the board runs on its battery (line power failed)", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::onbatt); }},
    {"vexo_charge_locked", "1 while the supervisor holds the current at its target", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags2, vexoFlag2::locked); }},
    {"vexo_output_pwm1", "1 while PWM1 is enabled (the supervisor is charging)", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::pwm1en); }},
    {"vexo_output_pwm2", "1 while PWM2 is enabled", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::pwm2en); }},
    {"vexo_output_offset", "1 while the offset is enabled", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::offset); }},
    {"vexo_output_opamp", "1 while the op amp is enabled", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::opamp); }},
    {"vexo_output_buck", "1 while the buck converter is enabled", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::buck); }},
    {"vexo_output_led", "1 while the LED is lit", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::led); }},
    {"vexo_output_jp3", "1 while JP3 is on", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags1, vexoFlag1::jp3); }},
    {"vexo_output_soft_jp3", "1 while the soft JP3 is on", MetricType::Gauge, Shown::whileUp,
     [](const FleetRow& r, long long) { return flag(r.info.flags2, vexoFlag2::softJP3); }},
};

// Returns a family with no series; callers push the series.
MetricFamily family(const char* name, const char* help, MetricType type)
{
    MetricFamily f;
    f.name = name;
    f.help = help;
    f.type = type;
    return f;
}

// The serializer reads counter.value for counters and gauge.value for gauges, so the value must go
// into the field that matches the family's type.
void setValue(ClientMetric* m, MetricType type, double v)
{
    if (type == MetricType::Counter)
        m->counter.value = v;
    else
        m->gauge.value = v;
}

} // namespace

// The 25 table entries plus the board count and the strays, 27 in all.
std::size_t fleetFamilyCount() { return std::size(boardMetrics) + 2; }

// The series of family i for the boards [from, to) of the snapshot (the
// family's one series when it is the exporter's own).
static MetricFamily familySlice(const FleetSnapshot& snap, std::size_t i, long long now, std::size_t from,
                                std::size_t to)
{
    if (i < std::size(boardMetrics)) {
        const BoardMetric& bm = boardMetrics[i];
        MetricFamily f = family(bm.name, bm.help, bm.type);
        // This is an upper bound, because boards that are down or unknown add nothing.
        f.metric.reserve(to - from);
        for (size_t b = from; b < to; b++) {
            // Readings and estimates come only from boards that are up, while the always series
            // cover every row, including a board that never sent anything.
            if (bm.shown != Shown::always && !fleetRowUp(snap.rows[b], now))
                continue;
            const double v = bm.value(snap.rows[b], now);
            // An unknown estimate drops the series entirely, so no NaN sample is ever written.
            if (bm.shown == Shown::whileKnown && std::isnan(v))
                continue;
            ClientMetric m;
            // The labels are indexed in step with the rows, so board b's label is labels[b].
            m.label.push_back(ClientMetric::Label{"board", snap.labels[b]});
            setValue(&m, bm.type, v);
            f.metric.push_back(std::move(m));
        }
        return f;
    }
    // Any index past the board count yields the stray counter, so callers must keep i below
    // fleetFamilyCount().
    const bool boards = i == std::size(boardMetrics);
    MetricFamily f = boards ? family("vexo_exporter_boards", "Boards this exporter follows", MetricType::Gauge)
                            : family("vexo_exporter_stray_datagrams_total",
                                     "Datagrams received from addresses that are no board", MetricType::Counter);
    f.metric.emplace_back();
    // The board count includes boards that are down, since it is the size of the rows.
    setValue(&f.metric.back(), f.type, static_cast<double>(boards ? snap.rows.size() : snap.strays));
    return f;
}

bool fleetFamilyShown(const FleetSnapshot& snap, std::size_t i, long long now)
{
    // The test mirrors familySlice (up and not NaN), so a family reported as shown has at least
    // one series, and a hidden one would have had none.
    if (i >= std::size(boardMetrics) || boardMetrics[i].shown != Shown::whileKnown)
        return true;
    for (const FleetRow& r : snap.rows)
        if (fleetRowUp(r, now) && !std::isnan(boardMetrics[i].value(r, now)))
            return true;
    return false;
}

MetricFamily fleetFamily(const FleetSnapshot& snap, std::size_t i, long long now)
{
    // Builds the whole family as a single slice covering every board.
    return familySlice(snap, i, now, 0, snap.rows.size());
}

bool fleetWriteNext(const FleetSnapshot& snap, long long now, MetricsCursor* at, std::string* out)
{
    // A family of a large fleet is built and written a slice of boards at a
    // time: the series of a whole family would take some hundred bytes a
    // board. Every slice's text after the first loses its HELP and TYPE lines
    // (the first two: the serializer escapes line ends in the help text).
    const prometheus::TextSerializer text;
    const std::size_t boards = snap.rows.size();
    for (; at->family < fleetFamilyCount(); at->family++) {
        // The check is made only at a family's first slice. A hidden family is skipped before any
        // of its text is written, so its later slices are never reached.
        if (at->from == 0 && !fleetFamilyShown(snap, at->family, now))
            continue;
        const bool perBoard = at->family < std::size(boardMetrics);
        const std::size_t from = at->from;
        // The exporter families ignore from and are written whole, with to set to boards so the
        // cursor moves past them. With 2500 boards, a per-board family takes three calls:
        // [0,1000), [1000,2000) and [2000,2500). With no boards, every family still takes one
        // call.
        const std::size_t to = perBoard ? std::min(boards, from + METRICS_SLICE) : boards;
        *out = text.Serialize({familySlice(snap, at->family, now, from, to)});
        if (from > 0)
            out->erase(0, out->find('\n', out->find('\n') + 1) + 1);
        at->from = to;
        // The family advances only after its last board. Resetting from to 0 makes the next family
        // go through the visibility check.
        if (at->from >= boards) {
            at->family++;
            at->from = 0;
        }
        return true;
    }
    // Once the cursor is past the last family, every further call ends here with empty text.
    out->clear();
    return false;
}

bool fleetWriteMetrics(const FleetSnapshot& snap, long long now, MetricsWriteFunc write, void* data)
{
    // A fresh cursor starts at family 0, board 0.
    MetricsCursor at;
    std::string t;
    while (fleetWriteNext(snap, now, &at, &t))
        if (!t.empty() && !write(t, data))
            return false;
    return true;
}
