#pragma once
// Busy indicators that widgets lay over themselves while background work
// runs: a dimming overlay with a progress card, and a small floating panel.
// The owner positions, shows, raises and hides them.

#include "core/util/warm_image.h"

#include <QImage>
#include <QWidget>

class QLabel;
class QProgressBar;
class QTimer;

namespace qv {

// A ring of fading segments; its angle is driven from outside.
class SegmentSpinner : public QWidget {
    Q_OBJECT
public:
    SegmentSpinner(int segments, qreal line_width, qreal inner_factor, int padding,
                   QWidget *parent = nullptr);

    void set_angle(int angle);
    void start();
    void stop();

    int angle() const { return angle_; }
    bool is_active() const { return active_; }
    int segments() const { return segments_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int angle_ = 0;
    bool active_ = false;
    int segments_;
    qreal line_width_;
    qreal inner_factor_;
    int padding_;
};

// The overlay card's spinner: 12 segments, width 3, inner factor 0.5, padding 8.
class SpinnerWidget : public SegmentSpinner {
    Q_OBJECT
public:
    explicit SpinnerWidget(QWidget *parent = nullptr);
};

// The mini indicator's spinner: 8 segments, width 2, inner factor 0.4, padding 4.
class MiniSpinner : public SegmentSpinner {
    Q_OBJECT
public:
    explicit MiniSpinner(QWidget *parent = nullptr);
};

// Turns a spinner by a fixed step on a steady timer while started; the
// indicators start it when shown and stop it when hidden.
class SpinnerDriver : public QObject {
    Q_OBJECT
public:
    SpinnerDriver(SegmentSpinner *spinner, QObject *parent);

    void start();
    void stop();
    bool is_ticking() const;

private:
    void tick();

    SegmentSpinner *spinner_;
    QTimer *timer_;
    int angle_ = 0;
};

class LoadingOverlay : public QWidget {
    Q_OBJECT
public:
    explicit LoadingOverlay(QWidget *parent = nullptr);

    void update_progress(int current, int total, const QString &track_name, const QString &status);
    void set_title(const QString &title);
    void reset();

    QString title() const;
    QString item_name() const;
    QString status_text() const;
    QString progress_text() const;
    int progress_value() const;
    SegmentSpinner *spinner() const { return spinner_; }
    bool is_ticking() const;
    // The dimmed picture of what it covers (device pixels), drawn when shown.
    const QImage &picture() const { return dimmed_; }

protected:
    // The host's resizes: the picture of its new size is made ready.
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    // Input over the dimmed area never reaches what lies beneath.
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    // What the overlay covers, rendered once each time it is shown and
    // dimmed: painted opaque from it, the overlay spares the window beneath
    // (a whole timeline and mixer) a repaint at every progress step, spinner
    // turn or lane added under it.
    void take_snapshot();
    // While hidden, the size of picture a showing would draw into, unless one is at hand.
    QSize picture_wanted() const;

    // The picture is opaque: copied, not blended, when painted.
    static constexpr QImage::Format PICTURE_FORMAT = QImage::Format_RGB32;
    QImage dimmed_;
    // Pictures made and touched off the GUI thread, so that showing draws
    // into warm memory.
    WarmImageFeed picture_feed_{this, PICTURE_FORMAT, [this] { return picture_wanted(); },
                                [this](QImage image) { dimmed_ = std::move(image); }};
    QLabel *title_ = nullptr;
    QLabel *item_ = nullptr;
    QLabel *status_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *count_ = nullptr;
    SpinnerWidget *spinner_ = nullptr;
    SpinnerDriver *driver_ = nullptr;
    QString item_name_;
    QString status_text_;
    int current_ = 0;
    int total_ = 0;
};

class MiniLoadingIndicator : public QWidget {
    Q_OBJECT
public:
    explicit MiniLoadingIndicator(QWidget *parent = nullptr);

    void set_text(const QString &text);
    QString text() const;
    SegmentSpinner *spinner() const { return spinner_; }
    bool is_ticking() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QLabel *label_ = nullptr;
    MiniSpinner *spinner_ = nullptr;
    SpinnerDriver *driver_ = nullptr;
};

} // namespace qv
