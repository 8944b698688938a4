// Every window drawn offscreen at the scale of the run (1, and 2 in the second run of this
// program), in light and dark, in its states (errors and refusals among them): every
// symbol slot is drawn, every symbol name the views ask for is in the symbol table, and
// every text can be read: none cut across or down, no widget outside its window or its
// parent, no two siblings over each other, key caps joined by "+", commands never
// wrapped, filled buttons legible. Each view in its tallest state, and every top-level
// window, is shown again on the smaller screens (1366 by 768, 1280 by 720 and the 1600 by
// 1000 desktop, 3200 by 2000 at scale 2, each with a panel): it lies within what the
// panel leaves with its frame, every button can be reached, and a window opened afresh
// there is centred in it. A live change of look reaches every widget.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <cmath>
#include <cstdlib>
#include <map>

#include "Voxelle/App/UI/AppearanceApplier.h"
#include "Voxelle/App/UI/AudioDebugWindow.h"
#include "Voxelle/Settings/UI/ScreenFit.h"
#include "Voxelle/Settings/UI/SettingsPages.h"
#include "Voxelle/Settings/UI/ShortcutRecorderView.h"
#include "Voxelle/Settings/UI/Symbols.h"
#include "Voxelle/Setup/UI/ReportMessage.h"
#include "Voxelle/Setup/UI/SetupWindow.h"
#include "Voxelle/Windows/UI/WindowViews.h"
#include "tests/Voxelle/App/UI/AudioDebugFixture.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"
#include "tests/Voxelle/Windows/WindowsTestSupport.h"

using namespace voxelle;

namespace {

qreal runScale() { return QGuiApplication::primaryScreen()->devicePixelRatio(); }

std::string scaleName() { return "scale" + std::to_string(static_cast<int>(std::lround(runScale()))); }

const char* lookName(Appearance a) { return a == Appearance::dark ? "dark" : "light"; }

std::string name(const QWidget* w) {
    if (auto* l = qobject_cast<const QLabel*>(w)) return "label \"" + l->text().left(40).toStdString() + "\"";
    if (auto* b = qobject_cast<const QAbstractButton*>(w))
        if (!b->text().isEmpty()) return "button \"" + b->text().toStdString() + "\"";
    if (!w->accessibleName().isEmpty()) return w->metaObject()->className() + std::string(" \"") +
                                               w->accessibleName().toStdString() + "\"";
    return w->metaObject()->className();
}

// Whether `w` is inside a scrolled area's moving content (which may extend past its
// viewport) or is a scroll area's own furniture.
bool inScrolledContent(const QWidget* w) {
    for (const QWidget* p = w->parentWidget(); p && !p->isWindow(); p = p->parentWidget())
        if (auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget()); area && p == area->viewport())
            return true;
    return false;
}

bool isScrollFurniture(const QWidget* w) {
    for (const QWidget* p = w; p && !p->isWindow(); p = p->parentWidget())
        if (qobject_cast<const QScrollBar*>(p) || (p->parentWidget() && qobject_cast<const QAbstractScrollArea*>(p->parentWidget()) &&
                                                   p != static_cast<const QAbstractScrollArea*>(p->parentWidget())->viewport()))
            return true;
    return false;
}

// The part of the window in which `w` is seen: its rect cut by every ancestor's.
QRect visibleRect(const QWidget* w) {
    QRect r = w->rect();
    QPoint offset(0, 0);
    for (const QWidget* c = w; c && !c->isWindow(); c = c->parentWidget()) {
        offset += c->pos();
        r = r.intersected(c->parentWidget()->rect().translated(-offset));
    }
    return r;
}

