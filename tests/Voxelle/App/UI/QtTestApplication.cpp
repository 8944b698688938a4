/*
 * Sets up one QApplication on the offscreen platform before any test runs and tears it down after
 * the last one, and gives tests helpers for screens and rendered images. writeScreens lays a large
 * primary screen and the three kSmall screens side by side in a temporary config file. SetUp must
 * point QT_QPA_PLATFORM at that file before the QApplication is built, because the platform reads
 * it only then. It also installs a work-area source that smallScreens answers. The image helpers
 * convert any input to ARGB32 and scan it pixel by pixel.
 */
#include "tests/Voxelle/App/UI/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScreen>
#include <QWidget>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

#include "Voxelle/App/UI/Theme.h"
#include "Voxelle/Settings/UI/ScreenFit.h"

namespace uitest {

namespace {

// One smaller screen: `screen` is the offscreen screen's name, `name` the label tests report,
// `size` its extent in the views' units, and `panel` the strip a desktop panel takes from it.
struct LaptopScreen {
    // The offscreen platform orders its screens by name: the first is the primary one.
    const char* screen;
    const char* name;
    QSize size;
    // Left, top, right, bottom; only the edge the panel sits on is non-zero.
    QMargins panel;
};

// Each entry yields one offscreen screen and, through smallScreens, one SmallScreen.
const LaptopScreen kSmall[] = {{"1 laptop", "1366x768", {1366, 768}, {0, 0, 0, 30}},
                               {"2 laptop", "1280x720", {1280, 720}, {0, 32, 0, 0}},
                               {"3 desktop", "1600x1000", {1600, 1000}, {0, 0, 0, 30}}};

// The factor Qt applies to the views, so the configured device pixels can be that many times the
// view sizes; unset means 1.
double scale() {
    const char* asked = std::getenv("QT_SCALE_FACTOR");
    return asked ? std::atof(asked) : 1.0;
}

// The screens as the offscreen platform reads them, in device pixels.
std::filesystem::path writeScreens() {
    // Offsets and sizes are scaled and rounded together, so at k = 2 the first laptop starts at x
    // 5120 with width 2732.
    const double k = scale();
    QJsonArray screens;
    auto add = [&](const char* name, int x, QSize size) {
        screens.append(QJsonObject{{"name", QString::fromUtf8(name)},
                                   {"x", static_cast<int>(std::lround(x * k))},
                                   {"y", 0},
                                   {"width", static_cast<int>(std::lround(size.width() * k))},
                                   {"height", static_cast<int>(std::lround(size.height() * k))},
                                   {"logicalDpi", 96},
                                   {"logicalBaseDpi", 96},
                                   {"dpr", 1}});
    };
    // Screens sit in one row: the large one at 0, then 2560, 3926 and 5206 at scale 1, each
    // starting where the previous ends.
    int x = 2560;
    add("0 large", 0, {2560, 1600});
    for (const LaptopScreen& s : kSmall) {
        add(s.screen, x, s.size);
        x += s.size.width();
    }
    // The process id keeps concurrent test programs from sharing one file.
    const auto path =
        std::filesystem::temp_directory_path() / ("vx-ui-screens-" + std::to_string(::getpid()) + ".json");
    std::ofstream(path) << QJsonDocument(QJsonObject{{"screens", screens}}).toJson().toStdString();
    return path;
}

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        screens_ = writeScreens();
        // Must come before the QApplication below; the platform reads its configuration when the
        // application starts.
        qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens_.string()).c_str());
        // Static because QApplication keeps references to argc and argv for its whole lifetime.
        static int argc = 1;
        static char name[] = "voxelle_app_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // The kit draws in the program's colours, as the program installs them.
        voxelle::ui::installKitLook();
        // The laptops' panels, as their window managers publish them.
        voxelle::settingsui::setWorkAreaSource([](const QScreen& screen) -> std::optional<QRect> {
            // Only the small screens publish a work area; any other screen, the large one
            // included, gets nullopt.
            for (const SmallScreen& s : smallScreens())
                if (s.screen == &screen) return s.available;
            return std::nullopt;
        });
    }
    void TearDown() override {
        // Cleared before the application goes, since the source looks up QScreens that die with
        // it.
        voxelle::settingsui::setWorkAreaSource(nullptr);
        app_.reset();
        // The config file is needed only while the application starts, and is removed last.
        std::filesystem::remove(screens_);
    }

private:
    std::filesystem::path screens_;
    std::unique_ptr<QApplication> app_;
};

// Registration during static initialisation; gtest owns the environment and calls SetUp before the
// first test.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Ordered as kSmall; a name no screen carries is skipped, so the result can hold fewer than three.
std::vector<SmallScreen> smallScreens() {
    std::vector<SmallScreen> out;
    // At scale 1 the first laptop's geometry (2560, 0, 1366, 768) minus its 30 px foot panel
    // leaves (2560, 0, 1366, 738).
    for (const LaptopScreen& laptop : kSmall)
        for (QScreen* screen : QGuiApplication::screens())
            if (screen->name() == QString::fromUtf8(laptop.screen))
                out.push_back({laptop.name, screen, screen->geometry().marginsRemoved(laptop.panel)});
    return out;
}

std::filesystem::path renderFolder() {
    const auto folder = std::filesystem::current_path() / "voxelle_app_ui_renders";
    // Creating a folder that already exists changes nothing, so each call may repeat it.
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path savePng(const QImage& image, const std::string& name) {
    const auto path = renderFolder() / (name + ".png");
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

bool containsColour(const QImage& source, QColor colour, int tolerance) {
    // Converting to ARGB32 gives unpremultiplied channels, so colours compare as the user sees
    // them whatever the source format.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            // Pixels under half opacity are skipped, so faint edges never count as a match.
            if (qAlpha(p) < 128) continue;
            // Each channel must lie within tolerance inclusive: (10,20,30) with tolerance 3
            // matches (13,17,30) but not (14,20,30).
            if (std::abs(qRed(p) - colour.red()) <= tolerance && std::abs(qGreen(p) - colour.green()) <= tolerance &&
                std::abs(qBlue(p) - colour.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

int distinctColours(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    // Whole ARGB values are compared, so pixels differing only in alpha count separately.
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) colours.insert(line[x]);
    }
    return static_cast<int>(colours.size());
}

}  // namespace uitest
