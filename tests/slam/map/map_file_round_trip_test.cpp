// Maps saved and loaded again: equal field by field except for what the
// format does not carry (camera ids shifted by 1000000, loop-closure score 1,
// links of kind 1, the fourth key-point field 0, no frame number, pending
// key frame, velocity-and-bias blocks or landmarks).

#include "map_file_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

namespace {

using map_file_test::poseOf;

// Leaves ids from 1000000 up alone, so 2 becomes 1000002 and 1000002 stays. Applying it twice
// changes nothing, which is what lets expectLoadedEquals also take a loaded map as its original.
// It does not model the fresh id that a colliding camera gets, so a map holding both camera 0 and
// camera 1000000 cannot be compared this way.
int shifted(int cameraId) { return cameraId < 1000000 ? cameraId + 1000000 : cameraId; }

// Compares the stored bytes, not the values: two NaNs with the same bits are equal, while 0.0 and
// -0.0 differ. T must hold its data directly and without padding, since pointers and padding bytes
// would be compared as well.
template <class T>
bool sameBits(const T &a, const T &b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Both pointers must reach at least count doubles; with a count of zero neither is dereferenced.
// EXPECT rather than ASSERT, so one run reports each differing index.
void expectSameBits(const double *a, const double *b, int count, const std::string &what) {
    for (int i = 0; i < count; ++i) EXPECT_TRUE(sameBits(a[i], b[i])) << what << " [" << i << "]";
}

// Translations travel as they are; rotations as matrices, so the
// quaternion comes back within rounding and possibly with its sign flipped.
void expectSamePose(const util::SE3d &a, const util::SE3d &b, const std::string &what) {
    expectSameBits(a.translation().data(), b.translation().data(), 3, what + " translation");
    // q and -q are the same rotation, hence the absolute value: it is 1 when two unit quaternions
    // agree up to sign. Only a is normalized here, so a loaded quaternion whose length strays from
    // 1 by more than the tolerance fails even if its direction is right.
    const double dot = a.rotation().normalized().coeffs().dot(b.rotation().coeffs());
    EXPECT_NEAR(std::abs(dot), 1.0, 1e-12) << what << " rotation";
    // The dot product is flat near 1: for rotations an angle t apart it is cos(t / 2), so t = 1e-6
    // lowers it by about 1.25e-13 and would pass above. Matrix entries change in proportion to the
    // angle, so this check catches such a difference.
    EXPECT_LT((a.rotationMatrix() - b.rotationMatrix()).cwiseAbs().maxCoeff(), 1e-12) << what << " rotation";
}

void expectSameWeights(const slam::LinkWeights &a, const slam::LinkWeights &b, const std::string &what) {
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(sameBits(a[i], b[i])) << what << " weight " << i;
}

// Walks the original and looks each element up in loaded; the counts asserted beforehand are what
// reveals an extra element in loaded. The arguments are not interchangeable, since camera ids are
// shifted on the original's side only. A failed ASSERT leaves just this function, and the calling
// test carries on after it.
void expectLoadedEquals(const slam::Map &original, const slam::Map &loaded) {
    EXPECT_EQ(loaded.descriptorSize(), original.descriptorSize());
    ASSERT_EQ(loaded.cameraCount(), original.cameraCount());
    for (const slam::Camera &camera : original.cameras()) {
        const std::string what = "camera " + std::to_string(camera.id);
        ASSERT_TRUE(loaded.hasCamera(shifted(camera.id))) << what;
        const slam::Camera &other = loaded.camera(shifted(camera.id));
        EXPECT_EQ(other.id, shifted(camera.id));
        expectSamePose(camera.pose, other.pose, what);
        ASSERT_EQ(other.model->modelType(), camera.model->modelType()) << what;
        // One count serves both arrays in expectSameBits, so the counts have to agree before any
        // value is read.
        ASSERT_EQ(other.model->parameterCount(), camera.model->parameterCount()) << what;
        expectSameBits(camera.model->parameters(), other.model->parameters(), camera.model->parameterCount(), what);
    }

    ASSERT_EQ(loaded.mapPointCount(), original.mapPointCount());
    for (const slam::MapPoint &point : original.mapPoints()) {
        const std::string what = "map point " + std::to_string(point.id);
        ASSERT_TRUE(loaded.hasMapPoint(point.id)) << what;
        expectSameBits(point.position.data(), loaded.mapPoint(point.id).position.data(), 3, what);
        const auto expected = original.descriptorObservations(point.id);
        const auto actual = loaded.descriptorObservations(point.id);
        // With equal sizes, e can advance in step with the loop below and never pass the end of
        // expected. Pairing by position also means that a point's descriptors must come back in
        // the order in which the original lists them.
        ASSERT_EQ(actual.size(), expected.size()) << what;
        auto e = expected.begin();
        for (const slam::DescriptorObservationView &view : actual) {
            const slam::DescriptorObservationView want = *e;
            for (int k : {0, 1, 2, 4}) EXPECT_TRUE(sameBits(view.values[k], want.values[k])) << what << " field " << k;
            EXPECT_EQ(view.values[3], 0.0f) << what;
            EXPECT_EQ(std::memcmp(view.descriptor(), want.descriptor(), original.descriptorSize()), 0) << what;
            ++e;
        }
    }

    ASSERT_EQ(loaded.keyFrameCount(), original.keyFrameCount());
    // These are fixed expectations, not comparisons with the original: richMap gives the original
    // a pending key frame, a velocity-and-bias block and a landmark, and none of them may
    // reappear.
    EXPECT_EQ(loaded.newKeyFrame(), nullptr);
    EXPECT_EQ(loaded.speedAndBiasCount(), 0u);
    EXPECT_EQ(loaded.landmarkCount(), 0u);
    for (const slam::KeyFrame &keyFrame : original.keyFrames()) {
        const std::string what = "key frame " + std::to_string(keyFrame.id);
        const slam::KeyFrame *other = loaded.findKeyFrame(keyFrame.id, false);
        ASSERT_NE(other, nullptr) << what;
        EXPECT_TRUE(sameBits(keyFrame.time, other->time)) << what;
        expectSamePose(keyFrame.pose, other->pose, what + " map pose");
        expectSamePose(keyFrame.odometryPose, other->odometryPose, what + " odometry pose");
        // The first key frame of a chain has no previous one, so presence is settled before either
        // pointer is followed.
        ASSERT_EQ(other->previous != nullptr, keyFrame.previous != nullptr) << what;
        if (keyFrame.previous) {
            EXPECT_EQ(other->previous->id, keyFrame.previous->id) << what;
            // The same id is not enough: the pointer must lead to the loaded map's own key frame
            // object, not to a copy.
            EXPECT_EQ(other->previous, loaded.findKeyFrame(keyFrame.previous->id, false)) << what;
            const int from = keyFrame.previous->id;
            // A previous key frame without an odometry link is a valid state, so the link's
            // presence must match before either map is asked for it.
            ASSERT_EQ(loaded.hasOdometryLink(from, keyFrame.id), original.hasOdometryLink(from, keyFrame.id)) << what;
            if (original.hasOdometryLink(from, keyFrame.id)) {
                const slam::OdometryLink &link = original.odometryLink(from, keyFrame.id);
                const slam::OdometryLink &read = loaded.odometryLink(from, keyFrame.id);
                // Expected whatever the original's kind was: the IMU link from key frame 12 to 14
                // in richMap must come back as a relative pose, with its pose and weights kept.
                EXPECT_EQ(read.kind, slam::OdometryLink::RELATIVE_POSE) << what;
                expectSamePose(link.relativePose, read.relativePose, what + " link");
                expectSameWeights(link.weights, read.weights, what + " link");
            }
        }

        EXPECT_EQ(loaded.observedMapPointIds(keyFrame.id), original.observedMapPointIds(keyFrame.id)) << what;
        for (int mapPointId : original.observedMapPointIds(keyFrame.id)) {
            const slam::Observation &want = original.observation(keyFrame.id, mapPointId);
            const slam::Observation &got = loaded.observation(keyFrame.id, mapPointId);
            EXPECT_TRUE(sameBits(got.depth, want.depth)) << what;
            EXPECT_EQ(got.useDepth, want.useDepth) << what;
            ASSERT_EQ(got.measurements.size(), want.measurements.size()) << what;
            // Measurements are paired by index, so their order within an observation has to
            // survive as well. Their camera ids go through the same shift as the cameras
            // themselves; otherwise they would name cameras that the loaded map does not have.
            for (std::size_t i = 0; i < want.measurements.size(); ++i) {
                EXPECT_EQ(got.measurements[i].cameraId, shifted(want.measurements[i].cameraId)) << what;
                EXPECT_TRUE(sameBits(got.measurements[i].x, want.measurements[i].x)) << what;
                EXPECT_TRUE(sameBits(got.measurements[i].y, want.measurements[i].y)) << what;
            }
        }

        const auto wantLinks = original.loopClosures(keyFrame.id);
        const auto gotLinks = loaded.loopClosures(keyFrame.id);
        // As with the descriptors, equal sizes keep wantLink within its range, and links are
        // paired in listed order, not searched by their key frame ids.
        ASSERT_EQ(gotLinks.size(), wantLinks.size()) << what;
        auto wantLink = wantLinks.begin();
        for (const slam::LoopClosureLink &link : gotLinks) {
            EXPECT_EQ(link.fromKeyFrameId, wantLink->fromKeyFrameId) << what;
            EXPECT_EQ(link.toKeyFrameId, wantLink->toKeyFrameId) << what;
            expectSamePose(wantLink->relativePose, link.relativePose, what + " loop closure");
            expectSameWeights(wantLink->weights, link.weights, what + " loop closure");
            // Compared with a constant, since richMap sets 0.3 on its links and a comparison with
            // wantLink would fail.
            EXPECT_EQ(link.score, 1.0) << what;
            ++wantLink;
        }

        // An empty cloud counts as no cloud: key frame 66 of richMap owns one, and its loaded
        // counterpart must have a null pointer.
        const bool hasCloud = keyFrame.pointCloud && !keyFrame.pointCloud->positions.empty();
        ASSERT_EQ(other->pointCloud != nullptr, hasCloud) << what;
        if (hasCloud) {
            const util::PointCloud &want = *keyFrame.pointCloud, &got = *other->pointCloud;
            ASSERT_EQ(got.positions.size(), want.positions.size()) << what;
            ASSERT_EQ(got.normals.size(), want.normals.size()) << what;
            ASSERT_EQ(got.colors.size(), want.colors.size()) << what;
            for (std::size_t i = 0; i < want.positions.size(); ++i) {
                EXPECT_TRUE(sameBits(got.positions[i], want.positions[i])) << what << " point " << i;
                // Normals and colours are each present for the whole cloud or not at all. The
                // sizes were asserted equal above, so testing want is enough before indexing got
                // too.
                if (!want.normals.empty()) EXPECT_TRUE(sameBits(got.normals[i], want.normals[i])) << what;
                if (!want.colors.empty()) {
                    // Colours are compared as the triples getRgb yields, so the check does not
                    // depend on how either cloud stores them.
                    std::array<std::uint8_t, 3> a{}, b{};
                    want.colors.getRgb(i, a);
                    got.colors.getRgb(i, b);
                    EXPECT_EQ(a, b) << what << " colour " << i;
                }
            }
        }

        // The first prior of each kind.
        const auto firstOfKind = [](const std::vector<slam::KeyFramePrior> &priors, int kind) {
            // The result points into the list passed in and is used after the call has ended, so
            // this relies on keyFramePriors returning a reference to a list that the map holds.
            for (const slam::KeyFramePrior &prior : priors)
                if (prior.kind == kind) return &prior;
            // The cast gives both return statements the same type. The lambda declares no return
            // type, and a bare nullptr would make the deduction fail.
            return static_cast<const slam::KeyFramePrior *>(nullptr);
        };
        using slam::KeyFramePrior;
        for (int kind : {KeyFramePrior::ABSOLUTE_POSE, KeyFramePrior::VELOCITY, KeyFramePrior::ODOMETRY_POSE,
                         KeyFramePrior::VELOCITY_AND_BIAS}) {
            const slam::KeyFramePrior *want = firstOfKind(original.keyFramePriors(keyFrame.id), kind);
            const slam::KeyFramePrior *got = firstOfKind(loaded.keyFramePriors(keyFrame.id), kind);
            ASSERT_EQ(got != nullptr, want != nullptr) << what << " prior " << kind;
            // For the other kinds presence is all that is compared, as richMap sets nothing but
            // the kind on them. A kind that neither map has also stops here, before the null
            // pointers would be dereferenced.
            if (!want || kind != KeyFramePrior::ABSOLUTE_POSE) continue;
            EXPECT_TRUE(sameBits(got->time, want->time)) << what;
            expectSameBits(want->position.data(), got->position.data(), 3, what + " prior position");
            expectSameBits(want->positionCovariance.data(), got->positionCovariance.data(), 9, what);
            EXPECT_EQ(got->hasOrientation, want->hasOrientation) << what;
            // Unlike the rotation of a pose, a prior's orientation must return as the same four
            // numbers, sign included, so it does not go through expectSamePose.
            expectSameBits(want->orientation.coeffs().data(), got->orientation.coeffs().data(), 4, what);
            expectSameBits(want->orientationCovariance.data(), got->orientationCovariance.data(), 9, what);
        }
    }
}

// Four independent normal draws, once normalized, are spread evenly over the unit quaternions, so
// no direction is favoured. C++ leaves the order in which the four arguments are evaluated open,
// so the same seed may give other rotations with another compiler; no expectation may rest on
// particular values.
Eigen::Quaterniond randomRotation(std::mt19937 &random) {
    std::normal_distribution<double> normal;
    return Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random)).normalized();
}

