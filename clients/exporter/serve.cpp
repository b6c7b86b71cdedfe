#include "clients/exporter/serve.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include <malloc.h>
#include <vector>

#include <CivetServer.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include "clients/common/cli.h"
#include "clients/exporter/metrics.h"
#include "lib/clock.h"

// The content type of the text format, version 0.0.4.
static const char METRICS_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
static const std::string ROOT_PAGE = std::string(EXPORTER_NAME) + ": the metrics are at /metrics\n";

// Sizing against slow clients: each connection holds a worker thread while
// civetweb reads its request, so there are many more workers than scrapers,
// and a request must be complete within a short time. Keep-alive is off: a
// connection that stays open between scrapes would hold a worker for nothing.
static const std::vector<std::string> SERVER_OPTIONS = {
    "num_threads",        "128",  // a scrape finds a free worker while a hundred slow clients are connected
    "connection_queue",   "64",   // accepted connections waiting for a worker
    "request_timeout_ms", "2000", // to read a request, and for each write of the reply
    "enable_keep_alive",  "no",   "keep_alive_timeout_ms", "0",
    "max_request_size",   "8192", // a buffer of this size per worker
    "decode_url",         "no",   // /%6detrics is not /metrics
};

// Bytes of compressed text gathered before they go out as one chunk.
constexpr unsigned GZIP_CHUNK = 64 * 1024;

// True when the request's Accept-Encoding takes gzip (and not with q=0).
static bool acceptsGzip(mg_connection* conn)
{
    const char* accept = mg_get_header(conn, "Accept-Encoding");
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

// The text of each family through deflate, sent a chunk whenever GZIP_CHUNK
// bytes have gathered; z is initialised for gzip by the caller.
struct GzipSink {
    mg_connection* conn;
    z_stream z{};
    std::vector<unsigned char> out = std::vector<unsigned char>(GZIP_CHUNK);
    unsigned used = 0; // bytes of out not sent yet

    // Deflates size bytes (flush: Z_NO_FLUSH, or Z_FINISH for the end); false
    // when the client went away.
    bool put(const char* data, size_t size, int flush)
    {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        z.avail_in = static_cast<uInt>(size);
        for (;;) {
            z.next_out = out.data() + used;
            z.avail_out = GZIP_CHUNK - used;
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR)
                return false;
            used = GZIP_CHUNK - z.avail_out;
            if (used == GZIP_CHUNK || (flush == Z_FINISH && used > 0)) {
                if (mg_send_chunk(conn, reinterpret_cast<const char*>(out.data()), used) <= 0)
                    return false;
                used = 0;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_in == 0)
                return true;
        }
    }
};

// The header of a 200 reply to GET or HEAD /metrics.
static void sendMetricsHeader(mg_connection* conn, bool gzip)
{
    mg_response_header_start(conn, 200);
    mg_response_header_add(conn, "Content-Type", METRICS_TYPE, -1);
    if (gzip)
        mg_response_header_add(conn, "Content-Encoding", "gzip", -1);
    mg_response_header_add(conn, "Vary", "Accept-Encoding", -1);
    mg_response_header_add(conn, "Transfer-Encoding", "chunked", -1);
    mg_response_header_send(conn);
}

static void sendMetrics(const Fleet* fleet, mg_connection* conn, bool head)
{
    const bool gzip = acceptsGzip(conn);
    if (head) {
        sendMetricsHeader(conn, gzip);
        return;
    }
    FleetSnapshot snap;
    fleetSnapshot(fleet, &snap);
    const long long now = clockNowMs();
    if (!gzip) {
        sendMetricsHeader(conn, false);
        const bool whole = fleetWriteMetrics(
            snap, now,
            [](const std::string& text, void* data) {
                auto* c = static_cast<mg_connection*>(data);
                return mg_send_chunk(c, text.data(), static_cast<unsigned>(text.size())) > 0;
            },
            conn);
        if (whole)
            mg_send_chunk(conn, "", 0);
        return;
    }
    GzipSink sink{conn};
    // The fastest level: the text of 10,000 boards in a fifth of the time of the
    // default, a tenth larger (9.4 MB to 0.9 MB instead of 0.8 MB).
    if (deflateInit2(&sink.z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        mg_send_http_error(conn, 500, "cannot compress");
        return;
    }
    sendMetricsHeader(conn, true);
    const bool whole = fleetWriteMetrics(
                           snap, now,
                           [](const std::string& text, void* data) {
                               return static_cast<GzipSink*>(data)->put(text.data(), text.size(), Z_NO_FLUSH);
                           },
                           &sink) &&
                       sink.put("", 0, Z_FINISH);
    deflateEnd(&sink.z);
    if (whole)
        mg_send_chunk(conn, "", 0);
}

// A short plain-text reply with its length; extra is one more header line or
// nullptr. Returns the status.
static int sendText(mg_connection* conn, int status, const char* text, bool head, const char* extraName = nullptr,
                    const char* extraValue = nullptr)
{
    mg_response_header_start(conn, status);
    mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
    mg_response_header_add(conn, "Content-Length", std::to_string(strlen(text)).c_str(), -1);
    if (extraName != nullptr)
        mg_response_header_add(conn, extraName, extraValue, -1);
    mg_response_header_send(conn);
    if (!head)
        mg_write(conn, text, strlen(text));
    return status;
}

struct MetricsServer {
    const Fleet* fleet;
    const WebConfig* web;
    std::string tlsWhy; // why the TLS context could not be set up
    bool tlsLibrary = false;
    std::unique_ptr<CivetServer> server;
};

// Every request: GET and HEAD of /metrics and /, 404 for any other path, 405
// for any other method; 401 to any request without a user's password when
// the web configuration has users.
static int handleRequest(mg_connection* conn, void* data)
{
    const auto* s = static_cast<const MetricsServer*>(data);
    const mg_request_info* req = mg_get_request_info(conn);
    if (!webAuthorized(*s->web, mg_get_header(conn, "Authorization")))
        return sendText(conn, 401, "unauthorized: this needs a user's password\n",
                        strcmp(req->request_method, "HEAD") == 0, "WWW-Authenticate",
                        "Basic realm=\"vexo-exporter\", charset=\"UTF-8\"");
    // As the client sent it: not cleaned of "//" or "..", and not decoded (decode_url no).
    const std::string path = req->local_uri_raw != nullptr ? req->local_uri_raw : "";
    const bool known = path == "/metrics" || path == "/";
    const bool get = strcmp(req->request_method, "GET") == 0;
    const bool head = strcmp(req->request_method, "HEAD") == 0;
    if (!known)
        return sendText(conn, 404, "not found: the metrics are at /metrics\n", head);
    if (!get && !head)
        return sendText(conn, 405, "only GET and HEAD\n", false, "Allow", "GET, HEAD");
    if (path == "/")
        return sendText(conn, 200, ROOT_PAGE.c_str(), head);
    sendMetrics(s->fleet, conn, head);
    if (!head)
        malloc_trim(0); // the snapshot of a large fleet goes back to the system
    return 200;
}

// The last OpenSSL error as text.
static std::string tlsError()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    return text;
}

