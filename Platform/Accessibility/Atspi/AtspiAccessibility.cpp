/*
 * Maps an AX-style element API (attributes such as AXRole, AXValue and AXSelectedText) onto AT-SPI
 * through libatspi. Every libatspi call runs on one process-wide thread with its own GLib main
 * context. Callers hand work to it through Bridge::run and block until the work ends or its
 * deadline passes. Element objects each hold one AtspiAccessible reference and drop it on that
 * thread. The system-wide element finds the focused element from the X11 frontmost process plus
 * the last focus event, or else a bounded search. The org.a11y.Status IsEnabled property is read
 * and written over a private session bus connection.
 */
#include "Platform/Accessibility/Atspi/AtspiAccessibility.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Accessibility/Atspi/X11Windows.h"
#include "Platform/Core/AppIdentity.h"
#include "Platform/Log/Log.h"

namespace {

// The AT-SPI thread's context, once there is one.
std::atomic<GMainContext*> atspiContext{nullptr};
// Whether libatspi's connections come through the call below.
std::atomic<bool> connectionsRouted{false};

}  // namespace

// libatspi attaches every D-Bus connection it opens to a GLib context through this call:
// the accessibility bus when it sets up, and later the private connection to each
// application, which it opens when the application's answer to GetApplicationBusAddress
// arrives. It gives that one the process's default context, not the one set with
// atspi_set_main_context, and the default context is the one the Qt loop iterates on the
// main thread: the main thread would then dispatch the connection (and run libatspi's
// handlers) while the AT-SPI thread calls through it. Defined here, this call comes
// before libatspi's own (libatspi calls it through its PLT), and sends every
// connection meant for the default context to the AT-SPI thread's context instead.
extern "C" void atspi_dbus_connection_setup_with_g_main(DBusConnection* connection, GMainContext* context) {
    using Setup = void (*)(DBusConnection*, GMainContext*);
    // RTLD_NEXT finds the next definition after this one in lookup order, which is libatspi's own;
    // the static keeps the lookup to the first call.
    static const auto libatspiSetup = reinterpret_cast<Setup>(dlsym(RTLD_NEXT, "atspi_dbus_connection_setup_with_g_main"));
    // With no real set-up function, no connection could be attached at all, so the process stops
    // here (g_error is fatal in GLib).
    if (!libatspiSetup) g_error("libatspi's atspi_dbus_connection_setup_with_g_main is missing");
    // The bridge thread reads this after atspi_init; if it is still false then, libatspi bypassed
    // this function and a fault is logged.
    connectionsRouted.store(true);
    // Before the Bridge has built its context, `own` is null and every connection passes through
    // with the context it was given.
    GMainContext* own = atspiContext.load();
    // Only a null or default context is replaced; an explicitly chosen non-default context is
    // kept. For example, (conn, default) becomes (conn, own), while (conn, X) stays (conn, X).
    if (own && (!context || context == g_main_context_default())) context = own;
    libatspiSetup(connection, context);
}

namespace platform {

namespace {

using Millis = std::chrono::milliseconds;

// Fallback used by toMillis when an element's timeout is zero, negative or not a number.
constexpr float defaultTimeoutSeconds = 6.0f;
// Nodes a search for the focused element visits at most.
constexpr int maxSearchNodes = 400;
// Caps how many children are fetched per element, both for AXChildren and for each node in
// searchFocused.
constexpr int maxChildrenListed = 500;

Millis toMillis(float seconds) {
    // Written as !(seconds > 0) so that 0, negatives and NaN all fall back to the default. For
    // example, 0 gives 6000 ms and 0.25 gives 250 ms.
    if (!(seconds > 0)) seconds = defaultTimeoutSeconds;
    return Millis(static_cast<long>(seconds * 1000.0f));
}

// ---- The AT-SPI thread ----

// Taken on both sides of every hand-over to the AT-SPI thread (see Bridge::run).
std::mutex& handOverMutex() {
    // A function-local static is built on first use, so no static-initialisation order can make it
    // unready; every hand-over shares this one mutex.
    static std::mutex m;
    return m;
}

// One thread runs every libatspi call, with a GLib main context of its own so that the
// Qt loop's use of the default context never meets it. Process-wide: libatspi keeps
// global state that is set up once.
class Bridge {
public:
    static Bridge& shared() {
        // The first call builds the Bridge, which blocks until the thread's set-up has ended.
        // Thread-safe static initialisation ensures that only one Bridge is ever made.
        static Bridge* bridge = new Bridge;  // lives for the process, like libatspi's state
        return *bridge;
    }

    // run and release use this to call directly on the bridge thread; queuing from there would
    // make the thread wait on a job that only it can run.
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Whether AT-SPI is set up, waiting at most `timeout` for the set-up to end.
    bool available(Millis timeout) const {
        // Returns the set-up's outcome, false when atspi_init failed. With a zero timeout it only
        // checks and does not block.
        return ready_.wait_for(timeout) == std::future_status::ready && ready_.get();
    }

