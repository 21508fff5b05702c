// The Settings window's pages and the About window at their default sizes:
// grabbed to PNGs for a person to look at, with the theme colours probed
// where the frame and controls are, every control checked for room to show
// its text, and the long help texts wrapped inside the page.
#include "core/acquisition/gdrive.h"
#include "core/livemidi/live_midi_sender.h"
#include "gui/main_window/about_dialog.h"
#include "gui/plugins/plugins_settings.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "settings_fixture.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>

namespace qv {
namespace {

QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

class SettingsLooksTest : public test::SettingsTest {};

TEST_F(SettingsLooksTest, EveryPageAtTheDefaultSize) {
    pages = {{"Lighting Rig", [](void *parent) -> void * {
                  auto *w = new QLabel("Plugin page", static_cast<QWidget *>(parent));
                  return w;
              }}};
    set_midi_backend_loader([] { return std::shared_ptr<MidiBackend>(); });  // shows the no-MIDI-system row
    auto d = open();
    ASSERT_EQ(d->size(), QSize(SettingsDialog::DEFAULT_WIDTH, SettingsDialog::DEFAULT_HEIGHT));
    const QStringList files{"account", "general",      "audio",   "midi_devices", "guide_voice", "ai",
                            "lyrics",  "google_drive", "support", "plugin_page",  "plugins"};
    ASSERT_EQ(d->_section_names.size(), files.size());
    for (int row = 0; row < d->_section_names.size(); ++row) {
        const QString name = d->_section_names[row];
        show_section(*d, name);
        QCoreApplication::processEvents();
        const QImage img = test::grab_window(d.get(), "settings_" + files[row] + ".png");
        SCOPED_TRACE(name.toStdString());

        // Section list: darkest background, the selected row marked in the accent.
        const QRect nav = in(d->nav, d.get());
        EXPECT_EQ(nav.width(), 176);
        EXPECT_GT(test::count_near(img, QRect(nav.left() + 2, nav.bottom() - 40, 150, 30), QColor(Colors::BG_DARKEST), 4),
                  4000);
        const QRect selected = d->nav->visualItemRect(d->nav->item(row)).translated(d->nav->viewport()->mapTo(d.get(), QPoint(0, 0)));
        EXPECT_GT(test::count_near(img, QRect(selected.left(), selected.top(), 4, selected.height()),
                                   QColor(Colors::ACCENT_PRIMARY), 40),
                  selected.height() / 2);
        // Footer: the accent-filled Save button and the outlined Cancel.
        const QRect save = in(d->save_button, d.get()).adjusted(3, 3, -3, -3);
        EXPECT_GT(test::count_near(img, save, QColor(Colors::ACCENT_PRIMARY), 30), save.width() * save.height() / 2);
        EXPECT_EQ(d->save_button->height(), 32);
        EXPECT_EQ(in(d->cancel_button, d.get()).size(), QSize(80, 32));
        EXPECT_LT(in(d->cancel_button, d.get()).right(), d->width() / 2);
        // The page: the dialog background, no sideways scrolling.
        auto *area = qobject_cast<QScrollArea *>(d->tab_stack->currentWidget());
        ASSERT_NE(area, nullptr);
        EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
        const QRect page = in(area->viewport(), d.get());
        EXPECT_GT(test::count_near(img, QRect(page.right() - 12, page.top() + 2, 8, 8), QColor(Colors::BG_DARK), 4), 50);
        EXPECT_EQ(test::clipped_controls(d.get()), QStringList());
        // A lone "&" would be drawn as a keyboard mnemonic, not as itself.
        for (QAbstractButton *b : area->widget()->findChildren<QAbstractButton *>()) {
            EXPECT_FALSE(QString(b->text()).remove("&&").contains('&')) << b->text().toStdString();
        }
        // The page's buttons keep the fixed height of the shared builders once
        // the page sits in its scroll area.
        if (row < d->_builtin_count) {
            for (QPushButton *b : area->widget()->findChildren<QPushButton *>()) {
                if (!b->isVisibleTo(d.get())) continue;
                EXPECT_EQ(b->height(), 32) << b->text().toStdString();
            }
        }
        // Long texts wrap inside the page instead of running past its edge.
        for (QLabel *label : area->widget()->findChildren<QLabel *>()) {
            if (!label->isVisibleTo(d.get()) || label->text().size() < 90 || label->pixmap().isNull() == false) continue;
            EXPECT_TRUE(label->wordWrap()) << label->text().left(40).toStdString();
            EXPECT_LE(in(label, d.get()).right(), page.right()) << label->text().left(40).toStdString();
        }
    }
    EXPECT_EQ(d->device_refresh_button->size(), QSize(32, 32));
    EXPECT_EQ(d->project_root_browse->size(), QSize(36, 32));
}

// The pages of this window that change with the account, signed out and
// signed in: the primary buttons filled with the accent, status lines and
// notes drawn in their colours inside their boxes, nothing cut off.
TEST_F(SettingsLooksTest, AccountDependentPagesSignedOutAndIn) {
    const auto area_of = [](QLabel *label, SettingsDialog &d) { return in(label, &d).adjusted(0, 0, 0, 0); };
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        if (signed_in) {
            sign_in_before();
            QSettings().setValue("credits_balance_cache", 1250);
            account.set_balance(1250);  // what the fetch at opening brings
            QSettings().setValue("guide_voice_mode", "elevenlabs");
            QSettings().setValue("advanced_mode", true);
            secrets->put(gdrive::REFRESH_TOKEN_SECRET, "1//stored-grant");
            QSettings().setValue(gdrive::EMAIL_KEY, "player@example.com");
        }
        auto d = open();
        const QString suffix = signed_in ? "_signed_in.png" : "_signed_out.png";
        const auto accent_filled = [&](const QImage &img, QPushButton *b) {
            ASSERT_TRUE(b->isVisibleTo(d.get())) << b->text().toStdString();
            const QRect r = in(b, d.get()).adjusted(3, 3, -3, -3);
            EXPECT_GT(test::count_near(img, r, QColor(Colors::ACCENT_PRIMARY), 30), r.width() * r.height() / 2)
                << b->text().toStdString();
        };
        const auto drawn_in = [&](const QImage &img, QLabel *label, const char *colour, int at_least) {
            ASSERT_TRUE(label->isVisibleTo(d.get()));
            EXPECT_GT(test::count_near(img, area_of(label, *d), QColor(colour), 40), at_least)
                << label->text().left(40).toStdString();
        };

        show_section(*d, "Account");
        QCoreApplication::processEvents();
        QImage img = test::grab_window(d.get(), "settings_account" + suffix);
        if (signed_in) {
            accent_filled(img, d->buy_credits_button);
            EXPECT_EQ(d->balance_label->text(), "Balance: 1,250 credits");
            drawn_in(img, d->balance_label, Colors::TEXT_PRIMARY, 30);
            EXPECT_FALSE(d->sign_in_button->isVisibleTo(d.get()));
        } else {
            accent_filled(img, d->sign_in_button);
            EXPECT_FALSE(d->credits_group->isVisibleTo(d.get()));
        }
        EXPECT_EQ(test::clipped_controls(d.get()), QStringList());

        show_section(*d, "Guide Voice");
        QCoreApplication::processEvents();
        img = test::grab_window(d.get(), "settings_guide_voice" + suffix);
        if (signed_in) {
            EXPECT_TRUE(d->preview_button->isEnabled());
            EXPECT_TRUE(d->tts_advanced_container->isVisibleTo(d.get()));
            EXPECT_EQ(d->elevenlabs_unavailable_label, nullptr);
        } else {
            drawn_in(img, d->elevenlabs_unavailable_label, Colors::WARNING, 30);
            EXPECT_FALSE(d->tts_advanced_container->isVisibleTo(d.get()));
        }
        EXPECT_EQ(test::clipped_controls(d.get()), QStringList());

        show_section(*d, "AI");
        QCoreApplication::processEvents();
        img = test::grab_window(d.get(), "settings_ai" + suffix);
        if (signed_in) {
            accent_filled(img, d->llm_connect_button);
            drawn_in(img, d->advanced_warning_label, Colors::WARNING, 30);
            EXPECT_TRUE(d->separation_cloud_choice->isEnabled());
        } else {
            drawn_in(img, d->credits_info_label, Colors::TEXT_TERTIARY, 30);
            EXPECT_FALSE(d->separation_cloud_choice->isEnabled());
        }
        EXPECT_EQ(test::clipped_controls(d.get()), QStringList());

        show_section(*d, "Google Drive");
        QCoreApplication::processEvents();
        img = test::grab_window(d.get(), "settings_google_drive" + suffix);
        accent_filled(img, d->gdrive_connect_button);
        if (signed_in) {
            EXPECT_EQ(d->gdrive_connect_button->text(), "Reconnect");
            drawn_in(img, d->gdrive_status_line, Colors::SUCCESS, 30);
        } else {
            drawn_in(img, d->gdrive_status_line, Colors::TEXT_SECONDARY, 20);
        }
        EXPECT_EQ(test::clipped_controls(d.get()), QStringList());
        d->reject();
    }
}

// The About window: the wordmark in the About tab, the version in the
// secondary colour, the selected tab underlined in the accent; the text tabs
// in a fixed-pitch font, wrapped at the view's width.
TEST_F(SettingsLooksTest, AboutWindow) {
    AboutDialog d;
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.windowTitle(), "About Quivolt");
    EXPECT_EQ(d.minimumSize(), QSize(560, 480));
    const QImage img = test::grab_window(&d, "about.png");
    ASSERT_FALSE(d.brand_label()->pixmap().isNull());
    const QRect brand = in(d.brand_label(), &d);
    EXPECT_EQ(d.brand_label()->pixmap().deviceIndependentSize().height(), 30);
    EXPECT_GT(test::count_drawn(img, brand, QColor(Colors::BG_DARK)), 100) << "the wordmark is drawn";
    EXPECT_TRUE(d.version_label()->styleSheet().contains(Colors::TEXT_SECONDARY));
    EXPECT_EQ(d.version_label()->text(), "Version 2.0.0");
    const QRect tab = d.tabs()->tabBar()->tabRect(0).translated(d.tabs()->tabBar()->mapTo(&d, QPoint(0, 0)));
    EXPECT_GT(test::count_near(img, QRect(tab.left(), tab.bottom() - 2, tab.width(), 3), QColor(Colors::ACCENT_PRIMARY), 30),
              tab.width());
    EXPECT_EQ(test::clipped_controls(&d), QStringList());

    for (int i : {1, 2}) {
        d.tabs()->setCurrentIndex(i);
        QCoreApplication::processEvents();
        test::grab_window(&d, i == 1 ? "about_license.png" : "about_third_party.png");
    }
    const QFontInfo font(d.notices_view()->font());
    EXPECT_TRUE(font.fixedPitch()) << font.family().toStdString();
    EXPECT_EQ(d.notices_view()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_TRUE(d.notices_view()->isReadOnly());
    EXPECT_TRUE(d.notices_view()->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_FALSE(d.notices_view()->horizontalScrollBar()->isVisible());
}

} // namespace
} // namespace qv
