// The full cleanup pipeline as a dictation runs it: a 200-word transcript, every stage
// on, 100 dictionary entries and 50 snippets read afresh from an SQLite store at each
// run. Target: a median of at most 1 ms. The baseline compiles every dictionary pattern
// at every run instead of once per change of the vocabulary.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Voxelle/Text/CapitalisationStage.h"
#include "Voxelle/Text/CleanupPipelineFactory.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/DictionaryStage.h"
#include "Voxelle/Text/FillerStage.h"
#include "Voxelle/Text/NumberedListStage.h"
#include "Voxelle/Text/SnippetStage.h"
#include "Voxelle/Text/SpellingStage.h"
#include "Voxelle/Text/SpokenPunctuationStage.h"

namespace {

using namespace voxelle;

// Built once, on the first call to fixture(): an SQLite store in a new temporary folder holding
// 100 dictionary entries and 50 snippets, australian spelling in defaults, and a 200-word
// transcript.
struct Fixture {
    std::filesystem::path folder;
    std::shared_ptr<ObjectStore> store;
    platform::MemoryDefaults defaults;
    std::string transcript;

    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "voxelle-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        // Log output goes to memory during the benchmarks.
        platform::setLogSink(std::make_shared<platform::MemoryLogSink>());
        store = ObjectStore::open(folder / "Voxelle" / "Voxelle.store", CleanupStore::logger());
        // Every entry and snippet is dated at a default-constructed WallTime.
        const platform::WallTime now{};
        const char* named[][2] = {{"jay son", "JSON"},      {"kubernetes", "Kubernetes"}, {"git hub", "GitHub"},
                                  {"postgres", "Postgres"}, {"type script", "TypeScript"}, {"ai", "AI"},
                                  {"gpu", "GPU"},           {"mac book", "MacBook"}};
        for (auto& e : named) {
            DictionaryEntry entry(e[0], e[1], now);
            store->insert(entry);
        }
        // Starts at 8 so that the eight named entries plus 92 numbered ones come to 100.
        for (int i = 8; i < 100; ++i) {
            DictionaryEntry entry("project name " + std::to_string(i), "ProjectName" + std::to_string(i), now);
            store->insert(entry);
        }
        for (int i = 0; i < 50; ++i) {
            Snippet snippet("sign off number " + std::to_string(i), "Best regards,\nAlex " + std::to_string(i), now);
            store->insert(snippet);
        }
        defaults.setString("spellingVariant", "australian");

        // The six sentences are cycled in order until 200 words are taken.
        const std::string sentences[] = {
            "um so I think we should move the jay son config into kubernetes comma right question mark",
            "the color of the dashboard looks gray on my mac book full stop",
            "uh we need to organize the git hub issues and prioritize the postgres migration period",
            "can you check whether the gpu favorites are synchronized with the type script build",
            "hmm the neighborhood center analyzed the behavior of the ai model new line",
            "shopping list one eggs two milk three coffee",
        };
        std::ostringstream text;
        int words = 0;
        // Words are counted across sentences and the last sentence is cut off mid-way once 200 is
        // reached; only the first word has no leading space.
        for (int i = 0; words < 200; ++i) {
            std::istringstream in(sentences[i % 6]);
            std::string w;
            while (words < 200 && in >> w) {
                text << (words ? " " : "") << w;
                ++words;
            }
        }
        transcript = text.str();
    }
    // The store is released before its folder is deleted, and a removal error is ignored through
    // ec.
    ~Fixture() {
        store.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

// A function-local static, so both benchmarks share one fixture that is destroyed at process exit.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FullPipeline(benchmark::State& state) {
    auto& f = fixture();
    // The factory is built once, outside the loop; each run calls clean on the same transcript.
    CleanupPipelineFactory factory(f.store, f.defaults);
    for (auto _ : state) benchmark::DoNotOptimize(factory.clean(f.transcript, true));
}
// Ten repetitions, reporting only the aggregates, such as the median the target refers to.
BENCHMARK(BM_FullPipeline)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The baseline builds every stage anew on each run, copying the dictionary entries and snippets
// from the store each time.
void BM_FullPipelineCompilingEveryRun(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        TextCleanupPipeline pipeline;
        pipeline.stages.push_back(std::make_shared<FillerStage>());
        pipeline.stages.push_back(std::make_shared<SpokenPunctuationStage>());
        pipeline.stages.push_back(std::make_shared<NumberedListStage>());
        pipeline.stages.push_back(std::make_shared<SpellingStage>(true, SpellingVariant::australian));
        auto dictionary = std::make_shared<DictionaryStage>();
        for (auto& e : f.store->dictionaryEntries()) dictionary->entries.push_back({e.spoken, e.written});
        pipeline.stages.push_back(dictionary);
        auto snippets = std::make_shared<SnippetStage>();
        for (auto& s : f.store->snippets()) snippets->snippets.push_back({s.cue, s.expansion});
        pipeline.stages.push_back(snippets);
        // The stages run in the order in which they are pushed, from filler removal to
        // capitalisation.
        pipeline.stages.push_back(std::make_shared<CapitalisationStage>(true, true));
        benchmark::DoNotOptimize(pipeline.clean(f.transcript));
    }
}
BENCHMARK(BM_FullPipelineCompilingEveryRun)->Unit(benchmark::kMicrosecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