    // Runs `fn` on the AT-SPI thread with AT-SPI's call timeout set to `timeout`; false
    // when it did not start before the deadline (it then never runs).
    bool run(Millis timeout, const std::function<void()>& fn) {
        // The start time is taken before any waiting, so time spent waiting for set-up is taken
        // out of the caller's budget.
        const auto start = std::chrono::steady_clock::now();
        if (!available(timeout)) return false;
        // The wait for the set-up counts against the timeout.
        timeout = std::max(Millis(1), timeout - std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
        // Floored at 1 ms so that atspi_set_timeout never gets zero or a negative value. For
        // example, a 6000 ms timeout after a 200 ms set-up wait gives 5800.
        const int ms = static_cast<int>(std::max<long>(1, timeout.count()));
        // On the bridge thread itself the function runs inline, because a queued job there could
        // never be dispatched while this call waits for it.
        if (onThread()) {
            atspi_set_timeout(ms, ms);
            fn();
            return true;
        }
        // State shared between the caller and the queued callback. It goes pending → running →
        // done, or pending → abandoned when the caller gives up; `fn` points into the caller's
        // frame.
        struct Job {
            std::mutex mutex;
            std::condition_variable cv;
            enum { pending, running, done, abandoned } state = pending;
            const std::function<void()>* fn;
            int ms;
        };
        // The Job is shared so that it outlives the caller if the caller abandons it. The heap
        // shared_ptr belongs to the GLib source and is deleted by its destroy notify.
        auto job = std::make_shared<Job>();
        std::shared_ptr<Job>* heap;
        {
            // GLib hands the job over through locks of its own, which thread checkers
            // cannot see; this one makes the hand-over visible (it guards nothing else).
            std::lock_guard handOver(handOverMutex());
            job->fn = &fn;
            job->ms = ms;
            heap = new std::shared_ptr<Job>(job);
        }
        // The caller does not own the context, which the bridge thread acquired, so this adds a
        // source that the bridge thread's loop dispatches.
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                { std::lock_guard handOver(handOverMutex()); }
                auto& j = *static_cast<std::shared_ptr<Job>*>(data);
                {
                    std::lock_guard lock(j->mutex);
                    // An abandoned job must not run: its caller has returned and `fn` no longer
                    // points to a live function.
                    if (j->state == Job::abandoned) return G_SOURCE_REMOVE;
                    j->state = Job::running;
                }
                // The AT-SPI timeout is global to libatspi, so each job sets its own before it
                // runs.
                atspi_set_timeout(j->ms, j->ms);
                (*j->fn)();
                {
                    std::lock_guard lock(j->mutex);
                    j->state = Job::done;
                }
                // Wakes the caller, which waits first for the job to leave pending and then for
                // done.
                j->cv.notify_all();
                return G_SOURCE_REMOVE;
            },
            heap, [](gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); });
        // The same mutex guards the state change in the callback, so either the callback marks the
        // job running first or it later sees abandoned; the two can't both happen.
        std::unique_lock lock(job->mutex);
        // Queue time counts against the timeout; a call that has started is bounded by
        // AT-SPI's own D-Bus timeout and is waited for (it writes into the caller's frame).
        if (!job->cv.wait_for(lock, timeout + Millis(250), [&] { return job->state != Job::pending; })) {
            // Leaves the job to the callback's abandoned check. The caller's result stays at
            // whatever it preset, for example cannotComplete in AtspiElementBase::call.
            job->state = Job::abandoned;
            return false;
        }
        // After the job has started there is no deadline, because `fn` writes into variables in
        // this frame that must outlive it.
        job->cv.wait(lock, [&] { return job->state == Job::done; });
        return true;
    }

    // Drops a reference on the AT-SPI thread (libatspi's caches are not thread-safe).
    void release(AtspiAccessible* accessible) {
        // A null reference is accepted and ignored, so elements built from a failed lookup can
        // still be destroyed.
        if (!accessible) return;
        // Elements come only from calls that ran, so the set-up has ended by now.
        if (onThread() || !available(Millis(0))) {
            g_object_unref(accessible);
            return;
        }
        { std::lock_guard handOver(handOverMutex()); }
        // Queued at idle priority, below the jobs' default priority, so jobs already waiting are
        // dispatched before this reference is dropped. There is no destroy notify: only the
        // callback drops it.
        g_main_context_invoke_full(
            context_, G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                { std::lock_guard handOver(handOverMutex()); }
                g_object_unref(static_cast<AtspiAccessible*>(data));
                return G_SOURCE_REMOVE;
            },
            accessible, nullptr);
    }

    // The element that most recently reported getting the focus (a new reference), on
    // the AT-SPI thread only.
    AtspiAccessible* lastFocused() const { return lastFocused_ ? static_cast<AtspiAccessible*>(g_object_ref(lastFocused_)) : nullptr; }

private:
    // The set-up (the accessibility bus connection, the focus listener) runs on the
    // thread, and the constructor waits for it. Every connection libatspi opens is
    // attached to the thread's own context (see atspi_dbus_connection_setup_with_g_main
    // above), never to the default one the Qt loop on the main thread iterates: two
    // threads dispatching one connection crash or deadlock libdbus.
    Bridge() {
        // The context is published before the thread starts, so any connection opened during
        // atspi_init is already routed to it.
        context_ = g_main_context_new();
        atspiContext.store(context_);
        ready_ = started_.get_future().share();
        thread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "atspi-bridge");
            // Makes the context the thread-default one, so GLib code on this thread attaches its
            // sources here rather than to the default context.
            g_main_context_push_thread_default(context_);
            // 0 means a fresh set-up, 1 means one already done in this process, and any other
            // value means failure, which makes `ok` false.
            const int init = atspi_init();
            const bool ok = init <= 1;  // 1: already set up in this process
            // Only a fresh set-up proves whether connections came through the interposed function;
            // if the flag is still unset, they went to the default context.
            if (init == 0 && !connectionsRouted.load())
                Logger(appIdentity().identifier, "Accessibility")
                    .fault("libatspi attaches its connections without going through this program: "
                           "the main loop may dispatch them alongside the AT-SPI thread");
            if (ok) {
                // Moves libatspi's own sources onto this context as well.
                atspi_set_main_context(context_);
                listener_ = atspi_event_listener_new_simple(&Bridge::onFocusEvent, nullptr);
                // Focus changes then arrive through onFocusEvent as this thread's loop dispatches
                // them.
                atspi_event_listener_register(listener_, "object:state-changed:focused", nullptr);
            }
            // The loop exists and the context is acquired before the promise is set, so any job
            // queued once the constructor has returned lands on a context that this thread
            // dispatches.
            loop_ = g_main_loop_new(context_, FALSE);
            // Owned by this thread from here on: calls queued on the context run here.
            g_main_context_acquire(context_);
            started_.set_value(ok);
            // Blocks for the life of the process; the loop runs even when set-up failed, though
            // run refuses work then because available reports false.
            g_main_loop_run(loop_);
        });
        // The constructor waits here, so shared() never hands out a Bridge whose set-up is still
        // going on.
        ready_.wait();
    }

    // The listener owns each event it is given and frees it.
    static void onFocusEvent(const AtspiEvent* event) {
        if (!event) return;
        // The deleter frees the event on every return path, including the early return when it has
        // no source.
        std::unique_ptr<AtspiEvent, void (*)(AtspiEvent*)> owned(
            const_cast<AtspiEvent*>(event), [](AtspiEvent* e) { g_boxed_free(ATSPI_TYPE_EVENT, e); });
        Bridge& b = shared();
        if (!event->source) return;
        // A nonzero detail1 means the focused state was set. The held reference is replaced by a
        // new one, so lastFocused_ always owns exactly one reference or is null.
        if (event->detail1) {
            if (b.lastFocused_) g_object_unref(b.lastFocused_);
            b.lastFocused_ = static_cast<AtspiAccessible*>(g_object_ref(event->source));
        } else if (b.lastFocused_ == event->source) {
            g_object_unref(b.lastFocused_);
            b.lastFocused_ = nullptr;
        }
    }

    // Created in the constructor and acquired by the bridge thread for the life of the process.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    AtspiEventListener* listener_ = nullptr;
    std::thread thread_;
    std::promise<bool> started_;
    std::shared_future<bool> ready_;
    // Holds one reference of its own; it is read and written only on the bridge thread.
    AtspiAccessible* lastFocused_ = nullptr;
};

