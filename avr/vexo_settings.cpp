// The settings of the command line that the supervisor reads, and the
// parsing of their values.
#include "avr/vexo_settings.h"

#include <cstring>

#include <arpa/inet.h>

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
    out->mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    out->net = ntohl(a.s_addr) & out->mask;
    return 1;
}

int VEXOparseAllow(const char* text, VEXOsettings* settings)
{
    if (text == nullptr)
        return 0;
    std::array<VEXOallowNet, VEXO_ALLOW_MAX> list{};
    int count = 0;
    for (const char* p = text;; p++) {
        const char* comma = std::strchr(p, ',');
        const size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : std::strlen(p);
        if (count == VEXO_ALLOW_MAX || !parseNet(p, n, &list[static_cast<size_t>(count)]))
            return 0;
        count++;
        if (comma == nullptr)
            break;
        p = comma;
    }
    settings->allow = list;
    settings->allowCount = count;
    settings->allowText = text;
    return 1;
}

int VEXOparseShutdownVolts(const char* text, float* volts)
{
    if (text == nullptr)
        return 0;
    // Digits, then at most one point with digits after it: no sign, space,
    // exponent or hexadecimal, which strtod would take.
    long whole = 0;
    long fraction = 0;
    long scale = 1;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; p++)
        if ((whole = whole * 10 + (*p - '0')) > 1000)
            return 0;
    if (p == text)
        return 0;
    if (*p == '.') {
        const char* digits = ++p;
        for (; *p >= '0' && *p <= '9'; p++)
            if (scale < 100000) { // digits past the fifth change nothing the board can tell
                fraction = fraction * 10 + (*p - '0');
                scale *= 10;
            }
        if (p == digits || *p != '\0')
            return 0;
    }
    if (*p != '\0')
        return 0;
    const double v = static_cast<double>(whole) + static_cast<double>(fraction) / static_cast<double>(scale);
    if (v > VEXO_SHUTDOWN_VOLTS_MAX)
        return 0;
    *volts = static_cast<float>(v);
    return 1;
}

// A plain decimal number from lo to hi: digits only, no sign, space or
// leading zero (but "0").
static int plainNumber(const char* text, int lo, int hi, int* out)
{
    if (text == nullptr || text[0] == '\0' || (text[0] == '0' && text[1] != '\0'))
        return 0;
    long v = 0;
    for (const char* p = text; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return 0;
        if ((v = v * 10 + (*p - '0')) > hi)
            return 0;
    }
    if (v < lo)
        return 0;
    *out = static_cast<int>(v);
    return 1;
}

int VEXOparseReturnDelay(const char* text, int* seconds)
{
    return plainNumber(text, VEXO_RETURN_DELAY_MIN, VEXO_RETURN_DELAY_MAX, seconds);
}

int VEXOparseRestartCharge(const char* text, int* percent) { return plainNumber(text, 0, 100, percent); }
