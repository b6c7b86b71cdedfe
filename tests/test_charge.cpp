// The charge state, the averages, the on/off duty cycle and the current
// regulation.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/netns.h"
#include "avr/vexo.h"
#include "supervisor/charge.h"
#include "supervisor/command.h"

// One row of the averaging table: the samples, then what smoothAverage and average are each
// expected to give for them.
struct AvgRow {
    std::vector<float> v;
    float smooth;
    float mean;
};

// Lets GoogleTest show a row in failure messages as its samples and both expected values, instead
// of raw bytes.
static void PrintTo(const AvgRow& r, std::ostream* os)
{
    *os << "of [";
    for (size_t i = 0; i < r.v.size(); i++)
        *os << (i ? " " : "") << r.v[i];
    *os << "] smooth " << r.smooth << " mean " << r.mean;
}

class Averages : public ::testing::TestWithParam<AvgRow> {};

TEST_P(Averages, SmoothAndPlain)
{
    const AvgRow& row = GetParam();
    const int n = static_cast<int>(row.v.size());
    // The rows differ between the two averages only for {3, 1, 1, 9, 9}: smooth (3 + 1 + 9) / 3 =
    // 4.33 against a plain 23 / 5 = 4.6. An empty array gives 0 for both.
    EXPECT_FLOAT_EQ(smoothAverage(row.v.data(), n), row.smooth);
    EXPECT_FLOAT_EQ(average(row.v.data(), n), row.mean);
}

INSTANTIATE_TEST_SUITE_P(Rows, Averages,
                         ::testing::Values(AvgRow{{}, 0.0f, 0.0f}, AvgRow{{7.5f}, 7.5f, 7.5f}, AvgRow{{2, 4}, 3, 3},
                                           AvgRow{{1, 2, 3}, 2, 2}, AvgRow{{5, 5, 5, 5}, 5, 5},
                                           AvgRow{{3, 1, 1, 9, 9}, (3.0f + 1 + 9) / 3, 23.0f / 5},
                                           AvgRow{{-4, -1, -7}, -4, -4}, AvgRow{{1, 2}, 1.5f, 1.5f}));

// Binds UDP port 4000, so it is skipped outside the private network namespace.
TEST(ChargeState, InitialValues)
{
    REQUIRE_PRIVATE_NET();
    VEXOchargeState s;
    // Filling every byte with 0x5A first means each expected field must really be written by
    // VEXOchargeState_Init, not left zero by chance.
    std::memset(&s, 0x5A, sizeof s);
    VEXOchargeState_Init(&s, 250000, 60, 45);
    EXPECT_EQ(s.targetI, 250000);
    EXPECT_EQ(s.masterI, 250000);
    EXPECT_EQ(s.time_on, 60);
    EXPECT_EQ(s.timer, 60);
    EXPECT_EQ(s.time_off, 45);
    EXPECT_EQ(s.lock_max, 500);
    EXPECT_EQ(s.lock_hi, 501);
    EXPECT_EQ(s.lock_lo, 0);
    EXPECT_EQ(s.locked, 0u);
    EXPECT_EQ(s.running, 1u);
    EXPECT_EQ(s.logging, 0u);
    EXPECT_EQ(s.numSamples, 0);
    EXPECT_EQ(s.txSocket, -1);
    EXPECT_EQ(s.last_t, 0);
    EXPECT_EQ(s.rxSocket, -1) << "the command socket is a service of its own";
    // Only VEXOcommandOpen binds the command socket. A second state opening the same port must
    // fail with EADDRINUSE and mark its rxSocket -2.
    EXPECT_EQ(VEXOcommandOpen(&s, in_addr{INADDR_ANY}), 0);
    EXPECT_GE(s.rxSocket, 0);
    VEXOchargeState other{};
    VEXOchargeState_Init(&other, 1, 1, 1);
    EXPECT_EQ(VEXOcommandOpen(&other, in_addr{INADDR_ANY}), EADDRINUSE);
    EXPECT_EQ(other.rxSocket, -2) << "port 4000 is taken by the first";
    // Frees port 4000 so that later tests in this namespace can bind it.
    close(s.rxSocket);
}

// ---- Duty cycle -----------------------------------------------------------

// targetI after each of `steps` steps, as a string of '+' (charging) and '0'.
static std::string phases(int on, int off, int steps, VEXOchargeState* s)
{
    *s = VEXOchargeState{};
    // Starts from a zeroed state at the beginning of an on phase (timer = on), with the lock set
    // so the lock-clearing edge can be seen.
    s->time_on = on;
    s->time_off = off;
    s->timer = on;
    s->targetI = s->masterI = 100000;
    s->locked = 1;
    std::string out;
    for (int i = 0; i < steps; i++) {
        VEXOdutyCycleStep(s);
        out += s->targetI > 0 ? '+' : '0';
    }
    return out;
}

TEST(DutyCycle, Phases)
{
    VEXOchargeState s;
    // The first on phase shows one '+' fewer than the rest, since the step that ends it is
    // counted: on 3, off 2 gives 2 '+', 2 '0', then 3 '+', 2 '0', 3 '+'. With a zero on or off
    // time the current never stops.
    EXPECT_EQ(phases(3, 2, 12, &s), "++00+++00+++");
    EXPECT_EQ(phases(60, 60, 240, &s),
              std::string(59, '+') + std::string(60, '0') + std::string(60, '+') + std::string(60, '0') + "+");
    EXPECT_EQ(phases(5, 0, 20, &s), std::string(20, '+'));
    EXPECT_EQ(phases(0, 5, 20, &s), std::string(20, '+'));
    // The end of an off phase clears the lock; an on phase does not.
    phases(3, 2, 4, &s);
    // After "++00" the state is still in its off phase and keeps the lock. The fifth step ends
    // that phase, clears the lock and reloads the timer with time_on.
    EXPECT_EQ(s.locked, 1u);
    VEXOdutyCycleStep(&s);
    EXPECT_EQ(s.locked, 0u);
    EXPECT_EQ(s.timer, 3);
}

