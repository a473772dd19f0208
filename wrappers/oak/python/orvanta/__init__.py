"""Visual-inertial odometry engine.

The classes live in the extension module ``orvanta_native`` and report this
package as their module, so they are re-exported here under the same names.
"""

import orvanta_native as _native

__version__ = _native.__version__

for _name in dir(_native):
    if not _name.startswith("_"):
        globals()[_name] = getattr(_native, _name)
del _name

__all__ = [name for name in dir(_native) if not name.startswith("_") and name != "HEADER_VERSION"]
