// The real program end to end: runApplication() in a child process on the private desktop
// (Xvfb, a session bus, AT-SPI), with a scripted engine, the substitute audio source and
// its evdev tap reading a named pipe the test types Alt+Space into, on a manual clock the
// test moves on. The field is another application's (a zenity dialog); the user's own
// copy sits on the clipboard in three types, owned by this process; notices go to a
// notification service this process registers.
//
// Nothing waits for a fixed time: every step waits for something to happen, bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Accessibility/Atspi/AtspiAccessibility.h"
#include "Platform/Desktop/Clipboard.h"
#include "Platform/Desktop/Qt/QtClipboard.h"
#include "Platform/Input/EventPoster.h"
#include "Platform/Input/Posting/XTestEventPoster.h"
#include "tests/Support/Desktop/Qt/DesktopQtSupport.h"
#include "tests/Support/TempHome.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using platform::AXElementRef;
using platform::AXError;
using platform::AXValue;
using testsupport::ChildProcess;
using testsupport::DesktopSession;
using testsupport::pumpUntil;
namespace fs = std::filesystem;

DesktopSession& session() { return DesktopSession::shared(); }

const std::string plainText(platform::Clipboard::plainTextType);

// What the engine answers, and what the program makes of it.
constexpr const char* kAnswer = "voilà, a naïve café";
constexpr const char* kDictated = "Voilà, a naïve café";

