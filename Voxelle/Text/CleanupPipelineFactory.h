#pragma once
// Builds the cleanup pipelines the dictation uses, afresh at every call: the switches
// ("cleanup." + stage name) and "spellingVariant" from the user defaults, the dictionary
// and snippets from the object store.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Voxelle/Text/CleanupStage.h"
#include "Voxelle/Text/CleanupStore.h"
#include "Voxelle/Text/SpellingStage.h"

namespace platform {
class Defaults;
}

namespace voxelle {

class DictionaryPatternCache;

class CleanupPipelineFactory {
public:
    // `regionCode` gives the region of the user's locale; the default reads the
    // environment (currentLocaleRegion()).
    CleanupPipelineFactory(std::shared_ptr<ObjectStore> container, platform::Defaults& defaults,
                           std::function<std::string()> regionCode = currentLocaleRegion);

    // All seven stages: fillers, spoken punctuation, numbered lists, spelling,
    // dictionary, snippets, capitalisation.
    std::string clean(const std::string& text, bool capitaliseFirstWord) const;
    // Only spelling, dictionary and snippets, for live text.
    std::string cleanVocabulary(const std::string& text) const;

    // The pipelines themselves, built as clean() and cleanVocabulary() build them.
    TextCleanupPipeline fullPipeline(bool capitaliseFirstWord) const;
    TextCleanupPipeline vocabularyPipeline() const;

    // The variant in force: the stored raw value, else the region's default.
    SpellingVariant spellingVariant() const;
    // An absent switch means the stage is on.
    static bool stageEnabled(std::string_view name, const platform::Defaults& defaults);

private:
    std::vector<CleanupStageRef> vocabularyStages() const;
    std::pair<std::vector<DictionaryEntry>, std::vector<Snippet>> fetchVocabulary() const;

    std::shared_ptr<ObjectStore> container_;
    platform::Defaults* defaults_;
    std::function<std::string()> regionCode_;
    std::shared_ptr<DictionaryPatternCache> patterns_;
};

}  // namespace voxelle
