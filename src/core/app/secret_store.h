#pragma once
// Seam in front of the OS credential store. The program's own entries all live
// under one service name; a store answers per entry name. Tests swap in an
// in-memory store through `set_secret_store`.
#include <QString>
#include <memory>

namespace qv {

enum class SecretStatus {
    Ok,           // the call succeeded (read: a value was found)
    NotFound,     // read or delete of an entry that does not exist
    Unavailable,  // no usable credential store answered
    NoAnswer,     // the store did not answer within its time-out (stuck, or waiting on an unlock prompt)
    Failed,       // the store answered with an error
};

struct SecretReply {
    SecretStatus status = SecretStatus::Failed;
    QString value;  // read: the stored text
    QString error;  // set unless Ok / NotFound

    bool ok() const { return status == SecretStatus::Ok; }
};

class ISecretStore {
public:
    virtual ~ISecretStore() = default;
    // Asks the store afresh whether it is usable right now.
    virtual bool available() = 0;
    virtual SecretReply read(const QString &name) = 0;
    virtual SecretReply write(const QString &name, const QString &value) = 0;
    virtual SecretReply remove(const QString &name) = 0;
    // True for a store inside this process that cannot keep a caller waiting;
    // the GUI thread may then ask it directly.
    virtual bool answers_at_once() const { return false; }
};

// The process-wide store; the OS credential store unless replaced.
std::shared_ptr<ISecretStore> secret_store();
// Replaces the store (tests); nullptr restores the OS credential store.
void set_secret_store(std::shared_ptr<ISecretStore> store);

} // namespace qv
