#include <gtest/gtest.h>

#include <QImage>

#include <set>

#include "Platform/Core/AppIdentity.h"
#include "Platform/Testing/MemoryLogSink.h"
#include "Voxelle/Settings/UI/Symbols.h"
#include "tests/Voxelle/App/UI/QtTestApplication.h"

using namespace voxelle;

namespace {

// Pixels at least half opaque.
int inkedPixels(const QImage& source) {
    // Converted so qAlpha reads the alpha straight from each pixel whatever format the pixmap had.
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) >= 128) ++n;
    return n;
}

// Installs an in-memory log for the test and puts the one before back.
struct LogCapture {
    std::shared_ptr<platform::MemoryLogSink> sink = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::LogSink> before = platform::exchangeLogSink(sink);
    ~LogCapture() { platform::exchangeLogSink(before); }
};

}  // namespace

TEST(SymbolTableTest, EveryNameIsDrawnInItsTintAtScaleOneAndTwo) {
    const QColor tint(0x1A, 0x73, 0xE8);
    // The table must hold at least 32 names, so an emptied or truncated table fails here.
    ASSERT_GE(symbols::names().size(), 32u);
    std::set<std::string_view> seen;
    for (std::string_view name : symbols::names()) {
        EXPECT_TRUE(seen.insert(name).second) << "twice in the table: " << name;
        EXPECT_TRUE(symbols::isKnown(name)) << name;
        for (qreal dpr : {1.0, 2.0}) {
            const QPixmap pixmap = symbols::pixmap(name, 18, tint, dpr);
            ASSERT_FALSE(pixmap.isNull()) << name;
            // The width is in device pixels: 18 at scale two is 36.
            EXPECT_EQ(pixmap.width(), static_cast<int>(18 * dpr)) << name;
            EXPECT_EQ(pixmap.devicePixelRatio(), dpr) << name;
            const QImage image = pixmap.toImage();
            const int area = image.width() * image.height();
            // A symbol covers a visible part of its box, and no symbol is a filled square.
            EXPECT_GE(inkedPixels(image) * 25, area) << name << " at scale " << dpr << " is (nearly) blank";
            EXPECT_LT(inkedPixels(image), area) << name;
            EXPECT_TRUE(uitest::containsColour(image, tint, 8)) << name << " is not drawn in its tint";
        }
    }
}

TEST(SymbolTableTest, NoTwoNamesDrawTheSameImage) {
    std::map<QByteArray, std::string_view> byImage;
    for (std::string_view name : symbols::names()) {
        // Black at scale one, with the raw bytes of the image as the map key, so two symbols
        // collide only if every pixel matches.
        const QImage image = symbols::pixmap(name, 24, Qt::black, 1).toImage().convertToFormat(QImage::Format_ARGB32);
        const QByteArray bytes(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
        // When emplace finds the same bytes, it points at the name that drew them first.
        const auto [it, fresh] = byImage.emplace(bytes, name);
        EXPECT_TRUE(fresh) << name << " draws the same image as " << it->second;
    }
}

TEST(SymbolTableTest, AnUnknownNameIsOneFaultInTheLogAndAVisibleStandIn) {
    LogCapture log;
    const QColor tint(0xB3, 0x26, 0x1E);
    const QPixmap first = symbols::pixmap("no.such.symbol", 18, tint, 2);
    // Asked twice, at two scales, yet the log must hold one entry: the fault is logged once per
    // unknown name, not once per call.
    const QPixmap again = symbols::pixmap("no.such.symbol", 18, tint, 1);
    for (const QPixmap& p : {first, again}) {
        EXPECT_GT(inkedPixels(p.toImage()), 0);
        EXPECT_TRUE(uitest::containsColour(p.toImage(), tint, 8));
    }
    const auto entries = log.sink->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, platform::LogLevel::fault);
    EXPECT_EQ(entries[0].subsystem, platform::appIdentity().identifier);
    EXPECT_EQ(entries[0].category, "symbols");
    EXPECT_EQ(entries[0].message, "no symbol named \"no.such.symbol\"; a stand-in is drawn");
    EXPECT_FALSE(symbols::isKnown("no.such.symbol"));
    // asked() still records the unknown name.
    const auto asked = symbols::asked();
    EXPECT_TRUE(std::find(asked.begin(), asked.end(), "no.such.symbol") != asked.end());
}
