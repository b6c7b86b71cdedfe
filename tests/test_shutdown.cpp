// The power-failure watch's countdown and the low-battery watch.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avr/vexo.h"
#include "supervisor/estimate.h"
#include "supervisor/shutdown.h"

// ---- Power-failure watch ----------------------------------------------------

// Seconds (counted from 1) in which the shutdown runs, for a power pattern
// of 'L' (line) and 'B' (battery) per second.
static std::vector<int> shutdowns(const std::string& power, int shutdelay)
{
    std::vector<int> at;
    int pending = -1;
    for (size_t i = 0; i < power.size(); i++) {
        int run = 0;
        pending = VEXOpowerWatch(pending, power[i] == 'B', shutdelay, &run);
        if (run)
            at.push_back(static_cast<int>(i) + 1);
    }
    return at;
}

TEST(PowerWatch, CountdownRepeatAndCancel)
{
    const std::string off = "LL" + std::string(60, 'B');
    EXPECT_EQ(shutdowns(off, 10), (std::vector<int>{13, 28, 43, 58}));
    EXPECT_EQ(shutdowns("LLBBBBBLBBBBBBBBBBBBBB", 10), (std::vector<int>{19}));
    EXPECT_EQ(shutdowns(off, 0), std::vector<int>{});
    EXPECT_EQ(shutdowns(off, -1), std::vector<int>{});
    EXPECT_EQ(shutdowns("BBBB", 1), (std::vector<int>{2}));
}

// ---- Low-battery watch ------------------------------------------------------

// The verdicts, one letter a second ('.' none, 'N' now, 'A' again), for a
// pattern of 'L' (line), 'B' (battery above the threshold), 'b' (battery
// below it) and '0' (battery, no reading), with a threshold of 3.5 V.
static std::string lowBattery(const std::string& seconds, float threshold = 3.5f)
{
    VEXOlowBattery w;
    w.volts = threshold;
    std::string out;
    for (const char c : seconds) {
        const float volts = c == 'b' ? 3.49f : c == '0' ? 0.0f : 3.6f;
        switch (VEXOlowBatteryStep(&w, c != 'L', volts)) {
        case VEXOlowBatteryVerdict::None: out += '.'; break;
        case VEXOlowBatteryVerdict::Now: out += 'N'; break;
        case VEXOlowBatteryVerdict::Again: out += 'A'; break;
        }
    }
    return out;
}

