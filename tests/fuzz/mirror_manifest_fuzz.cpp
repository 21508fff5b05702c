// libFuzzer entry for restore manifests: the first byte chooses between the
// compressed bytes as fetched and a document compressed here (to reach the
// JSON reader). No entry may map outside this machine's roots.
#include "core/cloud/mirror_restore.h"
#include "core/util/gzip.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    static const QString project = fuzz::home_path(QStringLiteral("root/project/x"));
    static const QString downloads = fuzz::home_path(QStringLiteral("root/downloads/x"));
    const QByteArray rest = fuzz::bytes_of(data + 1, size - 1);
    const auto m = cloud::parse_manifest_gzip(data[0] & 1 ? gzip_compress(rest) : rest, 1 << 20);
    if (!m) {
        fuzz::require(!m.error().isEmpty());
        return 0;
    }
    const QString p_root = QFileInfo(project).absolutePath(), d_root = QFileInfo(downloads).absolutePath();
    for (const auto &e : m->entries) {
        const auto dest = cloud::dest_for(e.p, p_root, d_root);
        if (!dest || *dest == cloud::tracks_db_path()) continue;
        const QString clean = QDir::cleanPath(*dest);
        fuzz::require(clean.startsWith(p_root + "/") || clean.startsWith(d_root + "/"));
    }
    (void)cloud::root_pairs(*m, p_root, d_root);
    return 0;
}
