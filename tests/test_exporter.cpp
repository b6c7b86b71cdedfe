// vexo-exporter: its boards list, its re-ask schedule, its metrics text,
// and the program against vexo-fleet-sim and a real supervisor, in this
// process's private network namespace.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "clients/exporter/fleet.h"
#include "tests/helpers.h"
#include "tests/http_helpers.h"
#include "clients/common/lease.h"
#include "clients/exporter/metrics.h"

#include <prometheus/text_serializer.h>
#include "tests/netns.h"
#include "tests/udp_helpers.h"

// ---- The boards list ------------------------------------------------------

struct EntryRow {
    const char* name;
    const char* text;
    bool ok;
    // Compared with the parsed host when the row is accepted, and with the whole reason text, word
    // for word, when it is refused.
    const char* host; // or the reason when !ok
    // Expected label; ignored for refused rows. The "address" row shows that a host given without
    // "=LABEL" is its own label.
    const char* label;
};
// gtest calls this to print a parameter in failure messages; printing only the row's name keeps
// the message readable instead of dumping the struct's bytes.
void PrintTo(const EntryRow& r, std::ostream* os) { *os << r.name; }

class Entries : public ::testing::TestWithParam<EntryRow> {};

// Each row of the table below drives one run of ParseAsWritten: the parser's return value must
// equal r.ok. On success host and label are compared; on failure the reason stored in the host
// column is compared.
TEST_P(Entries, ParseAsWritten)
{
    const EntryRow& r = GetParam();
    FleetEntry e;
    std::string why;
    // The reason from the parser is streamed only if the assertion fails, so an unexpected refusal
    // shows why it happened.
    ASSERT_EQ(fleetParseEntry(r.text, &e, &why), r.ok) << why;
    if (r.ok) {
        EXPECT_EQ(e.host, r.host);
        EXPECT_EQ(e.label, r.label);
    } else {
        // A refused row puts its expected message in the host field, so the exact wording of every
        // reason is pinned.
        EXPECT_EQ(why, r.host);
    }
}

// The lambda turns each row's name into the test's suffix. gtest accepts only letters, digits and
// underscores there, so "name and label" becomes "name_and_label".
INSTANTIATE_TEST_SUITE_P(
    Rows, Entries,
    ::testing::Values(EntryRow{"address", "10.0.0.5", true, "10.0.0.5", "10.0.0.5"},
                      EntryRow{"name and label", "ups-3.example=north-3", true, "ups-3.example", "north-3"},
                      EntryRow{"label with spaces", "10.0.0.6=Shed 2, left", true, "10.0.0.6", "Shed 2, left"},
                      EntryRow{"empty", "", false, "'' is not HOST or HOST=LABEL", ""},
                      EntryRow{"no host", "=north", false, "'=north' is not HOST or HOST=LABEL", ""},
                      EntryRow{"empty label", "10.0.0.5=", false, "'10.0.0.5=' has an empty label", ""},
                      EntryRow{"space in host", "10.0.0.5 north", false, "'10.0.0.5 north' is not HOST or HOST=LABEL",
                               ""}),
    [](const auto& info) {
        std::string n = info.param.name;
        // The cast to unsigned char keeps isalnum defined for bytes above 127.
        for (char& c : n)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return n;
    });

TEST(BoardsFile, CommentsBlankLinesAndLineEndsAreSkipped)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/boards";
    // The file mixes a comment, a blank line, an entry with leading spaces, trailing spaces and a
    // CRLF ending, and a tab-indented comment. Only the two entries may survive, trimmed of the
    // spaces and the '\r'.
    std::ofstream(path) << "# the shed\n\n  10.0.0.5=north  \r\n\t# off for now: 10.0.0.7\n10.0.0.6\n";
    std::vector<FleetEntry> got;
    std::string why;
    ASSERT_TRUE(fleetReadFile(path.c_str(), &got, &why)) << why;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].host + "|" + got[0].label, "10.0.0.5|north");
    // A host written without a label gets its own address as the label.
    EXPECT_EQ(got[1].host + "|" + got[1].label, "10.0.0.6|10.0.0.6");

    std::ofstream(path) << "10.0.0.5\n\n10.0.0.6 north\n";
    // The list is preset to a marker entry, so the size check after the failure shows that a bad
    // file changes nothing.
    got = {FleetEntry{"kept", "kept"}};
    EXPECT_FALSE(fleetReadFile(path.c_str(), &got, &why));
    EXPECT_EQ(why, path + " line 3: '10.0.0.6 north' is not HOST or HOST=LABEL");
    ASSERT_EQ(got.size(), 1u) << "a bad file leaves the list alone";
    // For a missing file, the reason carries the system's error text after the path.
    EXPECT_FALSE(fleetReadFile((tmp.path() + "/none").c_str(), &got, &why));
    EXPECT_EQ(why, "cannot read " + tmp.path() + "/none: No such file or directory");
}

TEST(BoardsFile, ALabelOfTwoBoardsOrNotUtf8IsRefusedWithItsLine)
{
    TempDir tmp;
    const std::string path = tmp.path() + "/boards";
    std::vector<FleetEntry> got;
    std::string why;
    // Two boards, one label: their series could not be told apart.
    std::ofstream(path) << "127.1.0.1=shed\n# next\n127.1.0.2=shed\n";
    EXPECT_FALSE(fleetReadFile(path.c_str(), &got, &why));
    EXPECT_EQ(why, path + " line 3: the label 'shed' is already that of 127.1.0.1 (line 1)");
    // The first host has no label and so takes its address as its label; giving that address as
    // the label of another host is then a clash.
    std::ofstream(path) << "127.1.0.1\n127.1.0.2=127.1.0.1\n";
    EXPECT_FALSE(fleetReadFile(path.c_str(), &got, &why)) << "a host is its own label";
    EXPECT_EQ(why, path + " line 2: the label '127.1.0.1' is already that of 127.1.0.1 (line 1)");
    // The same host twice is one board.
    std::ofstream(path) << "127.1.0.1=shed\n127.1.0.1=shed\n127.1.0.3\n127.1.0.3\n";
    ASSERT_TRUE(fleetReadFile(path.c_str(), &got, &why)) << why;
    // Both copies of each duplicate stay in the returned list, four entries in all; the parser
    // does not merge them.
    EXPECT_EQ(got.size(), 4u);
    // Each entry keeps its own line number, counted from 1.
    EXPECT_EQ(got[3].line, 4);
    // Labels that are not UTF-8, and ones that are.
    for (const char* bad : {"bad\xff\xfe", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "cut\xe2\x82", "\x80"}) {
        std::ofstream(path) << "127.1.0.10=fine\n127.1.0.11=" << bad << "\n";
        got.clear();
        EXPECT_FALSE(fleetReadFile(path.c_str(), &got, &why)) << bad;
        EXPECT_EQ(why, path + " line 2: the label of 127.1.0.11 is not valid UTF-8");
        // The read fails as a whole: the valid first line is not kept either.
        EXPECT_TRUE(got.empty());
    }
    // The literal is split because a hex escape takes every hex digit that follows, and "c" is a
    // hex digit. The label must pass through with its multibyte characters unchanged, byte for
    // byte.
    std::ofstream(path) << "127.1.0.10=Gew\xc3\xa4"
                           "chshaus \xe2\x82\xac \xf0\x9f\x94\x8b\n";
    ASSERT_TRUE(fleetReadFile(path.c_str(), &got, &why)) << why;
    EXPECT_EQ(got[0].label, "Gew\xc3\xa4"
                            "chshaus \xe2\x82\xac \xf0\x9f\x94\x8b");
}

// ---- When to ask again ----------------------------------------------------

