/*
 * Drives the General and Appearance settings tabs through a ViewsHarness whose `config` records
 * engine reads and updates, whose `services` answer folder dialogs and URL opens, and whose
 * `persistent` store keeps the locale. Each General test builds a tab with the `General` helper,
 * shows it with `open()` (which waits for the store's load to settle), then acts on the path
 * field, folder button, sound switch, language select or support link. It checks the widgets and
 * what the fakes recorded. Saves are awaited through the `saveSettled` spy count. The Appearance
 * test checks that the theme options and the theme object stay in step both ways.
 */
#include "viewsharness.h"

#include "diagnosticslog.h"
#include "enginesettingsstore.h"
#include "i18n.h"
#include "settingsappearancetab.h"
#include "settingsgeneraltab.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

// The General and Appearance tabs against a fake engine config and a fake shell.
class TestViewsSettings : public QObject
{
    Q_OBJECT

private:
    // Bundles one General tab with spies on the store it uses and the widgets the tests touch,
    // found by object name.
    struct General
    {
        // With `withEngine` false, the tab gets its own store built from nullptr, owned by
        // `noEngine`, in place of the harness's store. `email` goes to the tab as the support
        // address, empty by default.
        explicit General(ViewsHarness &h, bool withEngine = true, QString email = {})
        {
            if (!withEngine)
                noEngine = std::make_unique<EngineSettingsStore>(nullptr);
            EngineSettingsStore &store = withEngine ? h.context->engineSettings() : *noEngine;
            tab = std::make_unique<SettingsGeneralTab>(store, h.services, h.context->i18n(),
                                                       h.context->diagnostics(), email);
            // The spies are created after the tab, so they watch the same store the tab was given
            // and count only signals emitted from here on.
            settled = std::make_unique<QSignalSpy>(&store, &EngineSettingsStore::loadSettled);
            saved = std::make_unique<QSignalSpy>(&store, &EngineSettingsStore::saveSettled);
            field = tab->findChild<QLineEdit *>(QStringLiteral("outputPathField"));
            folder = tab->findChild<QToolButton *>(QStringLiteral("pickFolderButton"));
            sound = tab->findChild<QAbstractButton *>(QStringLiteral("soundOnCompleteSwitch"));
        }
        void open()
        {
            // Waits for one more load than before, not for a count of 1, because each show starts
            // a new load. This lets a test hide the tab and call `open()` again, as the
            // unreachable-engine test does.
            const int before = int(settled->count());
            tab->show();
            QTRY_COMPARE(settled->count(), before + 1);
        }

        // Declared before `tab`, so it is destroyed after the tab that refers to it, since members
        // are destroyed in reverse order.
        std::unique_ptr<EngineSettingsStore> noEngine;
        std::unique_ptr<SettingsGeneralTab> tab;
        std::unique_ptr<QSignalSpy> settled;
        std::unique_ptr<QSignalSpy> saved;
        QLineEdit *field = nullptr;
        QToolButton *folder = nullptr;
        QAbstractButton *sound = nullptr;
    };

private Q_SLOTS:
    void outputFolderAndSoundFromTheEngine_data()
    {
        QTest::addColumn<QString>("defaultPath");
        QTest::addColumn<QString>("configuredPath"); // "-" for absent
        QTest::addColumn<int>("sound");              // -1 absent, 0 false, 1 true
        QTest::addColumn<QString>("shownPath");
        QTest::addColumn<bool>("switchOn");
        // A non-empty default path is shown over the configured one; an empty default falls back
        // to the configured path. With neither path and no sound value, the field is empty and the
        // switch is on.
        QTest::newRow("default path wins") << "/out/default"
                                           << "/out/configured" << 1 << "/out/default" << true;
        QTest::newRow("empty default shows configured")
            << ""
            << "/out/configured" << 0 << "/out/configured" << false;
        QTest::newRow("neither") << ""
                                 << "-" << -1 << "" << true;
    }

