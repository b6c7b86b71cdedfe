// The exporter's web configuration file, in the format of the Prometheus
// exporters' --web.config.file: tls_server_config (cert_file, key_file,
// client_auth_type, client_ca_file, min_version) and basic_auth_users (a
// bcrypt hash for each user name). Relative file names are taken from the
// folder of the configuration file.
#pragma once

#include <string>
#include <vector>

// What a client must show of a certificate, named as in the file.
enum class WebClientAuth {
    none,            // NoClientCert
    request,         // RequestClientCert: asked for, not checked
    requireAny,      // RequireAnyClientCert: one must come, not checked
    verifyIfGiven,   // VerifyClientCertIfGiven: checked against client_ca_file when one comes
    requireAndVerify // RequireAndVerifyClientCert: one must come, signed under client_ca_file
};

struct WebUser {
    std::string name;
    std::string hash; // bcrypt: $2a$, $2b$ or $2y$
};

struct WebConfig {
    bool tls = false; // a tls_server_config was given
    std::string certFile;
    std::string keyFile;
    std::string clientCaFile; // empty when none
    WebClientAuth clientAuth = WebClientAuth::none;
    int minVersion = 0x0303;    // the TLS protocol version: 0x0301 (TLS 1.0) to 0x0304 (TLS 1.3)
    std::vector<WebUser> users; // basic authentication is asked for when there are any
};

// Reads the configuration at path; false (and *why, naming the file and the
// line) when it cannot be used.
bool webConfigRead(const std::string& path, WebConfig* out, std::string* why);

// The same from text; name stands for the file in *why, and relative file
// names are taken from folder.
bool webConfigParse(const std::string& text, const std::string& name, const std::string& folder, WebConfig* out,
                    std::string* why);

// True when user (nullptr when the request named none) is a user of config
// and password is theirs, or config has no users. The password is checked by
// crypt_r against the bcrypt hash.
bool webAuthorized(const WebConfig& config, const char* user, const char* password);
