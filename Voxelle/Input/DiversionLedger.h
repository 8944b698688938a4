#pragma once
// Shared by the HID++ listener and the dictation coordinator: button edges, the record
// of the controls this application diverted on the mouse (kept across launches, so a
// diversion left behind by a crash is undone at the next launch), and which mouse
// buttons the stored shortcuts use.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "Voxelle/Input/Shortcut.h"

namespace platform {
class Defaults;
}

namespace voxelle {

enum class ButtonPhase { pressed, released };

constexpr std::string_view toRaw(ButtonPhase p) { return p == ButtonPhase::pressed ? "pressed" : "released"; }

// Turns the two kinds of reports about a diverted control (the set of held controls,
// and single press or release events) into one clean sequence of edges per control.
// HID++ thread only.
struct ButtonEdgeTracker {
    enum class Source { heldSet, edge };

    struct Believed {
        ButtonPhase phase = ButtonPhase::released;  // the state last emitted
        std::set<Source> sourcesSeen;               // sources that reported it since
        double since = 0;                           // time of the report that moved it there
    };

    std::map<std::uint16_t, Believed> believed;

    // The edges to emit for this report, in order: none, one, or released then pressed.
    std::vector<ButtonPhase> apply(std::uint16_t cid, bool down, Source source, double at);
};

inline constexpr const char* kDivertedCIDsKey = "hidpp.divertedCIDs";

// Control queue only after construction.
class DiversionLedger {
public:
    // Reads the stored list; absent, not a list of integers: empty. Values that cannot
    // be control IDs (outside 0...65535) are skipped.
    explicit DiversionLedger(platform::Defaults& defaults);

    // Controls diverted by this application and not yet released, as far as it knows.
    std::set<std::uint16_t> held;
    // Those found stored at construction: left diverted by an earlier run.
    const std::set<std::uint16_t>& stranded() const { return stranded_; }

    // Stores `held` in ascending order (an empty ledger stores an empty list).
    void persist();

private:
    platform::Defaults& defaults_;
    std::set<std::uint16_t> stranded_;
};

namespace BoundMouseButtons {
// Mouse-button numbers of every shortcut in the table, the cancel action's included.
std::set<std::int64_t> numbers(const ShortcutTable& table);
// The controls behind them: button 3 is 0x53, button 4 is 0x56; others have none.
std::set<std::uint16_t> divertibleCIDs(const ShortcutTable& table);
// The control of a mouse-button number, and the other way round.
std::optional<std::uint16_t> cidForButton(std::int64_t buttonNumber);
std::optional<std::int64_t> buttonForCID(std::uint16_t cid);
}  // namespace BoundMouseButtons

}  // namespace voxelle
