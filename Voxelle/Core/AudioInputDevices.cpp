/*
 * Lists audio input devices from the capture layer, keeping those with input channels and a
 * readable name and uid, and orders them by the locale's collation. The default input is looked up
 * in that same filtered list, so a default lacking a name or uid is reported as none.
 */
#include "Voxelle/Core/AudioInputDevices.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <memory>

#include "Platform/Audio/Capture.h"

namespace voxelle {

namespace {

// The locale's collator at its default strength: letter case and accents take part in
// the order, as a person reading the list expects, not byte order.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getDefault(), status));
        // Without a collator, before() falls back to plain byte order for every pair.
        if (U_FAILURE(status)) collator_.reset();
    }

    bool before(const std::string& a, const std::string& b) const {
        if (!collator_) return a < b;
        UErrorCode status = U_ZERO_ERROR;
        const auto result = collator_->compareUTF8(a, b, status);
        if (U_FAILURE(status)) return a < b;
        return result == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

}  // namespace

std::vector<AudioInputDevice> AudioInputDevices::availableInputs(platform::CaptureSystem& audio) {
    std::vector<AudioInputDevice> inputs;
    try {
        for (const platform::CaptureDevice& device : audio.devices()) {
            if (device.inputChannels <= 0) continue;
            if (!device.name || !device.uid) continue;
            inputs.push_back(AudioInputDevice{device.id, *device.uid, *device.name});
        }
    } catch (const std::exception&) {
        // Devices already gathered are dropped: a failed query gives an empty list, never a
        // partial one.
        return {};
    }
    const NameOrder order;
    // Stable sort, so two devices with equal names, such as two identical microphones, keep the
    // order the capture layer listed them in.
    std::stable_sort(inputs.begin(), inputs.end(),
                     [&order](const AudioInputDevice& a, const AudioInputDevice& b) { return order.before(a.name, b.name); });
    return inputs;
}

std::optional<AudioInputDevice> AudioInputDevices::defaultInput(platform::CaptureSystem& audio) {
    std::optional<std::uint32_t> id;
    try {
        id = audio.defaultInputDevice();
        if (!id) return std::nullopt;  // the layer reports an unknown default as none
        for (auto& device : availableInputs(audio))
            if (device.id == *id) return device;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

}  // namespace voxelle
