// The message and response records own their maps, so their special members
// are defined where slam::Map is complete.

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/exchange/vio_to_slam_message.h"

#include "slam/map/map.h"

namespace aft {

VioToSlamMessage::VioToSlamMessage() = default;
VioToSlamMessage::~VioToSlamMessage() = default;
VioToSlamMessage::VioToSlamMessage(VioToSlamMessage &&) noexcept = default;
VioToSlamMessage &VioToSlamMessage::operator=(VioToSlamMessage &&) noexcept = default;

slam::Map &VioToSlamMessage::mapForFill() {
    if (!map) map = slam::Map::build();
    return *map;
}

SlamToVioResponse::SlamToVioResponse() = default;
SlamToVioResponse::~SlamToVioResponse() = default;
SlamToVioResponse::SlamToVioResponse(SlamToVioResponse &&) noexcept = default;
SlamToVioResponse &SlamToVioResponse::operator=(SlamToVioResponse &&) noexcept = default;

slam::Map &SlamToVioResponse::mapForFill() {
    if (!map) map = slam::Map::build();
    return *map;
}

} // namespace aft