// Cameras of kinds 0, 1, 2; 50 key frames with pose (and one IMU) links;
// loop closures of score 0.3; observations with and without depth over
// several cameras; clouds with normals and grey or RGB colours; priors of
// kinds 1 to 4; descriptors; and what the file leaves out.
std::unique_ptr<slam::Map> richMap() {
    // The fixed seed makes a failure repeatable. Which elements exist follows from the loop
    // counters alone, but each draw moves the generator on, so a draw added early changes the
    // random values after it.
    std::mt19937 random(54);
    std::uniform_real_distribution<double> uniform(-5, 5);
    auto map = slam::Map::build();
    const double pinhole[4] = {401.25, 399.5, 320.125, 239.75};
    const double bal[3] = {512.5, 0.0125, -0.00075};
    map->addCamera(0).model = slam::Camera::Model::create(0, nullptr, 0);
    map->addCamera(1).model = slam::Camera::Model::create(1, pinhole, 4);
    map->addCamera(2).model = slam::Camera::Model::create(2, bal, 3);
    for (int id = 0; id < 3; ++id)
        map->camera(id).pose = poseOf({uniform(random), uniform(random), uniform(random)}, randomRotation(random));

    std::uint8_t descriptor[32];
    // Map point ids are 3, 6 and so on up to 360, so an id never equals the point's place in the
    // list, and a mix-up of the two would show.
    for (int id = 1; id <= 120; ++id) {
        slam::MapPoint &point = map->addMapPoint(3 * id);
        point.position = {uniform(random), uniform(random), uniform(random)};
        // Gives one to three descriptors in turn: one for counter 3, two for 4, three for 5.
        for (int k = 0; k < 1 + id % 3; ++k) {
            slam::DescriptorObservationBase keyPoint;
            // The 7 sits in the field that the file does not carry. Being nonzero, it lets the
            // expected 0 be told apart from a value that was copied through.
            keyPoint.values = {float(uniform(random)), float(uniform(random)), float(uniform(random)), 7.0f,
                               float(uniform(random))};
            for (std::uint8_t &byte : descriptor) byte = static_cast<std::uint8_t>(random());
            map->addDescriptorObservation(point.id, keyPoint, descriptor, sizeof descriptor);
        }
    }

    for (int id = 1; id <= 50; ++id) {
        // Key frame ids are even, 2 to 100, which is why the previous key frame below is the id
        // minus 2.
        slam::KeyFrame &keyFrame = map->addKeyFrame(2 * id);
        keyFrame.frameNumber = 10 * id;
        // The small random part fills the low digits of the double, so a time shortened to a float
        // on its way would fail the bit comparison.
        keyFrame.time = 0.1 * id + 1e-9 * uniform(random);
        keyFrame.pose = poseOf({uniform(random), uniform(random), uniform(random)}, randomRotation(random));
        keyFrame.odometryPose = poseOf({uniform(random), uniform(random), uniform(random)}, randomRotation(random));
        if (id > 1) {
            map->setPreviousKeyFrame(keyFrame.id, keyFrame.id - 2);
            float weights[18];
            for (float &w : weights) w = float(uniform(random));
            slam::OdometryLink link = slam::OdometryLink::fromRelativePose(
                poseOf({uniform(random), uniform(random), uniform(random)}, randomRotation(random)), weights);
            // An IMU link travels as its pose and weights only.
            if (id == 7) link.kind = slam::OdometryLink::IMU_FACTOR;
            // Key frame 40 keeps key frame 38 as its previous one but gets no link, which
            // exercises the case of a chain with a missing odometry link.
            if (id != 20) map->addOdometryLink(keyFrame.id - 2, keyFrame.id) = link;
        }
        for (int k = 0; k < 6; ++k) {
            // The remainder is 0 to 119, so the result is a multiple of 3 from 3 to 360 and names
            // a point made above. For id 1, k = 0 gives 3 * 8 = 24 and k = 1 gives 3 * 21 = 63.
            const int point = 3 * (1 + (id * 7 + k * 13) % 120);
            if (map->hasObservation(keyFrame.id, point)) continue;
            slam::Observation &observation = map->addObservation(keyFrame.id, point);
            // Even k get a depth from 1 to 11, odd k get -1. The flag below is set for k = 2
            // alone, so k = 0 and k = 4 have a positive depth that is not to be used, and a loader
            // deriving the flag from the sign would fail.
            observation.depth = k % 2 ? -1.0f : float(uniform(random) + 6);
            observation.useDepth = k == 2;
            // Observation k is seen by cameras 0 to k % 3: k = 2 has three measurements, k = 3 has
            // just one, on camera 0.
            for (int m = 0; m <= k % 3; ++m)
                observation.measurements.push_back({m, float(uniform(random)) * 100, float(uniform(random)) * 100});
        }
        // The counters 9, 18, 27, 36 and 45 cover the mixes: 9 has normals and grey colours, 18
        // RGB colours without normals, 27 and 45 normals alone, and 36 bare positions. The sizes
        // vary too, for example 5 + 9 % 4 = 6 points for 9.
        if (id % 9 == 0) {
            auto cloud = std::make_shared<util::PointCloud>();
            for (int i = 0; i < 5 + id % 4; ++i) {
                cloud->positions.emplace_back(float(uniform(random)), float(uniform(random)), float(uniform(random)));
                if (id % 2) cloud->normals.emplace_back(0.f, float(uniform(random)), 1.f);
                if (id == 9) cloud->colors.addGray(static_cast<std::uint8_t>(20 * i));
                if (id == 18)
                    cloud->colors.addRgb(static_cast<std::uint8_t>(i), 200, static_cast<std::uint8_t>(255 - i));
            }
            keyFrame.pointCloud = cloud;
        }
        if (id == 33) keyFrame.pointCloud = std::make_shared<util::PointCloud>(); // empty: not stored
    }
    // Links key frame 30 to 6, 60 to 36 and 90 to 66; all of these ids are even and within 2 to
    // 100, so the key frames exist.
    for (int from : {30, 60, 90}) {
        float weights[18];
        for (float &w : weights) w = float(uniform(random));
        slam::LoopClosureLink &link = map->addLoopClosure(from, from - 24);
        link.relativePose = poseOf({uniform(random), uniform(random), uniform(random)}, randomRotation(random));
        std::copy(weights, weights + 18, link.weights.begin());
        link.score = 0.3;
    }
    // A second link starting at key frame 90, with pose and weights left as addLoopClosure made
    // them, so that one key frame has several links.
    map->addLoopClosure(90, 4).score = 0.3;

    slam::KeyFramePrior &absolute = map->addKeyFramePrior(10);
    absolute.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
    // One third has no finite binary form and uses the full precision of a double, so any
    // narrowing shows. The division by 7 below has the same effect.
    absolute.time = 1.0 / 3;
    absolute.position = {uniform(random), uniform(random), uniform(random)};
    absolute.positionCovariance << 1, 0.1, 0.2, 0.1, 2, 0.3, 0.2, 0.3, 3;
    absolute.hasOrientation = true;
    absolute.orientation = randomRotation(random);
    absolute.orientationCovariance = Eigen::Matrix3d::Identity() / 7;
    // Three priors share key frame 12, so reading has to keep several kinds apart on one key
    // frame, while key frames 10 and 14 hold one each.
    for (int kind :
         {slam::KeyFramePrior::VELOCITY, slam::KeyFramePrior::ODOMETRY_POSE, slam::KeyFramePrior::VELOCITY_AND_BIAS})
        map->addKeyFramePrior(12).kind = kind;
    map->addKeyFramePrior(14).kind = slam::KeyFramePrior::ODOMETRY_POSE;

    // Not in the file.
    map->addSpeedAndBias(2);
    map->addLandmark(1);
    map->beginNewKeyFrame(200);
    return map;
}

