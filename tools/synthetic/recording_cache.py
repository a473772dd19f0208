"""Generated recordings kept in a cache folder and shared by everyone who asks for the same one.

A recording is keyed by exactly what makes it: the generator's arguments, the files they name
(by content) and the sources of tools/synthetic, so a changed generator or option never hands
out an old rendering. Processes that ask at once (test workers side by side) take turns on a
lock file: the first renders, the others wait and then read its folder. A folder is renamed
into place only when it is complete, so a half-written recording is never read, and one left by
a process that died is rendered afresh.

    folder = generated_recording(cache, ["--scenario", "walk", "--seconds", "2"])
"""
import dataclasses
import fcntl
import glob
import hashlib
import json
import os
import shutil
import subprocess
import sys

SYNTHETIC = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(SYNTHETIC, "generate.py")


def sources_digest():
    """Digest of the generator's own code: every module of tools/synthetic."""
    digest = hashlib.sha256()
    for name in sorted(os.listdir(SYNTHETIC)):
        if name.endswith(".py"):
            digest.update(name.encode())
            with open(os.path.join(SYNTHETIC, name), "rb") as stream:
                digest.update(stream.read())
    return digest.hexdigest()


def _plain(value):
    """Options as JSON, every number at full precision (a repr would round arrays)."""
    if dataclasses.is_dataclass(value):
        return {"type": type(value).__name__,
                **{f.name: getattr(value, f.name) for f in dataclasses.fields(value)}}
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"{type(value).__name__} cannot be part of a recording's key")


def cache_key(what, files=None):
    """Key of a rendering: `what` (arguments, or options made of numbers, text, arrays and
    dataclasses), the contents of `files` ({name: text}) and the generator's sources."""
    material = {"what": what, "files": files or {}, "sources": sources_digest()}
    return hashlib.sha256(json.dumps(material, sort_keys=True, default=_plain).encode()).hexdigest()[:16]


def cached_folder(cache, label, key, produce):
    """The folder `<cache>/<label>-<key>`, made by `produce(scratch_folder)` unless it is there.
    `produce` writes into a scratch folder of its own; the cache renames it into place."""
    os.makedirs(cache, exist_ok=True)
    folder = os.path.join(cache, f"{label}-{key}")
    if os.path.isdir(folder):
        return folder
    with open(f"{folder}.lock", "w") as lock:
        # Waits while another process renders this one; the lock goes with its holder's death.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(folder):
            return folder
        # Scratch folders of processes that died while rendering this one.
        for leftover in glob.glob(glob.escape(folder) + ".partial-*"):
            shutil.rmtree(leftover, ignore_errors=True)
        scratch = f"{folder}.partial-{os.getpid()}"
        shutil.rmtree(scratch, ignore_errors=True)
        try:
            produce(scratch)
            os.replace(scratch, folder)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
    return folder


# The generator's flag that changes calibration.json alone, and the key it leaves out there.
OMIT_TIME_SHIFT = "--omit-time-shift"
TIME_SHIFT_KEY = "imuToCameraShiftSeconds"


def without_time_shift(rendered):
    """`produce` for the recording that differs from `rendered` only by --omit-time-shift: its
    files hard-linked (the frames are the same), calibration.json written anew without the key.
    The new file replaces the link, so the rendered folder keeps its own."""
    def produce(scratch):
        shutil.copytree(rendered, scratch, copy_function=os.link)
        path = os.path.join(scratch, "calibration.json")
        with open(path, encoding="utf-8") as stream:
            calibration = json.load(stream)
        for camera in calibration.get("cameras", []):
            camera.pop(TIME_SHIFT_KEY, None)
        with open(f"{path}.new", "w", encoding="utf-8") as stream:
            # The generator's own layout (synthetic.recording.write_json).
            json.dump(calibration, stream, indent=4)
            stream.write("\n")
        os.replace(f"{path}.new", path)
    return produce


def generated_recording(cache, arguments, files=None, label=None):
    """The recording generate.py writes with `arguments` (without --out). `files` ({name: text})
    are written to a folder of their own first, and arguments equal to a name are given its
    path (a rig or configuration file); their contents are part of the key."""
    arguments = [str(a) for a in arguments]
    files = dict(files or {})
    if label is None:
        label = arguments[arguments.index("--scenario") + 1] if "--scenario" in arguments else "recording"
    if OMIT_TIME_SHIFT in arguments:
        # Rendered once for both: the same frames, IMU and ground truth with and without the
        # time shift in the calibration.
        rendered = generated_recording(cache, [a for a in arguments if a != OMIT_TIME_SHIFT], files, label)
        return cached_folder(cache, label, cache_key(arguments, files), without_time_shift(rendered))

    def produce(scratch):
        inputs = f"{scratch}-inputs"
        resolved = list(arguments)
        try:
            if files:
                os.makedirs(inputs, exist_ok=True)
                for name, text in files.items():
                    path = os.path.join(inputs, name)
                    with open(path, "w", encoding="utf-8") as stream:
                        stream.write(text)
                    resolved = [path if a == name else a for a in resolved]
            subprocess.run([sys.executable, GENERATOR, *resolved, "--out", scratch, "--quiet"], check=True)
        finally:
            shutil.rmtree(inputs, ignore_errors=True)

    return cached_folder(cache, label, cache_key(arguments, files), produce)
