#!/usr/bin/python3
"""Writes centroid_linkage.txt: point sets and their centroid-linkage dendrograms from
scipy.cluster.hierarchy.linkage(method="centroid").

Each case is written as
    case <name> <n> <dim>
    <n lines of dim values>
    <n - 1 lines: height member member ...>   (the points under each merged cluster)
    end
Clusters are listed by their member sets, so the comparison does not depend on how the
rows are ordered or numbered. The data is drawn so that no two distances tie."""
import numpy as np
from scipy.cluster.hierarchy import linkage


def members_of(Z, n):
    sets = [[i] for i in range(n)]
    out = []
    for row in Z:
        merged = sorted(sets[int(row[0])] + sets[int(row[1])])
        sets.append(merged)
        out.append((row[2], merged))
    return out


def write_case(f, name, X):
    n, dim = X.shape
    Z = linkage(X, method="centroid")
    f.write(f"case {name} {n} {dim}\n")
    for row in X:
        f.write(" ".join(repr(float(v)) for v in row) + "\n")
    for height, members in members_of(Z, n):
        f.write(repr(float(height)) + " " + " ".join(str(m) for m in members) + "\n")
    f.write("end\n")


def main():
    rng = np.random.default_rng(20261212)
    with open("centroid_linkage.txt", "w") as f:
        write_case(f, "gaussian_12x3", rng.normal(size=(12, 3)))
        # Three separated groups, as speaker embeddings would be.
        centres = rng.normal(size=(3, 8)) * 4.0
        X = np.concatenate([c + rng.normal(scale=0.5, size=(10, 8)) for c in centres])
        write_case(f, "groups_30x8", X)
        # Unit-length rows, as the clustering step hands them over.
        Y = rng.normal(size=(40, 16))
        Y /= np.linalg.norm(Y, axis=1, keepdims=True)
        write_case(f, "unit_40x16", Y)


if __name__ == "__main__":
    main()
