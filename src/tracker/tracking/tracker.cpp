/*
 * Defines the tracker interface's virtual destructor out of line.
 */
#include "tracker/tracking/tracker.h"

namespace tracker {

Tracker::~Tracker() = default;

} // namespace tracker
