"""Visual-inertial odometry engine.

The classes live in the extension module ``orvanta_native`` and report this
package as their module, so they are re-exported here under the same names.
"""

import orvanta_native as _native

__version__ = _native.__version__

# The bound string map also registers its view classes in the module; their
# names ("KeysView[str]", ...) are no Python names, and the classes are no
# part of the package.
_names = [name for name in dir(_native) if name.isidentifier() and not name.startswith("_")]
globals().update((name, getattr(_native, name)) for name in _names)
# The header version only tells the build apart from the loaded library.
__all__ = [name for name in _names if name != "HEADER_VERSION"]
del _names