// The user's own copy: text, its rich form and an image, in one item.
std::vector<std::pair<std::string, std::string>> userCopy() {
    std::string png(70000, '\0');
    for (std::size_t i = 0; i < png.size(); ++i) png[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return {{plainText, "the user's own copy"}, {"text/html", "<i>the user's own copy</i>"}, {"image/png", png}};
}

// What another program reads from the clipboard under `target`; nullopt when it cannot.
std::optional<std::string> readClipboard(const std::string& target) {
    auto xclip = session().start({"xclip", "-selection", "clipboard", "-o", "-t", target});
    if (testsupport::pumpUntilExit(*xclip) != std::optional<int>(0)) return std::nullopt;
    return xclip->standardOutput();
}

std::string foreignPaste(const std::string& target) {
    const auto read = readClipboard(target);
    EXPECT_TRUE(read) << "nothing on the clipboard under " << target;
    return read.value_or("");
}

// The shown top-level windows of the private desktop, bottom to top, and the one with the
// keyboard focus (the session runs no window manager: the program's windows are the
// root's own children).
struct Stacking {
    std::vector<std::pair<unsigned long, std::string>> windows;
    unsigned long focus = 0;

    // Where `window` is, from the bottom; -1 when it is not shown.
    int at(unsigned long window) const {
        for (std::size_t i = 0; i < windows.size(); ++i)
            if (windows[i].first == window) return static_cast<int>(i);
        return -1;
    }
    unsigned long top() const { return windows.empty() ? 0 : windows.back().first; }
    std::string text() const {
        std::string out;
        for (const auto& [id, title] : windows) out += std::to_string(id) + " \"" + title + "\"\n";
        return out + "focus " + std::to_string(focus);
    }
};

Stacking stacking() {
    Stacking out;
    Display* d = XOpenDisplay(session().display().c_str());
    if (!d) return out;
    Window root = 0, parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
        const Atom netName = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            std::string title;
            if (XGetWindowProperty(d, kids[i], netName, 0, 256, False, utf8, &type, &format, &count, &after, &data) ==
                    Success &&
                data) {
                title.assign(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
            if (!title.empty()) out.windows.emplace_back(kids[i], title);
        }
        if (kids) XFree(kids);
    }
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    out.focus = focus;
    XCloseDisplay(d);
    return out;
}

bool userCopyIsBack() { return readClipboard(plainText) == std::optional<std::string>("the user's own copy"); }

std::optional<std::string> stringOf(const AXElementRef& e, const std::string& attribute) {
    AXValue v;
    if (!e || e->copyAttributeValue(attribute, v) != AXError::success) return std::nullopt;
    if (const auto* s = v.asString()) return *s;
    return std::nullopt;
}

// The program, running as a child the test drives.
class RunningProgram {
public:
    RunningProgram(const fs::path& folder, bool posting, std::map<std::string, std::string> env = {}) {
        const fs::path keys = folder / "keys", commands = folder / "commands";
        if (::mkfifo(keys.c_str(), 0600) != 0 || ::mkfifo(commands.c_str(), 0600) != 0)
            throw std::runtime_error("cannot make the pipes");
        // Read and write: the opens never wait for the other end.
        keys_ = ::open(keys.c_str(), O_RDWR | O_CLOEXEC);
        commands_ = ::open(commands.c_str(), O_RDWR | O_CLOEXEC);
        std::vector<std::string> argv{VX_END_TO_END_CHILD, keys.string(), commands.string()};
        if (!posting) argv.push_back("--no-posting");
        env["QT_QPA_PLATFORM"] = "xcb";
        env["VX_E2E_ANSWER"] = kAnswer;
        process_ = session().start(argv, env);
    }
    ~RunningProgram() {
        end();
        ::close(keys_);
        ::close(commands_);
    }

    // SIGTERM ends the program's loop and the program; its exit status (nullopt when it
    // did not end).
    std::optional<int> end() {
        if (process_->running()) ::kill(process_->pid(), SIGTERM);
        // The clipboard may be ours: keep answering while it ends.
        return testsupport::pumpUntilExit(*process_);
    }

    ChildProcess& process() { return *process_; }
    const std::string& output() { return process_->standardOutput(); }
    bool said(const std::string& line) { return output().find(line + "\n") != std::string::npos; }
    bool logged(const std::string& text) { return output().find("log " + text) != std::string::npos; }
    // Waits (with this process's event loop running) until the program says `line`.
    bool waitToSay(const std::string& line, std::chrono::milliseconds timeout = 20s) {
        return pumpUntil([&] { return said(line) || !process_->running(); }, timeout) && said(line);
    }
    bool waitToLog(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return pumpUntil([&] { return logged(text) || !process_->running(); }, timeout) && logged(text);
    }

    // Moves the program's clock on and waits until the work that fell due has run.
    bool advance(std::chrono::milliseconds by) { return command("advance", by.count(), "advanced"); }
    // Runs "Report a Problem…" and waits until the report was handed on.
    bool report() { return command("report", 0, "reported"); }
    // Asks for a window as the panel does: 0 "main", 1 "onboarding", 2 "audio-debug".
    bool open(int window) { return command("open", window, "opened"); }
    // Plays a tone into the recording and waits until the recorder has taken it.
    bool play(std::chrono::milliseconds length) { return command("play", length.count(), "played"); }
    // Moves the clock on in steps of 50 ms until `done` holds, letting real work (the
    // engine, other processes) catch up between steps.
    bool settle(const std::function<bool()>& done, int steps = 200) {
        for (int i = 0; i < steps; ++i) {
            if (pumpUntil(done, 5ms)) return true;
            if (!advance(50ms)) return false;
        }
        return done();
    }

    // The dictation shortcut on the program's keyboard.
    void pressShortcut() { keys({{KEY_LEFTALT, 1}, {KEY_SPACE, 1}}); }
    void releaseShortcut() { keys({{KEY_SPACE, 0}, {KEY_LEFTALT, 0}}); }

    // One held dictation: Alt+Space down, a second of speech, released; returns once the
    // program has logged `placed` (where the transcript went).
    void dictate(const std::string& placed) {
        pressShortcut();
        ASSERT_TRUE(settle([&] { return logged("AudioRecorder: recording started"); })) << messages();
        ASSERT_TRUE(play(1000ms));
        ASSERT_TRUE(advance(1000ms));  // held, not tapped
        releaseShortcut();
        ASSERT_TRUE(settle([&] { return logged(placed); })) << messages();
        EXPECT_TRUE(said("engine: transcribed"));
    }

    // What the program said, without the answers to the test's commands.
    std::string messages() {
        std::string out;
        std::size_t at = 0;
        const std::string& all = output();
        while (at < all.size()) {
            const auto end = std::min(all.find('\n', at), all.size());
            const std::string line = all.substr(at, end - at);
            if (line.rfind("advanced ", 0) != 0 && line.rfind("played ", 0) != 0) out += line + "\n";
            at = end + 1;
        }
        return out + process_->standardError();
    }

private:
    bool command(const char* verb, long long amount, const char* answer) {
        const std::string id = std::to_string(++commandsSent_);
        const std::string line = std::string(verb) + " " + std::to_string(amount) + " " + id + "\n";
        if (::write(commands_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
        return waitToSay(std::string(answer) + " " + id);
    }
    void keys(std::vector<std::pair<std::uint16_t, std::int32_t>> presses) {
        std::vector<input_event> events;
        for (const auto& [code, value] : presses) {
            input_event key{}, report{};
            key.type = EV_KEY;
            key.code = code;
            key.value = value;
            report.type = EV_SYN;
            report.code = SYN_REPORT;
            events.push_back(key);
            events.push_back(report);
        }
        const auto bytes = static_cast<ssize_t>(events.size() * sizeof(input_event));
        ASSERT_EQ(::write(keys_, events.data(), static_cast<std::size_t>(bytes)), bytes);
    }

    int keys_ = -1;
    int commands_ = -1;
    long long commandsSent_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::desktopWithQt();
        ASSERT_TRUE(platform::AtspiAccessibility::setAccessibilityEnabled(true));
        accessibility = std::make_shared<platform::AtspiAccessibility>(
            platform::AtspiAccessibility::Options{session().display(), [] { return true; }});
        clipboard = std::make_unique<platform::QtClipboard>();
        notices = std::make_unique<testsupport::FakeService>(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications", [this](const QDBusMessage& m) {
                if (m.member() == "GetCapabilities") return m.createReply(QVariant(QStringList{"body"}));
                if (m.member() == "GetServerInformation")
                    return m.createReply(QList<QVariant>{"test", "test", "1", "1.2"});
                return m.createReply(QVariant::fromValue(++noticeIds));
            });
    }
    void TearDown() override {
        if (program) {
            EXPECT_EQ(program->end(), std::optional<int>(0)) << program->messages();
        }
        program.reset();
        dialog.reset();
    }

    // Another application's dialog, with the keyboard focus.
    void openDialog(const std::string& title, std::vector<std::string> args) {
        std::vector<std::string> argv{"zenity", "--title=" + title};
        argv.insert(argv.end(), args.begin(), args.end());
        dialog = session().start(argv);
        window = session().waitForWindow(title, 20s);
        ASSERT_TRUE(window) << "zenity did not show " << title << ": " << dialog->standardError();
    }

    // The user copies: this process owns the clipboard with every type of userCopy().
    void userCopies() {
        platform::ClipboardItem item;
        for (const auto& [type, bytes] : userCopy()) item.setData(type, platform::toClipboardBytes(bytes));
        clipboard->clearContents();
        ASSERT_TRUE(clipboard->writeItems({item}));
    }

    // Starts the program and waits until it runs its loop and its launch activation (now
    // and 0.25 s later) is over; then the dialog gets the focus back.
    void startProgram(bool posting) {
        program = std::make_unique<RunningProgram>(home.path(), posting);
        ASSERT_TRUE(program->waitToLog("launch: launch: running", 60s)) << program->messages();
        ASSERT_TRUE(program->advance(300ms));
        session().activate(*window);
    }

    // The dialog's focused element, once it has the role `role` (AT-SPI, from here).
    AXElementRef focusedField(const std::string& role) {
        AXElementRef found;
        pumpUntil([&] {
            auto app = accessibility->createApplication(static_cast<std::int32_t>(dialog->pid()));
            if (!app) return false;
            app->setMessagingTimeout(2.0f);
            AXValue v;
            if (app->copyAttributeValue("AXFocusedUIElement", v) != AXError::success) return false;
            const auto* e = v.asElement();
            if (!e || !*e || stringOf(*e, "AXRole") != role) return false;
            found = *e;
            found->setMessagingTimeout(2.0f);
            return true;
        });
        return found;
    }

    // Return accepts the dialog; what it prints.
    std::string acceptDialog() {
        auto poster = platform::XTestEventPoster::open(session().display());
        EXPECT_TRUE(poster);
        if (!poster) return {};
        auto source = poster->createSource(platform::syntheticEventMarker);
        for (bool down : {true, false}) EXPECT_TRUE(source->post(*source->keyboardEvent(36, down)));
        EXPECT_EQ(testsupport::pumpUntilExit(*dialog), std::optional<int>(0)) << dialog->standardError();
        return dialog->standardOutput();
    }

    // Every type of the user's copy reads back byte for byte.
    void expectUserCopyOnTheClipboard() {
        for (const auto& [type, bytes] : userCopy()) EXPECT_EQ(foreignPaste(type), bytes) << type;
    }

    std::size_t noticesShown() const {
        std::size_t n = 0;
        for (const auto& m : notices->received()) n += m.member() == "Notify";
        return n;
    }

    testsupport::TempHome home;
    std::shared_ptr<platform::AtspiAccessibility> accessibility;
    std::unique_ptr<platform::QtClipboard> clipboard;
    uint noticeIds = 0;
    std::unique_ptr<testsupport::FakeService> notices;
    std::unique_ptr<ChildProcess> dialog;
    std::optional<unsigned long> window;
    std::unique_ptr<RunningProgram> program;
};

}  // namespace

