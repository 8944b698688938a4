// The PLDA projection over a hand-written compiled ML Program (one 256 → 128 matrix
// product, weights inline), run by the model runtime and checked against numpy's product.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "Platform/ML/Model.h"
#include "Sonorin/Diarization/Offline/PLDATransform.h"
#include "tests/Support/TempHome.h"

namespace sonorin {
namespace {

namespace fs = std::filesystem;

// Gives deterministic weights from -0.75 to 0.75 in steps of 1/8, all exactly representable as
// floats. For example, weight(0, 0) = (0 − 6)/8 = −0.75.
float weight(int i, int j) { return static_cast<float>(((31 * i + 17 * j) % 13) - 6) / 8.0f; }
// Gives embedding elements from -1.25 to 1.25 in quarter steps. For example, element(1, 2) = (11 %
// 11 − 5)/4 = −1.25.
float element(int r, int i) { return static_cast<float>(((5 * r + 3 * i) % 11) - 5) / 4.0f; }

std::string hex(float v) {
    char buffer[32];
    // "%a" prints the exact binary value in hexadecimal, so the inline weights in the program text
    // lose no precision.
    std::snprintf(buffer, sizeof buffer, "%a", static_cast<double>(v));
    return buffer;
}

std::string program() {
    std::string values;
    // Reserves about ten characters for each of the 256 × 128 comma-separated values.
    values.reserve(256 * 128 * 10);
    for (int i = 0; i < 256; ++i)
        for (int j = 0; j < 128; ++j) values += (values.empty() ? "" : ", ") + hex(weight(i, j));
    // The program multiplies an embeddings tensor of shape [?, 256] by the constant 256 × 128
    // matrix w to produce rho of shape [?, 128].
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [?, 256]> embeddings) {\n"
           "            tensor<fp32, [256, 128]> w = const()[name = string(\"w\"), val = tensor<fp32, [256, 128]>([" +
           values +
           "])];\n"
           "            tensor<fp32, [?, 128]> rho = matmul(x = embeddings, y = w, transpose_x = bool(false), "
           "transpose_y = bool(false))[name = string(\"rho\")];\n"
           "        } -> (rho);\n}\n";
}

TEST(PldaProgram, ProjectionMatchesNumpysProduct) {
    testsupport::TempHome home;
    const fs::path folder = home.path() / "PldaRho.mlmodelc";
    fs::create_directories(folder);
    std::ofstream(folder / "model.mil") << program();
    std::ofstream(folder / "coremldata.bin") << "compiled";
    PLDATransform transform(platform::ml::Model::load(folder), std::vector<double>(128, 1.0));

    // Builds three embeddings of 256 elements, so one call runs a batch of more than one row.
    std::vector<std::vector<float>> embeddings(3, std::vector<float>(256));
    for (int r = 0; r < 3; ++r)
        for (int i = 0; i < 256; ++i) embeddings[static_cast<std::size_t>(r)][static_cast<std::size_t>(i)] = element(r, i);
    const auto rho = transform.transform(embeddings);

    // The reference file holds one line per embedding, each with 128 whitespace-separated values.
    // Every output is checked against its value within 1e-4.
    std::ifstream in(fs::path(VX_OFFLINE_FIXTURES) / "plda_program.txt");
    ASSERT_TRUE(in) << "plda_program.txt";
    ASSERT_EQ(rho.size(), 3u);
    std::string line;
    for (std::size_t r = 0; r < 3; ++r) {
        ASSERT_TRUE(std::getline(in, line));
        std::istringstream values(line);
        ASSERT_EQ(rho[r].size(), 128u);
        for (std::size_t j = 0; j < 128; ++j) {
            double expected = 0;
            values >> expected;
            EXPECT_NEAR(rho[r][j], expected, 1e-4) << r << "," << j;
        }
    }
}

}  // namespace
}  // namespace sonorin
