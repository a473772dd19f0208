#ifndef ORVANTA_OAK_PLUGIN_ASSERT_H
#define ORVANTA_OAK_PLUGIN_ASSERT_H

#include "orvanta/messages.h"

// A broken invariant of the plug-in: "assert failed: <source>:<number>" in
// the plug-in's printed-then-thrown form. The number is chosen at the call
// site so that the message stays stable when the file changes.
#define ORVANTA_PLUGIN_ASSERT(condition, source, number)                                                               \
    do {                                                                                                               \
        if (!(condition)) ::orvanta::throwReportedError("assert failed: %s:%d", source, number);                       \
    } while (false)

#endif