// ---- Helpers, on the AT-SPI thread ----

struct ErrorSlot {
    // Must be null before each libatspi call, as GLib requires of a GError**; that is why every
    // call below takes a fresh slot.
    GError* error = nullptr;
    ~ErrorSlot() {
        if (error) g_error_free(error);
    }
    // Overloading & lets `&e` be passed straight to libatspi calls as their GError** argument.
    GError** operator&() { return &error; }
    explicit operator bool() const { return error != nullptr; }
};

// Classifies an error by substrings of its message. For example, "...Did not receive a reply..."
// gives cannotComplete, and "imeout" matches both "Timeout" and "timeout".
AXError errorOf(const GError* e) {
    if (!e) return AXError::success;
    {
        const std::string message = e->message ? e->message : "";
        if (message.find("NoReply") != std::string::npos || message.find("imeout") != std::string::npos ||
            message.find("Did not receive a reply") != std::string::npos)
            return AXError::cannotComplete;
        if (message.find("UnknownObject") != std::string::npos || message.find("ServiceUnknown") != std::string::npos ||
            message.find("does not exist") != std::string::npos)
            return AXError::invalidUIElement;
    }
    // Any other error, including one with no message, becomes failure.
    return AXError::failure;
}

// A text a call returned (freed here) as the value, or the call's error.
AXError takeText(gchar* s, const ErrorSlot& e, AXValue& value) {
    // The text is freed on both paths; a null text with no error gives an empty string.
    if (e) {
        g_free(s);
        return errorOf(e.error);
    }
    value = AXValue(std::string(s ? s : ""));
    g_free(s);
    return AXError::success;
}

bool hasState(AtspiAccessible* a, AtspiStateType state) {
    // A missing state set counts as the state being absent, so an unreachable object reads as
    // neither focused, enabled nor editable.
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool has = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return has;
}

// The error is written only when the call fails and a pointer is given; the result is nullopt
// then.
std::optional<AtspiRole> roleOf(AtspiAccessible* a, AXError* error = nullptr) {
    ErrorSlot e;
    const AtspiRole role = atspi_accessible_get_role(a, &e);
    if (e) {
        if (error) *error = errorOf(e.error);
        return std::nullopt;
    }
    return role;
}

// Gates the text attributes, in both listing and reading, and covers the roles that roleName maps
// to AXTextField, AXTextArea or AXComboBox.
bool isTextRole(AtspiRole r) {
    switch (r) {
        case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_TEXT: case ATSPI_ROLE_PARAGRAPH:
        case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_FRAME: case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_TERMINAL: case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_COMBO_BOX:
            return true;
        default:
            return false;
    }
}

// A character count of UTF-8 text (code points).
std::int64_t codePoints(const std::string& s) {
    std::int64_t n = 0;
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "é" (C3 A9)
    // counts as 1 and "ab" as 2.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// One interface of an accessible, released when the reference goes; null when the object
// does not offer it.
template <class Interface, Interface* (*get)(AtspiAccessible*)>
struct InterfaceRef {
    // Named `text` whatever the interface is; in EditableRef it holds the AtspiEditableText.
    Interface* text = nullptr;
    explicit InterfaceRef(AtspiAccessible* a) : text(get(a)) {}
    ~InterfaceRef() {
        if (text) g_object_unref(text);
    }
    // Copies are deleted so that each interface reference is unref'd exactly once.
    InterfaceRef(const InterfaceRef&) = delete;
    InterfaceRef& operator=(const InterfaceRef&) = delete;
    explicit operator bool() const { return text != nullptr; }
};

using TextRef = InterfaceRef<AtspiText, atspi_accessible_get_text_iface>;
using EditableRef = InterfaceRef<AtspiEditableText, atspi_accessible_get_editable_text_iface>;

// The selection of a text as (start, end), else the caret as an empty range.
std::optional<std::pair<int, int>> selectionOf(AtspiText* text, AXError& error) {
    ErrorSlot e;
    // Only a failure here, or in the caret query, is reported; a failure on the selection itself
    // falls through to the caret.
    const int n = atspi_text_get_n_selections(text, &e);
    if (e) {
        error = errorOf(e.error);
        return std::nullopt;
    }
    if (n > 0) {
        ErrorSlot e2;
        AtspiRange* range = atspi_text_get_selection(text, 0, &e2);
        if (range && !e2) {
            // Only the first selection is used, ordered so that start is below end. For example, a
            // range (7, 3) becomes (3, 7).
            std::pair<int, int> r{std::min(range->start_offset, range->end_offset),
                                  std::max(range->start_offset, range->end_offset)};
            g_free(range);
            // An empty selection such as (5, 5) falls through to the caret instead.
            if (r.second > r.first) return r;
        } else if (range) {
            g_free(range);
        }
    }
    ErrorSlot e3;
    const int caret = atspi_text_get_caret_offset(text, &e3);
    if (e3) {
        error = errorOf(e3.error);
        return std::nullopt;
    }
    // The caret as an empty range. For example, a caret at 5 gives (5, 5).
    return std::pair<int, int>{caret, caret};
}

AtspiAccessible* applicationForPid(std::int32_t pid) {
    // Desktop 0's children are the registered applications. The first one whose process id equals
    // `pid` is returned as a new reference; a child whose id query fails is skipped.
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    AtspiAccessible* found = nullptr;
    ErrorSlot e;
    const int n = atspi_accessible_get_child_count(desktop, &e);
    for (int i = 0; i < n && !found; ++i) {
        ErrorSlot ce;
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &ce);
        if (!app) continue;
        ErrorSlot pe;
        const guint appPid = atspi_accessible_get_process_id(app, &pe);
        if (!pe && static_cast<std::int32_t>(appPid) == pid)
            found = app;
        else
            g_object_unref(app);
    }
    g_object_unref(desktop);
    return found;
}

