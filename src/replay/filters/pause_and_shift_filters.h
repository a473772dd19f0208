#ifndef ORVANTA_REPLAY_FILTERS_PAUSE_AND_SHIFT_FILTERS_H
#define ORVANTA_REPLAY_FILTERS_PAUSE_AND_SHIFT_FILTERS_H

// Input stages that rehearse faults on a recording without editing it:
// pausing sensor kinds in time windows, shifting their times, and offsetting
// headings and external velocities.

#include "replay/reader/input.h"

#include <memory>
#include <string>

namespace odometry {

// Text: groups "kind,start,end,start,end..." joined by ":"; times in seconds
// since the first frame, "end" for open-ended; a group "null" ends the list.
// Kinds "occlusion" and "freeze" darken or freeze the images instead.
std::shared_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string &text,
                                                   float darkeningFactor);
// Text: groups "kind,seconds" joined by ":"; a group "null,x" ends the list.
std::shared_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string &text);
// Adds `degrees` to every heading.
std::shared_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float degrees);
// Text: one value for x, y and z, or "x,y,z"; a value ending in "%" is that
// share of the first external velocity's component.
std::shared_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> upstream, const std::string &text);

} // namespace odometry

#endif
