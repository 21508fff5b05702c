// libFuzzer entry for packages and component archives: any bytes must be
// refused or unpacked, and nothing may be written outside the target folder.
#include "core/export/package_archive.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const QString zip = fuzz::home_path(QStringLiteral("in.zip"));
    static const QString box = fuzz::home_path(QStringLiteral("box/dest"));
    fuzz::write_file(zip, fuzz::bytes_of(data, size));
    const QString root = QFileInfo(box).absolutePath();
    QDir(root).removeRecursively();
    QDir().mkpath(box);
    if (const auto entries = read_package_entries(zip))
        for (const PackageEntry &e : *entries) fuzz::require(unsafe_entry_name_reason(e.name).isEmpty());
    const Status s = extract_package(zip, box);
    fuzz::require(s.ok() || !s.error().isEmpty());
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(root).relativeFilePath(it.next());
        fuzz::require(rel == QLatin1String("dest") || rel.startsWith(QLatin1String("dest/")));
    }
    return 0;
}
