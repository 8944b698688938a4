/*
 * Builds hub URLs from a base address and reads proxy endpoints from the environment. A
 * mutex-guarded override of the base takes priority over the two environment variables and the
 * default. Every URL builder except resolveDatasetBase passes its result through checked, which
 * throws ModelRegistryError when libcurl cannot parse it as an absolute URL. parseURL serves both
 * that check and proxy parsing.
 */
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"

#include <cstdlib>
#include <curl/curl.h>
#include <mutex>

#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

// The message gets the fixed prefix, while text_ keeps the bare text. The constructor is private,
// so invalidURL is the only way to build one.
ModelRegistryError::ModelRegistryError(std::string text)
    : std::runtime_error("Invalid URL construction: " + text), text_(std::move(text)) {}

ModelRegistryError ModelRegistryError::invalidURL(std::string text) { return ModelRegistryError(std::move(text)); }

namespace ModelRegistry {

namespace {

// Function-local statics are created on first use; C++ makes that initialisation thread-safe and
// independent of other files' static initialisation order.
std::mutex& customMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::string>& customBase() {
    static std::optional<std::string> v;
    return v;
}

const AppLogger& logger() {
    static const AppLogger l("ModelRegistry");
    return l;
}

struct ParsedURL {
    std::string host;
    std::optional<int> port;
};

// Parses with libcurl's URL parser; nullopt when it is not an absolute URL.
std::optional<ParsedURL> parseURL(std::string_view text) {
    // curl_url returns null when it cannot allocate a handle, and that is treated as unparsable.
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::string s(text);
    std::optional<ParsedURL> out;
    // CURLU_NON_SUPPORT_SCHEME accepts schemes libcurl cannot fetch, so only the shape of the URL
    // is judged. A relative text fails here because no base is set.
    if (curl_url_set(u, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        ParsedURL p;
        char* host = nullptr;
        if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
            p.host = host;
            curl_free(host);
        }
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
            p.port = std::atoi(port);
            curl_free(port);
        }
        out = std::move(p);
    }
    curl_url_cleanup(u);
    return out;
}

std::string checked(std::string text) {
    if (!isValidURL(text)) throw ModelRegistryError::invalidURL(std::move(text));
    return text;
}

std::optional<ProxyEndpoint> parseProxy(const std::string& text, const std::string& type) {
    auto p = parseURL(text);
    if (!p || p->host.empty() || !p->port) {
        logger().warning("Invalid " + type + " proxy URL: " + text);
        return std::nullopt;
    }
    logger().info("Configured " + type + " proxy: " + p->host + ":" + std::to_string(*p->port));
    return ProxyEndpoint{p->host, *p->port};
}

}  // namespace

std::string baseURL() {
    {
        // The lock covers only the override read; the environment is read after it is released.
        std::lock_guard lock(customMutex());
        if (customBase()) return *customBase();
    }
    if (const char* v = std::getenv("REGISTRY_URL")) return v;
    if (const char* v = std::getenv("MODEL_REGISTRY_URL")) return v;
    return std::string(defaultBaseURL);
}

void setBaseURL(std::string url) {
    std::lock_guard lock(customMutex());
    customBase() = std::move(url);
}

void clearBaseURL() {
    std::lock_guard lock(customMutex());
    customBase().reset();
}

bool isValidURL(std::string_view text) { return parseURL(text).has_value(); }

std::string apiModels(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/models/" + std::string(repo) + "/" + std::string(path));
}

std::string apiDatasets(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/api/datasets/" + std::string(repo) + "/" + std::string(path));
}

std::string resolveModel(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string resolveDataset(std::string_view repo, std::string_view path) {
    return checked(baseURL() + "/datasets/" + std::string(repo) + "/resolve/main/" + std::string(path));
}

std::string resolveDatasetBase(std::string_view repo) {
    return baseURL() + "/datasets/" + std::string(repo) + "/resolve/main";
}

std::optional<ProxySettings> configureProxySettings() {
    ProxySettings settings;
    // Each variable is parsed on its own, so an invalid https_proxy still leaves a valid
    // http_proxy in use. Only the lower-case names are read.
    if (const char* v = std::getenv("https_proxy")) settings.https = parseProxy(v, "HTTPS");
    if (const char* v = std::getenv("http_proxy")) settings.http = parseProxy(v, "HTTP");
    if (!settings.https && !settings.http) return std::nullopt;
    return settings;
}

}  // namespace ModelRegistry

}  // namespace sonorin
