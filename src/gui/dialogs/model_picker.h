#pragma once
// Picks the chat model of a language-model provider from its live model
// list. OpenRouter's rich catalogue gets popularity, benchmark, latency and
// price columns with a Recommended shortlist, a Free/Paid switch and a sort
// order; any other OpenAI-compatible provider a plain searchable list.
#include "core/ai/model_catalogue.h"
#include "gui/workers/models_fetch_worker.h"

#include <QColor>
#include <QDialog>
#include <QFrame>
#include <QString>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace qv {

// A pill showing a price relative to the list's price scale, green to amber to red.
class CostBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int BAR_WIDTH = 70;
    static constexpr int BAR_HEIGHT = 8;

    explicit CostBar(double fraction, QWidget *parent = nullptr);
    double fraction() const { return fraction_; }
    // The fill colour of a fraction in 0..1.
    static QColor fill_colour(double fraction);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double fraction_;
};

// One model of the list; `clicked` on a press, `double_clicked` on a double-click.
class ModelRow : public QFrame {
    Q_OBJECT
public:
    // `scale_max`: the cost that fills a cost bar (0: every bar empty).
    ModelRow(const ModelInfo &model, bool rich, double scale_max, QWidget *parent = nullptr);
    QString model_id() const { return id_; }
    bool is_selected() const { return selected_; }
    void set_selected(bool on);
    CostBar *cost_bar() const { return bar_; }

signals:
    void clicked(const QString &model_id);
    void double_clicked(const QString &model_id);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;

private:
    QString id_;
    bool selected_ = false;
    CostBar *bar_ = nullptr;
};

struct ModelPickerOptions {
    QString provider_id = QStringLiteral("openrouter");
    QString provider_name = QStringLiteral("OpenRouter");
    QString base_url;
    QString api_key;  // the provider key, or the account's access token for the account's own provider
    bool rich = true;
    // Seams: the thread fetches run on (default model_list_workers()), where
    // the rich catalogue is read, or the fetch replaced altogether.
    WorkerThread *workers = nullptr;
    CatalogueSources sources;
    ModelsFetchWorker::FetchFn fetch;
};

class ModelPickerDialog : public QDialog {
    Q_OBJECT
public:
    // Builds the window and starts the first fetch.
    explicit ModelPickerDialog(const QString &current_model = {}, QWidget *parent = nullptr,
                               ModelPickerOptions options = {});

    // The last row clicked (or the current model); read after acceptance.
    QString selected_model_id() const { return selected_model_id_; }

    // Starts a fetch unless one is running.
    void fetch_models();
    bool is_fetching() const { return fetching_; }

    // The controls and what the list shows, for the caller and tests.
    QCheckBox *recommended_box() const { return recommended_; }
    QPushButton *free_button() const { return free_btn_; }
    QPushButton *paid_button() const { return paid_btn_; }
    QCheckBox *show_all_box() const { return show_all_; }
    QComboBox *sort_selector() const { return sort_; }
    QLabel *sort_label() const { return sort_label_; }
    QLineEdit *search_field() const { return search_; }
    QLabel *status_label() const { return status_; }
    QLabel *attribution_label() const { return attribution_; }
    QPushButton *refresh_button() const { return refresh_; }
    QPushButton *use_button() const { return use_; }
    QPushButton *cancel_button() const { return cancel_; }
    const std::vector<ModelRow *> &rows() const { return rows_; }
    // The group headers shown above the rows, in order.
    QStringList headers() const;
    QString segment() const { return segment_; }

private:
    void build();
    void rebuild();
    void update_usability();
    ModelList models_to_show() const;
    QString sort_key() const;
    QString sort_label_text() const;
    bool searching() const;
    void select(const QString &id);
    void set_segment(const QString &segment);
    void add_header(const QString &text);
    void add_row(const ModelInfo &model, double scale_max);
    void on_loaded(const ModelList &models);
    void on_failed(const QString &message);

    ModelPickerOptions options_;
    QString selected_model_id_;
    ModelList models_;
    QString segment_ = QStringLiteral("free");
    QString ranking_note_;
    bool fetching_ = false;

    QCheckBox *recommended_ = nullptr;
    QPushButton *free_btn_ = nullptr;
    QPushButton *paid_btn_ = nullptr;
    QCheckBox *show_all_ = nullptr;
    QComboBox *sort_ = nullptr;
    QLabel *sort_label_ = nullptr;
    QLineEdit *search_ = nullptr;
    QLabel *status_ = nullptr;
    QLabel *attribution_ = nullptr;
    QPushButton *refresh_ = nullptr;
    QPushButton *use_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QVBoxLayout *list_layout_ = nullptr;
    std::vector<ModelRow *> rows_;
    std::vector<QLabel *> headers_;
};

} // namespace qv