// Texts that do not fit where they are shown: a one-line label narrower than its longest
// line or lower than its lines, a wrapping label shorter than its lines, a button or a key
// cap narrower than its text, any label whose text is hidden by an ancestor's edge.
std::vector<std::string> cutTexts(QWidget* root) {
    std::vector<std::string> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->width() <= 0 || w->isWindow()) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            const QString text = label->text();
            if (text.isEmpty() || label->textFormat() == Qt::RichText) continue;
            if (!inScrolledContent(label) && visibleRect(label).size() != label->size())
                out.push_back("hidden by an edge: " + text.toStdString());
            if (label->wordWrap()) {
                if (label->height() + 1 < label->heightForWidth(label->width()))
                    out.push_back("wrapped, too short: " + text.toStdString());
                continue;
            }
            const QFontMetrics fm(label->font());
            int need = 0;
            const QStringList lines = text.split(QLatin1Char('\n'));
            for (const QString& line : lines) need = std::max(need, fm.horizontalAdvance(line));
            if (label->contentsRect().width() + 1 < need) out.push_back("cut: " + text.toStdString());
            if (label->contentsRect().height() + 1 < fm.height() * static_cast<int>(lines.size()))
                out.push_back("cut down: " + text.toStdString());
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            const QSize hint = button->sizeHint();
            if (!button->text().isEmpty() && hint.isValid() &&
                (button->width() + 1 < hint.width() || button->height() + 1 < QFontMetrics(button->font()).height()))
                out.push_back("button cut: " + button->text().toStdString());
            if (!button->text().isEmpty() && !inScrolledContent(button) && visibleRect(button).size() != button->size())
                out.push_back("button hidden by an edge: " + button->text().toStdString());
        } else if (auto* cap = dynamic_cast<settingsui::KeyCapView*>(w)) {
            // A cap squeezed below its size has its text on or over its edge.
            if (cap->width() + 1 < cap->sizeHint().width() || cap->height() + 1 < cap->sizeHint().height())
                out.push_back("key cap cut: " + cap->text().toStdString());
        }
    }
    return out;
}

// Widgets that stick out of their parent (outside scrolled content), scrolled content
// wider than a viewport that does not scroll sideways, and siblings drawn over each other.
std::vector<std::string> misplaced(QWidget* root) {
    std::vector<std::string> out;
    std::map<QWidget*, std::vector<QWidget*>> children;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->isWindow() || w->size().isEmpty() || isScrollFurniture(w)) continue;
        if (auto* area = qobject_cast<QScrollArea*>(w);
            area && area->widget() && area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff &&
            area->widget()->width() > area->viewport()->width() + 1)
        {
            // Name the widest of what holds it open.
            QWidget* widest = area->widget();
            for (bool more = true; more;) {
                more = false;
                QWidget* best = nullptr;
                int bw = 0;
                for (QWidget* c : widest->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                    if (!c->isVisibleTo(root)) continue;
                    const int mw = std::max(c->minimumWidth(), c->minimumSizeHint().width());
                    if (mw > bw) bw = mw, best = c;
                }
                if (best && bw > area->viewport()->width() / 2) {
                    widest = best;
                    more = true;
                }
            }
            out.push_back("wider than its viewport: " + name(area->widget()) + " " +
                          std::to_string(area->widget()->width()) + " > " + std::to_string(area->viewport()->width()) +
                          ", by " + name(widest) + " needing " +
                          std::to_string(std::max(widest->minimumWidth(), widest->minimumSizeHint().width())));
        }
        if (inScrolledContent(w) && qobject_cast<QAbstractScrollArea*>(w->parentWidget()->parentWidget())) continue;
        const QRect inParent = w->parentWidget()->rect().adjusted(-1, -1, 1, 1);
        if (!inParent.contains(w->geometry()))
            out.push_back("outside " + name(w->parentWidget()) + ": " + name(w));
        children[w->parentWidget()].push_back(w);
    }
    for (const auto& [parent, list] : children)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                const QRect common = list[i]->geometry().intersected(list[j]->geometry());
                if (common.width() > 1 && common.height() > 1)
                    out.push_back("over each other: " + name(list[i]) + " and " + name(list[j]));
            }
    return out;
}

// Key caps side by side with nothing between: "Alt Space" where "Alt + Space" is meant.
std::vector<std::string> unjoinedCaps(QWidget* root) {
    std::vector<std::string> out;
    std::map<QWidget*, std::vector<QWidget*>> rows;
    for (QWidget* w : root->findChildren<QWidget*>())
        if (w->isVisibleTo(root) && dynamic_cast<settingsui::KeyCapView*>(w)) rows[w->parentWidget()].push_back(w);
    for (auto& [parent, caps] : rows) {
        std::sort(caps.begin(), caps.end(), [](QWidget* a, QWidget* b) { return a->x() < b->x(); });
        for (std::size_t i = 1; i < caps.size(); ++i) {
            bool joined = false;
            for (auto* plus : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
                if (plus->isVisibleTo(root) && plus->text() == QStringLiteral("+") && plus->x() >= caps[i - 1]->geometry().right() &&
                    plus->geometry().right() <= caps[i]->x())
                    joined = true;
            if (!joined)
                out.push_back(static_cast<settingsui::KeyCapView*>(caps[i - 1])->text().toStdString() + " " +
                              static_cast<settingsui::KeyCapView*>(caps[i])->text().toStdString());
        }
    }
    return out;
}

// Commands a user types (usermod, gsettings, a udev rule) in wrapping prose, where they
// could break mid-command and cannot be copied whole; and the ones shown as commands.
bool holdsCommand(const QString& t) {
    return t.contains(QLatin1String("usermod")) || t.contains(QLatin1String("gsettings")) ||
           t.contains(QLatin1String("KERNEL==")) || t.contains(QLatin1String("sudo "));
}

std::vector<std::string> wrappedCommands(QWidget* root, int& shownAsCommands) {
    std::vector<std::string> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && holdsCommand(label->text())) {
            if (label->wordWrap() || !(label->textInteractionFlags() & Qt::TextSelectableByMouse))
                out.push_back(label->text().toStdString());
            else
                ++shownAsCommands;
        }
        if (auto* line = qobject_cast<QLineEdit*>(w); line && holdsCommand(line->text())) {
            if (line->isReadOnly() && QFontInfo(line->font()).fixedPitch())
                ++shownAsCommands;
            else
                out.push_back(line->text().toStdString());
        }
    }
    return out;
}

