#!/usr/bin/python3
"""The jieba benchmark's baseline: python3-jieba's HMM cut of every line of a file, with
jieba's tables replaced by those read from the three binary files of a folder.
Prints the seconds spent cutting and the number of words.
Usage: jieba_hmm_cut.py TABLE_FOLDER TEXT_FILE"""
import struct
import sys
import time

import jieba.finalseg as finalseg

STATES = "BMES"
folder, text_file = sys.argv[1], sys.argv[2]
with open(folder + "/jieba_hmm_start.bin", "rb") as f:
    start = dict(zip(STATES, struct.unpack("<4f", f.read())))
with open(folder + "/jieba_hmm_trans.bin", "rb") as f:
    values = struct.unpack("<16f", f.read())
trans = {a: {b: values[4 * i + j] for j, b in enumerate(STATES)} for i, a in enumerate(STATES)}
emit = {s: {} for s in STATES}
with open(folder + "/jieba_hmm_emit.bin", "rb") as f:
    data = f.read()
for offset in range(0, len(data), 20):
    scalar, *row = struct.unpack_from("<I4f", data, offset)
    for s, v in zip(STATES, row):
        emit[s][chr(scalar)] = v
finalseg.start_P, finalseg.trans_P, finalseg.emit_P = start, trans, emit
cut = getattr(finalseg, "__cut")
with open(text_file, encoding="utf-8") as f:
    lines = f.read().split("\n")
began = time.perf_counter()
words = 0
for line in lines:
    words += sum(1 for _ in cut(line))
print(time.perf_counter() - began, words)
