#include "core/app/secrets.h"

#include "core/app/keychain_secret_store.h"
#include "core/app/secret_store.h"
#include "core/app/task_manager.h"
#include "core/util/service.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMutex>
#include <QSettings>
#include <QThread>
#include <QThreadPool>

#include <future>
#include <map>
#include <set>
#include <vector>

Q_LOGGING_CATEGORY(lcSecrets, "secrets")

namespace qv {

namespace {

Service<ISecretStore> &secret_stores() {
    static auto *s = new Service<ISecretStore>([] {
        return std::make_shared<KeychainSecretStore>(QString::fromLatin1(SECRET_SERVICE));
    });
    return *s;
}

QString legacy_copy(QSettings &settings, const QString &name) {
    const QVariant v = settings.value(name);
    if (!v.isValid() || v.isNull()) return {};
    return v.toString();
}

const char *utf8(const QString &s, QByteArray &holder) {
    holder = s.toUtf8();
    return holder.constData();
}

bool on_gui_thread() {
    const QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

enum class Health { Unknown, Answering, NotAnswering };

// Where the saves of one name stood when a read or a move was asked for: its
// answer stands only if no save was waiting then and none was asked for since.
struct Since {
    quint64 saves = 0;
    bool waiting = false;
};

// What the current store said this run. Belongs to one store: replacing the
// store starts afresh.
struct Memory {
    QMutex mutex;
    const ISecretStore *owner = nullptr;
    std::map<QString, QString> values;  // the store's answers; empty = nothing stored
    std::set<QString> fetching;         // background reads under way
    std::map<QString, int> writing;     // saves asked for and not yet done, by name
    std::map<QString, quint64> saves;   // saves asked for this run, by name
    std::set<std::pair<QString, QString>> moving;  // plaintext moves queued: name, value
    std::map<QString, QString> legacy;  // plaintext copies in the settings, as read; empty = none
    Health health = Health::Unknown;
    bool told = false;

    // Callers hold the mutex.
    void adopt(const ISecretStore *store) {
        if (owner == store) return;
        owner = store;
        values.clear();
        fetching.clear();
        writing.clear();
        saves.clear();
        moving.clear();
        legacy.clear();
        health = Health::Unknown;
        told = false;
    }
    Since since(const QString &name) const {
        const auto s = saves.find(name);
        return {s == saves.end() ? 0 : s->second, writing.count(name) > 0};
    }
    bool saved_since(const QString &name, const Since &from) const {
        return from.waiting || since(name).saves != from.saves;
    }
};

Memory &memory() {
    static auto *m = new Memory;
    return *m;
}

// The plaintext copy earlier versions left in the settings, read once and
// kept: the GUI thread asks for it whenever a key is not set, and only the
// moves and removals below change it.
QString legacy_of(const QString &name) {
    Memory &m = memory();
    {
        QMutexLocker lock(&m.mutex);
        if (auto it = m.legacy.find(name); it != m.legacy.end()) return it->second;
    }
    QSettings settings;
    const QString copy = legacy_copy(settings, name);
    QMutexLocker lock(&m.mutex);
    // A removal meanwhile has already put its answer in.
    return m.legacy.emplace(name, copy).first->second;
}

// Removes the plaintext copy of `name` from the settings, and from what is kept of it.
void remove_legacy_copy(QSettings &settings, const QString &name) {
    settings.remove(name);
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    m.legacy[name] = QString();
}

QString legacy_or(const QString &name, const QString &def) {
    const QString legacy = legacy_of(name);
    return legacy.isEmpty() ? def : legacy;
}

// One background thread that makes every call of the store, in the order they
// were asked for, so calls queue behind a stuck one instead of piling up
// threads and no answer overtakes a later save; never destroyed, so leaving
// the program never waits on the store.
QThreadPool &secret_pool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
}

thread_local bool on_secrets_thread = false;

void queue_on_secrets_thread(std::function<void()> task) {
    secret_pool().start([task = std::move(task)] {
        on_secrets_thread = true;
        try {
            task();
        } catch (...) {
        }
    });
}

// Runs `call` on the secrets thread after everything queued before it and
// waits for it (at once when already there). Not for the GUI thread.
template <class T>
T wait_on_secrets_thread(std::function<T()> call, T on_error) {
    if (on_secrets_thread) return call();
    auto answer = std::make_shared<std::promise<T>>();
    std::future<T> answered = answer->get_future();
    queue_on_secrets_thread([answer, call = std::move(call), on_error] {
        try {
            answer->set_value(call());
        } catch (...) {
            answer->set_value(on_error);
        }
    });
    return answered.get();
}

Since since_now(const ISecretStore &store, const QString &name) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    m.adopt(&store);
    return m.since(name);
}

// Shows a message from any thread, on the GUI thread's next turn.
void tell_later(const QString &title, const QString &text, NotificationLevel level) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [title, text, level] { get_task_manager().notify(title, text, level); }, Qt::QueuedConnection);
}

