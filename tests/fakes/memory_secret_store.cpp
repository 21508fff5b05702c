#include "fakes/memory_secret_store.h"

namespace qv::test {

namespace {
SecretReply unavailable() {
    SecretReply r;
    r.status = SecretStatus::Unavailable;
    r.error = QStringLiteral("no backend");
    return r;
}
} // namespace

bool MemorySecretStore::available() { return is_available; }

SecretReply MemorySecretStore::read(const QString &name) {
    ++reads;
    if (!is_available) return unavailable();
    QMutexLocker lock(&mutex_);
    SecretReply r;
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        r.status = SecretStatus::NotFound;
    } else {
        r.status = SecretStatus::Ok;
        r.value = it->second;
    }
    return r;
}

SecretReply MemorySecretStore::write(const QString &name, const QString &value) {
    if (!is_available) return unavailable();
    QMutexLocker lock(&mutex_);
    ++writes;
    SecretReply r;
    if (!write_error.isEmpty()) {
        r.status = SecretStatus::Failed;
        r.error = write_error;
        return r;
    }
    if (!drop_writes) entries_[name] = value;
    r.status = SecretStatus::Ok;
    return r;
}

SecretReply MemorySecretStore::remove(const QString &name) {
    if (!is_available) return unavailable();
    QMutexLocker lock(&mutex_);
    SecretReply r;
    if (!remove_error.isEmpty()) {
        r.status = SecretStatus::Failed;
        r.error = remove_error;
        return r;
    }
    r.status = entries_.erase(name) ? SecretStatus::Ok : SecretStatus::NotFound;
    return r;
}

void MemorySecretStore::put(const QString &name, const QString &value) {
    QMutexLocker lock(&mutex_);
    entries_[name] = value;
}

bool MemorySecretStore::contains(const QString &name) const {
    QMutexLocker lock(&mutex_);
    return entries_.count(name) > 0;
}

QString MemorySecretStore::value(const QString &name) const {
    QMutexLocker lock(&mutex_);
    auto it = entries_.find(name);
    return it == entries_.end() ? QString() : it->second;
}

ScopedMemorySecretStore::ScopedMemorySecretStore()
    : store_(std::make_shared<MemorySecretStore>()) {
    set_secret_store(store_);
}

ScopedMemorySecretStore::~ScopedMemorySecretStore() { set_secret_store(nullptr); }

} // namespace qv::test
