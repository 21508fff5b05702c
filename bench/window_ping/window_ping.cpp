// Pings a program's top-level window with _NET_WM_PING every 100 ms, beside a
// control window of its own (a separate process that only answers pings),
// and reports the longest answer of each between marks read from stdin: a
// line names the stretch since the previous one, "quit" ends. A stall the
// program shows and the control does not is the program's own; one both
// show is the machine's or the X server's.
//   quivolt_window_ping <pid of quivolt-bin> [interval ms] < marks
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// A window that went away (a splash screen, a closed dialog) is looked for
// again rather than ending the run.
XID gone_window = 0;
// Stands in for Xlib's default handler, which ends the process on a protocol error. Errors other
// than BadWindow are passed over.
int on_x_error(Display *, XErrorEvent *e) {
    if (e->error_code == BadWindow) gone_window = e->resourceid;
    return 0;
}

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// The control: a window that answers pings and does nothing else.
[[noreturn]] void run_control(int report_fd) {
    Display *d = XOpenDisplay(nullptr);
    // _exit rather than exit, since a forked child must not run the parent's exit handlers or
    // flush its copied stdio buffers. The parent then reads end of file instead of an id and gives
    // up.
    if (!d) _exit(2);
    const Window root = DefaultRootWindow(d);
    const Window w = XCreateSimpleWindow(d, root, 0, 0, 120, 60, 0, 0, 0);
    Atom protocols[] = {XInternAtom(d, "_NET_WM_PING", False)};
    XSetWMProtocols(d, w, protocols, 1);
    XStoreName(d, w, "ping control");
    XMapWindow(d, w);
    // Sends the buffered create and map requests on their way before the parent learns the id.
    XFlush(d);
    const unsigned long id = w;
    if (write(report_fd, &id, sizeof id) != sizeof id) _exit(3);
    close(report_fd);
    const Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == wm_protocols &&
            static_cast<Atom>(e.xclient.data.l[0]) == protocols[0]) {
            // The protocol's answer is the same message sent back to the root window. The ping
            // number and window id in data.l[1] and data.l[2] stay untouched, because main matches
            // answers by them.
            e.xclient.window = root;
            XSendEvent(d, root, False, SubstructureNotifyMask | SubstructureRedirectMask, &e);
            XFlush(d);
        }
    }
}

