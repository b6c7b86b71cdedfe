// The option processor, on a request in memory (no board needed).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "avr/vexo.h"
#include "avr/vexo_options.h"

// One case of the option processor: the words after "vexo", the exact stdout, the return value,
// and what loops and the request's outputs, pwm_lo, pwm_t and alarm hold afterwards. Every case
// starts from outputs offsetOff, pwm_lo 100, pwm_t 150 and alarm 0.
struct OptRow {
    std::vector<std::string> args;
    std::string out;
    int result;
    // Every row pairs a result of 1 with loops 0 and a result of 0 with loops 1.
    int loops;
    word outputs;
    // In every row that sets pwm_lo, pwm_t ends with the same value unless a later --pwmt replaces
    // it. The value wraps to 16 bits: --pwmlo 70000 stores 70000 - 65536 = 4464, and --pwmlo -1
    // stores 65535.
    word pwm_lo;
    word pwm_t;
    // The sleep seconds. --sleep -1 prints -1 but stores 0xFFFFFFFF, the value wrapped to 32 bits.
    dword alarm;
};

// Lets gtest name a failing row by its command words instead of dumping the struct's bytes.
static void PrintTo(const OptRow& r, std::ostream* os)
{
    for (const auto& a : r.args)
        *os << a << ' ';
}

// Parameterized over OptRow, so each row below is its own test case.
class Options : public ::testing::TestWithParam<OptRow> {};