// The application's active window (new reference), else its only showing one.
AtspiAccessible* activeWindowOf(AtspiAccessible* app) {
    ErrorSlot e;
    const int n = atspi_accessible_get_child_count(app, &e);
    AtspiAccessible* showing = nullptr;
    int showingCount = 0;
    // The first active child wins at once. Failing that, exactly one showing child is used. For
    // example, two showing and none active gives null.
    for (int i = 0; i < n; ++i) {
        ErrorSlot ce;
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, i, &ce);
        if (!w) continue;
        if (hasState(w, ATSPI_STATE_ACTIVE)) {
            if (showing) g_object_unref(showing);
            return w;
        }
        if (hasState(w, ATSPI_STATE_SHOWING)) {
            ++showingCount;
            // Only the first showing child is kept; later ones are still counted and then
            // released.
            if (!showing) {
                showing = w;
                continue;
            }
        }
        g_object_unref(w);
    }
    if (showingCount == 1) return showing;
    if (showing) g_object_unref(showing);
    return nullptr;
}

// A bounded breadth-first search below `root` for the element with the focus.
AtspiAccessible* searchFocused(AtspiAccessible* root) {
    // The root gets an extra reference, because every queued node is unref'd when it is popped.
    std::deque<AtspiAccessible*> queue{static_cast<AtspiAccessible*>(g_object_ref(root))};
    AtspiAccessible* found = nullptr;
    int visited = 0;
    while (!queue.empty()) {
        AtspiAccessible* a = queue.front();
        queue.pop_front();
        // At most maxSearchNodes nodes are examined. After a match or the cap, the loop keeps
        // going only to release the references still queued.
        if (!found && visited++ < maxSearchNodes) {
            if (hasState(a, ATSPI_STATE_FOCUSED)) {
                found = a;
                // `continue` skips the unref, so the match's reference passes to the caller.
                continue;
            }
            ErrorSlot e;
            // Children listed per node are capped at maxChildrenListed; each child that comes back
            // gets queued and must later be released.
            const int n = std::min(atspi_accessible_get_child_count(a, &e), maxChildrenListed);
            for (int i = 0; i < n; ++i) {
                ErrorSlot ce;
                if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &ce)) queue.push_back(c);
            }
        }
        g_object_unref(a);
    }
    return found;
}

std::optional<std::int32_t> frontmostPid(const std::optional<std::string>& display) {
    // The frontmost application comes from X11, not AT-SPI; nullopt when it can't be found.
    auto app = x11::activeApplication(display);
    if (!app) return std::nullopt;
    return app->processIdentifier;
}

// The focused element of the session (new reference): the last focus event's source
// while it still has the focus and belongs to the frontmost application, else a search
// of that application's active window. `reachable` turns false when the registry does
// not answer.
AtspiAccessible* focusedElement(const std::optional<std::string>& display, bool& reachable) {
    // True unless the registry itself turns out to be unreachable; a plain lack of focus leaves it
    // true.
    reachable = true;
    const auto pid = frontmostPid(display);
    if (AtspiAccessible* last = Bridge::shared().lastFocused()) {
        ErrorSlot e;
        const guint lastPid = atspi_accessible_get_process_id(last, &e);
        // With no frontmost pid, any still-focused last event source is accepted; otherwise its
        // process must match.
        if (!e && hasState(last, ATSPI_STATE_FOCUSED) && (!pid || static_cast<std::int32_t>(lastPid) == *pid))
            return last;
        g_object_unref(last);
    }
    // Without a frontmost pid there is no application to search.
    if (!pid) return nullptr;
    AtspiAccessible* app = applicationForPid(*pid);
    if (!app) {
        // Telling an absent application from an unreachable registry: only when even the desktop
        // can't be fetched is `reachable` cleared, which the caller turns into cannotComplete.
        AtspiAccessible* desktop = atspi_get_desktop(0);
        if (!desktop) reachable = false;
        else g_object_unref(desktop);
        return nullptr;
    }
    AtspiAccessible* window = activeWindowOf(app);
    AtspiAccessible* found = window ? searchFocused(window) : nullptr;
    if (window) g_object_unref(window);
    g_object_unref(app);
    return found;
}

}  // namespace

// ---- Elements ----

struct AtspiAccessibility::Impl {
    // The options given to the constructor, shared by the elements it creates.
    Options options;
};

namespace {

class AtspiElementBase : public AXElement {
public:
    AXError setMessagingTimeout(float seconds) override {
        // Negatives are refused. Zero is stored and later means the default timeout, through
        // toMillis.
        if (seconds < 0) return AXError::illegalArgument;
        timeout_ = seconds;
        return AXError::success;
    }

protected:
    Millis timeout() const { return toMillis(timeout_); }
    // Runs `fn` on the AT-SPI thread; cannotComplete when it could not start in time.
    AXError call(const std::function<AXError()>& fn) {
        // Stays cannotComplete unless `fn` ran and returned its own result.
        AXError result = AXError::cannotComplete;
        if (!Bridge::shared().run(timeout(), [&] { result = fn(); })) return AXError::cannotComplete;
        return result;
    }

    float timeout_ = 0;
};

// Takes over the caller's reference; a null accessible gives a null ref.
AXElementRef wrap(AtspiAccessible* accessible);  // takes the reference

class AtspiElement final : public AtspiElementBase {
public:
    // Owns one reference, which the destructor hands to Bridge::release so it is dropped on the
    // bridge thread.
    explicit AtspiElement(AtspiAccessible* a) : accessible_(a) {}
    ~AtspiElement() override { Bridge::shared().release(accessible_); }

    AtspiAccessible* accessible() const { return accessible_; }

