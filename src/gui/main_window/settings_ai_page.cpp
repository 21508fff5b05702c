// The AI page of the Settings window: credits or own keys, the chat provider
// with a key and model per provider kept for the whole opening, the
// ElevenLabs key, the two language-model switches, where stems are split and
// the separation engine's state. Connecting, testing a key and installing the
// engine act at once; everything else waits for Save.
#include "gui/main_window/settings_dialog.h"

#include "core/app/secrets.h"
#include "core/acquisition/gdrive.h"
#include "core/components/components.h"
#include "core/guidevoice/guide_voice.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "core/separation/separator.h"
#include "gui/dialogs/ml_engine_install_dialog.h"
#include "gui/dialogs/model_picker.h"
#include "gui/main_window/settings_page_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workers/oauth_worker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace qv {

using namespace settings_kit;

namespace {

// Both texts appear when the page is built and again after an install or reinstall, so the line
// set by a finished install reads the same as the one shown at the next opening.
const char *const ENGINE_GPU_TEXT = "Engine installed - GPU acceleration active.";
const char *const ENGINE_READY_TEXT = "Engine installed - ready.";

// An opener supplied through the connection seams replaces the system browser. The result matters:
// on false, callers print the address so the user can go there by hand.
bool open_in_browser(const QString &url) {
    const BrowserOpener &open = SettingsDialog::connection_seams().browser;
    return open ? open(url) : open_system_browser(url);
}

// Checks the type actually held instead of trying a conversion. A key absent from the summary map
// gives an invalid QVariant, which toLongLong would turn into 0, so without this test the status
// could report 0/0 characters used.
bool whole_number(const QVariant &v) {
    const QMetaType::Type t = static_cast<QMetaType::Type>(v.typeId());
    return t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::UInt || t == QMetaType::ULongLong;
}

// The echo mode hides the key on screen only; text() still returns the real characters, which
// testing, browsing and saving read.
QLineEdit *password_field(QWidget *parent) {
    auto *edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

} // namespace

// Builds the page from top to bottom, and the order carries weight: _llm_load_provider writes into
// the key, model, connect and status widgets, and _apply_advanced_visibility into the containers,
// so both run only once those exist. Fields are filled from the settings and the secret store
// here, and nothing is written back until Save.
QWidget *SettingsDialog::_create_ai_tab(QWidget *parent) {
    auto *page = new QWidget(parent);
    QVBoxLayout *layout = page_layout(page);

    advanced_box = new QCheckBox(QStringLiteral("Use my own API keys (BYOK) instead of credits - free"), page);
    advanced_box->setToolTip(
        QStringLiteral("The AI tools are optional either way.\nOff: one Quivolt account covers every AI feature with "
                       "credits - nothing to set up.\nOn: bring your own provider keys and pay Quivolt nothing - add "
                       "a key for every AI feature you want to use."));
    // Set before the signal is connected. Otherwise a stored "on" would fire the handler at once,
    // and _apply_advanced_visibility would use own_key_container and the two labels before they
    // are created.
    advanced_box->setChecked(advanced_mode());
    connect(advanced_box, &QCheckBox::toggled, this, &SettingsDialog::_on_advanced_mode_toggled);
    layout->addWidget(advanced_box);
    credits_info_label = small_text(QStringLiteral(
        "AI features - guide voices, transcription and categorisation - run on your Quivolt credits. Nothing to set "
        "up; top up any time in Settings → Account. (Stem splitting runs on this computer by default; the cloud "
        "option below uses credits.)"));
    layout->addWidget(credits_info_label);
    advanced_warning_label = small_text(QStringLiteral(
        "Advanced mode is on - Quivolt credits are bypassed. Add a key for EVERY feature you want to use; anything "
        "left without a key won't work."), Colors::WARNING);
    layout->addWidget(advanced_warning_label);

    // ---- own keys: chat provider ----
    own_key_container = new QWidget(page);
    QVBoxLayout *own = bare_column(own_key_container);
    own->addSpacing(Spacing::LARGE);
    own->addWidget(_create_label(QStringLiteral("AI Provider")));
    llm_provider_combo = new QComboBox(own_key_container);
    // The provider id travels as item data beside the visible name. Everything later reads the id,
    // so the name serves only as display text.
    for (const LLMProvider &p : byok_providers()) llm_provider_combo->addItem(p.name, p.id);
    llm_provider_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    own->addWidget(llm_provider_combo);

    // The name and URL fields share one widget so that _llm_load_provider can show or hide them
    // together, depending on whether the provider's base URL can be edited.
    llm_custom_block = new QWidget(own_key_container);
    QVBoxLayout *custom = bare_column(llm_custom_block);
    custom->addWidget(_create_label(QStringLiteral("Endpoint Name")));
    llm_custom_name_edit = new QLineEdit(llm_custom_block);
    llm_custom_name_edit->setPlaceholderText(QStringLiteral("My LLM"));
    // The endpoint name and URL have one setting each and no per-provider cache. They are loaded
    // once, stay filled while hidden, and are saved whichever provider is shown.
    llm_custom_name_edit->setText(settings.value(QStringLiteral("llm_custom_name")).toString());
    custom->addWidget(llm_custom_name_edit);
    custom->addWidget(_create_label(QStringLiteral("Base URL (OpenAI-compatible)")));
    llm_custom_base_url_edit = new QLineEdit(llm_custom_block);
    llm_custom_base_url_edit->setPlaceholderText(QStringLiteral("https://api.example.com/v1"));
    llm_custom_base_url_edit->setText(settings.value(QStringLiteral("llm_custom_base_url")).toString());
    custom->addWidget(llm_custom_base_url_edit);
    own->addWidget(llm_custom_block);

    own->addWidget(_create_label(QStringLiteral("API Key")));
    auto *key_row = new QHBoxLayout;
    key_row->setSpacing(Spacing::MEDIUM);
    llm_key_edit = password_field(own_key_container);
    llm_connect_button = _create_connect_button(QStringLiteral("Connect"));
    // One handler serves all providers. _llm_load_provider changes the button's text and
    // visibility, and the handler looks up the shown provider again to choose between a sign-in
    // and a web page.
    connect(llm_connect_button, &QPushButton::clicked, this, &SettingsDialog::_on_llm_connect_clicked);
    key_row->addWidget(llm_key_edit, 1);
    key_row->addWidget(llm_connect_button);
    own->addLayout(key_row);
    llm_status_line = status_line();
    own->addWidget(llm_status_line);
    own->addWidget(_create_label(QStringLiteral("Model")));
    auto *model_row = new QHBoxLayout;
    model_row->setSpacing(Spacing::MEDIUM);
    llm_model_edit = new QLineEdit(own_key_container);
    llm_browse_button = _create_secondary_button(QStringLiteral("Browse…"));
    llm_browse_button->setToolTip(QStringLiteral("Pick a model from the provider's live catalogue"));
    connect(llm_browse_button, &QPushButton::clicked, this, &SettingsDialog::_browse_llm_models);
    model_row->addWidget(llm_model_edit, 1);
    model_row->addWidget(llm_browse_button);
    own->addLayout(model_row);

    // ---- own keys: ElevenLabs ----
    elevenlabs_container = new QWidget(own_key_container);
    // This block sits inside own_key_container, so switching to credits hides it along with the
    // chat provider fields without separate handling.
    QVBoxLayout *eleven = bare_column(elevenlabs_container);
    eleven->addSpacing(Spacing::LARGE);
    eleven->addWidget(_create_label(QStringLiteral("ElevenLabs (guide voice & transcription)")));
    elevenlabs_credits_box = new QCheckBox(QStringLiteral("Use Quivolt AI credits (recommended)"), elevenlabs_container);
    elevenlabs_credits_box->setToolTip(QStringLiteral(
        "Guide voices and lyric transcription run on your Quivolt account credits - no ElevenLabs account needed. "
        "Untick to use your own ElevenLabs API key instead."));
    // With nothing stored yet the box starts ticked, so credits are the default for ElevenLabs
    // even in own-key mode.
    elevenlabs_credits_box->setChecked(settings.value(QLatin1String(ELEVENLABS_USE_CREDITS_SETTING), true).toBool());
    eleven->addWidget(elevenlabs_credits_box);
    eleven->addWidget(small_text(QStringLiteral(
        "With credits on (and you're signed in on the Account tab), guide voices and lyric transcription just work - "
        "no ElevenLabs account needed. The fields below are the bring-your-own-key alternative.")));
    eleven->addWidget(_create_label(QStringLiteral("ElevenLabs API Key")));
    elevenlabs_key_edit = password_field(elevenlabs_container);
    elevenlabs_key_edit->setPlaceholderText(QStringLiteral("sk_..."));
    // Filling the field in code leaves isModified() false. _on_secret_arrived relies on that to
    // tell an untouched field, which it may refill when the key turns up late, from one the user
    // has typed in.
    elevenlabs_key_edit->setText(get_secret(QStringLiteral("elevenlabs_key")));
    eleven->addWidget(elevenlabs_key_edit);
    auto *eleven_buttons = new QHBoxLayout;
    eleven_buttons->setSpacing(Spacing::MEDIUM);
    elevenlabs_connect_button = _create_connect_button(QStringLiteral("Connect ElevenLabs"));
    elevenlabs_connect_button->setToolTip(QStringLiteral("Open the ElevenLabs API keys page in your browser"));
    connect(elevenlabs_connect_button, &QPushButton::clicked, this, &SettingsDialog::_connect_elevenlabs);
    elevenlabs_test_button = _create_secondary_button(QStringLiteral("Test key"));
    elevenlabs_test_button->setToolTip(QStringLiteral("Validate the API key above against ElevenLabs"));
    connect(elevenlabs_test_button, &QPushButton::clicked, this, &SettingsDialog::_test_elevenlabs);
    eleven_buttons->addWidget(elevenlabs_connect_button);
    eleven_buttons->addWidget(elevenlabs_test_button);
    eleven_buttons->addStretch(1);
    eleven->addLayout(eleven_buttons);
    elevenlabs_status_line = status_line();
    eleven->addWidget(elevenlabs_status_line);
    eleven->addWidget(small_text(QStringLiteral(
        "ElevenLabs has no one-click login: Connect opens its API keys page, where you sign in and create a key. "
        "Paste it above and confirm it with Test key. The voice itself is chosen on the Guide Voice page.")));
    own->addWidget(elevenlabs_container);
    layout->addWidget(own_key_container);

    // Starting provider; the change handler comes after the first load.
    int start = llm_provider_combo->findData(active_provider_id());
    // findData gives -1 when the active provider is not among the offered ones. The first entry is
    // shown instead, and Save then stores that entry as the provider unless the user picks
    // another.
    if (start < 0) start = 0;
    llm_provider_combo->setCurrentIndex(start);
    // The shown id is kept apart from the combo box because, when the change signal arrives, the
    // combo already points at the new provider while the fields still hold the old one's text.
    _llm_shown_provider = llm_provider_combo->itemData(start).toString();
    _llm_load_provider(_llm_shown_provider);
    connect(llm_provider_combo, &QComboBox::currentIndexChanged, this, &SettingsDialog::_on_llm_provider_changed);

    // ---- options shown in both modes ----
    section_gap(layout);
    llm_categorization_box = new QCheckBox(QStringLiteral("Enable LLM Auto-Categorization"), page);
    llm_categorization_box->setToolTip(QStringLiteral("Use AI to intelligently categorize tracks based on filenames"));
    llm_categorization_box->setChecked(settings.value(QStringLiteral("enable_llm_categorization"), false).toBool());
    layout->addWidget(llm_categorization_box);
    llm_sanitization_box = new QCheckBox(QStringLiteral("Enable LLM Title/Artist Sanitization"), page);
    llm_sanitization_box->setToolTip(
        QStringLiteral("Use AI to clean up track titles and artist names for better lyrics matching"));
    llm_sanitization_box->setChecked(settings.value(QStringLiteral("enable_llm_sanitization"), false).toBool());
    layout->addWidget(llm_sanitization_box);
    layout->addWidget(small_text(QStringLiteral(
        "Both use the chosen AI provider (OpenRouter, NanoGPT or any OpenAI-compatible endpoint) on track metadata: "
        "categorisation assigns roles to tracks, sanitisation cleans messy titles for display and lyrics matching. "
        "The model is the one picked with Browse… above.")));

    section_gap(layout);
    layout->addWidget(_create_label(QStringLiteral("Stem Splitting")));
    separation_local_choice =
        new QRadioButton(QStringLiteral("On this computer (default - free, private, works offline)"), page);
    separation_cloud_choice = new QRadioButton(QStringLiteral("Quivolt Cloud (fast GPU, uses AI credits)"), page);
    // Cloud splitting needs a signed-in account, so this state decides whether the cloud choice
    // can be picked at all.
    cloud_separation_usable_ = account_client()->is_signed_in();
    if (!cloud_separation_usable_) {
        separation_cloud_choice->setEnabled(false);
        separation_cloud_choice->setToolTip(QStringLiteral("Sign in on the Account tab to use cloud separation with credits."));
    }
    // A stored "cloud" is shown as local while the user is signed out, since a disabled button
    // should not be the selected one. The stored value is not lost: _save_ai writes the mode only
    // if the cloud button is enabled.
    const bool cloud = cloud_separation_usable_ && separation_mode() == QLatin1String("cloud");
    (cloud ? separation_cloud_choice : separation_local_choice)->setChecked(true);
    layout->addWidget(separation_local_choice);
    layout->addWidget(separation_cloud_choice);

    engine_status_line = new QLabel(page);
    engine_status_line->setWordWrap(true);
    engine_status_line->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    layout->addWidget(engine_status_line);
    // Three cases, tested in this order: engine not installed, installed but leaving the GPU
    // unused, and ready. Only the first two create engine_button, each with its own handler.
    if (!ml_engine::deps_installed()) {
        engine_status_line->setText(QStringLiteral("Needs a one-time engine download (%1, matched to this machine's "
                                                   "hardware) - offered automatically the first time you split a song.")
                                        .arg(ml_engine::download_size_hint()));
        engine_button = _create_secondary_button(QStringLiteral("Download engine now…"));
        connect(engine_button, &QPushButton::clicked, this, &SettingsDialog::_install_ml_engine);
    } else if (ml_engine::gpu_acceleration_missing()) {
        engine_status_line->setText(QStringLiteral(
            "Engine installed, but running on CPU - your NVIDIA GPU isn't being used (a CPU-only build is installed). "
            "Reinstall with GPU support for a big speedup."));
        engine_button = _create_secondary_button(QStringLiteral("Reinstall with GPU support…"));
        connect(engine_button, &QPushButton::clicked, this, &SettingsDialog::_reinstall_ml_engine_gpu);
    } else {
        engine_status_line->setText(QString::fromUtf8(ml_engine::engine_is_gpu_build() ? ENGINE_GPU_TEXT
                                                                                        : ENGINE_READY_TEXT));
    }
    // A ready engine needs no action, so the pointer is still null here and no button row is
    // added.
    if (engine_button) {
        auto *row = new QHBoxLayout;
        row->addWidget(engine_button);
        row->addStretch(1);
        layout->addLayout(row);
    }
    layout->addStretch(1);

    // The checkbox was set before its signal was connected, so no toggle has applied the starting
    // mode. This call does it, now that each widget it touches exists.
    _apply_advanced_visibility();
    return page;
}

// The signal's argument is ignored because the shared method reads the checkbox itself, which lets
// the page builder call the same code without a toggle.
void SettingsDialog::_on_advanced_mode_toggled(bool) { _apply_advanced_visibility(); }

// Shows either the own-key widgets or the credits text, never both. It follows the checkbox rather
// than the stored mode, so the page changes at once although the mode is stored only on Save. The
// two null checks are separate because this page's widgets and tts_advanced_container need not
// exist at the same time.
void SettingsDialog::_apply_advanced_visibility() {
    // Until the AI page is built its switch would show the stored mode.
    const bool own = advanced_box ? advanced_box->isChecked() : advanced_mode();
    if (advanced_box) {
        own_key_container->setVisible(own);
        advanced_warning_label->setVisible(own);
        credits_info_label->setVisible(!own);
    }
    if (tts_advanced_container) tts_advanced_container->setVisible(own);
}

// Fills the fields for one provider, preferring values kept during this opening over stored ones.
// It overwrites whatever the fields hold, so the previous provider's text must have been kept
// first, as _on_llm_provider_changed does.
void SettingsDialog::_llm_load_provider(const QString &provider_id) {
    const LLMProvider p = get_provider(provider_id);
    llm_custom_block->setVisible(p.editable_base_url);
    // The test is whether an entry exists, not whether it is empty. If the user clears a key,
    // switches away and comes back, the cached empty text is shown; falling back on empty would
    // bring the stored key back and undo the deletion.
    const auto key = _llm_key_cache.find(p.id);
    llm_key_edit->setText(key != _llm_key_cache.end() ? key->second : get_secret(p.key_name()));
    llm_key_edit->setPlaceholderText(p.key_placeholder);
    // Same rule as for the key: a cached model wins even when blank, and the provider's default
    // appears only as the placeholder in an empty field.
    const auto model = _llm_model_cache.find(p.id);
    llm_model_edit->setText(model != _llm_model_cache.end() ? model->second : provider_model(p));
    llm_model_edit->setPlaceholderText(p.default_model.isEmpty() ? QStringLiteral("model id") : p.default_model);
    // Sign-in comes before the key page, so a provider offering both gets the one-click route.
    // With neither, the button is hidden because it would have nothing to do.
    if (p.supports_oauth) {
        llm_connect_button->setText(QStringLiteral("Connect with %1").arg(p.name));
        llm_connect_button->setToolTip(QStringLiteral("Sign in in your browser and acquire an API key automatically"));
        llm_connect_button->setVisible(true);
        // The user may leave this provider and return while a sign-in is still running. The button
        // then has to come back disabled, since a second click would be ignored anyway.
        llm_connect_button->setEnabled(!(openrouter_worker && openrouter_worker->isRunning()));
    } else if (!p.signup_url.isEmpty()) {
        llm_connect_button->setText(QStringLiteral("Get API key"));
        llm_connect_button->setToolTip(QStringLiteral("Open %1 to create an API key").arg(p.signup_url));
        llm_connect_button->setVisible(true);
        llm_connect_button->setEnabled(true);
    } else {
        llm_connect_button->setVisible(false);
    }
    // Clears the line so that a message about the previous provider is not read as being about
    // this one.
    _set_status(llm_status_line, QString(), css(Colors::TEXT_SECONDARY));
}

// Keeps the old provider's text, then moves on to the new one. Going from A to B, the fields still
// hold A's key and model on entry; they are filed under A, the shown id becomes B, and only then
// are the fields overwritten. Changing the id first would file A's key under B.
void SettingsDialog::_on_llm_provider_changed(int index) {
    _keep_shown_llm_key();
    // Unlike the key, the model is kept whether or not it was edited, so Save writes a model
    // setting for each provider that was shown.
    _llm_model_cache[_llm_shown_provider] = llm_model_edit->text();
    _llm_shown_provider = llm_provider_combo->itemData(index).toString();
    _llm_load_provider(_llm_shown_provider);
}

// Works from the shown provider: sign-in if it is supported, otherwise its key page. The sign-in
// started here is always OpenRouter's, and the page route only opens the browser, leaving the user
// to paste the key.
void SettingsDialog::_on_llm_connect_clicked() {
    const LLMProvider p = get_provider(_llm_shown_provider);
    if (p.supports_oauth) {
        _connect_openrouter();
        return;
    }
    if (p.signup_url.isEmpty()) return;
    if (open_in_browser(p.signup_url))
        _set_status(llm_status_line,
                    QStringLiteral("Opened %1 - create a key, paste it above, then Save Settings.").arg(p.signup_url),
                    css(Colors::TEXT_SECONDARY));
    else
        _set_status(llm_status_line, QStringLiteral("Couldn't open a browser. Visit %1 manually.").arg(p.signup_url),
                    css(Colors::WARNING));
}

// Runs the browser sign-in on a worker thread and returns at once; results come back as signals.
// The user can switch provider meanwhile, so each handler checks which one is shown before
// touching the shared key field, button or status line.
void SettingsDialog::_connect_openrouter() {
    // One sign-in at a time. The pointer is tested first because it is null when no worker is
    // active.
    if (openrouter_worker && openrouter_worker->isRunning()) return;
    const QString provider = QString::fromLatin1(OPENROUTER_ID);
    // The id is captured by value because the lambda outlives this call inside the signal
    // handlers. The comparison runs when a signal arrives, so it sees the provider shown then, not
    // the one shown at the click.
    const auto shown = [this, provider] { return _llm_shown_provider == provider; };
    llm_connect_button->setEnabled(false);
    _set_status(llm_status_line, QStringLiteral("Starting…"), css(Colors::TEXT_SECONDARY));
    auto *worker = new OpenRouterOAuthWorker(this);
    const ConnectionSeams &seams = connection_seams();
    // Both overrides have to be set before start(), as the thread uses its configuration once
    // running.
    if (seams.browser) worker->set_browser_opener(seams.browser);
    if (seams.openrouter_flow) worker->set_flow_options(*seams.openrouter_flow);
    connect(worker, &OpenRouterOAuthWorker::status, this, [this, shown](const QString &text) {
        if (shown()) _set_status(llm_status_line, text, css(Colors::TEXT_SECONDARY));
    });
    // The key is OpenRouter's whichever provider is shown by now: it goes into
    // OpenRouter's cache, and into the field only while OpenRouter is shown.
    connect(worker, &OpenRouterOAuthWorker::success, this, [this, shown, provider](const QString &key) {
        // The cache entry is made even if another provider is shown. Save writes keys from the
        // cache, and _llm_load_provider finds this one when the user returns.
        _llm_key_cache[provider] = key;
        if (!shown()) return;
        llm_key_edit->setText(key);
        llm_connect_button->setEnabled(true);
        _set_status(llm_status_line, QStringLiteral("Connected - API key acquired. Click Save Settings to keep it."),
                    css(Colors::SUCCESS), QStringLiteral("check"));
    });
    connect(worker, &OpenRouterOAuthWorker::error, this, [this, shown](const QString &text) {
        // Nothing is re-enabled while another provider is shown, because the button is then that
        // provider's. _llm_load_provider sets its state again on return.
        if (!shown()) return;
        llm_connect_button->setEnabled(true);
        _set_status(llm_status_line, text, css(Colors::ERROR), QStringLiteral("x"));
    });
    // Runs after success and failure alike. The pointer is cleared only if it still names this
    // worker: isRunning() can already be false before this handler is delivered, so a new sign-in
    // may have replaced it. deleteLater is used because the worker is the sender of the signal
    // being handled.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (openrouter_worker == worker) openrouter_worker = nullptr;
        worker->deleteLater();
    });
    openrouter_worker = worker;
    worker->start();
}

