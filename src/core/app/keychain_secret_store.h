#pragma once
// The OS credential store through QtKeychain (Secret Service, Keychain,
// Credential Manager). QtKeychain jobs are asynchronous and queue through one
// executor object that must stay on a single thread with a running event loop,
// so every job runs on one private thread and callers wait for the answer with
// a timeout. Callable from any thread once the Qt application object exists;
// before that, and after it is gone, the store reports itself unavailable.
#include "core/app/secret_store.h"

namespace qv {

class KeychainSecretStore final : public ISecretStore {
public:
    explicit KeychainSecretStore(QString service = QStringLiteral("Quivolt"),
                                 int timeout_ms = 20000);

    bool available() override;
    SecretReply read(const QString &name) override;
    SecretReply write(const QString &name, const QString &value) override;
    SecretReply remove(const QString &name) override;

private:
    enum class Op { Read, Write, Remove };
    SecretReply run(Op op, const QString &name, const QString &value);

    QString service_;
    int timeout_ms_;
};

} // namespace qv
