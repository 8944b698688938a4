#include "tests/Voxelle/App/UI/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QFontDatabase>

#include "Voxelle/App/UI/Theme.h"

#include <memory>
#include <set>

namespace uitest {

namespace {

class QtEnvironment final : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "voxelle_app_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        // The kit draws in the program's colours, as the program installs them.
        voxelle::ui::installKitLook();
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

std::filesystem::path renderFolder() {
    const auto folder = std::filesystem::current_path() / "voxelle_app_ui_renders";
    std::filesystem::create_directories(folder);
    return folder;
}

std::filesystem::path savePng(const QImage& image, const std::string& name) {
    const auto path = renderFolder() / (name + ".png");
    image.save(QString::fromStdString(path.string()), "PNG");
    return path;
}

bool containsColour(const QImage& source, QColor colour, int tolerance) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            if (qAlpha(p) < 128) continue;
            if (std::abs(qRed(p) - colour.red()) <= tolerance && std::abs(qGreen(p) - colour.green()) <= tolerance &&
                std::abs(qBlue(p) - colour.blue()) <= tolerance)
                return true;
        }
    }
    return false;
}

int distinctColours(const QImage& source) {
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) colours.insert(line[x]);
    }
    return static_cast<int>(colours.size());
}

}  // namespace uitest
