/*
 * Tests pin how ModelRegistry picks its base URL, builds model and dataset URLs from it, rejects
 * texts that do not form URLs, and reads proxies from environment variables for a DownloadUtils
 * HTTP session. The fixture clears any base URL and the four environment variables before each
 * test, and clears the base URL afterwards. This keeps the host environment and earlier tests from
 * changing the results.
 */
#include "Sonorin/Shared/ModelRegistry.h"
#include "Sonorin/Shared/ModelRegistryInternal.h"

#include <gtest/gtest.h>

#include "Sonorin/Shared/DownloadUtils.h"
#include "tests/Sonorin/Shared/SharedTestSupport.h"
#include "tests/Support/HttpServer.h"
#include "tests/Support/TempHome.h"

namespace {

using namespace sonorin;
namespace MR = sonorin::ModelRegistry;

class ModelRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        MR::clearBaseURL();
        for (const char* v : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "https_proxy", "http_proxy"}) home.setEnv(v, std::nullopt);
    }
    void TearDown() override { MR::clearBaseURL(); }
    testsupport::TempHome home;
};

// Precedence, from lowest to highest, is the default hub, then MODEL_REGISTRY_URL, then
// REGISTRY_URL, then a value given to setBaseURL.
TEST_F(ModelRegistryTest, BaseUrlChain) {
    EXPECT_EQ(MR::baseURL(), "https://huggingface.co");
    home.setEnv("MODEL_REGISTRY_URL", "http://second.example");
    EXPECT_EQ(MR::baseURL(), "http://second.example");
    home.setEnv("REGISTRY_URL", "http://first.example");
    EXPECT_EQ(MR::baseURL(), "http://first.example");
    home.setEnv("REGISTRY_URL", "");  // set, even empty, counts
    EXPECT_EQ(MR::baseURL(), "");
    MR::setBaseURL("http://custom.example");
    EXPECT_EQ(MR::baseURL(), "http://custom.example");
}

TEST_F(ModelRegistryTest, UrlShapes) {
    EXPECT_EQ(MR::resolveModel("Tarnwick/parakeet-tdt-0.6b-v3-coreml", "Encoder.mlmodelc/coremldata.bin"),
              "https://huggingface.co/Tarnwick/parakeet-tdt-0.6b-v3-coreml/resolve/main/Encoder.mlmodelc/coremldata.bin");
    EXPECT_EQ(MR::apiModels("Tarnwick/ls-eend-coreml", "tree/main/optimized/ami"),
              "https://huggingface.co/api/models/Tarnwick/ls-eend-coreml/tree/main/optimized/ami");
    EXPECT_EQ(MR::apiDatasets("o/d", "tree/main"), "https://huggingface.co/api/datasets/o/d/tree/main");
    EXPECT_EQ(MR::resolveDataset("o/d", "a.txt"), "https://huggingface.co/datasets/o/d/resolve/main/a.txt");
    EXPECT_EQ(MR::resolveDatasetBase("o/d"), "https://huggingface.co/datasets/o/d/resolve/main");
    MR::setBaseURL("http://127.0.0.1:9/");
    // The base is joined with a slash and its own trailing slash is not trimmed, which gives the
    // doubled //.
    EXPECT_EQ(MR::resolveModel("o/r", "f"), "http://127.0.0.1:9//o/r/resolve/main/f");
}

// The error keeps the full constructed text. resolveDatasetBase raises nothing with the same base,
// while a space in a file path makes resolveModel throw.
TEST_F(ModelRegistryTest, TextsThatAreNotUrlsAreRefused) {
    MR::setBaseURL("not a url");
    try {
        MR::apiModels("o/r", "tree/main");
        FAIL() << "no error";
    } catch (const ModelRegistryError& e) {
        EXPECT_STREQ(e.what(), "Invalid URL construction: not a url/api/models/o/r/tree/main");
        EXPECT_EQ(e.text(), "not a url/api/models/o/r/tree/main");
    }
    EXPECT_NO_THROW(MR::resolveDatasetBase("o/r"));
    EXPECT_THROW(MR::resolveModel("o/r", "a b"), ModelRegistryError);
}

// Each proxy URL needs an explicit port. A URL without one is logged at error level and gives
// nullopt.
TEST_F(ModelRegistryTest, ProxiesFromTheLowerCaseVariables) {
    auto log = sonorintest::freshLog();
    EXPECT_EQ(MR::configureProxySettings(), std::nullopt);

    home.setEnv("https_proxy", "http://proxy.example:8080");
    auto https = MR::configureProxySettings();
    ASSERT_TRUE(https);
    EXPECT_EQ(https->https, (ProxyEndpoint{"proxy.example", 8080}));
    EXPECT_FALSE(https->http);
    EXPECT_EQ(log->messages("ModelRegistry").back(), "Configured HTTPS proxy: proxy.example:8080");

    // Setting http_proxy as well gives both endpoints, and the HTTPS one is kept.
    home.setEnv("http_proxy", "http://plain.example:3128");
    auto both = MR::configureProxySettings();
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->https);
    EXPECT_EQ(both->http, (ProxyEndpoint{"plain.example", 3128}));

    home.setEnv("http_proxy", std::nullopt);
    home.setEnv("https_proxy", "http://proxy.example");
    EXPECT_EQ(MR::configureProxySettings(), std::nullopt);
    EXPECT_EQ(log->messages("ModelRegistry").back(), "Invalid HTTPS proxy URL: http://proxy.example");
    EXPECT_EQ(log->entries().back().level, platform::LogLevel::error);
}

// The test server acts as the proxy. The request to an .invalid host still succeeds only because
// the session sends it through the proxy, which records it as proxied.
TEST_F(ModelRegistryTest, TheDownloadSessionRoutesRequestsThroughTheConfiguredProxy) {
    testsupport::HttpServer proxy;
    home.setEnv("http_proxy", proxy.baseUrl());
    proxy.respond("/files/a.txt", testsupport::ServedResponse::text("via proxy"));
    platform::HttpSession session(DownloadUtils::sessionOptions(MR::configureProxySettings()));
    platform::HttpRequest request;
    request.url = "http://models.invalid/files/a.txt";
    platform::HttpResponse r = session.send(request);
    EXPECT_EQ(r.body, "via proxy");
    ASSERT_EQ(proxy.requestCount(), 1u);
    EXPECT_TRUE(proxy.requests()[0].viaProxy);
}

}  // namespace
