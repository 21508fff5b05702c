#pragma once
// The two widgets that lie over the whole workbench: the starting screen
// (inline while no song is open, a popup over an open song on request) and
// the frame shown while audio is dragged over the workbench. They hold no
// song data; the workbench sizes and raises them.
#include <QWidget>

class QPushButton;

namespace qv {

class EmptyWorkbenchOverlay : public QWidget {
    Q_OBJECT
public:
    explicit EmptyWorkbenchOverlay(QWidget *parent = nullptr);
    void set_popup_mode(bool popup);
    bool popup_mode() const { return popup_; }
    QPushButton *close_button() const { return close_btn_; }
    QPushButton *import_button() const { return import_btn_; }
    QPushButton *open_button() const { return open_btn_; }
    QPushButton *library_button() const { return library_btn_; }
    QPushButton *downloader_button() const { return downloader_btn_; }

signals:
    void open_library_clicked();
    void open_downloader_clicked();
    void import_stems_clicked();
    void load_project_clicked();
    void close_clicked();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool popup_ = false;
    QPushButton *close_btn_ = nullptr;
    QPushButton *import_btn_ = nullptr;
    QPushButton *open_btn_ = nullptr;
    QPushButton *library_btn_ = nullptr;
    QPushButton *downloader_btn_ = nullptr;
};

class DropOverlay : public QWidget {
    Q_OBJECT
public:
    static constexpr int FRAME_INSET = 40;
    explicit DropOverlay(QWidget *parent = nullptr);
    // The dashed frame's rectangle.
    QRect frame_rect() const { return rect().adjusted(FRAME_INSET, FRAME_INSET, -FRAME_INSET, -FRAME_INSET); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace qv
