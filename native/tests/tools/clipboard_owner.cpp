// A clipboard owner for whole-program tests, offering only the targets it is given:
//
//   clipboard_owner TARGET=TYPE... < bytes
//
// claims the CLIPBOARD selection and answers a request for each TARGET with the bytes
// read from standard input, as a property of type TYPE; TARGETS lists the TARGETs, and
// every other target is refused. Writes "owner" and a line end to standard output once
// the selection is claimed; ends when another program takes the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/x_selection_reply.h"

namespace {

struct Offer {
    Atom target = None;
    Atom type = None;
};

}  // namespace

int main(int argc, char** argv) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "clipboard_owner: cannot open the display\n");
        return 1;
    }
    std::vector<Offer> offers;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "clipboard_owner: expected TARGET=TYPE, got %s\n", argv[i]);
            return 2;
        }
        offers.push_back({XInternAtom(d, arg.substr(0, eq).c_str(), False),
                          XInternAtom(d, arg.substr(eq + 1).c_str(), False)});
    }
    const std::string bytes(std::istreambuf_iterator<char>(std::cin), {});
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom targets = XInternAtom(d, "TARGETS", False);
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d, clipboard, w, CurrentTime);
    if (XGetSelectionOwner(d, clipboard) != w) {
        std::fprintf(stderr, "clipboard_owner: the selection was not taken\n");
        return 1;
    }
    std::printf("owner\n");
    std::fflush(stdout);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == SelectionClear) {
            return 0;
        }
        if (ev.type != SelectionRequest) {
            continue;
        }
        const XSelectionRequestEvent& req = ev.xselectionrequest;
        const Atom property = req.property == None ? req.target : req.property;
        Atom answered = None;
        if (req.target == targets) {
            std::vector<Atom> list{targets};
            for (const Offer& offer : offers) {
                list.push_back(offer.target);
            }
            XChangeProperty(d, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            answered = property;
        }
        for (const Offer& offer : offers) {
            if (req.target == offer.target) {
                XChangeProperty(d, req.requestor, property, offer.type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
                answered = property;
            }
        }
        test_support::answer_selection_request(d, req, answered);
    }
}
