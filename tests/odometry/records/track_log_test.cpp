/*
 * Runs a tracker on a synthetic stereo sequence with a debug recorder attached, then reads the
 * recorded JSON lines back and compares them with the features the tracker returned. Ids, frame
 * numbers and first-camera x positions must match, while motion and disparity are judged by
 * medians against the sequence's known values. A second test checks the error for a path that
 * cannot be written.
 */
#include "odometry/records/map_view_debug.h"

#include "support/exception_message.h"
#include "support/scratch_folder.h"
#include "tracker/tracking/synthetic_sequence.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Takes its argument by value because `nth_element` reorders it. For an even count it returns the
// upper of the two middle values, so {1, 2, 3, 4} gives 3. An empty list gives NAN, which fails
// any `EXPECT_LT` on it, so missing data cannot pass as a small error.
double median(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// The stereo plane moves a known number of pixels per frame set: the logged
// tracks must be the tracker's output (same lists, frame numbers and times),
// keep their ids, and their pixels must follow the true motion in camera 0 and
// the true disparity in camera 1.
TEST(TrackLog, WritesTheTrackerOutputWithPersistentIdsAndTruePixels) {
    ScratchFolder folder;
    const std::string path = folder.file("tracks.jsonl");
    test::PlaneSequence sequence;
    sequence.stereo = true;
    std::vector<std::vector<tracker::Feature>> outputs;
    {
        // The enclosing scope ends both objects before the log is read. The tracker is declared
        // second and so destroyed first, while the publisher it was given still exists.
        auto debug = odometry::MapViewDebug::create("", path);
        auto visual = tracker::Tracker::build(sequence.parameters);
        visual->connectDebugAPI(debug->api().publisher);
        tracker::Tracker::Input input;
        input.predictor = &test::stayPut();
        for (int i = 0; i < 6; ++i) {
            input.frameSet = sequence.next();
            std::vector<tracker::Feature> output;
            visual->track(input, output);
            if (i > 0) outputs.push_back(output);
        }
    }
    std::ifstream stream(path);
    std::vector<nlohmann::json> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
    // The first frame set only sets the tracker up; every later one is logged.
    ASSERT_EQ(lines.size(), outputs.size());

    std::map<int, double> previousX;
    std::vector<double> stepErrors, disparityErrors, rowErrors;
    int persisting = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const nlohmann::json &line = lines[n];
        EXPECT_EQ(line["frame"].get<int>(), int(n) + 1);
        EXPECT_NEAR(line["time"].get<double>(), 0.1 * double(n + 1), 1e-12);
        ASSERT_EQ(line["tracks"].size(), outputs[n].size());
        std::map<int, double> x;
        for (std::size_t j = 0; j < outputs[n].size(); ++j) {
            const nlohmann::json &track = line["tracks"][j];
            const tracker::Feature &feature = outputs[n][j];
            ASSERT_EQ(track["id"].get<int>(), feature.id);
            const nlohmann::json &views = track["views"];
            ASSERT_GE(views.size(), 1u);
            EXPECT_EQ(views[0]["camera"].get<int>(), 0);
            const double x0 = views[0]["pixel"][0].get<double>(), y0 = views[0]["pixel"][1].get<double>();
            // The logged double is narrowed to float because the comparison is exact.
            EXPECT_EQ(float(x0), feature.point[0].x);
            x[feature.id] = x0;
            auto before = previousX.find(feature.id);
            if (before != previousX.end()) {
                ++persisting;
                // The error is what remains of the movement after the known shift, so a perfectly
                // followed point gives 0.
                stepErrors.push_back(std::abs(x0 - before->second - sequence.shiftPerFrame));
            }
            EXPECT_EQ(views.size(), feature.isValidView(1) ? 2u : 1u);
            if (views.size() == 2) {
                EXPECT_EQ(views[1]["camera"].get<int>(), 1);
                disparityErrors.push_back(
                    std::abs(x0 - views[1]["pixel"][0].get<double>() - test::PlaneSequence::disparity()));
                rowErrors.push_back(std::abs(y0 - views[1]["pixel"][1].get<double>()));
            }
        }
        // The map is replaced, not merged, so an id that misses one frame set does not count as
        // persisting when it returns.
        previousX = x;
    }
    // The counts make sure the medians rest on enough samples, and a median tolerates a minority
    // of badly matched points.
    EXPECT_GT(persisting, 100);
    EXPECT_LT(median(stepErrors), 0.05);
    EXPECT_GT(disparityErrors.size(), 100u);
    EXPECT_LT(median(disparityErrors), 0.1);
    EXPECT_LT(median(rowErrors), 0.05);
}

TEST(TrackLog, AnUnwritablePathIsAnError) {
    ScratchFolder folder;
    // The parent folder is not created here, so opening the file must fail. Searching backwards
    // from position 0 makes the check a prefix test, leaving the end of the message open.
    const std::string path = folder.file("missing/tracks.jsonl");
    EXPECT_EQ(errorOf([&] {
                  odometry::MapViewDebug::create("", path);
              }).rfind("Orvanta error: cannot write the track log to " + path, 0),
              0u);
}

} // namespace
