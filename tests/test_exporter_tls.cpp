// vexo-exporter's web configuration file: its reading, the passwords checked
// against bcrypt hashes, and the exporter over TLS with basic authentication,
// scraped by curl and by Debian's Prometheus with certificates the test makes
// with openssl. All on loopback in this process's private network namespace.
#include <fstream>

#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients/exporter/webconfig.h"
#include "tests/helpers.h"
#include "tests/http_helpers.h"
#include "tests/netns.h"
#include "tests/prometheus_helpers.h"

// A bcrypt hash of password made by libcrypt, at the lowest cost it takes (4).
static std::string bcrypt(const char* password)
{
    // Sized by libcrypt's own constant for the longest setting crypt_gensalt_rn can write, and
    // sizeof salt passes that size on as the limit.
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // crypt_r expects its crypt_data zeroed before its first use, and value-initialising with {}
    // does that.
    crypt_data data{};
    // "$2b$" with count 4 asks for a bcrypt setting at cost 4. The null random source with length
    // 0 lets libcrypt fetch its own random bytes. Any failure gives "", which the callers'
    // 60-character check turns into a failed assertion.
    if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr)
        return "";
    // The result points into data, which ends with this function, so it is copied into the
    // returned string at once. A null result also becomes "".
    const char* hash = crypt_r(password, salt, &data);
    return hash != nullptr ? hash : "";
}

