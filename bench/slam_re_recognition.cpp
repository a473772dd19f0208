// Loop-closure re-recognition (slam::ReRecognition::matchMapPointsOutsideLocalMap,
// called as the SLAM step calls it: no pose prior, descriptor matching) on
// maps of 50, 200 and 1,000 old key frames, against cv::BFMatcher
// (NORM_HAMMING, best match per query, kept at the same distance threshold,
// one thread as the library's matching)
// matching the same query descriptors to the same candidate descriptors, in
// the same run. The library's own brute-force matching (DescriptorUtils::
// matchMapPoints) on those candidates is measured too, so that the part of
// the call that descriptor matching takes is seen.
//
// Scene: 150 places of the query key frame seen before by old key frames 1 to
// 5 (so that the search is accepted), and 40 other points with descriptors
// per old key frame, all in view of the query camera; the query pose has
// drifted, so its pose prior alone would not find them. The candidates grow
// with the map: about 40 per old key frame.

#include "parameters/parameters.h"
#include "slam/relocalization/re_recognition.h"
#include "tracker/descriptors/descriptors.h"

#include "slam/relocalization/relocalization_scene.h"
#include "support/allocation_counting.h"
#include "support/recording_debug_publisher.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>

#include <cstring>
#include <vector>

namespace bench_slam_re_recognition {

namespace {

constexpr int PLACES = 150;
constexpr int VOTING_KEY_FRAMES = 5;
constexpr int OTHER_POINTS_PER_KEY_FRAME = 40;
constexpr int OTHER_POINT_BASE = 100000;
constexpr float RELATIVE_DISTANCE = 0.2f; // the default descriptor threshold

util::SE3d sceneDrift() {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.5, -0.4, 0.1),
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ())));
}

struct OutsideLocalMapScene : test::LoopScene {
    std::vector<int> candidateIds;
    cv::Mat queryDescriptors, candidateDescriptors;

    explicit OutsideLocalMapScene(int keyFrames) : test::LoopScene(sceneDrift(), true) {
        // The query is the pending key frame, as in the SLAM step. Old key
        // frames one second apart, their ids stepping over the query's; every
        // one old enough to be searched.
        std::vector<int> oldIds;
        for (int id = 1; static_cast<int>(oldIds.size()) < keyFrames; ++id) {
            if (id == test::QUERY_KEY_FRAME) continue;
            addKeyFrame(id, double(oldIds.size()), oldTruePose);
            oldIds.push_back(id);
        }
        map->newKeyFrame()->time = keyFrames + 10.0;
        addPlaces(PLACES, [](int i) { return std::vector<int>{1 + i % VOTING_KEY_FRAMES}; });
        for (int k : oldIds) {
            for (int j = 0; j < OTHER_POINTS_PER_KEY_FRAME; ++j) {
                const int id = OTHER_POINT_BASE + k * OTHER_POINTS_PER_KEY_FRAME + j;
                const Eigen::Vector3d w = test::scenePointInView(oldTruePose, random);
                observe(k, id, w, oldTruePose, w);
                addDescriptor(id, test::sceneDescriptor(std::uint32_t(id)), oldTruePose.translation());
            }
        }
        for (const slam::MapPoint &point : map->mapPoints()) {
            if (map->hasObservation(test::QUERY_KEY_FRAME, point.id)) continue;
            candidateIds.push_back(point.id);
        }
        queryDescriptors = descriptorRows(map->observedMapPointIds(test::QUERY_KEY_FRAME));
        candidateDescriptors = descriptorRows(candidateIds);
    }

    // One row per stored descriptor of the points, in list order.
    cv::Mat descriptorRows(const std::vector<int> &ids) const {
        cv::Mat rows(0, 32, CV_8U);
        for (int id : ids) {
            for (const slam::DescriptorObservationView &view : map->descriptorObservations(id)) {
                cv::Mat row(1, 32, CV_8U);
                std::memcpy(row.data, view.descriptor(), 32);
                rows.push_back(row);
            }
        }
        return rows;
    }
};

void BM_MatchMapPointsOutsideLocalMap(benchmark::State &state) {
    OutsideLocalMapScene scene(static_cast<int>(state.range(0)));
    const odometry::Parameters parameters;
    slam::ReRecognition::Result result;
    {
        // Once with a publisher, for the statistics the search keeps only then.
        test::RecordingDebugPublisher publisher;
        auto observed = slam::ReRecognition::build(parameters, &publisher);
        observed->matchMapPointsOutsideLocalMap(*scene.map, scene.query(), scene.camera(0), false, true, result);
        state.counters["candidates"] = double(result.statistics.candidates);
        state.counters["descriptor_matches"] = double(result.statistics.descriptorMatches);
    }
    auto reRecognition = slam::ReRecognition::build(parameters, nullptr);
    bool accepted = false;
    for (auto _ : state) {
        accepted = reRecognition->matchMapPointsOutsideLocalMap(*scene.map, scene.query(), scene.camera(0), false, true,
                                                                result);
        benchmark::DoNotOptimize(result.matches.data());
    }
    allocation_counting::start();
    reRecognition->matchMapPointsOutsideLocalMap(*scene.map, scene.query(), scene.camera(0), false, true, result);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    state.counters["accepted"] = accepted ? 1.0 : 0.0;
    state.counters["matched_key_frame"] = result.matchedKeyFrame ? double(result.matchedKeyFrame->id) : -1.0;
    state.counters["stored_key_frames"] = double(scene.map->keyFrameCount());
}
BENCHMARK(BM_MatchMapPointsOutsideLocalMap)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LibraryDescriptorMatching(benchmark::State &state) {
    OutsideLocalMapScene scene(static_cast<int>(state.range(0)));
    auto descriptors = slam::Descriptors::build(odometry::Parameters());
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        descriptors->utils().matchMapPoints(*scene.map, test::QUERY_KEY_FRAME, scene.candidateIds, matches,
                                            RELATIVE_DISTANCE);
        benchmark::DoNotOptimize(matches.data());
    }
    allocation_counting::start();
    descriptors->utils().matchMapPoints(*scene.map, test::QUERY_KEY_FRAME, scene.candidateIds, matches,
                                        RELATIVE_DISTANCE);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    state.counters["candidates"] = double(scene.candidateIds.size());
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_LibraryDescriptorMatching)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_OpenCvBFMatcherHamming(benchmark::State &state) {
    OutsideLocalMapScene scene(static_cast<int>(state.range(0)));
    const float threshold = RELATIVE_DISTANCE * 32 * 8;
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    // One thread, as the library's matching runs.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    std::vector<cv::DMatch> found, kept;
    for (auto _ : state) {
        matcher.match(scene.queryDescriptors, scene.candidateDescriptors, found);
        kept.clear();
        for (const cv::DMatch &match : found) {
            if (match.distance <= threshold) kept.push_back(match);
        }
        benchmark::DoNotOptimize(kept.data());
    }
    allocation_counting::start();
    matcher.match(scene.queryDescriptors, scene.candidateDescriptors, found);
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    state.counters["candidates"] = double(scene.candidateDescriptors.rows);
    state.counters["matches"] = double(kept.size());
    cv::setNumThreads(threads);
}
BENCHMARK(BM_OpenCvBFMatcherHamming)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_slam_re_recognition
