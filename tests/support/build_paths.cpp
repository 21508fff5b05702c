/*
 * Appends `rel` to a compiled-in folder as it stands, adding no separator between them.
 */
#include "support/build_paths.h"

namespace qv::test {

QString source_path(const char *rel) {
    return QStringLiteral(QUIVOLT_SOURCE_DIR) + QString::fromUtf8(rel);
}

QString binary_path(const char *rel) {
    return QStringLiteral(QUIVOLT_TEST_BINARY_DIR) + QString::fromUtf8(rel);
}

} // namespace qv::test
