// The command line: option table and option processor.
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <getopt.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <sys/stat.h>
#include <unistd.h>

#include "avr/avr.h"
#include "lib/keyed.h"
#include "lib/net.h"
#include "avr/vexo.h"
#include "avr/vexo_control.h"
#include "avr/vexo_eeprom.h"
#include "avr/vexo_options.h"

char IPADRS[128];

const char* VEXOdevicePath()
{
    const char* dev = getenv("VEXO_DEVICE");
    return dev != nullptr && dev[0] != '\0' ? dev : VEXO_DEFAULT_DEVICE;
}

// The number in text, as atoi reads it, but defined for every input.
static int number(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

// "on"/"off" of an active-high bit, "off"/"on" of an active-low one.
static const char* lower(int on) { return on ? "on" : "off"; }

// Whether --charge of ma starts the supervisor (which never returns to the command line).
static bool chargeStarts(word ma) { return ma <= VEXO_CHARGE_MAX_MA && ma >= VEXO_CHARGE_MIN_MA; }

// The supervisor settings that followed the --charge that started it, as
// "--NAME VALUE ..."; empty when none did.
static char ignoredAfterCharge[256];

const char* VEXOignoredAfterCharge() { return ignoredAfterCharge; }

// Whether the command line checked last starts the supervisor.
static bool startsSupervisor = false;

int VEXOstartsSupervisor() { return startsSupervisor ? 1 : 0; }

// What --charge starts, registered by main.
static VEXOchargeFunc chargeHook = nullptr;
static void* chargeData = nullptr;

void VEXOonCharge(VEXOchargeFunc fn, void* data)
{
    chargeHook = fn;
    chargeData = data;
}

// Runs --charge: sends the pending request with the charging outputs, then
// starts the supervisor unless the current is out of range.
static void chargeOption(FILE* file, ByteArrayRef bReq, VEXOreply* pkt, word ma, const VEXOsettings* settings)
{
    VEXOrequest req = VEXOrequest_Get(bReq);
    req.outputs = VEXOsetBit(req.outputs, opamp | buckOff | offsetOff, 1);
    VEXOrequest_Put(bReq, req);
    AVRsendRequest(file, bReq, BAR(pkt, sizeof *pkt), VEXOcallback);
    if (!chargeStarts(ma)) {
        printf("Can only charge the battery with 60mA < I < 400mA\n");
        return;
    }
    if (chargeHook != nullptr)
        chargeHook(file, ma * 1000, settings, chargeData);
}

// What the options of one command line share while they are carried out.
struct OptionRun {
    FILE* file;
    ByteArrayRef bReq;
    VEXOrequest req; // the request, read before and written back after each option
    VEXOreply pkt;
    VEXOsettings settings; // what the supervisor reads
    word val = 0;
    bool haveVal = false; // --eew without --eeval or --eer before it writes nothing
    int doSomething = 0;  // 1: the request must be sent
};

struct OptionRow;
// Carries out one option with its argument (nullptr for none).
using OptionFunc = void (*)(OptionRun* run, const OptionRow& row, const char* arg);
// Checks an option's argument before the device is opened: 0, or 2 after a
// message on standard error.
using OptionCheck = int (*)(const char* arg);

// What becomes of an option that follows the --charge that starts the
// supervisor: nothing after it is carried out.
enum class AfterCharge : unsigned char {
    Unread,  // not a supervisor setting: passed over in silence
    Ignored, // a setting the supervisor reads as it starts: ignored, and the supervisor says so
    Refused, // a field setting: refused before anything touches the board
};

// One option: its name, whether it takes an argument, its lines of the help
// text and their place there (0: not in the help), what it does, and for the
// output switches the bit and its polarity; what it is after --charge; and
// the label printed by an output switch. (cppcheck misses some reads of the
// members through the table.)
struct OptionRow {
    // cppcheck-suppress unusedStructMember
    const char* name;
    // cppcheck-suppress unusedStructMember
    int hasArg;
    // cppcheck-suppress unusedStructMember
    int helpRank;
    // cppcheck-suppress unusedStructMember
    const char* help;
    OptionFunc run;
    // cppcheck-suppress unusedStructMember
    OptionCheck check;
    word bit;
    bool activeLow;
    AfterCharge afterCharge;
    const char* label;
};

static void switchOutput(OptionRun* r, const OptionRow& row, const char* arg)
{
    const int n = number(arg);
    r->req.outputs = VEXOsetBit(r->req.outputs, row.bit, row.activeLow ? n == 0 : n & 1);
    printf("%s: %s\n", row.label, lower(VEXObit(r->req.outputs, row.bit) ^ (row.activeLow ? 1 : 0)));
    r->doSomething |= 1;
}

static void pwmLow(OptionRun* r, const OptionRow&, const char* arg)
{
    r->req.pwm_lo = static_cast<word>(number(arg));
    if (r->req.pwm_t < r->req.pwm_lo)
        r->req.pwm_t = r->req.pwm_lo;
    printf("PWM LO= %d\n", r->req.pwm_lo);
    r->doSomething |= 1;
}

static void pwmPeriod(OptionRun* r, const OptionRow&, const char* arg)
{
    r->req.pwm_t = static_cast<word>(number(arg));
    printf("PWM T= %d\n", r->req.pwm_t);
    r->doSomething |= 1;
}

static void help(OptionRun*, const OptionRow&, const char*);

static void sleepFor(OptionRun* r, const OptionRow&, const char* arg)
{
    r->req.alarm = static_cast<dword>(number(arg));
    printf("Sleeping for %d seconds (approximately)\n", static_cast<int>(r->req.alarm));
    r->doSomething |= 1;
}

static void eepromRead(OptionRun* r, const OptionRow&, const char* arg)
{
    const byte adrs = static_cast<byte>(number(arg) & 0xFF);
    const byte b = VEXOcontrolActive() ? VEXOcontrolReadEEPROM(adrs, &r->pkt) : VEXOreadEEPROM(r->file, adrs, &r->pkt);
    r->val = b;
    r->haveVal = true;
    printf("%02X:%02X\n", adrs, b);
}

static void eepromWrite(OptionRun* r, const OptionRow&, const char* arg)
{
    const byte adrs = static_cast<byte>(number(arg) & 0xFF);
    if (!r->haveVal) {
        printf("No value to write: give --eeval or --eer before --eew\n");
        return;
    }
    printf("Writing %02X to %02X\n", r->val & 0xFF, adrs);
    if (VEXOcontrolActive())
        VEXOcontrolWriteEEPROM(adrs, static_cast<byte>(r->val & 0xFF));
    else
        VEXOwriteEEPROM(r->file, adrs, static_cast<byte>(r->val & 0xFF));
}

static void eepromValue(OptionRun* r, const OptionRow&, const char* arg)
{
    r->val = static_cast<word>(number(arg));
    r->haveVal = true;
}

static void charge(OptionRun* r, const OptionRow&, const char* arg)
{
    r->val = static_cast<word>(number(arg));
    r->haveVal = true;
    r->settings.ignoredAfterCharge = ignoredAfterCharge;
    VEXOrequest_Put(r->bReq, r->req);
    chargeOption(r->file, r->bReq, &r->pkt, r->val, &r->settings);
    r->req = VEXOrequest_Get(r->bReq); // edited in place
}

static void logTo(OptionRun*, const OptionRow&, const char* arg)
{
    strncpy(IPADRS, arg, sizeof IPADRS - 1);
    IPADRS[sizeof IPADRS - 1] = '\0';
    printf("Logging to: %s\n", IPADRS);
}

static void onTime(OptionRun* r, const OptionRow&, const char* arg) { r->settings.on = number(arg); }
static void offTime(OptionRun* r, const OptionRow&, const char* arg) { r->settings.off = number(arg); }
static void version(OptionRun*, const OptionRow&, const char*) { printf("vexo, version %s\n", VERSION); }

static void shutdownAfter(OptionRun* r, const OptionRow&, const char* arg)
{
    r->settings.shutdelay = number(arg);
    printf("Automatic shutdown %d seconds after power failure\n", r->settings.shutdelay);
}

// The field options are checked by VEXOcheckOptions before the device is opened.
static void eventCmd(OptionRun* r, const OptionRow&, const char* arg) { r->settings.eventCmd = arg; }
static void listenOn(OptionRun* r, const OptionRow&, const char* arg) { VEXOparseListen(arg, &r->settings); }
static void allowFrom(OptionRun* r, const OptionRow&, const char* arg) { VEXOparseAllow(arg, &r->settings); }
static void upsFile(OptionRun* r, const OptionRow&, const char* arg) { r->settings.upsFile = arg; }
static void returnDelay(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseReturnDelay(arg, &r->settings.returnDelay);
}
static void keyFile(OptionRun* r, const OptionRow&, const char* arg)
{
    if (r->settings.keyCount < KEYED_KEYS_MAX)
        r->settings.keyFiles[static_cast<size_t>(r->settings.keyCount++)] = arg;
}
static void restartCharge(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseRestartCharge(arg, &r->settings.restartCharge);
}

// A refused value: the message on standard error, and status 2.
static int refused(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static int refused(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    return 2;
}

// What a destination that reaches more than one host is ("a multicast
// address", "a broadcast address"), or nullptr for any other address. Such
// an address can be bound, but no command sent to this host arrives there.
static const char* groupAddress(in_addr a)
{
    const std::uint32_t host = ntohl(a.s_addr);
    if ((host >> 28) == 0xE)
        return "a multicast address";
    if (host == INADDR_BROADCAST)
        return "a broadcast address";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return nullptr;
    const char* what = nullptr;
    // The broadcast address of each local network (loopback's too), /31 and /32 having none.
    for (const ifaddrs* i = list; i != nullptr && what == nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr)
            continue;
        sockaddr_in own{}, mask{};
        memcpy(&own, i->ifa_addr, sizeof own);
        memcpy(&mask, i->ifa_netmask, sizeof mask);
        const std::uint32_t m = ntohl(mask.sin_addr.s_addr);
        if (m < 0xFFFFFFFEu && (ntohl(own.sin_addr.s_addr) | ~m) == host)
            what = "a broadcast address";
    }
    freeifaddrs(list);
    return what;
}

// The settings whose values their parsers check (on scratch storage): a
// bad value is refused as "vexo: --NAME needs NEED, not 'VALUE'", NEED a
// format of the limits a and b.
struct ValueRule {
    const char* name;
    bool (*good)(const char* arg);
    const char* need;
    double a, b;
};

// clang-format off
static const ValueRule VALUE_RULES[] = {
    {"allow", [](const char* v) { VEXOsettings s; return VEXOparseAllow(v, &s) != 0; },
     "IPv4 addresses or prefixes (a.b.c.d or a.b.c.d/n), comma-separated, at most %.0f", VEXO_ALLOW_MAX, 0},
    {"shutdown-volts", [](const char* v) { float x = 0; return VEXOparseShutdownVolts(v, &x) != 0; },
     "volts from 0 (off) to %.2f, a plain decimal number such as 3.3", VEXO_SHUTDOWN_VOLTS_MAX, 0},
    {"battery-mah", [](const char* v) { float x = 0; return VEXOparseBatteryMah(v, &x) != 0; },
     "the capacity in mAh, above 0 and up to %.0f, a plain decimal number such as 2000", VEXO_BATTERY_MAH_MAX, 0},
    {"battery-ohms", [](const char* v) { float x = 0; return VEXOparseBatteryOhms(v, &x) != 0; },
     "the internal resistance in ohms from 0 to %.0f, a plain decimal number such as 0.1", VEXO_BATTERY_OHMS_MAX, 0},
    {"battery-curve", [](const char* v) { VEXObatteryModel m; return VEXOparseBatteryCurve(v, &m) != 0; },
     "2 to %.0f points VOLTS:PERCENT, comma-separated, volts up to %.2f and percent up to 100 both rising, "
     "e.g. 3.0:0,3.7:20,4.2:100", VEXO_CURVE_POINTS_MAX, VEXO_SHUTDOWN_VOLTS_MAX},
    {"shutdown-runtime", [](const char* v) { int x = 0; return VEXOparseShutdownRuntime(v, &x) != 0; },
     "whole seconds from 0 (off) to %.0f", VEXO_SHUTDOWN_RUNTIME_MAX, 0},
    {"shutdown-charge", [](const char* v) { int x = 0; return VEXOparseShutdownCharge(v, &x) != 0; },
     "a whole percent from 0 (off) to %.0f", VEXO_SHUTDOWN_CHARGE_MAX, 0},
    {"return-delay", [](const char* v) { int x = 0; return VEXOparseReturnDelay(v, &x) != 0; },
     "whole seconds from %.0f to %.0f", VEXO_RETURN_DELAY_MIN, VEXO_RETURN_DELAY_MAX},
    {"restart-charge", [](const char* v) { int x = 0; return VEXOparseRestartCharge(v, &x) != 0; },
     "a whole percent from 0 (off) to 100", 0, 0},
};
// clang-format on

// 0 when arg is a good value of the setting name, else 2 after its message.
static int checkValue(const char* name, const char* arg)
{
    for (const ValueRule& rule : VALUE_RULES) {
        if (strcmp(rule.name, name) != 0)
            continue;
        if (rule.good(arg))
            return 0;
        char need[256];
        snprintf(need, sizeof need, rule.need, rule.a, rule.b);
        return refused("vexo: --%s needs %s, not '%s'\n", name, need, arg);
    }
    return 0;
}

static int checkAllow(const char* arg) { return checkValue("allow", arg); }
static int checkShutdownVolts(const char* arg) { return checkValue("shutdown-volts", arg); }
static int checkBatteryMah(const char* arg) { return checkValue("battery-mah", arg); }
static int checkBatteryOhms(const char* arg) { return checkValue("battery-ohms", arg); }
static int checkBatteryCurve(const char* arg) { return checkValue("battery-curve", arg); }
static int checkShutdownRuntime(const char* arg) { return checkValue("shutdown-runtime", arg); }
static int checkShutdownCharge(const char* arg) { return checkValue("shutdown-charge", arg); }
static int checkReturnDelay(const char* arg) { return checkValue("return-delay", arg); }
static int checkRestartCharge(const char* arg) { return checkValue("restart-charge", arg); }

static int checkListen(const char* arg)
{
    VEXOsettings scratch;
    if (!VEXOparseListen(arg, &scratch)) {
        fprintf(stderr, "vexo: --listen needs an IPv4 address (a.b.c.d), not '%s'\n", arg);
        return 2;
    }
    if (const char* what = groupAddress(scratch.listen)) {
        fprintf(stderr, "vexo: --listen %s: %s, not an address of this host\n", arg, what);
        return 2;
    }
    const int fd = netUDPbind(0, scratch.listen.s_addr); // one of this host's?
    if (fd < 0) {
        fprintf(stderr, "vexo: --listen %s: %s\n", arg, strerror(errno));
        return 2;
    }
    close(fd);
    return 0;
}

static void shutdownVolts(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseShutdownVolts(arg, &r->settings.shutdownVolts);
    if (r->settings.shutdownVolts > 0)
        printf("Automatic shutdown after %d seconds on battery below %.2f V\n", VEXO_LOW_BATTERY_S,
               static_cast<double>(r->settings.shutdownVolts));
}

static void batteryMah(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseBatteryMah(arg, &r->settings.battery.capacityMah);
    r->settings.batteryGiven = true;
}

static void batteryOhms(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseBatteryOhms(arg, &r->settings.battery.ohms);
    r->settings.batteryGiven = true;
}

static void batteryCurve(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseBatteryCurve(arg, &r->settings.battery);
    r->settings.batteryGiven = true;
}

static void shutdownRuntime(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseShutdownRuntime(arg, &r->settings.shutdownRuntime);
    if (r->settings.shutdownRuntime > 0)
        printf("Automatic shutdown on battery with less than %d seconds of runtime left\n",
               r->settings.shutdownRuntime);
}

static void shutdownCharge(OptionRun* r, const OptionRow&, const char* arg)
{
    VEXOparseShutdownCharge(arg, &r->settings.shutdownCharge);
    if (r->settings.shutdownCharge > 0)
        printf("Automatic shutdown on battery below %d %% charge\n", r->settings.shutdownCharge);
}

static int checkEventCmd(const char* arg)
{
    struct stat st {};
    if (stat(arg, &st) != 0 || access(arg, X_OK) != 0) {
        fprintf(stderr, "vexo: --event-cmd %s: %s\n", arg, strerror(errno));
        return 2;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "vexo: --event-cmd %s: not an executable file\n", arg);
        return 2;
    }
    return 0;
}