    // Elements from other backends are never equal to this one.
    bool isEqual(const AXElement& other) const override {
        const auto* o = dynamic_cast<const AtspiElement*>(&other);
        if (!o) return false;
        if (o->accessible_ == accessible_) return true;
        // Two proxies of one node share the bus name and the object path.
        const auto* a = reinterpret_cast<const AtspiObject*>(accessible_);
        const auto* b = reinterpret_cast<const AtspiObject*>(o->accessible_);
        // Two proxies are equal only when both paths and both bus names are present and match; any
        // missing part makes them unequal.
        const bool same = a->path && b->path && a->app && b->app && a->app->bus_name && b->app->bus_name &&
                          std::string(a->path) == b->path && std::string(a->app->bus_name) == b->app->bus_name;
        return same;
    }

    AXError copyAttributeValue(const std::string& attribute, AXValue& value) override {
        return call([&] { return read(attribute, value); });
    }

    AXError copyAttributeNames(std::vector<std::string>& names) override {
        return call([&] {
            // A failed role query returns its mapped error; the fallback covers a role failure
            // that did not set it.
            AXError roleError = AXError::invalidUIElement;
            const auto role = roleOf(accessible_, &roleError);
            if (!role) return roleError;
            // These base names are listed for every element; subrole, application and text names
            // are added only by role.
            names = {"AXRole", "AXRoleDescription", "AXTitle", "AXChildren", "AXParent", "AXFocused", "AXEnabled"};
            if (AtspiAccessibility::subroleName(*role)) names.push_back("AXSubrole");
            if (*role == ATSPI_ROLE_APPLICATION) {
                names.push_back("AXFocusedUIElement");
                names.push_back("AXFocusedWindow");
            }
            if (isTextEntry(*role)) {
                for (const char* n : {"AXValue", "AXSelectedText", "AXSelectedTextRange", "AXNumberOfCharacters"})
                    names.push_back(n);
            }
            return AXError::success;
        });
    }

    AXError isAttributeSettable(const std::string& attribute, bool& settable) override {
        return call([&] {
            // Set to false first, so every failure path and every read-only attribute reports not
            // settable.
            settable = false;
            AXError roleError = AXError::invalidUIElement;
            const auto role = roleOf(accessible_, &roleError);
            if (!role) return roleError;
            if (attribute == "AXSelectedText" || attribute == "AXValue") {
                EditableRef editable(accessible_);
                // Writable text needs both the editable-text interface and the editable state, the
                // same checks that write makes.
                settable = editable && hasState(accessible_, ATSPI_STATE_EDITABLE);
                return AXError::success;
            }
            if (attribute == "AXSelectedTextRange") {
                TextRef text(accessible_);
                settable = static_cast<bool>(text);
                return AXError::success;
            }
            if (attribute == "AXFocused") {
                settable = hasState(accessible_, ATSPI_STATE_FOCUSABLE);
                return AXError::success;
            }
            // Known read-only attributes give success with settable false; anything else is
            // unsupported.
            for (const char* known : {"AXRole", "AXSubrole", "AXRoleDescription", "AXTitle", "AXChildren", "AXParent",
                                      "AXEnabled", "AXNumberOfCharacters", "AXFocusedUIElement", "AXFocusedWindow"})
                if (attribute == known) return AXError::success;
            return AXError::attributeUnsupported;
        });
    }

    AXError setAttributeValue(const std::string& attribute, const AXValue& value) override {
        return call([&] { return write(attribute, value); });
    }

    AXError copyParameterizedAttributeValue(const std::string& attribute, const AXValue& parameter,
                                            AXValue& value) override {
        // The range is checked before going to the bridge thread, so bad input never waits on
        // AT-SPI.
        if (attribute != "AXStringForRange") return AXError::parameterizedAttributeUnsupported;
        const auto* range = parameter.asRange();
        if (!range || range->location < 0 || range->length < 0) return AXError::illegalArgument;
        return call([&] {
            TextRef text(accessible_);
            if (!text) return AXError::parameterizedAttributeUnsupported;
            ErrorSlot e;
            // End is location + length. For example, location 2 and length 3 ask for offsets 2 to
            // 5.
            gchar* s = atspi_text_get_text(text.text, static_cast<gint>(range->location),
                                           static_cast<gint>(range->location + range->length), &e);
            return takeText(s, e, value);
        });
    }

private:
    static bool isTextEntry(AtspiRole role) { return isTextRole(role); }

