#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Keelward/Tokenizers/Tokenizer.h"

namespace keelward {

// The tokens of words a model has seen before. A model's result for a word never changes,
// so the memo only saves work; it is bounded and shared between threads.
class WordMemo {
public:
  static constexpr std::size_t kLimit = 100000;
  static constexpr std::size_t kLongestWord = 256;

  template <class Compute>
  std::vector<std::string> get(std::string_view word, Compute compute) const {
    if (word.size() > kLongestWord) return compute(word);
    {
      std::shared_lock lock(mutex_);
      if (auto it = words_.find(word); it != words_.end()) return it->second;
    }
    std::vector<std::string> tokens = compute(word);
    std::unique_lock lock(mutex_);
    if (words_.size() < kLimit) words_.try_emplace(std::string(word), tokens);
    return tokens;
  }

private:
  mutable std::shared_mutex mutex_;
  mutable TextMap<std::vector<std::string>> words_;
};

} // namespace keelward