// Accepts any certificate the client shows (RequestClientCert and
// RequireAnyClientCert look at none).
static int acceptAny(int, X509_STORE_CTX*) { return 1; }

// civetweb's TLS context, set up from the web configuration: the server's
// certificate and key, the lowest protocol version, and what the clients must
// show. 1 when it is ready, -1 (and s->tlsWhy) when not.
static int setUpTls(void* sslCtx, void* userData)
{
    auto* s = static_cast<MetricsServer*>(const_cast<void*>(static_cast<CivetServer*>(userData)->getUserContext()));
    if (s == nullptr)
        return -1;
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    const WebConfig& w = *s->web;
    ERR_clear_error();
    SSL_CTX_clear_options(ctx, SSL_OP_NO_SSL_MASK);
    if (SSL_CTX_set_min_proto_version(ctx, w.minVersion) != 1) {
        s->tlsWhy = "cannot set min_version: " + tlsError();
        return -1;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, w.certFile.c_str()) != 1) {
        s->tlsWhy = "cannot use cert_file " + w.certFile + ": " + tlsError();
        return -1;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, w.keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        s->tlsWhy = "cannot use key_file " + w.keyFile + ": " + tlsError();
        return -1;
    }
    if (!w.clientCaFile.empty()) {
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(w.clientCaFile.c_str());
        if (names == nullptr || SSL_CTX_load_verify_locations(ctx, w.clientCaFile.c_str(), nullptr) != 1) {
            sk_X509_NAME_pop_free(names, X509_NAME_free);
            s->tlsWhy = "cannot use client_ca_file " + w.clientCaFile + ": " + tlsError();
            return -1;
        }
        SSL_CTX_set_client_CA_list(ctx, names);
    }
    switch (w.clientAuth) {
    case WebClientAuth::none: SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr); break;
    case WebClientAuth::request: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, acceptAny); break;
    case WebClientAuth::requireAny:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
        break;
    case WebClientAuth::verifyIfGiven: SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr); break;
    case WebClientAuth::requireAndVerify:
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    // Sessions that are taken up again keep what was checked of the client.
    static const unsigned char sessionContext[] = "vexo-exporter";
    SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    return 1;
}

MetricsServer* metricsServerStart(const Fleet* fleet, const std::string& listen, const WebConfig* web, std::string* why)
{
    auto s = std::make_unique<MetricsServer>();
    s->fleet = fleet;
    s->web = web;
    // civetweb's "s" after the port: TLS on it.
    std::vector<std::string> options = {"listening_ports", web->tls ? listen + "s" : listen};
    options.insert(options.end(), SERVER_OPTIONS.begin(), SERVER_OPTIONS.end());
    CivetCallbacks callbacks;
    if (web->tls) {
        // civetweb reaches OpenSSL at run time through libssl.so.
        if ((mg_init_library(MG_FEATURES_TLS) & MG_FEATURES_TLS) == 0) {
            *why = "cannot load OpenSSL's libssl.so for TLS (Debian's package libssl-dev has it)";
            mg_exit_library();
            return nullptr;
        }
        s->tlsLibrary = true;
        options.insert(options.end(), {"ssl_default_verify_paths", "no"});
        callbacks.init_ssl = setUpTls;
    }
    try {
        s->server = std::make_unique<CivetServer>(options, &callbacks, s.get());
    } catch (const std::exception& e) {
        *why = s->tlsWhy.empty() ? e.what() : s->tlsWhy;
        if (s->tlsLibrary)
            mg_exit_library();
        return nullptr;
    }
    mg_set_request_handler(const_cast<mg_context*>(s->server->getContext()), "/", handleRequest, s.get());
    return s.release();
}

void metricsServerStop(MetricsServer* s)
{
    if (s == nullptr)
        return;
    s->server->close();
    if (s->tlsLibrary)
        mg_exit_library();
    delete s;
}