// The times (ms) at which a subscription started at 0 asks again up to end,
// with telemetry at the times heard.
static std::vector<long long> asksUntil(long long end, const std::vector<long long>& heard, bool* takenOver = nullptr)
{
    // The subscription starts at time 0. The loop below advances a simulated clock, so no real
    // time passes.
    MonSubscription s;
    monSubscriptionStart(&s, 0);
    std::vector<long long> asks;
    size_t h = 0;
    // Each 100 ms step first hands over every heard time up to t, then asks whether a re-ask is
    // due. Heard times must be sorted, since h only moves forward.
    for (long long t = 0; t <= end; t += 100) {
        while (h < heard.size() && heard[h] <= t)
            monSubscriptionHeard(&s, heard[h++]);
        // How long the board was silent is reported through this value, but the schedule tests do
        // not use it.
        long long silent = 0;
        if (monSubscriptionDue(&s, t, &silent)) {
            asks.push_back(t);
            // The takeover flag is taken at the first ask only, as the state that caused that ask.
            if (takenOver != nullptr && asks.size() == 1)
                *takenOver = s.takenOver;
        }
    }
    return asks;
}

TEST(Reask, SilentBoardBacksOffToAMinute)
{
    // The flag is preset to true so that the test sees the function write false.
    bool takenOver = true;
    EXPECT_EQ(asksUntil(300000, {}, &takenOver),
              (std::vector<long long>{3000, 9000, 21000, 45000, 93000, 153000, 213000, 273000}));
    EXPECT_FALSE(takenOver) << "nothing ever came: no takeover";
}

TEST(Reask, TelemetryThatStopsAfterArrivingSteadilyWasTakenOver)
{
    bool takenOver = false;
    // The last datagram is at 3000, so the first ask is at 3000 + 3000 = 6000 and the next is 6 s
    // later at 12000.
    EXPECT_EQ(asksUntil(20000, {1000, 2000, 3000}, &takenOver), (std::vector<long long>{6000, 12000}));
    EXPECT_TRUE(takenOver);
    // Asks come 3 s after the last datagram (4000 → 7000), then 6 s later (13000). This call
    // overwrites the flag that the previous call set to true.
    EXPECT_EQ(asksUntil(20000, {1000, 4000}, &takenOver), (std::vector<long long>{7000, 13000}));
    EXPECT_FALSE(takenOver) << "two datagrams 3 s apart are no steady stream";
}

TEST(Reask, OnlyLongUnbrokenTelemetryEndsTheBackOff)
{
    // Silent at first (asks at 3, 9, 21 s), then telemetry every second from
    // 22 s for 60 s, then silence: the next wait is still the backed-off 24 s.
    std::vector<long long> heard;
    // Sixty-one datagrams, one a second from 22 s to 82 s.
    for (long long t = 22000; t <= 82000; t += 1000)
        heard.push_back(t);
    // The asks at 3, 9 and 21 s leave the wait at 12 s. Sixty seconds of telemetry does not reset
    // it, so the next wait doubles to 24 s: 82000 + 24000 = 106000.
    EXPECT_EQ(asksUntil(120000, heard), (std::vector<long long>{3000, 9000, 21000, 106000}));
    // 130 s of telemetry brings the wait back to 3 s.
    heard.clear();
    // Telemetry from 22 s to 152 s, 130 s unbroken.
    for (long long t = 22000; t <= 152000; t += 1000)
        heard.push_back(t);
    // This resets the wait to 3 s: 152000 + 3000 = 155000.
    EXPECT_EQ(asksUntil(160000, heard), (std::vector<long long>{3000, 9000, 21000, 155000}));
}

// An answer of the supervisor to the lease commands, as the datagram carries it.
static bool leaseAnswer(MonLease* s, std::int32_t command, std::int32_t lease, std::uint32_t cookie, long long now,
                        MonLeaseEvent* event)
{
    // The reply struct is copied into raw bytes, in this host's layout, so that monLeaseAnswer
    // parses exactly what a datagram would deliver.
    const VEXOleaseReply r{command, lease, cookie};
    unsigned char bytes[sizeof r];
    std::memcpy(bytes, &r, sizeof r);
    return monLeaseAnswer(s, bytes, sizeof bytes, now, event);
}

// The MON_SEND_ bits of each tick every 100 ms in [from, to) that sent any, keyed by time.
static std::vector<std::pair<long long, unsigned>> leaseSends(MonLease* s, long long from, long long to)
{
    // Ticks that send nothing return 0 and are left out, so an empty vector means silence for the
    // whole span.
    std::vector<std::pair<long long, unsigned>> out;
    for (long long t = from; t < to; t += 100) {
        MonLeaseEvent e;
        if (const unsigned bits = monLeaseTick(s, t, &e))
            out.emplace_back(t, bits);
    }
    return out;
}

TEST(Lease, AnOlderSupervisorGetsCommandOneThenANewerOneALeaseThatIsRenewedAndEnded)
{
    using Sends = std::vector<std::pair<long long, unsigned>>;
    MonLease s;
    // The lease state machine starts at time 0. All later times are simulated milliseconds passed
    // in by the test.
    monLeaseStart(&s, 0);
    // Three unanswered SUBSCRIBEs a second apart, then command 1.
    EXPECT_EQ(leaseSends(&s, 0, 3000),
              (Sends{{0, MON_SEND_SUBSCRIBE}, {1000, MON_SEND_SUBSCRIBE}, {2000, MON_SEND_SUBSCRIBE}}));
    MonLeaseEvent e;
    // The fourth tick, after three SUBSCRIBEs that got no answer, switches to command 1 and
    // reports Fallback.
    EXPECT_EQ(monLeaseTick(&s, 3000, &e), MON_SEND_ON);
    EXPECT_EQ(e, MonLeaseEvent::Fallback);
    // A client that fell back to command 1 ends with command 2.
    EXPECT_EQ(monLeaseEnd(&s), MON_SEND_OFF) << "command 2 only after command 1";
    // Silent 3 s: command 1 again, and a try of the lease.
    EXPECT_EQ(leaseSends(&s, 3100, 6000), Sends{});
    // Command 1 went out at 3000. After 3 s of silence, 6000 sends it again together with a new
    // SUBSCRIBE and reports Silent, with silentMs set to that 3000.
    EXPECT_EQ(monLeaseTick(&s, 6000, &e), MON_SEND_ON | MON_SEND_SUBSCRIBE);
    EXPECT_EQ(e, MonLeaseEvent::Silent);
    EXPECT_EQ(s.silentMs, 3000);
    // A newer supervisor answers: RENEW with its cookie, then command 2 once the lease is granted.
    EXPECT_FALSE(leaseAnswer(&s, VEXO_CMD_SET_CURRENT, 30, 1, 6100, &e)) << "no answer";
    // The SUBSCRIBE reply brings a cookie, which the next tick uses in a RENEW.
    ASSERT_TRUE(leaseAnswer(&s, VEXO_CMD_SUBSCRIBE, 300, 0xABCD1234u, 6100, &e));
    EXPECT_EQ(monLeaseTick(&s, 6100, &e), MON_SEND_RENEW);
    const VEXOUDPcommand renew = monLeaseCommand(&s, MON_SEND_RENEW, 4321);
    unsigned char bytes[sizeof renew];
    std::memcpy(bytes, &renew, sizeof renew);
    // The wire form is pinned byte by byte, least significant byte first: 4321 is 0x10E1 and
    // appears as E1 10, 30 appears as 1E, and the cookie 0xABCD1234 appears as 34 12 CD AB.
    EXPECT_EQ(hex(std::vector<unsigned char>(bytes, bytes + sizeof bytes)),
              "0B 00 00 00 E1 10 00 00 1E 00 00 00 34 12 CD AB");
    // A granted 30 s lease with a new cookie reports Leased, and the next tick sends OFF, ending
    // the command 1 fallback.
    ASSERT_TRUE(leaseAnswer(&s, VEXO_CMD_RENEW, 30, 0x00BEEF00u, 6200, &e));
    EXPECT_EQ(e, MonLeaseEvent::Leased);
    EXPECT_EQ(monLeaseTick(&s, 6200, &e), MON_SEND_OFF);
    // Telemetry every second; RENEW at a third of the 30 s granted, with the latest cookie.
    for (long long t = 6300; t < 40000; t += 1000)
        monLeaseHeard(&s, t);
    // The lease was granted at 6200; a third of 30 s later is 16200.
    EXPECT_EQ(leaseSends(&s, 6300, 16300), (Sends{{16200, MON_SEND_RENEW}}));
    // The RENEW carries the cookie of the latest reply, not the first one.
    EXPECT_EQ(monLeaseCommand(&s, MON_SEND_RENEW, 4321).lease.cookie, 0x00BEEF00u);
    ASSERT_TRUE(leaseAnswer(&s, VEXO_CMD_RENEW, 30, 0x00BEEF00u, 16300, &e));
    // A renewal that is merely answered produces no event.
    EXPECT_EQ(e, MonLeaseEvent::None);
    // Granted again at 16300, so the next RENEW is due at 16300 + 10000 = 26300.
    EXPECT_EQ(leaseSends(&s, 16400, 26400), (Sends{{26300, MON_SEND_RENEW}}));
    EXPECT_EQ(monLeaseEnd(&s), MON_SEND_UNSUBSCRIBE) << "no command 2 after a lease";
}