TEST(WebConfig, TheFileIsReadWithItsFoldersAndEveryMistakeIsSaidWithItsLine)
{
    // A cost-4 bcrypt hash is 60 characters and starts with "$2b$04$". Checking both first makes a
    // libcrypt without bcrypt show here rather than as a puzzling parse error later.
    const std::string hash = bcrypt("s3cret");
    ASSERT_EQ(hash.size(), 60u);
    ASSERT_EQ(hash.rfind("$2b$04$", 0), 0u) << hash;
    WebConfig c;
    std::string why;
    // The third argument is the folder the file lies in. Relative cert_file and client_ca_file are
    // joined to it, and the absolute key_file is kept as given. One hash is quoted and the other
    // bare, so both YAML forms must be taken. "web.yml" is only the name the messages use.
    ASSERT_TRUE(webConfigParse("tls_server_config:\n  cert_file: server.crt\n  key_file: /keys/server.key\n"
                               "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                               "  min_version: TLS13\nbasic_auth_users:\n  scraper: '" +
                                   hash + "'\n  other: " + bcrypt("x") + "\n",
                               "web.yml", "/etc/vexo", &c, &why))
        << why;
    EXPECT_TRUE(c.tls);
    EXPECT_EQ(c.certFile, "/etc/vexo/server.crt");
    EXPECT_EQ(c.keyFile, "/keys/server.key");
    EXPECT_EQ(c.clientCaFile, "/etc/vexo/ca.crt");
    EXPECT_EQ(c.clientAuth, WebClientAuth::requireAndVerify);
    // 0x0304 is the version number TLS 1.3 carries on the wire, which min_version TLS13 maps to.
    EXPECT_EQ(c.minVersion, 0x0304);
    ASSERT_EQ(c.users.size(), 2u);
    // Users keep the order of the file, so index 0 is the first one written.
    EXPECT_EQ(c.users[0].name, "scraper");
    EXPECT_EQ(c.users[0].hash, hash);

    // The password of each user, checked by libcrypt.
    EXPECT_TRUE(webAuthorized(c, "scraper", "s3cret"));
    EXPECT_TRUE(webAuthorized(c, "other", "x"));
    // A trailing space makes a different password, because the whole string goes to libcrypt.
    EXPECT_FALSE(webAuthorized(c, "scraper", "s3cret "));
    EXPECT_FALSE(webAuthorized(c, "scraper", "x"));
    // An unknown user is refused even with a password that is right for another user.
    EXPECT_FALSE(webAuthorized(c, "nobody", "s3cret"));
    // A null name and password are refused whenever users are listed. With no users the same call
    // passes, as checked further down.
    EXPECT_FALSE(webAuthorized(c, nullptr, nullptr));
    EXPECT_FALSE(webAuthorized(c, "scraper", nullptr));

    // The hash of htpasswd -nbBC 10 (Debian's apache2-utils), $2y$.
    ASSERT_TRUE(
        webConfigParse("basic_auth_users:\n  scraper: $2y$10$z.NLscbgZdk63iIiW7LhJ.JtN3hGS4A92WwHdHSSnvdWLEON4vOo6\n",
                       "w", "", &c, &why))
        << why;
    // A $2y$ hash at cost 10 is taken as well as a $2b$ one, and libcrypt checks it. One changed
    // letter must fail.
    EXPECT_TRUE(webAuthorized(c, "scraper", "s3cret"));
    EXPECT_FALSE(webAuthorized(c, "scraper", "s3creT"));

    // Only users: plain HTTP with a password; an empty file: plain HTTP, anyone.
    ASSERT_TRUE(webConfigParse("basic_auth_users:\n  a: " + hash + "\n", "w", "", &c, &why)) << why;
    EXPECT_FALSE(c.tls);
    EXPECT_EQ(c.users.size(), 1u);
    // An empty document is valid. It gives plain HTTP with no users, which lets even a request
    // without credentials through.
    ASSERT_TRUE(webConfigParse("", "w", "", &c, &why)) << why;
    EXPECT_FALSE(c.tls);
    EXPECT_TRUE(c.users.empty());
    EXPECT_TRUE(webAuthorized(c, nullptr, nullptr));
    // With only cert_file and key_file, client_auth_type defaults to none and min_version to
    // 0x0303, the wire number of TLS 1.2. The relative "a" stays "a" because the folder given is
    // empty.
    ASSERT_TRUE(webConfigParse("tls_server_config:\n  cert_file: a\n  key_file: b\n", "w", "", &c, &why)) << why;
    EXPECT_EQ(c.clientAuth, WebClientAuth::none);
    EXPECT_EQ(c.minVersion, 0x0303) << "TLS 1.2 unless min_version says otherwise";
    EXPECT_EQ(c.certFile, "a");

    const struct {
        std::string text, why;
    } wrong[] = {
        {"tls_server_config:\n  cert_file: a\n", "w line 2: tls_server_config needs key_file"},
        {"tls_server_config:\n  key_file: a\n", "w line 2: tls_server_config needs cert_file"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireClientCert\n",
         "w line 4: client_auth_type 'RequireClientCert' is none of NoClientCert, RequestClientCert, "
         "RequireAnyClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: VerifyClientCertIfGiven\n",
         "w line 2: client_auth_type needs client_ca_file to check the certificates against"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_ca_file: c\n",
         "w line 2: client_ca_file needs a client_auth_type"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  min_version: TLS12x\n",
         "w line 4: min_version 'TLS12x' is none of TLS10, TLS11, TLS12, TLS13"},
        {"tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [x]\n",
         "w line 4: tls_server_config: 'cipher_suites' is not known here"},
        {"tls_server_config:\n  cert_file: [a]\n  key_file: b\n", "w line 2: cert_file needs a single value"},
        {"tls_server_config:\n  cert_file: ''\n  key_file: b\n", "w line 2: cert_file needs a file name"},
        {"http_server_config:\n  http2: false\n",
         "w line 1: 'http_server_config' is not known here (tls_server_config and basic_auth_users are)"},
        {"basic_auth_users:\n  a: secret\n", "w line 2: the password of 'a' needs a bcrypt hash ($2b$, 60 characters)"},
        {"basic_auth_users:\n  a: " + hash + "\n  a: " + hash + "\n", "w line 3: the user 'a' is there twice"},
        {"basic_auth_users: [a]\n", "w line 1: basic_auth_users needs a user name and hash a line"},
        {"- a\n", "w line 1: needs tls_server_config or basic_auth_users"},
        {"a: [\n", "w line 2: did not find expected node content"},
    };
    // why is overwritten by every failing parse, so a message left from the row before cannot make
    // a row pass.
    for (const auto& w : wrong) {
        EXPECT_FALSE(webConfigParse(w.text, "w", "", &c, &why)) << w.text;
        EXPECT_EQ(why, w.why) << w.text;
    }
    // A file that cannot be read gives "cannot read", the path and the system's error text.
    EXPECT_FALSE(webConfigRead("/nonexistent/web.yml", &c, &why));
    EXPECT_EQ(why, "cannot read /nonexistent/web.yml: No such file or directory");
}