void tell_not_answering() {
    qCWarning(lcSecrets, "The credential store did not answer; saved keys and the sign-in are unavailable until it does");
    tell_later(STORE_NOT_ANSWERING_TITLE, STORE_NOT_ANSWERING_TEXT, NotificationLevel::Warning);
}

// Every call of the store goes through here, so its health is known.
template <class Call>
SecretReply ask(ISecretStore &store, Call &&call) {
    Memory &m = memory();
    {
        QMutexLocker lock(&m.mutex);
        m.adopt(&store);
    }
    const SecretReply r = call();
    bool tell = false;
    {
        QMutexLocker lock(&m.mutex);
        if (m.owner == &store) {
            if (r.status == SecretStatus::NoAnswer) {
                m.health = Health::NotAnswering;
                tell = !m.told;
                m.told = true;
            } else {
                m.health = Health::Answering;
            }
        }
    }
    if (tell) tell_not_answering();
    return r;
}

// Whether `store` timed out and has not answered since.
bool not_answering(const ISecretStore &store) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    return m.owner == &store && m.health == Health::NotAnswering;
}

// An answer asked for before a save of the same name (waiting or done since)
// does not replace the saved value.
void remember(const ISecretStore &store, const QString &name, const QString &value, const Since &from) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    if (m.owner == &store && !m.saved_since(name, from)) m.values[name] = value;
}

bool usable(const SecretReply &r) { return r.status == SecretStatus::Ok || r.status == SecretStatus::NotFound; }

// Writes a plaintext copy an earlier version left behind into the store and
// reads it back; ok once the store holds it, so the copy may go. A save of
// the same name since `from` wins: the copy is then not written.
Status move_copy(ISecretStore &store, const QString &name, const QString &copy, const Since &from) {
    {
        Memory &m = memory();
        QMutexLocker lock(&m.mutex);
        if (m.owner == &store && m.saved_since(name, from)) return fail(QStringLiteral("a newer value was saved"));
    }
    const SecretReply written = ask(store, [&] { return store.write(name, copy); });
    if (!written.ok()) return fail(written.error);
    const SecretReply check = ask(store, [&] { return store.read(name); });
    if (!check.ok() || check.value != copy)
        return fail(check.error.isEmpty() ? QStringLiteral("value not held after write") : check.error);
    remember(store, name, copy, from);
    return {};
}

// The store's answer (with the move of a legacy copy); may wait for the store.
QString read_through(ISecretStore &store, const QString &name, const QString &def, const Since &from) {
    const SecretReply stored = ask(store, [&] { return store.read(name); });
    if (usable(stored)) remember(store, name, stored.value, from);
    if (stored.ok() && !stored.value.isEmpty()) return stored.value;

    const QString legacy = legacy_of(name);
    if (legacy.isEmpty()) return def;
    if (usable(stored) && move_copy(store, name, legacy, from)) {
        QSettings settings;
        remove_legacy_copy(settings, name);
    }
    return legacy;
}

// Reads `name` on the secrets thread; while the store is not answering only
// one read at a time goes out to see whether it answers again.
void fetch_in_background(const std::shared_ptr<ISecretStore> &store, const QString &name) {
    Memory &m = memory();
    bool probe = false;
    Since from;
    {
        QMutexLocker lock(&m.mutex);
        m.adopt(store.get());
        probe = m.health == Health::NotAnswering;
        if (probe ? !m.fetching.empty() : m.fetching.count(name) > 0) return;
        m.fetching.insert(name);
        from = m.since(name);
    }
    queue_on_secrets_thread([store, name, probe, from] {
        // A read queued before the store timed out does not wait on it again:
        // only one queued since goes out to see whether it answers.
        try {
            if (probe || !not_answering(*store)) (void)read_through(*store, name, {}, from);
        } catch (...) {
        }
        Memory &m = memory();
        {
            QMutexLocker lock(&m.mutex);
            if (m.owner != store.get()) return;
            m.fetching.erase(name);
            if (!m.values.count(name)) return;
        }
        emit secret_events().arrived(name);
    });
}

} // namespace

