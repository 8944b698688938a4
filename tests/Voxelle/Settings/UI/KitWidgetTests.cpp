#include <gtest/gtest.h>

#include <QApplication>
#include <QPainter>
#include <QTest>

#include "Voxelle/Settings/UI/KitWidgets.h"
#include "Voxelle/Settings/UI/SettingsPages.h"
#include "tests/Voxelle/Settings/UI/SettingsUiSupport.h"

using namespace voxelle;
using namespace voxelle::settingsui;
using settingsuitest::childrenOf;

namespace {

template <class T>
int visibleCount(QWidget* w) {
    int n = 0;
    for (T* c : childrenOf<T>(w))
        if (c->isVisibleTo(w)) ++n;
    return n;
}

}  // namespace

TEST(KitWidgetTest, SidebarRowsLineUpTheirTitlesAndShowThePillOnlyWhenComingSoon) {
    settingsuitest::installShellLook();
    QWidget list;
    auto* wide = new SidebarRow({"Character", "character.book.closed", true, false}, &list);
    auto* narrow = new SidebarRow({"General", "gearshape", false, true}, &list);
    wide->move(0, 0);
    narrow->move(0, 40);
    wide->resize(300, 30);
    narrow->resize(300, 30);
    list.show();
    QApplication::processEvents();
    EXPECT_EQ(visibleCount<ComingSoonPill>(wide), 1);
    EXPECT_EQ(visibleCount<ComingSoonPill>(narrow), 0);
    auto title = [](QWidget* row) { return childrenOf<TokenLabel>(row).front(); };
    EXPECT_EQ(title(wide)->x(), title(narrow)->x());
    narrow->render({"General", "gearshape", true, false});
    EXPECT_EQ(visibleCount<ComingSoonPill>(narrow), 1);
}

TEST(KitWidgetTest, ChipsJoinTheCapsWithPlusAndEndInTheCaption) {
    settingsuitest::installShellLook();
    ShortcutChipsView chips(ShortcutChipsState::make({{2}, Shortcut::Trigger::key(49)}, "to dictate"), nullptr);
    std::vector<QString> caps, labels;
    for (auto* c : childrenOf<KeyCapView>(&chips)) caps.push_back(c->text());
    for (auto* l : childrenOf<TokenLabel>(&chips)) labels.push_back(l->text());
    EXPECT_EQ(caps, (std::vector<QString>{QStringLiteral("Alt"), QStringLiteral("Space")}));
    EXPECT_EQ(labels, (std::vector<QString>{QStringLiteral("+"), QStringLiteral("TO DICTATE")}));
    ShortcutChipsView empty(ShortcutChipsState::make({{0}, Shortcut::Trigger::modifiersOnly()}, "x"), nullptr);
    EXPECT_TRUE(childrenOf<KeyCapView>(&empty).empty());
    EXPECT_EQ(childrenOf<TokenLabel>(&empty).size(), 1u);
}

TEST(KitWidgetTest, SegmentedWritesOnEveryClickAndPrimaryButtonIgnoresClicksWhenDisabled) {
    settingsuitest::installShellLook();
    SettingsSegmented seg(nullptr);
    seg.render({{{"a", "A"}, {"b", "B"}}, "a"});
    seg.resize(200, 40);
    std::vector<std::string> writes;
    seg.onSelect = [&](const std::string& v) { writes.push_back(v); };
    seg.show();
    QTest::mouseClick(&seg, Qt::LeftButton, {}, QPoint(50, 20));   // the selected one: written again
    QTest::mouseClick(&seg, Qt::LeftButton, {}, QPoint(150, 20));
    EXPECT_EQ(writes, (std::vector<std::string>{"a", "b"}));

    PrimaryActionButton button(nullptr);
    int clicks = 0;
    button.onClick = [&] { ++clicks; };
    button.render({"Save Mapping", false});
    button.resize(200, 40);
    button.show();
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
    button.render({"Save Mapping", true});
    QTest::mouseClick(&button, Qt::LeftButton);
    EXPECT_EQ(clicks, 1);
}