// The directory part of path in buf ("." for none).
static const char* directoryOf(const char* path, char* buf, size_t size)
{
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return ".";
    const size_t n = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (n >= size)
        return nullptr;
    std::memcpy(buf, path, n);
    buf[n] = '\0';
    return buf;
}

static int checkUpsFile(const char* path)
{
    struct stat st {};
    if (path[0] == '\0') {
        fprintf(stderr, "vexo: --ups-file needs the path of a named pipe\n");
        return 2;
    }
    if (stat(path, &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            return 0;
        fprintf(stderr, "vexo: --ups-file %s: not a named pipe (remove it, and vexo makes one)\n", path);
        return 2;
    }
    if (errno != ENOENT) {
        fprintf(stderr, "vexo: --ups-file %s: %s\n", path, strerror(errno));
        return 2;
    }
    std::array<char, 4096> dirBuf{};
    const char* dir = directoryOf(path, dirBuf.data(), dirBuf.size());
    const char* why = nullptr;
    if (dir == nullptr)
        why = strerror(ENAMETOOLONG);
    else if (stat(dir, &st) != 0 || access(dir, W_OK | X_OK) != 0)
        why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        why = strerror(ENOTDIR);
    if (why == nullptr)
        return 0;
    fprintf(stderr, "vexo: --ups-file %s: %s\n", path, why);
    return 2;
}

static int checkKey(const char* arg)
{
    KeyedKey key{};
    char why[128];
    if (keyedLoad(arg, &key, why, sizeof why) != 0)
        return refused("vexo: --key %s: %s (the key file holds %zu random bytes, readable by its owner and group "
                       "only)\n",
                       arg, why, KEYED_KEY_BYTES);
    return 0;
}

constexpr int ARG = required_argument;
constexpr int NONE = no_argument;
constexpr AfterCharge UNREAD = AfterCharge::Unread;
constexpr AfterCharge IGNORED = AfterCharge::Ignored;
constexpr AfterCharge REFUSED = AfterCharge::Refused;
constexpr const char* MUST_PRECEDE_CHARGE = "                  NOTE: This option must come BEFORE the charge option\n";

// The options, in the order the parser reports them (index + 1).
// clang-format off
static const OptionRow optionRows[] = {
//   name         arg   help  help lines                                                              run            check          bit        low    after   label
    {"pwm1",      ARG,  1,  "  --pwm1 [0|1]    disable or enable PWM1\n",                            switchOutput,  nullptr,       pwm1en,    false, UNREAD,  "PWM1"},
    {"pwm2",      ARG,  2,  "  --pwm2 [0|1]    disable or enable PWN2\n",                            switchOutput,  nullptr,       pwm2en,    false, UNREAD,  "PWM2"},
    {"offset",    ARG,  3,  "  --offset [0|1]  disable or enable offset\n",                          switchOutput,  nullptr,       offsetOff, true,  UNREAD,  "Offset"},
    {"opamp",     ARG,  4,  "  --opamp [0|1]   disable or enable op amp\n",                          switchOutput,  nullptr,       opamp,     false, UNREAD,  "OPAMP"},
    {"buck",      ARG,  5,  "  --buck [0|1]    disable or enable buck\n",                            switchOutput,  nullptr,       buckOff,   true,  UNREAD,  "Buck"},
    {"led",       ARG,  6,  "  --led [0|1]     disable or enable led\n",                             switchOutput,  nullptr,       ledOff,    true,  UNREAD,  "LED"},
    {"pwmlo",     ARG,  7,  "  --pwmlo [0|1]   set PWM low time\n",                                  pwmLow,        nullptr,       0,         false, UNREAD,  nullptr},
    {"pwmt",      ARG,  8,  "  --pwmt [0|1]    set PWM period\n",                                    pwmPeriod,     nullptr,       0,         false, UNREAD,  nullptr},
    {"help",      NONE, 10, "  --help          get this help message\n",                             help,          nullptr,       0,         false, UNREAD,  nullptr},
    {"sleep",     ARG,  9,  "  --sleep <time>  go to sleep for number of seconds\n",                 sleepFor,      nullptr,       0,         false, UNREAD,  nullptr},
    {"eer",       ARG,  0,  "",                                                                      eepromRead,    nullptr,       0,         false, UNREAD,  nullptr},
    {"eew",       ARG,  0,  "",                                                                      eepromWrite,   nullptr,       0,         false, UNREAD,  nullptr},
    {"eeval",     ARG,  0,  "",                                                                      eepromValue,   nullptr,       0,         false, UNREAD,  nullptr},
    {"charge",    ARG,  11, "  --charge <I>    maintain battery charging with specified current\n"
                            "                  NOTE: most other options will be ignored with this one\n"
                            "                  until charge algorithm is terminated by hitting ENTER\n", charge,        nullptr,       0,         false, UNREAD,  nullptr},
    {"log",       ARG,  14, "  --log <ip>      send 1Hz battery information packets to give IP address\n", logTo,   nullptr,       0,         false, IGNORED, nullptr},
    {"on",        ARG,  12, "  --on <seconds>  number of seconds to charge battery at I each period\n"
                            "                  The default value is 60.\n",                           onTime,        nullptr,       0,         false, IGNORED, nullptr},
    {"off",       ARG,  13, "  --off <seconds> number of seconds to not charge battery each period\n"
                            "                  The default value is 60.\n",                           offTime,       nullptr,       0,         false, IGNORED, nullptr},
    {"version",   NONE, 0,  "",                                                                      version,       nullptr,       0,         false, UNREAD,  nullptr},
    {"shutdown",  ARG,  15, "  --shutdown <s>  Automatically shut down s seconds after power failure\n", shutdownAfter, nullptr,  0,         false, IGNORED, nullptr},
    {"event-cmd", ARG,  16, "  --event-cmd <path> run path EVENT [DETAIL] on power-lost, power-back,\n"
                            "                  shutdown-pending, shutdown-cancelled, shutdown, link-failed, started\n",
                                                                                                     eventCmd,      checkEventCmd, 0,         false, REFUSED, nullptr},
    {"listen",    ARG,  17, "  --listen <ip>   take UDP commands on this local address only (default: all)\n",
                                                                                                     listenOn,      checkListen,   0,         false, REFUSED, nullptr},
    {"allow",     ARG,  18, "  --allow <nets>  take UDP commands only from these addresses or prefixes,\n"
                            "                  comma-separated, e.g. 192.168.1.0/24,10.0.0.5\n",     allowFrom,     checkAllow,    0,         false, REFUSED, nullptr},
    {"shutdown-volts", ARG, 19, "  --shutdown-volts <V> shut down after 5 s on battery below V volts (0: off)\n",
                                                                                                     shutdownVolts, checkShutdownVolts, 0,    false, REFUSED, nullptr},
    {"ups-file",  ARG,  20, "  --ups-file <path> write the board's state for NUT into this named pipe\n",
                                                                                                     upsFile,       checkUpsFile,  0,         false, REFUSED, nullptr},
    {"battery-mah", ARG, 21, "  --battery-mah <N> the battery's capacity in mAh (default 2000)\n",
                                                                                                     batteryMah,    checkBatteryMah, 0,       false, REFUSED, nullptr},
    {"battery-ohms", ARG, 22, "  --battery-ohms <R> the battery's internal resistance in ohms (default 0.1)\n",
                                                                                                     batteryOhms,   checkBatteryOhms, 0,      false, REFUSED, nullptr},
    {"battery-curve", ARG, 23, "  --battery-curve <V:P,...> the battery's open-circuit volts at P % charge,\n"
                            "                  e.g. 3.0:0,3.7:20,4.2:100 (default: a Li-ion cell's)\n",
                                                                                                     batteryCurve,  checkBatteryCurve, 0,     false, REFUSED, nullptr},
    {"shutdown-runtime", ARG, 24, "  --shutdown-runtime <S> shut down on battery with less than S s left (0: off)\n",
                                                                                                     shutdownRuntime, checkShutdownRuntime, 0, false, REFUSED, nullptr},
    {"shutdown-charge", ARG, 25, "  --shutdown-charge <P> shut down on battery below P percent charge (0: off)\n",
                                                                                                     shutdownCharge, checkShutdownCharge, 0,  false, REFUSED, nullptr},
    {"return-delay", ARG, 26, "  --return-delay <s> after a power-failure shutdown, wake the host s seconds\n"
                            "                  after it halts (default 120)\n",                      returnDelay,   checkReturnDelay, 0,      false, REFUSED, nullptr},
    {"restart-charge", ARG, 27, "  --restart-charge <P> back on battery after such a shutdown below P percent\n"
                            "                  charge: shut down again at once (0: off)\n",          restartCharge, checkRestartCharge, 0,    false, REFUSED, nullptr},
    {"key",       ARG,  28, "  --key <file>    take only UDP commands tagged with the 32-byte key in file\n"
                            "                  (twice: either of two keys, while one replaces the other)\n", keyFile, checkKey,      0,         false, REFUSED, nullptr},
};
// clang-format on
constexpr int OPTION_COUNT = static_cast<int>(std::size(optionRows));

// Options whose help ends with the note that they must come before --charge:
// those read by the supervisor.
static bool precedesCharge(const OptionRow& row) { return row.afterCharge != AfterCharge::Unread; }

// The parser's table: each entry reports its index + 1, so that with equal
// values it would not take the first of several matching prefixes instead of
// refusing the ambiguity.
static const std::array<option, OPTION_COUNT + 1> longOptions = [] {
    std::array<option, OPTION_COUNT + 1> t{};
    for (int i = 0; i < OPTION_COUNT; i++)
        t[static_cast<size_t>(i)] = option{optionRows[i].name, optionRows[i].hasArg, nullptr, i + 1};
    t[OPTION_COUNT] = option{nullptr, 0, nullptr, 0};
    return t;
}();

static void help(OptionRun*, const OptionRow&, const char*)
{
    printf("Usage options:\n");
    for (int rank = 1; rank <= OPTION_COUNT; rank++)
        for (const auto& row : optionRows)
            if (row.helpRank == rank)
                printf("%s%s", row.help, precedesCharge(row) ? MUST_PRECEDE_CHARGE : "");
}

// Appends " --NAME VALUE" to the list of settings ignored after --charge;
// a list too long for the buffer ends in "...".
static void noteIgnored(const OptionRow& row, const char* arg)
{
    const size_t used = strlen(ignoredAfterCharge);
    const size_t room = sizeof ignoredAfterCharge - used;
    const int n = snprintf(ignoredAfterCharge + used, room, "%s--%s %s", used > 0 ? " " : "", row.name, arg);
    if (n >= static_cast<int>(room))
        memcpy(ignoredAfterCharge + sizeof ignoredAfterCharge - 4, "...", 4);
}

// A shortening of --shutdown (from --sh on), which --shutdown-volts has made
// ambiguous: refused rather than skipped, so no shutdown the user believes in
// is lost without a word.
static int checkShutdownPrefix(const char* word)
{
    const char* eq = strchr(word, '=');
    const size_t n = eq != nullptr ? static_cast<size_t>(eq - word) : strlen(word);
    if (n < 4 || n >= strlen("--shutdown") || strncmp(word, "--shutdown", n) != 0)
        return 0;
    fprintf(stderr, "vexo: %.*s is ambiguous: write --shutdown or --shutdown-volts in full\n", static_cast<int>(n),
            word);
    return 2;
}

// The checks of VEXOcheckOptions on a copy of argv, which the parser permutes:
// the values, a field setting after --charge, and the supervisor settings
// that follow the --charge that starts it, noted for the supervisor to say.
static int checkOptions(int argc, char** argv)
{
    opterr = 0;
    optind = 0;
    ignoredAfterCharge[0] = '\0';
    bool afterCharge = false; // any --charge before
    bool started = false;     // a --charge that starts the supervisor before
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1) {
        if (c < 1 || c > OPTION_COUNT) {
            const int rc = optind > 0 && optind <= argc ? checkShutdownPrefix(argv[optind - 1]) : 0;
            if (rc != 0)
                return rc;
            continue;
        }
        const OptionRow& row = optionRows[c - 1];
        if (afterCharge && row.afterCharge == AfterCharge::Refused) {
            fprintf(stderr, "vexo: --%s %s: must come before --charge\n", row.name, optarg);
            return 2;
        }
        if (row.check != nullptr) {
            const int rc = row.check(optarg);
            if (rc != 0)
                return rc;
        }
        if (started && row.afterCharge == AfterCharge::Ignored)
            noteIgnored(row, optarg);
        if (row.run == charge) {
            afterCharge = true;
            started = started || chargeStarts(static_cast<word>(number(optarg)));
        }
    }
    startsSupervisor = started;
    return 0;
}

