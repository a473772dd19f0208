/*
 * Checks that api::recordFrames hands a frame to the recorder as one mono or stereo call, carrying
 * the bitmaps' own pixel pointers, the size, the colour format and the intrinsics. When a required
 * piece is absent, an error is raised and the recorder is not called. A strict mock recorder and a
 * matcher for the intrinsics check the arguments.
 */
#include "api/inputs/frame_recording.h"
#include "api/session/recorder_double.h"
#include "support/exception_message.h"
#include "util/image/bitmap.h"

#include <gtest/gtest.h>

namespace {

using ::testing::_;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::Pointee;

const api::CameraParameters FIRST{500, 510, 320, 240};
const api::CameraParameters SECOND{600, 610, 330, 250};

// Compares the four values behind a pointer argument. Pointee does not match a null pointer, so a
// call without intrinsics fails as well.
auto intrinsicsAre(const api::CameraParameters &p) {
    return Pointee(AllOf(Field(&recorder::Intrinsics::focalLengthX, p.focalLengthX),
                         Field(&recorder::Intrinsics::focalLengthY, p.focalLengthY),
                         Field(&recorder::Intrinsics::principalPointX, p.principalPointX),
                         Field(&recorder::Intrinsics::principalPointY, p.principalPointY)));
}

TEST(FrameRecording, MonoFrameWithAndWithoutImage) {
    StrictRecorder recorder;
    auto bitmap = util::Bitmap::create(64, 48, orvanta::ColorFormat::GRAY);
    EXPECT_CALL(recorder, recordMonoFrame(1.5, 64, 48, bitmap->getConstData(), intrinsicsAre(FIRST),
                                          orvanta::ColorFormat::GRAY, 30.0));
    api::recordFrames(&recorder, true, 30.0, 1.5, &FIRST, nullptr, bitmap.get(), nullptr);

    // Without a bitmap the frame is still recorded, with size 0 x 0 and null pixels, and the
    // colour format is left unchecked.
    EXPECT_CALL(recorder, recordMonoFrame(2.0, 0, 0, nullptr, intrinsicsAre(FIRST), _, 15.0));
    api::recordFrames(&recorder, true, 15.0, 2.0, &FIRST, nullptr, nullptr, nullptr);
}

TEST(FrameRecording, StereoPairTakesTheFirstBitmapsSize) {
    StrictRecorder recorder;
    auto first = util::Bitmap::create(64, 48, orvanta::ColorFormat::RGB);
    // The sizes differ so that the source of the recorded size shows: 64 x 48 is expected, and 32
    // x 24 would fail.
    auto second = util::Bitmap::create(32, 24, orvanta::ColorFormat::RGB);
    EXPECT_CALL(recorder,
                recordStereoFrame(3.0, 64, 48, first->getConstData(), second->getConstData(), intrinsicsAre(FIRST),
                                  intrinsicsAre(SECOND), orvanta::ColorFormat::RGB, 30.0));
    api::recordFrames(&recorder, true, 30.0, 3.0, &FIRST, &SECOND, first.get(), second.get());
}

TEST(FrameRecording, MissingPiecesAreInternalErrorsAndRecordNothing) {
    StrictRecorder recorder; // any call fails the test
    auto bitmap = util::Bitmap::create(8, 8, orvanta::ColorFormat::GRAY);
    // A null recorder and a false second argument end in the same error, even with a bitmap and
    // intrinsics present.
    EXPECT_EQ(errorOf([&] { api::recordFrames(nullptr, true, 30, 0, &FIRST, nullptr, bitmap.get(), nullptr); }),
              "Orvanta error: x:1826");
    EXPECT_EQ(errorOf([&] { api::recordFrames(&recorder, false, 30, 0, &FIRST, nullptr, bitmap.get(), nullptr); }),
              "Orvanta error: x:1826");
    EXPECT_EQ(errorOf([&] { api::recordFrames(&recorder, true, 30, 0, nullptr, nullptr, bitmap.get(), nullptr); }),
              "Orvanta error: x:1837");
    // A second bitmap needs the first one beside it, and in the next check it also needs
    // intrinsics of its own.
    EXPECT_EQ(errorOf([&] { api::recordFrames(&recorder, true, 30, 0, &FIRST, &SECOND, nullptr, bitmap.get()); }),
              "Orvanta error: x:1847");
    EXPECT_EQ(errorOf([&] { api::recordFrames(&recorder, true, 30, 0, &FIRST, nullptr, bitmap.get(), bitmap.get()); }),
              "Orvanta error: x:1849");
}

} // namespace
