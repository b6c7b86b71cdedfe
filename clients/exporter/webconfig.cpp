/*
 * Parses the web configuration YAML with libyaml into a WebConfig, and checks basic-authentication
 * credentials against it. webConfigRead loads the file and takes the folder from its path, then
 * hands the text to webConfigParse. webConfigParse loads one document, walks the top-level mapping
 * and lets a Reader check each section, filling a local WebConfig that is copied to *out only when
 * every key has passed. Every error goes through Reader::fail, which writes *why with the file
 * name and a line counted from one, and returns false. webAuthorized works on a parsed config and
 * runs crypt_r for every named user, whether known or not.
 */
#include "clients/exporter/webconfig.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <crypt.h>
#include <yaml.h>

namespace {

// A parsed document, freed with it.
struct YamlDoc {
    yaml_document_t doc{};
    // Set only when yaml_parser_load succeeded, so the destructor never deletes a document that
    // was never filled, and every return after the load frees it.
    bool loaded = false;
    ~YamlDoc()
    {
        if (loaded)
            yaml_document_delete(&doc);
    }
};

// Holds what every check needs: the loaded document for resolving node ids, the name used in
// messages, the folder for relative file names, and where errors go. It is used const throughout,
// and results go only to the WebConfig passed in.
struct Reader {
    yaml_document_t* doc;
    std::string name;
    std::string folder;
    std::string* why;