// Opens the model list using what is in the fields now, so an endpoint and key can be tried before
// they are saved. The chosen model goes into the field and, like a typed one, waits for Save.
void SettingsDialog::_browse_llm_models() {
    const LLMProvider p = get_provider(_llm_shown_provider);
    const QString root = p.editable_base_url ? llm_custom_base_url_edit->text().trimmed() : p.base_url;
    // Without an address there is nowhere to ask for models, unless the provider has a rich
    // catalogue, which is let through with an empty base URL.
    if (root.isEmpty() && !p.rich_catalogue) {
        _set_status(llm_status_line, QStringLiteral("Enter a Base URL first to browse models."), css(Colors::WARNING));
        return;
    }
    ModelPickerOptions options;
    options.provider_id = p.id;
    // The user's endpoint name is used only for the editable provider and only if it is not blank.
    // A name of three spaces trims to nothing, so the provider's own name is used.
    options.provider_name = p.editable_base_url && !llm_custom_name_edit->text().trimmed().isEmpty()
                                ? llm_custom_name_edit->text().trimmed()
                                : p.name;
    options.base_url = root;
    options.api_key = llm_key_edit->text().trimmed();
    options.rich = p.rich_catalogue;
    if (connection_seams().model_picker) connection_seams().model_picker(options);
    ModelPickerDialog picker(llm_model_edit->text().trimmed(), this, options);
    if (run_dialog(picker) != QDialog::Accepted) return;
    // Accepting without a selection gives an empty id. The field is then left alone, so a model
    // typed by hand is not wiped.
    if (const QString id = picker.selected_model_id(); !id.isEmpty()) llm_model_edit->setText(id);
}

