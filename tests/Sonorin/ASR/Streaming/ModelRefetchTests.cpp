// A model folder that an interrupted download left with files missing inside a bundle
// (the bundle's folder is there, so the set looks complete) is fetched again once from
// the hub and then loads; offline, the load error stands and the hub is not asked.
#include <gtest/gtest.h>

#include <functional>

#include "Platform/ML/ModelError.h"
#include "Sonorin/ASR/Streaming/StreamingEouAsrManager.h"
#include "Sonorin/ASR/Streaming/StreamingNemotronAsrManager.h"
#include "Sonorin/ASR/Streaming/UnifiedAsrManagers.h"
#include "Sonorin/Shared/Repo.h"
#include "tests/Support/HubTestSupport.h"
#include "tests/Support/SubstituteEou.h"
#include "tests/Support/SubstituteNemotron.h"
#include "tests/Support/SubstituteUnified.h"

namespace {

using namespace sonorin;
namespace fs = std::filesystem;

class StreamingModelRefetch : public sonorintest::HubTest {
protected:
    // Serves every file below `source` under `prefix` of the repository's hub tree.
    void serveFolder(Repo repo, const fs::path& source) {
        const std::string sub = subPath(repo) ? std::string(*subPath(repo)) + "/" : "";
        std::vector<sonorintest::HubFile> files;
        for (const auto& relative : sonorintest::filesBelow(source))
            files.push_back({sub + relative, testsupport::readFile(source / relative)});
        sonorintest::serveRepository(server, std::string(remotePath(repo)), files);
    }
    bool requested(const std::string& fragment) const {
        for (const auto& path : requestedPaths())
            if (path.find(fragment) != std::string::npos) return true;
        return false;
    }

    testsupport::SubstituteNemotron nemotron{"Refetch"};
    testsupport::SubstituteEou eou{"RefetchEou"};
    testsupport::SubstituteUnified unified{"RefetchU"};
};

TEST_F(StreamingModelRefetch, AFolderMissingFilesIsFetchedAgainOnce) {
    struct Case {
        const char* label;
        Repo repo;
        std::function<void(const fs::path&)> write;
        std::string missing;  // relative to the model folder
        std::function<void(const fs::path&)> load;  // from the models base folder, downloading as needed
    };
    const Case cases[] = {
        {"English Nemotron", Repo::nemotronStreaming1120, [&](const fs::path& f) { nemotron.writeFolder(f, true); },
         "encoder/encoder_int8.mlmodelc/coremldata.bin",
         [](const fs::path& base) {
             StreamingNemotronAsrManager m(std::nullopt, NemotronChunkSize::ms1120);
             m.loadModels(base, std::nullopt, {});
         }},
        {"end of utterance", Repo::parakeetEou160, [&](const fs::path& f) { eou.writeFolder(f); },
         "decoder.mlmodelc/coremldata.bin",
         [](const fs::path& base) {
             StreamingEouAsrManager m({}, StreamingChunkSize::ms160, 1280, false);
             m.loadModels(base, std::nullopt, {});
         }},
        {"unified", Repo::parakeetUnified, [&](const fs::path& f) { unified.writeFolder(f); },
         "parakeet_unified_decoder.mlmodelc/coremldata.bin",
         [](const fs::path& base) {
             StreamingUnifiedAsrManager m;
             m.loadModels(base, std::nullopt, {});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path source = home.path() / "hub" / c.label;
        c.write(source);
        serveFolder(c.repo, source);
        const fs::path base = home.path() / "models";
        const fs::path folder = base / std::string(folderName(c.repo));
        c.write(folder);
        fs::remove(folder / c.missing);

        EXPECT_NO_THROW(c.load(base));
        EXPECT_TRUE(fs::exists(folder / c.missing));
        EXPECT_TRUE(requested(c.missing));

        // Offline the load's own error stands and nothing is fetched.
        fs::remove(folder / c.missing);
        DownloadUtils::setEnforceOffline(true);
        const auto before = requestedPaths().size();
        EXPECT_THROW(c.load(base), platform::ml::ModelError);
        EXPECT_EQ(requestedPaths().size(), before);
        EXPECT_FALSE(fs::exists(folder / c.missing));
        DownloadUtils::setEnforceOffline(false);
        fs::remove_all(base);
    }
}

}  // namespace
