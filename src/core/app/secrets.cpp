#include "core/app/secrets.h"

#include "core/app/keychain_secret_store.h"
#include "core/app/secret_store.h"
#include "core/util/service.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QSettings>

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

} // namespace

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
        auto store = secret_store();
        const SecretReply stored = store->read(name);
        if (stored.ok() && !stored.value.isEmpty()) return stored.value;
        const bool usable = stored.status == SecretStatus::Ok || stored.status == SecretStatus::NotFound;

        QSettings settings;
        const QString legacy = legacy_copy(settings, name);
        if (legacy.isEmpty()) return def;
        if (usable) {
            // Move the copy; the plaintext goes only once the store holds the value.
            if (store->write(name, legacy).ok()) {
                const SecretReply check = store->read(name);
                if (check.ok() && check.value == legacy) settings.remove(name);
            }
        }
        return legacy;
    } catch (...) {
        return def;
    }
}

Status set_secret(const QString &name, const QString &value) {
    try {
        auto store = secret_store();
        QByteArray n, e;
        if (value.isEmpty()) {
            const SecretReply removed = store->remove(name);
            QSettings settings;
            if (settings.contains(name)) settings.remove(name);
            if (removed.ok() || removed.status == SecretStatus::NotFound) return {};
            qCWarning(lcSecrets, "Could not delete secret %s: %s", utf8(name, n), utf8(removed.error, e));
            return fail(QStringLiteral("Could not remove \"%1\" from the credential store: %2")
                            .arg(name, removed.error));
        }
        const SecretReply r = store->write(name, value);
        if (r.ok()) return {};
        if (r.status == SecretStatus::Unavailable) {
            qCWarning(lcSecrets, "No credential store available; secret %s not stored (%s)",
                      utf8(name, n), utf8(r.error, e));
            return fail(QStringLiteral("No credential store is available; \"%1\" was not saved.").arg(name));
        }
        qCWarning(lcSecrets, "Could not store secret %s: %s", utf8(name, n), utf8(r.error, e));
        return fail(QStringLiteral("Could not save \"%1\" in the credential store: %2").arg(name, r.error));
    } catch (...) {
        return fail(QStringLiteral("Could not save \"%1\" in the credential store.").arg(name));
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
            bool held = false;
            QString error;
            if (!copy.isEmpty()) {
                const SecretReply existing = store->read(name);
                if (existing.ok() && !existing.value.isEmpty()) {
                    held = true;  // the store's value wins
                } else if (existing.status == SecretStatus::Ok ||
                           existing.status == SecretStatus::NotFound) {
                    const SecretReply w = store->write(name, copy);
                    if (w.ok()) {
                        const SecretReply check = store->read(name);
                        held = check.ok() && !check.value.isEmpty();
                        if (!held) error = check.error.isEmpty() ? QStringLiteral("value not held after write")
                                                                 : check.error;
                    } else {
                        error = w.error;
                    }
                } else {
                    error = existing.error;
                }
            }
            if (copy.isEmpty() || held) {
                settings.remove(name);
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
