/*
 * Lets ticks in column 0 be painted down a table with the left button. The press picks one state
 * from the first row and keeps it in drag_state_, moves apply it to each new row under the
 * pointer, and the release ends the drag. Mouse events that play no part in this go on to
 * QTableWidget.
 */
#include "gui/widgets/checkable_table_widget.h"

#include <QMouseEvent>

namespace qv {

// Tracking also delivers moves with no button held, which lets mouseMoveEvent notice a missed
// release.
CheckableTableWidget::CheckableTableWidget(QWidget *parent) : QTableWidget(parent) { setMouseTracking(true); }

CheckableTableWidget::CheckableTableWidget(int rows, int columns, QWidget *parent)
    : QTableWidget(rows, columns, parent) {
    setMouseTracking(true);
}

void CheckableTableWidget::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        const QModelIndex index = indexAt(event->position().toPoint());
        if (index.isValid() && index.column() == 0) {
            // A row without an item in column 0 starts no drag and gets the normal press.
            if (QTableWidgetItem *cell = item(index.row(), 0)) {
                // Anything but ticked (also partly ticked) becomes ticked.
                drag_state_ = cell->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked;
                cell->setCheckState(drag_state_);
                dragging_ = true;
                last_row_ = index.row();
                emit selection_changed_by_drag();
                event->accept();
                return;
            }
        }
    }
    QTableWidget::mousePressEvent(event);
}

void CheckableTableWidget::mouseMoveEvent(QMouseEvent *event) {
    if (dragging_) {
        if (!(event->buttons() & Qt::LeftButton)) {
            // The release happened outside the table.
            dragging_ = false;
        } else {
            const QModelIndex index = indexAt(event->position().toPoint());
            // last_row_ skips repeated moves within one row. The pointer may be over another
            // column, as the tick is always taken from column 0.
            if (index.isValid() && index.row() != last_row_ && !isRowHidden(index.row())) {
                last_row_ = index.row();
                QTableWidgetItem *cell = item(index.row(), 0);
                if (cell && cell->checkState() != drag_state_) {
                    cell->setCheckState(drag_state_);
                    emit selection_changed_by_drag();
                }
            }
            event->accept();
            return;
        }
    }
    QTableWidget::mouseMoveEvent(event);
}

void CheckableTableWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && dragging_) {
        dragging_ = false;
        last_row_ = -1;
        event->accept();
        return;
    }
    QTableWidget::mouseReleaseEvent(event);
}

} // namespace qv
