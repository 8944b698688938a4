// SentencePiece encoding of 1 MB of English against the SPM library on the same model
// (the ids are checked equal first), and SSML processing of documents of 10 kB and 100 kB
// and of hostile openers of 100 kB and 1 MB: the larger of each pair should cost about ten
// times the smaller. Jieba HMM segmentation of 1 MB of Hanzi runs against python3-jieba's
// own HMM cut on the same tables, timed in the same run (the speed-up is a counter).
//
// the SPM library runs in a process of its own (tests/Support/SpmReference),
// timed there: it cannot share this one, which links the system's protobuf runtime
// through the model runtime.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Sonorin/TTS/Frontend/MandarinJiebaHmm.h"
#include "Sonorin/TTS/Frontend/SSMLProcessor.h"
#include "Sonorin/TTS/Frontend/SpmTokenizer.h"
#include "tests/Support/SpmReference/SpmReference.h"

namespace {

std::string modelBytes() {
    std::ifstream in(VX_SPM_MODEL, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// About 1 MB of English in lines of ten words, from the words the model was trained on.
const std::vector<std::string>& lines() {
    static const std::vector<std::string> result = [] {
        const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "speech", "synthesis",
                               "turns", "written", "text", "into", "sound", "a", "tokenizer", "splits", "words",
                               "pieces", "morning", "evening", "weather", "report", "river", "mountain", "garden"};
        std::mt19937 rng(7);
        std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
        std::vector<std::string> out;
        std::size_t total = 0;
        while (total < (1u << 20)) {
            std::string line;
            for (int i = 0; i < 10; ++i) {
                if (i) line += ' ';
                line += words[pick(rng)];
            }
            total += line.size();
            out.push_back(std::move(line));
        }
        return out;
    }();
    return result;
}

std::int64_t totalBytes() {
    std::int64_t n = 0;
    for (const auto& l : lines()) n += static_cast<std::int64_t>(l.size());
    return n;
}

// Whether the tokenizer gives the SPM library's ids for every line; an error for the
// benchmark otherwise.
bool sameIds(benchmark::State& state, const sonorin::SentencePieceTokenizer& ours) {
    std::vector<std::vector<int>> theirs;
    try {
        theirs = testsupport::spmReferenceIds(VX_SPM_MODEL, lines());
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    for (std::size_t i = 0; i < lines().size(); ++i) {
        if (ours.encode(lines()[i]) != theirs[i]) {
            state.SkipWithError(("ids differ from the SPM library's for: " + lines()[i]).c_str());
            return false;
        }
    }
    return true;
}

void BM_SentencePiece_Ours(benchmark::State& state) {
    const sonorin::SentencePieceTokenizer tokenizer(modelBytes());
    if (!sameIds(state, tokenizer)) return;
    for (auto _ : state) {
        for (const auto& l : lines()) benchmark::DoNotOptimize(tokenizer.encode(l));
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_SentencePiece_Ours)->Unit(benchmark::kMillisecond);

// Each iteration encodes every line once in the SPM library's process, which times it.
void BM_SentencePiece_Libsentencepiece(benchmark::State& state) {
    for (auto _ : state) {
        try {
            state.SetIterationTime(testsupport::spmReferenceSeconds(VX_SPM_MODEL, lines()));
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_SentencePiece_Libsentencepiece)->UseManualTime()->Unit(benchmark::kMillisecond);

std::string document(int elements) {
    std::string doc;
    for (int i = 0; i < elements; ++i) {
        switch (i % 3) {
            case 0: doc += "Say <phoneme alphabet=\"ipa\" ph=\"t \xc9\x99 m\">tomato</phoneme> now, "; break;
            case 1: doc += "the <sub alias=\"World Health Organization\">WHO</sub> said "; break;
            default: doc += "on <say-as interpret-as=\"date\">01/15/2024</say-as> at "; break;
        }
    }
    return doc;
}

void BM_SSML_Document(benchmark::State& state) {
    const std::string doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sonorin::SSMLProcessor::process(doc));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
    state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_SSML_Document)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_SSML_HostileOpeners(benchmark::State& state) {
    std::string doc;
    while (doc.size() < static_cast<std::size_t>(state.range(0))) doc += "<phoneme ";
    for (auto _ : state) benchmark::DoNotOptimize(sonorin::SSMLProcessor::process(doc));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_SSML_HostileOpeners)->Arg(100 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// About 1 MB of Hanzi in runs of 4 to 24 characters drawn from the tables' characters.
const std::vector<std::string>& hanziRuns() {
    static const std::vector<std::string> result = [] {
        const auto tables = sonorin::MandarinJiebaHmmTables::load(VX_JIEBA_TABLES);
        std::vector<std::string> chars;
        for (const auto& [c, row] : tables.emit) chars.push_back(c);
        std::sort(chars.begin(), chars.end());
        std::mt19937 rng(11);
        std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
        std::uniform_int_distribution<int> length(4, 24);
        std::vector<std::string> out;
        std::size_t total = 0;
        while (total < (1u << 20)) {
            std::string run;
            for (int i = length(rng); i > 0; --i) run += chars[pick(rng)];
            total += run.size();
            out.push_back(std::move(run));
        }
        return out;
    }();
    return result;
}

// python3-jieba's seconds for the same runs, measured once; 0 when it failed.
double pythonSeconds() {
    static const double seconds = [] {
        const std::string path = "/tmp/vx-jieba-bench-" + std::to_string(::getpid()) + ".txt";
        {
            std::ofstream out(path, std::ios::binary);
            for (std::size_t i = 0; i < hanziRuns().size(); ++i) out << (i ? "\n" : "") << hanziRuns()[i];
        }
        const std::string command = std::string("/usr/bin/python3 ") + VX_JIEBA_SCRIPT + " " + VX_JIEBA_TABLES + " " + path;
        double s = 0;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            if (std::fscanf(p, "%lf", &s) != 1) s = 0;
            if (::pclose(p) != 0) s = 0;
        }
        std::remove(path.c_str());
        return s;
    }();
    return seconds;
}

void BM_JiebaHmm_Segment(benchmark::State& state) {
    const sonorin::MandarinJiebaHmm hmm(sonorin::MandarinJiebaHmmTables::load(VX_JIEBA_TABLES));
    const double python = pythonSeconds();
    if (!(python > 0)) {
        state.SkipWithError("python3-jieba's HMM cut did not run (" VX_JIEBA_SCRIPT ")");
        return;
    }
    std::size_t words = 0;
    double ours = 0;
    std::int64_t rounds = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        for (const auto& run : hanziRuns()) words += hmm.segment(run).size();
        ours += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        ++rounds;
    }
    benchmark::DoNotOptimize(words);
    state.counters["python_s"] = python;
    state.counters["speedup_vs_python"] = python > 0 && ours > 0 ? python / (ours / static_cast<double>(rounds)) : 0;
}
BENCHMARK(BM_JiebaHmm_Segment)->Unit(benchmark::kMillisecond);

}  // namespace
