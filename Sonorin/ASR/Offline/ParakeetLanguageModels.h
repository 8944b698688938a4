#pragma once
// A Parakeet transducer model set described entirely by a configuration type: its
// repository, model files and blank token. No configuration ships with the toolkit;
// embedding applications declare their own.
//
//   struct MySet {
//       static constexpr int blankTokenId = 1024;
//       static constexpr Repo repository = Repo::parakeetV2;
//       static constexpr std::string_view modelSetName = "My set", loggerCategory = "MySet",
//           preprocessorModelName = "Preprocessor.mlmodelc", encoderModelName = "Encoder.mlmodelc",
//           decoderModelName = "Decoder.mlmodelc", vocabularyFileName = "vocab.json";
//       static constexpr std::optional<std::string_view> jointModelName = "JointDecision.mlmodelc";
//       static constexpr bool hasEncoderVariants = false;
//       static constexpr std::optional<std::string_view> fp32EncoderModelName = std::nullopt;
//   };
//   auto set = ParakeetLanguageModels<MySet>::downloadAndLoad();
//
// Downloads, presence tests, loads and the vocabulary all use the repository folder:
// the given folder's parent joined with the repository's folder name.
#include <concepts>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/ML/Model.h"
#include "Sonorin/ASR/Offline/Vocabulary.h"
#include "Sonorin/Shared/DownloadUtils.h"
#include "Sonorin/Shared/Repo.h"

namespace sonorin {

template <class C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankTokenId } -> std::convertible_to<int>;
    { C::repository } -> std::convertible_to<Repo>;
    { C::modelSetName } -> std::convertible_to<std::string_view>;
    { C::loggerCategory } -> std::convertible_to<std::string_view>;
    { C::preprocessorModelName } -> std::convertible_to<std::string_view>;
    { C::encoderModelName } -> std::convertible_to<std::string_view>;
    { C::decoderModelName } -> std::convertible_to<std::string_view>;
    { C::vocabularyFileName } -> std::convertible_to<std::string_view>;
    { C::jointModelName } -> std::convertible_to<std::optional<std::string_view>>;
    { C::hasEncoderVariants } -> std::convertible_to<bool>;
    { C::fp32EncoderModelName } -> std::convertible_to<std::optional<std::string_view>>;
};

// The values of a configuration type.
struct ParakeetLanguageModelDescriptor {
    int blankTokenId = 0;
    Repo repository = Repo::parakeetV3;
    std::string modelSetName;
    std::string loggerCategory;
    std::string preprocessorModelName;
    std::string encoderModelName;
    std::string decoderModelName;
    std::string vocabularyFileName;
    std::optional<std::string> jointModelName;
    bool hasEncoderVariants = false;
    std::optional<std::string> fp32EncoderModelName;

    template <ParakeetLanguageModelConfig C>
    static ParakeetLanguageModelDescriptor of() {
        ParakeetLanguageModelDescriptor d;
        d.blankTokenId = C::blankTokenId;
        d.repository = C::repository;
        d.modelSetName = std::string(std::string_view(C::modelSetName));
        d.loggerCategory = std::string(std::string_view(C::loggerCategory));
        d.preprocessorModelName = std::string(std::string_view(C::preprocessorModelName));
        d.encoderModelName = std::string(std::string_view(C::encoderModelName));
        d.decoderModelName = std::string(std::string_view(C::decoderModelName));
        d.vocabularyFileName = std::string(std::string_view(C::vocabularyFileName));
        if (std::optional<std::string_view> joint = C::jointModelName) d.jointModelName = std::string(*joint);
        d.hasEncoderVariants = C::hasEncoderVariants;
        if (std::optional<std::string_view> fp32 = C::fp32EncoderModelName) d.fp32EncoderModelName = std::string(*fp32);
        return d;
    }
};

// A loaded set; its models are shared by copies.
struct ParakeetLanguageModelSet {
    std::shared_ptr<platform::ml::Model> preprocessor;
    std::shared_ptr<platform::ml::Model> encoder;
    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> joint;  // null for a set without a joint model
    platform::ml::ModelConfiguration configuration;
    Vocabulary vocabulary;
    int blankId = 0;
};

namespace ParakeetLanguageModelOperations {
using ProgressHandler = DownloadUtils::ProgressHandler;
std::filesystem::path download(const ParakeetLanguageModelDescriptor& d, const std::optional<std::filesystem::path>& to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const ProgressHandler& progressHandler);
ParakeetLanguageModelSet load(const ParakeetLanguageModelDescriptor& d, const std::filesystem::path& from,
                              bool useInt8Encoder, const std::optional<platform::ml::ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler);
bool modelsExist(const ParakeetLanguageModelDescriptor& d, const std::filesystem::path& directory);
std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelDescriptor& d);
// Low-precision GPU accumulation allowed, cpuAndNeuralEngine.
platform::ml::ModelConfiguration defaultConfiguration();
}  // namespace ParakeetLanguageModelOperations

template <ParakeetLanguageModelConfig C>
struct ParakeetLanguageModels : ParakeetLanguageModelSet {
    using ProgressHandler = DownloadUtils::ProgressHandler;

    static ParakeetLanguageModelDescriptor descriptor() { return ParakeetLanguageModelDescriptor::of<C>(); }

    // Fetches what is missing and proves that the models load; returns the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false,
                                          bool force = false, const ProgressHandler& progressHandler = {}) {
        return ParakeetLanguageModelOperations::download(descriptor(), to, useInt8Encoder, downloadBothEncoders, force,
                                                         progressHandler);
    }
    static ParakeetLanguageModels load(const std::filesystem::path& from, bool useInt8Encoder = true,
                                       const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                                       const ProgressHandler& progressHandler = {}) {
        ParakeetLanguageModels set;
        static_cast<ParakeetLanguageModelSet&>(set) =
            ParakeetLanguageModelOperations::load(descriptor(), from, useInt8Encoder, configuration, progressHandler);
        return set;
    }
    static ParakeetLanguageModels downloadAndLoad(
        const std::optional<std::filesystem::path>& to = std::nullopt, bool useInt8Encoder = true,
        const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
        const ProgressHandler& progressHandler = {}) {
        const std::filesystem::path folder = download(to, useInt8Encoder, false, false, progressHandler);
        return load(folder, useInt8Encoder, configuration, progressHandler);
    }
    static bool modelsExist(const std::filesystem::path& directory) {
        return ParakeetLanguageModelOperations::modelsExist(descriptor(), directory);
    }
    static std::filesystem::path defaultCacheDirectory() {
        return ParakeetLanguageModelOperations::defaultCacheDirectory(descriptor());
    }
    static platform::ml::ModelConfiguration defaultConfiguration() {
        return ParakeetLanguageModelOperations::defaultConfiguration();
    }
};

}  // namespace sonorin