// The first round shows what a save loses, the second that a further save loses nothing more: in
// the loaded map the dropped fields already hold the values expected after loading, so it can
// serve as the original.
TEST(MapFileRoundTrip, RichMapLoadsBackEqualUpToWhatTheFormatLeavesOut) {
    const auto original = richMap();
    const std::string bytes = map_file_test::saveToBytes(*original);
    auto loaded = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*loaded, bytes));
    expectLoadedEquals(*original, *loaded);
    EXPECT_EQ(loaded->keyFrame(2, false).frameNumber, 0); // not stored

    // Saved again, the loaded map loads back equal to itself (camera ids
    // stay above the shift).
    auto again = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*again, map_file_test::saveToBytes(*loaded)));
    expectLoadedEquals(*loaded, *again);
}

TEST(MapFileRoundTrip, WithoutPointCloudsTheCloudCountsAreZero) {
    const auto original = richMap();
    auto loaded = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*loaded, map_file_test::saveToBytes(*original, false)));
    for (const slam::KeyFrame &keyFrame : loaded->keyFrames()) EXPECT_EQ(keyFrame.pointCloud, nullptr);
    // Without this count, a load that produced no key frames at all would pass the loop above
    // unnoticed.
    EXPECT_EQ(loaded->keyFrameCount(), original->keyFrameCount());
}

