#pragma once
// Named secrets (API keys, refresh tokens) in the OS credential store under the
// service "Quivolt". Secrets never go into the settings store, a log or any
// plaintext file; plaintext copies that earlier versions left in the settings
// store are read and moved into the credential store. Callable from any thread
// once the Qt application object exists.
//
// A credential store can keep a caller waiting for its whole time-out (a
// keyring waiting on an unlock prompt, a stuck daemon), so every call of it
// (read, write, the move of a plaintext copy) goes through one secrets thread,
// in the order asked for, and the GUI thread never waits on it: what was read
// once is kept for the run, anything else is read in the background and
// announced through `secret_events()`. After one time-out the store counts as
// not answering (the user is told once) and nobody waits on it until a
// background read gets an answer again.
#include "core/util/result.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace qv {

inline constexpr const char *SECRET_SERVICE = "Quivolt";

// The secrets earlier versions kept as plaintext settings keys of the same name,
// in the order the start-up move visits them.
const QStringList &managed_secrets();

// The stored value, else a non-empty legacy settings copy (moved into the
// store on the way when it is usable), else `def`. Never throws. On the GUI
// thread, and while the store is not answering, it never waits: a value not
// read yet stands in as absent until its background read arrives. Elsewhere it
// waits for its read on the secrets thread.
QString get_secret(const QString &name, const QString &def = {});

// Whether get_secret's answer for `name` comes from the store (or what it said
// earlier this run) rather than standing in for an answer not read yet.
bool secret_known(const QString &name);

// Start-up: reads the managed secrets and `extra` into memory and moves legacy
// copies, all in the background.
void start_secret_warmup(const QStringList &extra = {});

// Waits up to `wait_ms` for the queued reads and writes to end; false when
// some are still under way (tests).
bool wait_for_secret_tasks(int wait_ms);

// The saves queued from the GUI thread so far and how many of them have
// ended; they end in the order asked, so those after `ended` are still to come.
struct QueuedSecretSaves {
    quint64 queued = 0;
    quint64 ended = 0;
    bool pending() const { return ended < queued; }
};
QueuedSecretSaves queued_secret_saves();
// The failures of the queued saves numbered after `serial`, in order (each is
// also told as a notification when it is known).
QStringList secret_save_failures_after(quint64 serial);

// The message shown once when the store stops answering.
extern const QString STORE_NOT_ANSWERING_TITLE;
extern const QString STORE_NOT_ANSWERING_TEXT;
// The title of the message shown when a save that waited for the store fails.
extern const QString SECRET_NOT_SAVED_TITLE;

class SecretEvents : public QObject {
    Q_OBJECT
signals:
    // A secret read in the background has arrived (emitted from a worker).
    void arrived(const QString &name);
};
SecretEvents &secret_events();

// What became of a save that was not refused.
enum class SecretSaved {
    Stored,  // the store holds it
    Queued,  // asked on the GUI thread: it waits its turn on the secrets thread
             // and the new value stands meanwhile; a failure is told to the
             // user when it is known
};

// Stores `value` under `name`; an empty value deletes the entry (a missing
// entry is no error) together with any legacy settings copy. A failed write or
// delete and a missing store are reported, with a text fit to show the user
// that never contains the value. Off the GUI thread it waits for the store's
// answer; on it, it never waits. While the store is not answering the call
// fails at once. Never throws.
Result<SecretSaved> set_secret(const QString &name, const QString &value);

// Moves a plaintext copy an earlier version kept elsewhere (a settings value,
// the sign-in file) into the store under `name`, behind every store call asked
// for before it; never waits. `drop_copy` runs only once the store has been
// read back holding `value` (on the secrets thread, or before this returns
// with a store that answers at once); until then the copy must stay where it
// is. A value of `name` saved, or waiting to be saved, since the move was
// asked for is never overwritten: the move is then left for a later run.
// `drop_copy` must not wait on the secrets thread.
void move_into_secret_store(const QString &name, const QString &value, std::function<void()> drop_copy);

// Start-up move of legacy plaintext copies; returns how many settings keys were
// removed. Needs the Qt application object (the store is unusable before it).
// Runs on the secrets thread: a worker waits for it, the GUI thread queues it
// and gets 0.
int migrate_to_keyring();

} // namespace qv
