#!/usr/bin/python3
"""Writes vbx.txt: VBx refinement references from a numpy transcription of the steps
(smoothing 7.0, normalisation, then mean-field iterations with the ELBO stop).
    case <name> <T> <D> <S> <Fa> <Fb> <maxIterations> <epsilon>
    psi <D values>
    <T lines of D rho values>
    labels <T initial labels>
    gamma <T lines of S values>
    pi <S values>
    elbos <count> <values>
    end"""
import numpy as np


def run_vbx(X, phi, gamma, maxit, eps, Fa, Fb, smoothing=7.0):
    T, D = X.shape
    S = gamma.shape[1]
    if smoothing >= 0:
        a = smoothing * gamma
        a = np.exp(a - a.max(axis=1, keepdims=True))
        gamma = a / a.sum(axis=1, keepdims=True)
    gamma = gamma / gamma.sum(axis=1, keepdims=True)
    pi = np.full(S, 1.0 / S)
    phi = np.maximum(phi, 1e-12)
    V = np.sqrt(phi)
    rho = X * V
    G = -0.5 * (np.sum(X ** 2, axis=1) + D * np.log(2 * np.pi))
    elbos = []
    for k in range(maxit):
        N = gamma.sum(axis=0)
        invL = 1.0 / (1 + Fa / Fb * N[:, None] * phi)
        alpha = Fa / Fb * invL * (gamma.T @ rho)
        logp = Fa * (rho @ alpha.T - 0.5 * ((invL + alpha ** 2) @ phi) + G[:, None])
        a = logp + np.log(np.maximum(pi, 1e-8))
        m = a.max(axis=1, keepdims=True)
        R = np.exp(a - m).sum(axis=1, keepdims=True)
        gamma = np.exp(a - m) / R
        L = (m + np.log(R)).ravel()
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = L.sum() + Fb / 2 * (np.log(invL).sum() - invL.sum() - (alpha ** 2).sum() + D * S)
        elbos.append(elbo)
        if k > 0 and abs(elbos[-1] - elbos[-2]) < eps:
            break
    return gamma, pi, elbos


def write_case(f, name, X, psi, labels, Fa, Fb, maxit, eps):
    T, D = X.shape
    S = max(len(set(labels)), 1)
    gamma0 = np.zeros((T, S))
    for t, l in enumerate(labels):
        gamma0[t, min(max(l, 0), S - 1)] = 1.0
    gamma, pi, elbos = run_vbx(X, psi, gamma0, maxit, eps, Fa, Fb)
    f.write(f"case {name} {T} {D} {S} {Fa!r} {Fb!r} {maxit} {eps!r}\n")
    f.write("psi " + " ".join(repr(float(v)) for v in psi) + "\n")
    for row in X:
        f.write(" ".join(repr(float(v)) for v in row) + "\n")
    f.write("labels " + " ".join(map(str, labels)) + "\n")
    f.write("gamma\n")
    for row in gamma:
        f.write(" ".join(repr(float(v)) for v in row) + "\n")
    f.write("pi " + " ".join(repr(float(v)) for v in pi) + "\n")
    f.write(f"elbos {len(elbos)} " + " ".join(repr(float(v)) for v in elbos) + "\n")
    f.write("end\n")


def main():
    rng = np.random.default_rng(77)
    with open("vbx.txt", "w") as f:
        centres = rng.normal(scale=3.0, size=(3, 8))
        truth = rng.integers(0, 3, size=30)
        X = centres[truth] + rng.normal(size=(30, 8))
        psi = rng.uniform(0.5, 20.0, size=8)
        # Warm start with the third speaker's embeddings spread over two other labels.
        labels = [int(truth[i]) if truth[i] != 2 else (3 if i % 2 else 0) for i in range(30)]
        labels = [sorted(set(labels)).index(l) for l in labels]
        write_case(f, "three_speakers", X, psi, labels, 0.07, 0.8, 20, 1e-4)
        write_case(f, "one_speaker", X[:10], psi, [0] * 10, 0.07, 0.8, 20, 1e-4)
        write_case(f, "strong_fa", X, psi, [int(t) for t in truth], 0.4, 0.5, 5, 1e-12)


if __name__ == "__main__":
    main()