// Commands shown on a line of their own that the line shows only in part (it would
// scroll sideways): the whole command is to be seen before it is run.
std::vector<std::string> cutCommands(QWidget* root) {
    std::vector<std::string> out;
    for (QLineEdit* line : root->findChildren<QLineEdit*>()) {
        if (!line->isVisibleTo(root) || !holdsCommand(line->text())) continue;
        const QMargins m = line->textMargins();
        // A line edit keeps two pixels on each side of its text.
        const int room = line->contentsRect().width() - m.left() - m.right() - 4;
        if (line->fontMetrics().horizontalAdvance(line->text()) > room) out.push_back(line->text().toStdString());
    }
    return out;
}

// Buttons the user cannot get to: outside their window or a parent, or in scrolled
// content where its scrolling does not reach (a direction that does not scroll, a range
// shorter than the content).
std::vector<std::string> unreachableButtons(QWidget* window) {
    std::vector<std::string> out;
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(window) || b->size().isEmpty() || isScrollFurniture(b)) continue;
        QRect r = b->rect();
        for (QWidget* c = b; c != window && !c->isWindow(); c = c->parentWidget()) {
            QWidget* p = c->parentWidget();
            r.translate(c->pos());
            auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget());
            if (area && p == area->viewport()) {
                // `c` scrolls in the viewport `p`: the button can be brought anywhere in it
                // along a direction that scrolls as far as the content goes.
                const QRect inContent = r.translated(-c->pos());
                auto reach = [&](Qt::ScrollBarPolicy policy, const QScrollBar* bar, int from, int to, int contentLength,
                                 int viewFrom, int viewTo, int viewLength) {
                    if (policy == Qt::ScrollBarAlwaysOff || bar->maximum() < contentLength - viewLength)
                        return viewFrom >= 0 && viewTo <= viewLength;
                    return from >= 0 && to <= contentLength;
                };
                const bool down = reach(area->verticalScrollBarPolicy(), area->verticalScrollBar(), inContent.top(),
                                        inContent.bottom() + 1, c->height(), r.top(), r.bottom() + 1, p->height());
                const bool across = reach(area->horizontalScrollBarPolicy(), area->horizontalScrollBar(),
                                          inContent.left(), inContent.right() + 1, c->width(), r.left(), r.right() + 1,
                                          p->width());
                if (!down || !across) {
                    out.push_back(name(b) + " beyond the scrolling of " + name(area));
                    break;
                }
                r = p->rect();
                continue;
            }
            if (!p->rect().adjusted(-1, -1, 1, 1).contains(r)) {
                out.push_back(name(b) + " outside " + name(p));
                break;
            }
        }
    }
    return out;
}

std::string text(QRect r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" + std::to_string(r.x()) + "+" +
           std::to_string(r.y());
}

// WCAG's contrast ratio of two colours.
double contrast(QRgb a, QRgb b) {
    auto lum = [](QRgb c) {
        auto ch = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
    };
    const double x = lum(a), y = lum(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The most frequent colour of an image, and the one that stands out most from it.
std::pair<QRgb, QRgb> faceAndInk(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_RGB32);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y) | 0xFF000000u];
    QRgb face = 0;
    int most = 0;
    for (auto [c, n] : counts)
        if (n > most) most = n, face = c;
    QRgb ink = face;
    for (auto [c, n] : counts)
        if (n >= 4 && contrast(c, face) > contrast(ink, face)) ink = c;
    return {face, ink};
}

