/*
 * Paints two busy indicators, a dimming overlay with a progress card and a small floating panel,
 * and turns their spinners. Showing either one starts a driver whose timer advances an angle and
 * hands it to the spinner, which repaints; hiding stops the timer. When the overlay appears it
 * renders the host and the siblings below it into dimmed_, darkens that picture and then paints
 * from it instead of blending over live widgets. While it is hidden, a host resize asks
 * picture_feed_ for a buffer of the new size. Progress lives in the card's widgets, and the
 * getters read it back from there.
 */
#include "gui/widgets/loading_overlay.h"

#include "gui/theme/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QtMath>

namespace qv {

namespace {
// At 30 degrees every 50 ms a turn takes 12 ticks, or 600 ms. On the 12-segment ring one tick
// shifts the pattern by exactly one segment; on the 8-segment ring, with 45 degrees between
// segments, by two thirds of one.
constexpr int TICK_MS = 50;
constexpr int TICK_DEGREES = 30;
// The overlay's dimming of what it covers.
const QColor DIM(0, 0, 0, 180);

QString mono_label_style(int px, const char *colour) {
    return label_style(css(colour), px) + QStringLiteral(" font-family: %1;").arg(css(Fonts::FAMILY_MONO));
}
} // namespace

// ---- SegmentSpinner ---------------------------------------------------------

SegmentSpinner::SegmentSpinner(int segments, qreal line_width, qreal inner_factor, int padding,
                               QWidget *parent)
    : QWidget(parent), segments_(segments), line_width_(line_width), inner_factor_(inner_factor),
      padding_(padding) {
    setAttribute(Qt::WA_TranslucentBackground, true);
}

// The angle is stored even while inactive, but a repaint is requested only when active.
void SegmentSpinner::set_angle(int angle) {
    angle_ = angle;
    if (active_) update();
}

void SegmentSpinner::start() {
    active_ = true;
    update();
}

// Stopping freezes the ring without hiding it: paintEvent does not look at active_ and draws the
// last angle.
void SegmentSpinner::stop() {
    active_ = false;
    update();
}

void SegmentSpinner::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const int s = std::min(width(), height());
    const QPointF centre(width() / 2, height() / 2);
    // The padding leaves room for the round caps, which reach half a line width past the radius. A
    // 48 px square with padding 8 gives r = 20, so with inner factor 0.5 the strokes run from 10
    // to 20 px from the centre.
    const int r = (s - padding_) / 2;
    QColor colour(QLatin1String(Colors::ACCENT_PRIMARY));
    for (int i = 0; i < segments_; ++i) {
        // Screen coordinates: y grows downwards, so larger angles lie clockwise.
        const qreal d = qDegreesToRadians(angle_ + i * 360.0 / segments_);
        const QPointF dir(std::cos(d), std::sin(d));
        // Segment 0, at angle_, is opaque and the ones clockwise from it fade evenly without
        // reaching zero: with 12 segments the last gets 255 / 12, cut to 21.
        colour.setAlpha(static_cast<int>(255.0 * (1.0 - static_cast<double>(i) / segments_)));
        p.setPen(QPen(colour, line_width_, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre + dir * (r * inner_factor_), centre + dir * r);
    }
}

SpinnerWidget::SpinnerWidget(QWidget *parent) : SegmentSpinner(12, 3, 0.5, 8, parent) {}

MiniSpinner::MiniSpinner(QWidget *parent) : SegmentSpinner(8, 2, 0.4, 4, parent) {}

// ---- SpinnerDriver ----------------------------------------------------------

SpinnerDriver::SpinnerDriver(SegmentSpinner *spinner, QObject *parent)
    : QObject(parent), spinner_(spinner), timer_(new QTimer(this)) {
    timer_->setInterval(TICK_MS);
    connect(timer_, &QTimer::timeout, this, &SpinnerDriver::tick);
}

// angle_ survives a stop, so a restarted spinner goes on from where it stood. Timer and spinner
// start together because set_angle requests no repaint on an inactive spinner.
void SpinnerDriver::start() {
    timer_->start();
    spinner_->start();
}

void SpinnerDriver::stop() {
    timer_->stop();
    spinner_->stop();
}

bool SpinnerDriver::is_ticking() const { return timer_->isActive(); }

void SpinnerDriver::tick() {
    angle_ = (angle_ + TICK_DEGREES) % 360;
    spinner_->set_angle(angle_);
}

// ---- LoadingOverlay ---------------------------------------------------------

LoadingOverlay::LoadingOverlay(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("LoadingOverlay"));
    setFocusPolicy(Qt::NoFocus);
    // Qt need not clear the background first, because paintEvent covers the whole rectangle with
    // either the picture or the dimming colour.
    setAttribute(Qt::WA_NoSystemBackground, true);

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("LoadingOverlayCard"));
    card->setFixedWidth(400);
    // The object name in the selector confines the border to the card: QLabel derives from QFrame,
    // so a plain QFrame rule would frame the labels inside as well.
    card->setStyleSheet(QStringLiteral("QFrame#LoadingOverlayCard { background-color: %1;"
                                       " border: 1px solid %2; border-radius: 12px; }")
                            .arg(QLatin1String(Colors::SURFACE_ELEVATED),
                                 QLatin1String(Colors::BORDER_LIGHT)));
    auto *card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(32, 32, 32, 32);
    card_layout->setSpacing(20);

    title_ = new QLabel(QStringLiteral("Loading Tracks"), card);
    title_->setAlignment(Qt::AlignCenter);
    title_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_TITLE, 600));
    card_layout->addWidget(title_);

    auto *info = new QHBoxLayout();
    info->setSpacing(16);
    spinner_ = new SpinnerWidget(card);
    spinner_->setFixedSize(48, 48);
    info->addWidget(spinner_);
    auto *texts = new QVBoxLayout();
    texts->setSpacing(4);
    item_ = new QLabel(card);
    // The card's width is fixed, so a long name wraps and makes the card taller, not wider.
    item_->setWordWrap(true);
    item_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 500));
    status_ = new QLabel(card);
    status_->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    texts->addWidget(item_);
    texts->addWidget(status_);
    info->addLayout(texts, 1);
    card_layout->addLayout(info);

    bar_ = new QProgressBar(card);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    bar_->setStyleSheet(QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 4px; }"
                                       " QProgressBar::chunk { background-color: %2; border-radius: 4px; }")
                            .arg(QLatin1String(Colors::BG_LIGHTER), QLatin1String(Colors::ACCENT_PRIMARY)));
    card_layout->addWidget(bar_);

    count_ = new QLabel(QStringLiteral("0 / 0"), card);
    count_->setAlignment(Qt::AlignCenter);
    count_->setStyleSheet(mono_label_style(Fonts::SIZE_SMALL, Colors::TEXT_TERTIARY));
    card_layout->addWidget(count_);

    // Equal stretches on all four sides centre the card both ways.
    auto *outer = new QVBoxLayout(this);
    outer->addStretch(1);
    auto *row = new QHBoxLayout();
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);
    outer->addLayout(row);
    outer->addStretch(1);

    driver_ = new SpinnerDriver(spinner_, this);
    // The filter sits on the parent given here while eventFilter compares with the current
    // parentWidget(), so moving the overlay to another host means moving the filter too.
    if (parent) parent->installEventFilter(this);
}