TEST_F(EndToEnd, PastesIntoTheFocusedFieldAndGivesTheClipboardBackEightSecondsLater) {
    openDialog("vx-e2e-paste", {"--entry", "--text=Dictate"});
    userCopies();
    startProgram(true);
    ASSERT_TRUE(focusedField("AXTextField"));

    program->dictate("TextInsertionService: routing: kind=textEntry canPostEvents=true");
    // The keystroke goes 100 ms after the routing (at most 50 ms of that may be gone).
    ASSERT_TRUE(program->advance(100ms));
    auto field = focusedField("AXTextField");
    ASSERT_TRUE(pumpUntil([&] { return stringOf(field, "AXValue") == kDictated; }))
        << stringOf(field, "AXValue").value_or("(no value)");
    // The dictated text is on the clipboard until 8 s after the keystroke.
    EXPECT_EQ(foreignPaste(plainText), kDictated);
    ASSERT_TRUE(program->advance(7850ms));
    EXPECT_EQ(foreignPaste(plainText), kDictated);
    ASSERT_TRUE(program->advance(300ms));
    expectUserCopyOnTheClipboard();
    EXPECT_EQ(noticesShown(), 0u);

    EXPECT_EQ(acceptDialog(), std::string(kDictated) + "\n");
}

TEST_F(EndToEnd, WithoutPostingWritesThroughAccessibility) {
    openDialog("vx-e2e-write", {"--entry", "--text=Dictate"});
    userCopies();
    startProgram(false);
    ASSERT_TRUE(focusedField("AXTextField"));

    program->dictate("TextInsertionService: routing: kind=textEntry canPostEvents=false");
    auto field = focusedField("AXTextField");
    ASSERT_TRUE(pumpUntil([&] { return stringOf(field, "AXValue") == kDictated; }))
        << stringOf(field, "AXValue").value_or("(no value)");
    // Nothing was pasted: the user's copy is back once the dictation is over.
    ASSERT_TRUE(program->settle(userCopyIsBack, 20));
    expectUserCopyOnTheClipboard();
    EXPECT_EQ(noticesShown(), 0u);

    EXPECT_EQ(acceptDialog(), std::string(kDictated) + "\n");
}

