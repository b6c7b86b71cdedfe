// The settings of the command line that the supervisor reads, and the
// parsing of their values.
#include "avr/vexo_settings.h"

#include <cstring>

#include <arpa/inet.h>

// Takes only a dotted IPv4 address that inet_pton accepts; on failure settings is left untouched.
// listenText keeps the caller's pointer, not a copy of the characters.
int VEXOparseListen(const char* text, VEXOsettings* settings)
{
    in_addr a{};
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1)
        return 0;
    settings->listen = a;
    settings->listenText = text;
    return 1;
}

// A prefix length as written in a.b.c.d/len: 0 to 32 in plain decimal
// digits, no sign, space or leading zero.
static bool prefixLength(const char* text, int* bits)
{
    const size_t n = std::strlen(text);
    // Only one or two digits pass, and a two-digit text may not start with 0: "0" and "24" pass,
    // "024" and "05" fail.
    if (n == 0 || n > 2 || (n == 2 && text[0] == '0'))
        return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        v = v * 10 + (text[i] - '0');
    }
    if (v > 32)
        return false;
    *bits = v;
    return true;
}

// One "a.b.c.d" or "a.b.c.d/len" of an access list.
static int parseNet(const char* text, size_t n, VEXOallowNet* out)
{
    char buf[32];
    // The entry needs room for a terminating zero so that strchr and inet_pton see it alone;
    // entries of 32 or more characters, and empty ones from ",," or a trailing comma, are
    // rejected.
    if (n == 0 || n >= sizeof buf)
        return 0;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    int bits = 32;
    if (char* slash = std::strchr(buf, '/')) {
        *slash = '\0';
        if (!prefixLength(slash + 1, &bits))
            return 0;
    }
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1)
        return 0;
    // A prefix of 0 is set apart because shifting a 32-bit value by 32 is undefined; /24 gives
    // 0xFFFFFF00.
    out->mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    out->net = ntohl(a.s_addr) & out->mask;
    return 1;
}

int VEXOparseAllow(const char* text, VEXOsettings* settings)
{
    if (text == nullptr)
        return 0;
    // Entries are gathered in a local list, so a bad entry anywhere leaves settings as they were.
    std::array<VEXOallowNet, VEXO_ALLOW_MAX> list{};
    int count = 0;
    for (const char* p = text;; p++) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        // The count is checked before parsing, so a seventeenth entry fails the whole list instead
        // of being dropped.
        if (count == VEXO_ALLOW_MAX || !parseNet(p, n, &list[static_cast<size_t>(count)]))
            return 0;
        count++;
        if (comma == nullptr)
            break;
        // The loop's p++ then steps past this comma to the next entry.
        p = comma;
    }
    settings->allow = list;
    settings->allowCount = count;
    settings->allowText = text;
    return 1;
}

// A plain decimal number ("3.3", "12", "0"): digits, then at most one point
// with digits after it; no sign, space, exponent or hexadecimal, which
// strtod would take. Stops at end (the first character not read); false
// when nothing of a number is there or the whole part passes wholeMax.
static bool plainDecimal(const char* text, const char** end, long wholeMax, double* out)
{
    long whole = 0;
    long fraction = 0;
    long scale = 1;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        if ((whole = whole * 10 + (*p - '0')) > wholeMax)
            return false;
    if (p == text)
        return false;
    if (*p == '.') {
        const char* digits = ++p;
        for (; *p >= '0' && *p <= '9'; p++)
            if (scale < 100000) { // digits past the fifth change nothing the board can tell
                fraction = fraction * 10 + (*p - '0');
                scale *= 10;
            }
        // "3." fails here; ".5" already failed because no whole digit came first.
        if (p == digits)
            return false;
    }
    *end = p;
    *out = static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale);
    return true;
}

// A whole plain decimal number in [min, max], all of text.
static bool plainWhole(const char* text, long min, long max, int* out)
{
    // "0" alone passes, but "007" fails.
    if (text[0] == '0' && text[1] != '\0')
        return false; // no leading zero
    long v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        if ((v = v * 10 + (*p - '0')) > max)
            return false;
    if (p == text || *p != '\0' || v < min)
        return false;
    *out = static_cast<int>(v);
    return true;
}