void LoadingOverlay::update_progress(int current, int total, const QString &track_name,
                                     const QString &status) {
    current_ = current;
    total_ = total;
    item_name_ = track_name;
    status_text_ = status;
    item_->setText(track_name);
    status_->setText(status);
    // The bar takes whole percents, rounded down: 3 of 7 gives 42. Widening to long long keeps
    // current * 100 from overflowing int for counts above about 21 million. With a total of 0 the
    // bar keeps its value, and QProgressBar ignores a result outside 0 to 100.
    if (total > 0) bar_->setValue(static_cast<int>(static_cast<long long>(current) * 100 / total));
    count_->setText(QStringLiteral("%1 / %2 tracks").arg(current).arg(total));
}

void LoadingOverlay::set_title(const QString &title) { title_->setText(title); }

// Returns the card to its state before the first update_progress, except for the title, which
// keeps what set_title last gave it.
void LoadingOverlay::reset() {
    item_name_.clear();
    status_text_.clear();
    item_->clear();
    status_->clear();
    bar_->setValue(0);
    count_->setText(QStringLiteral("0 / 0"));
    current_ = 0;
    total_ = 0;
}

QString LoadingOverlay::title() const { return title_->text(); }
QString LoadingOverlay::item_name() const { return item_->text(); }
QString LoadingOverlay::status_text() const { return status_->text(); }
QString LoadingOverlay::progress_text() const { return count_->text(); }
int LoadingOverlay::progress_value() const { return bar_->value(); }
bool LoadingOverlay::is_ticking() const { return driver_->is_ticking(); }

