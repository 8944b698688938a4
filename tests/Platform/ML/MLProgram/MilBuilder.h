#pragma once
// Programs shaped like converted models, written statement by statement: constants go to
// the weight file (or inline when small), every op result gets a fresh variable, and the
// finished text and weights become a compiled model folder. The reference helpers beside
// it compute what the programs should give, in float with the half rounding of each op.
#include "tests/Platform/ML/MLProgram/ProgramFixtures.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform::ml::mlprogram::testing {

class MilBuilder {
public:
    // A constant from the weight file, of `type` (fp16 or fp32).
    std::string weight(const Shape& shape, const std::vector<float>& values, DType type = DType::fp16);
    // A constant written in the text.
    std::string constant(const std::string& typeText, const std::string& literal);
    // "TYPE vN = CALL[name = ...];" and the new variable's name.
    std::string op(const std::string& resultType, const std::string& call);
    // Several results ("split", "lstm"): one name per type, or the given names.
    std::vector<std::string> ops(const std::vector<std::string>& resultTypes, const std::string& call,
                                 const std::vector<std::string>& names = {});
    // A result with a name of its own (a function output).
    std::string named(const std::string& name, const std::string& resultType, const std::string& call);
    // A statement without results (write_state).
    void statement(const std::string& call);

    // The whole program: one function `main` of `opset` with `params` ("tensor<...> x, ...")
    // and optional function attributes, returning `outputs`.
    std::string text(const std::string& params, const std::vector<std::string>& outputs, const std::string& opset = "ios18",
                     const std::string& attributes = "") const;
    // Writes `name`.mlmodelc under `root`.
    std::filesystem::path write(const std::filesystem::path& root, const std::string& name, const std::string& params,
                                const std::vector<std::string>& outputs, const std::string& opset = "ios18",
                                const std::string& attributes = "", const std::string& metadataJson = "") const;

private:
    BlobWriter blobs_;
    std::string body_;
    int next_ = 0;
    bool anyBlob_ = false;
};

// Literal spellings: "tensor<int32, [n]>([...])", "bool(true)", "fp16(0x...)", "string(\"...\")".
std::string intsLiteral(const std::vector<int>& values);
std::string boolsLiteral(const std::vector<bool>& values);
std::string flag(bool value);
std::string half(float value);
std::string single(float value);
std::string str(const std::string& value);
// "tensor<fp16, [1, ?, 16]>" from a dims text.
std::string tt(const std::string& dtype, const std::string& dims);

// Reference arithmetic.
float h(float v);                            // the nearest half
std::vector<float> h(std::vector<float> v);  // every element
// Values of `n` halves in [-2, 2)·scale, rounded to halves.
std::vector<float> params(std::size_t n, unsigned seed, float scale);
// y[r][o] = Σ x[r][k]·w[o][k] + b[o] for `rows` rows (w is [out, in]).
std::vector<float> linearRef(const std::vector<float>& x, std::size_t rows, const std::vector<float>& w, std::size_t in,
                             std::size_t out, const std::vector<float>* bias = nullptr);
// Layer norm of each row of `cols` values.
std::vector<float> layerNormRef(const std::vector<float>& x, std::size_t cols, const std::vector<float>& gamma,
                                const std::vector<float>& beta, float eps);
void softmaxRows(std::vector<float>& x, std::size_t cols);
float sigmoidRef(float v);
float siluRef(float v);

// Largest |a − b| / (atol + rtol·|b|); at most 1 means "within tolerance".
double worstError(const std::vector<float>& got, const std::vector<float>& want, double atol, double rtol);

}  // namespace platform::ml::mlprogram::testing