    // libyaml marks count lines from zero, hence the +1. Returning false lets callers write return
    // fail(...).
    bool fail(const yaml_node_t* at, const std::string& what) const
    {
        *why = name + " line " + std::to_string(at->start_mark.line + 1) + ": " + what;
        return false;
    }
    static std::string text(const yaml_node_t* n)
    {
        // Built from pointer and length, so an embedded NUL byte does not cut the value short.
        return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
    }
    // The scalar n as text; false when it is not a scalar.
    bool scalar(const yaml_node_t* n, const std::string& key, std::string* out) const
    {
        if (n->type != YAML_SCALAR_NODE)
            return fail(n, key + " needs a single value");
        *out = text(n);
        return true;
    }
    // A file name of the configuration, relative to its folder.
    bool file(const yaml_node_t* n, const std::string& key, std::string* out) const
    {
        if (!scalar(n, key, out))
            return false;
        if (out->empty())
            return fail(n, key + " needs a file name");
        // Only names that do not start with '/' are joined to the folder: with folder /etc/vexo,
        // cert.pem becomes /etc/vexo/cert.pem. With an empty folder the name stays as given.
        if ((*out)[0] != '/' && !folder.empty())
            *out = folder + "/" + *out;
        return true;
    }
    bool tlsConfig(const yaml_node_t* map, WebConfig* c) const
    {
        if (map->type != YAML_MAPPING_NODE)
            return fail(map, "tls_server_config needs keys and values");
        std::string value;
        bool haveAuth = false;
        // Keys are taken in file order, and a repeated key overwrites the earlier value. A key
        // that is not a scalar gets an empty name, which reaches the unknown-key error.
        for (auto* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; p++) {
            const yaml_node_t* k = yaml_document_get_node(doc, p->key);
            const yaml_node_t* v = yaml_document_get_node(doc, p->value);
            const std::string key = k->type == YAML_SCALAR_NODE ? text(k) : "";
            if (key == "cert_file") {
                if (!file(v, key, &c->certFile))
                    return false;
            } else if (key == "key_file") {
                if (!file(v, key, &c->keyFile))
                    return false;
            } else if (key == "client_ca_file") {
                if (!file(v, key, &c->clientCaFile))
                    return false;
            } else if (key == "client_auth_type") {
                if (!scalar(v, key, &value))
                    return false;
                static const struct {
                    const char* name;
                    WebClientAuth auth;
                } kinds[] = {{"NoClientCert", WebClientAuth::none},
                             {"RequestClientCert", WebClientAuth::request},
                             {"RequireAnyClientCert", WebClientAuth::requireAny},
                             {"VerifyClientCertIfGiven", WebClientAuth::verifyIfGiven},
                             {"RequireAndVerifyClientCert", WebClientAuth::requireAndVerify}};
                bool known = false;
                // Names are matched exactly, case included; an unknown name leaves known false.
                for (const auto& kind : kinds)
                    if (value == kind.name) {
                        c->clientAuth = kind.auth;
                        known = true;
                    }
                if (!known)
                    return fail(v, "client_auth_type '" + value +
                                       "' is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                       "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
                haveAuth = true;
            } else if (key == "min_version") {
                if (!scalar(v, key, &value))
                    return false;
                static const char* const versions[] = {"TLS10", "TLS11", "TLS12", "TLS13"};
                int found = 0;
                // The index maps to the protocol number: TLS12 is i = 2, giving 0x0303. found
                // stays 0 only when no name matched, since every match is at least 0x0301.
                for (int i = 0; i < 4; i++)
                    if (value == versions[i])
                        found = 0x0301 + i;
                if (found == 0)
                    return fail(v, "min_version '" + value + "' is none of TLS10, TLS11, TLS12, TLS13");
                c->minVersion = found;
            } else {
                return fail(k, "tls_server_config: '" + key + "' is not known here");
            }
        }
        // These checks run only after the whole mapping, so the order of the keys in the file does
        // not matter.
        if (c->certFile.empty())
            return fail(map, "tls_server_config needs cert_file");
        if (c->keyFile.empty())
            return fail(map, "tls_server_config needs key_file");
        const bool verifies =
            c->clientAuth == WebClientAuth::verifyIfGiven || c->clientAuth == WebClientAuth::requireAndVerify;
        // The verifying modes need a CA to check against. A CA given without a client_auth_type
        // would be left under the none default, so both cases are refused.
        if (verifies && c->clientCaFile.empty())
            return fail(map, "client_auth_type needs client_ca_file to check the certificates against");
        if (!c->clientCaFile.empty() && !haveAuth)
            return fail(map, "client_ca_file needs a client_auth_type");
        return true;
    }
    bool users(const yaml_node_t* map, WebConfig* c) const
    {
        if (map->type != YAML_MAPPING_NODE)
            return fail(map, "basic_auth_users needs a user name and hash a line");
        for (auto* p = map->data.mapping.pairs.start; p < map->data.mapping.pairs.top; p++) {
            const yaml_node_t* k = yaml_document_get_node(doc, p->key);
            const yaml_node_t* v = yaml_document_get_node(doc, p->value);
            WebUser u;
            if (!scalar(k, "a user name", &u.name) || !scalar(v, "the hash of " + u.name, &u.hash))
                return false;
            // Only the length and the $2a$, $2b$ or $2y$ prefix are checked here.
            const bool bcrypt = u.hash.size() == 60 && (u.hash.starts_with("$2a$") || u.hash.starts_with("$2b$") ||
                                                        u.hash.starts_with("$2y$"));
            if (!bcrypt)
                return fail(v, "the password of '" + u.name + "' needs a bcrypt hash ($2b$, 60 characters)");
            // Each new user is compared with those already taken, so a name given twice fails at
            // its second occurrence.
            if (std::any_of(c->users.begin(), c->users.end(), [&u](const WebUser& o) { return o.name == u.name; }))
                return fail(k, "the user '" + u.name + "' is there twice");
            c->users.push_back(u);
        }
        return true;
    }
};

} // namespace

bool webConfigParse(const std::string& text, const std::string& name, const std::string& folder, WebConfig* out,
                    std::string* why)
{
    yaml_parser_t parser;
    if (yaml_parser_initialize(&parser) == 0) {
        *why = name + ": out of memory";
        return false;
    }
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    YamlDoc d;
    d.loaded = yaml_parser_load(&parser, &d.doc) != 0;
    // On a failed load, problem_mark points at where libyaml stopped; a missing problem text falls
    // back to "not YAML".
    if (!d.loaded) {
        *why = name + " line " + std::to_string(parser.problem_mark.line + 1) + ": " +
               (parser.problem != nullptr ? parser.problem : "not YAML");
        yaml_parser_delete(&parser);
        return false;
    }
    // The parser is not needed once the document is loaded; the document lives on in d until the
    // function returns.
    yaml_parser_delete(&parser);
    WebConfig c;
    const Reader r{&d.doc, name, folder, why};
    const yaml_node_t* root = yaml_document_get_root_node(&d.doc);
    // An empty document has no root node, and the default WebConfig means plain HTTP with no
    // users.
    if (root == nullptr) { // an empty file: plain HTTP, no users
        *out = c;
        return true;
    }
    if (root->type != YAML_MAPPING_NODE)
        return r.fail(root, "needs tls_server_config or basic_auth_users");
    for (auto* p = root->data.mapping.pairs.start; p < root->data.mapping.pairs.top; p++) {
        const yaml_node_t* k = yaml_document_get_node(&d.doc, p->key);
        const yaml_node_t* v = yaml_document_get_node(&d.doc, p->value);
        const std::string key = k->type == YAML_SCALAR_NODE ? Reader::text(k) : "";
        if (key == "tls_server_config") {
            if (!r.tlsConfig(v, &c))
                return false;
            // Set only after the section has passed every check, so a failed section never leaves
            // tls true.
            c.tls = true;
        } else if (key == "basic_auth_users") {
            if (!r.users(v, &c))
                return false;
        } else {
            return r.fail(k, "'" + key + "' is not known here (tls_server_config and basic_auth_users are)");
        }
    }
    *out = c;
    return true;
}

bool webConfigRead(const std::string& path, WebConfig* out, std::string* why)
{
    std::ifstream in(path);
    if (!in) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : slash == 0 ? "/" : path.substr(0, slash);
    return webConfigParse(text.str(), path, folder, out, why);
}

bool webAuthorized(const WebConfig& config, const char* user, const char* password)
{
    // With no users, every request passes, with or without credentials.
    if (config.users.empty())
        return true;
    if (user == nullptr || password == nullptr)
        return false;
    const auto it =
        std::find_if(config.users.begin(), config.users.end(), [user](const WebUser& u) { return u.name == user; });
    const WebUser* found = it == config.users.end() ? nullptr : &*it;
    // An unknown user costs the same hashing as a known one.
    const std::string& hash = found != nullptr ? found->hash : config.users[0].hash;
    auto data = std::make_unique<crypt_data>();
    // crypt_r takes the salt and cost from the stored hash, so got is a full hash string to
    // compare with it. A crypt_data of its own for each call keeps concurrent checks from sharing
    // state.
    const char* got = crypt_r(password, hash.c_str(), data.get());
    // The unknown-user check comes only after the hashing, so a missing user and a wrong password
    // both reach false after the same work.
    if (found == nullptr || got == nullptr || strlen(got) != hash.size())
        return false;
    unsigned char differ = 0; // every byte looked at, however early they differ
    for (size_t i = 0; i < hash.size(); i++)
        differ |= static_cast<unsigned char>(got[i] ^ hash[i]);
    return differ == 0;
}
