#!/usr/bin/env python3
"""Writes the jieba HMM tables of the segmentation tests and their expected words.

From python3-jieba's HMM probabilities (jieba.finalseg), only the characters of the test
corpus, in the three binary layouts the front end reads: fixtures/jieba/jieba_hmm_start.bin
(4 float32), jieba_hmm_trans.bin (16 float32, row = from state, column = to state, states in
the order B M E S), jieba_hmm_emit.bin (per character: uint32 scalar + 4 float32, ascending
scalar order). jieba's floor of -3.14e100 (missing entries) does not fit float32 and is
written as -3.14e38. The expected words are jieba's own HMM cut of each corpus line, written
to JiebaFixture.inc. Run with Debian's interpreter: /usr/bin/python3 generators/jieba_hmm.py
"""
import os
import struct

import jieba.finalseg as finalseg

CORPUS = [
    "我们在北京大学学习自然语言处理",
    "今天天气很好我们去公园散步吧",
    "小明硕士毕业于中国科学院计算所",
    "他来到了网易杭研大厦",
    "结婚的和尚未结婚的",
    "工信处女干事每月经过下属科室都要亲口交代",
    "南京市长江大桥",
    "永和服装饰品有限公司",
]
STATES = "BMES"
FLOOR = -3.14e38


def value(table, key):
    v = table.get(key)
    return FLOOR if v is None or v < -1e38 else v


here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "..", "fixtures", "jieba")
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "jieba_hmm_start.bin"), "wb") as f:
    f.write(struct.pack("<4f", *[value(finalseg.start_P, s) for s in STATES]))
with open(os.path.join(out, "jieba_hmm_trans.bin"), "wb") as f:
    for a in STATES:
        f.write(struct.pack("<4f", *[value(finalseg.trans_P[a], b) for b in STATES]))
chars = sorted({c for line in CORPUS for c in line})
with open(os.path.join(out, "jieba_hmm_emit.bin"), "wb") as f:
    for c in chars:
        f.write(struct.pack("<I4f", ord(c), *[value(finalseg.emit_P[s], c) for s in STATES]))

cut = getattr(finalseg, "__cut")
with open(os.path.join(here, "..", "JiebaFixture.inc"), "w", encoding="utf-8") as f:
    f.write("// Written by generators/jieba_hmm.py: python3-jieba's HMM cut of each line.\n")
    for line in CORPUS:
        words = list(cut(line))
        f.write('{"%s", {%s}},\n' % (line, ", ".join('"%s"' % w for w in words)))
