// Drag-to-tick: a press on a tick flips it and is consumed, a drag carries
// that state to every further visible row, hidden rows are skipped, the drag
// ends at release, and presses elsewhere select as in a plain table.
#include "gui/gui_test_kit.h"
#include "gui/widgets/checkable_table_widget.h"

#include <QSignalSpy>

namespace qv {
namespace {

using CheckableTableTest = test::GuiTest;

struct Table {
    CheckableTableWidget table{6, 2};
    Table() {
        for (int r = 0; r < table.rowCount(); ++r) {
            auto *tick = new QTableWidgetItem;
            tick->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            tick->setCheckState(Qt::Unchecked);
            table.setItem(r, 0, tick);
            table.setItem(r, 1, new QTableWidgetItem(QStringLiteral("Song %1").arg(r)));
        }
        table.setSelectionBehavior(QAbstractItemView::SelectRows);
        table.resize(300, 260);
        table.show();
    }
    QPoint cell(int row, int column) const {
        return table.visualRect(table.model()->index(row, column)).center();
    }
    QString ticks() const {
        QString out;
        for (int r = 0; r < table.rowCount(); ++r) {
            const auto s = table.item(r, 0)->checkState();
            out += s == Qt::Checked ? 'x' : s == Qt::PartiallyChecked ? '~' : '.';
        }
        return out;
    }
};

TEST_F(CheckableTableTest, DragCarriesTheFirstFlipOverVisibleRows) {
    struct Case {
        const char *start;
        int from;
        std::vector<int> over;
        std::vector<int> hidden;
        const char *want;
        int signals_;
    };
    const Case cases[] = {
        {"......", 1, {2, 3, 4}, {}, ".xxxx.", 4},
        // Unticking spreads too, and rows already in that state are no change.
        {"xxx.xx", 0, {1, 2, 3, 4}, {}, ".....x", 4},
        // Hidden rows are never touched.
        {"......", 0, {1, 2, 3}, {2}, "xx.x..", 3},
        // A partly ticked box counts as not ticked: the press ticks it.
        {"~.....", 0, {1}, {}, "xx....", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        Table t;
        for (int r = 0; r < 6; ++r)
            t.table.item(r, 0)->setCheckState(c.start[r] == 'x' ? Qt::Checked
                                              : c.start[r] == '~' ? Qt::PartiallyChecked
                                                                  : Qt::Unchecked);
        for (int r : c.hidden) t.table.setRowHidden(r, true);
        QSignalSpy spy(&t.table, &CheckableTableWidget::selection_changed_by_drag);
        QWidget *vp = t.table.viewport();
        QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, t.cell(c.from, 0));
        for (int r : c.over) {
            // A hidden row has no place on screen to move over.
            if (t.table.isRowHidden(r)) continue;
            QTest::mouseMove(vp, t.cell(r, 1));
        }
        QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, t.cell(c.over.back(), 1));
        EXPECT_EQ(t.ticks(), QString::fromLatin1(c.want));
        EXPECT_EQ(spy.count(), c.signals_);
        EXPECT_FALSE(t.table.dragging());
        // The press on the tick was consumed: no row was selected by it.
        EXPECT_TRUE(t.table.selectedItems().isEmpty());
    }
}

TEST_F(CheckableTableTest, MovesAfterReleaseAndPressesOutsideTheTicksBehaveAsPlainTable) {
    Table t;
    QWidget *vp = t.table.viewport();
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, t.cell(0, 0));
    QTest::mouseMove(vp, t.cell(3, 1));
    EXPECT_EQ(t.ticks(), "x.....");

    QSignalSpy spy(&t.table, &CheckableTableWidget::selection_changed_by_drag);
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, t.cell(2, 1));
    EXPECT_EQ(t.ticks(), "x.....");
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(t.table.currentRow(), 2);
    EXPECT_TRUE(t.table.item(2, 1)->isSelected());
}

} // namespace
} // namespace qv
