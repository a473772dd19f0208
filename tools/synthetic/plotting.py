"""PNG pictures of trajectories (matplotlib, no display needed)."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def _top_view(axes, series):
    for label, positions, style in series:
        axes.plot(positions[:, 0], positions[:, 1], style, label=label, linewidth=1.2)
    axes.plot(series[0][1][0, 0], series[0][1][0, 1], "go", label="start")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_aspect("equal", adjustable="datalim")
    axes.grid(True, alpha=0.3)
    axes.legend(loc="best", fontsize=8)


def plot_ground_truth(path, truth, title):
    """Top view, height and speeds of one ground-truth trajectory."""
    figure, axes = plt.subplots(1, 3, figsize=(15, 4.5))
    _top_view(axes[0], [("ground truth", truth.position, "b-")])
    axes[0].set_title(f"{title}: top view")
    axes[1].plot(truth.time, truth.position[:, 2], "b-")
    axes[1].set_xlabel("time (s)")
    axes[1].set_ylabel("z (m)")
    axes[1].set_title("height")
    axes[1].grid(True, alpha=0.3)
    axes[2].plot(truth.time, np.linalg.norm(truth.velocity, axis=1), "b-", label="speed (m/s)")
    axes[2].plot(truth.time, np.linalg.norm(truth.angular_velocity, axis=1), "r-",
                 label="angular rate (rad/s)")
    axes[2].set_xlabel("time (s)")
    axes[2].set_title("motion")
    axes[2].legend(fontsize=8)
    axes[2].grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def plot_evaluation(path, times, truth_positions, estimate_positions, title):
    """Top view of ground truth and aligned estimate, and the position error over time."""
    figure, axes = plt.subplots(1, 2, figsize=(12, 5))
    _top_view(axes[0], [("ground truth", truth_positions, "b-"),
                        ("estimate (aligned)", estimate_positions, "r-")])
    axes[0].set_title(title, fontsize=10)
    error = np.linalg.norm(estimate_positions - truth_positions, axis=1)
    axes[1].plot(times, error, "k-")
    axes[1].set_xlabel("time (s)")
    axes[1].set_ylabel("position error (m)")
    axes[1].set_title(f"absolute trajectory error (RMSE {np.sqrt(np.mean(error ** 2)):.4f} m, "
                      f"max {np.max(error):.4f} m)", fontsize=10)
    axes[1].grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
