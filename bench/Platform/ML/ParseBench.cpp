// Reading a program's text: "model.mil" as converters write it (a const op for every
// parameter, long names, a name attribute on every op, values given in place), from a
// few blocks to an encoder of two dozen, and a text of long lists of names. Reports the
// text's bytes read per second, and what the syntax holds for each byte of text.
#include "Platform/ML/MLProgram/Syntax.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

namespace {

using namespace platform::ml::mlprogram;

// One attention projection of a converted encoder block per `layers`, in the converter's
// spelling.
std::string convertedProgram(std::size_t layers) {
    std::string b;
    for (std::size_t l = 0; l < layers; ++l) {
        const std::string L = std::to_string(l), v = "var_" + std::to_string(100 + l * 10);
        const std::string weight = "encoder_blocks_" + L + "_attn_query_weight_to_fp16", bias = "encoder_blocks_" + L + "_attn_query_bias_to_fp16";
        const std::string blob = "BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(";
        b += "            string " + v + "_pad_type_0 = const()[name = string(\"" + v + "_pad_type_0\"), val = string(\"valid\")];\n";
        b += "            tensor<int32, [2]> " + v + "_strides_0 = const()[name = string(\"" + v + "_strides_0\"), val = tensor<int32, [2]>([1, 1])];\n";
        b += "            tensor<int32, [4]> " + v + "_pad_0 = const()[name = string(\"" + v + "_pad_0\"), val = tensor<int32, [4]>([0, 0, 0, 0])];\n";
        b += "            int32 " + v + "_groups_0 = const()[name = string(\"" + v + "_groups_0\"), val = int32(1)];\n";
        b += "            tensor<fp16, [1280, 1280, 1, 1]> " + weight + " = const()[name = string(\"" + weight +
             "\"), val = tensor<fp16, [1280, 1280, 1, 1]>(" + blob + std::to_string(64 + l * 3276928) + ")))];\n";
        b += "            tensor<fp16, [1280]> " + bias + " = const()[name = string(\"" + bias + "\"), val = tensor<fp16, [1280]>(" + blob +
             std::to_string(3276864 + l * 3276928) + ")))];\n";
        b += "            tensor<fp16, [1, 1280, 1, 1500]> query_" + L + "_cast_fp16 = conv(bias = " + bias +
             ", dilations = tensor<int32, [2]>([1, 1]), groups = " + v + "_groups_0, pad = " + v + "_pad_0, pad_type = " + v +
             "_pad_type_0, strides = " + v + "_strides_0, weight = " + weight + ", x = x)[name = string(\"query_" + L + "_cast_fp16\")];\n";
        b += "            tensor<fp16, [1, 1280, 1, 1500]> " + v + "_cast_fp16 = add(x = query_" + L + "_cast_fp16, y = x)[name = string(\"" +
             v + "_cast_fp16\")];\n";
        b += "            tensor<fp16, [1, 1500, 1280]> " + v + "_t = transpose(perm = tensor<int32, [4]>([0, 3, 1, 2]), x = " + v +
             "_cast_fp16)[name = string(\"" + v + "_t\")];\n";
    }
    return "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremltools-version\", \"7.2\"}})]\n{\n"
           "    func main<ios16>(tensor<fp16, [1, 1280, 1, 1500]> x) {\n" +
           b + "        } -> (x);\n}\n";
}

std::string namesProgram(std::size_t names) {
    std::string list;
    for (std::size_t i = 0; i < names; ++i) list += i ? ", x" : "x";
    return "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n        tensor<fp32, [?]> y = concat(axis = int32(0), values = (" + list +
           "))[name = string(\"y\")];\n    } -> (y);\n}\n";
}

// The bytes the heap holds, mapped blocks included.
std::size_t heapBytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

void parse(benchmark::State& state, const std::string& text) {
    std::size_t held = 0;
    for (auto _ : state) {
        const std::size_t before = heapBytes();
        ProgramText program = parseProgram(text);
        held = heapBytes() - before;
        benchmark::DoNotOptimize(program);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["held_per_byte"] = static_cast<double>(held) / static_cast<double>(text.size());
}

void BM_ParseConverted(benchmark::State& state) { parse(state, convertedProgram(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ParseConverted)->Arg(24)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseNames(benchmark::State& state) { parse(state, namesProgram(static_cast<std::size_t>(state.range(0)))); }
BENCHMARK(BM_ParseNames)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
