#ifndef ORVANTA_SLAM_POINTMATCH_REGISTRATION_ERRORS_H
#define ORVANTA_SLAM_POINTMATCH_REGISTRATION_ERRORS_H

// The two ways a registration run fails that callers treat apart from other
// errors: it did not converge (a geometric outcome, not a fault), or a
// transformation could not be applied.

#include <stdexcept>

namespace slam {
namespace pointmatch {

class ConvergenceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TransformationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace pointmatch
} // namespace slam

#endif
