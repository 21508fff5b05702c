#include "support/multipart_parse.h"

#include <QList>

namespace qv::test {

ParsedMultipart parse_multipart(const QByteArray &content_type, const QByteArray &body) {
    ParsedMultipart out;
    const int at = content_type.indexOf("boundary=");
    if (!content_type.startsWith("multipart/form-data") || at < 0) return out;
    QByteArray boundary = content_type.mid(at + 9).trimmed();
    if (boundary.startsWith('"')) boundary = boundary.mid(1, boundary.size() - 2);
    const QByteArray delim = "--" + boundary;
    qsizetype pos = body.indexOf(delim);
    if (pos != 0) return out;
    while (true) {
        pos += delim.size();
        if (body.mid(pos, 2) == "--") break;  // closing delimiter
        if (body.mid(pos, 2) != "\r\n") return out;
        pos += 2;
        const qsizetype head_end = body.indexOf("\r\n\r\n", pos);
        if (head_end < 0) return out;
        const qsizetype next = body.indexOf("\r\n" + delim, head_end + 4);
        if (next < 0) return out;
        MultipartPart part;
        for (const QByteArray &line : body.mid(pos, head_end - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.toLower().startsWith("content-type:")) part.content_type = l.mid(13).trimmed();
            if (!l.toLower().startsWith("content-disposition:")) continue;
            for (const QByteArray &param : l.split(';')) {
                const QByteArray p = param.trimmed();
                if (p.startsWith("name=")) part.name = QString::fromUtf8(p.mid(5).replace("\"", ""));
                if (p.startsWith("filename=")) part.file_name = QString::fromUtf8(p.mid(9).replace("\"", ""));
            }
        }
        part.data = body.mid(head_end + 4, next - head_end - 4);
        if (part.file_name) {
            if (!out.file) out.file = part;
        } else {
            out.fields.insert(part.name, QString::fromUtf8(part.data));
        }
        pos = next + 2;
    }
    out.ok = true;
    return out;
}

} // namespace qv::test