int VEXOcheckOptions(int argc, char** argv)
{
    if (argc < 1)
        return 0;
    auto** copy = static_cast<char**>(malloc(sizeof(char*) * (static_cast<size_t>(argc) + 1)));
    if (copy == nullptr)
        return 0; // the options are checked again as they are carried out
    memcpy(copy, argv, sizeof(char*) * (static_cast<size_t>(argc) + 1));
    const int rc = checkOptions(argc, copy);
    free(copy);
    optind = 0;
    return rc;
}

// Options on what the supervisor sets every cycle, and --sleep and --charge.
static bool supervisorOwns(const OptionRow& row)
{
    if (row.run == switchOutput)
        return (row.bit & VEXO_SUPERVISOR_OUTPUTS) != 0;
    return row.run == pwmLow || row.run == pwmPeriod || row.run == sleepFor || row.run == charge;
}

const char* VEXOsupervisorOwnedOption(int argc, char** argv)
{
    if (argc < 1)
        return nullptr;
    auto** copy = static_cast<char**>(malloc(sizeof(char*) * (static_cast<size_t>(argc) + 1)));
    if (copy == nullptr)
        return "charge"; // cannot tell: refuse rather than fight the supervisor
    memcpy(copy, argv, sizeof(char*) * (static_cast<size_t>(argc) + 1));
    opterr = 0;
    optind = 0;
    const char* owned = nullptr;
    int c;
    while (owned == nullptr && (c = getopt_long(argc, copy, "", longOptions.data(), nullptr)) != -1)
        if (c >= 1 && c <= OPTION_COUNT && supervisorOwns(optionRows[c - 1]))
            owned = optionRows[c - 1].name;
    free(copy);
    optind = 0;
    return owned;
}

