/*
 * Walks the user from Google sign-in to a list of songs, with each slow step on its own thread. A
 * successful sign-in leads to the pick page, where a PickerWorker returns the picked files;
 * on_picked sorts them into folders and loose audio, and a BuildSongsWorker turns those into
 * SongInfo entries. Workers emit from their own threads, so results arrive as queued calls and the
 * widgets are touched on the GUI thread. Both done() and the destructor stop the workers before
 * the dialog goes away. A small adapter at the end presents the dialog as a SongPicker.
 */
#include "gui/downloader/gdrive_picker_dialog.h"

#include "core/naming/song_naming.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/oauth_worker.h"
#include "gui/workers/worker_drain.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <exception>

Q_LOGGING_CATEGORY(lcGDrivePicker, "gdrive_picker")

namespace qv {

namespace {

QString unexpected(const char *what) { return QStringLiteral("Unexpected error: ") + QString::fromUtf8(what); }

// Queued signals copy their arguments through Qt's meta-type system, so both vector types must be
// registered before a worker emits one across threads. The static initialiser runs once, however
// many workers and dialogs call this.
void register_types() {
    static const bool once = [] {
        qRegisterMetaType<std::vector<gdrive::GDriveFile>>();
        qRegisterMetaType<std::vector<SongInfo>>();
        return true;
    }();
    (void)once;
}

// The parent may be null: the dialog creates its status labels that way, and make_page adopts them
// later.
QLabel *small_label(const QString &text, const char *colour, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(label_style(css(colour), Fonts::SIZE_SMALL));
    return l;
}

// One page: icon, title, text, button, then the extra widgets, centred
// between stretches.
QWidget *make_page(const QString &icon_name, const QString &title, const QString &text, QPushButton *button,
                   const QList<QWidget *> &below, QWidget *parent) {
    auto *page = new QWidget(parent);
    auto *v = new QVBoxLayout(page);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(Spacing::LARGE);
    v->addStretch(1);
    auto *icon = new QLabel(page);
    icon->setObjectName(QStringLiteral("page_icon"));
    icon->setPixmap(icons::pixmap(icon_name, css(Colors::ACCENT_PRIMARY), 48));
    icon->setAlignment(Qt::AlignCenter);
    v->addWidget(icon);
    auto *heading = new QLabel(title, page);
    heading->setAlignment(Qt::AlignCenter);
    heading->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_HEADER, 600));
    v->addWidget(heading);
    v->addWidget(small_label(text, Colors::TEXT_SECONDARY, page));
    // Reparenting hands ownership to the page, so the caller's pointers stay valid for as long as
    // the page lives.
    button->setParent(page);
    button->setProperty("class", QStringLiteral("primary"));
    button->setMinimumHeight(Sizes::CONTROL_H);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(button);
    row->addStretch(1);
    v->addLayout(row);
    for (QWidget *w : below) {
        w->setParent(page);
        v->addWidget(w);
    }
    v->addStretch(1);
    return page;
}

} // namespace

// ---- workers ----------------------------------------------------------------

PickerWorker::PickerWorker(QObject *parent) : QThread(parent), BrowserFlowSeams(gdrive::PICKER_TIMEOUT) {
    register_types();
}

// Ends with either done or error. An empty vector still counts as success and is left to
// on_picked. Exceptions are caught here because one that escaped QThread::run would terminate the
// program.
void PickerWorker::run() {
    std::optional<std::vector<gdrive::GDriveFile>> files;
    QString message;
    try {
        const BrowserOpener open = browser_opener();
        // The flag goes in by address, so that a cancel() from another thread can reach the flow
        // while it waits.
        auto r = gdrive::run_picker(open, [this](const QString &text) { emit status(text); }, &cancel_, timeout_,
                                    options_);
        if (r) files = std::move(r.value());
        else message = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcGDrivePicker, "Google Drive picker failed: %s", e.what());
        message = unexpected(e.what());
    } catch (...) {
        message = unexpected("unknown failure");
    }
    // Emitted outside the try block, so an exception from a directly connected slot cannot turn
    // one outcome into a second signal.
    if (files) emit done(*files);
    else emit error(message);
}

BuildSongsWorker::BuildSongsWorker(std::vector<PickedFolder> folders, std::vector<gdrive::GDriveFile> loose,
                                   bool use_llm, QObject *parent)
    : QThread(parent), folders_(std::move(folders)), loose_(std::move(loose)), use_llm_(use_llm) {
    register_types();
}

// Follows the pattern of PickerWorker::run, but passes no cancel flag, so a build that has started
// runs to its end.
void BuildSongsWorker::run() {
    std::optional<std::vector<SongInfo>> songs;
    QString message;
    try {
        auto r = build_songs_from_pick(folders_, loose_, use_llm_, [this](const QString &text) { emit status(text); });
        if (r) songs = std::move(r.value());
        else message = r.error();
    } catch (const std::exception &e) {
        qCWarning(lcGDrivePicker, "Reading the Drive selection failed: %s", e.what());
        message = unexpected(e.what());
    } catch (...) {
        message = unexpected("unknown failure");
    }
    if (songs) emit done(*songs);
    else emit error(message);
}

