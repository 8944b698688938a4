#!/usr/bin/python3
"""Writes the clustering references of the offline diarizer's tests.

kmeans.txt: k-means runs of a plain-Python port of the seeded generator (64-bit LCG,
Lemire's bounded draw, Fisher-Yates shuffle) and of the k-means steps, in the same order
of operations, so clusters and centroids match exactly.
    case <name> <n> <dim> <k> <maxIterations> <seed>
    <n lines of dim values>
    clusters <n labels>
    <k lines of dim centroid values>
    end

ahc.txt: flat clusters of scipy's fcluster(linkage(method="centroid"), t, "distance")
on unit-length rows, for a cosine threshold c (t = sqrt(2 - 2c)).
    case <name> <n> <dim> <threshold>
    <n lines of dim values>
    labels <n labels>
    end
Labels compare as partitions."""
import math

import numpy as np
from scipy.cluster.hierarchy import fcluster, linkage

MASK = (1 << 64) - 1


class SeededRNG:
    def __init__(self, seed):
        self.state = seed & MASK

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return self.state

    def below(self, n):
        product = self.next() * n
        low = product & MASK
        if low < n:
            t = ((1 << 64) - n) % n
            while low < t:
                product = self.next() * n
                low = product & MASK
        return product >> 64


def sqdist(a, b):
    s = 0.0
    for x, y in zip(a, b):
        d = x - y
        s += d * d
    return s


def kmeans(embeddings, k_wanted, max_iterations, seed):
    count = len(embeddings)
    k = min(count, k_wanted)
    rng = SeededRNG(seed)
    normalized = []
    for v in embeddings:
        s = 0.0
        for x in v:
            s += x * x
        norm = math.sqrt(s)
        normalized.append([x / norm for x in v] if norm > 1e-10 else list(v))
    order = list(range(count))
    i = 0
    while count - i > 1:
        j = rng.below(count - i)
        order[i], order[i + j] = order[i + j], order[i]
        i += 1
    centroids = [list(normalized[order[c]]) for c in range(k)]
    previous = [0] * count
    updates = 0
    while updates < max_iterations:
        assignment = []
        for v in normalized:
            best, index = 1.7976931348623157e308, 0
            for c in range(k):
                d = sqdist(v, centroids[c])
                if d < best:
                    best, index = d, c
            assignment.append(index)
        if assignment == previous:
            return assignment, centroids
        for c in range(k):
            members = [normalized[i] for i in range(count) if assignment[i] == c]
            if members:
                total = [0.0] * len(v)
                for m in members:
                    for d in range(len(total)):
                        total[d] += m[d]
                centroids[c] = [x / len(members) for x in total]
            else:
                centroids[c] = list(normalized[rng.below(count)])
        updates += 1
        if updates == max_iterations:
            return assignment, centroids
        previous = assignment
    return [0] * count, centroids


def write_kmeans(f, name, X, k, iterations, seed):
    X = [list(map(float, row)) for row in X]
    clusters, centroids = kmeans(X, k, iterations, seed)
    f.write(f"case {name} {len(X)} {len(X[0])} {k} {iterations} {seed}\n")
    for row in X:
        f.write(" ".join(repr(v) for v in row) + "\n")
    f.write("clusters " + " ".join(map(str, clusters)) + "\n")
    for c in centroids:
        f.write(" ".join(repr(float(v)) for v in c) + "\n")
    f.write("end\n")


def top_down_cut(Z, n, t):
    """The cut the clustering step makes: a merge at most t keeps its items together."""
    left = {n + i: int(r[0]) for i, r in enumerate(Z)}
    right = {n + i: int(r[1]) for i, r in enumerate(Z)}
    height = {n + i: r[2] for i, r in enumerate(Z)}
    labels = [-1] * n
    nxt = 0
    stack = [2 * n - 2]
    while stack:
        x = stack.pop()
        if x >= n:
            if t >= height[x]:
                below = [x]
                while below:
                    y = below.pop()
                    if y < n:
                        labels[y] = nxt
                    else:
                        below += [left[y], right[y]]
                nxt += 1
            else:
                stack += [left[x], right[x]]
        elif labels[x] == -1:
            labels[x] = nxt
            nxt += 1
    return labels


def same_partition(a, b):
    pairs = set(zip(a, b))
    return len(pairs) == len(set(a)) == len(set(b))


def write_ahc(f, name, X, threshold):
    Z = linkage(X, method="centroid")
    t = math.sqrt(2 - 2 * threshold)
    labels = fcluster(Z, t, criterion="distance")
    # scipy's rows are sorted by height; with no inversion across the cut the two cuts agree.
    assert same_partition(list(labels), top_down_cut(Z, len(X), t)), name
    f.write(f"case {name} {X.shape[0]} {X.shape[1]} {threshold!r}\n")
    for row in X:
        f.write(" ".join(repr(float(v)) for v in row) + "\n")
    f.write("labels " + " ".join(str(int(v) - 1) for v in labels) + "\n")
    f.write("end\n")


def speakers(rng, count, per, dim, spread):
    centres = rng.normal(size=(count, dim))
    X = np.concatenate([c + rng.normal(scale=spread, size=(per, dim)) for c in centres])
    rng.shuffle(X)
    return X / np.linalg.norm(X, axis=1, keepdims=True)


def main():
    rng = np.random.default_rng(1212)
    with open("kmeans.txt", "w") as f:
        write_kmeans(f, "three_groups", speakers(rng, 3, 8, 6, 0.3), 3, 100, 42)
        write_kmeans(f, "loose_four", rng.normal(size=(30, 5)), 4, 100, 7)
        write_kmeans(f, "two_updates", rng.normal(size=(20, 4)), 5, 2, 123456789012345)
        write_kmeans(f, "big_seed", rng.normal(size=(9, 3)), 2, 100, (1 << 64) - 1)
    with open("ahc.txt", "w") as f:
        write_ahc(f, "four_speakers", speakers(rng, 4, 10, 16, 0.25), 0.6)
        write_ahc(f, "loose", speakers(rng, 3, 12, 8, 0.6), 0.3)
        write_ahc(f, "tight", speakers(rng, 5, 6, 32, 0.1), 0.9)


if __name__ == "__main__":
    main()