TEST(Lease, AFullTableIsAskedAgainWithTheBackOffAndNeverWithCommandOne)
{
    using Sends = std::vector<std::pair<long long, unsigned>>;
    MonLease s;
    monLeaseStart(&s, 0);
    MonLeaseEvent e;
    // A fresh lease sends SUBSCRIBE on its very first tick.
    EXPECT_EQ(monLeaseTick(&s, 0, &e), MON_SEND_SUBSCRIBE);
    long long t = 0;
    std::vector<long long> asks;
    for (int round = 0; round < 4; round++) {
        ASSERT_TRUE(leaseAnswer(&s, VEXO_CMD_SUBSCRIBE, 300, 7, t + 100, &e));
        EXPECT_EQ(monLeaseTick(&s, t + 100, &e), MON_SEND_RENEW);
        // A RENEW answered with a lease of 0 means the supervisor's table is full, and it reports
        // Refused.
        ASSERT_TRUE(leaseAnswer(&s, VEXO_CMD_RENEW, 0, 7, t + 200, &e));
        EXPECT_EQ(e, MonLeaseEvent::Refused);
        // The search window of 70 s is longer than any wait expected here.
        const Sends next = leaseSends(&s, t + 300, t + 70000);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0].second, MON_SEND_SUBSCRIBE) << "never command 1 to a supervisor that answers";
        t = next[0].first;
        asks.push_back(t);
    }
    // Each next ask is the refusal time plus the doubling wait: 200+3000 = 3200, 3400+6000 = 9400,
    // 9600+12000 = 21600, 21800+24000 = 45800.
    EXPECT_EQ(asks, (std::vector<long long>{3200, 9400, 21600, 45800}));
}

// ---- The metrics text -----------------------------------------------------

static std::string allMetrics(const FleetSnapshot& snap, long long now)
{
    std::string text;
    // fleetWriteMetrics hands its text out in pieces through the callback. The void* carries the
    // target string, and each piece is appended in order.
    fleetWriteMetrics(
        snap, now,
        [](const std::string& t, void* data) {
            *static_cast<std::string*>(data) += t;
            return true;
        },
        &text);
    return text;
}

