// Reading a blob out of a mapped weight file does not leave the file's pages in the
// resident set: loading a model holds the file and its converted tensors side by side
// only one blob at a time.
#include "Platform/ML/MLProgram/Weights.h"
#include "tests/Support/TempHome.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace platform::ml::mlprogram {
namespace {

// Resident kilobytes backed by files (the mapped weight file among them).
long residentFileKilobytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("RssFile:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

TEST(WeightFileMemory, ReadBlobPagesLeaveTheResidentSet) {
    testsupport::TempHome home;
    const std::size_t count = 8u << 20;  // 16 MB of halves
    std::vector<unsigned char> file(128 + 2 * count, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(file.data() + at, &v, 8); };
    put32(0, 1);
    put32(4, 2);
    put32(64, 0xDEADBEEF);
    put32(68, 1);
    put64(72, 2 * count);
    put64(80, 128);
    for (std::size_t e = 0; e < count; ++e) file[128 + 2 * e + 1] = 0x3C;  // 1.0
    const auto path = home.path() / "weight.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    file = {};

    const WeightFile weights(path);
    const long before = residentFileKilobytes();
    ASSERT_GE(before, 0);
    const Tensor t = weights.read(64, DType::fp16, {count});
    const long grown = residentFileKilobytes() - before;
    EXPECT_EQ(t.f()[0], 1.0f);
    EXPECT_EQ(t.f()[count - 1], 1.0f);
    EXPECT_LT(grown, 4 * 1024) << "kilobytes of the file still resident after the read";
}

}  // namespace
}  // namespace platform::ml::mlprogram
