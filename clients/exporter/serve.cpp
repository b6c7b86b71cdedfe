#include "clients/exporter/serve.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <gnutls/gnutls.h>
#include <malloc.h>
#include <microhttpd.h>
#include <zlib.h>

#include "clients/common/cli.h"
#include "clients/exporter/metrics.h"
#include "lib/clock.h"

// The content type of the text format, version 0.0.4.
static const char METRICS_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
static const std::string ROOT_PAGE = std::string(EXPORTER_NAME) + ": the metrics are at /metrics\n";

// Sizing against slow clients: the threads wait on every connection at once
// (epoll), so a client that is slow to send its request holds a connection,
// not a thread. A connection that is silent for the time-out is closed; one
// client address has at most CONNECTIONS_PER_CLIENT of them. Keep-alive is
// off: every reply closes its connection.
constexpr unsigned SERVER_THREADS = 4;           // a large scrape does not hold up the others
constexpr unsigned TIMEOUT_S = 2;                // silence on a connection before it is closed
constexpr unsigned CONNECTIONS = 1000;           // in all
constexpr unsigned CONNECTIONS_PER_CLIENT = 128; // from one address: a scrape gets through beside a hundred slow ones
constexpr unsigned REQUEST_MEMORY = 16 * 1024;   // for a request's header, per connection

// Bytes of text handed to the server at a time: a chunk of the reply.
constexpr size_t CHUNK = size_t{64} * 1024;

// True when the request's Accept-Encoding (nullptr when none) takes gzip (and not with q=0).
static bool acceptsGzip(const char* accept)
{
    if (accept == nullptr)
        return false;
    const std::string a = accept;
    for (size_t at = 0; at < a.size();) {
        size_t end = a.find(',', at);
        if (end == std::string::npos)
            end = a.size();
        std::string item = a.substr(at, end - at);
        at = end + 1;
        item.erase(0, item.find_first_not_of(" \t"));
        const size_t semi = item.find(';');
        std::string coding = item.substr(0, semi);
        coding.erase(coding.find_last_not_of(" \t") + 1);
        if (strcasecmp(coding.c_str(), "gzip") != 0 && coding != "*")
            continue;
        if (semi == std::string::npos)
            return true;
        const size_t q = item.find("q=", semi);
        return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0;
    }
    return false;
}

// One scrape in progress: its snapshot, where its text has come to, and the
// bytes made but not handed to the server yet.
struct Scrape {
    FleetSnapshot snap;
    long long now = 0;
    MetricsCursor at;
    bool gzip = false;
    bool zReady = false; // z is initialised
    z_stream z{};
    std::string pending;
    size_t sent = 0;   // bytes of pending handed out
    bool done = false; // every family is in pending
    bool head = false;
};

// Deflates text (flush: Z_NO_FLUSH, or Z_FINISH for the end) onto s->pending.
static bool deflateOnto(Scrape* s, const std::string& text, int flush)
{
    s->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s->z.avail_in = static_cast<uInt>(text.size());
    unsigned char out[16 * 1024];
    for (;;) {
        s->z.next_out = out;
        s->z.avail_out = sizeof out;
        const int rc = deflate(&s->z, flush);
        if (rc == Z_STREAM_ERROR)
            return false;
        s->pending.append(reinterpret_cast<const char*>(out), sizeof out - s->z.avail_out);
        if (flush == Z_FINISH ? rc == Z_STREAM_END : s->z.avail_in == 0 && s->z.avail_out != 0)
            return true;
    }
}