int VEXOparseShutdownVolts(const char* text, float* volts)
{
    const char* end = nullptr;
    double v = 0;
    // The limit of 1000 passed to plainDecimal only stops overflow; VEXO_SHUTDOWN_VOLTS_MAX is the
    // real bound, and 0 passes, which turns the check off.
    if (text == nullptr || !plainDecimal(text, &end, 1000, &v) || *end != '\0' || v > VEXO_SHUTDOWN_VOLTS_MAX)
        return 0;
    *volts = static_cast<float>(v);
    return 1;
}

int VEXOparseBatteryMah(const char* text, float* mah)
{
    const char* end = nullptr;
    double v = 0;
    // Unlike volts, zero capacity is rejected.
    if (text == nullptr || !plainDecimal(text, &end, 10000000, &v) || *end != '\0' || v <= 0 ||
        v > VEXO_BATTERY_MAH_MAX)
        return 0;
    *mah = static_cast<float>(v);
    return 1;
}

int VEXOparseBatteryOhms(const char* text, float* ohms)
{
    const char* end = nullptr;
    double v = 0;
    if (text == nullptr || !plainDecimal(text, &end, 1000, &v) || *end != '\0' || v > VEXO_BATTERY_OHMS_MAX)
        return 0;
    *ohms = static_cast<float>(v);
    return 1;
}

int VEXOparseBatteryCurve(const char* text, VEXObatteryModel* model)
{
    if (text == nullptr)
        return 0;
    std::array<VEXOcurvePoint, VEXO_CURVE_POINTS_MAX> curve{};
    int n = 0;
    for (const char* p = text;; p++) {
        double volts = 0, percent = 0;
        // plainDecimal moves p past each number, so p must then sit on the colon and later on a
        // comma or the end; the loop's p++ skips the comma. "3.0:0,4.2:100" gives the points (3.0,
        // 0) and (4.2, 1.0).
        if (n == VEXO_CURVE_POINTS_MAX || !plainDecimal(p, &p, 1000, &volts) || *p != ':' ||
            !plainDecimal(p + 1, &p, 1000, &percent))
            return 0;
        if (volts > VEXO_SHUTDOWN_VOLTS_MAX || percent > 100)
            return 0;
        const VEXOcurvePoint point{static_cast<float>(volts), static_cast<float>(percent / 100)};
        // Both values must rise strictly, so a repeated voltage or charge rejects the curve.
        if (n > 0 && (point.volts <= curve[static_cast<size_t>(n - 1)].volts ||
                      point.charge <= curve[static_cast<size_t>(n - 1)].charge))
            return 0;
        curve[static_cast<size_t>(n++)] = point;
        if (*p == '\0')
            break;
        if (*p != ',')
            return 0;
    }
    // A single point is rejected because a curve needs two.
    if (n < 2)
        return 0;
    // Only the curve is replaced; the model's capacity and resistance keep their values.
    model->curve = curve;
    model->points = n;
    return 1;
}

int VEXOparseShutdownRuntime(const char* text, int* seconds)
{
    return text != nullptr && plainWhole(text, 0, VEXO_SHUTDOWN_RUNTIME_MAX, seconds) ? 1 : 0;
}

int VEXOparseShutdownCharge(const char* text, int* percent)
{
    return text != nullptr && plainWhole(text, 0, VEXO_SHUTDOWN_CHARGE_MAX, percent) ? 1 : 0;
}

int VEXOparseReturnDelay(const char* text, int* seconds)
{
    // The minimum of 10 makes "5" fail even though it is a good number.
    return text != nullptr && plainWhole(text, VEXO_RETURN_DELAY_MIN, VEXO_RETURN_DELAY_MAX, seconds) ? 1 : 0;
}

int VEXOparseRestartCharge(const char* text, int* percent)
{
    return text != nullptr && plainWhole(text, 0, 100, percent) ? 1 : 0;
}
