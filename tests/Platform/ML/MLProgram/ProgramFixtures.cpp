/*
 * Builds test material on disk and in memory for the interpreter's tests. TempFolder gives each
 * object its own directory under the system temp folder. BlobWriter gathers weight blobs, each a
 * 64-byte record followed by its data, and bytes() or write() prepends a 64-byte file header.
 * writeModel lays out a ".mlmodelc" folder from program text and optional weights. program() wraps
 * a body in one function, which runProgram loads from a TempFolder and runs once. sequence() and
 * numbers() give repeatable pseudo-random inputs.
 */
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include "Platform/ML/Float16/Float16.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace platform::ml::mlprogram::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // The process id plus a per-process counter keep names distinct across objects and concurrent
    // test processes. remove_all clears anything left under the same name by an earlier process.
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("mlprogram-tests-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    fs::remove_all(path_);
    fs::create_directories(path_);
}

TempFolder::~TempFolder() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

namespace {
template <class T>
void put(std::vector<unsigned char>& out, std::size_t at, T v) {
    // Grows the buffer with zero bytes as needed and copies `v` in host byte order.
    if (out.size() < at + sizeof v) out.resize(at + sizeof v, 0);
    std::memcpy(out.data() + at, &v, sizeof v);
}
}  // namespace

std::uint64_t BlobWriter::add(std::uint32_t typeCode, const std::vector<unsigned char>& data, std::uint64_t paddingBits) {
    // The file header is 64 bytes, so aligning the body to 64 also aligns the file offset. A body
    // of 80 bytes grows to 128.
    body_.resize((body_.size() + 63) / 64 * 64, 0);
    // This is the record's offset in the whole file, which is why the header's 64 bytes are added.
    const std::uint64_t record = 64 + body_.size();
    std::vector<unsigned char> header(64, 0);
    put<std::uint32_t>(header, 0, 0xDEADBEEFu);
    put<std::uint32_t>(header, 4, typeCode);
    put<std::uint64_t>(header, 8, data.size());
    // The data begins right after its 64-byte record. The first blob's record is at 64 and its
    // data at 128.
    put<std::uint64_t>(header, 16, record + 64);
    // For packed data, this counts the unused high bits of the last byte.
    put<std::uint64_t>(header, 24, paddingBits);
    body_.insert(body_.end(), header.begin(), header.end());
    body_.insert(body_.end(), data.begin(), data.end());
    ++count_;
    return record;
}

std::uint64_t BlobWriter::addHalves(const std::vector<float>& values) {
    std::vector<unsigned char> data;
    for (std::size_t i = 0; i < values.size(); ++i) put<std::uint16_t>(data, 2 * i, Float16(values[i]).bits);
    return add(1, data);
}

std::uint64_t BlobWriter::addFloats(const std::vector<float>& values) {
    std::vector<unsigned char> data;
    for (std::size_t i = 0; i < values.size(); ++i) put<float>(data, 4 * i, values[i]);
    return add(2, data);
}

