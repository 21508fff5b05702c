/*
 * Keeps named secrets in one in-memory table for the whole process, guarded by a mutex for use
 * from several threads; an unknown name reads as empty, and storing an empty value removes the
 * entry.
 */
#include "core/net/net_secrets.h"

#include <QHash>
#include <mutex>

namespace qv {

namespace {
std::mutex g_mutex;
// Call only with g_mutex held.
QHash<QString, QString> &values() {
    static QHash<QString, QString> v;
    return v;
}
} // namespace

QString net_get_secret(const QString &name) {
    std::lock_guard lock(g_mutex);
    return values().value(name);
}

void net_set_secret(const QString &name, const QString &value) {
    std::lock_guard lock(g_mutex);
    if (value.isEmpty()) values().remove(name);
    else values().insert(name, value);
}

} // namespace qv
