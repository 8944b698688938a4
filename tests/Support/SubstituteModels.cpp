/*
 * Writes model folders on disk that name a model registered with the substitute registry, or
 * folders damaged in a chosen way. Each function first switches the platform to the substitute
 * backend, so later loads of these folders go through it.
 */
#include "tests/Support/SubstituteModels.h"

#include "tests/Support/TempHome.h"

namespace testsupport {

namespace fs = std::filesystem;
using platform::ml::SubstituteModelRegistry;

fs::path writeSubstituteModel(const fs::path& folder, std::string_view name) {
    platform::ml::useSubstituteBackend();
    // The registry supplies the marker text that ties this folder to `name`.
    writeFile(folder / "coremldata.bin", SubstituteModelRegistry::compiledMarker(name));
    return folder;
}

fs::path writeSubstitutePackage(const fs::path& folder, std::string_view name) {
    platform::ml::useSubstituteBackend();
    writeFile(folder / "Manifest.json", SubstituteModelRegistry::packageManifest(name));
    // The weights file holds four fixed bytes, so the package has a non-empty Data folder.
    writeFile(folder / "Data" / "weights.bin", std::string("\x01\x02\x03\x04", 4));
    return folder;
}

fs::path writeCorruptModel(const fs::path& folder, ModelDamage damage) {
    platform::ml::useSubstituteBackend();
    // Each kind of damage writes exactly one file.
    switch (damage) {
    case ModelDamage::garbageCompiledData:
        writeFile(folder / "coremldata.bin", std::string("\x7f\x00\xffGARBAGE\x01\x02", 12));
        break;
    case ModelDamage::emptyCompiledData: writeFile(folder / "coremldata.bin", ""); break;
    case ModelDamage::noCompiledData: writeFile(folder / "model.mil", "program"); break;
    case ModelDamage::namelessMarker: writeFile(folder / "coremldata.bin", "substitute:   \n"); break;
    }
    return folder;
}

}  // namespace testsupport