// Filled buttons (the primary and prominent ones, enabled or not) whose title does not
// stand out from their face by 3:1.
std::vector<std::string> illegibleButtons(QWidget* root) {
    std::vector<std::string> out;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || w->size().isEmpty()) continue;
        if (!dynamic_cast<settingsui::PrimaryActionButton*>(w) && !dynamic_cast<setupui::ProminentButton*>(w)) continue;
        const auto [face, ink] = faceAndInk(w->grab().toImage());
        if (contrast(face, ink) < 3.0)
            out.push_back(name(w) + (w->isEnabled() ? "" : " (disabled)") + " contrast " + std::to_string(contrast(face, ink)));
    }
    return out;
}

struct Shots {
    Appearance look = Appearance::light;
    std::vector<std::string> faults, blank;
    int slots = 0, commands = 0;
    // The laptop screens the tallest states are shown on again (none: not this run).
    std::vector<uitest::SmallScreen> screens;
    int onSmallScreens = 0;

    void fault(const std::string& what, const std::vector<std::string>& list, const char* kind) {
        for (const auto& f : list) faults.push_back(what + ": " + kind + " " + f);
    }

    void check(QWidget* w, const std::string& what) {
        const std::string shot = "layout-" + what + "-" + lookName(look) + "-" + scaleName();
        uitest::savePng(w->grab().toImage(), shot);
        fault(what, cutTexts(w), "");
        fault(what, misplaced(w), "");
        fault(what, unjoinedCaps(w), "caps without \"+\":");
        fault(what, wrappedCommands(w, commands), "command in prose:");
        fault(what, cutCommands(w), "command cut:");
        fault(what, illegibleButtons(w), "illegible:");
        if (w->isWindow()) {
            if (w->windowIcon().isNull() || w->windowIcon().cacheKey() != QApplication::windowIcon().cacheKey())
                faults.push_back(what + ": not the program's icon");
            // A title names its window once (the program adds no display name after it).
            const QString title = w->windowTitle();
            if (title.count(QStringLiteral("Voxelle")) > 1 || title.contains(QStringLiteral(" \u2014 ")))
                faults.push_back(what + ": title " + title.toStdString());
        }
        for (QWidget* c : w->findChildren<QWidget*>()) {
            if (!c->isVisibleTo(w)) continue;
            const bool symbol = dynamic_cast<settingsui::SymbolView*>(c) || dynamic_cast<setupui::Glyph*>(c);
            if (symbol) ++slots;
            if ((symbol || dynamic_cast<settingsui::IconBadge*>(c)) && uitest::distinctColours(c->grab().toImage()) < 2)
                blank.push_back(what + ": " + name(c));
        }
    }

    void take(QWidget* w, const std::string& what, QSize size = {}, bool tallest = false) {
        if (size.isValid()) w->resize(size);
        w->show();
        QApplication::processEvents();
        QApplication::processEvents();
        check(w, what);
        if (tallest) onEachSmallScreen(w, what);
    }

    // Shown on each laptop screen, where the program keeps its windows on screen: a
    // window that appears at the panel's edge (or a user left past it), a popup asked for
    // at the screen's far corner, ends within what the panel leaves, its text whole and
    // every button within reach.
    void onEachSmallScreen(QWidget* w, const std::string& what) {
        settingsui::ScreenKeeper keeper;
        for (const uitest::SmallScreen& s : screens) {
            const std::string where = what + "-" + s.name;
            w->hide();
            // A sheet goes where its window is: that window is the one left past the edge.
            QWidget* moved = dynamic_cast<settingsui::SheetDialog*>(w) ? w->parentWidget()->window() : w;
            if (w->windowType() == Qt::Popup)
                w->move(s.available.bottomRight() - QPoint(w->width() / 2, w->height() / 2));
            else
                moved->move(s.available.topLeft() - QPoint(8, 8));
            w->show();
            QApplication::processEvents();
            QApplication::processEvents();
            ++onSmallScreens;
            if (!s.available.contains(w->frameGeometry()))
                faults.push_back(where + ": " + text(w->frameGeometry()) + " outside " + text(s.available));
            check(w, where);
            fault(where, unreachableButtons(w), "unreachable:");
            if (w->parentWidget() || w->windowType() == Qt::Popup) continue;
            // Opened afresh there (nothing put it anywhere): centred, with its frame, in what
            // the panel leaves. (Qt opens a dialog of no window on the screen it chooses:
            // centred on that one.)
            w->hide();
            w->move(s.available.topLeft() + QPoint(10, 10));
            w->setAttribute(Qt::WA_Moved, false);
            w->show();
            QApplication::processEvents();
            QApplication::processEvents();
            const QRect frame = w->geometry().marginsAdded(settingsui::frameOf(w));
            const QRect area = qobject_cast<QDialog*>(w) ? settingsui::availableAreaOf(w) : s.available;
            const QPoint off = frame.center() - area.center();
            if (!area.contains(frame) || std::abs(off.x()) > 1 ||
                (std::abs(off.y()) > 1 && frame.height() < area.height()))
                faults.push_back(where + " opened: " + text(frame) + " not centred in " + text(area));
        }
        w->hide();
        (dynamic_cast<settingsui::SheetDialog*>(w) ? w->parentWidget()->window() : w)->move(40, 40);
    }
};

