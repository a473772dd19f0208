// Frame sets travel to the odometry thread holding their layout while the
// caller's thread builds the layouts of later sets.

#include "frame_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using frames_test::HEIGHT;
using frames_test::WIDTH;

TEST(SessionFrameFlow, AnEarlierSetKeepsItsLayoutWhileLaterSetsChangeIt) {
    frames_test::FrameSession s;
    const cv::Mat image = frames_test::gradient();
    const cv::Mat depth(HEIGHT, WIDTH, CV_16UC1, cv::Scalar(1000));
    const auto mono = [&](int number) {
        s.session->addMonoFrame(0.1 * number, WIDTH, HEIGHT, image.data, orvanta::ColorFormat::GRAY, number);
    };
    // The second set of a layout is the first that no change of layout has
    // set apart: it shares its layout with every later set of that layout.
    mono(0);
    mono(1);
    ASSERT_EQ(s.sets.size(), 2u);
    const std::shared_ptr<tracker::FrameSet> held = s.sets[1];
    const tracker::Frame &frame = *held->frames[0];
    const Eigen::Matrix4d transform = frame.imuToCamera();
    const std::size_t historyBefore = s.session->frameSetConfigHistory.size();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> changes{0};
    std::thread reader([&] {
        tracker::FrameSet::FrameList vio;
        const tracker::FrameSetConfig::DepthPair unset{-1, -1};
        while (!stop) {
            held->getVioFrames(vio);
            const tracker::FrameSetConfig &layout = *held->config;
            const bool same = vio.size() == 1 && frame.width() == WIDTH && frame.height() == HEIGHT &&
                              frame.imuToCamera() == transform && layout.frameRecords.size() == 1 &&
                              layout.alignedDepthPair == unset && layout.unalignedDepthPair == unset;
            if (!same) ++changes;
            ++reads;
        }
    });
    // Same-layout sets, and colour-plus-depth sets that add a depth frame.
    for (int number = 2; number < 14; ++number) {
        if (number % 3 == 0) {
            s.session->addRGBDFrame(0.1 * number, WIDTH, HEIGHT, image.data, depth.data, orvanta::ColorFormat::GRAY,
                                    orvanta::ColorFormat::GRAY16, 0.001, number);
        } else {
            mono(number);
        }
    }
    // Let the reader see the final state too.
    const int readsAtEnd = reads;
    while (reads < readsAtEnd + 10) std::this_thread::yield();
    stop = true;
    reader.join();

    EXPECT_EQ(changes, 0);
    EXPECT_EQ(held->config->frameRecords.size(), 1u);
    EXPECT_EQ(frame.imuToCamera(), transform);
    ASSERT_EQ(s.sets.size(), 14u);
    EXPECT_TRUE(s.sets[12]->hasAlignedDepthPair()) << "later sets do see the new layout";
    EXPECT_EQ(s.sets[12]->config->frameRecords.size(), 2u);
    EXPECT_EQ(s.session->frameSetConfigHistory.size(), historyBefore + 1) << "one change of layout";
}

} // namespace
