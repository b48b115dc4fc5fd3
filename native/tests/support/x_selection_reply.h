#pragma once

// For the test programs that own the X clipboard: the one answer to a selection request.
#include <X11/Xlib.h>

namespace test_support {

// Sends the SelectionNotify that answers `req` to its requestor and flushes. `property`
// names where the answer was written; None refuses the request.
inline void answer_selection_request(Display* display, const XSelectionRequestEvent& req,
                                     Atom property) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = req.requestor;
    reply.xselection.selection = req.selection;
    reply.xselection.target = req.target;
    reply.xselection.time = req.time;
    reply.xselection.property = property;
    XSendEvent(display, req.requestor, False, 0, &reply);
    XFlush(display);
}

}  // namespace test_support
