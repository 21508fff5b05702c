#pragma once
// Small pieces the download sources share.
#include <QLoggingCategory>
#include <QString>

#include <exception>
#include <string>

namespace qv::acquisition {

// The sources keep song data as UTF-8 std::string.
inline QString q(const std::string &s) { return QString::fromStdString(s); }

// Runs a caller's hook; whatever it throws is logged under `category` and
// never reaches the download.
template <class F>
void run_source_hook(const QLoggingCategory &(*category)(), const char *what, F &&call) {
    try {
        call();
    } catch (const std::exception &e) {
        qCWarning(category, "%s hook failed: %s", what, e.what());
    } catch (...) {
        qCWarning(category, "%s hook failed: unknown error", what);
    }
}

} // namespace qv::acquisition
