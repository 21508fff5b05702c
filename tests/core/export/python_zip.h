#pragma once
// Reads a ZIP archive with Python's zipfile module, a reader that shares no
// code with the archive writer under test. Tests skip when python3 is absent.
#include "core/util/json.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <optional>

namespace qv::test {

inline QString python3_program() { return QStandardPaths::findExecutable(QStringLiteral("python3")); }

// {"bad": first damaged entry or null, "entries": [{"name", "method", "size",
// "flags", "local_sizes" (the local header carries the real sizes),
// "symlink"}], "first_text": the first entry decoded as ASCII, or null when
// it is not ASCII}. Nothing when python3 fails to read the archive.
inline std::optional<ojson> python_zip_listing(const QString &archive, QString *error = nullptr) {
    static const char *script = R"PY(
import json, struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
entries = []
with open(sys.argv[1], 'rb') as f:
    for i in z.infolist():
        f.seek(i.header_offset)
        sig, ver, flags, meth, tm, dt, crc, csize, usize, nlen, elen = struct.unpack('<IHHHHHIIIHH', f.read(30))
        local = (csize, usize) == (i.compress_size, i.file_size) or (csize, usize) == (0xFFFFFFFF, 0xFFFFFFFF)
        entries.append({'name': i.filename, 'method': i.compress_type, 'size': i.file_size,
                        'flags': i.flag_bits, 'local_sizes': local and crc == i.CRC,
                        'symlink': (i.external_attr >> 16) & 0o170000 == 0o120000})
first = None
if entries:
    try:
        first = z.read(entries[0]['name']).decode('ascii')
    except UnicodeDecodeError:
        first = None
print(json.dumps({'bad': bad, 'entries': entries, 'first_text': first}))
)PY";
    QProcess p;
    p.start(python3_program(), {QStringLiteral("-c"), QString::fromLatin1(script), archive});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (error) *error = QString::fromUtf8(p.readAllStandardError());
        return std::nullopt;
    }
    return parse_json(p.readAllStandardOutput(), error);
}

inline QStringList entry_names(const ojson &listing) {
    QStringList names;
    for (const auto &e : listing.at("entries")) names << json_str(e, "name");
    return names;
}

} // namespace qv::test

#define QV_REQUIRE_PYTHON3()                                                               \
    do {                                                                                   \
        if (::qv::test::python3_program().isEmpty())                                       \
            GTEST_SKIP() << "python3 is not installed: the independent ZIP reader is missing"; \
    } while (0)
