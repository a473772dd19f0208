#ifndef ORVANTA_API_SESSION_POLLING_API_H
#define ORVANTA_API_SESSION_POLLING_API_H

// The session with its outputs read by polling. Kept apart from the internal
// interface so that the camera plug-in reaches it without the engine's
// internal headers; the plug-in links the shared library, so it gets such a
// session only from the exported factory below and uses it by virtual calls.

#include "orvanta/export.h"
#include "orvanta/vio.h"

#include <memory>

namespace api {

class PollingAPI : public orvanta::Vio {
public:
    virtual bool hasOutput() = 0;
    // The oldest output, or empty at once when there is none.
    virtual std::shared_ptr<const orvanta::VioOutput> getOutput() = 0;
    // Waits for an output; empty once the session is shutting down or its
    // waits were ended.
    virtual std::shared_ptr<const orvanta::VioOutput> waitForOutput() = 0;
    // Wakes every thread blocked in waitForOutput, now and later, with an
    // empty output; for an owner about to destroy the session while other
    // threads may still wait on it. Outputs produced afterwards are dropped.
    virtual void endOutputWaits() = 0;
};

} // namespace api

namespace orvanta {

// The session `builder` describes, as Vio::Builder::build() makes it, with its
// polling face. Fails with "Orvanta error: ..." where build() fails, and
// before anything is built when the configuration leaves `pollOutputs` off,
// as then no output would ever be queued for polling. Exported under the
// library's own namespace, like everything it exports, but declared only
// here: it is not part of the installed interface.
ORVANTA_EXPORT std::unique_ptr<api::PollingAPI> buildPollingSession(const Vio::Builder &builder);

} // namespace orvanta

#endif
