#ifndef ORVANTA_PYTHON_BITMAP_ARRAY_H
#define ORVANTA_PYTHON_BITMAP_ARRAY_H

#include "orvanta/bitmap.h"

#include <pybind11/numpy.h>

namespace orvanta_python {

// A new array that owns a copy of the pixels: (height, width) for GRAY (uint8)
// and GRAY16 (uint16), (height, width, 3 or 4) uint8 for RGB and RGBA. Other
// formats print an error line and throw.
pybind11::array bitmapToArray(const orvanta::Bitmap &bitmap);

} // namespace orvanta_python

#endif
