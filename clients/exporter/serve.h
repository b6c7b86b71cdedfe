// The HTTP side of the exporter: /metrics served by libmicrohttpd from a
// fleet, streamed family by family with chunked transfer encoding,
// gzip-compressed when the client asks. GET and HEAD of /metrics and / only:
// 404 for any other path, 405 for any other method. Over TLS (GnuTLS) and
// behind basic authentication when the web configuration asks for them.
#pragma once

#include <string>

#include "clients/exporter/fleet.h"
#include "clients/exporter/webconfig.h"

// The exporter's name, at the head of its messages and of its root page.
constexpr char EXPORTER_NAME[] = "vexo-exporter";

struct MetricsServer;

// Serves /metrics of fleet on listen ("ADDR:PORT") from a few threads that
// each wait on many connections, so that slow clients hold no thread, with a
// short time-out and a limit of connections for each client address; over TLS
// and asking for a password as web says (it must stay until the server has
// stopped). nullptr (and *why) when the address, a certificate or a key
// cannot be used.
MetricsServer* metricsServerStart(const Fleet* fleet, const std::string& listen, const WebConfig* web,
                                  std::string* why);

// Stops serving; waits for scrapes in progress.
void metricsServerStop(MetricsServer* s);
