#pragma once
// A window-sized image is several megabytes, and on virtual machines touching
// fresh memory for the first time costs more than painting into it (a page
// fault per 4 KB, about 3 ms a megabyte). Made and touched on a pool thread,
// an image reaches the GUI thread ready to paint into.
#include <QFuture>
#include <QImage>
#include <QSize>

#include <functional>

class QObject;

namespace qv {

// An image of `size` and `format` with every byte written once, made on the
// global thread pool; a null image when there is no memory for it.
QFuture<QImage> make_warm_image(QSize size, QImage::Format format);

// Keeps an owner supplied with warm images, one request at a time: `wanted`
// gives the size the owner needs now (empty: none), and `take` receives an
// image of that size on the owner's thread. A result of a size no longer
// wanted is dropped and the size wanted then is asked for; one that found no
// memory is dropped, leaving the owner to make its own when it needs one.
class WarmImageFeed {
public:
    WarmImageFeed(QObject *owner, QImage::Format format, std::function<QSize()> wanted,
                  std::function<void(QImage)> take);
    // Asks for the wanted size unless a request is under way or none is wanted.
    void request();

private:
    QObject *owner_;
    QImage::Format format_;
    std::function<QSize()> wanted_;
    std::function<void(QImage)> take_;
    bool on_way_ = false;
};

} // namespace qv
