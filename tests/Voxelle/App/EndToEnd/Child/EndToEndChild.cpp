// The real program as the end-to-end tests run it: runApplication() with the test's
// replacements in its Options, and a line protocol the test drives it through.
//
//   voxelle_end_to_end_child <keys> <commands> [--no-posting]
//
// <keys>: a named pipe of raw input_event records, read by the program's own evdev tap
// as one keyboard. <commands>: a named pipe of lines:
//   "advance <ms> <id>"  moves the manual clock on, on the main thread; answers
//                        "advanced <id>" once the work it made due has run there.
//   "play <ms> <id>"     plays that much of a tone into the running capture stream;
//                        answers "played <id>" once the recorder has taken it.
//   "report 0 <id>"      runs "Report a Problem…" as the panel does (the program's own
//                        path, its message included), on the main thread; answers
//                        "reported <id>" once it has handed the report on (what a
//                        mail program's end leads to comes later).
//   "open <n> <id>"      opens window n ("main" 0, "onboarding" 1, "audio-debug" 2) as
//                        the panel does; answers "opened <id>" once it was asked for.
// Everything the program logs is written to standard output as "log <category>:
// <message>"; the engine writes "engine: transcribed" for each transcription.
// --no-posting: key posting opens no source (events may not be posted).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Input/EvdevTap.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Log/Log.h"
#include "Platform/Testing/MemoryDefaults.h"
#include "Voxelle/App/Application.h"
#include "Voxelle/Core/TranscriptionEngine.h"
#include "Voxelle/Setup/UI/ReportMessage.h"
#include "tests/Support/SubstituteAudioSource.h"

namespace {

// One write per line, so that lines from several threads never interleave.
void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
}

class StdoutLog final : public platform::LogSink {
public:
    void write(const platform::LogEntry& entry) override { say("log " + entry.category + ": " + entry.message); }
    std::vector<platform::LogEntry> read(const std::string&, platform::LogLevel, std::size_t) const override {
        return {};
    }
};

class ScriptedEngine final : public voxelle::TranscriptionEngine {
public:
    explicit ScriptedEngine(std::string answer) : answer_(std::move(answer)) {}
    std::string_view displayName() const override { return "Parakeet"; }
    platform::Task<bool> isReady() override { co_return true; }
    platform::Task<void> prepare(Progress) override { co_return; }
    platform::Task<std::string> transcribe(std::vector<float>) override {
        say("engine: transcribed");
        co_return answer_;
    }
    platform::Task<void> warmUp() override { co_return; }

private:
    std::string answer_;
};

class NoPosting final : public platform::EventPoster {
public:
    std::shared_ptr<platform::EventSource> createSource(std::int64_t) override { return nullptr; }
    std::uint64_t hardwareModifierFlags() override { return 0; }
};

std::vector<float> tone(int milliseconds) {
    std::vector<float> samples(static_cast<std::size_t>(milliseconds) * 16);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

constexpr const char* kWindows[] = {"main", "onboarding", "audio-debug"};

// What opens the program's windows, once it has launched (main thread only).
std::function<void(const std::string&)>& windowOpener() {
    static std::function<void(const std::string&)> open;
    return open;
}

// Reads command lines until `stop` is signalled.
void serveCommands(int commands, int stop, platform::ManualClock& clock, testsupport::SubstituteAudioSource& audio,
                   const platform::Defaults& defaults) {
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{commands, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        char buffer[256];
        const ssize_t n = ::read(commands, buffer, sizeof buffer);
        if (n <= 0) continue;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            char verb[16] = {};
            long amount = 0, id = 0;
            if (std::sscanf(line.c_str(), "%15s %ld %ld", verb, &amount, &id) != 3) {
                say("unknown command: " + line);
                continue;
            }
            if (std::string_view(verb) == "advance") {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&clock, amount, id] {
                        clock.advance(std::chrono::milliseconds(amount));
                        // Queued behind whatever the advance posted to the main thread.
                        QMetaObject::invokeMethod(
                            QCoreApplication::instance(), [id] { say("advanced " + std::to_string(id)); },
                            Qt::QueuedConnection);
                    },
                    Qt::QueuedConnection);
            } else if (std::string_view(verb) == "report") {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [&defaults, id] {
                        voxelle::setupui::reportProblem(defaults);
                        say("reported " + std::to_string(id));
                    },
                    Qt::QueuedConnection);
            } else if (std::string_view(verb) == "open" && amount >= 0 && amount < 3) {
                QMetaObject::invokeMethod(
                    QCoreApplication::instance(),
                    [amount, id] {
                        if (windowOpener()) windowOpener()(kWindows[amount]);
                        say("opened " + std::to_string(id));
                    },
                    Qt::QueuedConnection);
            } else if (std::string_view(verb) == "play") {
                audio.play(tone(static_cast<int>(amount)));
                say(audio.waitUntilDelivered() ? "played " + std::to_string(id) : "not played " + std::to_string(id));
            } else {
                say("unknown command: " + line);
            }
        }
    }
}

}  // namespace

// Qt's accessibility bridge keeps a copy of each key event until the accessibility
// registry answers whether a listener took it; a program told to quit right after the
// test's keys can end with that copy still queued. The copy is Qt's (Qt is built without
// frame pointers, so its allocation's stack ends in the library).
extern "C" const char* __lsan_default_suppressions() { return "leak:libQt6Gui.so\n"; }

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <keys> <commands> [--no-posting]\n", argv[0]);
        return 2;
    }
    const bool posting = !(argc > 3 && std::string_view(argv[3]) == "--no-posting");
    const char* answer = std::getenv("VX_E2E_ANSWER");

    platform::setLogSink(std::make_shared<StdoutLog>());
    // Set up already: no setup window takes the focus from the test's field.
    auto defaults = std::make_shared<platform::MemoryDefaults>();
    defaults->setBool("onboardingComplete", true);
    platform::Defaults::setShared(defaults);

    // Opened for reading and writing, so that neither open waits for the test's end and
    // neither pipe ever reads as closed.
    const int keys = ::open(argv[1], O_RDWR | O_CLOEXEC);
    const int commands = ::open(argv[2], O_RDWR | O_CLOEXEC);
    const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int stop = ::eventfd(0, EFD_CLOEXEC);
    if (keys < 0 || commands < 0 || discard < 0 || stop < 0) {
        std::perror("end-to-end child");
        return 2;
    }

    platform::ManualClock clock;
    auto audio = std::make_shared<testsupport::SubstituteAudioSource>(platform::AudioFormat{16000, 1});
    platform::EvdevTap::Options tapOptions;
    tapOptions.useDevices = false;
    auto tap = std::make_unique<platform::EvdevTap>(tapOptions);
    tap->addSource(keys, discard, "end-to-end keyboard");

    voxelle::Options options;
    options.clock = &clock;
    options.engine = std::make_shared<ScriptedEngine>(answer ? answer : "hello");
    options.capture = audio;
    options.eventTap = std::move(tap);
    if (!posting) options.poster = std::make_shared<NoPosting>();
    options.launched = [](std::function<void(const std::string&)> open) { windowOpener() = std::move(open); };

    std::thread server(serveCommands, commands, stop, std::ref(clock), std::ref(*audio), std::cref(*defaults));
    char* qtArgv[] = {argv[0], nullptr};
    const int status = voxelle::runApplication(1, qtArgv, std::move(options));
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop, &one, sizeof one);
    server.join();
    ::close(commands);
    ::close(stop);
    return status;
}