struct SetupWin {
    testsupport::TempHome home;
    setuptest::World w;
    std::shared_ptr<setuptest::HeldEngine> engine = std::make_shared<setuptest::HeldEngine>();
    std::unique_ptr<setupui::SetupWindow> window;

    SetupWin() {
        SetupServices s = w.setupServices();
        s.tapRunning = [] { return true; };
        s.modelsOnDisk = [] { return false; };
        s.parakeet = [this] { return engine; };
        s.availableBytes = std::int64_t{10'000'000'000};
        s.programPath = [] { return std::string("/tmp/AppTranslocation/x/Voxelle"); };
        s.relocate = [] { throw std::runtime_error("The Applications folder can't be written."); };
        window = std::make_unique<setupui::SetupWindow>(std::make_unique<SetupModel>(std::move(s)),
                                                        setupui::SetupWindow::Hooks{});
    }
    ~SetupWin() {
        engine->ends.close();
        w.queue.drain();
        window.reset();
        QApplication::processEvents();
    }
    void goTo(WizardStep step) {
        SetupModel& m = window->model();
        while (rawValue(m.step()) < rawValue(step)) m.advance();
        while (rawValue(m.step()) > rawValue(step)) m.back();
        w.queue.drain();
    }
};

// The audio debug window: ready, recording, a failed download, without an input device,
// and its download sheet waiting and under way.
void takeAudioDebug(Shots& shots) {
    auto engine = std::make_shared<setuptest::HeldEngine>();
    uitest::AudioDebugFixture f(engine, "USB Audio Device Analog Stereo with a long name", false);
    testsupport::SubstituteAudioSource& source = f.source;
    platform::TestMainQueue& queue = f.queue;
    const AudioDebugViewModel::Environment env = f.environment();
    {
        ui::AudioDebugWindow window(std::make_unique<AudioDebugViewModel>(env));
        shots.take(&window, "audio-debug", {}, true);
        window.model().startRecording();
        source.play(std::vector<float>(16000, 0.5f));
        if (!source.waitUntilDelivered()) shots.faults.push_back("audio debug: nothing recorded");
        f.clock.advance(platform::fromSeconds(12));
        queue.drain();
        shots.take(&window, "audio-debug-recording");
        window.model().stopRecording();
        queue.drain();
        window.model().transcribeButton();
        queue.drain();
        if (!window.downloadSheet()) {
            shots.faults.push_back("audio debug: no download sheet");
        } else {
            shots.take(window.downloadSheet(), "audio-debug-download");
            engine->progress(0.426);
            queue.drain();
            shots.take(window.downloadSheet(), "audio-debug-download-progress", {}, true);
        }
        engine->ends.send(false);
        queue.drain();
        shots.take(&window, "audio-debug-failed");
        f.unplug();
        window.model().refreshDevices();
        shots.take(&window, "audio-debug-no-device");
        engine->ends.close();
        queue.drain();
    }
    queue.drain();
    ui::AudioDebugWindow empty(std::make_unique<AudioDebugViewModel>(env));
    shots.take(&empty, "audio-debug-no-device-at-start");
    queue.drain();
}

// The views and their states, each checked in the look given.
void takeEveryView(Shots& shots) {
    takeAudioDebug(shots);
    {
        windowstest::World w;
        settingsuitest::Pages pages;
        w.grantAll();
        w.permissions.refresh();
        for (int i = 0; i < 4; ++i) w.save("Dictation number " + std::to_string(i), 3 + i);
        // A mouse shortcut beside the keyboard ones: the Shortcuts page shows both badges.
        // And a long chord with Super in it, whose caps must keep their text.
        pages.shortcuts.set({{ShortcutModifiers::option(), Shortcut::Trigger::key(49)}, {{0}, Shortcut::Trigger::mouseButton(3)},
                             {{ShortcutModifiers::controlBit | ShortcutModifiers::shiftBit | ShortcutModifiers::commandBit},
                              Shortcut::Trigger::key(2)}},
                            ShortcutAction::dictation);
        windowsui::MainWindowView main(w.services(), [&pages] { return pages.services(); });
        const QSize size(MainWindowTexts::minimumWidth, MainWindowTexts::minimumHeight);
        shots.take(&main, "main-home", size, true);
        main.model().select(MainSection::history);
        shots.take(&main, "main-history", size, true);
        main.model().openSettings();
        shots.take(&main, "main-settings", size, true);
        for (SettingsSection s : allSettingsSections) {
            w.route.navigate(DetailRoute::settings(s));
            shots.take(&main, "main-settings-" + std::string(toRaw(s)), size, true);
        }
        w.updater->delegate.didFindValidUpdate("1.3.0");
        w.queue.drain();
        shots.take(&main, "main-update", size);

        windowsui::PanelView panel(w.services(), false);
        shots.take(&panel, "panel-update");
        w.state = DictationState::recording(RecordingMode::handsFree);
        w.coordinatorChanged.emit();
        shots.take(&panel, "panel-recording");
        w.state = DictationState::idle();
        w.tapRunning = false;
        w.agentRunning = true;
        w.coordinatorChanged.emit();
        shots.take(&panel, "panel-warnings", {}, true);
        panel.menu()->popup(panel.mapToGlobal(QPoint(20, 20)));
        QApplication::processEvents();
        shots.check(panel.menu(), "panel-menu");
        panel.menu()->hide();
        {
            // Asked for at the far corner of a laptop screen, the menu opens within its room.
            settingsui::ScreenKeeper keeper;
            for (const uitest::SmallScreen& s : shots.screens) {
                panel.menu()->popup(s.available.bottomRight());
                QApplication::processEvents();
                if (!s.available.contains(panel.menu()->frameGeometry()))
                    shots.faults.push_back("panel-menu-" + s.name + ": " + text(panel.menu()->frameGeometry()) +
                                           " outside " + text(s.available));
                panel.menu()->hide();
            }
        }

        // The recorder sheet over the Shortcuts page: waiting in each mode, refused.
        settingsui::ShortcutSettingsView shortcuts(pages.services());
        shortcuts.resize(720, 900);
        shortcuts.show();
        for (CaptureMode mode : {CaptureMode::keyboardOnly, CaptureMode::mouseOnly}) {
            shortcuts.model().add(ShortcutAction::dictation, mode);
            QApplication::processEvents();
            settingsui::RecorderSheet* sheet = shortcuts.sheet();
            if (!sheet) {
                shots.faults.push_back("no recorder sheet");
                continue;
            }
            shots.take(sheet, "recorder-" + std::string(toRaw(mode)));
            if (mode == CaptureMode::keyboardOnly) {
                // Super + Space is the desktop's: refused, and the sheet stays.
                sheet->recorder()->model().keyDown(49, ShortcutModifiers::command());
                shots.take(sheet, "recorder-refused", {}, true);
            }
            sheet->recorder()->model().cancel();
            QApplication::processEvents();
        }
        settingsui::SnippetSettingsView snippets(pages.services());
        snippets.resize(720, 900);
        snippets.show();
        snippets.model().toggleExample();
        QApplication::processEvents();
        shots.take(snippets.popover(), "snippets-example", {}, true);
        snippets.model().toggleExample();
    }
    {
        SetupWin setup;
        setup.w.defaults.setInteger(PermissionsService::attemptsKey, 2);
        for (WizardStep step : allWizardSteps) {
            setup.goTo(step);
            if (step == WizardStep::permissions) setup.window->model().moveToApplications();
            shots.take(setup.window.get(), "setup-" + std::to_string(rawValue(step)), {},
                       step == WizardStep::permissions);
        }
        setup.goTo(WizardStep::model);
        setup.window->model().startDownload();
        setup.w.queue.drain();
        setup.engine->progress(0.426);
        setup.w.queue.drain();
        shots.take(setup.window.get(), "setup-model-progress");
        setup.engine->ends.send(false);
        setup.w.queue.drain();
        shots.take(setup.window.get(), "setup-model-failed");
        setup.goTo(WizardStep::shortcut);
        for (bool mouse : {false, true}) {
            mouse ? setup.window->model().openMouseRecorder() : setup.window->model().openKeyboardRecorder();
            shots.take(setup.window.get(), mouse ? "setup-shortcut-recording-mouse" : "setup-shortcut-recording");
            setup.window->model().finishRecording();
        }
        setup.goTo(WizardStep::permissions);
        setup.window->model().showMeHow();
        ASSERT_NE(setup.window->sheet(), nullptr);
        shots.take(setup.window->sheet(), "setup-recovery-sheet");
        setup.window->sheet()->model().setShowingLastResort(true);
        shots.take(setup.window->sheet(), "setup-recovery-sheet-expanded", {}, true);
        for (PermissionKind kind : allPermissionKinds) {
            setupui::GuidanceDialog guidance("How to grant this permission", SystemSettingsLink::linuxGuidance(kind));
            shots.take(&guidance, "guidance-" + std::string(toRaw(kind)), {}, kind == PermissionKind::inputMonitoring);
        }
    }
    // The unsent report's message.
    setupui::ReportMessage report(
        SupportRequest::unsentNotice(std::filesystem::path("/home/someone/Downloads/Voxelle-Diagnostics-2026-01-31-0905.txt"),
                                     SupportRequest::KeptIn::downloads),
        nullptr);
    shots.take(&report, "report-unsent", {}, true);
}

class LayoutTest : public ::testing::TestWithParam<Appearance> {
protected:
    void SetUp() override {
        settingsuitest::installShellLook();
        settingsuitest::useAppearance(GetParam());
    }
    void TearDown() override { settingsuitest::useAppearance(Appearance::light); }
};

// Every colour of one look that the other look lacks, as the surfaces and texts show them.
std::vector<QColor> lookColours(Appearance a) {
    std::vector<QColor> out;
    for (ColourToken t : {ColourToken::surface, ColourToken::surfaceContainerLowest, ColourToken::surfaceContainerLow,
                          ColourToken::surfaceContainer, ColourToken::surfaceContainerHigh, ColourToken::onSurfaceToken,
                          ColourToken::onSurfaceVariantToken})
        // White is the marks' and switches' own colour in either look.
        if (QColor(QRgb(tokenColour(t, a))) != QColor(Qt::white)) out.emplace_back(QRgb(tokenColour(t, a)));
    return out;
}

// What of the old look is still on screen after a switch: its colours in the image, or a
// widget whose palette keeps the old window or text colour.
std::vector<std::string> oldLookLeft(QWidget* window, Appearance now) {
    const Appearance old = now == Appearance::dark ? Appearance::light : Appearance::dark;
    std::vector<std::string> out;
    const QImage image = window->grab().toImage();
    for (const QColor& c : lookColours(old))
        if (uitest::containsColour(image, c, 1)) out.push_back("image holds " + c.name().toStdString());
    const QPalette expected = ui::paletteFor(now);
    const QColor oldText(QRgb(tokenColour(ColourToken::onSurfaceToken, old)));
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) continue;
        // A clear background shows what is behind it.
        const QColor window = w->palette().color(QPalette::Window);
        if (window.alpha() != 0 && window != expected.color(QPalette::Window))
            out.push_back(name(w) + " window colour " + w->palette().color(QPalette::Window).name().toStdString());
        if (w->palette().color(QPalette::WindowText) == oldText || w->palette().color(QPalette::Text) == oldText)
            out.push_back(name(w) + " keeps the old text colour");
    }
    return out;
}

}  // namespace

