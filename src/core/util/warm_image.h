#pragma once
// A window-sized image is several megabytes, and on virtual machines touching
// fresh memory for the first time costs more than painting into it (a page
// fault per 4 KB, about 3 ms a megabyte). Made and touched on a pool thread,
// an image reaches the GUI thread ready to paint into.
#include <QFuture>
#include <QImage>
#include <QSize>

namespace qv {

// An image of `size` and `format` with every byte written once, made on the
// global thread pool; a null image when there is no memory for it.
QFuture<QImage> make_warm_image(QSize size, QImage::Format format);

} // namespace qv
