// One built tokenizer serves several threads at once: the word memo and the per-thread
// Unicode iterators give every thread the single-threaded results.
#include <atomic>
#include <thread>

#include "Keelward/Tokenizers/PreTrainedTokenizer.h"

namespace keelward {
namespace {

TEST(Concurrency, ThreadsSeeTheSingleThreadedResults) {
  const char* data = R"({
    "added_tokens": [{"id": 9, "content": "<x>", "special": true}],
    "pre_tokenizer": {"type": "Whitespace"},
    "model": {"vocab": {"a": 0, "b": 1, "ab": 2, "abab": 3, "c": 4, "\u00e9": 5, "<x>": 9},
              "merges": ["a b", "ab ab"]}})";
  PreTrainedTokenizer t(Config::parse(R"({"tokenizer_class":"GPT2Tokenizer"})"), Config::parse(data), true);
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) {
    std::string s;
    for (int j = 0; j <= i % 17; ++j) s += (j * 7 + i) % 3 == 0 ? "ab" : (j % 2 ? "c\xC3\xA9 " : "abab <x>");
    texts.push_back(s);
  }
  std::vector<std::vector<int64_t>> expected;
  for (const auto& s : texts) expected.push_back(t.encode(s));
  // The memo is now warm; compare a cold second tokenizer too, filled by the threads.
  PreTrainedTokenizer cold(Config::parse(R"({"tokenizer_class":"GPT2Tokenizer"})"), Config::parse(data), true);
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < 4; ++k)
      threads.emplace_back([&, k] {
        for (int round = 0; round < 20; ++round)
          for (std::size_t i = 0; i < texts.size(); ++i) {
            const std::size_t at = (i + static_cast<std::size_t>(k) * 37) % texts.size();
            if (t.encode(texts[at]) != expected[at] || cold.encode(texts[at]) != expected[at]) ++mismatches;
          }
      });
  }
  EXPECT_EQ(mismatches.load(), 0);
}

} // namespace
} // namespace keelward
