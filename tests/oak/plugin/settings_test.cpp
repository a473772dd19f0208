/*
 * Checks which spellings switch the two RAE options on, what a fresh Configuration holds, and that
 * a copied Configuration shares its GNSS translation with the one it was copied from.
 */
#include <gtest/gtest.h>

#include "orvanta/oak_plugin.h"

namespace {

using orvanta::daiPlugin::Configuration;

TEST(PluginSettings, RaeOptionsAreExactlyTrueOrCapitalisedTrue) {
    const std::pair<const char *, bool> cases[] = {{"true", true}, {"True", true}, {"TRUE", false},
                                                   {"1", false},   {"yes", false}, {"", false}};
    for (const auto &c : cases) {
        Configuration configuration;
        configuration.internalParameters["isRae"] = c.first;
        configuration.internalParameters["useRaeBackCameras"] = c.first;
        EXPECT_EQ(orvanta::daiPlugin::isRae(configuration), c.second) << c.first;
        EXPECT_EQ(orvanta::daiPlugin::useRaeBackCameras(configuration), c.second) << c.first;
    }
    // A key that is absent must read as false too, not just an unknown spelling.
    EXPECT_FALSE(orvanta::daiPlugin::isRae(Configuration()));
}

TEST(PluginSettings, DefaultsAndSharedGnssTranslation) {
    Configuration configuration;
    EXPECT_EQ(configuration.parameterSets, (std::vector<std::string>{"wrapper-base", "oak-d", "live"}));
    EXPECT_EQ(configuration.inputResolution, "400p");
    EXPECT_FALSE(configuration.imuToGnss);
    configuration.setImuToGnss({0.1, -0.2, 0.3});
    const Configuration copy = configuration;
    ASSERT_TRUE(copy.imuToGnss);
    // Equal addresses show that the copy points at the same translation object rather than holding
    // one of its own.
    EXPECT_EQ(copy.imuToGnss.get(), configuration.imuToGnss.get());
    EXPECT_EQ(copy.imuToGnss->x, 0.1);
    EXPECT_EQ(copy.imuToGnss->y, -0.2);
    EXPECT_EQ(copy.imuToGnss->z, 0.3);
}

} // namespace
