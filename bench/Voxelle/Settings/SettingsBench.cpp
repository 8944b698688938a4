// The settings pages on the offscreen platform:
// - one control change on the General page (the model's rebuild and the widgets'
//   update) against making the page's widgets afresh;
// - one entry added to a Dictionary page of 5,000 (store write, change delivery, model
//   and list update) against building every row again.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Executor.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Text/CleanupStore.h"

using namespace voxelle;

namespace {

// The static initializer runs once per process, so every benchmark shares one QApplication; argc
// and argv are static because QApplication keeps references to them, and the platform variable
// must be set before construction.
void ensureApplication() {
    static std::unique_ptr<QApplication> app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "voxelle_settings_bench";
        static char* argv[] = {name, nullptr};
        auto a = std::make_unique<QApplication>(argc, argv);
        // The settings pages take their colours and fonts from the app theme through these
        // callbacks.
        settingsui::setSettingsLook({[](ColourToken t) { return ui::tokenColor(t); }, [] { return ui::labelFont(); },
                                     [] { return ui::headlineFont(); }, [] { return ui::displayFont(); }});
        return a;
    }();
}

// Memory-backed defaults, a manual clock, a test queue and an in-memory store; services() hands
// out pointers into this object, so an Env must outlive every page built from it.
struct Env {
    platform::MemoryDefaults defaults;
    platform::ManualClock clock;
    platform::TestMainQueue queue;
    std::shared_ptr<ObjectStore> store = ObjectStore::inMemory();

    SettingsServices services() {
        SettingsServices s;
        s.defaults = &defaults;
        s.clock = &clock;
        s.mainQueue = &queue;
        s.store = store;
        // No engine kind has models on disk, and the region is fixed.
        s.modelsOnDisk = [](TranscriptionEngineKind) { return false; };
        s.localeRegion = [] { return std::string("AU"); };
        return s;
    }
};

void BM_GeneralControlChange(benchmark::State& state) {
    ensureApplication();
    Env env;
    settingsui::GeneralSettingsView page(env.services());
    page.resize(720, 1000);
    bool on = false;
    for (auto _ : state) {
        // Flips the recording-cues setting through the page's model on each iteration.
        page.model().setRecordingCues(on = !on);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_GeneralControlChange);

// The baseline writes the same setting to defaults and then builds and sizes a whole new page; the
// old page's destruction at the end of each iteration is timed too.
void BM_GeneralPageRecreated(benchmark::State& state) {
    ensureApplication();
    Env env;
    bool on = false;
    for (auto _ : state) {
        env.defaults.setBool("sounds.recordingCues", on = !on);
        auto page = std::make_unique<settingsui::GeneralSettingsView>(env.services());
        page->resize(720, 1000);
        benchmark::DoNotOptimize(page.get());
    }
}
BENCHMARK(BM_GeneralPageRecreated);

constexpr int kEntries = 5000;

// Inserts 5,000 entries, "spoken i" → "written i", all dated at the manual clock's current time.
void fill(Env& env) {
    for (int i = 0; i < kEntries; ++i) {
        DictionaryEntry e("spoken " + std::to_string(i), "written " + std::to_string(i), env.clock.wallNow());
        env.store->insert(e);
    }
}

// Only the addition and its delivery are timed; the untimed removal of the last entry in the
// model's list brings the page back to 5,000 rows, and a different row count afterwards fails the
// run.
void BM_DictionaryAddOneOf5000(benchmark::State& state) {
    ensureApplication();
    Env env;
    fill(env);
    settingsui::DictionarySettingsView page(env.services());
    int n = 0;
    for (auto _ : state) {
        page.model().setSpoken("added " + std::to_string(n++));
        page.model().setWritten("Added");
        page.model().save();
        env.queue.drain();
        state.PauseTiming();
        page.model().remove(*page.model().entries().back().id);
        env.queue.drain();
        state.ResumeTiming();
    }
    if (page.rowCount() != static_cast<std::size_t>(kEntries)) state.SkipWithError("rows out of step");
}
BENCHMARK(BM_DictionaryAddOneOf5000)->Unit(benchmark::kMillisecond);

// Builds a page from the 5,000 stored entries on each iteration; its destruction is paused out of
// the timing.
void BM_DictionaryEveryRowRebuilt5000(benchmark::State& state) {
    ensureApplication();
    Env env;
    fill(env);
    for (auto _ : state) {
        auto page = std::make_unique<settingsui::DictionarySettingsView>(env.services());
        benchmark::DoNotOptimize(page->rowCount());
        state.PauseTiming();
        page.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DictionaryEveryRowRebuilt5000)->Unit(benchmark::kMillisecond);

}  // namespace