const QString STORE_NOT_ANSWERING_TITLE = QStringLiteral("Password store not answering");
const QString STORE_NOT_ANSWERING_TEXT = QStringLiteral(
    "Your system's password store is not answering, so your saved keys and your Quivolt sign-in can't be used "
    "until it does. If it is asking to be unlocked, unlock it.");

const QString SECRET_NOT_SAVED_TITLE = QStringLiteral("Not saved in the password store");

SecretEvents &secret_events() {
    static auto *events = new SecretEvents;
    return *events;
}

std::shared_ptr<ISecretStore> secret_store() { return secret_stores().get(); }

void set_secret_store(std::shared_ptr<ISecretStore> store) { secret_stores().replace(std::move(store)); }

const QStringList &managed_secrets() {
    static const QStringList names = {
        QStringLiteral("elevenlabs_key"), QStringLiteral("openrouter_key"),
        QStringLiteral("genius_key"),     QStringLiteral("nanogpt_key"),
        QStringLiteral("custom_key"),     QStringLiteral("gdrive_refresh_token"),
    };
    return names;
}

QString get_secret(const QString &name, const QString &def) {
    try {
        const std::shared_ptr<ISecretStore> store = secret_store();
        if (store->answers_at_once()) return read_through(*store, name, def, since_now(*store, name));
        Memory &m = memory();
        bool may_wait = false;
        Since from;
        {
            QMutexLocker lock(&m.mutex);
            m.adopt(store.get());
            if (auto it = m.values.find(name); it != m.values.end()) {
                if (!it->second.isEmpty()) return it->second;
                lock.unlock();
                return legacy_or(name, def);
            }
            may_wait = !on_gui_thread() && m.health != Health::NotAnswering;
            from = m.since(name);
        }
        if (may_wait)
            return wait_on_secrets_thread<QString>(
                [store, name, def, from] {
                    // A read queued before the store timed out does not wait on it again.
                    return not_answering(*store) ? legacy_or(name, def) : read_through(*store, name, def, from);
                },
                def);
        fetch_in_background(store, name);
        return legacy_or(name, def);
    } catch (...) {
        return def;
    }
}

bool secret_known(const QString &name) {
    const std::shared_ptr<ISecretStore> store = secret_store();
    if (store->answers_at_once()) return true;
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    m.adopt(store.get());
    return m.values.count(name) > 0;
}

void start_secret_warmup(const QStringList &extra) {
    const std::shared_ptr<ISecretStore> store = secret_store();
    QStringList names = managed_secrets();
    for (const QString &name : extra)
        if (!names.contains(name)) names << name;
    const Since first_from = since_now(*store, names.first());
    queue_on_secrets_thread([store, names, first_from] {
        try {
            // The first answer tells whether the store answers at all.
            const SecretReply first = ask(*store, [&] { return store->read(names.first()); });
            if (first.status == SecretStatus::NoAnswer) return;
            if (usable(first)) remember(*store, names.first(), first.value, first_from);
            const int moved = migrate_to_keyring();
            if (moved > 0) qCInfo(lcSecrets, "Moved %d stored secret(s) into the credential store", moved);
            Memory &m = memory();
            for (const QString &name : names) {
                (void)read_through(*store, name, {}, since_now(*store, name));
                {
                    QMutexLocker lock(&m.mutex);
                    // No use asking on after a time-out.
                    if (m.owner != store.get() || m.health != Health::Answering) return;
                }
                emit secret_events().arrived(name);
            }
        } catch (...) {
        }
    });
}

