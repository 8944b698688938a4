#!/usr/bin/env python3
"""Writes der_cases.json: diarization error rates of random annotations, computed on the
same frame grid as the C++ scorer (nearest-frame boundaries, half-collars on reference
boundaries) with scipy's linear_sum_assignment as the speaker matching. Only cases whose
optimal matching is unique are kept, so that any correct solver gives the same mapping.

Run with Debian's python3 (python3-numpy, python3-scipy):
    /usr/bin/python3 make_der_fixture.py > der_cases.json
"""
import itertools
import json
import math
import random

import numpy as np
from scipy.optimize import linear_sum_assignment


def grid(segments, labels, frames, step):
    g = np.zeros((frames, len(labels)), dtype=bool)
    for spk, start, end in segments:
        if not start < end:
            continue
        first = max(math.ceil(start / step - 0.5), 0)
        last = min(math.ceil(end / step - 0.5), frames)
        if first < last:
            g[first:last, labels.index(spk)] = True
    return g


def order(segments):
    labels = []
    for spk, _, _ in segments:
        if spk not in labels:
            labels.append(spk)
    return labels


def score(ref, hyp, step, collar):
    rl, hl = order(ref), order(hyp)
    max_end = max([0.0] + [e for _, _, e in ref + hyp])
    frames = math.ceil(max_end / step) + 1
    rg, hg = grid(ref, rl, frames, step), grid(hyp, hl, frames, step)
    overlap = hg.astype(np.int64).T @ rg.astype(np.int64)  # H x R
    rows, cols = linear_sum_assignment(overlap, maximize=True)
    match = {int(r): int(c) for r, c in zip(rows, cols) if overlap[r, c] > 0}
    # Unique optimum over the mapping (pairs with positive overlap only).
    n = max(len(hl), len(rl))
    padded = np.zeros((n, n), dtype=np.int64)
    padded[: len(hl), : len(rl)] = overlap
    best, mappings = -1, set()
    for perm in itertools.permutations(range(n)):
        total = sum(padded[i, perm[i]] for i in range(n))
        mapping = frozenset((i, perm[i]) for i in range(n) if padded[i, perm[i]] > 0)
        if total > best:
            best, mappings = total, {mapping}
        elif total == best:
            mappings.add(mapping)
    if len(mappings) != 1:
        return None
    mask = np.ones(frames, dtype=bool)
    if collar > 0:
        for _, start, end in ref:
            if not start < end:
                continue
            for b in (start, end):
                lo = max(math.floor((b - collar / 2) / step), 0)
                hi = min(math.ceil((b + collar / 2) / step), frames)
                mask[lo:hi] = False
    miss = fa = conf = total = 0
    for f in range(frames):
        if not mask[f]:
            continue
        nr, nh = int(rg[f].sum()), int(hg[f].sum())
        correct = sum(1 for h in range(len(hl)) if hg[f, h] and h in match and rg[f, match[h]])
        miss += max(nr - nh, 0)
        fa += max(nh - nr, 0)
        conf += min(nr, nh) - correct
        total += nr
    res = dict(miss=miss * step, falseAlarm=fa * step, confusion=conf * step, totalRefSpeech=total * step)
    res["der"] = (res["confusion"] + (res["falseAlarm"] + res["miss"])) / res["totalRefSpeech"] if total > 0 else 0.0
    res["mapping"] = {hl[h]: rl[r] for h, r in match.items()}
    return res


def random_annotation(rng, prefix, speakers, turns, length):
    out = []
    for _ in range(turns):
        start = round(rng.uniform(0, length - 1), 3)
        end = round(min(length, start + rng.uniform(0.3, 6)), 3)
        out.append([f"{prefix}{rng.randrange(speakers)}", start, end])
    return out


def main():
    rng = random.Random(20261212)
    cases = []
    while len(cases) < 16:
        length = rng.uniform(10, 60)
        ref = random_annotation(rng, "R", rng.randint(1, 4), rng.randint(2, 14), length)
        hyp = random_annotation(rng, "H", rng.randint(1, 5), rng.randint(1, 14), length)
        step = rng.choice([0.01, 0.02, 0.05, 0.1])
        collar = rng.choice([0.0, 0.25, 0.5, 1.0])
        res = score(ref, hyp, step, collar)
        if res is None:
            continue
        cases.append(dict(ref=ref, hyp=hyp, frameStep=step, collar=collar, expected=res))
    print(json.dumps(cases, indent=1))


if __name__ == "__main__":
    main()
