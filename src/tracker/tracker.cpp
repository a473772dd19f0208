#include "tracker/tracker.h"

namespace tracker {

Tracker::~Tracker() = default;

} // namespace tracker