void LoadingOverlay::take_snapshot() {
    QWidget *host = parentWidget();
    if (!host || size().isEmpty()) {
        dimmed_ = QImage();
        // Without a picture paintEvent only blends a translucent colour, so Qt has to paint what
        // lies beneath first; a leftover opaque flag would suppress that.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        return;
    }
    const qreal ratio = devicePixelRatioF();
    // The picture's memory is kept from one showing to the next: fresh
    // megabytes cost more to touch than the painting does.
    if (dimmed_.size() != size() * ratio) dimmed_ = QImage(size() * ratio, PICTURE_FORMAT);
    // QImage::size() counts device pixels, but with the ratio set the painter below works in
    // logical ones. An 800 x 600 overlay at ratio 1.5 draws in its own coordinates into a 1200 x
    // 900 image.
    dimmed_.setDevicePixelRatio(ratio);
    // A reused buffer still holds the previous picture, so it is wiped before anything is drawn.
    dimmed_.fill(Qt::black);
    {
        QPainter p(&dimmed_);
        const QRect area = geometry();
        // The host's own background, then its other children in stacking
        // order up to this one: the overlay itself is never in the picture.
        host->render(&p, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
        // Qt keeps child widgets in stacking order, lowest first. Stopping at the overlay leaves
        // out siblings raised above it, which paint themselves on top anyway.
        for (QObject *o : host->children()) {
            if (o == this) break;
            auto *w = qobject_cast<QWidget *>(o);
            if (!w || w->isWindow() || w->isHidden()) continue;
            // The overlap is in host coordinates, the target offset is relative to the overlay and
            // the source region to the child. With the overlay at (120, 0) and a 300 x 200 child
            // at (100, 50), the part from (120, 50) is drawn at (0, 50), taken from (20, 0) in the
            // child.
            const QRect covered = w->geometry() & area;
            if (covered.isEmpty()) continue;
            w->render(&p, covered.topLeft() - area.topLeft(), QRegion(covered.translated(-w->pos())),
                      QWidget::DrawChildren);
        }
        // Dimming comes last and once, over the finished picture. Alpha 180 leaves 75/255 of the
        // brightness, so a channel value of 200 ends near 59.
        p.fillRect(QRect(QPoint(0, 0), size()), DIM);
    }
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

// Measures the host and not the overlay, whose own size may be out of date while hidden. It asks
// for nothing while visible, so the picture on screen is not swapped for an unpainted buffer.
QSize LoadingOverlay::picture_wanted() const {
    const QWidget *host = parentWidget();
    if (!host || isVisible()) return {};
    const QSize wanted = host->size() * devicePixelRatioF();
    return dimmed_.size() == wanted ? QSize() : wanted;
}

bool LoadingOverlay::eventFilter(QObject *watched, QEvent *event) {
    // This only requests memory; resizing the overlay is left to its owner. The base call lets the
    // event go on to the host.
    if (watched == parentWidget() && event->type() == QEvent::Resize) picture_feed_.request();
    return QWidget::eventFilter(watched, event);
}

void LoadingOverlay::paintEvent(QPaintEvent *) {
    QPainter p(this);
    if (!dimmed_.isNull()) p.drawImage(0, 0, dimmed_);
    else p.fillRect(rect(), DIM);
}

void LoadingOverlay::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The picture has to exist before the first paint, and the show event comes ahead of it.
    take_snapshot();
    driver_->start();
}

void LoadingOverlay::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    driver_->stop();
    // Only the flag is dropped; dimmed_ stays allocated so that the next showing can draw into it.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void LoadingOverlay::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A visible overlay needs a picture of its new size at once; a hidden one gets it in
    // showEvent.
    if (isVisible()) take_snapshot();
}

// QWidget ignores these events by default, and Qt passes an ignored one to the parent, which is
// the very widget being covered.
void LoadingOverlay::mousePressEvent(QMouseEvent *event) { event->accept(); }
void LoadingOverlay::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
void LoadingOverlay::mouseDoubleClickEvent(QMouseEvent *event) { event->accept(); }
void LoadingOverlay::mouseMoveEvent(QMouseEvent *event) { event->accept(); }
void LoadingOverlay::wheelEvent(QWheelEvent *event) { event->accept(); }

// ---- MiniLoadingIndicator ---------------------------------------------------

MiniLoadingIndicator::MiniLoadingIndicator(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("MiniLoadingIndicator"));
    setAttribute(Qt::WA_TranslucentBackground, true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 8);
    layout->setSpacing(8);
    spinner_ = new MiniSpinner(this);
    spinner_->setFixedSize(16, 16);
    label_ = new QLabel(QStringLiteral("Syncing guides..."), this);
    label_->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL));
    layout->addWidget(spinner_);
    layout->addWidget(label_);
    // The size comes from the layout's hint, so this has to follow the adding of the spinner and
    // label.
    setFixedSize(layout->sizeHint());

    driver_ = new SpinnerDriver(spinner_, this);
}

void MiniLoadingIndicator::set_text(const QString &text) {
    label_->setText(text);
    // Dropping the cached hint makes the new size follow the new text. The position stays, so an
    // owner aligning the right edge has to place the panel again.
    layout()->invalidate();
    setFixedSize(layout()->sizeHint());
}

QString MiniLoadingIndicator::text() const { return label_->text(); }
bool MiniLoadingIndicator::is_ticking() const { return driver_->is_ticking(); }

void MiniLoadingIndicator::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QLatin1String(Colors::SURFACE_ELEVATED)));
    p.drawRoundedRect(rect().adjusted(0, 0, -1, -1), 8, 8);
}

void MiniLoadingIndicator::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    driver_->start();
}

void MiniLoadingIndicator::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    driver_->stop();
}

// A double click needs no override here, because QWidget's default handler forwards it to
// mousePressEvent.
void MiniLoadingIndicator::mousePressEvent(QMouseEvent *event) { event->accept(); }
void MiniLoadingIndicator::mouseReleaseEvent(QMouseEvent *event) { event->accept(); }
void MiniLoadingIndicator::wheelEvent(QWheelEvent *event) { event->accept(); }

} // namespace qv
