#include "orvanta/mapping.h"

namespace orvanta {
namespace mapping {

FrameSet::~FrameSet() = default;
PointCloud::~PointCloud() = default;
Mesh::~Mesh() = default;

} // namespace mapping
} // namespace orvanta
