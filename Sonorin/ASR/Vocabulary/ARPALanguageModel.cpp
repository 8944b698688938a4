#include "Sonorin/ASR/Vocabulary/ARPALanguageModel.h"

#include "Platform/Core/RegularFile.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>
#include <string_view>
#include <vector>

#include "Sonorin/ASR/Vocabulary/VocabularyText.h"
#include "Sonorin/Shared/AppLogger.h"

namespace sonorin {

namespace {

const AppLogger& arpaLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// The C locale, for number parsing that does not depend on the process locale.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// The whole field as a C-locale float; none when anything is left over or it is empty.
std::optional<float> parseNumber(const std::string& field) {
    if (field.empty()) return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(field.front());
    // strtof would skip leading blanks; a field with them is not a number.
    if (first == ' ' || (first >= '\t' && first <= '\r')) return std::nullopt;
    char* end = nullptr;
    const float v = strtof_l(field.c_str(), &end, cLocale());
    if (end != field.c_str() + field.size()) return std::nullopt;
    return v;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return fields;
}

// A word bigram model of a vocabulary's domain: some megabytes of text at most.
constexpr platform::FileBound kLanguageModelBound{std::uint64_t{256} << 20, "a language model"};

// Reads a file line by line in 64 KiB pieces.
class ARPALineReader {
public:
    explicit ARPALineReader(FILE* file) : file_(file) {}
    ~ARPALineReader() {
        if (file_) std::fclose(file_);
    }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // Refuses, saying why, what is missing or cannot be opened, what is no regular file
    // (which is not waited on) and a file larger than any language model the loader keeps.
    static std::unique_ptr<ARPALineReader> open(const std::filesystem::path& path) {
        try {
            platform::RegularFile file = platform::RegularFile::open(path);
            file.requireWithin(kLanguageModelBound);
            FILE* f = ::fdopen(file.fd(), "rb");
            if (!f) throw ARPAError::cannotOpen(path.string(), std::string("cannot open it: ") + std::strerror(errno));
            file.release();
            return std::make_unique<ARPALineReader>(f);
        } catch (const platform::FileReadError& e) {
            throw ARPAError::cannotOpen(path.string(), e.reason());
        }
    }

    // The next line, trimmed; none at the end or when the line is not UTF-8.
    std::optional<std::string> readLine() {
        while (true) {
            const std::size_t lf = buffer_.find('\n', offset_);
            if (lf != std::string::npos) {
                const std::string_view line(buffer_.data() + offset_, lf - offset_);
                offset_ = lf + 1;
                return decode(line);
            }
            if (eof_) break;
            // Drop what was handed out before reading more.
            buffer_.erase(0, offset_);
            offset_ = 0;
            const std::size_t before = buffer_.size();
            buffer_.resize(before + chunkSize);
            const std::size_t n = std::fread(buffer_.data() + before, 1, chunkSize, file_);
            buffer_.resize(before + n);
            if (n == 0) eof_ = true;
        }
        if (offset_ >= buffer_.size()) return std::nullopt;
        const std::string rest = buffer_.substr(offset_);
        buffer_.clear();
        offset_ = 0;
        return decode(rest);
    }

    static constexpr std::size_t chunkSize = 65536;

private:
    static std::optional<std::string> decode(std::string_view line) {
        if (!vocabularytext::isValidUtf8(line)) return std::nullopt;
        return vocabularytext::trimWhitespaceAndNewlines(line);
    }

    FILE* file_;
    std::string buffer_;
    std::size_t offset_ = 0;
    bool eof_ = false;
};

}  // namespace

ARPAError::ARPAError(std::string path, std::string reason)
    : std::runtime_error("Cannot open ARPA file: " + path + (reason.empty() ? "" : ": " + reason)),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

ARPAError ARPAError::cannotOpen(std::string path, std::string reason) { return ARPAError(std::move(path), std::move(reason)); }

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& file) {
    auto reader = ARPALineReader::open(file);
    ARPALanguageModel model;
    std::string section;
    while (auto line = reader->readLine()) {
        const std::string& l = *line;
        if (l.empty() || l.starts_with("\\data\\")) continue;
        if (l == "\\end\\") break;
        if (l.front() == '\\') {
            section = l;
            continue;
        }
        if (l.starts_with("ngram ")) continue;
        std::vector<std::string> fields = splitTabs(l);
        const auto probability = parseNumber(fields[0]);
        if (!probability) {
            arpaLogger().warning("Skipping malformed ARPA line: " + l);
            continue;
        }
        if (section == "\\1-grams:") {
            if (fields.size() < 2) continue;
            float backoff = 0;
            if (fields.size() >= 3)
                if (auto b = parseNumber(fields[2])) backoff = *b * log10ToNat;
            model.unigrams[fields[1]] = Entry{*probability * log10ToNat, backoff};
        } else if (section == "\\2-grams:") {
            // The usual layout holds both words in one field, separated by a space.
            if (fields.size() >= 2) {
                const std::size_t space = fields[1].find(' ');
                if (space != std::string::npos) {
                    std::string first = fields[1].substr(0, space);
                    std::string second = fields[1].substr(space + 1);
                    const std::size_t lead = second.find_first_not_of(' ');
                    second = lead == std::string::npos ? std::string() : second.substr(lead);
                    if (!first.empty() && !second.empty() && second.find(' ') == std::string::npos) {
                        fields.erase(fields.begin() + 1);
                        fields.insert(fields.begin() + 1, {std::move(first), std::move(second)});
                    }
                }
            }
            if (fields.size() < 3) continue;
            float backoff = 0;
            if (fields.size() >= 4)
                if (auto b = parseNumber(fields[3])) backoff = *b * log10ToNat;
            model.bigrams[fields[1]][fields[2]] = Entry{*probability * log10ToNat, backoff};
        }
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0;
    if (prev) {
        if (auto b = bigrams.find(*prev); b != bigrams.end())
            if (auto e = b->second.find(word); e != b->second.end()) return e->second.logProb;
        if (auto u = unigrams.find(*prev); u != unigrams.end()) backoff = u->second.backoff;
    }
    if (auto u = unigrams.find(word); u != unigrams.end()) return backoff + u->second.logProb;
    return backoff + unkLogProb;
}

}  // namespace sonorin