void SettingsDialog::_connect_elevenlabs() {
    const QString page = QString::fromLatin1(elevenlabs::ELEVENLABS_KEYS_PAGE);
    if (open_in_browser(page))
        _set_status(elevenlabs_status_line,
                    QStringLiteral("Opened the ElevenLabs API keys page. Create a key, paste it above, then click "
                                   "\"Test key\"."),
                    css(Colors::TEXT_SECONDARY));
    else
        _set_status(elevenlabs_status_line, QStringLiteral("Couldn't open a browser. Visit %1 manually.").arg(page),
                    css(Colors::WARNING));
}

// Checks the key in the field, not the stored one, and stores nothing; a key that passes still
// needs Save. The request runs on a worker, and the button stays disabled until success or error
// is reported.
void SettingsDialog::_test_elevenlabs() {
    const QString key = elevenlabs_key_edit->text().trimmed();
    if (key.isEmpty()) {
        _set_status(elevenlabs_status_line, QStringLiteral("Enter or paste an API key first."), css(Colors::WARNING));
        return;
    }
    if (elevenlabs_validate_worker && elevenlabs_validate_worker->isRunning()) return;
    elevenlabs_test_button->setEnabled(false);
    _set_status(elevenlabs_status_line, QStringLiteral("Validating…"), css(Colors::TEXT_SECONDARY));
    auto *worker = new ElevenLabsValidateWorker(key, this);
    if (const QString root = connection_seams().elevenlabs_api_root; !root.isEmpty()) worker->set_api_root(root);
    connect(worker, &ElevenLabsValidateWorker::success, this, [this](const QVariantMap &summary) {
        elevenlabs_test_button->setEnabled(true);
        // A limited-scope key is accepted without account details, so this branch returns before
        // the tier and usage are read.
        if (summary.value(QStringLiteral("scoped")).toBool()) {
            _set_status(elevenlabs_status_line,
                        QStringLiteral("Key valid (limited-scope key - account details unavailable, but TTS will work)."),
                        css(Colors::SUCCESS), QStringLiteral("check"));
            return;
        }
        QString detail = QStringLiteral("tier: %1").arg(summary.value(QStringLiteral("tier")).toString());
        const QVariant used = summary.value(QStringLiteral("character_count"));
        const QVariant limit = summary.value(QStringLiteral("character_limit"));
        // Usage is added only if both numbers are whole. With tier "free", 1200 used and a limit
        // of 10000, the line reads "Connected (tier: free - 1,200/10,000 characters used)"; if
        // either is missing it is just "Connected (tier: free)".
        if (whole_number(used) && whole_number(limit)) {
            // The locale is fixed because the sentence around the numbers is English. The system
            // locale could group 10000 as 10.000, which reads as ten in English.
            const QLocale english(QLocale::English);
            detail += QStringLiteral(" - %1/%2 characters used")
                          .arg(english.toString(used.toLongLong()), english.toString(limit.toLongLong()));
        }
        _set_status(elevenlabs_status_line, QStringLiteral("Connected (%1)").arg(detail), css(Colors::SUCCESS),
                    QStringLiteral("check"));
    });
    connect(worker, &ElevenLabsValidateWorker::error, this, [this](const QString &text) {
        elevenlabs_test_button->setEnabled(true);
        _set_status(elevenlabs_status_line, text, css(Colors::ERROR), QStringLiteral("x"));
    });
    // As with the OpenRouter worker, the pointer is cleared only if it still refers to this
    // worker, so a late finish cannot drop a newer test.
    connect(worker, &QThread::finished, this, [this, worker] {
        if (elevenlabs_validate_worker == worker) elevenlabs_validate_worker = nullptr;
        worker->deleteLater();
    });
    elevenlabs_validate_worker = worker;
    worker->start();
}