    // Every attribute needs the role first, so a vanished object is reported through the role
    // call's error before any attribute lookup.
    AXError read(const std::string& attribute, AXValue& value) {
        AXError roleError = AXError::invalidUIElement;
        const auto role = roleOf(accessible_, &roleError);
        if (!role) return roleError;
        if (attribute == "AXRole") {
            // GTK 3 reports its one-line entries as text with the single-line state.
            if (*role == ATSPI_ROLE_TEXT && hasState(accessible_, ATSPI_STATE_SINGLE_LINE)) {
                value = AXValue("AXTextField");
                return AXError::success;
            }
            value = AXValue(AtspiAccessibility::roleName(*role));
            return AXError::success;
        }
        if (attribute == "AXSubrole") {
            auto sub = AtspiAccessibility::subroleName(*role);
            if (!sub) return AXError::noValue;
            value = AXValue(*sub);
            return AXError::success;
        }
        if (attribute == "AXRoleDescription") {
            // No error slot is passed here; a failed call reads as an empty description.
            gchar* s = atspi_accessible_get_role_name(accessible_, nullptr);
            value = AXValue(std::string(s ? s : ""));
            g_free(s);
            return AXError::success;
        }
        if (attribute == "AXTitle") {
            ErrorSlot e;
            return takeText(atspi_accessible_get_name(accessible_, &e), e, value);
        }
        if (attribute == "AXFocused") {
            value = AXValue(hasState(accessible_, ATSPI_STATE_FOCUSED));
            return AXError::success;
        }
        if (attribute == "AXEnabled") {
            // Either state counts as enabled.
            value = AXValue(hasState(accessible_, ATSPI_STATE_ENABLED) || hasState(accessible_, ATSPI_STATE_SENSITIVE));
            return AXError::success;
        }
        if (attribute == "AXChildren") {
            ErrorSlot e;
            const int n = atspi_accessible_get_child_count(accessible_, &e);
            if (e) return errorOf(e.error);
            AXValue::List list;
            // Children that come back null are skipped, so the list can be shorter than the count,
            // which is capped at maxChildrenListed.
            for (int i = 0; i < std::min(n, maxChildrenListed); ++i) {
                ErrorSlot ce;
                if (AtspiAccessible* c = atspi_accessible_get_child_at_index(accessible_, i, &ce))
                    list.emplace_back(wrap(c));
            }
            value = AXValue(std::move(list));
            return AXError::success;
        }
        if (attribute == "AXParent") {
            ErrorSlot e;
            AtspiAccessible* p = atspi_accessible_get_parent(accessible_, &e);
            // A null parent with no error, as at the top of the tree, gives noValue.
            if (!p) return e ? errorOf(e.error) : AXError::noValue;
            value = AXValue(wrap(p));
            return AXError::success;
        }
        // These two attributes exist only for application elements; on other roles they fall
        // through to unsupported.
        if (*role == ATSPI_ROLE_APPLICATION && attribute == "AXFocusedWindow") {
            AtspiAccessible* w = activeWindowOf(accessible_);
            if (!w) return AXError::noValue;
            value = AXValue(wrap(w));
            return AXError::success;
        }
        if (*role == ATSPI_ROLE_APPLICATION && attribute == "AXFocusedUIElement") {
            // Uses the same active window and bounded search as focusedElement, without the
            // focus-event shortcut.
            AtspiAccessible* w = activeWindowOf(accessible_);
            AtspiAccessible* f = w ? searchFocused(w) : nullptr;
            if (w) g_object_unref(w);
            if (!f) return AXError::noValue;
            value = AXValue(wrap(f));
            return AXError::success;
        }
        const bool textAttribute = attribute == "AXValue" || attribute == "AXSelectedText" ||
                                   attribute == "AXSelectedTextRange" || attribute == "AXNumberOfCharacters";
        // Any other attribute is unsupported here, before any interface is fetched.
        if (!textAttribute) return AXError::attributeUnsupported;
        TextRef text(accessible_);
        // Text attributes need both the Text interface and a text role.
        if (!text || !isTextEntry(*role)) return AXError::attributeUnsupported;
        if (attribute == "AXNumberOfCharacters") {
            ErrorSlot e;
            const int n = atspi_text_get_character_count(text.text, &e);
            if (e) return errorOf(e.error);
            value = AXValue(static_cast<std::int64_t>(n));
            return AXError::success;
        }
        if (attribute == "AXValue") {
            // A password field never reveals its contents.
            if (*role == ATSPI_ROLE_PASSWORD_TEXT) return AXError::noValue;
            ErrorSlot e;
            // Offsets 0 to -1 ask AT-SPI for the whole text.
            return takeText(atspi_text_get_text(text.text, 0, -1, &e), e, value);
        }
        AXError error = AXError::success;
        const auto selection = selectionOf(text.text, error);
        if (!selection) return error;
        if (attribute == "AXSelectedTextRange") {
            // Converted from (start, end) to location and length. For example, (3, 7) becomes {3,
            // 4}.
            value = AXValue(AXTextRange{selection->first, selection->second - selection->first});
            return AXError::success;
        }
        // AXSelectedText
        if (selection->second == selection->first) {
            value = AXValue(std::string());
            return AXError::success;
        }
        ErrorSlot e;
        return takeText(atspi_text_get_text(text.text, selection->first, selection->second, &e), e, value);
    }

    AXError write(const std::string& attribute, const AXValue& value) {
        // Both writes need a string value and an editable object whose editable state is set.
        if (attribute == "AXSelectedText" || attribute == "AXValue") {
            const std::string* s = value.asString();
            if (!s) return AXError::illegalArgument;
            EditableRef editable(accessible_);
            if (!editable || !hasState(accessible_, ATSPI_STATE_EDITABLE)) return AXError::attributeUnsupported;
            // AXValue replaces the whole contents in one call.
            if (attribute == "AXValue") {
                ErrorSlot e;
                if (!atspi_editable_text_set_text_contents(editable.text, s->c_str(), &e)) return errorOf(e.error);
                return AXError::success;
            }
            TextRef text(accessible_);
            if (!text) return AXError::attributeUnsupported;
            AXError error = AXError::success;
            const auto selection = selectionOf(text.text, error);
            if (!selection) return error;
            // AXSelectedText replaces the selection: it deletes the range, then inserts at its
            // start, so with no selection it inserts at the caret.
            if (selection->second > selection->first) {
                ErrorSlot e;
                if (!atspi_editable_text_delete_text(editable.text, selection->first, selection->second, &e))
                    return e ? errorOf(e.error) : AXError::failure;
            }
            ErrorSlot e;
            // The length passed is the string's byte count.
            if (!atspi_editable_text_insert_text(editable.text, selection->first, s->c_str(),
                                                 static_cast<gint>(s->size()), &e))
                return e ? errorOf(e.error) : AXError::failure;
            ErrorSlot ce;
            // The caret moves past the inserted text in characters. For example, with start 3 and
            // "héllo", 3 + 5 = 8. A failure here is ignored, since the text is already written.
            atspi_text_set_caret_offset(text.text, selection->first + static_cast<gint>(codePoints(*s)), &ce);
            return AXError::success;
        }
        if (attribute == "AXSelectedTextRange") {
            const auto* range = value.asRange();
            // Checked as in copyParameterizedAttributeValue: negative location or length is
            // refused.
            if (!range || range->location < 0 || range->length < 0) return AXError::illegalArgument;
            TextRef text(accessible_);
            if (!text) return AXError::attributeUnsupported;
            ErrorSlot e;
            const gint start = static_cast<gint>(range->location);
            const gint end = static_cast<gint>(range->location + range->length);
            // Length 0 moves the caret. Otherwise selection 0 is replaced, or, if that fails, one
            // is added. For example, location 4 and length 2 select 4 to 6.
            bool ok = range->length == 0 ? atspi_text_set_caret_offset(text.text, start, &e)
                                         : atspi_text_set_selection(text.text, 0, start, end, &e) ||
                                               atspi_text_add_selection(text.text, start, end, nullptr);
            return ok ? AXError::success : (e ? errorOf(e.error) : AXError::failure);
        }
        if (attribute == "AXFocused") {
            const bool* b = value.asBool();
            if (!b) return AXError::illegalArgument;
            // false is accepted as a no-op success, since focus can only be requested, not taken
            // away here.
            if (!*b) return AXError::success;
            AtspiComponent* component = atspi_accessible_get_component_iface(accessible_);
            if (!component) return AXError::attributeUnsupported;
            ErrorSlot e;
            const bool ok = atspi_component_grab_focus(component, &e);
            g_object_unref(component);
            return ok ? AXError::success : (e ? errorOf(e.error) : AXError::failure);
        }
        return AXError::attributeUnsupported;
    }