TEST(SymbolsAndLayoutTest, TheRunsScaleIsTheOneAsked) {
    const char* asked = std::getenv("VX_UI_SCALE");
    EXPECT_EQ(runScale(), asked ? std::atof(asked) : 1.0);
}

TEST_P(LayoutTest, EveryViewInEveryStateDrawsEverySymbolAndShowsAllItsText) {
    Shots shots;
    shots.look = GetParam();
    // Where windows go does not depend on the look: the laptop screens in one of them.
    if (GetParam() == Appearance::light) {
        shots.screens = uitest::smallScreens();
        ASSERT_EQ(shots.screens.size(), 3u);
    }
    takeEveryView(shots);
    if (GetParam() == Appearance::light) EXPECT_GE(shots.onSmallScreens, 3 * 18);
    EXPECT_GE(shots.slots, 40);
    EXPECT_GE(shots.commands, 3) << "the commands of the guidance and the recovery sheet, shown as commands";
    EXPECT_TRUE(shots.blank.empty()) << ::testing::PrintToString(shots.blank);
    std::string list;
    for (const auto& f : shots.faults) list += "  " + f + "\n";
    EXPECT_TRUE(shots.faults.empty()) << shots.faults.size() << " faults:\n" << list;

    // Every name the views asked for is one of the table's, and so drawn (the symbol table
    // tests draw each); the sidebar's own are among them.
    const auto asked = symbols::asked();
    for (const auto& n : asked) {
        EXPECT_TRUE(symbols::isKnown(n)) << "unknown symbol " << n;
        const QImage image = symbols::pixmap(n, 18, Qt::black, runScale()).toImage();
        EXPECT_GE(uitest::distinctColours(image), 2) << n << " draws an empty image";
    }
    for (const char* n : {"square.grid.2x2", "clock.arrow.circlepath", "exclamationmark.bubble", "arrow.down.circle",
                          "gearshape", "mic.fill", "stop.fill", "checkmark.circle.fill", "circle.dashed",
                          "keyboard.fill", "computermouse.fill", "largecircle.fill.circle", "circle"})
        EXPECT_TRUE(std::find(asked.begin(), asked.end(), n) != asked.end()) << n << " was never drawn";
}