// Installs at once, independent of Save. Cancelling leaves the status line as it was; after
// success the build is queried again, because whether it has GPU support is known only then.
void SettingsDialog::_install_ml_engine() {
    MlEngineInstallDialog installer(this);
    if (run_dialog(installer) != QDialog::Accepted) return;
    engine_status_line->setText(QString::fromUtf8(ml_engine::engine_is_gpu_build() ? ENGINE_GPU_TEXT
                                                                                    : ENGINE_READY_TEXT));
}

void SettingsDialog::_reinstall_ml_engine_gpu() {
    MlEngineInstallDialog installer(this, true);
    if (run_dialog(installer) != QDialog::Accepted) return;
    // An accepted dialog shows that the install finished, not that a GPU build resulted, so the
    // build is checked before GPU acceleration is announced.
    engine_status_line->setText(ml_engine::engine_is_gpu_build()
                                    ? QString::fromUtf8(ENGINE_GPU_TEXT)
                                    : QStringLiteral("Engine reinstalled, but still no GPU - see the log."));
}

// ---- Save ------------------------------------------------------------------------

namespace {

// Writes a key unless the store already holds exactly that (so an untouched
// field never asks the store for anything); an empty key deletes it.
void store_key(const QString &name, const QString &value, QStringList &refused) {
    if (get_secret(name) == value) return;
    // A failed write is added to the list instead of stopping the save, so the remaining keys are
    // still written and the caller has every error together.
    if (const auto s = set_secret(name, value); !s) refused << s.error();
}

} // namespace

