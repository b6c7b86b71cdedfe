// The battery estimator against the simulator's truth, in simulated time:
// the simulated board's battery model (sim/board.h) stepped every 20 ms, its
// status records decoded as the supervisor decodes them, and the estimator
// (supervisor/estimate.h) fed each one. Prints one row per scenario: the
// worst runtime error over a steady discharge from 80 % to 20 %, the
// runtime error at 50 % and near 20 %, the worst state-of-charge error over
// the discharge, and the state-of-charge error after 30 s and 60 s of rest
// once the cell was found 10 points fuller than counted.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "avr/vexo.h"
#include "sim/board.h"
#include "supervisor/estimate.h"

namespace {

constexpr double STEP_S = 0.02;

struct Scenario {
    const char* name;
    double mah = 2000, ohms = 0.1, loadMa = 200; // the cell and its load
    double setMah = 2000, setOhms = 0.1;         // what the estimator is told
    double noiseUa = 0;
    bool startOnBattery = false; // the first estimate under load, not at rest
    const char* curve = nullptr; // --battery-curve given; nullptr: the Li-ion default (the simulator's)
};

struct Run {
    SimBoard board;
    VEXOestimate est;
    double t = 0;
};

void step(Run* r)
{
    simBoardStep(&r->board, STEP_S);
    const VEXOreply rep = simBoardReply(&r->board);
    r->t += STEP_S;
    VEXOestimateSample(&r->est, battV(rep.adc6), battI(rep.adc7), VEXObit(rep.outputs, onbatt) != 0,
                       std::llround(r->t * 1000));
}

void scenario(const Scenario& s)
{
    SimBoardConfig cfg;
    cfg.capacityMah = s.mah;
    cfg.cellOhms = s.ohms;
    cfg.batteryLoadUa = -s.loadMa * 1000;
    cfg.chargeUa = 0;
    cfg.chargeStart = 0.80;
    cfg.noiseUa = s.noiseUa;
    Run r;
    simBoardInit(&r.board, cfg);
    VEXObatteryModel model;
    model.capacityMah = static_cast<float>(s.setMah);
    model.ohms = static_cast<float>(s.setOhms);
    if (s.curve != nullptr && !VEXOparseBatteryCurve(s.curve, &model))
        return;
    VEXOestimateInit(&r.est, &model);
    if (s.startOnBattery)
        simBoardSetLinePower(&r.board, false);
    for (int i = 0; i < 250; i++) // 5 s
        step(&r);
    simBoardSetLinePower(&r.board, false);
    double worstRt = 0, at50 = NAN, at20 = NAN, worstSoc = 0;
    const double lost = r.t;
    while (simBoardTruth(r.board).charge > 0.20) {
        step(&r);
        if (r.t - lost < 2)
            continue;
        const SimBatteryTruth truth = simBoardTruth(r.board);
        const double err = (static_cast<double>(VEXOestimateRuntime(&r.est)) - truth.runtimeS) / truth.runtimeS;
        worstRt = std::max(worstRt, std::fabs(err));
        worstSoc = std::max(worstSoc, std::fabs(static_cast<double>(VEXOestimateCharge(&r.est)) - truth.charge));
        if (std::isnan(at50) && truth.charge <= 0.50)
            at50 = err;
        if (truth.charge <= 0.205)
            at20 = err;
    }
    // Rest on line power, the cell 10 points fuller than counted.
    simBoardSetLinePower(&r.board, true);
    simBoardSetCharge(&r.board, simBoardTruth(r.board).charge + 0.10);
    double rest30 = 0;
    for (int i = 1; i <= 3000; i++) {
        step(&r);
        if (i == 1500)
            rest30 = static_cast<double>(VEXOestimateCharge(&r.est)) - simBoardTruth(r.board).charge;
    }
    const double rest60 = static_cast<double>(VEXOestimateCharge(&r.est)) - simBoardTruth(r.board).charge;
    printf("| %s | %.1f %% | %+.1f %% | %+.1f %% | %.1f | %+.1f | %+.1f |\n", s.name, worstRt * 100, at50 * 100,
           at20 * 100, worstSoc * 100, rest30 * 100, rest60 * 100);
}

} // namespace

int main()
{
    printf("| scenario | runtime, worst 80-20 %% | runtime at 50 %% | runtime at 20 %% | charge, worst (points) "
           "| charge after 30 s rest | after 60 s |\n|---|---:|---:|---:|---:|---:|---:|\n");
    scenario({.name = "2 Ah, 0.1 ohm, 200 mA, model right"});
    scenario({.name = "the same, 1000 mA", .loadMa = 1000});
    scenario({.name = "the same, first estimate under load", .startOnBattery = true});
    scenario({.name = "the same, 5 mA of noise", .noiseUa = 5000});
    scenario({.name = "capacity set 20 % too high", .setMah = 2400});
    scenario({.name = "capacity set 20 % too low", .setMah = 1600});
    scenario({.name = "resistance set 0.2 ohm (twice)", .setOhms = 0.2});
    scenario({.name = "resistance set 0.2 ohm, first estimate under 1000 mA",
              .loadMa = 1000,
              .setOhms = 0.2,
              .startOnBattery = true});
    scenario(
        {.name = "a coarse curve, 3.0:0,3.6:10,3.8:40,4.0:80,4.2:100", .curve = "3.0:0,3.6:10,3.8:40,4.0:80,4.2:100"});
    return 0;
}