// ---- dialog -----------------------------------------------------------------

GDrivePickerDialog::GDrivePickerDialog(QWidget *parent) : QDialog(parent) {
    register_types();
    setWindowTitle(QStringLiteral("Add from Google Drive"));
    resize(520, 360);
    setMinimumSize(420, 300);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::XXL, Spacing::XXL, Spacing::XXL, Spacing::XL);
    outer->setSpacing(Spacing::LARGE);

    stack_ = new QStackedWidget(this);
    // The button and the status label must exist before make_page, which takes them as arguments;
    // they have no parent until then.
    sign_in_ = new QPushButton(QStringLiteral("Sign in with Google"));
    connect_status_ = small_label(QString(), Colors::TEXT_TERTIARY, nullptr);
    connect_page_ = make_page(
        QStringLiteral("cloud"), QStringLiteral("Connect Google Drive"),
        QStringLiteral("Sign in with Google, then pick the stems or song folders you want. Quivolt only ever gets "
                       "access to the items you pick - nothing else in your Drive, and it never changes anything."),
        sign_in_, {connect_status_}, stack_);

    choose_ = new QPushButton(QStringLiteral("Choose from Google Drive"));
    busy_ = new QProgressBar;
    // A range of 0 to 0 puts the bar in Qt's busy mode, which moves without a percentage; the
    // workers report text only.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setFixedHeight(4);
    busy_->hide();
    pick_status_ = small_label(QString(), Colors::TEXT_TERTIARY, nullptr);
    pick_page_ = make_page(
        QStringLiteral("folder"), QStringLiteral("Pick from Google Drive"),
        QStringLiteral("Choosing opens Google Drive in your browser. Tick a whole song folder to import it as one song "
                       "(its audio files become the stems), or tick individual audio files."),
        choose_, {busy_, pick_status_}, stack_);
    stack_->addWidget(connect_page_);
    stack_->addWidget(pick_page_);
    outer->addWidget(stack_, 1);

    auto *bottom = new QHBoxLayout;
    bottom->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    bottom->addWidget(cancel_);
    outer->addLayout(bottom);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(sign_in_, &QPushButton::clicked, this, &GDrivePickerDialog::start_connect);
    connect(choose_, &QPushButton::clicked, this, &GDrivePickerDialog::start_picker);

    // An account that is already connected skips the sign-in page.
    if (gdrive::is_connected()) show_pick_page();
    else stack_->setCurrentWidget(connect_page_);
}

// Deleting the dialog without closing it does not pass through done(), so the workers are stopped
// here too. They are children of the dialog, and destroying a QThread that still runs aborts the
// program.
GDrivePickerDialog::~GDrivePickerDialog() { stop_workers(); }

void GDrivePickerDialog::start_connect() {
    // A finished worker deletes itself and its QPointer turns null, hence the pointer test before
    // isRunning().
    if (connect_worker_ && connect_worker_->isRunning()) return;
    sign_in_->setEnabled(false);
    connect_status_->setText(QStringLiteral("Starting…"));
    auto *w = new GDriveOAuthWorker(this);
    if (opener_) w->set_browser_opener(opener_);
    w->set_flow_options(options_);
    if (timeout_) w->set_timeout(*timeout_);
    connect(w, &GDriveOAuthWorker::status, connect_status_, &QLabel::setText);
    connect(w, &GDriveOAuthWorker::success, this, [this] {
        sign_in_->setEnabled(true);
        show_pick_page();
    });
    // A failure stays on the connect page with the reason under the button, ready for another
    // attempt.
    connect(w, &GDriveOAuthWorker::error, this, [this](const QString &message) {
        sign_in_->setEnabled(true);
        connect_status_->setText(message);
    });
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    connect_worker_ = w;
    w->start();
}

// The email is read on each call, so an account that has just signed in shows in the title; an
// empty one leaves the plain title.
void GDrivePickerDialog::show_pick_page() {
    const QString email = gdrive::connected_email();
    setWindowTitle(email.isEmpty() ? QStringLiteral("Add from Google Drive")
                                   : QStringLiteral("Add from Google Drive - %1").arg(email));
    choose_->setEnabled(true);
    pick_status_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    pick_status_->clear();
    stack_->setCurrentWidget(pick_page_);
}

// Brings the page back to idle after an attempt that gave nothing to build. The colour tells the
// cases apart: neutral for an empty pick, warning for files of the wrong type, error for a worker
// that failed.
void GDrivePickerDialog::pick_failed(const QString &text, const char *colour) {
    busy_->hide();
    choose_->setEnabled(true);
    pick_status_->setStyleSheet(label_style(css(colour), Fonts::SIZE_SMALL));
    pick_status_->setText(text);
}