// "vexo" and words as main gets them, and the argv over them (null-terminated).
static std::vector<char*> argvOf(std::vector<std::string>* args, const std::vector<std::string>& words)
{
    // The words go into *args before any pointer is taken. The pointers lead into the strings' own
    // buffers, and a later reallocation of *args can move short strings. So callers leave args
    // unchanged while argv is in use.
    args->insert(args->end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (auto& a : *args)
        argv.push_back(a.data());
    // A null entry after the last word, as main's argv has. Callers pass args.size() as argc,
    // which does not count it.
    argv.push_back(nullptr);
    return argv;
}

// Each row runs once. The options edit a request in memory, then stdout, the return value, loops
// and the request's fields are each compared in full.
TEST_P(Options, EditsRequestAndPrints)
{
    const OptRow& row = GetParam();
    // Value-initialized, so alarm and any field not set below start at zero.
    VEXOrequest req{};
    req.outputs = offsetOff; // offset disabled, all else off
    // Two different starting values, so a row can tell which of pwm_lo and pwm_t an option wrote.
    req.pwm_lo = 100;
    req.pwm_t = 150;
    std::vector<std::string> args{"vexo"};
    std::vector<char*> argv = argvOf(&args, row.args);
    // No row expects 99, so a match shows the processor wrote loops itself.
    int loops = 99;
    ::testing::internal::CaptureStdout();
    // argc counts "vexo", so the processor sees the words as main would see them. The first and
    // third arguments are null in every case here.
    const int result =
        VEXOprocessOptions(nullptr, BAR(&req, sizeof req), nullptr, &loops, static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.out);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(loops, row.loops);
    // The unary plus gives EXPECT_EQ, which takes its arguments by reference, a promoted temporary
    // instead of the field itself.
    EXPECT_EQ(+req.outputs, row.outputs);
    EXPECT_EQ(+req.pwm_lo, row.pwm_lo);
    EXPECT_EQ(+req.pwm_t, row.pwm_t);
    EXPECT_EQ(+req.alarm, row.alarm);
}

// --pwm1 2 and --pwm1 on leave PWM1 off, while --pwm2=3 turns PWM2 on. --vers is taken as
// --version, but --o, --of and --pw, each a prefix of more than one option used here, change and
// print nothing. Unknown options, loose words and a trailing --pwm1 without a value are passed
// over. --shutdown and --log print, yet return 0 and leave the request untouched.
INSTANTIATE_TEST_SUITE_P(
    Rows, Options,
    ::testing::Values(
        OptRow{{}, "", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--pwm1", "1"}, "PWM1: on\n", 1, 0, offsetOff | pwm1en, 100, 150, 0},
        OptRow{{"--pwm1", "2"}, "PWM1: off\n", 1, 0, offsetOff, 100, 150, 0},
        OptRow{{"--pwm1", "on"}, "PWM1: off\n", 1, 0, offsetOff, 100, 150, 0},
        OptRow{{"--pwm2=3"}, "PWM2: on\n", 1, 0, offsetOff | pwm2en, 100, 150, 0},
        OptRow{{"--offset", "2"}, "Offset: on\n", 1, 0, 0, 100, 150, 0},
        OptRow{{"--offset", "0"}, "Offset: off\n", 1, 0, offsetOff, 100, 150, 0},
        OptRow{{"--opamp", "1"}, "OPAMP: on\n", 1, 0, offsetOff | opamp, 100, 150, 0},
        OptRow{{"--buck", "0"}, "Buck: off\n", 1, 0, offsetOff | buckOff, 100, 150, 0},
        OptRow{{"--led", "0"}, "LED: off\n", 1, 0, offsetOff | ledOff, 100, 150, 0},
        OptRow{{"--led", "-1"}, "LED: on\n", 1, 0, offsetOff, 100, 150, 0},
        OptRow{{"--pwmt", "100", "--pwmlo", "200"}, "PWM T= 100\nPWM LO= 200\n", 1, 0, offsetOff, 200, 200, 0},
        OptRow{{"--pwmlo", "200", "--pwmt", "100"}, "PWM LO= 200\nPWM T= 100\n", 1, 0, offsetOff, 200, 100, 0},
        OptRow{{"--pwmlo", "70000"}, "PWM LO= 4464\n", 1, 0, offsetOff, 4464, 4464, 0},
        OptRow{{"--pwmlo", "-1"}, "PWM LO= 65535\n", 1, 0, offsetOff, 65535, 65535, 0},
        OptRow{{"--sleep", "30"}, "Sleeping for 30 seconds (approximately)\n", 1, 0, offsetOff, 100, 150, 30},
        OptRow{{"--sleep", "-1"}, "Sleeping for -1 seconds (approximately)\n", 1, 0, offsetOff, 100, 150, 0xFFFFFFFF},
        OptRow{{"--version"}, "vexo, version 1.1.0\n", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--vers"}, "vexo, version 1.1.0\n", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--o", "1"}, "", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--of", "1", "--pw", "1"}, "", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--offs", "1", "--pwmt", "7"}, "Offset: on\nPWM T= 7\n", 1, 0, 0, 100, 7, 0},
        OptRow{
            {"--shutdown", "30"}, "Automatic shutdown 30 seconds after power failure\n", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--on", "5", "--off", "7", "--eeval", "3"}, "", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"--log", "10.0.0.5"}, "Logging to: 10.0.0.5\n", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"-x", "word", "--bogus", "--pwm1"}, "", 0, 1, offsetOff, 100, 150, 0},
        OptRow{{"plain", "--opamp", "1", "words"}, "OPAMP: on\n", 1, 0, offsetOff | opamp, 100, 150, 0},
        OptRow{
            {"--eew", "4"}, "No value to write: give --eeval or --eer before --eew\n", 0, 1, offsetOff, 100, 150, 0}));

TEST(Options, HelpTextExact)
{
    VEXOrequest req{};
    // Writable arrays, because argv holds char* and string literals are const.
    char prog[] = "vexo", help[] = "--help";
    char* argv[] = {prog, help, nullptr};
    int loops = 0;
    ::testing::internal::CaptureStdout();
    // argc 2 leaves out the null entry. --help returns 0 and sets loops to 1, as --version does.
    EXPECT_EQ(VEXOprocessOptions(nullptr, BAR(&req, sizeof req), nullptr, &loops, 2, argv), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(loops, 1);
    // The count of 56 lines catches an entry added or dropped anywhere in the help.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 56);
    EXPECT_EQ(out.substr(0, 15), "Usage options:\n");
    EXPECT_NE(out.find("  --pwm2 [0|1]    disable or enable PWN2\n"), std::string::npos);
    // The field settings come after the specified 24 lines, every one of them.
    const std::string field = "  --event-cmd <path> run path EVENT [DETAIL] on power-lost, power-back,\n"
                              "                  shutdown-pending, shutdown-cancelled, shutdown, link-failed, started\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --listen <ip>   take UDP commands on this local address only (default: all)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --allow <nets>  take UDP commands only from these addresses or prefixes,\n"
                              "                  comma-separated, e.g. 192.168.1.0/24,10.0.0.5\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --shutdown-volts <V> shut down after 5 s on battery below V volts (0: off)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --ups-file <path> write the board's state for NUT into this named pipe\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --battery-mah <N> the battery's capacity in mAh (default 2000)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --battery-ohms <R> the battery's internal resistance in ohms (default 0.1)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --battery-curve <V:P,...> the battery's open-circuit volts at P % charge,\n"
                              "                  e.g. 3.0:0,3.7:20,4.2:100 (default: a Li-ion cell's)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --shutdown-runtime <S> shut down on battery with less than S s left (0: off)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --shutdown-charge <P> shut down on battery below P percent charge (0: off)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --return-delay <s> after a power-failure shutdown, wake the host s seconds\n"
                              "                  after it halts (default 120)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --restart-charge <P> back on battery after such a shutdown below P percent\n"
                              "                  charge: shut down again at once (0: off)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n"
                              "  --key <file>    take only UDP commands tagged with the 32-byte key in file\n"
                              "                  (twice: either of two keys, while one replaces the other)\n"
                              "                  NOTE: This option must come BEFORE the charge option\n";
    // 143 is the length of the two --shutdown lines, 72 and 71 characters with their newlines. So
    // the substring starts exactly at them, and the comparison holds only if they and the field
    // block end the help with nothing after.
    EXPECT_EQ(out.substr(out.size() - field.size() - 143),
              "  --shutdown <s>  Automatically shut down s seconds after power failure\n"
              "                  NOTE: This option must come BEFORE the charge option\n" +
                  field);
    // "eer" appears nowhere in the help, so --eer, which the --eew refusal names, stays out of the
    // listing.
    EXPECT_EQ(out.find("eer"), std::string::npos);
}

// A --log value longer than is kept gets cut to 127 characters, both in the echo and in the stored
// copy.
TEST(Options, LogKeeps127Characters)
{
    VEXOrequest req{};
    std::string longText(200, 'a');
    char prog[] = "vexo", log[] = "--log";
    char* argv[] = {prog, log, longText.data(), nullptr};
    int loops = 0;
    ::testing::internal::CaptureStdout();
    // The result is not checked; only the echo and IPADRS matter here.
    VEXOprocessOptions(nullptr, BAR(&req, sizeof req), nullptr, &loops, 3, argv);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Logging to: " + std::string(127, 'a') + "\n");
    EXPECT_EQ(std::strlen(IPADRS), 127u);
}

// The checks before the board is touched: a field setting after --charge is
// refused, a supervisor setting (--on, --off, --shutdown, --log) after the --charge that starts the
// supervisor is noted for the supervisor to say, loose values are refused.
struct CheckRow {
    // The words after "vexo", as main gets them.
    std::vector<std::string> args;
    // VEXOcheckOptions' return: 0 when the words pass, and 2 for every refusal in the rows.
    int status;
    // The exact stderr, which is empty when the check passes.
    std::string err;
    std::string ignored; // VEXOignoredAfterCharge() afterwards
};

// Names a failing row by its words, as for OptRow.
static void PrintTo(const CheckRow& r, std::ostream* os)
{
    for (const auto& a : r.args)
        *os << a << ' ';
}

class OptionChecks : public ::testing::TestWithParam<CheckRow> {};

// One row goes through VEXOcheckOptions. Stderr, the status and the noted supervisor settings must
// match, and argv must come back as it went in.
TEST_P(OptionChecks, RefuseOrNote)
{
    const CheckRow& row = GetParam();
    std::vector<std::string> args{"vexo"};
    std::vector<char*> argv = argvOf(&args, row.args);
    const std::vector<std::string> before = args;
    ::testing::internal::CaptureStderr();
    // argc counts "vexo" as main's would.
    const int status = VEXOcheckOptions(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.err);
    EXPECT_EQ(status, row.status);
    // The noted text uses the space form: --on=5 comes back as "--on 5". Words outside the
    // supervisor's settings, such as --pwm1 1, are left out.
    EXPECT_EQ(VEXOignoredAfterCharge(), row.ignored);
    // Pointers are compared, not texts, so the check may neither reorder argv nor replace its
    // entries.
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_EQ(argv[i], args[i].data()) << "the order of argv is left alone";
}

// The fixed start of the refusal. Each row adds the rejected value, a closing quote and a newline.
static const char VOLTS_TEXT[] = "vexo: --shutdown-volts needs volts from 0 (off) to 5.38, a plain decimal number "
                                 "such as 3.3, not '";
// The refusal of a --listen address that reaches more than this host.
static std::string notThisHost(const std::string& address, const std::string& kind)
{
    return "vexo: --listen " + address + ": a " + kind + " address, not an address of this host\n";
}

// These refusals follow the same layout as VOLTS_TEXT: fixed text, then the value in quotes.
static const char DELAY_TEXT[] = "vexo: --return-delay needs whole seconds from 10 to 86400, not '";
static const char CHARGE_TEXT[] = "vexo: --restart-charge needs a whole percent from 0 (off) to 100, not '";

static const char CURVE_TEXT[] =
    "vexo: --battery-curve needs 2 to 16 points VOLTS:PERCENT, comma-separated, volts up to 5.38 and percent up "
    "to 100 both rising, e.g. 3.0:0,3.7:20,4.2:100, not '";
// The prefix length after the slash is checked as strictly as the other numbers: see the rows
// below.
static const char ALLOW_TEXT[] = "vexo: --allow needs IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), "
                                 "comma-separated, at most 16, not '";

// The order check comes before the value check: --allow bad after --charge 250 is refused for its
// place, not its form. A field setting is refused after any --charge, even --charge 20, while
// supervisor settings are noted only after --charge 250; --charge 1000 notes nothing. Numbers must
// be plain decimals with no sign, space, leading zero, hex, unit or exponent. So /08 and 00 fail
// while /0 and 0 pass, and 3.123456789 volts passes but "3." and ".5" do not. --shut and --sh are
// refused, but --shutdown-v and --s pass.
INSTANTIATE_TEST_SUITE_P(
    Rows, OptionChecks,
    ::testing::Values(
        CheckRow{{"--on", "5", "--shutdown", "30", "--allow", "127.0.0.1", "--charge", "250"}, 0, "", ""},
        CheckRow{
            {"--charge", "250", "--allow", "127.0.0.9"}, 2, "vexo: --allow 127.0.0.9: must come before --charge\n", ""},
        CheckRow{
            {"--charge=250", "--listen=127.0.0.1"}, 2, "vexo: --listen 127.0.0.1: must come before --charge\n", ""},
        CheckRow{{"--charge", "20", "--event-cmd", "/bin/sh"},
                 2,
                 "vexo: --event-cmd /bin/sh: must come before --charge\n",
                 ""},
        CheckRow{{"--charge", "250", "--allow", "bad"}, 2, "vexo: --allow bad: must come before --charge\n", ""},
        CheckRow{{"--charge", "250", "--shutdown", "300", "--log", "10.0.0.1", "--on=5", "--off", "7", "--pwm1", "1"},
                 0,
                 "",
                 "--shutdown 300 --log 10.0.0.1 --on 5 --off 7"},
        // A refused current starts nothing: what follows it is carried out.
        CheckRow{{"--charge", "20", "--shutdown", "300", "--charge", "250", "--off", "7"}, 0, "", "--off 7"},
        CheckRow{{"--charge", "1000", "--shutdown", "300"}, 0, "", ""},
        CheckRow{{"--allow", "1.2.3.4/+8"}, 2, ALLOW_TEXT + std::string("1.2.3.4/+8'\n"), ""},
        CheckRow{{"--allow", "1.2.3.4/ 8"}, 2, ALLOW_TEXT + std::string("1.2.3.4/ 8'\n"), ""},
        CheckRow{{"--allow", "1.2.3.4/-0"}, 2, ALLOW_TEXT + std::string("1.2.3.4/-0'\n"), ""},
        CheckRow{{"--allow", "1.2.3.4/08"}, 2, ALLOW_TEXT + std::string("1.2.3.4/08'\n"), ""},
        CheckRow{{"--allow", "10.0.0.0/8,1.2.3.4/0x8"}, 2, ALLOW_TEXT + std::string("10.0.0.0/8,1.2.3.4/0x8'\n"), ""},
        CheckRow{{"--allow", "1.2.3.4/0,10.0.0.0/8,127.0.0.1/32"}, 0, "", ""},
        CheckRow{{"--listen", "224.0.0.1"}, 2, notThisHost("224.0.0.1", "multicast"), ""},
        CheckRow{{"--listen", "239.255.255.250"}, 2, notThisHost("239.255.255.250", "multicast"), ""},
        CheckRow{{"--listen", "255.255.255.255"}, 2, notThisHost("255.255.255.255", "broadcast"), ""},
        CheckRow{{"--listen", "127.255.255.255"}, 2, notThisHost("127.255.255.255", "broadcast"), ""},
        CheckRow{{"--listen", "127.0.0.1"}, 0, "", ""},
        CheckRow{{"--shutdown-volts", "3.3", "--shutdown-volts=0", "--shutdown-volts", "5.38"}, 0, "", ""},
        CheckRow{{"--shutdown-volts", "3.123456789"}, 0, "", ""},
        CheckRow{{"--charge", "250", "--shutdown-volts", "3.3"},
                 2,
                 "vexo: --shutdown-volts 3.3: must come before --charge\n",
                 ""},
        CheckRow{{"--shutdown-volts", "5.39"}, 2, VOLTS_TEXT + std::string("5.39'\n"), ""},
        CheckRow{{"--shutdown-volts", "-1"}, 2, VOLTS_TEXT + std::string("-1'\n"), ""},
        CheckRow{{"--shutdown-volts", "+3"}, 2, VOLTS_TEXT + std::string("+3'\n"), ""},
        CheckRow{{"--shutdown-volts", " 3"}, 2, VOLTS_TEXT + std::string(" 3'\n"), ""},
        CheckRow{{"--shutdown-volts", "3V"}, 2, VOLTS_TEXT + std::string("3V'\n"), ""},
        CheckRow{{"--shutdown-volts", "3,3"}, 2, VOLTS_TEXT + std::string("3,3'\n"), ""},
        CheckRow{{"--shutdown-volts", "3."}, 2, VOLTS_TEXT + std::string("3.'\n"), ""},
        CheckRow{{"--shutdown-volts", ".5"}, 2, VOLTS_TEXT + std::string(".5'\n"), ""},
        CheckRow{{"--shutdown-volts", "3e0"}, 2, VOLTS_TEXT + std::string("3e0'\n"), ""},
        CheckRow{{"--shutdown-volts", "nan"}, 2, VOLTS_TEXT + std::string("nan'\n"), ""},
        CheckRow{{"--shutdown-volts", ""}, 2, VOLTS_TEXT + std::string("'\n"), ""},
        CheckRow{{"--shutdown-volts", "99999999999999"}, 2, VOLTS_TEXT + std::string("99999999999999'\n"), ""},
        // --shutdown-volts made these shortenings of --shutdown ambiguous: refused, not skipped.
        CheckRow{{"--shut", "30", "--charge", "250"},
                 2,
                 "vexo: --shut is ambiguous: write --shutdown or --shutdown-volts in full\n",
                 ""},
        CheckRow{{"--sh=30"}, 2, "vexo: --sh is ambiguous: write --shutdown or --shutdown-volts in full\n", ""},
        CheckRow{{"--shutdown-v", "3.3", "--shutdown", "30", "--s", "1", "--bogus"}, 0, "", ""},
        // The battery and the estimator's rules.
        CheckRow{{"--battery-mah", "2000", "--battery-ohms", "0.1", "--battery-curve", "3.0:0,3.7:20,4.2:100",
                  "--shutdown-runtime", "300", "--shutdown-charge", "10", "--charge", "250"},
                 0,
                 "",
                 ""},
        CheckRow{{"--battery-ohms", "0", "--shutdown-runtime", "0", "--shutdown-charge=0", "--battery-mah", "0.5"},
                 0,
                 "",
                 ""},
        CheckRow{{"--charge", "250", "--battery-mah", "2000"},
                 2,
                 "vexo: --battery-mah 2000: must come before --charge\n",
                 ""},
        CheckRow{{"--charge", "250", "--shutdown-runtime", "300"},
                 2,
                 "vexo: --shutdown-runtime 300: must come before --charge\n",
                 ""},
        CheckRow{{"--battery-mah", "0"},
                 2,
                 "vexo: --battery-mah needs the capacity in mAh, above 0 and up to 1000000, a plain decimal number "
                 "such as 2000, not '0'\n",
                 ""},
        CheckRow{{"--battery-ohms", "-0.1"},
                 2,
                 "vexo: --battery-ohms needs the internal resistance in ohms from 0 to 10, a plain decimal number "
                 "such as 0.1, not '-0.1'\n",
                 ""},
        CheckRow{{"--battery-curve", "3.0:0,3.0:50"}, 2, CURVE_TEXT + std::string("3.0:0,3.0:50'\n"), ""},
        CheckRow{{"--battery-curve", "3.7:20"}, 2, CURVE_TEXT + std::string("3.7:20'\n"), ""},
        CheckRow{{"--battery-curve", "3.0:0,4.2:101"}, 2, CURVE_TEXT + std::string("3.0:0,4.2:101'\n"), ""},
        CheckRow{{"--shutdown-runtime", "5m"},
                 2,
                 "vexo: --shutdown-runtime needs whole seconds from 0 (off) to 86400, not '5m'\n",
                 ""},
        CheckRow{{"--shutdown-charge", "100"},
                 2,
                 "vexo: --shutdown-charge needs a whole percent from 0 (off) to 99, not '100'\n",
                 ""},
        CheckRow{{"--return-delay", "10", "--return-delay=86400", "--restart-charge", "0", "--restart-charge=100",
                  "--charge", "250"},
                 0,
                 "",
                 ""},
        CheckRow{{"--charge", "250", "--return-delay", "120"},
                 2,
                 "vexo: --return-delay 120: must come before --charge\n",
                 ""},
        CheckRow{
            {"--charge", "20", "--restart-charge=30"}, 2, "vexo: --restart-charge 30: must come before --charge\n", ""},
        CheckRow{{"--return-delay", "9"}, 2, DELAY_TEXT + std::string("9'\n"), ""},
        CheckRow{{"--return-delay", "86401"}, 2, DELAY_TEXT + std::string("86401'\n"), ""},
        CheckRow{{"--return-delay", "0120"}, 2, DELAY_TEXT + std::string("0120'\n"), ""},
        CheckRow{{"--return-delay", "+60"}, 2, DELAY_TEXT + std::string("+60'\n"), ""},
        CheckRow{{"--return-delay", "60s"}, 2, DELAY_TEXT + std::string("60s'\n"), ""},
        CheckRow{
            {"--return-delay", "99999999999999999999"}, 2, DELAY_TEXT + std::string("99999999999999999999'\n"), ""},
        CheckRow{{"--return-delay", ""}, 2, DELAY_TEXT + std::string("'\n"), ""},
        CheckRow{{"--restart-charge", "101"}, 2, CHARGE_TEXT + std::string("101'\n"), ""},
        CheckRow{{"--restart-charge", "-1"}, 2, CHARGE_TEXT + std::string("-1'\n"), ""},
        CheckRow{{"--restart-charge", "30%"}, 2, CHARGE_TEXT + std::string("30%'\n"), ""},
        CheckRow{{"--restart-charge", "0.5"}, 2, CHARGE_TEXT + std::string("0.5'\n"), ""},
        CheckRow{{"--restart-charge", "00"}, 2, CHARGE_TEXT + std::string("00'\n"), ""}));