// A map that lost all its points keeps its descriptor size, and is
// written with it but with no descriptor and little else.
TEST(MapFileRoundTrip, AMapThatLostItsPointsKeepsItsDescriptorSizeAndLoads) {
    auto map = slam::Map::build();
    const std::uint8_t descriptor[32] = {};
    map->addMapPoint(1);
    map->addDescriptorObservation(1, slam::DescriptorObservationBase{}, descriptor, sizeof descriptor);
    map->removeMapPoint(1);
    // The premise of the test: the point is gone while the size is still 32. Were it 0, the save
    // below would cover just an ordinary empty map.
    ASSERT_EQ(map->descriptorSize(), 32u);
    auto loaded = slam::Map::build();
    EXPECT_TRUE(map_file_test::loadFromBytes(*loaded, map_file_test::saveToBytes(*map)));
}

// Map point 0 marks an observation to drop; a point record of id 0 is no
// point a session could continue from.
TEST(MapFileRoundTrip, MapPointZeroIsNoPoint) {
    auto map = map_file_test::smallMap();
    map->addMapPoint(0).position = {7, 8, 9};
    map->addObservation(2, 0).measurements.push_back({0, 1, 2});
    auto loaded = slam::Map::build();
    // Saving and loading both run inside errorOf, so the message is what shows that the id check
    // refused the map. Its upper limit is one below the largest 32-bit int.
    EXPECT_EQ(errorOf([&] { map_file_test::loadFromBytes(*loaded, map_file_test::saveToBytes(*map)); }),
              "Orvanta error: a map point id 0 is outside 1 to 2147483646");
}