// The exporter behind TLS: a CA of the test's with the server's certificate
// (for 127.0.0.1) and a scraper's, and another CA with a scraper's of its own.
class ExporterTls : public ::testing::Test {
protected:
    // tmp is declared before dir so it is built first and dir can copy its path. Swapping the two
    // would read a TempDir not yet constructed.
    TempDir tmp;
    std::string dir = tmp.path();
    // Tests fill these handles and TearDown stops them. Prometheus scrapes the exporter and the
    // exporter follows the fleet, so they are stopped in the reverse of that order.
    Background fleet, exporter, prometheus;
    // Filled in SetUp; tests write it into web.yml as the password of scraper.
    std::string hash;

    void SetUp() override
    {
        REQUIRE_PRIVATE_NET();
        REQUIRE_SERVER("/usr/bin/openssl", "openssl");
        REQUIRE_SERVER("/usr/bin/curl", "curl");
        hash = bcrypt("s3cret");
        const RunResult r = runProgram({"/bin/sh", "-ec", R"(cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
for ca in ca other; do
  key $ca; openssl req -x509 -new -key $ca.key -subj "/CN=vexo test $ca" -days 2 -out $ca.crt
done
printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
printf 'extendedKeyUsage=clientAuth\n' > client.ext
sign() { key $1; openssl req -new -key $1.key -subj "/CN=$1" -out $1.csr
  openssl x509 -req -in $1.csr -CA $2.crt -CAkey $2.key -CAcreateserial -days 2 -extfile $3 -out $1.crt; }
sign server ca server.ext; sign scraper ca client.ext; sign stranger other client.ext
)",
                                        "sh", dir});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // The exporter on the metrics port with dir/web.yml and these boards.
    Background startExporter(const std::vector<std::string>& boards)
    {
        // The boards follow the options as the exporter's trailing arguments, each written as
        // address=name.
        std::vector<std::string> args{exporterPath(), "--listen", "127.0.0.1:" + std::to_string(METRICS_PORT),
                                      "--web.config.file", dir + "/web.yml"};
        args.insert(args.end(), boards.begin(), boards.end());
        // The exporter's output goes to exporter.txt, which failing assertions print.
        return startProgram(args, {}, dir + "/exporter.txt");
    }
    void TearDown() override
    {
        stopProgram(&prometheus);
        stopProgram(&exporter);
        stopProgram(&fleet);
    }
    // curl's exit status, the header lines and the body of https://127.0.0.1:PORT/path with more words.
    RunResult curl(const std::vector<std::string>& more, const std::string& path = "/metrics")
    {
        // -sS keeps curl quiet except for errors. --max-time 5 bounds a connection the server
        // never answers. --cacert makes the test CA the one trusted for the server. -D writes the
        // response header lines to dir/headers.
        std::vector<std::string> argv = {"/usr/bin/curl", "-sS",           "--max-time", "5",
                                         "--cacert",      dir + "/ca.crt", "-D",         dir + "/headers"};
        argv.insert(argv.end(), more.begin(), more.end());
        argv.push_back("https://127.0.0.1:" + std::to_string(METRICS_PORT) + path);
        // Removing the old header file keeps a call that gets no response from showing the headers
        // of an earlier call.
        unlink((dir + "/headers").c_str());
        RunResult r = runProgram(argv);
        // When a response came, err thus begins with its status line, which is why tests match err
        // with rfind(..., 0).
        r.err = readFile(dir + "/headers") + r.err; // the header lines, then what curl said
        return r;
    }
    std::vector<std::string> scraper() const
    {
        // The options for a scrape with the test CA's client certificate and the right password.
        return {"--cert", dir + "/scraper.crt", "--key", dir + "/scraper.key", "-u", "scraper:s3cret"};
    }
    // The lastError Prometheus shows for the target of job ("?" when the job is not there).
    static std::string lastError(const std::string& job)
    {
        const std::string body = httpGet(PROMETHEUS_PORT, "/api/v1/targets").body;
        const size_t at = body.find("\"scrapePool\":\"" + job + "\"");
        // The search for lastError starts at the job's scrapePool and takes the first one after
        // it. If the job is missing, at is npos and this search finds nothing too.
        const size_t e = body.find("\"lastError\":\"", at);
        if (at == std::string::npos || e == std::string::npos)
            return "?";
        // 13 is the length of "lastError":" with its quotes, so the substring runs from the
        // value's first character to the next double quote. An empty value gives "".
        return body.substr(e + 13, body.find('"', e + 13) - e - 13);
    }
    std::string job(const std::string& name, const std::string& password, const std::string& cert) const
    {
        // A list item indented to sit under scrape_configs. It scrapes over https as user scraper
        // with the given password, trusts the test CA, presents cert's certificate and key, and
        // has one target: the exporter's port on 127.0.0.1.
        return "  - job_name: " + name + "\n    scheme: https\n    basic_auth:\n      username: scraper\n" +
               "      password: " + password + "\n    tls_config:\n      ca_file: " + dir + "/ca.crt\n" +
               "      cert_file: " + dir + "/" + cert + ".crt\n      key_file: " + dir + "/" + cert + ".key\n" +
               "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(METRICS_PORT) + "']\n";
    }
};