namespace {

// A stored name as the settings show it, for what the user reads.
QString secret_label(const QString &name) {
    static const std::pair<const char *, const char *> labels[] = {
        {"elevenlabs_key", "your ElevenLabs key"},
        {"openrouter_key", "your OpenRouter key"},
        {"genius_key", "your Genius key"},
        {"nanogpt_key", "your NanoGPT key"},
        {"custom_key", "your custom AI service key"},
        {"gdrive_refresh_token", "your Google Drive sign-in"},
        {"refresh_token", "your Quivolt sign-in"},
    };
    for (const auto &[stored, label] : labels)
        if (name == QLatin1String(stored)) return QString::fromLatin1(label);
    static const QLatin1String account_password("kv_password:");
    if (name.startsWith(account_password))
        return QStringLiteral("the password of the account \"%1\"").arg(name.mid(account_password.size()));
    return QStringLiteral("a saved key");
}

QString not_answering_text(const QString &name, const QString &value) {
    return QStringLiteral("Your system's password store is not answering, so %1 was not %2.")
        .arg(secret_label(name), value.isEmpty() ? QStringLiteral("removed") : QStringLiteral("saved"));
}

Status could_not_save(const QString &name) {
    return fail(QStringLiteral("Could not save %1 in the password store.").arg(secret_label(name)));
}

// A change refused because the store is not answering.
Status refused_not_answering(const QString &name, const QString &value) {
    QByteArray n;
    qCWarning(lcSecrets, "Credential store not answering; secret %s not changed", utf8(name, n));
    return fail(not_answering_text(name, value));
}

// Writes (an empty value: deletes) and waits for the store's answer.
Status write_now(ISecretStore &store, const QString &name, const QString &value) {
    QByteArray n, e;
    if (value.isEmpty()) {
        const SecretReply removed = ask(store, [&] { return store.remove(name); });
        QSettings settings;
        remove_legacy_copy(settings, name);
        if (usable(removed)) return {};
        qCWarning(lcSecrets, "Could not delete secret %s: %s", utf8(name, n), utf8(removed.error, e));
        return fail(QStringLiteral("Could not remove %1 from the password store: %2").arg(secret_label(name), removed.error));
    }
    const SecretReply r = ask(store, [&] { return store.write(name, value); });
    if (r.ok()) return {};
    if (r.status == SecretStatus::NoAnswer) {
        qCWarning(lcSecrets, "Credential store did not answer; secret %s not stored", utf8(name, n));
        return fail(not_answering_text(name, value));
    }
    if (r.status == SecretStatus::Unavailable) {
        qCWarning(lcSecrets, "No credential store available; secret %s not stored (%s)", utf8(name, n), utf8(r.error, e));
        return fail(QStringLiteral("No password store is available, so %1 was not saved.").arg(secret_label(name)));
    }
    qCWarning(lcSecrets, "Could not store secret %s: %s", utf8(name, n), utf8(r.error, e));
    return fail(QStringLiteral("Could not save %1 in the password store: %2").arg(secret_label(name), r.error));
}

// A save's value stands from when it is asked for until it is done; a failed
// one leaves the value to be read from the store again.
void begin_save(const ISecretStore &store, const QString &name, const QString &value) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    m.adopt(&store);
    ++m.writing[name];
    ++m.saves[name];
    m.values[name] = value;
}

// The saves queued from the GUI thread, numbered as asked; they end in that
// order on the one secrets thread. Failures are kept with their number so
// the close path can tell those it waited for.
struct QueuedSaves {
    QMutex mutex;
    quint64 queued = 0;
    quint64 ended = 0;
    std::vector<std::pair<quint64, QString>> failures;
};

QueuedSaves &queued_saves() {
    static auto *q = new QueuedSaves;
    return *q;
}

Status end_save(const ISecretStore &store, const QString &name, const QString &value, Status written) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    if (m.owner != &store) return written;
    if (--m.writing[name] <= 0) {
        m.writing.erase(name);
        if (written) m.values[name] = value;
        else m.values.erase(name);
    }
    return written;
}

// A save's turn on the secrets thread. A store that timed out meanwhile is not
// waited on again.
Status save_in_turn(ISecretStore &store, const QString &name, const QString &value) {
    Status written = could_not_save(name);
    try {
        written = not_answering(store) ? refused_not_answering(name, value) : write_now(store, name, value);
    } catch (...) {
    }
    return end_save(store, name, value, std::move(written));
}

} // namespace

bool wait_for_secret_tasks(int wait_ms) { return secret_pool().waitForDone(wait_ms); }

QueuedSecretSaves queued_secret_saves() {
    QueuedSaves &q = queued_saves();
    QMutexLocker lock(&q.mutex);
    return {q.queued, q.ended};
}

QStringList secret_save_failures_after(quint64 serial) {
    QueuedSaves &q = queued_saves();
    QMutexLocker lock(&q.mutex);
    QStringList out;
    for (const auto &[n, text] : q.failures)
        if (n > serial) out << text;
    return out;
}

