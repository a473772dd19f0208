#ifndef ORVANTA_PYTHON_OWNED_OUTPUTS_H
#define ORVANTA_PYTHON_OWNED_OUTPUTS_H

// What Python receives of the engine's outputs is its own copy. The engine
// hands out outputs, their global poses and the images of output frames from
// fixed-size pools; a Python program that keeps them (appending every output
// to a list is the natural thing) would otherwise starve the pools, and the
// engine would drop every later output. The copies answer the same members
// with the same values, computed from the engine's object while it is held.

#include "orvanta/replay.h"
#include "orvanta/vio_output.h"

#include <memory>

namespace orvanta_python {

// Copies the fields, every camera pose, the JSON text and the global pose.
std::shared_ptr<orvanta::VioOutput> ownedOutput(const orvanta::VioOutput &output);

// Copies the camera pose (sharing the camera model, which is not pooled) and
// the image.
std::shared_ptr<orvanta::Frame> ownedFrame(const orvanta::Frame &frame);

} // namespace orvanta_python

#endif
