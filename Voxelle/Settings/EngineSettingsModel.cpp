/*
 * Builds the Engine page's option list from the stored engine text and the models-on-disk service,
 * and stores a selection. rebuild walks every engine kind, marking the one whose raw text matches
 * the stored value; select writes through writeThenRebuild.
 */
#include "Voxelle/Settings/EngineSettingsModel.h"

#include "Platform/Defaults/Defaults.h"
#include "Voxelle/Settings/StoredSetting.h"

namespace voxelle {

namespace {

// Any kind other than whisper gets the Parakeet text.
std::string_view engineKindDescription(TranscriptionEngineKind kind) {
    return kind == TranscriptionEngineKind::whisper
               ? "OpenAI's open-source Whisper model \u2014 the lightweight base English variant, about 150 MB. An "
                 "alternative engine. Runs entirely on this computer; nothing is ever sent anywhere."
               : "NVIDIA's Parakeet TDT v3, running on the CPU \u2014 the fastest engine, covering English and "
                 "24 other European languages. Everything happens on this computer.";
}

}  // namespace

EngineSettingsModel::EngineSettingsModel(const SettingsServices& services) : PageModel(services) {
    watchKeys({engineKey});
    rebuild();
}

void EngineSettingsModel::rebuild() {
    // An absent key reads as parakeet.
    const std::string raw = stored::text(*services_.defaults, engineKey, "parakeet");
    EngineSettingsState s;
    for (auto kind : allTranscriptionEngineKinds) {
        EngineOptionState o;
        o.kind = kind;
        o.title = std::string(title(kind));
        o.description = std::string(engineKindDescription(kind));
        // A stored text matching no kind leaves every option unselected.
        o.selected = raw == toRaw(kind);
        o.symbol = o.selected ? "largecircle.fill.circle" : "circle";
        o.symbolColour = o.selected ? ColourToken::primaryToken : ColourToken::onSurfaceVariantToken;
        // Without a modelsOnDisk service every engine shows as not downloaded.
        o.modelsOnDisk = services_.modelsOnDisk && services_.modelsOnDisk(kind);
        o.dotIsGreen = o.modelsOnDisk;
        o.dotOpacity = o.modelsOnDisk ? 1.0 : 0.5;
        o.status = std::string(o.modelsOnDisk ? EngineTexts::onDisk : EngineTexts::notDownloaded);
        s.options.push_back(std::move(o));
    }
    state_ = std::move(s);
}

void EngineSettingsModel::select(TranscriptionEngineKind kind) {
    writeThenRebuild([&] { services_.defaults->setString(engineKey, std::string(toRaw(kind))); });
}

}  // namespace voxelle
