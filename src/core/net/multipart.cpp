/*
 * Assembles a multipart/form-data body from three pieces: a head with the text fields and the file
 * part's headers, the file's bytes, and a closing tail. body() joins them in memory, while
 * stream() puts them behind a ConcatDevice that reads the file as it is asked for. Both take
 * head() and tail() from the same form, so fields and file must be set before either is called.
 */
#include "core/net/multipart.h"

#include <QFile>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

namespace qv {

namespace {

// Quotes a name for a Content-Disposition parameter; quotes, backslashes
// and line breaks would end the header early.
QByteArray quoted(const QString &s) {
    QByteArray out = s.toUtf8();
    // Backslashes go first; otherwise the ones added before quotes would be doubled. The name a"b
    // becomes a\"b.
    out.replace('\\', "\\\\").replace('"', "\\\"").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + out + '"';
}

// Head bytes, the file, tail bytes: a random-access device of known size.
class ConcatDevice final : public QIODevice {
public:
    ConcatDevice(QByteArray head, std::unique_ptr<QFile> file, QByteArray tail)
        : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}

    bool isSequential() const override { return false; }
    qint64 size() const override { return head_.size() + file_->size() + tail_.size(); }

    bool seek(qint64 pos) override {
        // The base class keeps a position too, so both must move together.
        if (pos < 0 || pos > size() || !QIODevice::seek(pos)) return false;
        cur_ = pos;
        return true;
    }

protected:
    qint64 readData(char *data, qint64 max) override {
        qint64 &pos = cur_;
        qint64 done = 0;
        // With a head of 100 bytes, a file of 1000 and a tail of 50, positions 0 to 99 are head,
        // 100 to 1099 file and 1100 to 1149 tail. One read may cross these borders, as the loop
        // fills the buffer piece by piece.
        const qint64 file_end = head_.size() + file_->size();
        while (done < max && pos < size()) {
            qint64 n = 0;
            if (pos < head_.size()) {
                n = std::min(max - done, head_.size() - pos);
                std::memcpy(data + done, head_.constData() + pos, static_cast<size_t>(n));
            } else if (pos < file_end) {
                if (!file_->seek(pos - head_.size())) return done ? done : -1;
                n = file_->read(data + done, std::min(max - done, file_end - pos));
                // If the file fails or ends earlier than its size said, the bytes already copied
                // are returned first, and the next read reports the error.
                if (n <= 0) return done ? done : -1;
            } else {
                n = std::min(max - done, size() - pos);
                std::memcpy(data + done, tail_.constData() + (pos - file_end), static_cast<size_t>(n));
            }
            done += n;
            pos += n;
        }
        return done;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray head_;
    std::unique_ptr<QFile> file_;
    QByteArray tail_;
    qint64 cur_ = 0;  // own position: the device is opened unbuffered
};

} // namespace

MultipartForm::MultipartForm() {
    // Drawn once per form, so the Content-Type header and the body carry the same boundary.
    boundary_ = "----QuivoltBoundary" + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
}

void MultipartForm::add_field(const QString &name, const QString &value) { fields_.append({name, value}); }

void MultipartForm::set_file(const QString &field, const QString &file_name, const QByteArray &content_type) {
    // A second call replaces the first, as a form has one file part. An empty field name means
    // there is none.
    file_field_ = field;
    file_name_ = file_name;
    file_type_ = content_type;
}

QByteArray MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

QByteArray MultipartForm::head() const {
    QByteArray out;
    for (const auto &[name, value] : fields_) {
        // Names are quoted, but values go out as plain UTF-8, in the order they were added.
        out += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(name) + "\r\n\r\n" +
               value.toUtf8() + "\r\n";
    }
    if (!file_field_.isEmpty()) {
        out += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=" + quoted(file_field_) +
               "; filename=" + quoted(file_name_) + "\r\nContent-Type: " + file_type_ + "\r\n\r\n";
    }
    return out;
}

QByteArray MultipartForm::tail() const {
    // The line break ends the file's content. Without a file the last field has already written
    // its own.
    return (file_field_.isEmpty() ? QByteArray() : QByteArray("\r\n")) + "--" + boundary_ + "--\r\n";
}

QByteArray MultipartForm::body(const QByteArray &file_bytes) const {
    return head() + (file_field_.isEmpty() ? QByteArray() : file_bytes) + tail();
}

std::unique_ptr<QIODevice> MultipartForm::stream(const QString &path) const {
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly)) return nullptr;
    auto dev = std::make_unique<ConcatDevice>(head(), std::move(file), tail());
    // Unbuffered, so that QIODevice does not read ahead and leave cur_ out of step with its own
    // position.
    if (!dev->open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return nullptr;
    return dev;
}

} // namespace qv