    AtspiAccessible* accessible_;
};

AXElementRef wrap(AtspiAccessible* accessible) {
    // Null stays null, so callers can wrap a lookup's result without checking it first.
    if (!accessible) return nullptr;
    return std::make_shared<AtspiElement>(accessible);
}

// The whole session: its one attribute is the focused element.
class SystemWideElement final : public AtspiElementBase {
public:
    explicit SystemWideElement(std::optional<std::string> display) : display_(std::move(display)) {}

    AXError copyAttributeValue(const std::string& attribute, AXValue& value) override {
        // X11 gives the frontmost process, and the bridge thread finds its AT-SPI application;
        // noValue when it has none, cannotComplete when the job could not start.
        if (attribute == "AXFocusedApplication") {
            auto app = x11::activeApplication(display_);
            if (!app) return AXError::noValue;
            AXError result = AXError::noValue;
            if (!Bridge::shared().run(timeout(), [&] {
                    if (AtspiAccessible* a = applicationForPid(app->processIdentifier)) {
                        value = AXValue(wrap(a));
                        result = AXError::success;
                    }
                }))
                return AXError::cannotComplete;
            return result;
        }
        if (attribute != "AXFocusedUIElement") return AXError::attributeUnsupported;
        // With AT-SPI unavailable this returns cannotComplete without queuing anything.
        if (!Bridge::shared().available(timeout())) return AXError::cannotComplete;
        return call([&] {
            bool reachable = true;
            AtspiAccessible* focused = focusedElement(display_, reachable);
            // No focused element gives noValue, unless the registry did not answer, which gives
            // cannotComplete.
            if (!focused) return reachable ? AXError::noValue : AXError::cannotComplete;
            value = AXValue(wrap(focused));
            return AXError::success;
        });
    }
    AXError copyAttributeNames(std::vector<std::string>& names) override {
        names = {"AXFocusedUIElement", "AXFocusedApplication"};
        return AXError::success;
    }
    AXError isAttributeSettable(const std::string& attribute, bool& settable) override {
        settable = false;
        // Both attributes are known but read-only; everything else is unsupported.
        return attribute == "AXFocusedUIElement" || attribute == "AXFocusedApplication"
                   ? AXError::success
                   : AXError::attributeUnsupported;
    }
    AXError setAttributeValue(const std::string&, const AXValue&) override { return AXError::attributeUnsupported; }
    AXError copyParameterizedAttributeValue(const std::string&, const AXValue&, AXValue&) override {
        return AXError::parameterizedAttributeUnsupported;
    }

private:
    std::optional<std::string> display_;
};

// An application looked up by process when it is first asked something.
class ApplicationElement final : public AtspiElementBase {
public:
    // The pid is resolved lazily by forward, so an application that registers later can still be
    // found.
    explicit ApplicationElement(std::int32_t pid) : pid_(pid) {}

    AXError copyAttributeValue(const std::string& attribute, AXValue& value) override {
        return forward([&](AXElement& e) { return e.copyAttributeValue(attribute, value); });
    }
    AXError copyAttributeNames(std::vector<std::string>& names) override {
        return forward([&](AXElement& e) { return e.copyAttributeNames(names); });
    }
    AXError isAttributeSettable(const std::string& attribute, bool& settable) override {
        return forward([&](AXElement& e) { return e.isAttributeSettable(attribute, settable); });
    }
    AXError setAttributeValue(const std::string& attribute, const AXValue& value) override {
        return forward([&](AXElement& e) { return e.setAttributeValue(attribute, value); });
    }
    AXError copyParameterizedAttributeValue(const std::string& attribute, const AXValue& parameter,
                                            AXValue& value) override {
        return forward([&](AXElement& e) { return e.copyParameterizedAttributeValue(attribute, parameter, value); });
    }

private:
    AXError forward(const std::function<AXError(AXElement&)>& fn) {
        // A successful lookup is cached in app_; a failed one is not, so the next call tries
        // again.
        if (!app_) {
            AtspiAccessible* found = nullptr;
            if (!Bridge::shared().run(timeout(), [&] { found = applicationForPid(pid_); }))
                return AXError::cannotComplete;
            if (!found) return AXError::invalidUIElement;
            app_ = wrap(found);
        }
        // The wrapped element gets this element's timeout on every call, so later
        // setMessagingTimeout calls take effect.
        app_->setMessagingTimeout(timeout_);
        return fn(*app_);
    }

    std::int32_t pid_;
    AXElementRef app_;
};

// ---- org.a11y.Status on the session bus ----

DBusConnection* sessionBus() {
    DBusError error;
    dbus_error_init(&error);
    // A private connection, so closing it leaves any shared session connection untouched. The
    // error is discarded: null just means no session bus.
    DBusConnection* c = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    dbus_error_free(&error);
    // Keeps a dropped bus from exiting the process.
    if (c) dbus_connection_set_exit_on_disconnect(c, FALSE);
    return c;
}

void closeBus(DBusConnection* c) {
    // libdbus requires private connections to be closed before their last reference is dropped.
    dbus_connection_close(c);
    dbus_connection_unref(c);
}

}  // namespace

std::optional<bool> AtspiAccessibility::accessibilityEnabled() {
    // Each query opens and closes its own connection.
    DBusConnection* c = sessionBus();
    if (!c) return std::nullopt;
    DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                  "Get");
    const char* iface = "org.a11y.Status";
    const char* prop = "IsEnabled";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
    DBusError error;
    dbus_error_init(&error);
    // Blocks for up to 2000 ms. An error reply comes back as null with `error` set.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 2000, &error);
    dbus_message_unref(m);
    std::optional<bool> result;
    if (reply) {
        DBusMessageIter it, variant;
        // The reply must be a variant holding a boolean; any other shape, a failed call or a
        // missing bus gives nullopt.
        if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
            dbus_message_iter_recurse(&it, &variant);
            if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_BOOLEAN) {
                dbus_bool_t b = FALSE;
                dbus_message_iter_get_basic(&variant, &b);
                result = b != FALSE;
            }
        }
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    closeBus(c);
    return result;
}