TEST(Metrics, BaseUnitsOneLabelAndNoReadingsOfABoardThatIsDown)
{
    FleetSnapshot snap;
    snap.labels = {"north", "south"};
    FleetRow up;
    up.heard = true;
    // At now = 10000 this gives an age of 0.5 s. The down row's lastHeardMs of 0 gives an age of
    // 10 s.
    up.lastHeardMs = 9500;
    up.info.battV = 3.75f;
    // The metric is 0.2508 A, so this field is read as microamperes.
    up.info.battI = 250800;
    // The metric shows 22.5 °C, which is (72.5 − 32) × 5 / 9.
    up.info.tempF = 72.5f;
    up.info.pwmlo = 291.5f;
    up.info.pwmt = 500;
    up.info.supplyV = 768;
    up.info.regV = 640;
    // pwm1en, led and onbatt are set, so output_pwm1, output_led and on_battery are 1, while
    // output_pwm2 and output_buck are 0.
    up.info.flags1 = vexoFlag1::pwm1en | vexoFlag1::led | vexoFlag1::onbatt;
    up.info.flags2 = vexoFlag2::locked;
    up.datagrams = 42;
    up.reasks = 1;
    FleetRow down;
    down.lastHeardMs = 0;
    down.malformed = 3;
    snap.rows = {up, down};
    snap.strays = 7;
    const std::string text = allMetrics(snap, 10000);

    for (const char* line :
         {"# HELP vexo_up 1 while telemetry from the board is at most 5 s old\n# TYPE vexo_up gauge\n"
          "vexo_up{board=\"north\"} 1\nvexo_up{board=\"south\"} 0\n",
          "vexo_telemetry_age_seconds{board=\"north\"} 0.5\n",
          "vexo_telemetry_age_seconds{board=\"south\"} 10\n",
          "# TYPE vexo_telemetry_datagrams_total counter\n",
          "vexo_telemetry_datagrams_total{board=\"north\"} 42\n",
          "vexo_telemetry_malformed_total{board=\"south\"} 3\n",
          "vexo_telemetry_reasks_total{board=\"north\"} 1\n",
          "vexo_battery_volts{board=\"north\"} 3.75\n",
          "vexo_battery_amperes{board=\"north\"} 0.2508\n",
          "vexo_temperature_celsius{board=\"north\"} 22.5\n",
          "vexo_pwm_low_counts{board=\"north\"} 291.5\n",
          "vexo_pwm_period_counts{board=\"north\"} 500\n",
          "vexo_supply_adc_counts{board=\"north\"} 768\n",
          "vexo_regulated_adc_counts{board=\"north\"} 640\n",
          "vexo_on_battery{board=\"north\"} 1\n",
          "vexo_charge_locked{board=\"north\"} 1\n",
          "vexo_output_pwm1{board=\"north\"} 1\n",
          "vexo_output_pwm2{board=\"north\"} 0\n",
          "vexo_output_led{board=\"north\"} 1\n",
          "vexo_output_buck{board=\"north\"} 0\n",
          "vexo_exporter_boards 2\n",
          "vexo_exporter_stray_datagrams_total 7\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nnot in\n" << text;
    // The down board still has its up, age and counter series, but none of its readings.
    EXPECT_EQ(text.find("vexo_battery_volts{board=\"south\"}"), std::string::npos) << "readings only while up";
    EXPECT_EQ(text.find("vexo_on_battery{board=\"south\"}"), std::string::npos);
    // Every family once, each with HELP and TYPE, a gauge or a counter.
    size_t families = 0;
    // Each TYPE line starts one family, so counting them counts the families written.
    for (size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; at++) {
        const std::string line = text.substr(at, text.find('\n', at) - at);
        EXPECT_TRUE(line.ends_with(" gauge") || line.ends_with(" counter")) << line;
        families++;
    }
    // The battery estimate's two families are left out: no board carries it.
    EXPECT_EQ(families, fleetFamilyCount() - 2);
    // 27 families in all, of which 25 appear here.
    EXPECT_EQ(fleetFamilyCount(), 27u);
    EXPECT_EQ(text.find("vexo_battery_charge_ratio"), std::string::npos) << text;
    EXPECT_EQ(text.find("vexo_battery_runtime_seconds"), std::string::npos) << text;
}

// The estimate's series, exactly: for each board up whose telemetry carries
// a known value; a family that no board shows is left out, HELP and TYPE
// too, so a fleet without the estimate has the text it had without them.
TEST(Metrics, TheBatteryEstimateOfEachBoardThatCarriesAKnownOne)
{
    FleetSnapshot snap;
    snap.labels = {"north", "plain", "half", "down", "odd"};
    snap.rows.resize(5);
    for (FleetRow& r : snap.rows) {
        r.heard = true;
        r.lastHeardMs = 9000;
        r.info.battV = 3.7f;
        r.info.flags1 = vexoFlag1::onbatt;
    }
    // The arguments are the charge and the runtime. Per the rows below, a negative value, an
    // out-of-range value or NaN counts as unknown and is not shown.
    vexoInfoSetEstimate(&snap.rows[0].info, 0.5f, 600.5f);  // north: both known
    vexoInfoSetEstimate(&snap.rows[2].info, -1.0f, 300.0f); // half: the charge unknown
    // Last heard at 1000 with now at 10000 is 9 s old, past the 5 s of being up, so its estimate
    // is not shown.
    snap.rows[3].lastHeardMs = 1000;                        // down: its estimate is stale
    vexoInfoSetEstimate(&snap.rows[3].info, 0.25f, 100.0f);
    vexoInfoSetEstimate(&snap.rows[4].info, 1.5f, std::nanf("")); // odd: nothing in range
    const std::string text = allMetrics(snap, 10000);
    const std::string charge = "# HELP vexo_battery_charge_ratio Battery state of charge from 0 to 1, as the "
                               "supervisor estimates it (while the telemetry carries it)\n"
                               "# TYPE vexo_battery_charge_ratio gauge\n"
                               "vexo_battery_charge_ratio{board=\"north\"} 0.5\n";
    const std::string runtime = "# HELP vexo_battery_runtime_seconds Seconds the battery lasts at the present load, as "
                                "the supervisor estimates it (while the telemetry carries it)\n"
                                "# TYPE vexo_battery_runtime_seconds gauge\n"
                                "vexo_battery_runtime_seconds{board=\"north\"} 600.5\n"
                                "vexo_battery_runtime_seconds{board=\"half\"} 300\n";
    const std::string temperature = "# HELP vexo_temperature_celsius";
    // The estimate families come right after the battery amperes family, whose last series is
    // odd's, and right before the temperature family's HELP.
    const size_t at = text.find("vexo_battery_amperes{board=\"odd\"} 0\n");
    ASSERT_NE(at, std::string::npos) << text;
    const size_t end = at + std::string("vexo_battery_amperes{board=\"odd\"} 0\n").size();
    EXPECT_EQ(text.substr(end, charge.size() + runtime.size() + temperature.size()), charge + runtime + temperature)
        << text;

    // Without a known estimate the text is exactly that of the other families.
    FleetSnapshot plain = snap;
    for (FleetRow& r : plain.rows)
        r.info = snap.rows[1].info;
    plain.rows[3].lastHeardMs = 1000;
    vexoInfoSetEstimate(&plain.rows[3].info, 0.25f, 100.0f); // down: not shown
    vexoInfoSetEstimate(&plain.rows[4].info, -1.0f, -1.0f);  // unknown to the supervisor
    std::string expected = allMetrics(snap, 10000);
    // The plain fleet's text must equal this fleet's text with the two estimate blocks cut out;
    // nothing else differs.
    expected.erase(end, charge.size() + runtime.size());
    std::string unknown = allMetrics(plain, 10000);
    EXPECT_EQ(unknown, expected);
    EXPECT_EQ(unknown.find("vexo_battery_charge_ratio"), std::string::npos);
    // Each family shown on its own: the runtime without any charge.
    vexoInfoSetEstimate(&plain.rows[1].info, -1.0f, 42.0f);
    const std::string one = allMetrics(plain, 10000);
    EXPECT_EQ(one.find("vexo_battery_charge_ratio"), std::string::npos) << one;
    EXPECT_NE(one.find("# TYPE vexo_battery_runtime_seconds gauge\nvexo_battery_runtime_seconds{board=\"plain\"} 42\n"
                       "# HELP vexo_temperature_celsius"),
              std::string::npos)
        << one;
}

TEST(Metrics, ALargeFleetWrittenInSlicesIsTheTextOfWholeFamilies)
{
    // 2,500 boards: up but for the second slice, which is down as a whole.
    FleetSnapshot snap;
    for (int i = 0; i < 2500; i++) {
        snap.labels.push_back("b" + std::to_string(i));
        FleetRow r;
        // Boards 1000 to 1999 are never heard and are down; the rest are heard 1 s before now.
        r.heard = i < 1000 || i >= 2000;
        r.lastHeardMs = 9000;
        r.datagrams = static_cast<std::uint64_t>(i);
        r.info.battV = 3.5f + static_cast<float>(i % 7) / 10;
        if (i >= 2000) // the estimate in the third slice only: its families' HELP and TYPE come with the first
            vexoInfoSetEstimate(&r.info, static_cast<float>(i % 10) / 10, static_cast<float>(i));
        snap.rows.push_back(r);
    }
    // The reference text serializes each shown family in one piece with prometheus-cpp. The sliced
    // output must match it byte for byte.
    const prometheus::TextSerializer serializer;
    std::string whole;
    for (std::size_t i = 0; i < fleetFamilyCount(); i++)
        if (fleetFamilyShown(snap, i, 10000))
            whole += serializer.Serialize({fleetFamily(snap, i, 10000)});
    size_t writes = 0;
    std::string sliced;
    // The pair carries both the output string and the write counter through the callback's single
    // void*.
    std::pair<std::string*, size_t*> out{&sliced, &writes};
    fleetWriteMetrics(
        snap, 10000,
        [](const std::string& t, void* data) {
            auto* o = static_cast<std::pair<std::string*, size_t*>*>(data);
            *o->first += t;
            ++*o->second;
            return true;
        },
        &out);
    EXPECT_TRUE(sliced == whole) << "sliced text differs from the whole families";
    EXPECT_EQ(std::count(sliced.begin(), sliced.end(), '\n'), std::count(whole.begin(), whole.end(), '\n'));
    EXPECT_NEAR(metric(sliced, "vexo_battery_volts{board=\"b2498\"}"), 4.1, 1e-6); // 3.5 + (2498 % 7) / 10
    EXPECT_EQ(metric(sliced, "vexo_battery_runtime_seconds{board=\"b2498\"}"), 2498);
    // 2001 % 10 = 1, so the charge is 0.1.
    EXPECT_NEAR(metric(sliced, "vexo_battery_charge_ratio{board=\"b2001\"}"), 0.1, 1e-6);
    // Board 1999 is down, so it has no estimate series.
    EXPECT_EQ(sliced.find("vexo_battery_charge_ratio{board=\"b1999\"}"), std::string::npos);
    // Six families of every board, three slices each; 17 of readings and
    // the estimate's 2, two slices with text each; the exporter's own two.
    EXPECT_EQ(writes, 6u * 3 + 19u * 2 + 2);
    // An empty fleet: no labels and no rows.
    snap = FleetSnapshot{};
    EXPECT_TRUE(allMetrics(snap, 0).find("# TYPE vexo_up gauge\n# HELP vexo_telemetry_age_seconds") !=
                std::string::npos)
        << "an empty family keeps its HELP and TYPE";
}

TEST(Metrics, LabelValuesAreEscaped)
{
    FleetSnapshot snap;
    // The label contains double quotes and a backslash. The text format writes them as \" and \\.
    snap.labels = {"shed \"2\"\\left"};
    snap.rows.resize(1);
    const std::string text = allMetrics(snap, 0);
    EXPECT_NE(text.find("vexo_up{board=\"shed \\\"2\\\"\\\\left\"} 0\n"), std::string::npos) << text;
}

// ---- The program ----------------------------------------------------------

// vexo-fleet-sim on a port that is taken says so, with the bind's reason, and ends with status 1.
TEST(FleetSimProgram, ATakenPortIsSaidWithItsReason)
{
    int port = 0;
    // loopbackSocket with port 0 binds a free port and reports it. Keeping the socket open keeps
    // that port taken while the program runs.
    const int taken = loopbackSocket(0, &port);
    const RunResult r = runProgram({fleetSimPath(), "--port", std::to_string(port), "--seconds", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vexo-fleet-sim: cannot bind UDP port " + std::to_string(port) + ": Address already in use\n");
    close(taken);
}

static std::string scrape()
{
    // Any status other than 200 gives an empty text, so a metric read from it finds no series.
    const HttpReply r = httpGet(METRICS_PORT, "/metrics");
    return r.status == 200 ? r.body : "";
}

TEST(ExporterProgram, UsageErrorsEndWithStatus2BeforeAnythingIsSent)
{
    RunResult r = runProgram({exporterPath()});
    // Status 2 marks a usage error: a bad option, a bad entry or an unreadable boards file, as the
    // cases below show.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("Usage: vexo-exporter [OPTIONS] [HOST[=LABEL]...]\n", 0), 0u) << r.err;
    r = runProgram({exporterPath(), "--listen", "nowhere", "10.0.0.5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: --listen needs ADDR:PORT with an IPv4 address, not 'nowhere'\n");
    r = runProgram({exporterPath(), "--port", "-1", "10.0.0.5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: --port needs a port number 0 to 65535, not '-1'\n");
    r = runProgram({exporterPath(), "--boards", "/nonexistent/boards"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: cannot read /nonexistent/boards: No such file or directory\n");
    r = runProgram({exporterPath(), "10.0.0.5=north", "bad host"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: 'bad host' is not HOST or HOST=LABEL\n");
    r = runProgram({exporterPath(), "127.1.0.1=shed", "127.1.0.2=shed"});
    EXPECT_EQ(r.status, 2);
    // A clash between two command-line entries is credited to "the command line" instead of a file
    // line.
    EXPECT_EQ(r.err, "vexo-exporter: '127.1.0.2=shed': the label 'shed' is already that of 127.1.0.1 (the command "
                     "line)\n");
    r = runProgram({exporterPath(), "127.1.0.1=bad\xff"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: the label of 127.1.0.1 is not valid UTF-8\n");
    {
        TempDir tmp;
        const std::string boards = tmp.path() + "/boards";
        std::ofstream(boards) << "127.1.0.5=north\n127.1.0.6=shed\n";
        r = runProgram({exporterPath(), "--boards", boards, "127.1.0.1=shed"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "vexo-exporter: " + boards +
                             " line 2: the label 'shed' is already that of 127.1.0.1 (the command line)\n");
    }
    r = runProgram({exporterPath(), "--help"});
    EXPECT_EQ(r.status, 0);
    // --help prints to standard output and ends with status 0.
    EXPECT_NE(r.out.find("  --listen ADDR:PORT  serve /metrics there (default: all addresses, port 4001)\n"),
              std::string::npos);
}

class Exporter : public ::testing::Test {
protected:
    // tmp is declared before dir, so dir is initialised from a directory that already exists.
    TempDir tmp;
    std::string dir = tmp.path();
    Background fleet;
    Background exporter;
    Background mon;

    // Skips the test unless the process has a private network namespace, where addresses like
    // 127.1.0.x and METRICS_PORT are free to use.
    void SetUp() override { REQUIRE_PRIVATE_NET(); }
    // The programs are stopped in the reverse order of their start.
    void TearDown() override
    {
        stopProgram(&mon);
        stopProgram(&exporter);
        stopProgram(&fleet);
    }
    // onBatteryEvery defaults to 0, passed as "--on-battery 0"; the three-board case with 3 puts
    // only board 0 on battery.
    void startFleet(int boards, int onBatteryEvery = 0)
    {
        fleet = startProgram(
            {fleetSimPath(), "--boards", std::to_string(boards), "--on-battery", std::to_string(onBatteryEvery)}, {},
            dir + "/fleet.txt");
    }
    // Starts the exporter and waits until it serves.
    void startExporter(std::vector<std::string> args)
    {
        args.insert(args.begin(), {exporterPath(), "--listen", "127.0.0.1:" + std::to_string(METRICS_PORT)});
        exporter = startProgram(args, {}, dir + "/exporter.txt");
        // The wait is for the first 200 on /metrics; the exporter's output file is shown if it
        // never comes.
        ASSERT_TRUE(waitFor([] { return httpGet(METRICS_PORT, "/metrics").status == 200; }, 5000))
            << readFile(dir + "/exporter.txt");
    }
    // Ends a background program with SIGTERM and returns its status.
    static int terminate(Background* bg)
    {
        // SIGTERM asks for an orderly end, so the exit status can be checked; stopProgram then
        // collects it.
        kill(bg->pid, SIGTERM);
        waitFor([bg] { return !programRunning(bg); }, 5000);
        return stopProgram(bg);
    }
};

TEST_F(Exporter, BoardsUpUnknownAndSilentOnesDownWithAReasonInTheLog)
{
    startFleet(3, 3); // board 0 on battery
    startExporter({"127.1.0.1=b0", "127.1.0.2=b1", "127.1.0.3", "nosuch.invalid=ghost", "127.9.9.9=silent"});
    std::string text;
    ASSERT_TRUE(waitFor(
        [&] {
            text = scrape();
            // The wait ends once a labelled board and an unlabelled one are up and the silent
            // board has been re-asked at least once.
            return metric(text, "vexo_up{board=\"b0\"}") == 1 && metric(text, "vexo_up{board=\"127.1.0.3\"}") == 1 &&
                   metric(text, "vexo_telemetry_reasks_total{board=\"silent\"}") >= 1;
        },
        8000))
        << text << readFile(dir + "/exporter.txt");
    EXPECT_EQ(metric(text, "vexo_up{board=\"b1\"}"), 1);
    EXPECT_EQ(metric(text, "vexo_up{board=\"ghost\"}"), 0);
    EXPECT_EQ(metric(text, "vexo_up{board=\"silent\"}"), 0);
    EXPECT_EQ(metric(text, "vexo_on_battery{board=\"b0\"}"), 1);
    EXPECT_EQ(metric(text, "vexo_on_battery{board=\"b1\"}"), 0);
    EXPECT_NEAR(metric(text, "vexo_battery_amperes{board=\"b1\"}"), 0.250, 0.001);
    EXPECT_EQ(metric(text, "vexo_exporter_boards"), 5);
    const std::string log = readFile(dir + "/exporter.txt");
    EXPECT_NE(log.find("vexo-exporter: board ghost: cannot resolve nosuch.invalid; trying again\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("vexo-exporter: board silent: no telemetry from 127.9.9.9 for 3 s; asking again with a back-off "
                       "up to 60 s\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(programRunning(&exporter));
}

TEST_F(Exporter, SighupReadsTheFileAgainAndTheEndStopsEveryBoard)
{
    startFleet(4);
    const std::string boards = dir + "/boards";
    std::ofstream(boards) << "127.1.0.1=a\n127.1.0.2=b\n";
    startExporter({"--boards", boards, "127.1.0.4=given"});
    std::string text;
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), "vexo_up{board=\"b\"}") == 1; }, 5000)) << text;
    const double countBefore = metric(text, "vexo_telemetry_datagrams_total{board=\"a\"}");

    // b is dropped, c is added, and a is kept.
    std::ofstream(boards) << "# b is gone, c is new\n127.1.0.1=a\n127.1.0.3=c\n";
    kill(exporter.pid, SIGHUP);
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), "vexo_up{board=\"c\"}") == 1; }, 5000)) << text;
    // A dropped board's series are gone entirely, so the lookup finds nothing.
    EXPECT_TRUE(std::isnan(metric(text, "vexo_up{board=\"b\"}")));
    EXPECT_EQ(metric(text, "vexo_up{board=\"given\"}"), 1) << "the command line's boards stay";
    EXPECT_GE(metric(text, "vexo_telemetry_datagrams_total{board=\"a\"}"), countBefore) << "a keeps its counters";
    // a, c and the command line's "given".
    EXPECT_EQ(metric(text, "vexo_exporter_boards"), 3);

    std::ofstream(boards) << "127.1.0.1=a\nnot a board\n";
    kill(exporter.pid, SIGHUP);
    // A bad file on SIGHUP is logged and the old list is kept, so the count stays 3.
    ASSERT_TRUE(waitFor([&] { return readFile(dir + "/exporter.txt").find("keeping") != std::string::npos; }, 3000));
    EXPECT_NE(readFile(dir + "/exporter.txt")
                  .find("vexo-exporter: SIGHUP: keeping the boards followed: " + boards +
                        " line 2: 'not a board' is not HOST or HOST=LABEL\n"),
              std::string::npos);
    EXPECT_EQ(metric(scrape(), "vexo_exporter_boards"), 3);

    EXPECT_EQ(terminate(&exporter), 0);
    EXPECT_EQ(terminate(&fleet), 0);
    const std::string fleetLog = readFile(dir + "/fleet.txt");
    // Both the subscription and the lease of every board ended before the simulator did.
    EXPECT_EQ(fleetLog.find("vexo-fleet-sim: 4 boards, 0 subscribed at the end, "), 0u)
        << "b was stopped when dropped, the rest at the end: " << fleetLog;
    EXPECT_NE(fleetLog.find("\nvexo-fleet-sim: 0 leases at the end, 0 refused\n"), std::string::npos)
        << "b's lease ended when dropped, the others' at the end: " << fleetLog;
}

TEST_F(Exporter, AgainstAnOlderSupervisorBothFallBackToCommandOneAndTakeItFromEachOtherOnlyAtTheirBackOff)
{
    // --old makes the simulated board answer no lease commands, which forces the command 1
    // fallback.
    fleet = startProgram({fleetSimPath(), "--boards", "1", "--old"}, {}, dir + "/fleet.txt");
    startExporter({"127.1.0.1=a"});
    std::string text;
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), "vexo_up{board=\"a\"}") == 1; }, 10000)) << text;
    EXPECT_NE(
        readFile(dir + "/exporter.txt")
            .find("vexo-exporter: board a: 127.1.0.1 does not answer the lease commands; asking with command 1\n"),
        std::string::npos)
        << readFile(dir + "/exporter.txt");
    // A condition that is never true turns waitFor into a 3 s sleep.
    waitFor([] { return false; }, 3000); // steady telemetry to the exporter
    EXPECT_EQ(scrape().find("vexo_battery_charge_ratio"), std::string::npos) << "command 1 carries no estimate";
    EXPECT_EQ(scrape().find("vexo_battery_runtime_seconds"), std::string::npos);
    // vexo-mon asks the same board, which has room for only one command 1 subscriber, so the two
    // clients take the stream from each other.
    mon = startProgram({std::string(VEXO_BIN_DIR) + "/clients/vexo-mon", "--csv", "127.1.0.1"}, {}, dir + "/mon.txt");
    const std::string said = "vexo-mon: telemetry from 127.1.0.1 stopped right after arriving steadily; another "
                             "subscriber may have taken it over (asking again with a back-off up to 60 s)\n";
    ASSERT_TRUE(waitFor(
        [&] {
            text = scrape();
            return metric(text, "vexo_telemetry_takeovers_total{board=\"a\"}") >= 1 &&
                   readFile(dir + "/mon.txt").find(said) != std::string::npos;
        },
        25000))
        << text << readFile(dir + "/mon.txt");
    const std::string monText = readFile(dir + "/mon.txt");
    EXPECT_NE(monText.find("vexo-mon: 127.1.0.1 does not answer the lease commands; asking with command 1\n"),
              std::string::npos)
        << monText;
    EXPECT_NE(readFile(dir + "/exporter.txt")
                  .find("vexo-exporter: board a: telemetry stopped right after arriving steadily; another "
                        "subscriber may have taken it over\n"),
              std::string::npos);
    // Within these seconds each asked back at 3 s, then 6 s, then 12 s at the most.
    EXPECT_LE(metric(text, "vexo_telemetry_reasks_total{board=\"a\"}"), 3) << text;
    size_t asks = 0;
    for (size_t at = 0; (at = monText.find("asking 127.1.0.1 again", at)) != std::string::npos; at++)
        asks++;
    EXPECT_LE(asks, 3u) << monText;
    // Both used command 1, so both send command 2 on the way out.
    EXPECT_EQ(terminate(&mon), 0);
    EXPECT_EQ(terminate(&exporter), 0);
    EXPECT_EQ(terminate(&fleet), 0);
    const std::string fleetLog = readFile(dir + "/fleet.txt");
    EXPECT_EQ(fleetLog.find("vexo-fleet-sim: 1 boards, 0 subscribed at the end, "), 0u) << fleetLog;
    EXPECT_EQ(fleetLog.find("leases at the end"), std::string::npos) << fleetLog;
}