TEST(LowBatteryWatch, FiveSecondsInARowOnBatteryThenEveryFifteen)
{
    EXPECT_EQ(lowBattery("LBbbbbbB"), "......N.");
    EXPECT_EQ(lowBattery("bbbbbBBBBBBBBBBBBBBBbbbbbbbbbbbbbbb"), "....N..............A..............A");
    // A dip shorter than five seconds, a second without a reading, line power
    // during the five seconds: each starts the count again.
    EXPECT_EQ(lowBattery("bbbbBbbbb0bbbbLbbbbb"), "...................N");
    // Line power after the shutdown: no more commands; a new failure counts afresh.
    EXPECT_EQ(lowBattery("bbbbbbbLbbbbbbbbbbbbbbbbbbbb"), "....N.......N..............A");
    EXPECT_EQ(lowBattery("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0), std::string(30, '.')) << "off";
    EXPECT_EQ(lowBattery("bbbbbbbbbbbb", 3.49f), std::string(12, '.')) << "below, not at";
}

// ---- The estimator's rules ---------------------------------------------------

// The verdicts as lowBattery's, for a pattern of 'L' (line), 'B' (battery,
// 60 % and 1000 s left), 'r' (battery, 250 s left), 'c' (battery, 8 %),
// '?' (battery, nothing known), with --shutdown-runtime 300 and
// --shutdown-charge 10; the rule of the last verdict Now after a '/'.
static std::string estimateRules(const std::string& seconds, int runtimeS = 300, int chargePct = 10)
{
    VEXOestimateWatch w;
    w.runtimeS = runtimeS;
    w.chargePct = chargePct;
    std::string out, rule;
    for (const char c : seconds) {
        w.charge = c == '?' ? -1.0f : c == 'c' ? 0.08f : 0.6f;
        w.runtime = c == '?' ? -1.0f : c == 'r' ? 250.0f : 1000.0f;
        switch (VEXOestimateWatchStep(&w, c != 'L')) {
        case VEXOlowBatteryVerdict::None: out += '.'; break;
        case VEXOlowBatteryVerdict::Now:
            out += 'N';
            rule = w.rule;
            break;
        case VEXOlowBatteryVerdict::Again: out += 'A'; break;
        }
    }
    return rule.empty() ? out : out + "/" + rule;
}

TEST(EstimateRules, RuntimeOrChargeBelowForFiveSecondsThenEveryFifteen)
{
    EXPECT_EQ(estimateRules("LBrrrrrB"), "......N./runtime");
    EXPECT_EQ(estimateRules("Bccccc"), ".....N/charge");
    EXPECT_EQ(estimateRules("rrrrrBBBBBBBBBBBBBBBBBBBBBBBBBBBB"), "....N..............A............./runtime");
    // Either rule counts towards the five seconds; an unknown estimate or line power starts afresh.
    EXPECT_EQ(estimateRules("rcrcr"), "....N/runtime");
    EXPECT_EQ(estimateRules("rrrr?rrrrLrrrrr"), "..............N/runtime");
    EXPECT_EQ(estimateRules("rrrrrrrrrr", 0, 10), std::string(10, '.')) << "runtime rule off";
    EXPECT_EQ(estimateRules("cccccccccc", 10, 0), std::string(10, '.')) << "charge rule off";
    EXPECT_EQ(estimateRules("cccccccccc", 0, 0), std::string(10, '.')) << "both off";
}

// ---- The estimator -----------------------------------------------------------

TEST(Estimator, FirstFromTheVoltageThenCountedThenAnchoredAtRest)
{
    VEXObatteryModel model; // 2000 mAh, 0.1 ohm, the Li-ion curve
    VEXOestimate e;
    VEXOestimateInit(&e, &model);
    EXPECT_LT(VEXOestimateCharge(&e), 0) << "unknown before the first second";
    long long ms = 1000;
    // 3.82 V at rest: 50 %; under 1000 mA the drop of 0.1 V is taken out.
    for (; ms < 2000; ms += 20)
        VEXOestimateSample(&e, 3.72f, -1000000, true, ms);
    VEXOestimateSample(&e, 3.72f, -1000000, true, ms);
    EXPECT_NEAR(VEXOestimateCharge(&e), 0.50, 0.005);
    EXPECT_NEAR(VEXOestimateRuntime(&e), 0.50 * 2000 / 1000 * 3600, 40);
    // 360 s at 1000 mA: 100 mAh, 5 points.
    for (const long long end = ms + 360000; ms < end;)
        VEXOestimateSample(&e, 3.72f, -1000000, true, ms += 20);
    EXPECT_NEAR(VEXOestimateCharge(&e), 0.45, 0.005);
    EXPECT_NEAR(VEXOestimateRuntime(&e), 0.45 * 7200, 40);
    // At rest at the voltage of 70 %: the count comes to it.
    for (const long long end = ms + 60000; ms < end;)
        VEXOestimateSample(&e, 3.93f, -2100, false, ms += 20);
    EXPECT_NEAR(VEXOestimateCharge(&e), 0.70, 0.01);
    EXPECT_NEAR(VEXOestimateRuntime(&e), 0.70 * 7200, 100) << "at the load last seen on battery";
    // A reading of 0 V is no reading; a long silence counts a minute at most.
    VEXOestimateSample(&e, 0, -1000000, true, ms + 600000);
    EXPECT_NEAR(VEXOestimateCharge(&e), 0.70, 0.01);
}

TEST(Estimator, CurveParsedAndRead)
{
    VEXObatteryModel model;
    ASSERT_TRUE(VEXOparseBatteryCurve("3.0:0,3.5:50,4.0:100", &model));
    EXPECT_EQ(model.points, 3);
    EXPECT_FLOAT_EQ(VEXOestimateCurveCharge(&model, 2.5f), 0.0f);
    EXPECT_FLOAT_EQ(VEXOestimateCurveCharge(&model, 3.25f), 0.25f);
    EXPECT_FLOAT_EQ(VEXOestimateCurveCharge(&model, 3.75f), 0.75f);
    EXPECT_FLOAT_EQ(VEXOestimateCurveCharge(&model, 4.5f), 1.0f);
    for (const char* bad : {"", "3.0:0", "3.0:0,", "3.0:0,3.0:10", "3.0:10,3.5:10", "3.0:0;3.5:50", "3.0:-1,3.5:50",
                            "3.0:0,5.39:100", "3:0,4:101", "a:0,4:100", "3.0:0,3.5:50 "})
        EXPECT_FALSE(VEXOparseBatteryCurve(bad, &model)) << bad;
    EXPECT_EQ(model.points, 3) << "a refused curve changes nothing";
}