// The button stays disabled and the bar visible after a successful pick, because the build step
// follows directly; pick_failed or on_built ends the busy state.
void GDrivePickerDialog::start_picker() {
    if (picker_worker_ && picker_worker_->isRunning()) return;
    choose_->setEnabled(false);
    busy_->show();
    // An earlier failure may have left the label coloured, so the neutral style is restored with
    // the new text.
    pick_status_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    pick_status_->setText(QStringLiteral("Opening Google Drive in your browser…"));
    auto *w = new PickerWorker(this);
    // These must be set before start(), because run() reads them on the worker thread. Without an
    // override the worker keeps the values it was built with.
    if (opener_) w->set_browser_opener(opener_);
    w->set_flow_options(options_);
    if (timeout_) w->set_timeout(*timeout_);
    connect(w, &PickerWorker::status, pick_status_, &QLabel::setText);
    connect(w, &PickerWorker::done, this, &GDrivePickerDialog::on_picked);
    connect(w, &PickerWorker::error, this, [this](const QString &m) { pick_failed(m, Colors::ERROR); });
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    picker_worker_ = w;
    w->start();
}

// Files that are neither folder nor audio are dropped silently as long as something usable
// remains. One folder, two audio files and a PDF give one PickedFolder and two loose files; the
// PDF alone gives the warning.
void GDrivePickerDialog::on_picked(const std::vector<gdrive::GDriveFile> &files) {
    if (files.empty()) {
        pick_failed(QStringLiteral("Nothing was picked. Try again when ready."), Colors::TEXT_TERTIARY);
        return;
    }
    std::vector<PickedFolder> folders;
    std::vector<gdrive::GDriveFile> loose;
    for (const auto &f : files) {
        if (f.is_folder()) folders.push_back({f.id, f.name});
        else if (f.is_audio()) loose.push_back(f);
    }
    if (folders.empty() && loose.empty()) {
        pick_failed(QStringLiteral("Those aren't audio files. Pick a folder of stems or audio files (mp3, wav, flac, …)."),
                    Colors::WARNING);
        return;
    }
    if (build_worker_ && build_worker_->isRunning()) return;
    pick_status_->setText(QStringLiteral("Reading your selection…"));
    // Both lists are moved away here and must not be read afterwards. Whether a language model is
    // available is asked on the GUI thread; the worker gets only the answer.
    auto *w = new BuildSongsWorker(std::move(folders), std::move(loose), llm_available(), this);
    connect(w, &BuildSongsWorker::status, pick_status_, &QLabel::setText);
    connect(w, &BuildSongsWorker::done, this, &GDrivePickerDialog::on_built);
    connect(w, &BuildSongsWorker::error, this, [this](const QString &m) {
        pick_failed(QStringLiteral("Could not read your selection: %1").arg(m), Colors::ERROR);
    });
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    build_worker_ = w;
    w->start();
}

// An empty list is a successful build without audio, so the dialog stays open for another pick.
void GDrivePickerDialog::on_built(const std::vector<SongInfo> &songs) {
    busy_->hide();
    if (songs.empty()) {
        choose_->setEnabled(true);
        warning_box(this, QStringLiteral("No Audio Found"),
                    QStringLiteral("The selection contains no audio files. Pick folders that hold stem files (mp3, "
                                   "wav, flac, …) or the audio files themselves."));
        return;
    }
    // Stored before accept(), since the caller reads selected_songs() once the dialog has closed.
    songs_ = songs;
    accept();
}

// Collects the workers that still exist and releases them together. The destructor comes here
// again after done(), so it has to stand a second call.
void GDrivePickerDialog::stop_workers() {
    QList<QThread *> running;
    for (QThread *t : {static_cast<QThread *>(connect_worker_.data()), static_cast<QThread *>(picker_worker_.data()),
                       static_cast<QThread *>(build_worker_.data())})
        if (t) running << t;
    release_threads(running);
}

// Accepting, cancelling and closing the window all end in done(), which makes it the one place to
// stop the workers before the dialog hides.
void GDrivePickerDialog::done(int result) {
    stop_workers();
    QDialog::done(result);
}

namespace {

// Adapts the dialog to SongPicker. A Qt parent may delete the dialog first; the QPointer then
// reads null, so exec() returns 0, the song list is empty and the destructor deletes nothing.
class GDrivePicker final : public SongPicker {
public:
    explicit GDrivePicker(QWidget *parent) : dialog_(new GDrivePickerDialog(parent)) {}
    ~GDrivePicker() override { delete dialog_.data(); }
    int exec() override { return dialog_ && run_dialog(*dialog_) == QDialog::Accepted ? 1 : 0; }
    std::vector<SongInfo> selected_songs() const override {
        return dialog_ ? dialog_->selected_songs() : std::vector<SongInfo>{};
    }

private:
    QPointer<GDrivePickerDialog> dialog_;
};

} // namespace

// The pointer must come from a QWidget pointer or be null: a static_cast from void* neither checks
// nor adjusts it.
std::unique_ptr<SongPicker> make_gdrive_picker(void *parent) {
    return std::make_unique<GDrivePicker>(static_cast<QWidget *>(parent));
}

} // namespace qv