// The server asks for the next bytes of the reply: a family (or a slice of
// one) is written when the last one has been handed out.
static ssize_t readScrape(void* cls, uint64_t, char* buf, size_t max)
{
    auto* s = static_cast<Scrape*>(cls);
    while (s->sent == s->pending.size()) {
        s->pending.clear();
        s->sent = 0;
        if (s->done || s->head)
            return MHD_CONTENT_READER_END_OF_STREAM;
        std::string text;
        const bool more = fleetWriteNext(s->snap, s->now, &s->at, &text);
        if (!more)
            s->done = true;
        if (!s->gzip)
            s->pending = std::move(text);
        else if (!deflateOnto(s, text, more ? Z_NO_FLUSH : Z_FINISH))
            return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    const size_t n = std::min(max, s->pending.size() - s->sent);
    std::copy_n(s->pending.data() + s->sent, n, buf);
    s->sent += n;
    return static_cast<ssize_t>(n);
}

static void endScrape(void* cls)
{
    auto* s = static_cast<Scrape*>(cls);
    const bool head = s->head;
    if (s->zReady)
        deflateEnd(&s->z);
    delete s;
    if (!head)
        malloc_trim(0); // the snapshot of a large fleet goes back to the system
}

// Queues response with status and frees it; every reply closes its connection.
static MHD_Result queue(MHD_Connection* conn, int status, MHD_Response* response)
{
    if (response == nullptr)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    return r;
}

// A short plain-text reply with its length (none sent to HEAD); extra is one
// more header line or nullptr.
static MHD_Result sendText(MHD_Connection* conn, int status, const char* text, const char* extraName = nullptr,
                           const char* extraValue = nullptr)
{
    MHD_Response* r = MHD_create_response_from_buffer(strlen(text), const_cast<char*>(text), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr)
        return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (extraName != nullptr)
        MHD_add_response_header(r, extraName, extraValue);
    return queue(conn, status, r);
}

static MHD_Result sendMetrics(const Fleet* fleet, MHD_Connection* conn, bool head)
{
    const bool gzip = acceptsGzip(MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING));
    auto s = std::make_unique<Scrape>();
    s->head = head;
    s->gzip = gzip;
    if (!head) {
        fleetSnapshot(fleet, &s->snap);
        s->now = clockNowMs();
        // The fastest level: the text of 10,000 boards in a fifth of the time of
        // the default, a tenth larger (9.4 MB to 0.9 MB instead of 0.8 MB).
        if (s->gzip && deflateInit2(&s->z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return sendText(conn, 500, "cannot compress\n");
        s->zReady = s->gzip;
    }
    // Of unknown size: sent in chunks as the families are written; endScrape
    // frees the scrape with the response.
    Scrape* scrape = s.release();
    MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, CHUNK, readScrape, scrape, endScrape);
    if (r == nullptr) {
        endScrape(scrape);
        return MHD_NO;
    }
    // The reply to HEAD is the header alone: without chunks, so that not even
    // the empty last one follows it.
    if (head)
        MHD_set_response_options(r, MHD_RF_HTTP_VERSION_1_0_ONLY, MHD_RO_END);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, METRICS_TYPE);
    if (gzip)
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    MHD_add_response_header(r, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    return queue(conn, 200, r);
}

struct MetricsServer {
    const Fleet* fleet = nullptr;
    const WebConfig* web = nullptr;
    MHD_Daemon* daemon = nullptr;
    std::string cert, key, trust; // the PEM text the server was given
    std::string priorities;       // GnuTLS's: the protocol versions taken
    std::atomic<bool> started{false};
    std::string startLog; // what the server said while starting
};

// Why the client's certificate is refused, or nullptr: whether one must come
// and be signed under client_ca_file is checked here on the TLS session.
static const char* certificateRefusal(const MetricsServer* s, MHD_Connection* conn)
{
    const WebClientAuth auth = s->web->clientAuth;
    if (!s->web->tls || auth == WebClientAuth::none || auth == WebClientAuth::request)
        return nullptr;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    auto* session = info == nullptr ? nullptr : static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    if (session == nullptr || gnutls_certificate_get_peers(session, &count) == nullptr || count == 0)
        return auth == WebClientAuth::verifyIfGiven ? nullptr : "forbidden: this needs a client certificate\n";
    if (auth == WebClientAuth::requireAny)
        return nullptr;
    unsigned status = 0;
    if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS || status != 0)
        return "forbidden: the client certificate is not signed under client_ca_file\n";
    return nullptr;
}

