#pragma once
// In-memory credential store for tests, with switches for the failures a real
// store shows: no store at all, a write or delete refused with an error, and a
// write that reports success but does not keep the value.
#include "core/app/secret_store.h"

#include <QMutex>
#include <QWaitCondition>
#include <atomic>
#include <functional>
#include <map>

namespace qv::test {

class MemorySecretStore final : public ISecretStore {
public:
    bool available() override;
    SecretReply read(const QString &name) override;
    SecretReply write(const QString &name, const QString &value) override;
    SecretReply remove(const QString &name) override;
    bool answers_at_once() const override { return true; }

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

// A credential store that does not answer, as a keyring waiting on an unlock
// prompt or a stopped daemon: each call waits until `answer()` or, with a
// time-out, reports NoAnswer when it passes, as the OS store does. Once
// answering it answers from `entries` until `stop()`. A read can be held
// after it has taken its answer (an answer on its way back), to force what
// happens meanwhile.
class SilentSecretStore final : public ISecretStore {
public:
    explicit SilentSecretStore(int timeout_ms = -1);  // -1: waits until answer()
    ~SilentSecretStore() override;

    bool available() override;
    SecretReply read(const QString &name) override;
    SecretReply write(const QString &name, const QString &value) override;
    SecretReply remove(const QString &name) override;

    void answer();  // from now on every call, and those waiting, get an answer
    void stop();    // from now on calls wait again, as before answer()

    // The next read takes its answer, then waits for release_read().
    void hold_next_read();
    bool wait_until_read_held(int timeout_ms);
    void release_read();

    MemorySecretStore entries;
    std::atomic<int> calls{0};
    std::atomic<int> gui_thread_calls{0};  // calls the GUI thread made: each would freeze the window

private:
    SecretReply when_answering(const std::function<SecretReply()> &call);

    int timeout_ms_;
    QMutex mutex_;
    QWaitCondition answered_;
    bool answering_ = false;
    enum class Hold { None, Next, Held, Released } hold_ = Hold::None;
    QWaitCondition hold_changed_;
};

// Installs a fresh silent store for the lifetime of the object; lets waiting
// calls go at the end.
class ScopedSilentSecretStore {
public:
    explicit ScopedSilentSecretStore(int timeout_ms = -1);
    ~ScopedSilentSecretStore();
    SilentSecretStore &operator*() { return *store_; }
    SilentSecretStore *operator->() { return store_.get(); }

private:
    std::shared_ptr<SilentSecretStore> store_;
};

} // namespace qv::test