TEST_F(Exporter, StrayAndMalformedDatagramsAreCountedNotShown)
{
    startFleet(1);
    startExporter({"127.1.0.1=a"});
    std::string text;
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), "vexo_up{board=\"a\"}") == 1; }, 5000)) << text;
    // The exporter's telemetry port, from its log.
    const std::string log = readFile(dir + "/exporter.txt");
    // The port number starts right after "telemetry to UDP port ", which is 22 characters long.
    const int port = std::atoi(log.c_str() + log.find("telemetry to UDP port ") + 22);
    ASSERT_GT(port, 0) << log;
    // A socket on an ephemeral loopback port sends from an address that is not any followed board,
    // so its datagram counts as stray.
    const int stray = loopbackSocket(0);
    sendTo(stray, port, "junk", 4);
    close(stray);
    // The same address as board a, the wrong size and a NaN voltage.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.1.0.1", &a.sin_addr);
    // Bound to board a's address, its datagrams are credited to a.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sendTo(fd, port, "short", 5);
    vexoInfo bad{};
    bad.battV = std::nanf("");
    // A datagram of the right size but with a NaN voltage is the second malformed one.
    sendTo(fd, port, &bad, sizeof bad);
    close(fd);
    ASSERT_TRUE(waitFor(
        [&] {
            text = scrape();
            return metric(text, "vexo_telemetry_malformed_total{board=\"a\"}") == 2 &&
                   metric(text, "vexo_exporter_stray_datagrams_total") == 1;
        },
        3000))
        << text;
    // The reading stays near the simulator's voltage.
    EXPECT_NEAR(metric(text, "vexo_battery_volts{board=\"a\"}"), 3.7, 0.02) << "the NaN was not taken";
}

