"""Sparsemax against softmax in a small PyTorch classifier, with tavrel.torch.

Points in the plane from five overlapping clusters are classified by the
same small network twice: once ending in softmax (trained with the
cross-entropy), once ending in tavrel.torch.Sparsemax (trained with the
sparsemax loss of Martins and Astudillo, 2016, whose gradient is
sparsemax(z) - onehot(y)). Both learn the clusters; softmax gives every
class some probability everywhere, sparsemax gives exactly zero to the
classes a point cannot be, and shares the probability only near the
boundaries between clusters.

The script trains both, prints their accuracy and how many classes get a
probability above zero, and writes into --outdir:
  sparsemax_torch.png   the data; for each model, how many classes have a
                        probability above zero over the plane; and the
                        outputs of both at three points

    python3 examples/sparsemax_torch.py [--small] [--outdir DIR]
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

from tavrel.torch import Sparsemax  # noqa: E402

CLASSES = 5


def clusters(points: int, generator: torch.Generator):
    """Points from CLASSES Gaussian clusters on a circle, and their labels."""
    labels = torch.randint(0, CLASSES, (points,), generator=generator)
    angles = labels.to(torch.float32) * (2 * np.pi / CLASSES)
    centres = torch.stack([torch.cos(angles), torch.sin(angles)], dim=1) * 2.0
    return centres + 0.75 * torch.randn(points, 2, generator=generator), labels


def network(last: torch.nn.Module) -> torch.nn.Sequential:
    return torch.nn.Sequential(
        torch.nn.Linear(2, 32), torch.nn.Tanh(), torch.nn.Linear(32, 32), torch.nn.Tanh(),
        torch.nn.Linear(32, CLASSES), last,
    )


def sparsemax_loss(p: torch.Tensor, z: torch.Tensor, labels: torch.Tensor) -> torch.Tensor:
    """The sparsemax loss -z_y + <p, z> - |p|^2 / 2 + 1/2, with p the
    sparsemax of the scores z, averaged over the batch: its gradient with
    respect to z is p - onehot(y), and it runs through tavrel's backward."""
    z_y = z.gather(1, labels[:, None]).squeeze(1)
    return (-z_y + (p * z).sum(1) - 0.5 * (p * p).sum(1) + 0.5).mean()


def train(kind: str, points: torch.Tensor, labels: torch.Tensor, steps: int) -> torch.nn.Sequential:
    torch.manual_seed(1)
    model = network(Sparsemax(dim=-1) if kind == "sparsemax" else torch.nn.Softmax(dim=-1))
    optimiser = torch.optim.Adam(model.parameters(), lr=0.01)
    scores = model[:-1]
    for _ in range(steps):
        optimiser.zero_grad()
        z = scores(points)
        if kind == "sparsemax":
            loss = sparsemax_loss(model[-1](z), z, labels)
        else:
            loss = torch.nn.functional.cross_entropy(z, labels)
        loss.backward()
        optimiser.step()
    return model


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--small", action="store_true", help="400 points and 150 steps (for CI)")
    parser.add_argument("--outdir", default="sparsemax-torch-output", help="where the picture goes")
    args = parser.parse_args()
    points_count, steps, grid_size = (400, 150, 120) if args.small else (3000, 600, 300)

    generator = torch.Generator().manual_seed(0)
    points, labels = clusters(points_count, generator)
    test_points, test_labels = clusters(2000, generator)
    models = {kind: train(kind, points, labels, steps) for kind in ("softmax", "sparsemax")}

    axis = torch.linspace(-4.5, 4.5, grid_size)
    grid = torch.stack(torch.meshgrid(axis, axis, indexing="xy"), dim=-1).reshape(-1, 2)
    probe = torch.tensor([[2.0, 0.0], [1.0, 1.1], [0.0, 0.0]])
    with torch.no_grad():
        outputs = {kind: (model(test_points), model(grid), model(probe)) for kind, model in models.items()}
    for kind, (test, _, _) in outputs.items():
        accuracy = (test.argmax(1) == test_labels).float().mean().item()
        above_zero = (test > 0).sum(1).float()
        print(f"{kind:>9}: accuracy {accuracy:.3f}, classes above zero per point: "
              f"mean {above_zero.mean():.2f}, {int((above_zero == 1).sum())} of {len(test)} points with one")

    figure, panels = plt.subplots(2, 3, figsize=(15, 9.5))
    colours = plt.get_cmap("tab10")(np.arange(CLASSES))
    ax = panels[0, 0]
    ax.scatter(points[:, 0], points[:, 1], c=colours[labels.numpy()], s=8)
    ax.scatter(probe[:, 0], probe[:, 1], marker="x", c="black", s=80)
    for i, (x, y) in enumerate(probe.tolist()):
        ax.annotate(f"  {'ABC'[i]}", (x, y), fontsize=12, weight="bold")
    ax.set_title("training points, five classes (A-C: the points below)")
    support_map = plt.get_cmap("viridis", CLASSES)
    for column, kind in enumerate(("softmax", "sparsemax"), start=1):
        ax = panels[0, column]
        counts = (outputs[kind][1] > 0).sum(1).reshape(grid_size, grid_size)
        image = ax.imshow(counts.numpy(), origin="lower", extent=(-4.5, 4.5, -4.5, 4.5), cmap=support_map,
                          vmin=0.5, vmax=CLASSES + 0.5)
        ax.set_title(f"{kind}: classes with probability > 0")
        figure.colorbar(image, ax=ax, ticks=range(1, CLASSES + 1), fraction=0.046)
    width = 0.38
    for i in range(len(probe)):
        ax = panels[1, i]
        for shift, kind in ((-width / 2, "softmax"), (width / 2, "sparsemax")):
            values = outputs[kind][2][i].numpy()
            ax.bar(np.arange(CLASSES) + shift, values, width, label=kind,
                   color="tab:gray" if kind == "softmax" else "tab:red")
            if kind == "sparsemax":
                for c in np.flatnonzero(values == 0):
                    ax.text(c + shift, 0.01, "0", ha="center", va="bottom", color="tab:red", weight="bold")
        ax.set_xticks(range(CLASSES))
        for c, label in enumerate(ax.get_xticklabels()):
            label.set_color(colours[c])
            label.set_weight("bold")
        ax.set_xlabel("class (colour as in the first panel)")
        ax.set_ylim(0, 1.05)
        ax.set_title(f"outputs at point {'ABC'[i]} ({probe[i, 0]:.1f}, {probe[i, 1]:.1f}); red 0: exactly zero")
        ax.legend()
    figure.suptitle("tavrel.torch.Sparsemax against softmax: sparsemax gives exactly zero to the classes "
                    "a point cannot be", fontsize=13)
    figure.tight_layout()
    os.makedirs(args.outdir, exist_ok=True)
    path = os.path.join(args.outdir, "sparsemax_torch.png")
    figure.savefig(path, dpi=90)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
