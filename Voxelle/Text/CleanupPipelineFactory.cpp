/*
 * Assembles text cleanup pipelines on demand. Each clean() or cleanVocabulary() call builds new
 * stages, reading every stage switch and the spelling variant from the defaults and fetching the
 * dictionary and snippets from the object store at that moment, so edits show up on the next
 * dictation. A fetch that fails, or cannot be made, leaves the vocabulary stages empty rather than
 * stopping dictation. Only the dictionary pattern cache lives across builds, and it is handed the
 * fresh entries each time.
 */
#include "Voxelle/Text/CleanupPipelineFactory.h"

#include "Platform/Defaults/Defaults.h"
#include "Platform/Log/Log.h"
#include "Voxelle/Text/CapitalisationStage.h"
#include "Voxelle/Text/DictionaryStage.h"
#include "Voxelle/Text/FillerStage.h"
#include "Voxelle/Text/NumberedListStage.h"
#include "Voxelle/Text/SnippetStage.h"
#include "Voxelle/Text/SpokenPunctuationStage.h"

namespace voxelle {

namespace {

const platform::Logger& cleanupPipelineLogger() {
    static const platform::Logger l("com.voxelle.mac", "CleanupPipeline");
    return l;
}

}  // namespace

CleanupPipelineFactory::CleanupPipelineFactory(std::shared_ptr<ObjectStore> container, platform::Defaults& defaults,
                                               std::function<std::string()> regionCode)
    : container_(std::move(container)),
      defaults_(&defaults),
      regionCode_(std::move(regionCode)),
      patterns_(std::make_shared<DictionaryPatternCache>()) {}

// The key is "cleanup." plus the stage name, e.g. "cleanup.fillers". A missing key turns the stage
// on, so with nothing stored every stage runs, while a stored false turns that stage off.
bool CleanupPipelineFactory::stageEnabled(std::string_view name, const platform::Defaults& defaults) {
    const std::string key = "cleanup." + std::string(name);
    if (!defaults.contains(key)) return true;
    return defaults.boolValue(key);
}

SpellingVariant CleanupPipelineFactory::spellingVariant() const {
    // A stored value that spellingVariantFromRaw rejects falls through to the region default, as
    // does having no stored value; with no region callback an empty region is passed.
    if (auto stored = defaults_->string("spellingVariant"))
        if (auto variant = spellingVariantFromRaw(*stored)) return *variant;
    return defaultSpellingVariant(regionCode_ ? regionCode_() : std::string());
}

std::pair<std::vector<DictionaryEntry>, std::vector<Snippet>> CleanupPipelineFactory::fetchVocabulary() const {
    try {
        // A missing store is thrown inside the try so that it takes the same logged,
        // empty-vocabulary path as a fetch that throws.
        if (!container_) throw std::runtime_error("no object store");
        auto entries = container_->dictionaryEntries();
        auto snippets = container_->snippets();
        return {std::move(entries), std::move(snippets)};
    } catch (const std::exception& e) {
        cleanupPipelineLogger().fault(std::string("vocabulary fetch failed — dictating with NO dictionary or snippets: ") + e.what());
        return {};
    }
}

std::vector<CleanupStageRef> CleanupPipelineFactory::vocabularyStages() const {
    auto [entries, snippets] = fetchVocabulary();

    auto spelling = std::make_shared<SpellingStage>(stageEnabled("spelling", *defaults_), spellingVariant());

    auto dictionary = std::make_shared<DictionaryStage>();
    dictionary->enabled = stageEnabled("dictionary", *defaults_);
    dictionary->entries.reserve(entries.size());
    // Strings are moved out of the fetched records, which are locals that nothing reads
    // afterwards.
    for (auto& e : entries) dictionary->entries.push_back({std::move(e.spoken), std::move(e.written)});
    // The shared cache builds the match patterns for this entry list; it is the one object kept
    // between pipeline builds.
    dictionary->patterns = patterns_->patterns(dictionary->entries);

    auto snippet = std::make_shared<SnippetStage>();
    snippet->enabled = stageEnabled("snippets", *defaults_);
    snippet->snippets.reserve(snippets.size());
    for (auto& s : snippets) snippet->snippets.push_back({std::move(s.cue), std::move(s.expansion)});

    return {std::move(spelling), std::move(dictionary), std::move(snippet)};
}

TextCleanupPipeline CleanupPipelineFactory::fullPipeline(bool capitaliseFirstWord) const {
    TextCleanupPipeline pipeline;
    pipeline.stages.push_back(std::make_shared<FillerStage>(stageEnabled("fillers", *defaults_)));
    pipeline.stages.push_back(std::make_shared<SpokenPunctuationStage>(stageEnabled("punctuation", *defaults_)));
    pipeline.stages.push_back(std::make_shared<NumberedListStage>(stageEnabled("lists", *defaults_)));
    // The vocabulary stages sit after list numbering and before capitalisation, so capitalisation
    // sees text whose replacements and expansions are already made.
    for (auto& stage : vocabularyStages()) pipeline.stages.push_back(std::move(stage));
    pipeline.stages.push_back(
        std::make_shared<CapitalisationStage>(stageEnabled("capitalisation", *defaults_), capitaliseFirstWord));
    return pipeline;
}

TextCleanupPipeline CleanupPipelineFactory::vocabularyPipeline() const { return TextCleanupPipeline{vocabularyStages()}; }

std::string CleanupPipelineFactory::clean(const std::string& text, bool capitaliseFirstWord) const {
    return fullPipeline(capitaliseFirstWord).clean(text);
}

std::string CleanupPipelineFactory::cleanVocabulary(const std::string& text) const {
    return vocabularyPipeline().clean(text);
}

}  // namespace voxelle
