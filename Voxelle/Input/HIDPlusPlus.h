#pragma once
// HID++ 2.0 reports: short (report ID 0x10, 7 bytes) and long (0x11, 20 bytes):
// device index, feature index, function (high nibble) and software ID (low nibble) in
// one byte, then parameters. And the payload of the diverted-buttons event.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace voxelle {

// Control IDs of the mouse's two side buttons (ordinary mouse buttons 3 and 4).
inline constexpr std::uint16_t kSideButtonBackCID = 0x53;
inline constexpr std::uint16_t kSideButtonForwardCID = 0x56;

namespace hidpp {
inline constexpr std::uint16_t kVendorId = 0x046D;
inline constexpr std::uint16_t kProductId = 0xB034;
inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::uint8_t kDeviceIndex = 0xFF;   // the mouse itself
inline constexpr std::uint8_t kSoftwareId = 0x0B;    // our tag, echoed in replies
inline constexpr std::uint16_t kReprogControlsV4 = 0x1B04;
inline constexpr std::uint8_t kFunctionGetFeature = 0;     // root feature
inline constexpr std::uint8_t kFunctionGetCidReporting = 2;
inline constexpr std::uint8_t kFunctionSetCidReporting = 3;
inline constexpr std::uint8_t kEventDivertedButtons = 0;
inline constexpr std::uint8_t kEventAnalyticsKey = 2;
inline constexpr std::uint8_t kFlagsDivert = 0x03;   // divert, and the divert bit is valid
inline constexpr std::uint8_t kFlagsRelease = 0x02;  // back to ordinary reporting
}  // namespace hidpp

struct HIDPlusPlusFrame {
    enum class Length { shortReport, longReport };

    Length length = Length::longReport;
    std::uint8_t deviceIndex = hidpp::kDeviceIndex;
    std::uint8_t featureIndex = 0;
    std::uint8_t functionID = 0;  // only the low 4 bits are carried
    std::uint8_t softwareID = 0;  // only the low 4 bits are carried; 0 marks a device event
    std::vector<std::uint8_t> params;

    // Exactly 7 (short) or 20 (long) bytes; extra parameters are cut, missing ones are
    // zero.
    std::vector<std::uint8_t> encode() const;
    // None for an empty buffer, an unknown report ID or a length that does not fit it.
    static std::optional<HIDPlusPlusFrame> decode(std::span<const std::uint8_t> data);

    // Requests: long reports to device 0xFF with software ID 0x0B.
    static HIDPlusPlusFrame getFeature(std::uint16_t featureID);
    static HIDPlusPlusFrame getCidReporting(std::uint8_t featureIndex, std::uint16_t cid);
    static HIDPlusPlusFrame setCidReporting(std::uint8_t featureIndex, std::uint16_t cid, bool divert);

    bool operator==(const HIDPlusPlusFrame&) const = default;
};

struct DivertedButtonNotification {
    std::set<std::uint16_t> heldCIDs;

    // Four big-endian control IDs from the first 8 parameter bytes; zero slots are
    // empty. None with fewer than 8 bytes.
    static std::optional<DivertedButtonNotification> decode(std::span<const std::uint8_t> params);
};

// "0x%04x".
std::string formatCID(std::uint16_t cid);

}  // namespace voxelle
