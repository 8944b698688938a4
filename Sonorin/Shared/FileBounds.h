#pragma once
// What the toolkit's own files may hold. Its readers read a file whole and parse it into a
// tree, so each kind of file has a bound that fits what it is (a generous multiple of the
// largest real one): a file past it is refused before it is read, and a parse stops at its
// depth or number of values, whatever the file's size.
#include <cstddef>
#include <cstdint>

#include "Platform/Core/BoundedJson.h"
#include "Platform/Core/RegularFile.h"

namespace sonorin::filebounds {

// Token pieces by id: the largest real vocabularies (some sixteen thousand pieces) take
// half a megabyte; a list or an object of strings, a quarter of a million pieces at most.
inline constexpr platform::FileBound vocabulary{std::uint64_t{16} << 20, "a vocabulary"};
inline constexpr platform::JsonBounds vocabularyJson{16, std::size_t{1} << 18};

// A model's configuration or metadata ("metadata.json", "config.json"): some kilobytes.
inline constexpr platform::FileBound modelDescription{std::uint64_t{4} << 20, "a model description"};
inline constexpr platform::JsonBounds modelDescriptionJson{64, std::size_t{1} << 18};

// A tokenizer's "tokenizer.json" read by the toolkit itself (the CTC models' sub-word
// pieces: some tens of kilobytes).
inline constexpr platform::FileBound tokenizer{std::uint64_t{16} << 20, "a tokenizer file"};
inline constexpr platform::JsonBounds tokenizerJson{64, std::size_t{1} << 21};

// Parameters a model set keeps beside its models (tensors in base64 text): a few hundred
// kilobytes.
inline constexpr platform::FileBound modelParameters{std::uint64_t{64} << 20, "a file of model parameters"};
inline constexpr platform::JsonBounds modelParametersJson{32, std::size_t{1} << 20};

// A speech synthesiser's own data: pronunciation lexicons and dictionaries, character
// tables, voices (the largest real ones take some tens of megabytes).
inline constexpr platform::FileBound speechResource{std::uint64_t{256} << 20, "a speech resource file"};
inline constexpr platform::JsonBounds speechResourceJson{32, std::size_t{1} << 22};

// The terms a user boosts, with their aliases and token ids: thousands of terms take some
// hundred kilobytes. Each term read takes some 170 bytes however short it is written, so
// what bounds a vocabulary's memory is the number of its pieces: a JSON file's values
// (two at least for each term), a text file's terms and aliases. At these bounds the
// terms of the smallest spelling take some 22 MB.
inline constexpr platform::FileBound customVocabulary{std::uint64_t{16} << 20, "a custom vocabulary"};
inline constexpr platform::JsonBounds customVocabularyJson{16, std::size_t{1} << 18};
inline constexpr std::size_t customVocabularyEntries = std::size_t{1} << 17;

}  // namespace sonorin::filebounds
