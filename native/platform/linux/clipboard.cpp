// The clipboard's text on X11: the CLIPBOARD selection converted to UTF8_STRING (or,
// from an owner that refuses it, to STRING or TEXT) into a property of a hidden window
// of our own connection (one per calling thread), large texts through the INCR
// protocol, every wait bounded.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "platform/clipboard_watch.h"
#include "platform/platform.h"
#include "support/handle.h"
#include "support/text.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the owner may take to answer, to send each further INCR chunk, and in all.
constexpr auto k_reply_timeout = 500ms;
constexpr auto k_chunk_timeout = 1000ms;
constexpr auto k_total_timeout = 10s;
// While the selection owner stays the same (XFIXES reports every change of owner), a
// result is reused for this long before the owner is asked again; texts above the size
// below are asked for again only when the owner changes.
constexpr auto k_reuse_for = 2s;
constexpr std::size_t k_reask_size_limit = 1 << 20;

thread_local Display* t_display = nullptr;
XErrorHandler g_previous_handler = nullptr;

// Errors on our own connection are answered by the read's own failure paths; Xlib's
// default handler would end the process. Other connections keep their handler.
int on_x_error(Display* display, XErrorEvent* event) {
    if (display == t_display) {
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

using DisplayHandle = support::Handle<Display*, XCloseDisplay>;

using PropertyData = support::Handle<unsigned char*, XFree>;

// What one conversion gave: the text, or none; `settled` is false when the owner did
// not answer in time, so the result says nothing about what the clipboard holds.
struct Conversion {
    std::optional<std::string> text;
    bool settled = true;
};

class Session {
  public:
    bool open() {
        if (m_display) {
            return true;
        }
        static std::once_flag handler_once;
        std::call_once(handler_once, [] { g_previous_handler = XSetErrorHandler(on_x_error); });
        m_display.reset(XOpenDisplay(nullptr));
        if (!m_display) {
            return false;
        }
        Display* d = m_display.get();
        t_display = d;
        m_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(d, m_window, PropertyChangeMask);
        m_clipboard = XInternAtom(d, "CLIPBOARD", False);
        m_utf8 = XInternAtom(d, "UTF8_STRING", False);
        m_text = XInternAtom(d, "TEXT", False);
        m_incr = XInternAtom(d, "INCR", False);
        m_properties[0] = XInternAtom(d, "TUVEL_RUZAVODIZI_CLIPBOARD", False);
        m_properties[1] = XInternAtom(d, "TUVEL_RUZAVODIZI_CLIPBOARD_2", False);
        m_property = m_properties[0];
        int error_base = 0;
        int major = 5;
        int minor = 0;
        if (XFixesQueryExtension(d, &m_xfixes_event, &error_base) &&
            XFixesQueryVersion(d, &major, &minor)) {
            XFixesSelectSelectionInput(d, m_window, m_clipboard,
                                       XFixesSetSelectionOwnerNotifyMask |
                                           XFixesSelectionWindowDestroyNotifyMask |
                                           XFixesSelectionClientCloseNotifyMask);
            m_xfixes = true;
        }
        XFlush(d);
        return true;
    }

    std::optional<std::string> read() {
        t_display = m_display.get();
        drain_events();
        const auto now = Clock::now();
        if (m_xfixes && m_cached && !m_owner_changed &&
            (now - m_cached_at < k_reuse_for ||
             (m_cached->has_value() && (*m_cached)->size() > k_reask_size_limit))) {
            return *m_cached;
        }
        // Cleared before asking: a change of owner during the conversion marks it again.
        m_owner_changed = false;
        Conversion c = convert();
        if (c.settled) {
            m_cached = c.text;
            m_cached_at = now;
        } else {
            m_cached.reset();
        }
        return std::move(c.text);
    }

    // See wait_clipboard_change.
    bool wait_change(Clock::time_point deadline) {
        t_display = m_display.get();
        drain_events();
        if (!m_xfixes || !m_cached || m_owner_changed) {
            return true;
        }
        if (!m_owner_known) {
            // Asked once; from here on XFIXES reports every new owner.
            m_owner = XGetSelectionOwner(m_display.get(), m_clipboard);
            m_owner_known = true;
        }
        // With no owner there is nobody to ask again: only a new owner can bring a text,
        // and XFIXES reports it, so the wait needs no deadline.
        const auto until = m_owner == None ? Clock::time_point::max() : deadline;
        const auto owner_change =
            wait_for([&](const XEvent& ev) { return is_owner_change(ev); }, until);
        // A connection in trouble says nothing about the clipboard: let the caller read.
        return owner_change || owner_change.error() == WaitEnd::Broken;
    }

  private:
    bool is_owner_change(const XEvent& ev) const {
        return m_xfixes && ev.type == m_xfixes_event + XFixesSelectionNotify;
    }

    void note_owner_change(const XEvent& ev) {
        const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(ev);
        m_owner_changed = true;
        m_owner = notify.subtype == XFixesSetSelectionOwnerNotify ? notify.owner : None;
        m_owner_known = true;
    }

    // Takes queued events without waiting: notes owner changes and drops replies that
    // arrived after an earlier read gave up on them.
    void drain_events() {
        (void)wait_for([](const XEvent&) { return false; }, Clock::now());
    }

    enum class WaitEnd { Deadline, Broken };

    // Waits for an event matching `wanted` until `deadline`; owner changes seen on the
    // way are noted (and also offered to `wanted`). The socket is read only when poll
    // finds data in it, so a wait that finds nothing costs one poll and no failed reads.
    std::expected<XEvent, WaitEnd> wait_for(const std::function<bool(const XEvent&)>& wanted,
                                            Clock::time_point deadline) {
        Display* d = m_display.get();
        XFlush(d);
        for (;;) {
            while (XEventsQueued(d, QueuedAlready) > 0) {
                XEvent ev;
                XNextEvent(d, &ev);
                if (is_owner_change(ev)) {
                    note_owner_change(ev);
                }
                if (wanted(ev)) {
                    return ev;
                }
            }
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            // poll takes an int: a deadline weeks away is waited for in pieces.
            const int ready =
                ::poll(&fd, 1, static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX)));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || (fd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                return std::unexpected(WaitEnd::Broken);
            }
            if (ready == 0) {
                if (Clock::now() >= deadline) {
                    return std::unexpected(WaitEnd::Deadline);
                }
                continue;
            }
            (void)XEventsQueued(d, QueuedAfterReading);
        }
    }

    struct Property {
        PropertyData data;
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
    };

    // Reads and deletes our property (the deletion is what asks an INCR owner for more).
    std::optional<Property> take_property() {
        Property p;
        unsigned long after = 0;
        unsigned char* raw = nullptr;
        const int status =
            XGetWindowProperty(m_display.get(), m_window, m_property, 0, LONG_MAX / 4, True,
                               AnyPropertyType, &p.type, &p.format, &p.count, &after, &raw);
        p.data.reset(raw);
        if (status != Success) {
            return std::nullopt;
        }
        return p;
    }

    // An owner that answers after we stopped waiting writes into the property we named;
    // the next request names the other one, so the late answer cannot pass for its reply.
    void give_up() {
        m_property = m_property == m_properties[0] ? m_properties[1] : m_properties[0];
    }

    static std::size_t byte_size(const Property& p) { return p.format == 8 ? p.count : 0; }

    enum class Encoding { Utf8, Latin1 };

    // How a reply of property type `type` is text: UTF8_STRING as UTF-8, STRING as
    // Latin-1; any other type is not text.
    std::optional<Encoding> encoding_of(Atom type) const {
        if (type == m_utf8) {
            return Encoding::Utf8;
        }
        if (type == XA_STRING) {
            return Encoding::Latin1;
        }
        return std::nullopt;
    }

    // UTF8_STRING first; an owner that refuses it is asked for STRING, then for TEXT.
    // Each reply is taken by the type it comes back as, whatever was asked for: an owner
    // that offers one format answers every target with it.
    Conversion convert() {
        // Once known, the owner is the one XFIXES last reported, which saves a round trip
        // on every re-check. A claim whose event is still on its way is noted when that
        // event comes and marks the owner changed, so the next read asks again.
        const Window owner =
            m_xfixes && m_owner_known ? m_owner : XGetSelectionOwner(m_display.get(), m_clipboard);
        if (owner == None) {
            return {};
        }
        const auto total_deadline = Clock::now() + k_total_timeout;
        for (const Atom target : {m_utf8, static_cast<Atom>(XA_STRING), m_text}) {
            std::optional<Conversion> c = convert_to(target, total_deadline);
            if (c) {
                return std::move(*c);
            }
        }
        return {};  // the owner offers no text
    }

    // One request for `target`: none when the owner refuses it.
    std::optional<Conversion> convert_to(Atom target, Clock::time_point total_deadline) {
        Display* d = m_display.get();
        XDeleteProperty(d, m_window, m_property);
        XConvertSelection(d, m_clipboard, target, m_property, m_window, CurrentTime);
        const auto notify = wait_for(
            [&](const XEvent& ev) {
                return ev.type == SelectionNotify && ev.xselection.requestor == m_window &&
                       ev.xselection.selection == m_clipboard &&
                       (ev.xselection.property == m_property || ev.xselection.property == None);
            },
            std::min(Clock::now() + k_reply_timeout, total_deadline));
        if (!notify) {
            give_up();
            return Conversion{std::nullopt, false};
        }
        if (notify->xselection.property == None) {
            return std::nullopt;
        }
        auto first = take_property();
        if (!first) {
            return Conversion{};
        }
        std::string bytes;
        std::optional<Encoding> encoding;
        if (first->type == m_incr) {
            Atom type = None;
            for (;;) {
                const auto chunk_deadline =
                    std::min(Clock::now() + k_chunk_timeout, total_deadline);
                const auto ev = wait_for(
                    [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == m_window &&
                               e.xproperty.atom == m_property &&
                               e.xproperty.state == PropertyNewValue;
                    },
                    chunk_deadline);
                if (!ev) {
                    give_up();
                    return Conversion{std::nullopt, false};
                }
                auto chunk = take_property();
                if (!chunk) {
                    return Conversion{};
                }
                if (type == None) {
                    type = chunk->type;
                    encoding = encoding_of(type);
                }
                if (!encoding || chunk->type != type || chunk->format != 8) {
                    // The owner sent something else than text; finish its transfer's
                    // bookkeeping by not asking further.
                    return Conversion{};
                }
                if (chunk->count == 0) {
                    break;
                }
                bytes.append(reinterpret_cast<const char*>(chunk->data.get()), byte_size(*chunk));
            }
        } else if (encoding = encoding_of(first->type); encoding && first->format == 8) {
            bytes.assign(reinterpret_cast<const char*>(first->data.get()), byte_size(*first));
        } else {
            // An owner that answers every target with its one format (an image, say).
            return Conversion{};
        }
        if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos) {
            bytes.resize(nul);
        }
        if (*encoding == Encoding::Latin1) {
            std::string text;
            text.reserve(bytes.size());
            for (const char byte : bytes) {
                support::text::append_utf8(text, static_cast<unsigned char>(byte));
            }
            return Conversion{std::move(text), true};
        }
        return Conversion{support::text::utf8_lossy(bytes), true};
    }

    DisplayHandle m_display;
    Window m_window = None;
    Atom m_clipboard = None;
    Atom m_utf8 = None;
    Atom m_text = None;
    Atom m_incr = None;
    Atom m_properties[2] = {None, None};
    Atom m_property = None;
    bool m_xfixes = false;
    int m_xfixes_event = 0;
    bool m_owner_changed = true;
    // The selection's owner as XFIXES last reported it; unknown until first asked.
    Window m_owner = None;
    bool m_owner_known = false;
    std::optional<std::optional<std::string>> m_cached;
    Clock::time_point m_cached_at;
};

Session& thread_session() {
    thread_local Session session;
    return session;
}

}  // namespace

std::optional<std::string> read_clipboard_text() {
    Session& session = thread_session();
    if (!session.open()) {
        return std::nullopt;
    }
    return session.read();
}

bool wait_clipboard_change(std::chrono::steady_clock::time_point deadline) {
    Session& session = thread_session();
    if (!session.open()) {
        return true;
    }
    return session.wait_change(deadline);
}

}  // namespace platform