std::uint64_t BlobWriter::addPacked(std::uint32_t typeCode, int bits, const std::vector<int>& values) {
    const std::size_t totalBits = values.size() * static_cast<std::size_t>(bits);
    std::vector<unsigned char> data((totalBits + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Values are masked to their low `bits` bits, so negative values keep only their
        // two's-complement low bits.
        const unsigned v = static_cast<unsigned>(values[i]) & ((1u << bits) - 1u);
        for (int b = 0; b < bits; ++b)
            if (v & (1u << b)) {
                const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                // Bits are packed from bit 0 of byte 0 upward. With bits 4 and values {1, 15, 3},
                // byte 0 is 0xF1 and byte 1 is 0x03, leaving 16 − 12 = 4 padding bits.
                data[bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
            }
    }
    return add(typeCode, data, data.size() * 8 - totalBits);
}

std::vector<unsigned char> BlobWriter::bytes() const {
    std::vector<unsigned char> out(64 + body_.size(), 0);
    put<std::uint32_t>(out, 0, count_);
    put<std::uint32_t>(out, 4, 2);
    // Guarded because memcpy from an empty vector's data() is not allowed, even for zero bytes.
    if (!body_.empty()) std::memcpy(out.data() + 64, body_.data(), body_.size());
    return out;
}

void BlobWriter::write(const fs::path& file) const {
    // Creates the "weights" directory that writeModel's path names.
    fs::create_directories(file.parent_path());
    const auto b = bytes();
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

fs::path writeModel(const fs::path& root, const std::string& name, const std::string& text, const BlobWriter* weights,
                    const std::string& metadataJson) {
    const fs::path folder = root / (name + ".mlmodelc");
    fs::create_directories(folder);
    std::ofstream(folder / "model.mil") << text;
    // A fixed placeholder text stands in for the file's contents.
    std::ofstream(folder / "coremldata.bin") << "compiled";
    if (weights) weights->write(folder / "weights" / "weight.bin");
    if (!metadataJson.empty()) std::ofstream(folder / "metadata.json") << metadataJson;
    return folder;
}

std::string program(const std::string& params, const std::string& body, const std::string& outputs, const std::string& opset) {
    return "program(1.3)\n{\n    func main<" + opset + ">(" + params + ") {\n" + body + "\n    } -> (" + outputs + ");\n}\n";
}

Tensor floats(Shape shape, const std::vector<float>& values, DType type) {
    Tensor t = Tensor::make(type, std::move(shape));
    std::copy(values.begin(), values.end(), t.f());
    return t;
}

Tensor ints(Shape shape, const std::vector<std::int32_t>& values, DType type) {
    Tensor t = Tensor::make(type, std::move(shape));
    std::copy(values.begin(), values.end(), t.i());
    return t;
}

std::vector<float> valuesOf(const Tensor& t) { return std::vector<float>(t.f(), t.f() + t.count()); }
std::vector<std::int32_t> intsOf(const Tensor& t) { return std::vector<std::int32_t>(t.i(), t.i() + t.count()); }

std::vector<float> sequence(std::size_t n, unsigned seed, bool halves) {
    std::vector<float> out(n);
    // The seed is spread by a multiplicative hash, and the loop then steps a linear congruential
    // generator.
    std::uint32_t s = seed * 2654435761u + 12345u;
    for (auto& v : out) {
        s = s * 1664525u + 1013904223u;
        // The 16 bits taken from s >> 8, divided by 16384, lie in [0, 4). Subtracting 2 gives [-2,
        // 2) in steps of 1/16384.
        v = static_cast<float>((s >> 8) & 0xFFFF) / 16384.0f - 2.0f;
        if (halves) v = Float16(v).toFloat();
    }
    return out;
}

std::string dims(const Shape& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

std::string typeText(DType t, const Shape& s) { return "tensor<" + std::string(dtypeName(t)) + ", " + dims(s) + ">"; }

TensorMap runProgram(const std::string& params, const std::string& body, const std::string& outputs,
                     const TensorMap& inputs, const std::string& opset) {
    TempFolder root;
    return Program::fromText(program(params, body, outputs, opset), root.path())->run(inputs);
}

std::size_t broadcastIndex(std::size_t k, const Shape& out, const Shape& shape) {
    std::size_t index = 0, stride = 1;
    // Peels coordinates from the last dimension of `out`. `shape` is aligned to the trailing
    // dimensions: leading dimensions it lacks are skipped and extent-1 dimensions contribute 0.
    // With out [2, 3], shape [3] and k = 4, the coordinates are (1, 1), and the result is index 1.
    for (std::size_t d = out.size(); d-- > 0;) {
        const std::size_t coordinate = k % out[d];
        k /= out[d];
        const std::ptrdiff_t sd = static_cast<std::ptrdiff_t>(d) - static_cast<std::ptrdiff_t>(out.size() - shape.size());
        if (sd < 0) continue;
        const std::size_t extent = shape[static_cast<std::size_t>(sd)];
        index += (extent == 1 ? 0 : coordinate) * stride;
        stride *= extent;
    }
    return index;
}

Tensor numbers(DType t, const Shape& shape, unsigned seed, bool nonZero) {
    const std::size_t n = elementCount(shape);
    if (t == DType::int32 || t == DType::boolean) {
        std::vector<std::int32_t> v(n);
        const auto s = sequence(n, seed);
        for (std::size_t i = 0; i < n; ++i) {
            // Integers are round(s × 3), which lies in −6 to 6. Booleans are 1 where the sequence
            // value is positive.
            v[i] = t == DType::boolean ? (s[i] > 0) : static_cast<std::int32_t>(std::lround(s[i] * 3));
            if (nonZero && v[i] == 0) v[i] = 3;
        }
        return ints(shape, v, t);
    }
    auto v = sequence(n, seed, t == DType::fp16);
    // With `nonZero`, floats within 0.25 of zero become 0.5, so dividing by them stays well away
    // from zero.
    if (nonZero)
        for (auto& x : v)
            if (std::fabs(x) < 0.25f) x = 0.5f;
    return floats(shape, v, t);
}

}  // namespace platform::ml::mlprogram::testing