// Every request: GET and HEAD of /metrics and /, 404 for any other path, 405
// for any other method; 403 to a client without the certificate the web
// configuration asks for, 401 to one without a user's password when it has
// users.
static MHD_Result handleRequest(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                                const char*, size_t*, void**)
{
    const auto* s = static_cast<const MetricsServer*>(cls);
    if (const char* refused = certificateRefusal(s, conn); refused != nullptr)
        return sendText(conn, 403, refused);
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(conn, &password);
    const bool authorized = webAuthorized(*s->web, user, password);
    MHD_free(user);
    MHD_free(password);
    if (!authorized)
        return sendText(conn, 401, "unauthorized: this needs a user's password\n", MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                        "Basic realm=\"vexo-exporter\", charset=\"UTF-8\"");
    // As the client sent it: not cleaned of "//" or "..", and not decoded.
    const std::string path = url;
    const bool known = path == "/metrics" || path == "/";
    const bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0;
    const bool head = strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
    if (!known)
        return sendText(conn, 404, "not found: the metrics are at /metrics\n");
    if (!get && !head)
        return sendText(conn, 405, "only GET and HEAD\n", MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    if (path == "/")
        return sendText(conn, 200, ROOT_PAGE.c_str());
    return sendMetrics(s->fleet, conn, head);
}

// Leaves the path as the client sent it: /%6detrics is not /metrics.
static size_t keepEscapes(void*, MHD_Connection*, char* s) { return strlen(s); }

// The server's messages while it starts (why it could not) are kept; later
// ones (a client that went away) are not shown.
static void keepStartLog(void* cls, const char* format, va_list ap)
{
    auto* s = static_cast<MetricsServer*>(cls);
    if (s->started)
        return;
    char line[512];
    vsnprintf(line, sizeof line, format, ap);
    s->startLog = line;
    while (!s->startLog.empty() && (s->startLog.back() == '\n' || s->startLog.back() == '.'))
        s->startLog.pop_back();
}

// The text of file, for the server's TLS; false (and *why) when it cannot be read.
static bool readPem(const std::string& key, const std::string& file, std::string* out, std::string* why)
{
    std::ifstream in(file);
    if (!in) {
        *why = "cannot read " + key + " " + file + ": " + strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// GnuTLS's priorities for the protocol versions from min (0x0301 TLS 1.0 to 0x0304 TLS 1.3) up.
static std::string priorities(int min)
{
    std::string p = "NORMAL:-VERS-ALL";
    for (int v = 0x0304; v >= min; v--)
        p += ":+VERS-TLS1." + std::to_string(v - 0x0301);
    return p;
}

MetricsServer* metricsServerStart(const Fleet* fleet, const std::string& listen, const WebConfig* web, std::string* why)
{
    auto s = std::make_unique<MetricsServer>();
    s->fleet = fleet;
    s->web = web;
    sockaddr_in address{};
    if (!cliParseHostPort(listen.c_str(), 0, &address)) {
        *why = "not ADDR:PORT";
        return nullptr;
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ERROR_LOG;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(keepStartLog), s.get()},
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, SERVER_THREADS, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, TIMEOUT_S, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, CONNECTIONS, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_CLIENT, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, REQUEST_MEMORY, nullptr},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(keepEscapes), nullptr},
    };
    if (web->tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            *why = "this libmicrohttpd has no TLS";
            return nullptr;
        }
        if (!readPem("cert_file", web->certFile, &s->cert, why) || !readPem("key_file", web->keyFile, &s->key, why))
            return nullptr;
        // The server asks for a client's certificate when it has a trust list:
        // client_ca_file, or (for the kinds that look at none) its own certificate.
        if (!web->clientCaFile.empty() && !readPem("client_ca_file", web->clientCaFile, &s->trust, why))
            return nullptr;
        if (web->clientCaFile.empty() && web->clientAuth != WebClientAuth::none)
            s->trust = s->cert;
        s->priorities = priorities(web->minVersion);
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, s->cert.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, s->key.data()});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, s->priorities.data()});
        if (!s->trust.empty())
            options.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, s->trust.data()});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    s->daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, handleRequest, s.get(), MHD_OPTION_ARRAY, options.data(),
                                 MHD_OPTION_END);
    if (s->daemon == nullptr) {
        *why = s->startLog.empty() ? "the server did not start" : s->startLog;
        return nullptr;
    }
    s->started = true;
    return s.release();
}

void metricsServerStop(MetricsServer* s)
{
    if (s == nullptr)
        return;
    MHD_stop_daemon(s->daemon);
    delete s;
}
