/*
 * Answers credential calls from a mutex-guarded map, and wraps that map in a second store whose
 * calls block until the test lets them through. In the blocking store every operation goes through
 * one gate, which counts the call, waits for an answer or a time-out, and then runs the operation
 * on the inner map. A read can also be parked after it has its reply, which lets a test interleave
 * other work. The scoped helpers install a store globally and withdraw it on destruction.
 */
#include "fakes/memory_secret_store.h"

#include <QCoreApplication>
#include <QThread>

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

// The counter goes up before the availability check, so refused reads count as well. It is atomic
// because it is touched outside the mutex.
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

// An unavailable store returns before `writes` is counted, while a write refused through
// `write_error` is counted.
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
    // With `drop_writes` set, an earlier value under this name stays in place although the reply
    // is Ok, so only reading back shows the loss.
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
    // `erase` returns the number of entries removed, 0 or 1, so deleting a missing name reports
    // NotFound.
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

// A missing name gives a null string; use `contains` to tell it from a stored empty one.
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

SilentSecretStore::SilentSecretStore(int timeout_ms) : timeout_ms_(timeout_ms) {}

SilentSecretStore::~SilentSecretStore() {
    answer();
    release_read();
}

// Calls are counted before the wait, so a test can see one that is still blocked or that ended in
// NoAnswer.
SecretReply SilentSecretStore::when_answering(const std::function<SecretReply()> &call) {
    ++calls;
    const QCoreApplication *app = QCoreApplication::instance();
    if (app && QThread::currentThread() == app->thread()) ++gui_thread_calls;
    {
        QMutexLocker lock(&mutex_);
        if (!answering_) {
            // A negative time-out waits in a loop for `answering_`, so a stray wake-up does not
            // let the call through.
            if (timeout_ms_ < 0) {
                while (!answering_) answered_.wait(&mutex_);
            } else if (!answered_.wait(&mutex_, QDeadlineTimer(timeout_ms_)) || !answering_) {
                SecretReply r;
                r.status = SecretStatus::NoAnswer;
                r.error = QStringLiteral("the password store did not answer");
                return r;
            }
        }
    }
    return call();
}

// The bool travels as a reply status so that this call shares the same gate, time-out included.
bool SilentSecretStore::available() {
    return when_answering([this] {
               SecretReply r;
               r.status = entries.available() ? SecretStatus::Ok : SecretStatus::Unavailable;
               return r;
           })
        .ok();
}

SecretReply SilentSecretStore::read(const QString &name) {
    return when_answering([&] {
        // The reply is taken before the hold, so a held read returns what was stored then. If "a"
        // is read and held, and "b" is written meanwhile, the read still returns "a".
        const SecretReply r = entries.read(name);
        QMutexLocker lock(&mutex_);
        // Only the read that finds Next is held; it moves the state to Held, so other reads pass.
        // Waiting gives up `mutex_`, which lets other calls go on during the hold.
        if (hold_ == Hold::Next) {
            hold_ = Hold::Held;
            hold_changed_.wakeAll();
            while (hold_ == Hold::Held) hold_changed_.wait(&mutex_);
            hold_ = Hold::None;
        }
        return r;
    });
}

SecretReply SilentSecretStore::write(const QString &name, const QString &value) {
    return when_answering([&] { return entries.write(name, value); });
}

SecretReply SilentSecretStore::remove(const QString &name) {
    return when_answering([&] { return entries.remove(name); });
}

void SilentSecretStore::answer() {
    QMutexLocker lock(&mutex_);
    answering_ = true;
    answered_.wakeAll();
}

// Nobody is woken here, and calls already past the gate finish normally.
void SilentSecretStore::stop() {
    QMutexLocker lock(&mutex_);
    answering_ = false;
}

void SilentSecretStore::hold_next_read() {
    QMutexLocker lock(&mutex_);
    hold_ = Hold::Next;
}

bool SilentSecretStore::wait_until_read_held(int timeout_ms) {
    QMutexLocker lock(&mutex_);
    // One deadline covers the whole loop, so wake-ups for other state changes do not extend the
    // time-out.
    QDeadlineTimer deadline(timeout_ms);
    while (hold_ != Hold::Held)
        if (!hold_changed_.wait(&mutex_, deadline)) return hold_ == Hold::Held;
    return true;
}

void SilentSecretStore::release_read() {
    QMutexLocker lock(&mutex_);
    // A held read needs Released to leave its loop and resets the state itself. With no read held,
    // None cancels a pending `hold_next_read`.
    if (hold_ == Hold::Held) hold_ = Hold::Released;
    else hold_ = Hold::None;
    hold_changed_.wakeAll();
}

ScopedSilentSecretStore::ScopedSilentSecretStore(int timeout_ms)
    : store_(std::make_shared<SilentSecretStore>(timeout_ms)) {
    set_secret_store(store_);
}

ScopedSilentSecretStore::~ScopedSilentSecretStore() {
    // Waiting calls are let go before the store is withdrawn; without a time-out they would
    // otherwise stay blocked.
    store_->answer();
    store_->release_read();
    set_secret_store(nullptr);
}

} // namespace qv::test
