#pragma once
// A kind beside a failure's text, for the few callers that must tell failures
// apart (a browser wait that timed out, a sign-in the site refused) while the
// text stays the one the user reads. The kind travels in the failure itself:
// passed on unchanged (`r.failure()`) it keeps its kind; a failure made anew,
// even with the same text, has none.
#include "core/util/result.h"

#include <QString>

#include <cstring>

namespace qv {

inline Failure fail_as(const char *kind, QString text) {
    Failure f = fail(std::move(text));
    f.kind = kind;
    return f;
}

template <class T>
bool failed_as(const Result<T> &result, const char *kind) {
    return !result.ok() && result.kind() && std::strcmp(result.kind(), kind) == 0;
}

} // namespace qv
