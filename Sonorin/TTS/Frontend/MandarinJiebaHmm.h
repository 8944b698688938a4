#pragma once
// Word segmentation of runs of Chinese characters with jieba's four-state word-position
// HMM, decoded by Viterbi; its probabilities come from "jieba_hmm_start.bin",
// "jieba_hmm_trans.bin" and "jieba_hmm_emit.bin" (little-endian Float32, no header).
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonorin {

enum class JiebaHmmState { begin = 0, middle = 1, end = 2, single = 3 };

namespace jiebahmmstate {
inline constexpr std::array<JiebaHmmState, 4> allCases = {JiebaHmmState::begin, JiebaHmmState::middle,
                                                           JiebaHmmState::end, JiebaHmmState::single};
std::optional<JiebaHmmState> fromRaw(int raw);
}  // namespace jiebahmmstate

struct MandarinJiebaHmmTables {
    class LoadError : public std::runtime_error {
    public:
        enum class Kind { truncated, wrongSize };
        static LoadError truncated(const std::string& name);
        static LoadError wrongSize(const std::string& name, std::size_t expected, std::size_t actual);
        Kind kind() const { return kind_; }

    private:
        LoadError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
        Kind kind_;
    };

    using Row = std::array<double, 4>;
    static constexpr double unknownCharLogProb = -3.14e38;

    Row start{};
    std::array<Row, 4> trans{};
    // One-scalar characters (normalisation form C) to their emission log probabilities.
    std::unordered_map<std::string, Row> emit;

    MandarinJiebaHmmTables() = default;
    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, std::unordered_map<std::string, Row> emit);
    // Parses the three files' contents; throws LoadError.
    MandarinJiebaHmmTables(std::string_view startData, std::string_view transData, std::string_view emitData);
    // Reads the three files of `directory` in order (a read error passes through) and parses them.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Encoded {
        std::string start;
        std::string trans;
        std::string emit;
    };
    // The three files' bytes; emission records in ascending scalar order.
    Encoded encoded() const;

    // The emission row of a character (unknownCharLogProb everywhere when it has none).
    const Row& emission(std::string_view character) const;
};

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables);
    const MandarinJiebaHmmTables& tables() const { return tables_; }
    // The words of the text in order; joined they give the text back.
    std::vector<std::string> segment(std::string_view text) const;

private:
    MandarinJiebaHmmTables tables_;
    // The emission rows of the unified ideographs, by scalar: a text made of those alone
    // is one character per scalar and needs no normalisation.
    std::unordered_map<char32_t, MandarinJiebaHmmTables::Row> ideographRows_;
};

}  // namespace sonorin
