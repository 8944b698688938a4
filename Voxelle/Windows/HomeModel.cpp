/*
 * Backs the Home page with its own TranscriptList over the shared store. List, coordinator and
 * permission changes are all rebroadcast as one changed signal, after which the view re-reads the
 * getters. Each getter is computed on demand from the list and the optional services. A missing
 * clock, engine setting, readiness or dictation state falls back to the system clock, Parakeet,
 * ready or idle, and a missing shortcut store hides the chips. FactOfTheDay picks one of sixteen
 * facts by the local day of the year.
 */
#include "Voxelle/Windows/HomeModel.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Core/Shell/Permissions.h"
#include "Voxelle/Core/Shell/Routes.h"
#include "Voxelle/Input/ShortcutStore.h"
#include "Voxelle/Windows/Formatting.h"
#include "Voxelle/Windows/PanelModel.h"

namespace voxelle {

namespace FactOfTheDay {

// Its length must match the 16 of the header's extern declaration and the modulus in fact(int).
const std::array<std::string_view, 16> facts{
    "You speak at about 150 words a minute, but think closer to 1,000 \u2014 dictation helps close the gap.",
    "The QWERTY layout was designed in the 1870s partly to slow typists down and stop typewriters jamming.",
    "English has around 44 distinct sounds, spelled more than 1,100 different ways.",
    "Your voice is powered by air from your lungs vibrating two folds of tissue up to 300 times a second.",
    "\u201CDictation\u201D comes from the Latin \u201Cdictare\u201D \u2014 to say repeatedly.",
    "Most people can say a word in about a third of a second \u2014 faster than typing three letters.",
    "The average English word is just 4.7 letters long.",
    "Court stenographers can reach over 300 words a minute on a 22-key machine.",
    "Your brain starts planning a sentence roughly 600 milliseconds before you say it.",
    "The word \u201Cset\u201D has more distinct meanings than any other in English \u2014 over 400.",
    "Whispering actually uses more air than speaking normally.",
    "The \u201C@\u201D symbol is a \u201Csnail\u201D in Italian and a \u201Cmonkey\u2019s tail\u201D in Dutch.",
    "On average we say about 16,000 words a day.",
    "Speech recognition began in 1952 with a machine named \u201CAudrey\u201D that understood spoken digits.",
    "Vowels carry most of the volume in speech; consonants carry most of the meaning.",
    "The fastest recorded speaker hit 637 words a minute \u2014 most listeners understand around 150.",
};

std::string_view fact(int dayOfYear) {
    // Zero or negative days count as the first. Day 17 wraps to index 0, and day 366 gives (366 -
    // 1) % 16 = 13.
    if (dayOfYear < 1) dayOfYear = 1;
    return facts[static_cast<std::size_t>((dayOfYear - 1) % 16)];
}

// The local time zone is used, so the fact changes at local midnight.
std::string_view fact(platform::WallTime date) { return fact(formatting::localDayOfYear(date)); }

}  // namespace FactOfTheDay

HomeModel::HomeModel(const WindowsServices& services) : s_(services), list_(services.store, services.mainQueue) {
    // No source carries state of its own here; each only prompts the view to recompute everything.
    subscriptions_.push_back(list_.changed().connect([this] { changed_.emit(); }));
    if (s_.coordinatorChanged) subscriptions_.push_back(s_.coordinatorChanged->connect([this] { changed_.emit(); }));
    if (s_.permissions)
        subscriptions_.push_back(
            s_.permissions->changed().connect([this](const PermissionKind&, const PermissionStatus&) { changed_.emit(); }));
}

HomeModel::~HomeModel() = default;

// A clock service, when set, drives the status sentence, the recent times and the fact, so one
// clock fixes all three.
platform::WallTime HomeModel::now() const { return s_.clock ? s_.clock->wallNow() : std::chrono::system_clock::now(); }

std::string HomeModel::engineName() const { return s_.defaults && whisperChosen(*s_.defaults) ? "Whisper" : "Parakeet"; }

std::string HomeModel::statusLine() const {
    const DictationReadiness readiness = s_.readiness ? s_.readiness() : DictationReadiness::ready;
    std::optional<std::string> last;
    if (!list_.records().empty())
        last = formatting::relativeTime(list_.records().front().createdAt, now(), formatting::RelativePresentation::named,
                                        s_.locale);
    return homeSentence(readiness, engineName(), last);
}

std::optional<WarningBannerState> HomeModel::warning() const {
    // Only the warning homeWarning selects is shown. warningAction makes the same choice again, so
    // a press acts on the warning current at that moment.
    if (const auto w = homeWarning(warningInputs(s_))) return warningBanner(*w);
    return std::nullopt;
}

DictateButtonState HomeModel::dictateButton() const {
    return voxelle::dictateButton(s_.dictationState ? s_.dictationState() : DictationState::idle());
}

std::optional<ShortcutChipsState> HomeModel::dictateChips() const {
    // A missing store or an unset shortcut hides the chips.
    if (!s_.shortcutStore) return std::nullopt;
    if (const auto p = primaryShortcut(*s_.shortcutStore)) return ShortcutChipsState::make(*p, HomeTexts::dictateCaption);
    return std::nullopt;
}

std::optional<ShortcutChipsState> HomeModel::cancelChips() const {
    if (!s_.shortcutStore) return std::nullopt;
    if (const auto c = cancelShortcut(*s_.shortcutStore)) return ShortcutChipsState::make(*c, HomeTexts::cancelCaption);
    return std::nullopt;
}

std::array<StatCardState, 3> HomeModel::stats() const {
    const HistoryStats& st = list_.stats();
    // Dictations shows plain digits, while words use the locale's grouping, so 12345 words reads
    // 12,345 in en_US.
    return {StatCardState{kitLabel("Dictations"), std::to_string(st.dictations), "text.bubble"},
            StatCardState{kitLabel("Words dictated"), formatting::groupedInteger(st.words, s_.locale), "doc.text"},
            StatCardState{kitLabel("Active engine"), engineName(), "waveform"}};
}

// Copies the view out of the static table.
std::string HomeModel::fact() const { return std::string(FactOfTheDay::fact(now())); }

std::vector<RecentRow> HomeModel::recent() const { return recentRows(list_.records(), now(), s_.locale); }

void HomeModel::dictate() { toggleDictation(s_); }

void HomeModel::warningAction() {
    if (const auto w = homeWarning(warningInputs(s_))) runWarningAction(*w, s_);
}

void HomeModel::seeAll() {
    // Without a route service the press does nothing.
    if (s_.route) s_.route->navigate(DetailRoute::history());
}

}  // namespace voxelle
