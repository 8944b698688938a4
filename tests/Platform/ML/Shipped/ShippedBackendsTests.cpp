// The model layer as the program links it, without the test stand-ins: only the backends
// the platform ships are known (the ML Program one), so a folder naming a substitute model
// is a folder nothing can run.
#include "Platform/ML/Model.h"
#include "Platform/ML/ModelBackend.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace platform::ml {
namespace {

namespace fs = std::filesystem;

TEST(ShippedModelBackends, NoSubstituteBackendRunsASubstituteFolder) {
    EXPECT_EQ(ModelBackendRegistry::shared().names(), std::vector<std::string>{"mlprogram"});

    const fs::path root = fs::path(::testing::TempDir()) / ("shipped-backends-" + std::to_string(::getpid()));
    const fs::path folder = root / "Encoder.mlmodelc";
    fs::create_directories(folder);
    std::ofstream(folder / "coremldata.bin") << "substitute: Encoder\n";
    try {
        Model::load(folder);
        ADD_FAILURE() << "loaded " << folder;
    } catch (const ModelError& e) {
        EXPECT_EQ(e.kind(), ModelError::Kind::noBackend);
        EXPECT_EQ(std::string(e.what()), "No model backend can run: " + folder.string());
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace platform::ml