int VEXOprocessOptions(FILE* file, ByteArrayRef bReq, void*, int* loops, int argc, char** argv)
{
    OptionRun run{};
    run.file = file;
    run.bReq = bReq;
    opterr = 0;
    optind = 0; // full re-initialisation, so the processor may be called again
    *loops = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions.data(), nullptr)) != -1) {
        if (c < 1 || c > OPTION_COUNT)
            continue; // unknown, ambiguous, missing argument, short option
        const OptionRow& row = optionRows[c - 1];
        run.req = VEXOrequest_Get(bReq);
        row.run(&run, row, optarg);
        VEXOrequest_Put(bReq, run.req);
    }
    if ((run.doSomething & 1) == 0 && *loops == 0)
        *loops = 1;
    return run.doSomething;
}

void VEXOprintHelpAndVersion(int argc, char** argv)
{
    auto** copy = static_cast<char**>(malloc(sizeof(char*) * (static_cast<size_t>(argc) + 1)));
    if (argc < 1 || copy == nullptr) {
        free(copy);
        return;
    }
    memcpy(copy, argv, sizeof(char*) * (static_cast<size_t>(argc) + 1));
    opterr = 0;
    optind = 0;
    int c;
    while ((c = getopt_long(argc, copy, "", longOptions.data(), nullptr)) != -1)
        if (c >= 1 && c <= OPTION_COUNT && (optionRows[c - 1].run == help || optionRows[c - 1].run == version))
            optionRows[c - 1].run(nullptr, optionRows[c - 1], nullptr);
    free(copy);
    optind = 0;
    fflush(stdout);
}
