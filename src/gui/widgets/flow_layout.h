#pragma once
// A layout that places its items left to right and wraps to a new row when
// the next item does not fit; it reports the height it needs for a width so
// a parent layout grows it as it wraps.

#include <QLayout>
#include <QList>

namespace qv {

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget *parent = nullptr, int margin = 0, int h_spacing = 8,
                        int v_spacing = 8);
    ~FlowLayout() override;

    void addItem(QLayoutItem *item) override;
    int count() const override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    void setGeometry(const QRect &rect) override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;

    int horizontalSpacing() const { return h_spacing_; }
    int verticalSpacing() const { return v_spacing_; }

private:
    int do_layout(const QRect &rect, bool test_only) const;

    QList<QLayoutItem *> items_;
    int h_spacing_;
    int v_spacing_;
};

} // namespace qv