TEST_F(ExporterTls, PrometheusScrapesOverTlsWithAPasswordAndTheWrongOnesAreRefused)
{
    REQUIRE_SERVER(PROMETHEUS_SERVER, "prometheus");
    // Both a client certificate under ca.crt and the password of scraper are required.
    std::ofstream(dir + "/web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                       "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.crt\n"
                                       "basic_auth_users:\n  scraper: " +
                                           hash + "\n";
    fleet = startProgram({fleetSimPath(), "--boards", "2"}, {}, dir + "/fleet.txt");
    exporter = startExporter({"127.1.0.1=a", "127.1.0.2=b"});
    RunResult r;
    // Retries for up to 10 s, since the exporter needs time to listen and to hear from both
    // boards. r keeps the last try for the failure message.
    ASSERT_TRUE(waitFor(
        [&] {
            r = curl(scraper());
            return r.status == 0 && metric(r.out, "vexo_up{board=\"a\"}") == 1 &&
                   metric(r.out, "vexo_up{board=\"b\"}") == 1;
        },
        10000))
        << r.err << r.out << readFile(dir + "/exporter.txt");
    EXPECT_NE(r.err.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.rfind("# HELP vexo_up ", 0), 0u) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nvexo_exporter_stray_datagrams_total 0\n")) << r.out;
    // The startup line says https because of tls_server_config, and "with a password" because
    // users are listed.
    EXPECT_NE(readFile(dir + "/exporter.txt")
                  .find("vexo-exporter: following 2 boards; metrics on https://127.0.0.1:4001/metrics (with a "
                        "password), telemetry to UDP port "),
              std::string::npos)
        << readFile(dir + "/exporter.txt");

    // Compressed when asked, over TLS too: --compressed asks and unpacks.
    r = curl({"--cert", dir + "/scraper.crt", "--key", dir + "/scraper.key", "-u", "scraper:s3cret", "--compressed"});
    EXPECT_EQ(r.status, 0);
    // curl asked for gzip and unpacked it, so metric() still reads the plain text below.
    EXPECT_NE(r.err.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << r.err;
    EXPECT_EQ(metric(r.out, "vexo_up{board=\"b\"}"), 1) << r.out;

    // A wrong password, none, an unknown user: 401 and the way to give one.
    for (const char* user : {"scraper:wrong", "", "nobody:s3cret"}) {
        std::vector<std::string> args = {"--cert", dir + "/scraper.crt", "--key", dir + "/scraper.key"};
        if (*user != '\0')
            args.insert(args.end(), {"-u", user});
        r = curl(args);
        // curl without --fail exits 0 on any HTTP status, so only a failed connection or handshake
        // makes this nonzero.
        EXPECT_EQ(r.status, 0) << user;
        EXPECT_EQ(r.err.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << user << r.err;
        EXPECT_NE(r.err.find("\r\nWWW-Authenticate: Basic realm=\"vexo-exporter\", charset=\"UTF-8\"\r\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "unauthorized: this needs a user's password\n") << user;
    }
    // The certificate of another CA, and none: 403, before any password is looked at.
    r = curl({"--cert", dir + "/stranger.crt", "--key", dir + "/stranger.key", "-u", "scraper:s3cret"});
    EXPECT_EQ(r.err.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "forbidden: the client certificate is not signed under client_ca_file\n");
    r = curl({"-u", "scraper:s3cret"});
    EXPECT_EQ(r.err.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "forbidden: this needs a client certificate\n");
    // Plain HTTP to the TLS port gets no reply; nothing but /metrics and / still.
    const HttpReply plain = httpGet(METRICS_PORT, "/metrics", 3000);
    EXPECT_EQ(plain.status, 0) << plain.headers;
    r = curl(scraper(), "/other");
    EXPECT_EQ(r.err.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "not found: the metrics are at /metrics\n");

    // Prometheus with the test's CA: the right password and certificate, a
    // wrong password, another CA's certificate.
    prometheus =
        startPrometheus(dir, "prometheus", PROMETHEUS_PORT,
                        "global:\n  scrape_interval: 1s\nscrape_configs:\n" + job("vexo", "s3cret", "scraper") +
                            job("wrongpassword", "wrong", "scraper") + job("otherca", "s3cret", "stranger"));
    // Up to 30 s for Prometheus to start and finish a first scrape.
    ASSERT_TRUE(waitFor([&] { return prometheusValue("up{job=\"vexo\"}") == 1; }, 30000))
        << readFile(dir + "/prometheus.txt") << lastError("vexo");
    ASSERT_TRUE(waitFor([&] { return prometheusValue("vexo_up{job=\"vexo\",board=\"a\"}") == 1; }, 10000));
    EXPECT_EQ(lastError("vexo"), "");
    ASSERT_TRUE(waitFor([&] { return prometheusValue("up{job=\"wrongpassword\"}") == 0; }, 10000));
    EXPECT_EQ(lastError("wrongpassword"), "server returned HTTP status 401 Unauthorized");
    ASSERT_TRUE(waitFor([&] { return prometheusValue("up{job=\"otherca\"}") == 0; }, 10000));
    EXPECT_EQ(lastError("otherca"), "server returned HTTP status 403 Forbidden");
    // The refused job never stored a vexo_up sample, so the query gives NaN.
    EXPECT_TRUE(std::isnan(prometheusValue("vexo_up{job=\"wrongpassword\",board=\"a\"}")));
}

TEST_F(ExporterTls, SlowClientsHoldNoScrapeUpAndMistakesInTheFilesEndTheExporter)
{
    // TLS with no client_auth_type and no users, so curl with only the CA option can scrape.
    std::ofstream(dir + "/web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    fleet = startProgram({fleetSimPath(), "--boards", "1"}, {}, dir + "/fleet.txt");
    exporter = startExporter({"127.1.0.1=a"});
    RunResult r;
    ASSERT_TRUE(waitFor(
        [&] {
            r = curl({});
            return r.status == 0 && metric(r.out, "vexo_up{board=\"a\"}") == 1;
        },
        10000))
        << r.err << readFile(dir + "/exporter.txt");
    // Fifty connections that never start their handshake, and half a
    // handshake: scrapes go on, and the server closes the silent ones.
    std::vector<int> fds;
    // Even-numbered connections send nothing and odd ones send the six bytes below, 25 of each.
    // All fifty stay open through the scrapes that follow.
    for (int i = 0; i < 50; i++) {
        fds.push_back(loopbackConnect(METRICS_PORT));
        if (i % 2 == 1)
            send(fds.back(), "\x16\x03\x01\x02\x00\x01", 6, MSG_NOSIGNAL);
    }
    int scrapes = 0;
    for (int i = 0; i < 3; i++)
        if (curl({}).status == 0)
            scrapes++;
    EXPECT_EQ(scrapes, 3);
    int closed = 0;
    waitFor(
        [&] {
            // closed is recounted from zero on each try. recv returns 0 only once the server has
            // closed the connection; an open connection with nothing to read gives -1 under
            // MSG_DONTWAIT. A failed connect (fd < 0) never counts.
            closed = 0;
            for (int fd : fds) {
                char c;
                closed += fd >= 0 && recv(fd, &c, 1, MSG_DONTWAIT) == 0;
            }
            return closed == 50;
        },
        6000);
    EXPECT_EQ(closed, 50) << "silent connections are closed after the time-out";
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    // The exporter must still be alive after the fifty connections. Stopping it frees METRICS_PORT
    // for the runs below.
    EXPECT_TRUE(programRunning(&exporter));
    stopProgram(&exporter);

    // A file that cannot be used: status 2 before anything is served; a
    // certificate that cannot be read: status 1 with the reason.
    std::ofstream(dir + "/bad.yml") << "tls_server_config:\n  cert_file: server.crt\n";
    // No --listen is given, since the exporter exits over the file before it would serve anything.
    r = runProgram({exporterPath(), "--web.config.file", dir + "/bad.yml", "127.1.0.1"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vexo-exporter: " + dir + "/bad.yml line 2: tls_server_config needs key_file\n");
    std::ofstream(dir + "/gone.yml") << "tls_server_config:\n  cert_file: gone.crt\n  key_file: server.key\n";
    // This file parses but names a missing certificate. The failure comes when serving starts,
    // with status 1 and the listen address in front.
    r = runProgram({exporterPath(), "--listen", "127.0.0.1:" + std::to_string(METRICS_PORT), "--web.config.file",
                    dir + "/gone.yml", "127.1.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vexo-exporter: cannot serve on 127.0.0.1:4001: cannot read cert_file " + dir +
                         "/gone.crt: No such file or directory\n");
    // Key and certificate are swapped, so the files exist and parse but cannot be loaded. Only the
    // prefix is checked, because the reason comes from the TLS library.
    std::ofstream(dir + "/swapped.yml") << "tls_server_config:\n  cert_file: server.key\n  key_file: server.crt\n";
    r = runProgram({exporterPath(), "--listen", "127.0.0.1:" + std::to_string(METRICS_PORT), "--web.config.file",
                    dir + "/swapped.yml", "127.1.0.1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vexo-exporter: cannot serve on 127.0.0.1:4001: ", 0), 0u) << r.err;
}

TEST_F(ExporterTls, EachClientAuthTypeAsksForWhatItNames)
{
    fleet = startProgram({fleetSimPath(), "--boards", "1"}, {}, dir + "/fleet.txt");
    // One row per client_auth_type. ca says whether the type needs client_ca_file.
    const struct {
        const char* type;
        bool ca;
        int none, scraper, stranger; // the status without a certificate, with the CA's, with another CA's
    } kinds[] = {
        {"NoClientCert", false, 200, 200, 200},
        {"RequestClientCert", false, 200, 200, 200},
        {"RequireAnyClientCert", false, 403, 200, 200},
        {"VerifyClientCertIfGiven", true, 200, 200, 403},
        {"RequireAndVerifyClientCert", true, 403, 200, 403},
    };
    // Each round rewrites web.yml and starts a fresh exporter on the same port.
    for (const auto& k : kinds) {
        std::ofstream(dir + "/web.yml") << "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                        << "  client_auth_type: " << k.type << "\n"
                                        << (k.ca ? "  client_ca_file: ca.crt\n" : "");
        exporter = startExporter({"127.1.0.1=a"});
        RunResult r;
        ASSERT_TRUE(waitFor(
            [&] {
                // Retries until the exporter answers on "/". The scraper's certificate gets 200
                // under every type, so success here means only that the exporter is serving.
                r = curl({"--cert", dir + "/scraper.crt", "--key", dir + "/scraper.key"}, "/");
                return r.status == 0;
            },
            5000))
            << k.type << r.err << readFile(dir + "/exporter.txt");
        const struct {
            const char* who;
            int status;
        } clients[] = {{"", k.none}, {"scraper", k.scraper}, {"stranger", k.stranger}};
        for (const auto& c : clients) {
            std::vector<std::string> args;
            if (*c.who != '\0')
                args = {"--cert", dir + "/" + c.who + ".crt", "--key", dir + "/" + c.who + ".key"};
            r = curl(args, "/");
            EXPECT_EQ(r.status, 0) << k.type << " " << c.who << r.err;
            // "HTTP/1.1 " is 9 characters and the status is 3 digits, so the first 12 characters
            // of err are, for example, "HTTP/1.1 403".
            EXPECT_EQ(r.err.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << k.type << " " << c.who;
            // "/" answers 200 with a pointer to /metrics. A 403 for a missing certificate and a
            // 403 for one not under client_ca_file have different bodies.
            EXPECT_EQ(r.out, c.status == 200  ? "vexo-exporter: the metrics are at /metrics\n"
                             : *c.who == '\0' ? "forbidden: this needs a client certificate\n"
                                              : "forbidden: the client certificate is not signed "
                                                "under client_ca_file\n")
                << k.type << " " << c.who;
        }
        // stopProgram gives the exit status, which must be 0 after SIGTERM. The stop also frees
        // the port before the next round's exporter needs it.
        EXPECT_EQ(stopProgram(&exporter), 0) << k.type << ": SIGTERM ends it with status 0";
    }
}
