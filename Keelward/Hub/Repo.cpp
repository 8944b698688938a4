/*
 * Converts a Repo to and from a JSON object with an "id" and a raw "type" string, and hashes a
 * Repo from both fields.
 */
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Keelward/Hub/HubApi.h"

namespace keelward {

void to_json(nlohmann::json& json, const Repo& repo) {
    json = nlohmann::json{{"id", repo.id}, {"type", toRaw(repo.type)}};
}

void from_json(const nlohmann::json& json, Repo& repo) {
    const std::string id = json.at("id").get<std::string>();
    const std::string raw = json.at("type").get<std::string>();
    const auto type = repoTypeFromRaw(raw);
    // An unknown type string throws invalid_argument; a missing key or a non-string value throws
    // from at or get.
    if (!type) throw std::invalid_argument("Cannot initialize RepoType from invalid String value " + raw);
    repo = Repo{id, *type};
}

}  // namespace keelward

std::size_t std::hash<keelward::Repo>::operator()(const keelward::Repo& repo) const noexcept {
    // The id, then the raw value of the type.
    std::size_t seed = std::hash<std::string>{}(repo.id);
    const std::size_t type = std::hash<std::string_view>{}(keelward::toRaw(repo.type));
    // Mixes the type's hash into the id's hash, so repos with the same id and different types
    // normally hash apart.
    return seed ^ (type + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}
