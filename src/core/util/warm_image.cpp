#include "core/util/warm_image.h"

#include <QtConcurrent/QtConcurrentRun>

namespace qv {

QFuture<QImage> make_warm_image(QSize size, QImage::Format format) {
    return QtConcurrent::run([size, format] {
        QImage image(size, format);
        if (!image.isNull()) image.fill(0);
        return image;
    });
}

} // namespace qv