TEST_F(EndToEnd, APasswordFieldGetsNothingAndTheClipboardComesBack) {
    openDialog("vx-e2e-password", {"--password"});
    userCopies();
    startProgram(true);
    ASSERT_TRUE(focusedField("AXTextField"));

    program->dictate("ClipboardFallback: notification request added successfully (reason=secureField)");
    ASSERT_TRUE(program->settle(userCopyIsBack, 20));
    expectUserCopyOnTheClipboard();
    ASSERT_TRUE(program->advance(9000ms));
    expectUserCopyOnTheClipboard();
    EXPECT_FALSE(program->logged("TextInsertionService: routing:")) << "secure input is refused before routing";
    EXPECT_EQ(noticesShown(), 1u);

    EXPECT_EQ(acceptDialog(), "\n") << "nothing was typed into the password field";
}

TEST_F(EndToEnd, WithoutATextFieldTheTextStaysOnTheClipboardWithOneNotice) {
    openDialog("vx-e2e-none", {"--info", "--text=Nothing to type into"});
    userCopies();
    startProgram(true);
    ASSERT_TRUE(focusedField("AXButton"));

    program->dictate("TextInsertionService: routing: kind=none");
    ASSERT_TRUE(pumpUntil([&] { return noticesShown() == 1; }));
    EXPECT_EQ(foreignPaste(plainText), kDictated);
    ASSERT_TRUE(program->advance(9000ms));
    EXPECT_EQ(foreignPaste(plainText), kDictated) << "nothing puts an older copy over it";
    EXPECT_EQ(noticesShown(), 1u);

    acceptDialog();
}

