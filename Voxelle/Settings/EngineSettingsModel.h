#pragma once
// The Engine page: the two engines as options, the selected one by the stored raw text
// (a text that is neither leaves both unselected), and whether each engine's models are
// on disk, worked out whenever the state is rebuilt. A click stores the raw value and
// does nothing else.
#include <string>
#include <string_view>
#include <vector>

#include "Voxelle/Settings/PageModel.h"
#include "Voxelle/Settings/SettingsKit.h"

namespace voxelle {

namespace EngineTexts {
inline constexpr std::string_view title = "Engine";
inline constexpr std::string_view subtitle = "Speech recognition runs entirely on this computer.";
inline constexpr std::string_view sectionTitle = "Transcription engine";
inline constexpr std::string_view onDisk = "Model on disk \u2014 works offline";
inline constexpr std::string_view notDownloaded = "Model not downloaded";
}  // namespace EngineTexts

struct EngineOptionState {
    TranscriptionEngineKind kind = TranscriptionEngineKind::parakeet;
    std::string title;
    std::string description;
    bool selected = false;
    std::string symbol;
    ColourToken symbolColour = ColourToken::onSurfaceVariantToken;
    bool modelsOnDisk = false;
    // The dot: the platform's green when the models are on disk, else
    // onSurfaceVariantToken at 50 %.
    bool dotIsGreen = false;
    ColourToken dotToken = ColourToken::onSurfaceVariantToken;
    double dotOpacity = 0.5;
    std::string status;
    bool operator==(const EngineOptionState&) const = default;
};

struct EngineSettingsState {
    std::vector<EngineOptionState> options;
};

class EngineSettingsModel final : public PageModel {
public:
    static constexpr const char* engineKey = "transcriptionEngine";

    explicit EngineSettingsModel(const SettingsServices& services);
    const EngineSettingsState& state() const { return state_; }
    void select(TranscriptionEngineKind kind);

private:
    void rebuild() override;
    EngineSettingsState state_;
};

}  // namespace voxelle
