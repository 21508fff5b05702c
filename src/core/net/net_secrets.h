#pragma once
// The account and AI clients reach the credential store only through these two
// calls, so the store behind them can change in one place.
#include <QString>

namespace qv {

QString net_get_secret(const QString &name);
void net_set_secret(const QString &name, const QString &value);

} // namespace qv