// Writes the same property as accessibilityEnabled reads, over its own short-lived connection.
bool AtspiAccessibility::setAccessibilityEnabled(bool enabled) {
    DBusConnection* c = sessionBus();
    if (!c) return false;
    DBusMessage* m = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                  "Set");
    DBusMessageIter it, variant;
    dbus_message_iter_init_append(m, &it);
    const char* iface = "org.a11y.Status";
    const char* prop = "IsEnabled";
    dbus_bool_t value = enabled ? TRUE : FALSE;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &iface);
    dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &prop);
    // The value must be wrapped in a variant of boolean, as Properties.Set expects.
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, DBUS_TYPE_BOOLEAN_AS_STRING, &variant);
    dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &value);
    dbus_message_iter_close_container(&it, &variant);
    DBusError error;
    dbus_error_init(&error);
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(c, m, 2000, &error);
    dbus_message_unref(m);
    // Only a successful reply counts, since an error reply comes back as null.
    const bool ok = reply != nullptr;
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&error);
    closeBus(c);
    return ok;
}

// Roles not listed become AXUnknown. ATSPI_ROLE_TEXT maps to AXTextArea here; read turns
// single-line text into AXTextField.
std::string AtspiAccessibility::roleName(int atspiRole) {
    switch (static_cast<AtspiRole>(atspiRole)) {
        case ATSPI_ROLE_ENTRY: case ATSPI_ROLE_PASSWORD_TEXT: case ATSPI_ROLE_SPIN_BUTTON: return "AXTextField";
        case ATSPI_ROLE_TEXT: case ATSPI_ROLE_PARAGRAPH: case ATSPI_ROLE_DOCUMENT_TEXT: case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB: case ATSPI_ROLE_DOCUMENT_EMAIL: case ATSPI_ROLE_TERMINAL:
            return "AXTextArea";
        case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
        case ATSPI_ROLE_APPLICATION: return "AXApplication";
        case ATSPI_ROLE_FRAME: case ATSPI_ROLE_WINDOW: case ATSPI_ROLE_DIALOG: case ATSPI_ROLE_ALERT:
        case ATSPI_ROLE_FILE_CHOOSER:
            return "AXWindow";
        case ATSPI_ROLE_PUSH_BUTTON: case ATSPI_ROLE_TOGGLE_BUTTON: return "AXButton";
        case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
        case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
        case ATSPI_ROLE_LABEL: case ATSPI_ROLE_STATIC: case ATSPI_ROLE_CAPTION: return "AXStaticText";
        case ATSPI_ROLE_PANEL: case ATSPI_ROLE_FILLER: case ATSPI_ROLE_SECTION: case ATSPI_ROLE_FORM:
        case ATSPI_ROLE_GROUPING: case ATSPI_ROLE_SCROLL_PANE: case ATSPI_ROLE_VIEWPORT: case ATSPI_ROLE_LAYERED_PANE:
            return "AXGroup";
        case ATSPI_ROLE_LIST: case ATSPI_ROLE_LIST_BOX: return "AXList";
        case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
        case ATSPI_ROLE_MENU: return "AXMenu";
        case ATSPI_ROLE_MENU_ITEM: case ATSPI_ROLE_CHECK_MENU_ITEM: case ATSPI_ROLE_RADIO_MENU_ITEM: return "AXMenuItem";
        case ATSPI_ROLE_IMAGE: case ATSPI_ROLE_ICON: return "AXImage";
        case ATSPI_ROLE_LINK: return "AXLink";
        case ATSPI_ROLE_TABLE: case ATSPI_ROLE_TREE_TABLE: return "AXTable";
        case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
        case ATSPI_ROLE_SLIDER: return "AXSlider";
        case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
        default: return "AXUnknown";
    }
}

std::optional<std::string> AtspiAccessibility::subroleName(int atspiRole) {
    // Only password text has a subrole; every other role gives nullopt, which hides AXSubrole from
    // the attribute names.
    if (static_cast<AtspiRole>(atspiRole) == ATSPI_ROLE_PASSWORD_TEXT) return "AXSecureTextField";
    return std::nullopt;
}

AtspiAccessibility::AtspiAccessibility(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // Constructing the Bridge starts its thread and blocks until AT-SPI set-up has ended.
    Bridge::shared();  // starts listening for focus events now
}

AtspiAccessibility::~AtspiAccessibility() = default;

// The system-wide element uses the configured display for its X11 lookups.
AXElementRef AtspiAccessibility::createSystemWide() { return std::make_shared<SystemWideElement>(impl_->options.display); }

AXElementRef AtspiAccessibility::createApplication(std::int32_t pid) {
    // Non-positive pids give no element.
    if (pid <= 0) return nullptr;
    return std::make_shared<ApplicationElement>(pid);
}

std::optional<RunningApplication> AtspiAccessibility::frontmostApplication() {
    return x11::activeApplication(impl_->options.display);
}

bool AtspiAccessibility::isProcessTrusted() {
    // Needs IsEnabled to be exactly true; a failed query counts as not trusted.
    if (accessibilityEnabled() != std::optional<bool>(true)) return false;
    // Then the canPostEvents callback decides; without one, the answer is false.
    return impl_->options.canPostEvents ? impl_->options.canPostEvents() : false;
}

bool AtspiAccessibility::isSecureEventInputEnabled() {
    bool secure = false;
    // Limited to 500 ms; if the job does not start, `secure` stays false.
    Bridge::shared().run(Millis(500), [&] {
        bool reachable = true;
        if (AtspiAccessible* focused = focusedElement(impl_->options.display, reachable)) {
            // A failed role query gives nullopt, which never equals password text, so it reads as
            // not secure.
            secure = roleOf(focused) == std::optional<AtspiRole>(ATSPI_ROLE_PASSWORD_TEXT);
            g_object_unref(focused);
        }
    });
    return secure;
}

}  // namespace platform
