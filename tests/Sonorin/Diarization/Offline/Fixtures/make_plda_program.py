#!/usr/bin/python3
"""Writes plda_program.txt: rho = E @ W for the PLDA program test, where
W[i][j] = ((31 i + 17 j) mod 13 - 6) / 8 (256 x 128) and E[r][i] = ((5 r + 3 i) mod 11 - 5) / 4
(3 x 256); one line of 128 values per row of E."""
import numpy as np

W = np.array([[((31 * i + 17 * j) % 13 - 6) / 8 for j in range(128)] for i in range(256)], dtype=np.float64)
E = np.array([[((5 * r + 3 * i) % 11 - 5) / 4 for i in range(256)] for r in range(3)], dtype=np.float64)
with open("plda_program.txt", "w") as f:
    for row in E @ W:
        f.write(" ".join(repr(float(v)) for v in row) + "\n")
