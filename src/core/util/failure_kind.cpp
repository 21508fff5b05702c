#include "core/util/failure_kind.h"

#include <array>
#include <cstring>

namespace qv {

namespace {

struct Tagged {
    QString text;
    const char *kind = nullptr;
};

// Enough for a failure that is passed up through a few layers while cleanup
// on the way makes failures of its own.
constexpr std::size_t REMEMBERED = 16;

struct Ring {
    std::array<Tagged, REMEMBERED> entries;
    std::size_t next = 0;
};

Ring &ring() {
    thread_local Ring r;
    return r;
}

} // namespace

Failure fail_as(const char *kind, QString text) {
    Failure f = fail(std::move(text));
    Ring &r = ring();
    r.entries[r.next] = Tagged{f.error, kind};
    r.next = (r.next + 1) % REMEMBERED;
    return f;
}

bool failed_as(const QString &error, const char *kind) {
    const Ring &r = ring();
    // Newest first: the same text made later under another kind wins.
    for (std::size_t i = 0; i < REMEMBERED; ++i) {
        const Tagged &t = r.entries[(r.next + REMEMBERED - 1 - i) % REMEMBERED];
        if (t.kind && t.text == error) return std::strcmp(t.kind, kind) == 0;
    }
    return false;
}

} // namespace qv
