/*
 * Checks that copies of bitmaps are real copies, drawn from a pool that is limited for each format
 * and takes back released buffers.
 */
#include "replay/video/output_frames.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <vector>

namespace {

TEST(OutputFrames, CopiesComeFromABoundedPoolPerFormat) {
    replay::OutputFrames frames;
    auto source = util::Bitmap::create(4, 3, orvanta::ColorFormat::GRAY);
    cv::randu(source->getMat(), 0, 255);
    std::vector<std::shared_ptr<util::Bitmap>> held;
    // Holding every copy keeps the pool full, so the next request has to fail.
    for (int i = 0; i < 100; ++i) held.push_back(frames.copyBitmap(*source));
    EXPECT_EQ(cv::norm(held.back()->getMat(), source->getMat(), cv::NORM_INF), 0.0);
    EXPECT_NE(held.front()->getConstData(), source->getConstData());
    EXPECT_EQ(errorOf([&] { frames.copyBitmap(*source); }),
              "Orvanta error: Allocator `Replay API copyBitmap()` reached max capacity: 100.");
    // Another format has a pool of its own; a released copy is reused.
    auto colour = util::Bitmap::create(2, 2, orvanta::ColorFormat::RGB);
    EXPECT_EQ(frames.copyBitmap(*colour)->getWidth(), 2);
    const std::uint8_t *released = held.back()->getConstData();
    // This drops the last reference to one copy, leaving a single free buffer, so the next copy
    // must land at the same address.
    held.pop_back();
    EXPECT_EQ(frames.copyBitmap(*source)->getConstData(), released);
}

} // namespace