// The first viewable top-level window whose _NET_WM_PID is `pid` and that
// offers _NET_WM_PING.
Window find_window(Display *d, long pid) {
    const Atom net_pid = XInternAtom(d, "_NET_WM_PID", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    Window root_ret, parent;
    Window *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        // A window without the property still gives Success but leaves data null, so both are
        // checked.
        if (XGetWindowProperty(d, children[i], net_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) != Success || !data)
            continue;
        // Xlib hands back 32-bit properties as an array of long, even where long has 64 bits.
        const long p = *reinterpret_cast<long *>(data);
        XFree(data);
        XWindowAttributes attrs;
        if (p != pid || !XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
        Atom *protos = nullptr;
        int count = 0;
        if (XGetWMProtocols(d, children[i], &protos, &count)) {
            for (int k = 0; k < count; ++k)
                if (protos[k] == ping) found = children[i];
            XFree(protos);
        }
    }
    if (children) XFree(children);
    return found;
}

// Per-window state: the pings still in flight, and the longest answer in ms and answer count since
// the last mark.
struct Track {
    std::map<long, double> outstanding;  // ping number -> sent at
    double worst = 0;
    int answered = 0;
    // Pings in flight are kept. One sent at 1000 ms and still open at a mark at 1400 counts 400
    // there; answered at 1700, it counts 700 in the next stretch.
    void reset() {
        worst = 0;
        answered = 0;
    }
    // Counts the age of unanswered pings too, so a stall still going on at the mark shows up.
    double worst_now(double t) const {
        double w = worst;
        for (const auto &[n, sent] : outstanding) w = std::max(w, t - sent);
        return w;
    }
};

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: window_ping PID [interval_ms]\n");
        return 2;
    }
    const long pid = std::atol(argv[1]);
    const int interval = argc > 2 ? std::atoi(argv[2]) : 100;
    int fds[2];
    if (pipe(fds) != 0) return 2;
    // Forked before this process opens its display, so each side has an X connection of its own.
    const pid_t control = fork();
    if (control == 0) {
        close(fds[0]);
        run_control(fds[1]);
    }
    // With the parent's write end closed, the read below ends if the control dies instead of
    // blocking for good.
    close(fds[1]);
    unsigned long control_window = 0;
    if (read(fds[0], &control_window, sizeof control_window) != sizeof control_window) return 2;
    close(fds[0]);

    Display *d = XOpenDisplay(nullptr);
    if (!d) return 2;
    XSetErrorHandler(on_x_error);
    const Window root = DefaultRootWindow(d);
    // Qt answers with StructureNotify, other toolkits with SubstructureNotify.
    XSelectInput(d, root, SubstructureNotifyMask | StructureNotifyMask);
    const Atom wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);

    Window target = 0;
    std::map<Window, Track> tracks;
    long next = 1;
    double last_ping = 0;
    std::string label = "start";
    // Prints -1.0 ms and 0 answers for the program while no window of it is known, then starts a
    // new stretch for all tracks.
    auto report = [&](const std::string &name) {
        const double t = now_ms();
        std::printf("%-28s program %7.1f ms (%d answers)   control %7.1f ms (%d answers)\n", name.c_str(),
                    target ? tracks[target].worst_now(t) : -1.0, target ? tracks[target].answered : 0,
                    tracks[control_window].worst_now(t), tracks[control_window].answered);
        std::fflush(stdout);
        for (auto &[w, tr] : tracks) tr.reset();
    };
    std::string line;
    bool done = false;
    while (!done) {
        const double t = now_ms();
        if (t - last_ping >= interval) {
            // Set to the current time, not advanced by the interval, so a delayed round is not
            // followed by a burst of pings.
            last_ping = t;
            if (!target) {
                target = find_window(d, pid);
                if (target) std::fprintf(stderr, "pinging window 0x%lx\n", target);
            }
            // The control is pinged even while the program has no window. Both share one number
            // and send time, which keeps their answers comparable.
            for (Window w : {target, static_cast<Window>(control_window)}) {
                if (!w) continue;
                XEvent e{};
                e.xclient.type = ClientMessage;
                e.xclient.window = w;
                e.xclient.message_type = wm_protocols;
                e.xclient.format = 32;
                e.xclient.data.l[0] = static_cast<long>(ping);
                e.xclient.data.l[1] = next;
                e.xclient.data.l[2] = static_cast<long>(w);
                tracks[w].outstanding[next] = t;
                XSendEvent(d, w, False, NoEventMask, &e);
            }
            ++next;
            // Waits until the server has handled the sends, so a BadWindow error has reached
            // on_x_error before the check below.
            XSync(d, False);
            if (target && gone_window == target) {
                // Pings to a vanished window would never be answered and would age in worst_now
                // without end.
                tracks.erase(target);
                target = 0;
            }
            // Also forgets other windows that vanished, such as one that closed during the search.
            gone_window = 0;
        }
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type != ClientMessage || e.xclient.message_type != wm_protocols ||
                static_cast<Atom>(e.xclient.data.l[0]) != ping)
                continue;
            // The answer's window field now names the root, so the pinged window is taken from the
            // payload.
            const auto w = static_cast<Window>(e.xclient.data.l[2]);
            auto it = tracks.find(w);
            if (it == tracks.end()) continue;
            auto sent = it->second.outstanding.find(e.xclient.data.l[1]);
            if (sent == it->second.outstanding.end()) continue;
            it->second.worst = std::max(it->second.worst, now_ms() - sent->second);
            ++it->second.answered;
            it->second.outstanding.erase(sent);
        }
        // The X events were drained first, as poll cannot see those already in Xlib's queue. The 5
        // ms limit keeps the ping interval checked when nothing arrives.
        pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, 5) > 0 && (p[1].revents & (POLLIN | POLLHUP))) {
            char buf[256];
            const ssize_t n = read(0, buf, sizeof buf);
            // End of input or a read error ends the run like "quit"; an unfinished last line is
            // not reported.
            if (n <= 0) {
                done = true;
                break;
            }
            // A read may end mid-line or hold several lines: "ver" and then "se\nquit\n" gives one
            // report for "verse" and then the end.
            line.append(buf, static_cast<size_t>(n));
            for (size_t at; (at = line.find('\n')) != std::string::npos;) {
                const std::string name = line.substr(0, at);
                line.erase(0, at + 1);
                if (name == "quit") done = true;
                else report(name);
            }
        }
    }
    // The control loops forever, so it has to be stopped here and then reaped.
    kill(control, SIGTERM);
    waitpid(control, nullptr, 0);
    return 0;
}