// ---- HTTP ------------------------------------------------------------------

static std::string gunzip(const std::string& in)
{
    z_stream z{};
    // A window size of 15 plus 16 tells zlib to expect a gzip header and trailer.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        return "";
    std::string out;
    char buf[65536];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // inflate returns Z_OK while there is more to do, Z_STREAM_END at the end, and an error code
    // otherwise. Each round appends what it wrote to buf.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    // Anything short of a complete stream returns a marker text, so a comparison with the real
    // series fails visibly.
    return rc == Z_STREAM_END ? out : "not a whole gzip stream";
}

static std::string request(const std::string& method, const std::string& target, const std::string& more = "")
{
    // "Connection: close" makes the server end the reply by closing the connection.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + more + "\r\n";
}

// The text with every number after the last space of a line dropped: the
// series of a scrape, whatever their values.
static std::string seriesOf(const std::string& text)
{
    std::string out;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        eol = eol == std::string::npos ? text.size() : eol;
        const std::string line = text.substr(at, eol - at);
        // Comment lines are kept whole. Sample lines lose everything from their last space, which
        // is the value, so two scrapes taken at different moments compare by series only.
        out += (line[0] == '#' ? line : line.substr(0, line.rfind(' '))) + "\n";
        at = eol + 1;
    }
    return out;
}

