#pragma once
// Removal of secrets and personal paths from text that leaves the machine
// (support bundles, crash reports): secret-looking settings, tokens inside free
// text (key=value pairs to the end of their parameter or closing quote, the
// password of a URL's user part, "Bearer …", well-known token shapes, long
// random strings) and the home folder in paths.
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <QVariant>

namespace qv {

inline constexpr const char *REDACTED = "<redacted>";

// The ten words whose presence in a settings key marks its value as secret.
const QStringList &secret_markers();

// The settings rule: the key holds a marker, or the value is text longer than
// 48 characters with no space, "/" or "\".
bool looks_secret(const QString &key, const QVariant &value);

// Free text with tokens replaced by "<redacted>" and the home folder by "~".
QString redact_text(const QString &text);

// Every string value (not key) of a JSON value passed through redact_text.
ojson redact_json(const ojson &value);

} // namespace qv
