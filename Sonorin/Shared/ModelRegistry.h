#pragma once
// The toolkit's hub addresses: the base URL (set at run time, else "REGISTRY_URL",
// else "MODEL_REGISTRY_URL", else the public hub), the URL shapes built on it, and the
// download session's proxies from "https_proxy" and "http_proxy".
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sonorin {

class ModelRegistryError : public std::runtime_error {
public:
    enum class Kind { invalidURL };
    // "Invalid URL construction: " + the text.
    static ModelRegistryError invalidURL(std::string text);
    Kind kind() const { return Kind::invalidURL; }
    const std::string& text() const { return text_; }

private:
    explicit ModelRegistryError(std::string text);
    std::string text_;
};

// One proxy: host and explicit port.
struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// The proxies of the download session, per scheme of the request.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    bool operator==(const ProxySettings&) const = default;
};

namespace ModelRegistry {

inline constexpr std::string_view defaultBaseURL = "https://huggingface.co";

// Resolved afresh on every read; a set value wins over the environment.
std::string baseURL();
void setBaseURL(std::string url);

// {base}/api/models/{repo}/{path}
std::string apiModels(std::string_view repo, std::string_view path);
// {base}/api/datasets/{repo}/{path}
std::string apiDatasets(std::string_view repo, std::string_view path);
// {base}/{repo}/resolve/main/{path}
std::string resolveModel(std::string_view repo, std::string_view path);
// {base}/datasets/{repo}/resolve/main/{path}
std::string resolveDataset(std::string_view repo, std::string_view path);
// {base}/datasets/{repo}/resolve/main, never checked.
std::string resolveDatasetBase(std::string_view repo);

// The proxies named by "https_proxy" and "http_proxy" (each a URL with a host and an
// explicit port); nullopt when neither gives one.
std::optional<ProxySettings> configureProxySettings();

// True when the text parses as an absolute URL.
bool isValidURL(std::string_view text);

}  // namespace ModelRegistry

}  // namespace sonorin
