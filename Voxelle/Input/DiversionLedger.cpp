/*
 * Implements the edge tracker, the loading and storing of the diversion ledger, and the mapping
 * between shortcut mouse buttons and side-button control IDs. The ledger reads its stored list
 * only at construction and copies it into both held and stranded. Later callers change held and
 * call persist() to write it back.
 */
#include "Voxelle/Input/DiversionLedger.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Input/HIDPlusPlus.h"

namespace voxelle {

std::vector<ButtonPhase> ButtonEdgeTracker::apply(std::uint16_t cid, bool down, Source source, double at) {
    const ButtonPhase target = down ? ButtonPhase::pressed : ButtonPhase::released;
    auto it = believed.find(cid);
    if (it == believed.end()) {
        // An unknown control counts as released, so a release for it emits nothing and creates no
        // entry.
        if (!down) return {};
        believed[cid] = Believed{ButtonPhase::pressed, {source}, at};
        return {ButtonPhase::pressed};
    }
    auto& b = it->second;
    if (b.phase != target) {
        b = Believed{target, {source}, at};
        return {target};
    }
    if (!b.sourcesSeen.count(source)) {
        b.sourcesSeen.insert(source);
        return {};
    }
    // A press event repeated half a second after a confirmed press: the release was
    // lost in between.
    if (source == Source::edge && down && at - b.since >= 0.5) {
        b = Believed{ButtonPhase::pressed, {Source::edge}, at};
        return {ButtonPhase::released, ButtonPhase::pressed};
    }
    return {};
}

DiversionLedger::DiversionLedger(platform::Defaults& defaults) : defaults_(defaults) {
    // Values outside 0...65535 are dropped before the cast, so the cast never truncates.
    if (auto list = defaults_.integerList(kDivertedCIDsKey))
        for (auto value : *list)
            if (value >= 0 && value <= 0xFFFF) held.insert(static_cast<std::uint16_t>(value));
    stranded_ = held;
}

void DiversionLedger::persist() {
    std::vector<std::int64_t> list(held.begin(), held.end());  // a set iterates in ascending order
    platform::saveOrHold([&] { defaults_.setIntegerList(kDivertedCIDsKey, std::move(list)); });
}

std::set<std::int64_t> BoundMouseButtons::numbers(const ShortcutTable& table) {
    std::set<std::int64_t> out;
    for (auto& [_, list] : table)
        for (auto& s : list)
            if (s.trigger.kind == Shortcut::TriggerKind::mouseButton) out.insert(s.trigger.buttonNumber);
    return out;
}

std::optional<std::uint16_t> BoundMouseButtons::cidForButton(std::int64_t buttonNumber) {
    if (buttonNumber == 3) return kSideButtonBackCID;
    if (buttonNumber == 4) return kSideButtonForwardCID;
    return std::nullopt;
}

std::optional<std::int64_t> BoundMouseButtons::buttonForCID(std::uint16_t cid) {
    if (cid == kSideButtonBackCID) return 3;
    if (cid == kSideButtonForwardCID) return 4;
    return std::nullopt;
}

std::set<std::uint16_t> BoundMouseButtons::divertibleCIDs(const ShortcutTable& table) {
    std::set<std::uint16_t> out;
    for (auto n : numbers(table))
        if (auto cid = cidForButton(n)) out.insert(*cid);
    return out;
}

}  // namespace voxelle
