"""Reads a point-cloud file with Open3D and prints its points (and colours,
as 0..1 floats, when it has any) as one JSON object on standard output.

An independent reader for the C++ map-export tests, which run this script.
Exits with 77 when Open3D cannot be imported, so that the caller can skip.
"""

import json
import sys


def main():
    if len(sys.argv) != 2:
        print("usage: read_point_cloud_open3d.py FILE.(pcd|ply)", file=sys.stderr)
        return 2
    try:
        import open3d as o3d
    except ImportError as error:
        print(f"open3d is not available: {error}", file=sys.stderr)
        return 77
    import numpy as np

    cloud = o3d.io.read_point_cloud(sys.argv[1])
    result = {"points": np.asarray(cloud.points).tolist()}
    if cloud.has_colors():
        result["colors"] = np.asarray(cloud.colors).tolist()
    json.dump(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
