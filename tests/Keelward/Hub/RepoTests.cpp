// Repository references as JSON and as keys of hashed collections.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <unordered_set>

#include "Keelward/Hub/HubApi.h"

namespace {

using keelward::Repo;
using keelward::RepoType;

// Each case checks both directions. Serialising a Repo gives exactly the "id" key, then the "type"
// key holding the enum's raw spelling, and parsing that same text gives back an equal Repo.
TEST(RepoTest, JsonKeysAreIdAndTheRawType) {
    const std::vector<std::pair<Repo, std::string>> cases = {
        {{"Quorvel/tessaro-coreml", RepoType::models}, R"({"id":"Quorvel/tessaro-coreml","type":"models"})"},
        {{"owner/set", RepoType::datasets}, R"({"id":"owner/set","type":"datasets"})"},
        {{"owner/app", RepoType::spaces}, R"({"id":"owner/app","type":"spaces"})"},
    };
    for (const auto& [repo, text] : cases) {
        EXPECT_EQ(nlohmann::json(repo).dump(), text);
        EXPECT_EQ(nlohmann::json::parse(text).get<Repo>(), repo) << text;
    }
    // A type in the singular fails in the Repo conversion itself with std::invalid_argument. A
    // missing id or a numeric type fails earlier, in the JSON library's own access, as
    // nlohmann::json::exception.
    EXPECT_THROW(nlohmann::json::parse(R"({"id":"a/b","type":"model"})").get<Repo>(), std::invalid_argument);
    EXPECT_THROW(nlohmann::json::parse(R"({"type":"models"})").get<Repo>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json::parse(R"({"id":"a/b","type":3})").get<Repo>(), nlohmann::json::exception);
}

TEST(RepoTest, EqualRepositoriesHashAlike) {
    const std::hash<Repo> hash;
    EXPECT_EQ(hash(Repo{"a/b", RepoType::models}), hash(Repo{"a/b", RepoType::models}));
    // The fourth initialiser repeats the first, so three remain. The same id with another type
    // stays a distinct key, so both equality and the hash must take the type into account.
    std::unordered_set<Repo> set{{"a/b", RepoType::models}, {"a/b", RepoType::datasets}, {"a/c", RepoType::models},
                                 {"a/b", RepoType::models}};
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.count(Repo{"a/b", RepoType::datasets}), 1u);
    EXPECT_EQ(set.count(Repo{"a/b", RepoType::spaces}), 0u);
}

}  // namespace
