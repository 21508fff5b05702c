#pragma once
// A table whose column 0 holds tick boxes that can be ticked by dragging: a
// left press on a tick flips it, and moving on with the button held gives
// every further visible row the same state. The Library and the Downloader
// share it.
#include <QTableWidget>

namespace qv {

class CheckableTableWidget : public QTableWidget {
    Q_OBJECT
public:
    explicit CheckableTableWidget(QWidget *parent = nullptr);
    CheckableTableWidget(int rows, int columns, QWidget *parent = nullptr);

    bool dragging() const { return dragging_; }

signals:
    // A press or a drag changed a tick.
    void selection_changed_by_drag();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    bool dragging_ = false;
    Qt::CheckState drag_state_ = Qt::Checked;
    int last_row_ = -1;
};

} // namespace qv