Result<SecretSaved> set_secret(const QString &name, const QString &value) {
    try {
        const std::shared_ptr<ISecretStore> store = secret_store();
        if (store->answers_at_once()) {
            begin_save(*store, name, value);
            if (const Status s = end_save(*store, name, value, write_now(*store, name, value)); !s) return s.failure();
            return SecretSaved::Stored;
        }
        {
            Memory &m = memory();
            QMutexLocker lock(&m.mutex);
            m.adopt(store.get());
            if (m.health == Health::NotAnswering) {
                lock.unlock();
                return refused_not_answering(name, value).failure();
            }
        }
        begin_save(*store, name, value);
        if (on_gui_thread()) {
            // The window never waits: the save takes its turn on the secrets
            // thread and a failure is told when it is known.
            QueuedSaves &q = queued_saves();
            quint64 serial = 0;
            {
                QMutexLocker lock(&q.mutex);
                serial = ++q.queued;
            }
            queue_on_secrets_thread([store, name, value, serial] {
                Status s = could_not_save(name);
                try {
                    s = save_in_turn(*store, name, value);
                } catch (...) {
                }
                QueuedSaves &q = queued_saves();
                {
                    QMutexLocker lock(&q.mutex);
                    if (!s) q.failures.emplace_back(serial, s.error());
                    q.ended = std::max(q.ended, serial);
                }
                if (!s) tell_later(SECRET_NOT_SAVED_TITLE, s.error(), NotificationLevel::Error);
            });
            return SecretSaved::Queued;
        }
        const Status s = wait_on_secrets_thread<Status>([store, name, value] { return save_in_turn(*store, name, value); },
                                                        could_not_save(name));
        if (!s) return s.failure();
        return SecretSaved::Stored;
    } catch (...) {
        return could_not_save(name).failure();
    }
}

void move_into_secret_store(const QString &name, const QString &value, std::function<void()> drop_copy) {
    if (name.isEmpty() || value.isEmpty()) return;
    try {
        const std::shared_ptr<ISecretStore> store = secret_store();
        Memory &m = memory();
        Since from;
        {
            QMutexLocker lock(&m.mutex);
            m.adopt(store.get());
            // Asked again while one is queued (each time the copy is read): that one will do.
            if (!m.moving.emplace(name, value).second) return;
            from = m.since(name);
        }
        auto move = [store, name, value, drop_copy = std::move(drop_copy), from] {
            Status moved = fail(QStringLiteral("the password store is not answering"));
            try {
                if (!not_answering(*store)) moved = move_copy(*store, name, value, from);
            } catch (...) {
            }
            {
                Memory &m = memory();
                QMutexLocker lock(&m.mutex);
                if (m.owner == store.get()) m.moving.erase({name, value});
            }
            if (moved) {
                drop_copy();
            } else {
                QByteArray n, e;
                qCWarning(lcSecrets, "Plaintext copy of %s kept: not moved into the credential store (%s)",
                          utf8(name, n), utf8(moved.error(), e));
            }
        };
        if (store->answers_at_once() || on_secrets_thread) move();
        else queue_on_secrets_thread(std::move(move));
    } catch (...) {
    }
}

int migrate_to_keyring() {
    int moved = 0;
    try {
        auto store = secret_store();
        if (!store->answers_at_once() && !on_secrets_thread) {
            if (on_gui_thread()) {
                queue_on_secrets_thread([] { (void)migrate_to_keyring(); });
                return 0;
            }
            return wait_on_secrets_thread<int>([] { return migrate_to_keyring(); }, 0);
        }
        if (!store->available()) return 0;
        QSettings settings;
        for (const QString &name : managed_secrets()) {
            if (!settings.contains(name)) continue;
            const QString copy = legacy_copy(settings, name);
            bool held = copy.isEmpty();
            QString error;
            if (!copy.isEmpty()) {
                const Since from = since_now(*store, name);
                const SecretReply existing = ask(*store, [&] { return store->read(name); });
                if (existing.ok() && !existing.value.isEmpty()) {
                    held = true;  // the store's value wins
                    remember(*store, name, existing.value, from);
                } else if (usable(existing)) {
                    const Status copied = move_copy(*store, name, copy, from);
                    held = copied.ok();
                    if (!held) error = copied.error();
                } else {
                    error = existing.error;
                }
            }
            if (held) {
                remove_legacy_copy(settings, name);
                ++moved;
            } else {
                QByteArray n, e;
                qCWarning(lcSecrets, "Could not move secret %s into the credential store: %s",
                          utf8(name, n), utf8(error, e));
            }
        }
        settings.sync();
        if (moved > 0)
            qCInfo(lcSecrets, "Moved %d secret(s) from plaintext settings into the credential store",
                   moved);
    } catch (...) {
    }
    return moved;
}

} // namespace qv
