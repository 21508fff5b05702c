#pragma once
// Calls a method by its name on an object whose class the caller cannot
// include (the window above a widget, say). Qt only warns when such a call
// reaches nothing; here the caller gets false and the log names the method.
#include <QLoggingCategory>
#include <QMetaObject>
#include <QObject>

#include <utility>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcInvokeByName)

// Whether the object has a method of that normalised signature ("open_settings(QString)").
bool has_method(const QObject *target, const char *signature);

void log_failed_invoke(const QObject *target, const char *method);

// QMetaObject::invokeMethod by name; false, logged, when no method took the call.
template <typename... Args>
bool invoke_by_name(QObject *target, const char *method, Args &&...args) {
    const bool ok = target && QMetaObject::invokeMethod(target, method, std::forward<Args>(args)...);
    if (!ok) log_failed_invoke(target, method);
    return ok;
}

} // namespace qv