TEST(KitWidgetTest, AMultilineFieldGrowsFromThreeToSixLines) {
    settingsuitest::installShellLook();
    SettingsField field(true, nullptr);
    field.render(FieldState::make("Insert this instead", "", "one line", true, true));
    const int three = field.editor()->height();
    field.render(FieldState::make("Insert this instead", "", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10", true, true));
    const int six = field.editor()->height();
    EXPECT_GT(six, three);
    const int line = QFontMetrics(field.editor()->font()).lineSpacing();
    EXPECT_EQ(six - three, 3 * line);
}

namespace {

// The cap drawn at `scale`, with its text or with none.
QImage drawnCap(const QString& text, QSize size, qreal scale, QColor behind) {
    KeyCapView cap(text.toStdString(), nullptr);
    cap.resize(size);
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(behind);
    QPainter p(&image);
    cap.render(&p);
    return image;
}

// The first and last columns where the text made a mark: pixels that differ from the same
// cap without text by a tenth of the way from its face to the text's colour.
std::pair<int, int> inkColumns(const QImage& withText, const QImage& without, QColor text, QColor face) {
    auto distance = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    const int threshold = distance(text, face) / 10;
    int first = withText.width(), last = -1;
    for (int x = 0; x < withText.width(); ++x)
        for (int y = 0; y < withText.height(); ++y)
            if (distance(QColor(withText.pixel(x, y)), QColor(without.pixel(x, y))) > threshold) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

}  // namespace

// The text of every cap keeps clear of both edges, by the same room on each side
// ("Super" used to touch its right edge), at scale 1 and 2, in light and dark.
TEST(KitWidgetTest, KeyCapTextKeepsTheSameRoomFromBothEdges) {
    // The label face fully hinted, as desktops often draw it: a hinted text at scale 2 is not
    // twice its width at scale 1, which is where a cap sized and centred by its advance at
    // scale 1 went wrong.
    SettingsLook hinted;
    hinted.colour = [](ColourToken t) { return ui::tokenColor(t); };
    hinted.label = [] {
        QFont f = ui::labelFont();
        f.setHintingPreference(QFont::PreferFullHinting);
        return f;
    };
    setSettingsLook(hinted);
    for (Appearance a : {Appearance::light, Appearance::dark}) {
        settingsuitest::useAppearance(a);
        const QColor text(QRgb(tokenColour(ColourToken::onSurfaceToken, a)));
        const QColor face(QRgb(tokenColour(ColourToken::surfaceContainerLowest, a)));
        const QColor behind(QRgb(tokenColour(ColourToken::surfaceContainerHigh, a)));
        for (const char* label : {"Super", "Ctrl", "Alt", "Shift", "Space", "Fn", "A", "W", "\u238B", "Middle Click",
                                  "Mouse 4", "Key 200", "F12"}) {
            const QString name = QString::fromUtf8(label);
            const QSize size = KeyCapView(label, nullptr).sizeHint();
            for (qreal scale : {1.0, 2.0}) {
                const QImage image = drawnCap(name, size, scale, behind);
                const auto [first, last] = inkColumns(image, drawnCap(QString(), size, scale, behind), text, face);
                ASSERT_LE(first, last) << label << " drew no text";
                const int left = first, right = image.width() - 1 - last;
                // The outline takes the outermost pixel; 4 more at least stay clear.
                EXPECT_GE(std::min(left, right), static_cast<int>(5 * scale)) << label << " at " << scale;
                EXPECT_LE(std::abs(left - right), 1) << label << " at " << scale << ": " << left << " | " << right;
            }
        }
    }
    settingsuitest::useAppearance(Appearance::light);
    settingsuitest::installShellLook();
}

// A toggle's caption reads as a line of prose: in sentence case and untracked, in the label
// face; the General page shows no version line of its own (the main window shows it beside
// every page).
TEST(KitWidgetTest, ToggleCaptionsAreSentencesAndGeneralShowsNoSecondVersionLine) {
    settingsuitest::Pages pages;
    GeneralSettingsView page(pages.services());
    page.resize(720, 1000);
    page.show();
    QApplication::processEvents();
    std::vector<QString> captions;
    for (auto* row : settingsuitest::childrenOf<SettingsToggleRow>(&page)) {
        const auto labels = settingsuitest::childrenOf<TokenLabel>(row);
        ASSERT_EQ(labels.size(), 2u);
        if (!row->isVisibleTo(&page)) continue;
        captions.push_back(labels[1]->text());
        EXPECT_EQ(labels[1]->font().letterSpacing(), 0.0);
        EXPECT_EQ(labels[1]->font().family(), labelFont().family());
    }
    EXPECT_EQ(captions, (std::vector<QString>{
                            QStringLiteral("If the cursor is hard against a word, start with a space instead of running into it"),
                            QStringLiteral("Start with your desktop"), QStringLiteral("Play start and stop sounds")}));
    for (auto* l : page.findChildren<QLabel*>()) EXPECT_FALSE(l->text().startsWith(QStringLiteral("Voxelle v")));
}
