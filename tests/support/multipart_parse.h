#pragma once
// Reads a multipart/form-data request body the way a service would, so
// tests can check the fields and the file part a client sent.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <optional>

namespace qv::test {

struct MultipartPart {
    QString name;
    std::optional<QString> file_name;
    QByteArray content_type;
    QByteArray data;
};

struct ParsedMultipart {
    QMap<QString, QString> fields;     // parts without a file name
    std::optional<MultipartPart> file; // the first part with a file name
    bool ok = false;
};

ParsedMultipart parse_multipart(const QByteArray &content_type, const QByteArray &body);

} // namespace qv::test
