// The shell's costs under the offscreen platform:
//   BarRefreshSameSize     one refresh of a shown bar whose size does not change (the
//                          dozen-a-second level update), against
//   BarNewWindow           building, showing and discarding a new bar window;
//   ShellStartup           the program's long-lived objects, the launch steps and one
//                          turn of the loop, against
//   MinimalWidgetsStartup  a window with a button shown and one turn of the loop.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/Input/EventTap.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Voxelle/App/Shell.h"
#include "Voxelle/App/UI/FlowBar.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/TempHome.h"

namespace {

QApplication& app() {
    static int argc = 1;
    static char name[] = "voxelle_app_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *instance;
}

voxelle::FlowBarView recording(float level) {
    voxelle::FlowBarView v;
    v.state = voxelle::DictationState::recording(voxelle::RecordingMode::pushToTalk);
    v.audioLevel = level;
    v.elapsed = 12.3;
    return v;
}

void BarRefreshSameSize(benchmark::State& state) {
    app();
    voxelle::ui::QtFlowBarController bar;
    bar.show(recording(0.1f));
    float level = 0.1f;
    for (auto _ : state) {
        level = level > 0.9f ? 0.1f : level + 0.013f;
        bar.show(recording(level));
        QCoreApplication::sendPostedEvents();
        benchmark::DoNotOptimize(bar.panel());
    }
    bar.hide();
}
BENCHMARK(BarRefreshSameSize);

void BarNewWindow(benchmark::State& state) {
    app();
    for (auto _ : state) {
        voxelle::ui::QtFlowBarController bar;
        bar.show(recording(0.5f));
        QCoreApplication::sendPostedEvents();
        benchmark::DoNotOptimize(bar.panel());
        bar.hide();
    }
}
BENCHMARK(BarNewWindow);

class ReadyEngine final : public voxelle::TranscriptionEngine {
public:
    std::string_view displayName() const override { return "Parakeet"; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override { co_return std::string(); }
    platform::Task<void> warmUp() override { co_return; }
};

class IdleTap final : public platform::EventTap {
public:
    bool start(platform::TapCallback) override { return running_ = true; }
    void stop() override { running_ = false; }
    bool isRunning() const override { return running_; }

private:
    bool running_ = false;
};

void ShellStartup(benchmark::State& state) {
    app();
    testsupport::TempHome home;
    auto capture = std::make_shared<testsupport::SubstituteAudioSource>();
    for (auto _ : state) {
        voxelle::Options options;
        options.capture = capture;
        options.engine = std::make_shared<ReadyEngine>();
        options.eventTap = std::make_unique<IdleTap>();
        voxelle::Shell::Settings settings;
        settings.forcePanelWindow = true;
        settings.watchPortal = false;
        voxelle::Shell shell(std::move(options), platform::makeSystemDesktop(), settings);
        shell.launch();
        QApplication::processEvents();
        benchmark::DoNotOptimize(&shell);
    }
}
BENCHMARK(ShellStartup)->Unit(benchmark::kMillisecond);

void MinimalWidgetsStartup(benchmark::State& state) {
    app();
    for (auto _ : state) {
        QWidget window;
        window.setWindowTitle(QStringLiteral("Minimal"));
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QPushButton(QStringLiteral("Quit"), &window));
        window.show();
        QApplication::processEvents();
        benchmark::DoNotOptimize(&window);
    }
}
BENCHMARK(MinimalWidgetsStartup)->Unit(benchmark::kMillisecond);

}  // namespace
