// Reading a blob out of a weight file does not leave the file's pages in the resident
// set: loading a model holds little more than its converted tensors. Blobs are read from
// the file a run of elements at a time, with the same values as from memory, and a file
// cut short once opened is an error that names it.
#include "Platform/ML/MLProgram/Weights.h"
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"
#include "tests/Support/TempHome.h"

#include <filesystem>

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

// Blobs longer than a run (a quarter of a million elements) and shorter, whole-byte and
// sub-byte, each element as read from the same bytes in memory.
TEST(WeightFileMemory, BlobsReadFromTheFileInRunsMatchTheSameBytesInMemory) {
    testsupport::TempHome home;
    testing::BlobWriter blobs;
    struct Blob {
        DType type;
        std::size_t count;
        std::uint64_t offset = 0;
    };
    std::vector<Blob> cases = {{DType::fp16, 600'001}, {DType::fp32, 262'144}, {DType::int8, 300'007}, {DType::uint4, 1'000'003}, {DType::uint3, 524'297}};
    for (Blob& b : cases) {
        std::vector<float> values(b.count);
        for (std::size_t e = 0; e < b.count; ++e) values[e] = static_cast<float>((e * 7919) % 13) - 6.0f;
        if (b.type == DType::fp16) b.offset = blobs.addHalves(values);
        if (b.type == DType::fp32) b.offset = blobs.addFloats(values);
        if (b.type == DType::int8) {
            std::vector<unsigned char> bytes(b.count);
            for (std::size_t e = 0; e < b.count; ++e) bytes[e] = static_cast<unsigned char>(static_cast<std::int8_t>(values[e]));
            b.offset = blobs.add(blobTypeCode(DType::int8), bytes);
        }
        if (b.type == DType::uint4 || b.type == DType::uint3) {
            const int bits = b.type == DType::uint4 ? 4 : 3;
            std::vector<int> codes(b.count);
            for (std::size_t e = 0; e < b.count; ++e) codes[e] = static_cast<int>((e * 31) % (1u << bits));
            b.offset = blobs.addPacked(blobTypeCode(b.type), bits, codes);
        }
    }
    const auto path = home.path() / "weight.bin";
    blobs.write(path);
    const WeightFile fromFile(path), inMemory("weight.bin", blobs.bytes());
    for (const Blob& b : cases) {
        SCOPED_TRACE(std::string(dtypeName(b.type)) + " × " + std::to_string(b.count));
        const Tensor read = fromFile.read(b.offset, b.type, {b.count}), want = inMemory.read(b.offset, b.type, {b.count});
        ASSERT_EQ(read.count(), b.count);
        for (std::size_t e = 0; e < b.count; ++e) ASSERT_EQ(read.number(e), want.number(e)) << "element " << e;
    }
}

TEST(WeightFileMemory, AFileCutShortOnceOpenedIsAnErrorThatNamesIt) {
    testsupport::TempHome home;
    testing::BlobWriter blobs;
    blobs.addHalves(std::vector<float>(1000, 1.0f));
    const std::uint64_t last = blobs.addHalves(std::vector<float>(100'000, 2.0f));
    const auto path = home.path() / "weight.bin";
    blobs.write(path);
    const WeightFile weights(path);
    std::filesystem::resize_file(path, last + 64 + 1000);
    try {
        (void)weights.read(last, DType::fp16, {100'000});
        ADD_FAILURE() << "read past the file's end";
    } catch (const ProgramError& e) {
        EXPECT_EQ(e.kind(), ProgramError::Kind::weights);
        EXPECT_NE(std::string(e.what()).find("weight.bin ends at offset"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace platform::ml::mlprogram