TEST_F(Exporter, OnlyGetAndHeadOfMetricsAndRootAndGzipWhenAsked)
{
    startFleet(2);
    startExporter({"127.1.0.1=a", "127.1.0.2=b"});
    std::string text;
    ASSERT_TRUE(waitFor(
        [&] {
            text = scrape();
            return metric(text, "vexo_up{board=\"a\"}") == 1 && metric(text, "vexo_up{board=\"b\"}") == 1;
        },
        5000))
        << text;

    // A query string on /metrics is accepted.
    HttpReply r = httpExchange(METRICS_PORT, request("GET", "/metrics?debug=1"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos)
        << r.headers;
    EXPECT_EQ(r.headers.find("Content-Encoding"), std::string::npos) << r.headers;
    const std::string plain = r.body;
    EXPECT_EQ(plain.rfind("# HELP vexo_up ", 0), 0u) << plain;
    EXPECT_TRUE(plain.ends_with("\nvexo_exporter_stray_datagrams_total 0\n")) << plain;

    // What Prometheus sends: the same series, compressed.
    r = httpExchange(METRICS_PORT, request("GET", "/metrics", "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << r.headers;
    const std::string unzipped = gunzip(r.body);
    EXPECT_EQ(seriesOf(unzipped), seriesOf(plain));
    EXPECT_EQ(metric(unzipped, "vexo_up{board=\"a\"}"), 1);
    // gzip with q=0 is refused, identity is plain, and br is not offered, so each gets the
    // uncompressed text.
    for (const char* accept : {"deflate, gzip;q=0", "identity", "br"}) {
        r = httpExchange(METRICS_PORT, request("GET", "/metrics", std::string("Accept-Encoding: ") + accept + "\r\n"));
        EXPECT_EQ(r.headers.find("Content-Encoding"), std::string::npos) << accept;
        EXPECT_EQ(seriesOf(r.body), seriesOf(plain)) << accept;
    }
    // Encoding names match regardless of case, and gzip with a nonzero weight is chosen.
    r = httpExchange(METRICS_PORT, request("GET", "/metrics", "Accept-Encoding: deflate;q=0.5, GZIP;q=0.8\r\n"));
    EXPECT_EQ(seriesOf(gunzip(r.body)), seriesOf(plain));

    // HEAD: the header of a GET and no body, not even an empty last chunk.
    r = httpExchange(METRICS_PORT, request("HEAD", "/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.headers.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(r.headers.find("Transfer-Encoding"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, "");

    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        // The request carries a 4-byte body to make sure the refusal does not depend on the body.
        r = httpExchange(METRICS_PORT, request(method, "/metrics", "Content-Length: 4\r\n") + "abcd");
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_NE(r.headers.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos) << method << r.headers;
        EXPECT_EQ(r.body, "only GET and HEAD\n");
    }
    // The path must be exactly /metrics: percent escapes, case, slashes and dot segments are not
    // normalised.
    for (const char* path : {"/metricsX", "/METRICS", "/%6detrics", "/metrics/", "/metrics.txt", "/favicon.ico",
                             "//metrics", "/a/../metrics"}) {
        r = httpExchange(METRICS_PORT, request("GET", path));
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "not found: the metrics are at /metrics\n") << path;
    }
    // The root answers with a pointer to /metrics.
    r = httpExchange(METRICS_PORT, request("GET", "/"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "vexo-exporter: the metrics are at /metrics\n");
}

TEST_F(Exporter, AScrapeSucceedsWhileFiftySlowClientsHoldConnections)
{
    startFleet(2);
    startExporter({"127.1.0.1=a", "127.1.0.2=b"});
    ASSERT_TRUE(waitFor(
        [] {
            const std::string text = scrape();
            return metric(text, "vexo_up{board=\"a\"}") == 1 && metric(text, "vexo_up{board=\"b\"}") == 1;
        },
        5000));
    // Half send nothing, half a header line a second; one that the server
    // closed connects again at once, so that fifty are always held.
    constexpr int slow = 50;
    std::vector<int> fds(slow, -1);
    int closedByServer = 0, scrapes = 0;
    std::string failed;
    for (int second = 0; second < 8; second++) {
        for (int i = 0; i < slow; i++) {
            char c;
            // recv returning 0 means the server closed the connection. With MSG_DONTWAIT, a
            // connection that is still open and idle returns −1 instead.
            if (fds[i] >= 0 && recv(fds[i], &c, 1, MSG_DONTWAIT) == 0) {
                close(fds[i]);
                fds[i] = -1;
                closedByServer++;
            }
            if (fds[i] < 0) {
                fds[i] = loopbackConnect(METRICS_PORT);
                // Odd-numbered clients start a request and then never finish it; even-numbered
                // ones send nothing at all.
                if (fds[i] >= 0 && i % 2 == 1)
                    send(fds[i], "GET /metrics HTTP/1.1\r\n", 23, MSG_NOSIGNAL);
            } else if (i % 2 == 1) {
                // One more header line a second keeps the request unfinished.
                send(fds[i], "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            }
        }
        // Each scrape is given 3 s, and all eight must succeed while the fifty connections are
        // held.
        const HttpReply r = httpGet(METRICS_PORT, "/metrics", 3000);
        if (r.status == 200 && metric(r.body, "vexo_up{board=\"a\"}") == 1)
            scrapes++;
        else
            failed += " " + std::to_string(second);
        waitFor([] { return false; }, 1000);
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    EXPECT_EQ(scrapes, 8) << "failed at seconds" << failed;
    // At least fifty closes shows that the server drops slow connections instead of waiting on
    // them.
    EXPECT_GE(closedByServer, slow) << "slow requests are given up after a short time";
    EXPECT_TRUE(programRunning(&exporter)) << readFile(dir + "/exporter.txt");
}

// /etc/resolv.conf of this mount namespace, naming a server on 127.0.0.1:53
// that reads every query and never answers, and /etc/hosts naming the 20th
// board of vexo-fleet-sim board-19.example; all undone at the end.
class SilentNameServer {
public:
    explicit SilentNameServer(const std::string& dir)
    {
        const std::string conf = dir + "/resolv.conf";
        // A 30 s timeout with one attempt keeps a lookup waiting longer than the whole 10 s test.
        std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        const std::string hosts = dir + "/hosts";
        std::ofstream(hosts) << "127.0.0.1 localhost\n127.1.0.20 board-19.example\n";
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // resolv.conf is bound over only after the socket is bound to port 53. mounted_ and
        // hostsMounted_ record which mounts succeeded, so the destructor undoes only those.
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        mounted_ = ok_;
        ok_ = ok_ && mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
        hostsMounted_ = ok_;
        // The thread counts each query and never replies. Polling every 100 ms lets it notice
        // stop_.
        reader_ = std::thread([this] {
            char buf[512];
            pollfd p{fd_, POLLIN, 0};
            while (!stop_)
                if (poll(&p, 1, 100) > 0 && recv(fd_, buf, sizeof buf, 0) > 0)
                    queries_++;
        });
    }
    ~SilentNameServer()
    {
        stop_ = true;
        // The thread is joined before fd_ is closed, because the thread reads from it.
        reader_.join();
        if (mounted_)
            umount2("/etc/resolv.conf", MNT_DETACH);
        if (hostsMounted_)
            umount2("/etc/hosts", MNT_DETACH);
        close(fd_);
    }
    bool ok() const { return ok_; }
    int queries() const { return queries_; }

private:
    int fd_ = -1;
    bool ok_ = false, mounted_ = false, hostsMounted_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread reader_;
};

TEST_F(Exporter, ANameServerThatNeverAnswersDelaysOnlyTheBoardsItShouldName)
{
    if (!privateMounts())
        GTEST_SKIP() << "needs a private mount namespace (run as root)";
    SilentNameServer dns(dir);
    ASSERT_TRUE(dns.ok()) << strerror(errno);
    startFleet(20);
    const std::string boards = dir + "/boards";
    std::ofstream file(boards);
    // The two slow names are not in the hosts file, so their lookups go to the silent server.
    file << "slow-1.example=slow1\nslow-2.example=slow2\nboard-19.example=b19\n";
    for (int i = 0; i < 19; i++)
        file << "127.1.0." << i + 1 << "=b" << i << "\n";
    file.close();
    startExporter({"--boards", boards});
    // Ten seconds: the back-off asks again at 3 and 9 s; every scrape answers
    // within 3 s, and from the second one on every working board is up, the
    // one named in /etc/hosts too.
    std::string failed;
    std::string text;
    for (int second = 0; second < 10; second++) {
        const HttpReply r = httpGet(METRICS_PORT, "/metrics", 3000);
        text = r.body;
        int up = 0;
        for (int i = 0; i < 20; i++)
            up += metric(text, "vexo_up{board=\"b" + std::to_string(i) + "\"}") == 1;
        // From the third second on, all twenty boards must be up, while two lookups never return.
        if (r.status != 200 || (second >= 2 && up != 20))
            failed += " " + std::to_string(second) + " (status " + std::to_string(r.status) + ", " +
                      std::to_string(up) + " up)";
        if (second == 4) { // slow2 dropped while its lookup is waiting
            // The file is truncated, and the board lines are appended through a second stream.
            std::ofstream(boards, std::ios::trunc) << "slow-1.example=slow1\nboard-19.example=b19\n";
            std::ofstream more(boards, std::ios::app);
            for (int i = 0; i < 19; i++)
                more << "127.1.0." << i + 1 << "=b" << i << "\n";
            more.close();
            kill(exporter.pid, SIGHUP);
        }
        waitFor([] { return false; }, 1000);
    }
    EXPECT_EQ(failed, "") << text;
    EXPECT_EQ(metric(text, "vexo_up{board=\"slow1\"}"), 0) << text;
    EXPECT_TRUE(std::isnan(metric(text, "vexo_up{board=\"slow2\"}"))) << text;
    // slow1, b19 and the 19 address boards: 21 after slow2 is dropped.
    EXPECT_EQ(metric(text, "vexo_exporter_boards"), 21);
    EXPECT_GE(dns.queries(), 2) << "the names were asked of the silent server";
    const std::string log = readFile(dir + "/exporter.txt");
    EXPECT_NE(log.find("vexo-exporter: SIGHUP: following 21 boards\n"), std::string::npos) << log;
    // A lookup still waiting is not logged as a failure.
    EXPECT_EQ(log.find("cannot resolve"), std::string::npos) << "no answer yet is no failure: " << log;
    EXPECT_EQ(terminate(&exporter), 0) << "ends with a lookup still waiting";
}

// vexo-fleet-sim's leased telemetry carries the battery estimate: a full
// board on line at 1 and 1800 s, one on battery falling, one set to a
// quarter by "charge" falling on battery and rising on line again; the
// exporter shows it, and so does vexo-mon, which leases too.
TEST_F(Exporter, TheFleetSimulatorsEstimateFallsOnBatteryAndRisesOnLineAndIsShownByExporterAndMonitor)
{
    const std::string fifo = dir + "/fleet-control";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // On Linux, opening a FIFO read-write does not block. Holding a writer open also keeps the
    // simulator's standard input from reaching end of file.
    const int control = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(control, 0);
    auto command = [control](const std::string& line) {
        return write(control, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    };
    // sh passes the simulator's path as $0 and the FIFO as $1, and exec gives the simulator the
    // shell's process with the FIFO as its standard input.
    fleet = startProgram({"/bin/sh", "-c", "exec \"$0\" --boards 3 --on-battery 3 < \"$1\"", fleetSimPath(), fifo}, {},
                         dir + "/fleet.txt");
    startExporter({"127.1.0.1=b0", "127.1.0.2=b1", "127.1.0.3=b2"});
    // Board 2 is set to a quarter and put on battery. The last two commands are invalid; their log
    // lines are checked at the end.
    ASSERT_TRUE(command("charge 127.1.0.3 0.25\nbattery 127.1.0.3\ncharge 127.1.0.3 2\ncharge 127.1.0.3\n"));
    const std::string r0 = "vexo_battery_runtime_seconds{board=\"b0\"}",
                      r2 = "vexo_battery_runtime_seconds{board=\"b2\"}";
    std::string text;
    ASSERT_TRUE(waitFor(
        [&] {
            text = scrape();
            // A quarter of 1800 s is 450 s, so the wait ends once b2 is on battery and its runtime
            // has started to fall.
            return metric(text, r2) <= 450 && metric(text, "vexo_on_battery{board=\"b2\"}") == 1;
        },
        10000))
        << text << readFile(dir + "/exporter.txt") << readFile(dir + "/fleet.txt");
    EXPECT_EQ(metric(text, "vexo_battery_charge_ratio{board=\"b1\"}"), 1) << text;
    EXPECT_EQ(metric(text, "vexo_battery_runtime_seconds{board=\"b1\"}"), 1800) << text;
    const double charge0 = metric(text, "vexo_battery_charge_ratio{board=\"b0\"}");
    EXPECT_LT(charge0, 1) << text;
    EXPECT_NEAR(metric(text, r0), charge0 * 1800, 0.01) << "the runtime is the charge's share of 1800 s";
    // At most about 10 s have passed since the quarter was set.
    EXPECT_GE(metric(text, r2), 440) << text;
    EXPECT_NEAR(metric(text, "vexo_battery_charge_ratio{board=\"b2\"}") * 1800, metric(text, r2), 0.01);
    // Falling on battery, a second of runtime a second; rising on line, half of that.
    const double before0 = metric(text, r0), before2 = metric(text, r2);
    // A drop of 2 s of runtime on board 2 means board 0, also on battery, must have fallen by as
    // much.
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), r2) <= before2 - 2; }, 5000)) << text;
    EXPECT_LE(metric(text, r0), before0 - 2) << text;
    ASSERT_TRUE(command("line 127.1.0.3\n"));
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), "vexo_on_battery{board=\"b2\"}") == 0; }, 5000));
    const double low = metric(text, r2);
    // Rising at half the rate, one more second of runtime takes about 2 s.
    ASSERT_TRUE(waitFor([&] { return metric(text = scrape(), r2) >= low + 1; }, 6000)) << text;

    // vexo-mon's lease: the estimate ends every JSON object.
    mon = startProgram({std::string(VEXO_BIN_DIR) + "/clients/vexo-mon", "--json", "--count", "2", "127.1.0.2"}, {},
                       dir + "/mon.txt");
    ASSERT_TRUE(waitFor([&] { return !programRunning(&mon); }, 10000)) << readFile(dir + "/mon.txt");
    EXPECT_EQ(stopProgram(&mon), 0);
    const auto rows = lines(readFile(dir + "/mon.txt"));
    ASSERT_EQ(rows.size(), 2u) << readFile(dir + "/mon.txt");
    for (const std::string& row : rows)
        EXPECT_TRUE(
            row.ends_with(",\"onbatt\":false,\"softjp3\":false,\"locked\":true,\"charge\":1.000,\"runtime_s\":1800}"))
            << row;

    EXPECT_EQ(terminate(&fleet), 0);
    // The FIFO is closed only after the simulator ended, so its input never reached end of file
    // earlier.
    close(control);
    const std::string fleetLog = readFile(dir + "/fleet.txt");
    EXPECT_NE(fleetLog.find("vexo-fleet-sim: not a state of charge from 0 to 1: 2\n"
                            "vexo-fleet-sim: not a command: charge 127.1.0.3 (charge ADDRESS FRACTION)\n"),
              std::string::npos)
        << fleetLog;
}