// Handles a secret that becomes available after the window opened. It refreshes just the parts
// that depend on that name, then checks whether ElevenLabs has become usable. Pages may not be
// built yet, hence the null checks on their widgets.
void SettingsDialog::_on_secret_arrived(const QString &name) {
    // A field the user has typed in keeps what they typed.
    const auto fill = [&name](QLineEdit *edit) {
        if (edit && !edit->isModified()) edit->setText(get_secret(name));
    };
    if (name == QLatin1String("elevenlabs_key")) fill(elevenlabs_key_edit);
    const LLMProvider shown = get_provider(_llm_shown_provider);
    // Only the shown provider needs filling; others read the store when selected. The cache test
    // guards a key brought by sign-in: it was set in code, so isModified() is false and a late
    // stored key would otherwise replace it.
    if (name == shown.key_name() && !_llm_key_cache.count(shown.id)) fill(llm_key_edit);
    if (name == QLatin1String(REFRESH_TOKEN_NAME)) {
        _refresh_account_ui();
        if (account_client()->is_signed_in()) _refresh_credits_async();
    }
    if (name == QLatin1String(gdrive::REFRESH_TOKEN_SECRET)) _refresh_gdrive_status();
    // This goes one way and happens once: the flag stops repeated work, and nothing here disables
    // the choice again. It runs for any secret name, since availability is asked of
    // elevenlabs_available() rather than worked out from the name.
    if (!elevenlabs_usable_ && elevenlabs_choice && elevenlabs_available()) {
        elevenlabs_usable_ = true;
        elevenlabs_choice->setEnabled(true);
        elevenlabs_choice->setToolTip(QString());
        if (elevenlabs_unavailable_label) elevenlabs_unavailable_label->parentWidget()->hide();
    }
}