// A loaded map (cameras 1000000, 1000001) that gains live cameras 0 and 1
// saves all four; reading shifts 0 onto 1000000. Each camera must keep its
// own model, and every measurement the camera it named.
TEST(MapFileRoundTrip, ShiftedCameraIdThatCollidesGetsAFreshIdAndItsMeasurementsFollow) {
    auto map = slam::Map::build();
    // The first parameter, 100 or 900, identifies each camera after loading, when its id may have
    // changed.
    const double near[4] = {100, 100, 50, 50};
    const double far[4] = {900, 900, 450, 450};
    map->addCamera(0).model = slam::Camera::Model::create(1, near, 4);
    map->addCamera(1000000).model = slam::Camera::Model::create(1, far, 4);
    map->addMapPoint(1);
    slam::Observation &observation = map->addObservation(map->addKeyFrame(1).id, 1);
    observation.measurements.push_back({0, 1, 1});
    observation.measurements.push_back({1000000, 2, 2});

    auto loaded = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*loaded, map_file_test::saveToBytes(*map)));
    ASSERT_EQ(loaded->cameraCount(), 2u);
    const auto &measurements = loaded->observation(1, 1).measurements;
    ASSERT_EQ(measurements.size(), 2u);
    // The test leaves open which camera keeps 1000000. It asks for two distinct ids, both at or
    // above the shift, each leading from its measurement to the right model.
    EXPECT_NE(measurements[0].cameraId, measurements[1].cameraId);
    EXPECT_EQ(loaded->camera(measurements[0].cameraId).model->parameters()[0], 100);
    EXPECT_EQ(loaded->camera(measurements[1].cameraId).model->parameters()[0], 900);
    EXPECT_GE(measurements[0].cameraId, 1000000);
    EXPECT_GE(measurements[1].cameraId, 1000000);
}

