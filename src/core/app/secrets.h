#pragma once
// Named secrets (API keys, refresh tokens) in the OS credential store under the
// service "Quivolt". Secrets never go into the settings store, a log or any
// plaintext file; plaintext copies that earlier versions left in the settings
// store are read and moved into the credential store. Callable from any thread
// once the Qt application object exists.
#include "core/util/result.h"

#include <QString>
#include <QStringList>

namespace qv {

inline constexpr const char *SECRET_SERVICE = "Quivolt";

// The secrets earlier versions kept as plaintext settings keys of the same name,
// in the order the start-up move visits them.
const QStringList &managed_secrets();

// The stored value, else a non-empty legacy settings copy (moved into the
// store on the way when it is usable), else `def`. Never throws.
QString get_secret(const QString &name, const QString &def = {});

// Stores `value` under `name`; an empty value deletes the entry (a missing
// entry is no error) together with any legacy settings copy. A failed write or
// delete and a missing store are reported, with a text fit to show the user
// that never contains the value. Never throws.
Status set_secret(const QString &name, const QString &value);

// Start-up move of legacy plaintext copies; returns how many settings keys were
// removed. Needs the Qt application object (the store is unusable before it).
int migrate_to_keyring();

} // namespace qv