void SettingsDialog::_save_voice(QStringList &refused) {
    // The key and the credits box are on the AI page, the rest on the Guide
    // Voice page; a page not shown has nothing to save.
    if (elevenlabs_key_edit) {
        store_key(QStringLiteral("elevenlabs_key"), elevenlabs_key_edit->text(), refused);
        settings.setValue(QLatin1String(ELEVENLABS_USE_CREDITS_SETTING), elevenlabs_credits_box->isChecked());
    }
    if (!model_id_edit) return;
    settings.setValue(QLatin1String(guide_voice::ELEVENLABS_MODEL_SETTING), model_id_edit->text());
    settings.setValue(QLatin1String(guide_voice::ELEVENLABS_VOICE_SETTING), voice_id_edit->text());
    // A disabled ElevenLabs choice means the selection may not be what the user wants, so the
    // stored mode is left alone. Someone who had chosen ElevenLabs and saves while it is
    // unavailable keeps that choice.
    if (elevenlabs_choice->isEnabled())
        guide_voice::set_guide_voice_mode(QString::fromLatin1(own_voice_choice->isChecked()
                                                                  ? guide_voice::MODE_SELF_RECORD
                                                                  : guide_voice::MODE_ELEVENLABS));
}

// Reads the page's widgets without null checks, so it may be called only after the AI page has
// been built.
void SettingsDialog::_save_ai() {
    settings.setValue(QStringLiteral("enable_llm_categorization"), llm_categorization_box->isChecked());
    settings.setValue(QStringLiteral("enable_llm_sanitization"), llm_sanitization_box->isChecked());
    set_advanced_mode(advanced_box->isChecked());
    // Skipped while cloud is disabled, because local is then selected for lack of an alternative.
    // Saving while signed out would otherwise turn a stored "cloud" into "local".
    if (separation_cloud_choice->isEnabled())
        set_separation_mode(separation_local_choice->isChecked() ? QStringLiteral("local") : QStringLiteral("cloud"));
}

