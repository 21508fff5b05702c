/*
 * Fills images on a pool thread and hands them over on the owner's thread. `on_way_` has no lock,
 * so request() belongs on that thread too.
 */
#include "core/util/warm_image.h"

#include <QObject>
#include <QtConcurrent/QtConcurrentRun>

namespace qv {

QFuture<QImage> make_warm_image(QSize size, QImage::Format format) {
    return QtConcurrent::run([size, format] {
        QImage image(size, format);
        if (!image.isNull()) image.fill(0);
        return image;
    });
}

WarmImageFeed::WarmImageFeed(QObject *owner, QImage::Format format, std::function<QSize()> wanted,
                             std::function<void(QImage)> take)
    : owner_(owner), format_(format), wanted_(std::move(wanted)), take_(std::move(take)) {}

void WarmImageFeed::request() {
    if (on_way_) return;
    const QSize size = wanted_();
    if (size.isEmpty()) return;
    on_way_ = true;
    // Run on the owner's thread, and not at all once the owner is gone.
    make_warm_image(size, format_).then(owner_, [this, size](QImage image) {
        // Cleared first, or the request() below would return at once. If 800x600 was asked for and
        // 1024x768 is wanted now, this image is dropped.
        on_way_ = false;
        if (image.isNull()) return;
        if (wanted_() == size) take_(std::move(image));
        else request();
    });
}

} // namespace qv