TEST_P(LayoutTest, TheSidebarShowsTheSelectedRouteAsARowAndTheMenuStandsOutFromThePanel) {
    windowstest::World w;
    settingsuitest::Pages pages;
    windowsui::MainWindowView main(w.services(), [&pages] { return pages.services(); });
    main.resize(MainWindowTexts::minimumWidth, MainWindowTexts::minimumHeight);
    main.show();
    QApplication::processEvents();
    std::map<QString, QRgb> faces;
    for (auto* b : main.findChildren<QAbstractButton*>())
        if (b->isVisibleTo(&main) && (b->accessibleName() == QStringLiteral("Home") || b->accessibleName() == QStringLiteral("History")))
            faces[b->accessibleName()] = faceAndInk(b->grab().toImage()).first;
    ASSERT_EQ(faces.size(), 2u);
    EXPECT_GT(contrast(faces[QStringLiteral("Home")], faces[QStringLiteral("History")]), 1.08)
        << "the selected row's background is the unselected one's";

    windowsui::PanelView panel(w.services(), false);
    panel.show();
    panel.menu()->popup(panel.mapToGlobal(QPoint(10, 10)));
    QApplication::processEvents();
    const QImage menu = panel.menu()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QRgb behind = faceAndInk(panel.grab().toImage()).first;
    const QRgb edge = menu.pixel(0, menu.height() / 2) | 0xFF000000u;
    EXPECT_GT(contrast(edge, behind), 1.3) << QColor(edge).name().toStdString() << " on "
                                           << QColor(behind).name().toStdString();
    panel.menu()->hide();
}