// Pairs the field's text with _llm_shown_provider, so it has to run before that id or the field
// changes. Once a provider has a cache entry the text is always copied, which keeps later edits,
// including clearing the field.
void SettingsDialog::_keep_shown_llm_key() {
    // Only a key the user changed (or a sign-in brought) is kept for Save: an
    // untouched field may stand for a key the store has not answered with yet.
    if (llm_key_edit->isModified() || _llm_key_cache.count(_llm_shown_provider))
        _llm_key_cache[_llm_shown_provider] = llm_key_edit->text();
}

// Saves each provider visited, not just the shown one. The shown provider's fields are moved into
// the caches first, since otherwise only a provider switch does that and the latest edits would be
// missed.
void SettingsDialog::_save_providers(QStringList &refused) {
    _keep_shown_llm_key();
    _llm_model_cache[_llm_shown_provider] = llm_model_edit->text();
    settings.setValue(QStringLiteral("llm_provider"), _llm_shown_provider);
    settings.setValue(QStringLiteral("llm_custom_name"), llm_custom_name_edit->text().trimmed());
    settings.setValue(QStringLiteral("llm_custom_base_url"), llm_custom_base_url_edit->text().trimmed());
    // Only providers with a kept key are written. If A's key is edited, the user switches to B and
    // saves without touching B's key, this loop handles A alone, while the model loop below
    // handles both. A key the user cleared arrives as empty text and is deleted from the store.
    for (const auto &[id, key] : _llm_key_cache) store_key(get_provider(id).key_name(), key, refused);
    for (const auto &[id, model] : _llm_model_cache) settings.setValue(get_provider(id).model_setting(), model);
}

} // namespace qv
