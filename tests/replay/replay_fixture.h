#ifndef ORVANTA_TESTS_REPLAY_REPLAY_FIXTURE_H
#define ORVANTA_TESTS_REPLAY_REPLAY_FIXTURE_H

#include <string>

// Path of a file under tests/data/replay.
inline std::string fixture(const std::string &name) { return std::string(ORVANTA_TEST_DATA_DIR) + "/replay/" + name; }

#endif
