#include "gui/widgets/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace qv {

FlowLayout::FlowLayout(QWidget *parent, int margin, int h_spacing, int v_spacing)
    : QLayout(parent), h_spacing_(h_spacing), v_spacing_(v_spacing) {
    setContentsMargins(margin, margin, margin, margin);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem *item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem *item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem *FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem *FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

int FlowLayout::heightForWidth(int width) const { return do_layout(QRect(0, 0, width, 0), true); }

void FlowLayout::setGeometry(const QRect &rect) {
    const bool new_width = rect.width() != geometry().width();
    QLayout::setGeometry(rect);
    do_layout(rect, false);
    // A bar on this layout sizes its hint by its width, so the layout above
    // must ask again: else it keeps a height cached at an older width (the
    // wrapped height of a bar never shown yet), and the window cannot shrink.
    if (new_width)
        if (QWidget *bar = parentWidget()) bar->updateGeometry();
}

QSize FlowLayout::sizeHint() const { return minimumSize(); }

QSize FlowLayout::minimumSize() const {
    // Hidden widgets count here on purpose: the bar never shrinks below what
    // it needs once they are shown again.
    int w = 0;
    int h = 0;
    for (const QLayoutItem *item : items_) {
        // QWidgetItem reports 0 x 0 for a hidden widget; ask the widget itself.
        QSize m = item->minimumSize();
        if (const QWidget *widget = item->widget()) {
            m = widget->minimumSizeHint().expandedTo(widget->minimumSize()).boundedTo(widget->maximumSize());
        }
        w = std::max(w, m.width());
        h = std::max(h, m.height());
    }
    const QMargins mg = contentsMargins();
    return {w + mg.left() + mg.right(), h + mg.top() + mg.bottom()};
}

int FlowLayout::do_layout(const QRect &rect, bool test_only) const {
    const QMargins mg = contentsMargins();
    const QRect e = rect.marginsRemoved(mg);
    int x = e.x();
    int y = e.y();
    int row_h = 0;
    for (QLayoutItem *item : items_) {
        // Hidden itself, not merely inside a parent that is not shown yet.
        if (const QWidget *w = item->widget()) {
            const QWidget *parent = w->parentWidget();
            if (parent ? !w->isVisibleTo(parent) : w->isHidden()) continue;
        }
        const QSize hint = item->sizeHint();
        int next = x + hint.width() + h_spacing_;
        // An item fits while its last pixel, x + width - 1, is at most
        // e.right() (left + width - 1); the first item of a row never wraps.
        if (x + hint.width() - 1 > e.right() && row_h > 0) {
            x = e.x();
            y += row_h + v_spacing_;
            next = x + hint.width() + h_spacing_;
            row_h = 0;
        }
        if (!test_only) item->setGeometry(QRect(QPoint(x, y), hint));
        x = next;
        row_h = std::max(row_h, hint.height());
    }
    return y + row_h - e.y() + mg.top() + mg.bottom();
}

} // namespace qv
