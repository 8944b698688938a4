#pragma once
// Small tokenizer files in the shapes the recogniser's models use, for tests that need a
// whole tokenizer rather than one stage.

namespace keelward {

// A sentencepiece-style BPE over characters with byte fallback: the shape of Llama files.
inline const char* const kLlamaData = R"({
  "added_tokens": [
    {"id": 0, "content": "<unk>", "special": true},
    {"id": 1, "content": "<s>", "special": true},
    {"id": 2, "content": "</s>", "special": true}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "Prepend", "prepend": "\u2581"},
    {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"}]},
  "pre_tokenizer": null,
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
    "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
             {"SpecialToken": {"id": "<s>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}]},
  "decoder": {"type": "Sequence", "decoders": [
    {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
    {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
  "model": {"type": "BPE", "byte_fallback": true, "fuse_unk": true,
    "vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "<0x21>": 3, "<0xC3>": 4, "<0xA9>": 5,
              "\u2581": 6, "H": 7, "e": 8, "l": 9, "o": 10, "w": 11, "r": 12, "d": 13,
              "\u2581H": 14, "ll": 15, "\u2581He": 16, "\u2581Hell": 17, "\u2581Hello": 18, "\u2581w": 19,
              "or": 20, "\u2581wor": 21, "\u2581world": 22, "\u2581worl": 23},
    "merges": ["\u2581 H", "l l", "\u2581H e", "\u2581He ll", "\u2581Hell o", "\u2581 w", "o r", "\u2581w or", "\u2581wor l", "\u2581worl d"]}
})";

// Config paired with kLlamaData. It names the same <s>, </s> and <unk> texts that the data lists
// as added tokens with ids 1, 2 and 0. It asks for a beginning token but no end token, and sets
// legacy to true.
inline const char* const kLlamaConfig = R"({"tokenizer_class": "LlamaTokenizer", "bos_token": "<s>", "eos_token": "</s>",
  "unk_token": "<unk>", "add_bos_token": true, "add_eos_token": false, "legacy": true})";

// A byte-level BPE with the Whisper shape.
inline const char* const kByteLevelData = R"({
  "added_tokens": [
    {"id": 20, "content": "<|endoftext|>", "special": true},
    {"id": 21, "content": "<|notimestamps|>", "special": true},
    {"id": 22, "content": "<|x|>", "special": false, "rstrip": true},
    {"id": 23, "content": "<|x|>!", "special": false, "lstrip": true}
  ],
  "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": false},
  "decoder": {"type": "ByteLevel"},
  "model": {"type": "BPE",
    "vocab": {"H": 0, "i": 1, "\u0120": 2, "t": 3, "h": 4, "e": 5, "r": 6, "Hi": 7, "\u0120t": 8, "\u0120th": 9,
              "\u0120the": 10, "\u0120there": 11, ",": 12, "!": 13, "\u00c3": 14, "\u00a9": 15, "\u00c3\u00a9": 16, "'s": 17},
    "merges": ["H i", "\u0120 t", "\u0120t h", "\u0120th e", "\u0120the r", "\u0120ther e", "\u00c3 \u00a9"]}
})";

} // namespace keelward
