#!/usr/bin/python3
"""References for the offline diarization benchmarks, timed on one thread.
    linkage <data.bin> <n> <dim> <heights.bin>: scipy's centroid linkage of n × dim float64
        values; writes the merge heights and prints {"seconds": best of three}.
    vbx <rho.bin> <gamma.bin> <T> <D> <S> <iterations>: the numpy VBx steps of the test
        fixtures' generator (all ones psi, Fa 0.07, Fb 0.8, no early stop); prints
        {"seconds": best of three, "elbo": last ELBO}."""
import json
import os
import sys
import time

for v in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[v] = "1"

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "../../../tests/Sonorin/Diarization/Offline/Fixtures"))


def best(f, runs=3):
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - start)
    return min(times), result


def main():
    if sys.argv[1] == "linkage":
        from scipy.cluster.hierarchy import linkage
        n, dim = int(sys.argv[3]), int(sys.argv[4])
        X = np.fromfile(sys.argv[2], dtype=np.float64).reshape(n, dim)
        seconds, Z = best(lambda: linkage(X, method="centroid"))
        Z[:, 2].astype(np.float64).tofile(sys.argv[5])
        print(json.dumps({"seconds": seconds}))
    elif sys.argv[1] == "vbx":
        from make_vbx import run_vbx
        T, D, S, iterations = (int(v) for v in sys.argv[4:8])
        X = np.fromfile(sys.argv[2], dtype=np.float64).reshape(T, D)
        gamma = np.fromfile(sys.argv[3], dtype=np.float64).reshape(T, S)
        seconds, (g, pi, elbos) = best(lambda: run_vbx(X, np.ones(D), gamma.copy(), iterations, -1.0, 0.07, 0.8))
        print(json.dumps({"seconds": seconds, "elbo": elbos[-1], "iterations": len(elbos)}))


if __name__ == "__main__":
    main()
