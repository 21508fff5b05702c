#pragma once
// The branded loading card shown while the application starts. It paints
// from its own fixed colours: it is shown before the theme is applied. It
// stays on top of other windows, so it hides itself the moment any dialog
// (the first-run welcome box, Settings, an error) is shown: a dialog is never
// left behind it.

#include <QSplashScreen>

namespace qv {

class SplashScreen : public QSplashScreen {
    Q_OBJECT
public:
    explicit SplashScreen(const QPixmap &card);

    // Stores the status line (a null text as empty) and repaints.
    void showMessage(const QString &text);
    QString status() const { return status_; }

protected:
    void drawContents(QPainter *painter) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QString status_;
};

// The card image for pixel ratio `ratio`: 560 x 300 logical pixels.
QPixmap draw_splash_card(double ratio);

// A new splash screen drawn for the primary screen's pixel ratio.
SplashScreen *make_splash();

} // namespace qv