TEST(DutyCycle, TargetDroppedWithoutOffPhaseStaysDropped)
{
    VEXOchargeState s;
    // With no off phase nothing restores targetI from masterI, so a target set to zero mid-run
    // stays zero.
    phases(5, 0, 3, &s);
    s.targetI = 0;
    for (int i = 0; i < 20; i++)
        VEXOdutyCycleStep(&s);
    EXPECT_EQ(s.targetI, 0);
}

// ---- Regulation -----------------------------------------------------------

// A board whose current falls linearly with pwm_lo: 600 mA at 0, 0 at 500.
static word ticksAt(word pwm_lo) { return static_cast<word>(29000 + (600000.0 * (500 - pwm_lo) / 500) / 60); }

// An unlocked state whose search bracket is the full range: lock_hi one above lock_max (500) and
// lock_lo at 0.
static VEXOchargeState searchState(int target)
{
    VEXOchargeState s{};
    s.targetI = s.masterI = target;
    s.lock_max = 500;
    s.lock_hi = 501;
    s.lock_lo = 0;
    return s;
}

TEST(Regulation, FirstCycleClipsAndSendsMidpoint)
{
    VEXOchargeState s = searchState(200000);
    VEXOreply rep{};
    // adc7 0 reads as 29000 ticks below the offset. The first cycle must ignore it, only clip
    // lock_hi to lock_max and send the midpoint (0 + 500) / 2 = 250, whatever pwm_lo the request
    // held.
    rep.adc7 = 0; // far below target: must not count in the first cycle
    VEXOrequest req{};
    req.pwm_lo = 77;
    VEXOregulate(&s, &rep, &req);
    EXPECT_EQ(s.lock_hi, 500);
    EXPECT_EQ(s.lock_lo, 0);
    EXPECT_EQ(+req.pwm_lo, 250);
}

TEST(Regulation, SearchLocksWithinTenCyclesNearTheTarget)
{
    // Halving 500 counts takes about log2(500) ≈ 9 steps, hence 9 or 10 cycles.
    for (int target : {60000, 200000, 333000, 500000}) {
        VEXOchargeState s = searchState(target);
        word pwm = 0;
        int cycles = 0;
        while (!s.locked && cycles < 20) {
            VEXOreply rep{};
            rep.pwm_lo = pwm;
            rep.adc7 = ticksAt(pwm);
            VEXOrequest req{};
            req.pwm_lo = pwm;
            VEXOregulate(&s, &rep, &req);
            pwm = req.pwm_lo;
            cycles++;
        }
        EXPECT_GE(cycles, 9) << target;
        EXPECT_LE(cycles, 10) << target;
        EXPECT_EQ(pwm, s.lock_lo) << "the lock point is the final lock_lo";
        const double current = 600000.0 * (500 - pwm) / 500;
        // One pwm count is 600000 / 500 = 1200 µA and one ADC count 60 µA, so the lock point may
        // be off by at most one of each.
        EXPECT_NEAR(current, target, 1200.0 + 60) << target;
    }
}

struct HoldRow {
    const char* what;
    int errorUa; // measured minus target
    word pwm;
    bool battery;
    word expectPwm;
    int expectTarget;
};

static void PrintTo(const HoldRow& r, std::ostream* os) { *os << r.what; }

class Hold : public ::testing::TestWithParam<HoldRow> {};

TEST_P(Hold, OneCountWithDeadBand)
{
    const HoldRow& row = GetParam();
    VEXOchargeState s = searchState(240000);
    s.locked = 1;
    VEXOreply rep{};
    // ADC counts at 60 µA each above the 29000 offset. 3000 µA is exactly 50 counts and stays
    // inside the dead band; 3060 µA is 51 counts and moves pwm_lo by one. More pwm_lo means less
    // current, so too much current raises it.
    rep.adc7 = static_cast<word>(29000 + (240000 + row.errorUa) / 60);
    rep.outputs = row.battery ? onbatt : 0;
    VEXOrequest req{};
    req.pwm_lo = row.pwm;
    VEXOregulate(&s, &rep, &req);
    EXPECT_EQ(+req.pwm_lo, row.expectPwm);
    EXPECT_EQ(s.targetI, row.expectTarget);
    // In every row, including the give-up rows where targetI drops to 0, the lock is kept.
    EXPECT_EQ(s.locked, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, Hold,
                         ::testing::Values(HoldRow{"exactly 3000 above: stays", 3000, 100, false, 100, 240000},
                                           HoldRow{"3060 above: one up", 3060, 100, false, 101, 240000},
                                           HoldRow{"3060 below: one down", -3060, 100, false, 99, 240000},
                                           HoldRow{"3000 below: stays", -3000, 100, false, 100, 240000},
                                           HoldRow{"too high at the top: give up", 6000, 500, false, 500, 0},
                                           HoldRow{"too low at zero: give up", -6000, 0, false, 0, 0},
                                           HoldRow{"on battery: never moves", 60000, 100, true, 100, 240000}));
