/*
 * Gives the output types their out-of-line destructors and an empty default JSON text.
 */
#include "orvanta/vio_output.h"

namespace orvanta {

GnssVioOutput::~GnssVioOutput() = default;

std::string VioOutput::asJson() const { return ""; }

VioOutput::~VioOutput() = default;

} // namespace orvanta
