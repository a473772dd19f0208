#ifndef ORVANTA_REPLAY_READER_ERROR_TEXT_H
#define ORVANTA_REPLAY_READER_ERROR_TEXT_H

// The message of an error without the system's "Orvanta error: " prefix, for
// lines that carry a prefix of their own ("Orvanta WARN: ", "Orvanta ERROR: ").

namespace replay {

const char *withoutErrorPrefix(const char *message);

} // namespace replay

#endif
