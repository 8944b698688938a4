// The shell's costs under the offscreen platform:
//   BarRefreshSameSize     one refresh of a shown bar whose size does not change (the
//                          dozen-a-second level update), against
//   BarNewWindow           building, showing and discarding a new bar window;
//   ShellStartup           the program's long-lived objects, the launch steps and one
//                          turn of the loop, against
//   MinimalWidgetsStartup  a window with a button shown and one turn of the loop;
//   ProgramStartup         the voxelle program from exec to its loop's first turn (its
//                          "launch: running" log line), with its tray (here the panel
//                          window) and coordinator, against
//   MinimalProgramStartup  a minimal Qt Widgets program from exec to its first turn,
//                          both on a private X server (Xvfb) with its session bus and
//                          accessibility bus, as on a desktop;
//   StartupRatio           the two started in turn (both meet the same load on the
//                          machine), with the medians and their ratio (target: <= 3).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <QApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include "Platform/Input/EventTap.h"
#include "Platform/Desktop/Qt/SystemDesktop.h"
#include "Voxelle/App/Shell.h"
#include "Voxelle/App/UI/FlowBar.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "tests/Support/Desktop/DesktopSession.h"
#include "tests/Support/SubstituteAudioSource.h"
#include "tests/Support/ShellStandIns.h"
#include "tests/Support/TempHome.h"

#include <fcntl.h>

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
        QApplication::processEvents();  // the repaint the refresh asked for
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
        QApplication::processEvents();  // the repaint the refresh asked for
        benchmark::DoNotOptimize(bar.panel());
        bar.hide();
    }
}
BENCHMARK(BarNewWindow);

void ShellStartup(benchmark::State& state) {
    app();
    testsupport::TempHome home;
    auto capture = std::make_shared<testsupport::SubstituteAudioSource>();
    for (auto _ : state) {
        voxelle::Options options;
        options.capture = capture;
        options.engine = std::make_shared<testsupport::ReadyEngine>("");
        options.eventTap = std::make_unique<testsupport::StillTap>();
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

// ---- whole programs

extern "C" char** environ;

// The private desktop's variables (DISPLAY, the session bus) come from the running
// session; the home and its folders are the benchmark's own.
std::vector<std::string> environmentWith(const std::filesystem::path& home) {
    testsupport::DesktopSession::shared();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        if (entry.rfind("HOME=", 0) == 0 || (entry.rfind("XDG_", 0) == 0 && entry.rfind("XDG_RUNTIME_DIR=", 0) != 0) ||
            entry.rfind("QT_QPA_PLATFORM=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_CONFIG_HOME=" + (home / ".config").string());
    env.push_back("XDG_DATA_HOME=" + (home / ".local/share").string());
    env.push_back("XDG_STATE_HOME=" + (home / ".local/state").string());
    env.push_back("QT_QPA_PLATFORM=xcb");
    return env;
}

pid_t spawnProgram(const char* path, const std::vector<std::string>& env, int stdoutFd) {
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(path), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    posix_spawn(&pid, path, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

bool logHas(const std::filesystem::path& file, const std::string& text) {
    std::ifstream in(file);
    std::stringstream all;
    all << in.rdbuf();
    return all.str().find(text) != std::string::npos;
}

// One start of the voxelle program to its loop's first turn, in milliseconds.
double timeProgramStart(const std::vector<std::string>& env, const std::filesystem::path& log) {
    std::filesystem::remove(log);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnProgram(VX_VOXELLE_PROGRAM, env, -1);
    // The log line is written on the loop's first turn.
    while (!logHas(log, "launch: running")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return took.count();
}

// One start of the minimal program to its loop's first turn, in milliseconds.
double timeMinimalStart(const std::vector<std::string>& env) {
    int out[2];
    if (::pipe(out) != 0) return 0;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnProgram(VX_MINIMAL_PROGRAM, env, out[1]);
    ::close(out[1]);
    char buffer[16];
    while (::read(out[0], buffer, sizeof buffer) > 0) break;
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return took.count();
}

void ProgramStartup(benchmark::State& state) {
    testsupport::TempHome home;
    const auto env = environmentWith(home.path());
    const auto log = home.path() / ".local/state/voxelle/logs/log.jsonl";
    for (auto _ : state) state.SetIterationTime(timeProgramStart(env, log) / 1000.0);
}
BENCHMARK(ProgramStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void MinimalProgramStartup(benchmark::State& state) {
    testsupport::TempHome home;
    const auto env = environmentWith(home.path());
    for (auto _ : state) state.SetIterationTime(timeMinimalStart(env) / 1000.0);
}
BENCHMARK(MinimalProgramStartup)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The two programs started in turn, so that both meet the same load on the machine:
// the medians of each and their ratio (the target is at most 3).
void StartupRatio(benchmark::State& state) {
    testsupport::TempHome home;
    const auto env = environmentWith(home.path());
    const auto log = home.path() / ".local/state/voxelle/logs/log.jsonl";
    std::vector<double> program, minimal;
    for (auto _ : state) {
        program.push_back(timeProgramStart(env, log));
        minimal.push_back(timeMinimalStart(env));
    }
    state.counters["program_ms"] = median(program);
    state.counters["minimal_ms"] = median(minimal);
    state.counters["ratio"] = median(program) / median(minimal);
}
BENCHMARK(StartupRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace
