#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "Voxelle/Settings/UI/KitWidgets.h"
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
