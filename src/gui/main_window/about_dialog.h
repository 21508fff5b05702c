#pragma once
// Help → "About Quivolt": the wordmark, version and what the program does,
// the program's licence, and the acknowledgements of the outside software
// it builds on with the texts that ship with its FFmpeg programs.
#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace qv {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget *parent = nullptr);

    QTabWidget *tabs() const { return tabs_; }
    // The wordmark image, or the title text when the image cannot be drawn.
    QLabel *brand_label() const { return brand_; }
    QLabel *version_label() const { return version_; }
    QLabel *description_label() const { return description_; }
    QPlainTextEdit *license_view() const { return license_; }
    QPlainTextEdit *notices_view() const { return notices_; }
    QPushButton *close_button() const { return close_; }

private:
    QTabWidget *tabs_ = nullptr;
    QLabel *brand_ = nullptr;
    QLabel *version_ = nullptr;
    QLabel *description_ = nullptr;
    QPlainTextEdit *license_ = nullptr;
    QPlainTextEdit *notices_ = nullptr;
    QPushButton *close_ = nullptr;
};

} // namespace qv
