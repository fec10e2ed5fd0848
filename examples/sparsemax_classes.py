"""A sparsemax classifier over a few hundred classes with tavrel.project_simplex.

Sparsemax (Martins and Astudillo, 2016) turns a vector of class scores z into
probabilities as softmax does, but as the Euclidean projection of z onto the
probability simplex: most classes get exactly 0, and a sample's probability
mass sits on the few classes it could belong to. Here a linear model over
300 classes is trained with the sparsemax loss, whose gradient in the scores
is sparsemax(z) - onehot(label); every step projects a batch of score rows,
fibres of 300 values, in one call:

    P = tavrel.project_simplex(X @ W + b)        # rows of 300 scores each

The data are synthetic: each class a prototype in a 24-dimensional feature
space, its samples the prototype plus noise, so that nearby classes overlap
and the model's support holds a handful of them. The script trains, then
writes into --outdir:
  sparsemax_classes.png   the loss and the accuracy over the epochs, the
                          sizes of the test samples' supports, and the
                          probabilities of a few test samples over all classes
and prints a table of the projection's time against a NumPy sparsemax
(sort, cumsum, threshold) on the same scores, which it agrees with within
rounding (NumPy's cumsum adds the 1 last, tavrel's running sum first).

    python3 examples/sparsemax_classes.py [--small] [--outdir DIR]
"""

import argparse
import os
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import tavrel  # noqa: E402


def numpy_sparsemax(z):
    """Sparsemax of every row of z in NumPy: sort each row descending, find
    the last k with u_k > (sum of the k largest - 1) / k, subtract that
    threshold and clamp at zero."""
    n = z.shape[-1]
    u = -np.sort(-z, axis=-1)
    excess = np.cumsum(u, axis=-1) - 1.0
    positive = u - excess / np.arange(1, n + 1) > 0
    rho = n - 1 - np.argmax(positive[..., ::-1], axis=-1)
    tau = np.take_along_axis(excess, rho[..., None], axis=-1) / (rho[..., None] + 1)
    return np.maximum(z - tau, 0.0)


def make_data(classes, features, per_class, rng):
    """Samples of each class around its prototype, shuffled: (X, labels)."""
    prototypes = rng.standard_normal((classes, features))
    labels = np.repeat(np.arange(classes), per_class)
    x = prototypes[labels] + 0.55 * rng.standard_normal((labels.size, features))
    order = rng.permutation(labels.size)
    return x[order], labels[order]


def sparsemax_loss(z, p, labels):
    """The sparsemax loss of scores z with sparsemax p, averaged over the
    samples: -z_y + <p, z> - |p|^2 / 2 + 1/2 for the true class y."""
    rows = np.arange(labels.size)
    return float(np.mean(-z[rows, labels] + np.sum(p * z, axis=1) - 0.5 * np.sum(p * p, axis=1) + 0.5))


def train(x, labels, x_test, labels_test, classes, epochs, batch, rate, rng):
    """Minibatch gradient descent on the sparsemax loss; the history of
    (epoch, loss, train accuracy, test accuracy) and the model."""
    features = x.shape[1]
    w = np.zeros((features, classes))
    b = np.zeros(classes)
    history = []
    for epoch in range(epochs):
        order = rng.permutation(labels.size)
        for start in range(0, labels.size, batch):
            rows = order[start:start + batch]
            z = x[rows] @ w + b
            p = tavrel.project_simplex(z, out=z)  # in place: z's rows become probabilities
            p[np.arange(rows.size), labels[rows]] -= 1.0  # the gradient in the scores
            w -= rate * (x[rows].T @ p) / rows.size
            b -= rate * p.mean(axis=0)
        z = x @ w + b
        p = tavrel.project_simplex(z)
        z_test = x_test @ w + b
        history.append((epoch + 1, sparsemax_loss(z, p, labels), np.mean(np.argmax(p, axis=1) == labels),
                        np.mean(np.argmax(z_test, axis=1) == labels_test)))
    return history, w, b


def time_projection(z, repeats=5):
    """The best time of tavrel's and NumPy's sparsemax of the rows of z."""
    def best(run):
        times = []
        for _ in range(repeats):
            started = time.perf_counter()
            run()
            times.append(time.perf_counter() - started)
        return min(times)

    return best(lambda: tavrel.project_simplex(z)), best(lambda: numpy_sparsemax(z))


