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

#include <map>
#include <set>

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

// What the current store said this run. Belongs to one store: replacing the
// store starts afresh.
struct Memory {
    QMutex mutex;
    const ISecretStore *owner = nullptr;
    std::map<QString, QString> values;  // the store's answers; empty = nothing stored
    std::set<QString> fetching;         // background reads under way
    std::map<QString, int> writing;     // queued writes not yet done, by name
    std::map<QString, QString> legacy;  // plaintext copies in the settings, as read; empty = none
    Health health = Health::Unknown;
    int in_flight = 0;
    bool told = false;

    // Callers hold the mutex.
    void adopt(const ISecretStore *store) {
        if (owner == store) return;
        owner = store;
        values.clear();
        fetching.clear();
        writing.clear();
        legacy.clear();
        health = Health::Unknown;
        in_flight = 0;
        told = false;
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

// One background thread, so reads queue behind a stuck one instead of piling
// up threads; never destroyed, so leaving the program never waits on the store.
QThreadPool &secret_pool() {
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        return p;
    }();
    return *pool;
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
        ++m.in_flight;
    }
    const SecretReply r = call();
    bool tell = false;
    {
        QMutexLocker lock(&m.mutex);
        if (m.owner == &store) {
            --m.in_flight;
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

// A queued write's value stands until the write is done: an answer read
// meanwhile (perhaps asked before the write) does not replace it.
void remember(const ISecretStore &store, const QString &name, const QString &value) {
    Memory &m = memory();
    QMutexLocker lock(&m.mutex);
    if (m.owner == &store && !m.writing.count(name)) m.values[name] = value;
}

bool usable(const SecretReply &r) { return r.status == SecretStatus::Ok || r.status == SecretStatus::NotFound; }

// Moves a plaintext copy earlier versions left in the settings store into a
// store that answered it holds no value; the plaintext goes only once the
// store is seen to hold the copy.
Status move_legacy_copy(ISecretStore &store, QSettings &settings, const QString &name, const QString &copy) {
    const SecretReply written = ask(store, [&] { return store.write(name, copy); });
    if (!written.ok()) return fail(written.error);
    const SecretReply check = ask(store, [&] { return store.read(name); });
    if (!check.ok() || check.value != copy)
        return fail(check.error.isEmpty() ? QStringLiteral("value not held after write") : check.error);
    remove_legacy_copy(settings, name);
    remember(store, name, copy);
    return {};
}

// The store's answer (with the move of a legacy copy); may wait for the store.
QString read_through(ISecretStore &store, const QString &name, const QString &def) {
    const SecretReply stored = ask(store, [&] { return store.read(name); });
    if (usable(stored)) remember(store, name, stored.value);
    if (stored.ok() && !stored.value.isEmpty()) return stored.value;

    const QString legacy = legacy_of(name);
    if (legacy.isEmpty()) return def;
    if (usable(stored)) {
        QSettings settings;
        (void)move_legacy_copy(store, settings, name, legacy);
    }
    return legacy;
}

// Reads `name` on the secrets thread; while the store is not answering only
// one read at a time goes out to see whether it answers again.
void fetch_in_background(const std::shared_ptr<ISecretStore> &store, const QString &name) {
    Memory &m = memory();
    bool probe = false;
    {
        QMutexLocker lock(&m.mutex);
        m.adopt(store.get());
        probe = m.health == Health::NotAnswering;
        if (probe ? !m.fetching.empty() : m.fetching.count(name) > 0) return;
        m.fetching.insert(name);
    }
    secret_pool().start([store, name, probe] {
        // A read queued before the store timed out does not wait on it again:
        // only one queued since goes out to see whether it answers.
        try {
            if (probe || !not_answering(*store)) (void)read_through(*store, name, {});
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
        if (store->answers_at_once()) return read_through(*store, name, def);
        Memory &m = memory();
        bool may_wait = false;
        {
            QMutexLocker lock(&m.mutex);
            m.adopt(store.get());
            if (auto it = m.values.find(name); it != m.values.end()) {
                if (!it->second.isEmpty()) return it->second;
                lock.unlock();
                return legacy_or(name, def);
            }
            may_wait = !on_gui_thread() && m.health != Health::NotAnswering;
        }
        if (may_wait) return read_through(*store, name, def);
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
    secret_pool().start([store, names] {
        try {
            // The first answer tells whether the store answers at all.
            const SecretReply first = ask(*store, [&] { return store->read(names.first()); });
            if (first.status == SecretStatus::NoAnswer) return;
            if (usable(first)) remember(*store, names.first(), first.value);
            const int moved = migrate_to_keyring();
            if (moved > 0) qCInfo(lcSecrets, "Moved %d stored secret(s) into the credential store", moved);
            Memory &m = memory();
            for (const QString &name : names) {
                (void)read_through(*store, name, {});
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
        if (usable(removed)) {
            remember(store, name, {});
            return {};
        }
        qCWarning(lcSecrets, "Could not delete secret %s: %s", utf8(name, n), utf8(removed.error, e));
        return fail(QStringLiteral("Could not remove %1 from the password store: %2").arg(secret_label(name), removed.error));
    }
    const SecretReply r = ask(store, [&] { return store.write(name, value); });
    if (r.ok()) {
        remember(store, name, value);
        return {};
    }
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

// Queues the write behind the store's other calls on the secrets thread. The
// new value stands meanwhile; a failed write is reported when it is known and
// leaves the value to be read from the store again.
void write_in_background(const std::shared_ptr<ISecretStore> &store, const QString &name, const QString &value) {
    Memory &m = memory();
    {
        QMutexLocker lock(&m.mutex);
        m.adopt(store.get());
        ++m.writing[name];
        m.values[name] = value;
    }
    secret_pool().start([store, name, value] {
        Status written = could_not_save(name);
        try {
            // A store that timed out meanwhile is not waited on again.
            written = not_answering(*store) ? refused_not_answering(name, value) : write_now(*store, name, value);
        } catch (...) {
        }
        Memory &m = memory();
        {
            QMutexLocker lock(&m.mutex);
            if (m.owner != store.get()) return;
            if (--m.writing[name] <= 0) m.writing.erase(name);
            if (!written && !m.writing.count(name)) m.values.erase(name);
        }
        if (!written) tell_later(SECRET_NOT_SAVED_TITLE, written.error(), NotificationLevel::Error);
    });
}

} // namespace

bool wait_for_secret_tasks(int wait_ms) { return secret_pool().waitForDone(wait_ms); }

Status set_secret(const QString &name, const QString &value) {
    try {
        const std::shared_ptr<ISecretStore> store = secret_store();
        if (!store->answers_at_once() && on_gui_thread()) {
            // The window waits only on a store that has just answered and has
            // nothing else under way; before its first answer, while it is
            // busy or behind a queued write of the same name, the write waits
            // its turn on the secrets thread.
            Memory &m = memory();
            QMutexLocker lock(&m.mutex);
            m.adopt(store.get());
            if (m.health == Health::NotAnswering) {
                lock.unlock();
                return refused_not_answering(name, value);
            }
            if (m.health == Health::Unknown || m.in_flight > 0 || m.writing.count(name)) {
                lock.unlock();
                write_in_background(store, name, value);
                return {};
            }
        }
        return write_now(*store, name, value);
    } catch (...) {
        return could_not_save(name);
    }
}

int migrate_to_keyring() {
    int moved = 0;
    try {
        auto store = secret_store();
        if (!store->available()) return 0;
        QSettings settings;
        for (const QString &name : managed_secrets()) {
            if (!settings.contains(name)) continue;
            const QString copy = legacy_copy(settings, name);
            bool held = copy.isEmpty();
            QString error;
            if (!copy.isEmpty()) {
                const SecretReply existing = ask(*store, [&] { return store->read(name); });
                if (existing.ok() && !existing.value.isEmpty()) {
                    held = true;  // the store's value wins
                    remember(*store, name, existing.value);
                } else if (usable(existing)) {
                    const Status copied = move_legacy_copy(*store, settings, name, copy);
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
