#pragma once
// multipart/form-data bodies with text fields and one file part, built in
// memory (a body that can be sent again) or streamed from the file on disk.
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace qv {

class MultipartForm {
public:
    MultipartForm();  // a random boundary

    void add_field(const QString &name, const QString &value);
    void set_file(const QString &field, const QString &file_name, const QByteArray &content_type);

    QByteArray boundary() const { return boundary_; }
    // The value of the Content-Type header.
    QByteArray content_type() const;
    // Fields, then the file part with the given bytes.
    QByteArray body(const QByteArray &file_bytes) const;
    // The same body read from `path` as the upload goes; null when the file
    // cannot be opened. The device knows its size, so the upload is not
    // buffered first.
    std::unique_ptr<QIODevice> stream(const QString &path) const;

private:
    QByteArray head() const;  // fields and the file part's headers
    QByteArray tail() const;

    QByteArray boundary_;
    QList<QPair<QString, QString>> fields_;
    QString file_field_;
    QString file_name_;
    QByteArray file_type_;
};

} // namespace qv