INSTANTIATE_TEST_SUITE_P(Looks, LayoutTest, ::testing::Values(Appearance::light, Appearance::dark),
                         [](const auto& info) { return std::string(lookName(info.param)); });

// Dark to light and back on open windows, through the stored choice as the setup step and
// the General page write it: every widget of every window follows at once.
TEST(LiveLookSwitchTest, EveryOpenWindowFollowsASwitchBothWays) {
    settingsuitest::installShellLook();
    SetupWin setup;
    ui::AppearanceApplier applier(setup.w.defaults, false);
    setup.w.defaults.setString("appearance", "dark");
    QApplication::processEvents();
    ASSERT_EQ(ui::currentAppearance(), Appearance::dark);
    setup.goTo(WizardStep::appearance);
    setup.window->show();
    windowstest::World w;
    settingsuitest::Pages pages;
    windowsui::MainWindowView main(w.services(), [&pages] { return pages.services(); });
    main.resize(MainWindowTexts::minimumWidth, MainWindowTexts::minimumHeight);
    main.show();
    windowsui::PanelView panel(w.services(), false);
    panel.show();
    setupui::GuidanceDialog guidance("How to grant this permission",
                                     SystemSettingsLink::linuxGuidance(PermissionKind::inputMonitoring));
    guidance.show();
    // A step with symbols and the recovery sheet over it, built in the first look.
    SetupWin permissions;
    permissions.w.defaults.setInteger(PermissionsService::attemptsKey, 2);
    permissions.goTo(WizardStep::permissions);
    permissions.window->show();
    permissions.window->model().showMeHow();
    QApplication::processEvents();
    ASSERT_NE(permissions.window->sheet(), nullptr);
    QApplication::processEvents();
    for (const char* look : {"light", "dark"}) {
        setup.window->model().chooseAppearance(look);
        QApplication::processEvents();
        QApplication::processEvents();
        const Appearance now = std::string(look) == "dark" ? Appearance::dark : Appearance::light;
        ASSERT_EQ(ui::currentAppearance(), now);
        const std::pair<QWidget*, const char*> windows[] = {
            {setup.window.get(), "setup"}, {&main, "main"}, {&panel, "panel"}, {&guidance, "guidance"},
            {permissions.window.get(), "setup-permissions"}, {permissions.window->sheet(), "recovery-sheet"}};
        for (auto [window, what] : windows) {
            uitest::savePng(window->grab().toImage(), std::string("switch-") + what + "-to-" + look);
            const auto left = oldLookLeft(window, now);
            EXPECT_TRUE(left.empty()) << what << " after the switch to " << look << ":\n" << ::testing::PrintToString(left);
        }
    }
    settingsuitest::useAppearance(Appearance::light);
}
