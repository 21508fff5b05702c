#pragma once
// In-memory credential store for tests, with switches for the failures a real
// store shows: no store at all, a write or delete refused with an error, and a
// write that reports success but does not keep the value.
#include "core/app/secret_store.h"

#include <QMutex>
#include <atomic>
#include <map>

namespace qv::test {

class MemorySecretStore final : public ISecretStore {
public:
    bool available() override;
    SecretReply read(const QString &name) override;
    SecretReply write(const QString &name, const QString &value) override;
    SecretReply remove(const QString &name) override;

    // Direct access to the entries, bypassing the switches.
    void put(const QString &name, const QString &value);
    bool contains(const QString &name) const;
    QString value(const QString &name) const;

    bool is_available = true;
    QString write_error;         // non-empty: every write fails with this text
    QString remove_error;        // non-empty: every delete fails with this text
    bool drop_writes = false;    // writes answer Ok but keep nothing
    int writes = 0;              // write calls that reached the store
    std::atomic<int> reads{0};   // read calls, whether or not they answered

private:
    mutable QMutex mutex_;
    std::map<QString, QString> entries_;
};

// Installs a fresh in-memory store for the lifetime of the object.
class ScopedMemorySecretStore {
public:
    ScopedMemorySecretStore();
    ~ScopedMemorySecretStore();
    MemorySecretStore &operator*() { return *store_; }
    MemorySecretStore *operator->() { return store_.get(); }

private:
    std::shared_ptr<MemorySecretStore> store_;
};

} // namespace qv::test
