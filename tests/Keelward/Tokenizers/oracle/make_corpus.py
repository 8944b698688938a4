#!/usr/bin/env python3
"""Writes corpus.jsonl: one JSON string per line (so that lines may hold line breaks).

Hand-written lines cover the hard cases; prose comes from Debian's licence texts and
code from this repository's tokenizer sources, sampled deterministically. Run once; the
output is committed.
"""
import json
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.abspath(os.path.join(here, "..", "..", "..", ".."))

special = [
    "", " ", "  ", "\t", "\n", "\r\n", "Hello world", "Hello, World!", "hello   world",
    "It's, isn't, I'm, you've, we're, they'll, he'd", "IT'S, ISN'T, I'M, YOU'VE, WE'RE, THEY'LL, HE'D",
    "don't do not DON'T Don't", "1 12 123 1234 12345 123456 3.14159 1,000,000 0x1F 2026-12-12",
    "a  b   c    d", "tab\tseparated\t\tvalues", "carriage\rreturn", "line\nfeed", "crlf\r\nline", "mixed \r\n\t \n end",
    "no\u00a0break\u00a0space", "ideographic\u3000space", "vertical\u000btab", "next\u0085line", "line\u2028separator",
    "para\u2029separator", "caf\u00e9 cafe\u0301 na\u00efve r\u00e9sum\u00e9 \u00c5ngstr\u00f6m", "e\u0301\u0302\u0323 stacked a\u0308\u0304",
    "\U0001F44D\U0001F3FD thumbs \U0001F44B\U0001F3FF wave", "\U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466 family",
    "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5 flags", "1\ufe0f\u20e3 #\ufe0f\u20e3 *\ufe0f\u20e3 keycaps",
    "\U0001F600\U0001F601\U0001F602\U0001F923", "\u4e2d\u6587\u5b57\u7b26\u6d4b\u8bd5", "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3068\u30ab\u30bf\u30ab\u30ca",
    "\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8", "\u1112\u1161\u11ab\u1100\u116e\u11a8 jamo", "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22 \u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35",
    "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e", "\u0627\u0644\u0633\u0651\u064e\u0644\u0627\u0645\u064f \u0639\u064e\u0644\u064e\u064a\u0652\u0643\u064f\u0645\u0652",
    "\u05e9\u05b8\u05c1\u05dc\u05d5\u05b9\u05dd \u05e2\u05d5\u05dc\u05dd", "\U00010400\U00010401 deseret \U0001D400\U0001D401 math \U00020000\U0002A6D6",
    "\ufeffbom at start", "mid\ufeffbom", "\ufffd replacement \ufffd", "tilde \uff5e fullwidth \uff5e\uff5e", "\uff5estart", "end\uff5e",
    "\uff21\uff22\uff23 \uff41\uff42\uff43 \uff11\uff12\uff13", "\ufb01 \ufb02 \ufb03 ligatures", "\u0130stanbul \u0131s\u0131k \u0130I\u0131i",
    "stra\u00dfe STRASSE \u1e9e", "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3 \u1f48\u03b4\u03c5\u03c3\u03c3\u03b5\u03cd\u03c2 \u03c3\u03bf\u03c6\u03cc\u03c2",
    "x" * 150, "supercalifragilisticexpialidocious" * 4 + "ab",
    "<|endoftext|>", "<|endoftext|>Hello<|endoftext|>", "<|endoftext|", "|endoftext|>", "< |endoftext|>",
    "<|startoftranscript|><|en|><|transcribe|><|notimestamps|> Hello", "<|0.00|> hi <|1.50|>", "<s>", "</s>", "< s>", "<s >",
    "<s>Hello</s>", " <s> spaced </s> ", "[CLS] [SEP] [MASK] [UNK] [PAD]", "[CLS]hello[SEP]", "<pad></s><unk>", "<unk>",
    "\u2581already \u2581metaspace", "___under_scores___", "user@example.com https://example.org/path?q=1&r=2#frag",
    "C:\\Program Files\\x", "def f(x):\n    return x ** 2\n", "int main() { return 0; }", "if (a && b || !c) { x += 1; }",
    "for i in range(10): print(i)", "$HOME/.config ~/src ../up ./here", "\"quoted\" 'single' `back`", "(parens) [brackets] {braces} <angles>",
    "\u2014 em dash \u2013 en dash \u2026 ellipsis \u201cquotes\u201d \u2018single\u2019", "\u00bfQu\u00e9? \u00a1S\u00ed!", "naive\u0300 combining at end",
    "\u0000nul", "\u0007bell\u001bescape", "\u200bzero\u200cwidth\u200djoiners\u2060", "\u00adsoft\u00adhyphen", "\ue000private use",
]


def sample(path, every, limit, strip=True):
    out = []
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except (OSError, UnicodeDecodeError):
        return out
    for i, line in enumerate(lines):
        if i % every == 0 and line.strip():
            out.append(line.strip() if strip else line)
            if len(out) >= limit:
                break
    return out


prose = []
lic = "/usr/share/common-licenses"
for name in sorted(os.listdir(lic)):
    p = os.path.join(lic, name)
    if os.path.isfile(p) and not os.path.islink(p):
        prose += sample(p, 3, 160)

code = []
for folder in ("Keelward/Tokenizers", "Keelward/Tokenizers/Config"):
    d = os.path.join(root, folder)
    for name in sorted(os.listdir(d)):
        if name.endswith((".cpp", ".h")):
            code += sample(os.path.join(d, name), 2, 60, strip=False)

lines = special + prose + code
# A few joined lines: paragraphs with their line breaks.
for i in range(0, min(len(prose), 400), 40):
    lines.append("\n".join(prose[i:i + 3]))
with open(os.path.join(here, "corpus.jsonl"), "w", encoding="utf-8") as f:
    for line in lines:
        f.write(json.dumps(line, ensure_ascii=False) + "\n")
print(len(lines), "lines", file=sys.stderr)
