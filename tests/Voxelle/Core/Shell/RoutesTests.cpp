/*
 * Tests the raw-string conversions of the settings and main sections, the case numbers, equality
 * and hashing of DetailRoute, and MainWindowRoute's history. Navigation appends to the history and
 * cuts off any forward entries, back and forward move an index through it, and only real moves
 * announce a change.
 */
#include <gtest/gtest.h>

#include "Voxelle/Core/Shell/Routes.h"

using namespace voxelle;

TEST(RouteValues, RawValuesCaseNumbersAndEquality) {
    // The names are listed in the order of allSettingsSections, and each must convert both ways.
    const char* names[] = {"general", "shortcuts", "engine", "cleanup", "dictionary", "snippets"};
    for (std::size_t i = 0; i < allSettingsSections.size(); ++i) {
        EXPECT_EQ(toRaw(allSettingsSections[i]), names[i]);
        EXPECT_EQ(settingsSectionFromRaw(names[i]), allSettingsSections[i]);
    }
    // Parsing is case-sensitive, and "home" is not a settings section.
    EXPECT_EQ(settingsSectionFromRaw("General"), std::nullopt);
    EXPECT_EQ(settingsSectionFromRaw("home"), std::nullopt);
    EXPECT_EQ(mainSectionFromRaw("history"), MainSection::history);
    // "settings" names a SettingsGroup, not a main section.
    EXPECT_EQ(mainSectionFromRaw("settings"), std::nullopt);
    EXPECT_EQ(toRaw(SettingsGroup::settings), "settings");

    // Case numbers run 0 to 3 in the order home, history, settings index, settings.
    EXPECT_EQ(DetailRoute::home().caseNumber(), 0);
    EXPECT_EQ(DetailRoute::history().caseNumber(), 1);
    EXPECT_EQ(DetailRoute::settingsIndex().caseNumber(), 2);
    EXPECT_EQ(DetailRoute::settings(SettingsSection::engine).caseNumber(), 3);
    EXPECT_NE(DetailRoute::settings(SettingsSection::engine), DetailRoute::settings(SettingsSection::general));
    EXPECT_EQ(DetailRoute::settings(SettingsSection::engine), DetailRoute::settings(SettingsSection::engine));
    // The section of a non-settings route plays no part.
    EXPECT_EQ(DetailRoute::home(), (DetailRoute{DetailRoute::Kind::home, SettingsSection::snippets}));
    EXPECT_EQ(DetailRoute::home().hash(), (DetailRoute{DetailRoute::Kind::home, SettingsSection::snippets}.hash()));
    EXPECT_NE(DetailRoute::settings(SettingsSection::engine).hash(),
              DetailRoute::settings(SettingsSection::general).hash());
}

TEST(MainWindowRouteTest, RepeatsAreIgnoredAndBackForwardWalkTheHistory) {
    MainWindowRoute route;
    int changes = 0;
    auto sub = route.changed().connect([&](const DetailRoute&) { ++changes; });
    // Navigating to home is a repeat of the starting route: the history stays at one entry and no
    // change is announced.
    route.navigate(DetailRoute::home());
    EXPECT_EQ(route.history().size(), 1u);
    EXPECT_EQ(route.index(), 0u);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(route.canGoBack());
    EXPECT_FALSE(route.canGoForward());

    route.navigate(DetailRoute::history());
    route.navigate(DetailRoute::settingsIndex());
    // Two navigations and two steps back announce four changes; the third goBack at the start
    // changes nothing and keeps the count at 4.
    route.goBack();
    route.goBack();
    EXPECT_EQ(route.current(), DetailRoute::home());
    EXPECT_EQ(route.index(), 0u);
    EXPECT_FALSE(route.canGoBack());
    EXPECT_TRUE(route.canGoForward());
    route.goBack();  // nothing further back
    EXPECT_EQ(changes, 4);

    // Navigating from index 0 drops the forward entries for history and the settings index,
    // leaving home and the new route.
    route.navigate(DetailRoute::settings(SettingsSection::engine));
    EXPECT_EQ(route.history(),
              (std::vector<DetailRoute>{DetailRoute::home(), DetailRoute::settings(SettingsSection::engine)}));
    EXPECT_EQ(route.index(), 1u);
    EXPECT_FALSE(route.canGoForward());
    route.goForward();  // nothing further forward
    EXPECT_EQ(route.index(), 1u);

    route.navigate(DetailRoute::settings(SettingsSection::general));
    EXPECT_EQ(route.history().size(), 3u);
    // Going back and then forward returns to the last route navigated to.
    route.goBack();
    route.goForward();
    EXPECT_EQ(route.current(), DetailRoute::settings(SettingsSection::general));
}
