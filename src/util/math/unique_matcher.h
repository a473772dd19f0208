#ifndef ORVANTA_UTIL_MATH_UNIQUE_MATCHER_H
#define ORVANTA_UTIL_MATH_UNIQUE_MATCHER_H

// Greedy selection among candidate matches between query and train items:
// best distance first, each item used at most once (or at most a given number
// of times). Add every plausible pair, then ask for a selection.

#include <opencv2/core/types.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace util {

class UniqueMatcher {
public:
    static std::unique_ptr<UniqueMatcher> create();

    // Forgets every match.
    virtual void clear() = 0;
    virtual void add(const cv::DMatch &match) = 0;

    // Every selection sorts the matches by distance (ties keep the order they
    // were added in; a NaN distance counts as worst) and filters them in
    // place. It returns the matcher's own list, valid until the next clear,
    // add or destruction; selections may follow one another, each working on
    // what the previous left.
    virtual const std::vector<cv::DMatch> &selectOneToOne() = 0;
    virtual const std::vector<cv::DMatch> &selectUniqueTrain() = 0;
    virtual const std::vector<cv::DMatch> &selectUniqueQuery() = 0;
    virtual const std::vector<cv::DMatch> &selectPerTrainLimit(std::uint64_t limit) = 0;
    // Sorted, nothing removed.
    virtual const std::vector<cv::DMatch> &sortedMatches() = 0;

    virtual ~UniqueMatcher();
};

} // namespace util

#endif