def plot(history, p_test, labels_test, classes, path):
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
    epochs = [h[0] for h in history]
    ax = axes[0]
    ax.plot(epochs, [h[1] for h in history], color="tab:blue", label="training loss")
    ax.set_xlabel("epoch")
    ax.set_ylabel("sparsemax loss", color="tab:blue")
    twin = ax.twinx()
    twin.plot(epochs, [h[2] for h in history], color="tab:green", label="train accuracy")
    twin.plot(epochs, [h[3] for h in history], color="tab:orange", label="test accuracy")
    twin.set_ylabel("accuracy")
    twin.set_ylim(0, 1)
    twin.legend(loc="center right")
    ax.set_title("training")

    support = np.count_nonzero(p_test, axis=1)
    ax = axes[1]
    ax.hist(support, bins=np.arange(1, support.max() + 2) - 0.5, color="tab:purple")
    ax.set_xlabel(f"classes with probability > 0 (of {classes})")
    ax.set_ylabel("test samples")
    ax.set_title(f"sparsity: median support {int(np.median(support))}")

    ax = axes[2]
    for i, colour in zip(range(4), ("tab:blue", "tab:orange", "tab:green", "tab:red")):
        nonzero = np.flatnonzero(p_test[i])
        ax.vlines(nonzero, 0, p_test[i, nonzero], color=colour, linewidth=2,
                  label=f"sample {i}: class {labels_test[i]}, support {nonzero.size}")
        ax.plot([labels_test[i]], [p_test[i, labels_test[i]]], "o", color=colour)
    ax.set_xlim(-1, classes)
    # Room above the bars for the legend.
    ax.set_ylim(0, 1.6 * p_test[:4].max())
    ax.set_xlabel("class")
    ax.set_ylabel("probability")
    ax.set_title("sparsemax of four test samples (dot: true class)")
    ax.legend(fontsize=8, loc="upper left", framealpha=0.9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="fewer samples and epochs (a quick check)")
    parser.add_argument("--outdir", default="sparsemax_classes", help="where the picture goes")
    args = parser.parse_args()
    os.makedirs(args.outdir, exist_ok=True)
    rng = np.random.default_rng(39)
    classes, features = 300, 24
    per_class, epochs = (12, 4) if args.small else (60, 25)
    x, labels = make_data(classes, features, per_class + 10, rng)
    split = classes * per_class
    x_train, labels_train, x_test, labels_test = x[:split], labels[:split], x[split:], labels[split:]

    history, w, b = train(x_train, labels_train, x_test, labels_test, classes, epochs, batch=256, rate=0.5, rng=rng)
    z_test = x_test @ w + b
    p_test = tavrel.project_simplex(z_test)
    assert np.allclose(p_test.sum(axis=1), 1.0)
    same = np.allclose(p_test, numpy_sparsemax(z_test), rtol=0, atol=1e-12)
    support = np.count_nonzero(p_test, axis=1)
    print(f"{classes} classes, {labels_train.size} training samples, {epochs} epochs; tavrel on {tavrel.target()}")
    print(f"test accuracy {history[-1][3]:.3f}; median support {int(np.median(support))} classes "
          f"(max {support.max()}); NumPy's sparsemax agrees within 1e-12: {same}")

    print()
    print("| rows x classes | tavrel | NumPy | NumPy / tavrel |")
    print("| --- | --- | --- | --- |")
    for rows in ((1_000, 10_000) if args.small else (1_000, 10_000, 100_000)):
        z = rng.standard_normal((rows, classes))
        t_tavrel, t_numpy = time_projection(z)
        print(f"| {rows:,} x {classes} | {t_tavrel * 1e3:.2f} ms | {t_numpy * 1e3:.2f} ms | "
              f"{t_numpy / t_tavrel:.0f}x |")

    path = os.path.join(args.outdir, "sparsemax_classes.png")
    plot(history, p_test, labels_test, classes, path)
    print(f"\nwrote {path}")


if __name__ == "__main__":
    main()