    void outputFolderAndSoundFromTheEngine()
    {
        QFETCH(QString, defaultPath);
        QFETCH(QString, configuredPath);
        QFETCH(int, sound);
        QFETCH(QString, shownPath);
        QFETCH(bool, switchOn);

        ViewsHarness h;
        h.config.config.default_output_path = defaultPath;
        // "-" keeps `configured_output_path` unset instead of setting it to an empty string.
        // Likewise, a `sound` of -1 leaves `play_sound_on_complete` unset.
        if (configuredPath != u"-")
            h.config.config.configured_output_path = configuredPath;
        if (sound >= 0)
            h.config.config.play_sound_on_complete = sound == 1;
        General g(h);
        // The switch stays hidden inside the tab until a load has settled.
        QVERIFY(!g.sound->isVisibleTo(g.tab.get()));
        g.open();
        QCOMPARE(g.field->text(), shownPath);
        if (shownPath.isEmpty())
            QCOMPARE(g.field->placeholderText(), QStringLiteral("Click folder icon to set path"));
        QVERIFY(g.sound->isVisible());
        QCOMPARE(g.sound->isChecked(), switchOn);
        QCOMPARE(g.tab->findChild<QLabel *>(QStringLiteral("versionText"))->text(),
                 QStringLiteral("Current: v2.2.8"));
    }

    void unreachableEngineLeavesTheRowsEmpty()
    {
        ViewsHarness h;
        // The load fails, yet `open()` still returns because loadSettled fires. The field stays
        // empty and the switch hidden.
        h.config.getFailure = QStringLiteral("Failed to load config");
        General g(h);
        g.open();
        QCOMPARE(g.field->text(), QString());
        QCOMPARE(g.field->placeholderText(), QStringLiteral("Click folder icon to set path"));
        QVERIFY(!g.sound->isVisible());

        // Each showing asks again.
        h.config.getFailure.reset();
        h.config.config.default_output_path = QStringLiteral("/now/there");
        g.tab->hide();
        g.open();
        // Two reads prove the second show asked the engine again instead of reusing the failed
        // result.
        QCOMPARE(h.config.getCalls, 2);
        QCOMPARE(g.field->text(), QStringLiteral("/now/there"));
        QVERIFY(g.sound->isVisible());
    }

    void noEngineClientYet()
    {
        ViewsHarness h;
        // A store built from nullptr still settles its load, but it has nothing to show.
        General g(h, /*withEngine=*/false);
        g.open();
        QCOMPARE(g.field->text(), QString());
        QVERIFY(!g.sound->isVisible());
    }

