#pragma once
// The Home page: the greeting with the status sentence (the newest dictation's named
// relative time), the most urgent warning only, the dictate card with its chips, the
// three statistics, the fact of the day and the recent transcripts.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Core/Clock.h"
#include "Platform/Core/Signal.h"
#include "Voxelle/Settings/SettingsKit.h"
#include "Voxelle/Windows/HistoryModel.h"
#include "Voxelle/Windows/PanelElements.h"
#include "Voxelle/Windows/TranscriptList.h"
#include "Voxelle/Windows/WindowsServices.h"

namespace voxelle {

namespace HomeTexts {
inline constexpr std::string_view title = "Welcome to Voxelle";
inline constexpr std::string_view dictateTitle = "Dictate into any app";
inline constexpr std::string_view didYouKnow = "Did you know?";
inline constexpr std::string_view recentTitle = "Recent Dictations";
inline constexpr std::string_view seeAll = "See all";
inline constexpr std::string_view dictateCaption = "dictate";
inline constexpr std::string_view cancelCaption = "cancel";
}  // namespace HomeTexts

namespace FactOfTheDay {
extern const std::array<std::string_view, 16> facts;
// The fact for the n-th day of a year (1 for the first): (n - 1) mod 16.
std::string_view fact(int dayOfYear);
// The fact for a date in the local calendar.
std::string_view fact(platform::WallTime date);
}  // namespace FactOfTheDay

struct StatCardState {
    // Upper-cased.
    std::string label;
    std::string value;
    std::string systemImage;
    bool operator==(const StatCardState&) const = default;
};

class HomeModel {
public:
    explicit HomeModel(const WindowsServices& services);
    ~HomeModel();
    HomeModel(const HomeModel&) = delete;
    HomeModel& operator=(const HomeModel&) = delete;

    std::string engineName() const;
    std::string statusLine() const;
    std::optional<WarningBannerState> warning() const;
    DictateButtonState dictateButton() const;
    std::optional<ShortcutChipsState> dictateChips() const;
    std::optional<ShortcutChipsState> cancelChips() const;
    // Statistics and the recent section show only with records.
    bool hasRecords() const { return !list_.records().empty(); }
    std::array<StatCardState, 3> stats() const;
    std::string fact() const;
    std::vector<RecentRow> recent() const;

    void dictate();
    void warningAction();
    // "See all" and the recent card's "View all".
    void seeAll();

    TranscriptList& list() { return list_; }
    platform::Signal<>& changed() { return changed_; }

private:
    platform::WallTime now() const;

    WindowsServices s_;
    TranscriptList list_;
    platform::Signal<> changed_;
    std::vector<platform::Subscription> subscriptions_;
};

}  // namespace voxelle
