/*
 * Looks up methods through Qt's meta-object and logs calls by name that failed.
 */
#include "core/util/invoke_by_name.h"

namespace qv {

Q_LOGGING_CATEGORY(lcInvokeByName, "quivolt.invoke")

bool has_method(const QObject *target, const char *signature) {
    // indexOfMethod compares normalised text, so the signature is normalised first; a null target
    // gives false.
    return target && target->metaObject()->indexOfMethod(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

void log_failed_invoke(const QObject *target, const char *method) {
    qCWarning(lcInvokeByName, "Call of %s on %s reached no method", method,
              target ? target->metaObject()->className() : "no object");
}

} // namespace qv
