// The model manager's log lines name the manager's own type, a subclass's too.
#include <gtest/gtest.h>

#include "Keelward/Hub/Logging.h"
#include "Keelward/Hub/ModelManager.h"
#include "tests/Support/LogCapture.h"

namespace {

using keelward::ModelDownloader;
using keelward::ModelManager;

// Models that are already in a folder.
class FolderModelsLoader : public keelward::ModelLoader {
public:
    // A fixed folder makes every manager skip its download, so the loop below yields exactly two
    // lines per case.
    std::optional<std::string> modelFolder() const override { return "/models"; }
    std::string resolveModels(ModelDownloader&, const keelward::ProgressHandler&) override { return "/models"; }
    void load(const std::string&, bool) override {}
    void unload() override {}
};

class TranscriberModels : public ModelManager {
public:
    using ModelManager::ModelManager;
};

namespace nested {
template <class T>
class TemplatedModels : public ModelManager {
public:
    using ModelManager::ModelManager;
};
}  // namespace nested

// The debug level lets both lines be captured, and it is reset at the end so other tests log
// nothing.
TEST(ModelManagerNames, LogLinesBeginWithTheRunTimeTypesName) {
    testsupport::LogCapture log;
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::debug);
    auto loader = std::make_shared<FolderModelsLoader>();
    auto downloader = std::make_shared<ModelDownloader>(keelward::ModelDownloadConfig{});
    struct Case {
        std::shared_ptr<ModelManager> manager;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::make_shared<ModelManager>(loader, downloader), "ModelManager"},
        {std::make_shared<TranscriberModels>(loader, downloader), "TranscriberModels"},
        {std::make_shared<nested::TemplatedModels<keelward::ModelState>>(loader, downloader),
         "TemplatedModels<keelward::ModelState>"},
    };
    for (const auto& c : cases) {
        log.clear();
        c.manager->downloadModels();
        c.manager->loadModels();
        // Streaming the case's name labels any failing iteration.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"[" + c.name + "] modelFolder is set, skipping download",
                                                            "[" + c.name + "] Models loaded successfully"}))
            << c.name;
    }
    keelward::Logging::updateLogLevel(keelward::Logging::LogLevel::none);
}

}  // namespace