TEST(MapFileRoundTrip, LargeCameraIdWarnsOncePerCameraBelowTheShift) {
    struct Case {
        int cameraId;
        int warnings;
    };
    // Pairs of neighbouring ids pin both edges of the warning range: 499999 is silent and 500000
    // warns, 999999 warns and 1000000 is silent.
    for (const Case &c : {Case{500000, 1}, Case{499999, 0}, Case{999999, 1}, Case{1000000, 0}}) {
        auto map = slam::Map::build();
        map->addCamera(c.cameraId).model = slam::Camera::Model::create(0, nullptr, 0);
        // Capturing starts after the map is built, so just the output of the save is counted.
        // GoogleTest allows one stderr capture at a time, so each must be ended by
        // GetCapturedStderr before the next case begins.
        testing::internal::CaptureStderr();
        map_file_test::saveToBytes(*map);
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string line = "Orvanta WARN: Large camera ID detected. This is likely break in map load\n";
        int found = 0;
        // Restarting one character past each match counts every occurrence once. The text cannot
        // overlap itself, because its only newline is its last character.
        for (std::size_t at = errors.find(line); at != std::string::npos; at = errors.find(line, at + 1)) ++found;
        EXPECT_EQ(found, c.warnings) << c.cameraId << ": " << errors;
    }
}

