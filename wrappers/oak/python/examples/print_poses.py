#!/usr/bin/python3
"""Replays a recording folder as fast as possible and prints one line per
output: time, tracking status and position.

    PYTHONPATH=build/wrappers/oak/python /usr/bin/python3 wrappers/oak/python/examples/print_poses.py FOLDER
"""

import sys

import orvanta


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)

    def show(output):
        p = output.pose.position
        print(f"{output.pose.time:.3f} {output.status.name} {p.x:.3f} {p.y:.3f} {p.z:.3f}")

    replay = orvanta.Replay(sys.argv[1])
    replay.setPlaybackSpeed(-1.0)
    replay.setOutputCallback(show)
    replay.runReplay()
    replay.close()


if __name__ == "__main__":
    main()
