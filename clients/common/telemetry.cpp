/*
 * Decodes supervisor telemetry datagrams into vexoInfo, renders them as CSV, JSON or text lines,
 * builds and sends plain commands, and times the re-asking of a command-1 subscription. monFormat
 * prints the fixed columns, then the ten flags of flagNames in table order, then estimateEnd's
 * battery fields; monCsvHeader lists the same columns in the same order. MonSubscription is fed
 * monSubscriptionHeard on each datagram and monSubscriptionDue on each check. The second doubles
 * waitMs each time it fires, and the first resets waitMs after a long enough steady stream.
 */
#include "clients/common/telemetry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/socket.h>

bool monDecode(const unsigned char* data, size_t len, vexoInfo* out)
{
    // The size must match exactly; the bytes are then copied as they come, with no conversion.
    if (len != sizeof(vexoInfo))
        return false;
    std::memcpy(out, data, sizeof *out);
    return true;
}

bool monFinite(const vexoInfo& info)
{
    // Only these five fields, taken as floats, are checked for NaN or infinity.
    const float printed[] = {info.battV, info.tempF, info.pwmlo, info.supplyV, info.regV};
    for (const float v : printed)
        if (!std::isfinite(v))
            return false;
    return true;
}

// v in fmt, or none when v is not finite.
static std::string number(const char* fmt, double v, const char* none)
{
    if (!std::isfinite(v))
        return none;
    char buf[64];
    snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

// Flag names in datagram order, with their byte and bit.
struct FlagName {
    const char* name;
    int byteIndex;
    byte mask;
};

static const FlagName flagNames[] = {
    {"pwm1", 1, vexoFlag1::pwm1en},   {"pwm2", 1, vexoFlag1::pwm2en},   {"offset", 1, vexoFlag1::offset},
    {"opamp", 1, vexoFlag1::opamp},   {"buck", 1, vexoFlag1::buck},     {"led", 1, vexoFlag1::led},
    {"jp3", 1, vexoFlag1::jp3},       {"onbatt", 1, vexoFlag1::onbatt}, {"softjp3", 2, vexoFlag2::softJP3},
    {"locked", 2, vexoFlag2::locked},
};

static int flag(const vexoInfo& info, const FlagName& f)
{
    // A byteIndex of 1 reads flags1; any other value reads flags2.
    const byte b = f.byteIndex == 1 ? info.flags1 : info.flags2;
    return (b & f.mask) ? 1 : 0;
}

bool monEstimate(const vexoInfo& info, double* charge, double* runtimeS)
{
    float c = 0, r = 0;
    // False when the datagram carries no estimate, leaving *charge and *runtimeS untouched.
    if (!vexoInfoEstimate(info, &c, &r))
        return false;
    const double nan = std::nan("");
    *charge = std::isfinite(c) && c >= 0 && c <= 1 ? c : nan;
    *runtimeS = std::isfinite(r) && r >= 0 ? r : nan;
    return true;
}

std::string monCsvHeader(bool estimate)
{
    std::string h = "t,battV,battI_mA,tempF,pwmlo,pwmt,supplyV,regV";
    for (const auto& f : flagNames)
        h += std::string(",") + f.name;
    // The two estimate columns are added only when asked for, matching estimateEnd's csvEstimate.
    return estimate ? h + ",charge,runtime_s" : h;
}

// The end of a line for the battery estimate of info, when it carries one
// (or, in CSV, when the columns are asked for): empty otherwise.
static std::string estimateEnd(const vexoInfo& info, MonFormat format, bool csvEstimate)
{
    double charge = 0, runtimeS = 0;
    const bool carried = monEstimate(info, &charge, &runtimeS);
    // Appended piece by piece: GCC 12 in a release build takes a chain of
    // string + for an overlapping copy (-Wrestrict).
    std::string end;
    switch (format) {
    case MonFormat::Csv:
        if (!csvEstimate)
            return end;
        // Two empty fields keep the CSV column count when the datagram carries no estimate.
        if (!carried)
            return ",,";
        end += ",";
        end += number("%.3f", charge, "");
        end += ",";
        end += number("%.0f", runtimeS, "");
        return end;
    case MonFormat::Json:
        // JSON and text leave the estimate fields out entirely when the datagram carries none.
        if (!carried)
            return end;
        end += ",\"charge\":";
        end += number("%.3f", charge, "null");
        end += ",\"runtime_s\":";
        end += number("%.0f", runtimeS, "null");
        return end;
    case MonFormat::Text:
    default:
        if (!carried)
            return end;
        end += "  charge ";
        // The fraction is printed as a percentage; for example, 0.5 prints as " 50.0".
        end += number("%5.1f", charge * 100, "    ?");
        end += " %  runtime ";
        end += number("%6.0f", runtimeS, "     ?");
        end += " s";
        return end;
    }
}

std::string monFormat(const vexoInfo& info, MonFormat format, bool csvEstimate)
{
    const std::int32_t t = info.t;
    const double v = info.battV;
    const double ma = info.battI / 1000.0;
    const double temp = info.tempF;
    const double pwmlo = info.pwmlo;
    const unsigned pwmt = info.pwmt;
    const double supply = info.supplyV;
    const double reg = info.regV;
    char buf[512];
    std::string out;
    switch (format) {
    case MonFormat::Csv:
        snprintf(buf, sizeof buf, "%d,", t);
        // A non-finite value becomes an empty CSV field here and null in JSON.
        out = buf + number("%.3f", v, "") + "," + number("%.1f", ma, "") + "," + number("%.1f", temp, "") + "," +
              number("%.1f", pwmlo, "") + "," + std::to_string(pwmt) + "," + number("%.0f", supply, "") + "," +
              number("%.0f", reg, "");
        for (const auto& f : flagNames)
            out += flag(info, f) ? ",1" : ",0";
        return out + estimateEnd(info, format, csvEstimate);
    case MonFormat::Json:
        snprintf(buf, sizeof buf, "{\"t\":%d,\"battV\":", t);
        out = buf + number("%.3f", v, "null") + ",\"battI_mA\":" + number("%.1f", ma, "null") +
              ",\"tempF\":" + number("%.1f", temp, "null") + ",\"pwmlo\":" + number("%.1f", pwmlo, "null") +
              ",\"pwmt\":" + std::to_string(pwmt) + ",\"supplyV\":" + number("%.0f", supply, "null") +
              ",\"regV\":" + number("%.0f", reg, "null");
        for (const auto& f : flagNames)
            out += std::string(",\"") + f.name + "\":" + (flag(info, f) ? "true" : "false");
        return out + estimateEnd(info, format, csvEstimate) + "}";
    case MonFormat::Text:
    default: {
        // t is taken as seconds since the epoch and shown as local clock time.
        const time_t tt = t;
        tm local{};
        localtime_r(&tt, &local);
        char when[32];
        strftime(when, sizeof when, "%H:%M:%S", &local);
        snprintf(buf, sizeof buf, "%s  %6.3f V  %7.1f mA  %5.1f F  pwm %5.1f/%u ", when, v, ma, temp, pwmlo, pwmt);
        out = buf;
        // locked is skipped in the list and printed after it as locked or searching; the lookup
        // uses flagNames[9], so reordering the table changes this line.
        for (const auto& f : flagNames)
            if (flag(info, f) && std::strcmp(f.name, "locked") != 0)
                out += std::string(" ") + f.name;
        return out + (flag(info, flagNames[9]) ? "  locked" : "  searching") + estimateEnd(info, format, csvEstimate);
    }
    }
}

VEXOUDPcommand monCommand(std::int32_t command, std::int32_t a, std::int32_t b, std::int32_t c)
{
    VEXOUDPcommand cmd;
    // Zeroing first makes every byte the arguments do not fill go out as zero.
    std::memset(&cmd, 0, sizeof cmd);
    cmd.command = command;
    command4 args{a, b, c};
    cmd.cmd4 = args;
    return cmd;
}

bool monSendCommand(int fd, const sockaddr_in& to, const VEXOUDPcommand& cmd)
{
    return sendto(fd, &cmd, sizeof cmd, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(sizeof cmd);
}

void monSubscriptionStart(MonSubscription* s, long long now)
{
    *s = MonSubscription{now, now, now, MON_REASK_FIRST_MS, 0, false};
}

void monSubscriptionHeard(MonSubscription* s, long long now)
{
    // A gap longer than MON_STEADY_GAP_MS, or the first datagram after a re-ask, starts a new
    // steady run.
    if (now - s->lastHeardMs > MON_STEADY_GAP_MS || s->steady == 0) {
        s->steady = 0;
        s->steadySinceMs = now;
    }
    s->steady++;
    s->lastHeardMs = now;
    // A steady run lasting MON_BACKOFF_RESET_MS brings the back-off back to its first step.
    if (now - s->steadySinceMs >= MON_BACKOFF_RESET_MS)
        s->waitMs = MON_REASK_FIRST_MS;
}

bool monSubscriptionDue(MonSubscription* s, long long now, long long* silentMs)
{
    // Silence counts from the later of the last datagram and the last ask, so each ask gets a full
    // waitMs to be answered; *silentMs, in contrast, is measured from the last datagram only.
    const long long since = now - std::max(s->lastHeardMs, s->lastAskMs);
    if (since < s->waitMs)
        return false;
    *silentMs = now - s->lastHeardMs;
    // takenOver records whether at least MON_STEADY_COUNT datagrams had arrived steadily before
    // the silence.
    s->takenOver = s->steady >= MON_STEADY_COUNT;
    s->steady = 0;
    s->lastAskMs = now;
    // Each firing doubles the wait: MON_REASK_FIRST_MS, then twice that, then four times, up to
    // MON_REASK_MAX_MS.
    s->waitMs = std::min(2 * s->waitMs, MON_REASK_MAX_MS);
    return true;
}