// ps, top and pgrep name the program by the file it runs, and everything it starts gets
// the user's environment: the model runtime's own start with OpenMP's wait policy leaves
// neither its name ("exe") nor its variables behind.
TEST_F(EndToEnd, TheProgramKeepsItsNameAndWhatItStartsGetsTheUsersEnvironment) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    const fs::path seen = home.path() / "xdg-email.env";
    {
        std::ofstream script(bin / "xdg-email");
        // Whole or not there: the report does not wait for it to end.
        script << "#!/bin/sh\nenv > '" << seen.string() << ".part' && mv '" << seen.string() << ".part' '"
               << seen.string() << "'\n";
    }
    fs::permissions(bin / "xdg-email", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The user names no wait policy (so the runtime starts the program once more), sets
    // their own spin count, and a variable of their own.
    ::unsetenv("OMP_WAIT_POLICY");
    program = std::make_unique<RunningProgram>(
        home.path(), true,
        std::map<std::string, std::string>{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"GOMP_SPINCOUNT", "77"},
                                           {"VX_E2E_USER", "kept"}});
    ASSERT_TRUE(program->waitToLog("launch: launch: running", 60s)) << program->messages();

    const std::string proc = "/proc/" + std::to_string(program->process().pid());
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    EXPECT_EQ(comm, fs::path(VX_END_TO_END_CHILD).filename().string().substr(0, 15));
    std::string argv0;
    std::getline(std::ifstream(proc + "/cmdline"), argv0, '\0');
    EXPECT_EQ(argv0, VX_END_TO_END_CHILD);

    ASSERT_TRUE(program->report()) << program->messages();
    pumpUntil([&] { return fs::exists(seen); });
    std::ifstream in(seen);
    ASSERT_TRUE(in) << "xdg-email did not run: " << program->messages();
    std::map<std::string, std::string> started;
    for (std::string line; std::getline(in, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) started[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(started["VX_E2E_USER"], "kept");
    EXPECT_EQ(started["GOMP_SPINCOUNT"], "77");
    EXPECT_EQ(started.count("OMP_WAIT_POLICY"), 0u) << started["OMP_WAIT_POLICY"];
    for (const auto& [name, value] : started) EXPECT_EQ(name.find("MLPROGRAM"), std::string::npos) << name;
}

// With no mail program that can be started and no Downloads folder, "Report a Problem…"
// keeps the report in the home folder, where the file manager opens, and its message
// tells the path whole: it opens with the path selected and focused, Ctrl+A and Ctrl+C
// put it on the clipboard for any other program, and "Show in Folder" (reached with Tab)
// asks the file manager to show the file, as the report itself did once.
TEST_F(EndToEnd, AnUnsentReportsPathCopiesWholeAndItsFolderOpens) {
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    for (const char* name : {"xdg-email", "xdg-open"}) {
        std::ofstream(bin / name) << "#!/bin/sh\nexit 3\n";
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    fs::remove_all(home.downloads());
    testsupport::FakeService fileManager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                         [](const QDBusMessage& m) { return m.createReply(); });
    const auto showItems = [&] {
        std::vector<QStringList> out;
        for (const auto& m : fileManager.received())
            if (m.member() == "ShowItems" && !m.arguments().isEmpty()) out.push_back(m.arguments()[0].toStringList());
        return out;
    };
    const char* path = std::getenv("PATH");
    program = std::make_unique<RunningProgram>(
        home.path(), true,
        std::map<std::string, std::string>{{"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                                           {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}});
    ASSERT_TRUE(program->waitToLog("launch: launch: running", 60s)) << program->messages();
    ASSERT_TRUE(program->report()) << program->messages();
    const auto message = session().waitForWindow("Report a Problem", 20s);
    ASSERT_TRUE(message) << program->messages();

    // Kept in the home folder, the user's alone.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(home.path()))
        if (entry.path().filename().string().rfind("Voxelle-Diagnostics-", 0) == 0) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u) << program->messages();
    const std::string file = kept[0].string();
    EXPECT_EQ(fs::status(kept[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(program->logged("SupportRequest: no e-mail program could be opened; the report is saved in " + file));
    const QString uri = QUrl::fromLocalFile(QString::fromStdString(file)).toString();
    ASSERT_TRUE(pumpUntil([&] { return showItems().size() == 1; }));
    EXPECT_EQ(showItems()[0], QStringList{uri});

    // The focused element of the message is the path, whole and selected.
    session().activate(*message);
    AXElementRef field;
    ASSERT_TRUE(pumpUntil([&] {
        auto app = accessibility->createApplication(static_cast<std::int32_t>(program->process().pid()));
        if (!app) return false;
        app->setMessagingTimeout(2.0f);
        AXValue v;
        if (app->copyAttributeValue("AXFocusedUIElement", v) != AXError::success) return false;
        const auto* e = v.asElement();
        if (!e || !*e) return false;
        // Qt names its one-line fields as text without the single-line state.
        const auto role = stringOf(*e, "AXRole");
        if (role != "AXTextField" && role != "AXTextArea") return false;
        field = *e;
        return true;
    })) << program->messages();
    EXPECT_EQ(stringOf(field, "AXValue"), file);
    EXPECT_EQ(stringOf(field, "AXSelectedText"), file);

    // The keys a user presses, from the keyboard of the session.
    auto poster = platform::XTestEventPoster::open(session().display());
    ASSERT_TRUE(poster);
    auto source = poster->createSource(platform::syntheticEventMarker);
    const auto press = [&](std::uint16_t key, std::uint64_t flags = 0) {
        for (bool down : {true, false}) {
            auto event = source->keyboardEvent(key, down);
            ASSERT_TRUE(event);
            event->flags = flags;
            ASSERT_TRUE(source->post(*event));
        }
    };
    constexpr std::uint16_t keyA = 0, keyC = 8, tab = 48, space = 49, returnKey = 36;
    press(keyA, platform::event_flags::control);
    press(keyC, platform::event_flags::control);
    ASSERT_TRUE(pumpUntil([&] { return readClipboard("UTF8_STRING") == std::optional<std::string>(file); }))
        << readClipboard("UTF8_STRING").value_or("(nothing on the clipboard)");

    // Tab leads to "Show in Folder"; Space presses it.
    press(tab);
    press(space);
    ASSERT_TRUE(pumpUntil([&] { return showItems().size() == 2; })) << program->messages();
    EXPECT_EQ(showItems()[1], QStringList{uri});
    // Enter closes the message; the program runs on.
    press(returnKey);
    EXPECT_TRUE(pumpUntil([&] { return !stringOf(field, "AXValue"); })) << "the message is still open";
    EXPECT_TRUE(program->process().running());
}

// Asking for one window brings up that one alone and gives it the focus: the program's
// other windows keep the order the user left them in, also after the second pass that
// follows a quarter of a second later.
TEST_F(EndToEnd, AskingForAWindowBringsUpThatOneAloneAndTheOthersKeepTheirOrder) {
    program = std::make_unique<RunningProgram>(home.path(), true);
    ASSERT_TRUE(program->waitToLog("launch: launch: running", 60s)) << program->messages();
    ASSERT_TRUE(program->advance(300ms));
    // Without a tray the panel is a window of its own, shown at launch.
    const auto shown = session().waitForWindow("Voxelle Panel", 20s);
    ASSERT_TRUE(shown);
    const unsigned long panel = *shown;

    // Asks for window `which` (0 "main", 1 "onboarding", 2 "audio-debug") and waits until
    // one titled `title` is on top with the focus; that window.
    auto ask = [&](int which, const std::string& title) -> unsigned long {
        if (!program->open(which)) return 0;
        unsigned long found = 0;
        pumpUntil([&] {
            const Stacking now = stacking();
            if (!now.windows.empty() && now.windows.back().second == title && now.focus == now.top() &&
                now.top() != panel)
                found = now.top();
            return found != 0;
        });
        return found;
    };
    // The windows are in this order, bottom to top, with the focus on the last: now and
    // after the second pass.
    auto expectOrder = [&](const std::vector<unsigned long>& order, const std::string& when) {
        for (int pass = 0; pass < 2; ++pass) {
            const Stacking now = stacking();
            for (std::size_t i = 1; i < order.size(); ++i)
                EXPECT_LT(now.at(order[i - 1]), now.at(order[i])) << when << ", pass " << pass << ":\n" << now.text();
            EXPECT_EQ(now.focus, order.back()) << when << ", pass " << pass;
            ASSERT_TRUE(program->advance(300ms));
            pumpUntil([&] { return stacking().top() == order.back(); });
        }
    };

    const unsigned long setup = ask(1, "Voxelle Setup");
    ASSERT_NE(setup, 0u) << stacking().text();
    expectOrder({panel, setup}, "the setup window");
    const unsigned long debug = ask(2, "Audio Debug");
    ASSERT_NE(debug, 0u) << stacking().text();
    expectOrder({panel, setup, debug}, "the debug window");
    // The user goes back to the setup window: it is above the debug window now.
    session().activate(setup);
    ASSERT_TRUE(pumpUntil([&] { return stacking().top() == setup; }));

    // The main window opens over them; the setup window the user was using stays above
    // the debug window, the panel below both.
    const unsigned long main = ask(0, "Voxelle");
    ASSERT_NE(main, 0u) << stacking().text();
    expectOrder({panel, debug, setup, main}, "the main window");
    // The debug window again: it alone comes up; the main window stays above the setup one.
    ASSERT_EQ(ask(2, "Audio Debug"), debug) << stacking().text();
    expectOrder({panel, setup, main, debug}, "the debug window again");
}