TEST(MapFileRoundTrip, OtherVersionLoadsOnlyWithTheSkipFlag) {
    auto map = map_file_test::smallMap();
    std::string bytes = map_file_test::saveToBytes(*map);
    // One four-byte unit stands before the text and each character takes four bytes, low byte
    // first, so character n, counted from one, begins at byte 4 * n.
    bytes[4 * 4] = '9'; // the fourth character: "1.59.1"
    auto loaded = slam::Map::build();
    EXPECT_TRUE(map_file_test::loadFromBytes(*loaded, bytes, true));
    // Three key frames show that the records behind the changed version were still read from the
    // right place.
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
}

} // namespace

namespace {

TEST(MapFileRoundTrip, ReadingStopsRightAfterTheMapInTheStream) {
    // The reader fetches ahead in chunks; what it did not use goes back, so
    // two maps written one after the other read back one after the other.
    const auto small = map_file_test::smallMap();
    // Being empty, the second map also shows whether anything of the first one leaks into the
    // second read.
    auto empty = slam::Map::build();
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(slam::writeMapBinary(*small, stream, true));
    ASSERT_TRUE(slam::writeMapBinary(*empty, stream, true));
    auto first = slam::Map::build(), second = slam::Map::build();
    ASSERT_TRUE(slam::readMapBinary(*first, stream, false));
    // Starts wherever the first read left the stream; a position off by even one byte would make
    // this read begin in the middle of a record.
    ASSERT_TRUE(slam::readMapBinary(*second, stream, false));
    EXPECT_EQ(first->keyFrameCount(), 3u);
    EXPECT_TRUE(map_file_test::isEmpty(*second));
    // Nothing was written after the second map, so the end of the stream here means that its
    // reader left no byte behind either.
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());
}

} // namespace
