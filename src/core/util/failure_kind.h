#pragma once
// A kind beside a failure's text, for the few callers that must tell failures
// apart (a browser wait that timed out, a sign-in the site refused) while the
// text stays the one the user reads. The kind is remembered on the thread that
// made the failure, for the last few failures, and found again by the exact
// text: a failure passed on unchanged keeps its kind, and any other failure
// with another text has none.
#include "core/util/result.h"

#include <QString>

namespace qv {

Failure fail_as(const char *kind, QString text);
// True when `error` is the text of a recent failure of that kind made on this thread.
bool failed_as(const QString &error, const char *kind);

template <class T>
bool failed_as(const Result<T> &result, const char *kind) {
    return !result.ok() && failed_as(result.error(), kind);
}

} // namespace qv
