/*
 * Encodes and decodes HID++ frames and builds the three request frames used on the controls
 * feature. It also unpacks the diverted-button event into the set of held control IDs. Encoding
 * always yields the fixed report length and decoding accepts only that exact length, so
 * re-encoding any decoded frame gives back the same bytes.
 */
#include "Voxelle/Input/HIDPlusPlus.h"

#include <cstdio>

namespace voxelle {

std::vector<std::uint8_t> HIDPlusPlusFrame::encode() const {
    const bool isLong = length == Length::longReport;
    const std::size_t total = isLong ? 20 : 7;
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.push_back(isLong ? hidpp::kLongReportId : hidpp::kShortReportId);
    out.push_back(deviceIndex);
    out.push_back(featureIndex);
    // Example: functionID 3 and softwareID 0x0B pack into 0x3B. Bits above the low nibble of
    // either field are dropped.
    out.push_back(static_cast<std::uint8_t>(((functionID << 4) & 0xF0) | (softwareID & 0x0F)));
    // Copying stops at the total, so a long frame carries at most 16 parameters and a short one 3.
    // The resize then pads with zeros.
    for (std::size_t i = 0; i < params.size() && out.size() < total; ++i) out.push_back(params[i]);
    out.resize(total, 0);
    return out;
}

std::optional<HIDPlusPlusFrame> HIDPlusPlusFrame::decode(std::span<const std::uint8_t> data) {
    if (data.empty()) return std::nullopt;
    HIDPlusPlusFrame f;
    if (data[0] == hidpp::kShortReportId) {
        if (data.size() != 7) return std::nullopt;
        f.length = Length::shortReport;
    } else if (data[0] == hidpp::kLongReportId) {
        if (data.size() != 20) return std::nullopt;
        f.length = Length::longReport;
    } else {
        return std::nullopt;
    }
    f.deviceIndex = data[1];
    f.featureIndex = data[2];
    f.functionID = data[3] >> 4;
    f.softwareID = data[3] & 0x0F;
    // Parameters are every byte after the fourth: 3 for a short report, 16 for a long one.
    f.params.assign(data.begin() + 4, data.end());
    return f;
}

HIDPlusPlusFrame HIDPlusPlusFrame::getFeature(std::uint16_t featureID) {
    // The ID is sent big-endian, so 0x1B04 becomes the bytes 0x1B, 0x04. The request goes to
    // feature index 0.
    return {Length::longReport, hidpp::kDeviceIndex, 0x00, hidpp::kFunctionGetFeature, hidpp::kSoftwareId,
            {static_cast<std::uint8_t>(featureID >> 8), static_cast<std::uint8_t>(featureID & 0xFF)}};
}

HIDPlusPlusFrame HIDPlusPlusFrame::getCidReporting(std::uint8_t featureIndex, std::uint16_t cid) {
    return {Length::longReport, hidpp::kDeviceIndex, featureIndex, hidpp::kFunctionGetCidReporting,
            hidpp::kSoftwareId, {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid & 0xFF)}};
}

HIDPlusPlusFrame HIDPlusPlusFrame::setCidReporting(std::uint8_t featureIndex, std::uint16_t cid, bool divert) {
    return {Length::longReport,
            hidpp::kDeviceIndex,
            featureIndex,
            hidpp::kFunctionSetCidReporting,
            hidpp::kSoftwareId,
            {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid & 0xFF),
             divert ? hidpp::kFlagsDivert : hidpp::kFlagsRelease, 0x00, 0x00}};
}

std::optional<DivertedButtonNotification> DivertedButtonNotification::decode(std::span<const std::uint8_t> params) {
    if (params.size() < 8) return std::nullopt;
    DivertedButtonNotification n;
    for (std::size_t i = 0; i < 8; i += 2) {
        // Example: the bytes 0x00 0x53 give 0x0053. A zero ID marks a free slot, and a repeated ID
        // collapses in the set.
        std::uint16_t cid = static_cast<std::uint16_t>((params[i] << 8) | params[i + 1]);
        if (cid != 0) n.heldCIDs.insert(cid);
    }
    return n;
}

std::string formatCID(std::uint16_t cid) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", cid);
    return buf;
}

}  // namespace voxelle
