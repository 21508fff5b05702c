#pragma once
// Shared by the Library tab tests: choosing a combo entry the way a user
// does with the keyboard (open the list, arrow to the entry, Return).
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QTest>

namespace qv::test {

inline void choose(QComboBox *combo, const QString &text) {
    ASSERT_NE(combo, nullptr);
    const int target = combo->findText(text, Qt::MatchExactly);
    ASSERT_GE(target, 0) << text.toStdString();
    combo->window()->activateWindow();
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_F4);
    QAbstractItemView *view = combo->view();
    ASSERT_TRUE(view->isVisible()) << "the list did not open";
    const Qt::Key step = target >= view->currentIndex().row() ? Qt::Key_Down : Qt::Key_Up;
    for (int guard = 0; guard < combo->count() && view->currentIndex().row() != target; ++guard)
        QTest::keyClick(view, step);
    ASSERT_EQ(view->currentIndex().row(), target);
    QTest::keyClick(view, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(combo->currentText(), text);
}

} // namespace qv::test
