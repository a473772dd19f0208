#ifndef ORVANTA_TESTS_SUPPORT_GENERATED_WALK_TEST_H
#define ORVANTA_TESTS_SUPPORT_GENERATED_WALK_TEST_H

// A test suite on the generated stereo walk with depth. The recording is read
// once per test program and shared by every suite deriving from this; a
// failed read fails each of their tests with the reader's message.

#include "support/synthetic_recording.h"

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>

namespace test {

class GeneratedStereoWalkTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (walk || !readError.empty()) return;
        try {
            walk = std::make_unique<SyntheticRecording>(
                readSyntheticRecording(generatedRecordingFolder(STEREO_WALK_WITH_DEPTH)));
        } catch (const std::exception &error) {
            readError = error.what();
        }
    }
    void SetUp() override {
        if (!walk) FAIL() << readError;
    }

    inline static std::unique_ptr<SyntheticRecording> walk;
    inline static std::string readError;
};

} // namespace test

#endif
