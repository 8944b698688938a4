/*
 * Writes a compiled-model folder whose program holds a while loop that cannot end on its own, and
 * loads it through the platform ML layer. runRunaway then makes one prediction with caller-given
 * options, so tests can see what those options do to a run that would not finish.
 */
#include "tests/Support/RunawayModel.h"

#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;
namespace ml = platform::ml;

std::shared_ptr<ml::Model> loadRunawayModel(const fs::path& root) {
    const fs::path folder = root / "Runaway.mlmodelc";
    fs::create_directories(folder);
    std::ofstream(folder / "coremldata.bin") << "compiled";
    // The loop's condition always returns the constant true, and each pass doubles b (c = b + b).
    std::ofstream(folder / "model.mil")
        << "program(1.3)\n"
           "{\n"
           "    func main<ios18>(tensor<fp32, [2]> x) {\n"
           "        bool yes = const()[name = string(\"yes\"), val = bool(true)];\n"
           "        tensor<fp32, [2]> y = while_loop(loop_vars = (x))[name = string(\"w\")] (tensor<fp32, [2]> a) {\n"
           "        } -> (yes) (tensor<fp32, [2]> b) {\n"
           "            tensor<fp32, [2]> c = add(x = b, y = b)[name = string(\"c\")];\n"
           "        } -> (c);\n"
           "    } -> (y);\n"
           "}\n";
    return ml::Model::load(folder);
}

void runRunaway(const ml::Model& model, const ml::PredictionOptions& options) {
    // A float32 input of shape [2] to match the function's signature. The result is discarded;
    // only how the prediction returns or throws matters.
    const ml::MultiArray x({2}, ml::MultiArrayDataType::float32);
    (void)model.prediction(ml::DictionaryFeatureProvider({{"x", ml::FeatureValue(x)}}), options);
}

}  // namespace testsupport
