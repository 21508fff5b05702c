#pragma once
// Comparison with a reviewed copy under tests/core/export/golden/. Set
// QUIVOLT_UPDATE_GOLDEN=1 to rewrite the copy after an intended change.
#include "support/temp_env.h"
#include "support/build_paths.h"

#include <QFile>
#include <QString>
#include <gtest/gtest.h>

namespace qv::test {

inline QString golden_path(const QString &name) {
    return qv::test::source_path("/tests/core/export/golden/") + name;
}

inline void expect_matches_golden(const QString &name, const QByteArray &actual) {
    const QString file = golden_path(name);
    if (qEnvironmentVariableIsSet("QUIVOLT_UPDATE_GOLDEN")) {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(actual);
    }
    EXPECT_EQ(actual.toStdString(), read_all(file).toStdString()) << "golden " << name.toStdString();
}

} // namespace qv::test