    void pickingAFolder()
    {
        ViewsHarness h;
        h.config.config.default_output_path = QStringLiteral("/out/old");
        General g(h);
        g.open();

        // Cancelled: nothing is sent.
        h.services.dialogAnswers.enqueue({});
        QTest::mouseClick(g.folder, Qt::LeftButton);
        // The empty answer queued above stands for a cancelled dialog. The request is recorded,
        // but no update is sent and the field keeps "/out/old".
        QTRY_COMPARE(h.services.dialogRequests.size(), 1);
        QVERIFY(h.config.updates.isEmpty());
        QCOMPARE(g.field->text(), QStringLiteral("/out/old"));
        const OpenDialogOptions asked = h.services.dialogRequests.first();
        // The chooser asks for a single directory, starting at the path currently shown.
        QVERIFY(asked.directory);
        QVERIFY(!asked.multiple);
        QCOMPARE(asked.defaultPath, QStringLiteral("/out/old"));

        // Picked: shown, sent, and shown again as the engine has it.
        h.services.dialogAnswers.enqueue({QStringLiteral("/out/new")});
        QTest::mouseClick(g.folder, Qt::LeftButton);
        // Waits on saveSettled, which marks the end of the round trip, before reading `updates`.
        QTRY_COMPARE(g.saved->count(), 1);
        QCOMPARE(h.config.updates.size(), 1);
        QCOMPARE(h.config.updates.first().default_output_path,
                 std::optional<QString>(QStringLiteral("/out/new")));
        // The update carries only the path; the sound field stays unset.
        QVERIFY(!h.config.updates.first().play_sound_on_complete);
        QCOMPARE(g.field->text(), QStringLiteral("/out/new"));

        // A refused save shows why and the folder the engine really writes to, where the
        // chooser starts next time; the next choice clears the message.
        auto *error = g.tab->findChild<QLabel *>(QStringLiteral("outputPathError"));
        QVERIFY(error->isHidden());
        h.config.updateFailure = QStringLiteral("Failed to update config");
        h.services.dialogAnswers.enqueue({QStringLiteral("/out/unsaved")});
        QTest::mouseClick(g.folder, Qt::LeftButton);
        QTRY_COMPARE(g.saved->count(), 2);
        // After a refused save the field falls back to "/out/new", the last path the engine
        // accepted, not the refused "/out/unsaved".
        QCOMPARE(g.field->text(), QStringLiteral("/out/new"));
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), QStringLiteral("The folder was not saved: Failed to update config. "
                                               "Files still go to the folder shown."));
        h.config.updateFailure.reset();
        h.services.dialogAnswers.enqueue({QStringLiteral("/out/other")});
        QTest::mouseClick(g.folder, Qt::LeftButton);
        QTRY_COMPARE(g.saved->count(), 3);
        // The chooser starts at "/out/new", the engine's path, not the refused one.
        QCOMPARE(h.services.dialogRequests.last().defaultPath, QStringLiteral("/out/new"));
        QCOMPARE(g.field->text(), QStringLiteral("/out/other"));
        QVERIFY(error->isHidden());

        // Signed out, the engine keeps its settings: the message says to sign in.
        h.config.updateFailure = QStringLiteral("AUTH_REQUIRED: Sign in to generate speech");
        h.services.dialogAnswers.enqueue({QStringLiteral("/out/anonymous")});
        QTest::mouseClick(g.folder, Qt::LeftButton);
        QTRY_COMPARE(g.saved->count(), 4);
        // A failure beginning with AUTH_REQUIRED gives a sign-in message instead of the engine's
        // raw text.
        QCOMPARE(error->text(), QStringLiteral("The folder was not saved: sign in to change the "
                                               "output folder. Files still go to the folder "
                                               "shown."));
    }

    void aFolderChosenAfterTheTabClosedIsStillSaved()
    {
        ViewsHarness h;
        General g(h);
        g.open();
        // Keeps the dialog pending until `answerDialog` is called, so the tab can be destroyed in
        // between.
        h.services.dialogsWait = true;
        QTest::mouseClick(g.folder, Qt::LeftButton);
        QTRY_COMPARE(h.services.dialogRequests.size(), 1);
        // The settings close (the tab goes) while the system dialog is still open.
        g.tab.reset();
        // The answer arrives after the tab is gone. The harness's store still sends the update and
        // records the new path as shown.
        h.services.answerDialog({QStringLiteral("/out/late")});
        QTRY_COMPARE(g.saved->count(), 1);
        QCOMPARE(h.config.updates.size(), 1);
        QCOMPARE(h.config.updates.first().default_output_path,
                 std::optional<QString>(QStringLiteral("/out/late")));
        QCOMPARE(h.context->engineSettings().shownOutputPath(), QStringLiteral("/out/late"));
    }

    void togglingTheCompletionSound()
    {
        ViewsHarness h;
        General g(h);
        g.open();
        QVERIFY(g.sound->isChecked());

        QTest::mouseClick(g.sound, Qt::LeftButton);
        // The switch flips at once, before the save settles.
        QVERIFY(!g.sound->isChecked());
        QTRY_COMPARE(g.saved->count(), 1);
        QCOMPARE(h.config.updates.size(), 1);
        QCOMPARE(h.config.updates.first().play_sound_on_complete, std::optional<bool>(false));
        // Only the sound field is set in this update.
        QVERIFY(!h.config.updates.first().default_output_path);

        // Keyboard works too, and a failure leaves the new position.
        h.config.updateFailure = QStringLiteral("Failed to update config");
        g.sound->setFocus();
        QTest::keyClick(g.sound, Qt::Key_Space);
        QVERIFY(g.sound->isChecked());
        QTRY_COMPARE(g.saved->count(), 2);
        // A refused save leaves the switch in its new position. This differs from the folder,
        // which reverts to the engine's path.
        QVERIFY(g.sound->isChecked());
    }

    void languageChoice()
    {
        ViewsHarness h;
        General g(h);
        auto *select = g.tab->findChild<QComboBox *>(QStringLiteral("languageSelect"));
        QCOMPARE(select->count(), 2);
        QCOMPARE(select->currentText(), QStringLiteral("English"));
        QCOMPARE(select->width(), 180);

        select->setFocus();
        // Down selects the second entry. The locale changes at once and is written under
        // `I18n::StorageKey`, with no separate confirm step.
        QTest::keyClick(select, Qt::Key_Down);
        QCOMPARE(h.context->i18n().locale(), QStringLiteral("zh"));
        QCOMPARE(h.persistent.getItem(I18n::StorageKey),
                 std::optional<QString>(QStringLiteral("zh")));
        QCOMPARE(select->currentText(), QString::fromUtf8("中文"));
    }

    void supportAddressIsAMailLink()
    {
        ViewsHarness h;
        General g(h, true, QStringLiteral("help@example.test"));
        auto *support = g.tab->findChild<QLabel *>(QStringLiteral("supportText"));
        QVERIFY(support->text().startsWith(QStringLiteral("Need help? Contact us at")));
        QVERIFY(support->text().contains(QStringLiteral("mailto:help@example.test")));
        // Emits the label's signal directly, as a click on the link would.
        Q_EMIT support->linkActivated(QStringLiteral("mailto:help@example.test"));
        QCOMPARE(h.services.openedUrls, QStringList{QStringLiteral("mailto:help@example.test")});

        // No mail program: reported, never thrown through the event loop.
        h.services.openUrlFails = true;
        // ignoreMessage makes the test fail unless this exact warning is logged. The count below
        // shows the failed open is not recorded.
        QTest::ignoreMessage(QtWarningMsg, "[Settings] Could not open the support address");
        Q_EMIT support->linkActivated(QStringLiteral("mailto:help@example.test"));
        QCOMPARE(h.services.openedUrls.size(), 1);
    }

    void supportRowHiddenWithoutAnAddress()
    {
        ViewsHarness h;
        General g(h);
        g.open();
        // With no address the support row stays hidden. The second tab shares the same harness and
        // store.
        QVERIFY(!g.tab->findChild<QWidget *>(QStringLiteral("supportRow"))->isVisible());
        General withAddress(h, true, QStringLiteral("help@example.test"));
        withAddress.open();
        QVERIFY(withAddress.tab->findChild<QWidget *>(QStringLiteral("supportRow"))->isVisible());
    }

    void appearanceSetsTheTheme()
    {
        ViewsHarness h;
        // No option is clicked yet, so the theme starts at "system".
        SettingsAppearanceTab tab(h.context->theme(), h.context->i18n());
        tab.show();
        auto option = [&](const char *look) {
            return tab.findChild<QToolButton *>(QStringLiteral("themeOption:") +
                                                QLatin1String(look));
        };
        QCOMPARE(h.context->theme().theme(), QStringLiteral("system"));
        QVERIFY(option("system")->isChecked());
        QCOMPARE(option("dark")->text(), QStringLiteral("Dark"));

        QTest::mouseClick(option("dark"), Qt::LeftButton);
        QCOMPARE(h.context->theme().theme(), QStringLiteral("dark"));
        QCOMPARE(h.context->theme().resolvedTheme(), QStringLiteral("dark"));
        QVERIFY(option("dark")->isChecked());
        QVERIFY(!option("system")->isChecked());

        // A click on the current one keeps it chosen.
        QTest::mouseClick(option("dark"), Qt::LeftButton);
        QVERIFY(option("dark")->isChecked());

        // A theme set outside the tab moves the checked state to the matching option.
        h.context->theme().setTheme(QStringLiteral("light"));
        QVERIFY(option("light")->isChecked());
        QVERIFY(!option("dark")->isChecked());
    }
};

QTEST_MAIN(TestViewsSettings)
#include "tst_views_settings.moc"
