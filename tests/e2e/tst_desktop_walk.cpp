// The application as a keyboard-only user meets it on a Linux desktop: a real X server with a
// window manager, key presses sent through the X server (not Qt's synthetic events), a sound
// server whose output is recorded, the engine and the local cloud service for real. From the
// first start to a new account, a generation heard to the end, a cancel, a cloned voice with
// a trim, a voice chosen in the library, History (moved through, played, exported, a take
// deleted) and settings changed, it checks after each step where the focus is, and on every
// Tab stop that the focused control looks different on screen.
//
// Run by CTest under xvfb-run; TAVRO_SCREENSHOT_DIR, when set, receives a picture of each step.

#include "audioplayer.h"
#include "authstore.h"
#include "generationstore.h"
#include "progresscard.h"

#include "e2ehelpers.h"
#include "localcloud.h"
#include "nullsoundserver.h"

#include <QAbstractSlider>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

using namespace e2e;

namespace {

// What the X server shows, whole screen.
QImage screenNow()
{
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

QRect onScreen(const QWidget *widget)
{
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

QString describe(const QWidget *widget)
{
    if (!widget)
        return QStringLiteral("nothing");
    QString name = widget->objectName();
    if (name.isEmpty())
        name = widget->accessibleName();
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(widget->metaObject()->className()), name);
}

} // namespace

class DesktopWalkTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;
    QProcess m_windowManager;
    NullSoundServer m_sound;
    QString m_shots;
    int m_shot = 0;

    // Key presses through the X server, to whichever window has the input focus there, as a
    // keyboard would send them; then the application is given time to take them.
    void keys(const QStringList &keys)
    {
        QProcess::execute(
            QStringLiteral("xdotool"),
            QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("40")} +
                keys);
        QTest::qWait(150);
    }
    void type(const QString &text)
    {
        QProcess::execute(
            QStringLiteral("xdotool"),
            {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"), text});
        QTest::qWait(150);
    }

    void shot(const QString &name)
    {
        if (m_shots.isEmpty())
            return;
        QTest::qWait(200);
        screenNow().save(QDir(m_shots).filePath(
            QStringLiteral("%1-%2.png").arg(++m_shot, 2, 10, QChar(u'0')).arg(name)));
    }

    // Tab (or Shift+Tab) until the target has the focus. Every stop on the way must be a
    // control the user can see, and the control must look different once it has the focus:
    // a ring, a caret, a highlight; a stop that changes no pixel is invisible to the user.
    QString tabTo(QWidget *target, int limit = 40, bool backwards = false)
    {
        if (!target)
            return QStringLiteral("no such control");
        QStringList path;
        for (int i = 0; i <= limit; ++i) {
            QWidget *before = QApplication::focusWidget();
            if (before == target)
                return {};
            if (i == limit)
                break;
            const QImage shown = screenNow();
            keys({backwards ? QStringLiteral("shift+Tab") : QStringLiteral("Tab")});
            (void)QTest::qWaitFor([before] { return QApplication::focusWidget() != before; }, 2000);
            QWidget *now = QApplication::focusWidget();
            path << describe(now);
            if (!now || now == before)
                return QStringLiteral("Tab did not move the focus from %1").arg(describe(before));
            if (!now->isVisible() || !now->window()->isActiveWindow())
                return QStringLiteral("the focus went to %1, which is not on screen")
                    .arg(describe(now));
            // A busy machine paints late: the change is waited for, but it must come.
            const QRect area = onScreen(now).adjusted(-3, -3, 3, 3).intersected(shown.rect());
            const QImage unfocused = shown.copy(area);
            if (!QTest::qWaitFor([&] { return screenNow().copy(area) != unfocused; }, 3000))
                return QStringLiteral("the focus on %1 changes nothing on screen")
                    .arg(describe(now));
        }
        return QStringLiteral("%1 not reached in %2 presses, by %3")
            .arg(describe(target))
            .arg(limit)
            .arg(path.join(QStringLiteral(", ")));
    }

    // Opens the user menu from the keyboard and triggers the entry by moving down to it.
    QString pickFromUserMenu(QWidget *window, const char *entry)
    {
        auto *opener = find(window, "userMenu");
        const QString reached = tabTo(opener, 60);
        if (!reached.isEmpty())
            return reached;
        keys({QStringLiteral("space")});
        auto *menu = window->findChild<QMenu *>(QStringLiteral("userMenuPopup"));
        if (!QTest::qWaitFor([menu] { return menu && menu->isVisible(); }, 3000))
            return QStringLiteral("Space on the user menu opened nothing");
        auto *action = window->findChild<QAction *>(QLatin1String(entry));
        for (int i = 0; i < 8 && menu->activeAction() != action; ++i)
            keys({QStringLiteral("Down")});
        if (menu->activeAction() != action)
            return QStringLiteral("%1 is not reachable with the arrow keys (at %2, menu %3)")
                .arg(QLatin1String(entry),
                     menu->activeAction() ? menu->activeAction()->objectName()
                                          : QStringLiteral("none"),
                     menu->isVisible() ? QStringLiteral("open") : QStringLiteral("closed"));
        keys({QStringLiteral("Return")});
        return {};
    }

    static double heardSeconds(const QList<qint16> &samples, qsizetype from)
    {
        qsizetype first = -1, last = -1;
        for (qsizetype i = from; i < samples.size(); ++i) {
            if (std::abs(samples[i]) > 300) {
                if (first < 0)
                    first = i;
                last = i;
            }
        }
        return first < 0 ? 0 : double(last - first) / NullSoundServer::RecordRate;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        useTemporaryHome(m_home);
        QVERIFY2(QGuiApplication::platformName() == u"xcb",
                 "run under an X server (CTest starts it with xvfb-run)");
        for (const char *tool : {"xdotool", "openbox"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(),
                     qPrintable(QStringLiteral("%1 is not installed (scripts/packages.txt)")
                                    .arg(QLatin1String(tool))));
        m_windowManager.start(QStringLiteral("openbox"), {});
        QVERIFY(m_windowManager.waitForStarted());
        QTest::qWait(800);
        QVERIFY2(m_sound.start(), qPrintable(m_sound.output()));
        QVERIFY2(m_sound.startRecording(), qPrintable(m_sound.output()));
        m_shots = qEnvironmentVariable("TAVRO_SCREENSHOT_DIR");
        if (!m_shots.isEmpty())
            QVERIFY(QDir().mkpath(m_shots));
        // A steady caret, so a picture taken mid-blink cannot pass for a focus change.
        QApplication::setCursorFlashTime(0);
    }

    void cleanupTestCase()
    {
        m_windowManager.kill();
        m_windowManager.waitForFinished();
    }

    void keyboardOnlyFromFirstStartToSettings()
    {
        LocalCloud cloud;
        QVERIFY2(cloud.start({QStringLiteral("--hash-iterations"), QStringLiteral("1000")}),
                 qPrintable(cloud.output()));
        qputenv("TAVRO_CLOUD_URL", cloud.url().toString().toUtf8());
        qputenv("TAVRO_CLOUD_ANON_KEY", cloud.anonKey().toUtf8());
        const QString instance = m_home.filePath(QStringLiteral("instance"));
        Shell shell(QApplication::arguments(), instance);
        startApplication(shell);
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        QTRY_VERIFY(window->windowHandle() && window->isActiveWindow());

        // First start: the model dialog opens by itself; its download button by keyboard.
        QTRY_VERIFY_WITH_TIMEOUT(
            root(window)->modelDialog() && root(window)->modelDialog()->isVisible(), 30000);
        QWidget *dialog = root(window)->modelDialog();
        QTRY_VERIFY(dialog->findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo")));
        shot(QStringLiteral("first-start"));
        auto *download = dialog->findChild<ModelCard *>(QStringLiteral("modelCard:tavro-turbo"))
                             ->findChild<QPushButton *>(QStringLiteral("modelAction"));
        QString step = tabTo(download);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_VERIFY_WITH_TIMEOUT(!dialog->isVisible(), 120000);
        waitForActiveModel(window);

        // Signed out, the user menu leads to the sign-in page, and from there to sign-up.
        step = pickFromUserMenu(window, "userMenu:login");
        QVERIFY2(step.isEmpty(), qPrintable(step));
        QTRY_VERIFY(find(window, "loginPage"));
        shot(QStringLiteral("sign-in"));
        step = tabTo(find(window, "loginSignUp"));
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_VERIFY(find(window, "registerPage") && find(window, "registerPage")->isVisible());
        const QString email = QStringLiteral("kay@example.com");
        const QString password = QStringLiteral("keyboard-1954");
        for (const auto &[field, text] :
             {std::pair{"registerEmail", email}, std::pair{"registerPassword", password},
              std::pair{"registerConfirmPassword", password}}) {
            step = tabTo(find(window, field));
            QVERIFY2(step.isEmpty(), qPrintable(step));
            type(text);
        }
        shot(QStringLiteral("sign-up"));
        step = tabTo(find(window, "registerSubmit"));
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_COMPARE_WITH_TIMEOUT(cloud.outbox().size(), 1, 15000);

        // The mail's link, opened by the desktop, signs the new account in.
        {
            Shell second({QApplication::applicationFilePath(),
                          cloud.followMailLink(0).toString(QUrl::FullyEncoded)},
                         instance);
            QVERIFY(!second.claimSingleInstance());
        }
        QTRY_VERIFY_WITH_TIMEOUT(root(window)->context().authStore().session().has_value(), 20000);
        QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());
        // Focus is on the page, not nowhere.
        QTRY_VERIFY2(QApplication::focusWidget() &&
                         find(window, "generatePage")->isAncestorOf(QApplication::focusWidget()),
                     qPrintable(describe(QApplication::focusWidget())));
        shot(QStringLiteral("signed-in"));

        // Generate and listen: the script by keyboard, Tab out of the editor to Generate.
        auto *editor = find<QTextEdit>(window, "scriptEditorInput");
        step = tabTo(editor);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
        type(QStringLiteral("Hello from the keyboard. Every word of this is heard."));
        auto *generate = find<QPushButton>(window, "generateButton");
        QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled(), 15000);
        step = tabTo(generate);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        // Heard while it is made: the first sentence plays at once, on its own, and the
        // complete file takes over to the end.
        const qsizetype before = m_sound.samples().size();
        keys({QStringLiteral("Return")});
        auto *player = find<AudioPlayer>(window, "audioPlayer");
        QTRY_VERIFY_WITH_TIMEOUT(player->isPlaying(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            player->isVisible() && !player->filePath().isEmpty() && player->length() > 1, 60000);
        shot(QStringLiteral("generated"));
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), 60000);
        // The result takes the focus.
        QTRY_COMPARE(QApplication::focusWidget(), find(window, "audioPlay"));
        QTest::qWait(500);
        // From its first word to its last: speech has pauses, so the span is what counts.
        const double heard = heardSeconds(m_sound.samples(), before);
        QVERIFY2(heard > player->length() * 0.8,
                 qPrintable(QStringLiteral("heard %1 s of %2 s").arg(heard).arg(player->length())));
        const QString firstTake = player->filePath();

        // A long script, cancelled from the keyboard while it is being spoken.
        QString script;
        for (int i = 1; script.size() < 4900; ++i)
            script += QStringLiteral("Sentence %1 keeps the engine busy for a while. ").arg(i);
        QGuiApplication::clipboard()->setText(script);
        step = tabTo(editor, 40, true);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("ctrl+a"), QStringLiteral("ctrl+v")});
        step = tabTo(generate);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        // Cancel takes the place and the focus of Generate while the job runs, and the start
        // of the script is already heard.
        auto *cancel = find<QWidget>(window, "generateCancel");
        QCOMPARE(QApplication::focusWidget(), cancel);
        QTRY_VERIFY_WITH_TIMEOUT(player->isStreaming() && player->isPlaying(), 30000);
        keys({QStringLiteral("Return")});
        QTRY_VERIFY2_WITH_TIMEOUT(
            toastShown(window, QStringLiteral("Generation cancelled")),
            qPrintable(QStringLiteral("generating: %1, focus on %2")
                           .arg(root(window)->context().generationStore().state().isGenerating)
                           .arg(describe(QApplication::focusWidget()))),
            15000);
        QTRY_VERIFY(!find(window, "progressCard")->isVisible());
        QVERIFY(QApplication::focusWidget() && QApplication::focusWidget()->isVisible());
        // The cancel silenced it: once the sound server has played what it held, nothing.
        QVERIFY(!player->isPlaying());
        const qsizetype cancelled = m_sound.samples().size();
        QTRY_VERIFY_WITH_TIMEOUT(
            m_sound.samples().size() > cancelled + NullSoundServer::RecordRate * 3 / 2, 10000);
        QCOMPARE(heardSeconds(m_sound.samples(), cancelled + NullSoundServer::RecordRate / 2), 0.0);
        shot(QStringLiteral("cancelled"));

        // Clone a voice: the file by the dialog's keyboard, a trim by the arrow keys, the
        // name, and Return saves.
        const QString recording = m_home.filePath(QStringLiteral("walk-voice.wav"));
        {
            QFile file(recording);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(wavOf(voiceLike(14, 180)));
        }
        keys({QStringLiteral("ctrl+3")});
        QTRY_VERIFY(find(window, "clonePage") && find(window, "clonePage")->isVisible());
        step = tabTo(find(window, "cloneSelectFile"));
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeWindow()));
        type(recording);
        keys({QStringLiteral("Return")});
        auto *name = find<QLineEdit>(window, "cloneName");
        QTRY_VERIFY_WITH_TIMEOUT(name && name->isVisible(), 15000);
        // Back from the system's file dialog, the keyboard is at the voice's name.
        QTRY_VERIFY2(QApplication::focusWidget() == name,
                     qPrintable(describe(QApplication::focusWidget())));
        QAbstractSlider *end = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto sliders =
                    find(window, "waveformTrimmer")->findChildren<QAbstractSlider *>();
                for (QAbstractSlider *slider : sliders) {
                    if (slider->accessibleName().startsWith(u"End"))
                        end = slider;
                }
                return end && end->isVisible();
            }(),
            15000);
        step = tabTo(end);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Page_Down"), QStringLiteral("Page_Down"), QStringLiteral("Left")});
        QCOMPARE(end->accessibleName(), QStringLiteral("End 0:11"));
        step = tabTo(name, 40, true);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("ctrl+a")});
        type(QStringLiteral("Keyboard Voice"));
        shot(QStringLiteral("clone"));
        keys({QStringLiteral("Return")});
        QTRY_VERIFY_WITH_TIMEOUT(find(window, "voiceLibraryPage") &&
                                     find(window, "voiceLibraryPage")->isVisible(),
                                 60000);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const auto names = window->findChildren<QLabel *>(QStringLiteral("voiceName"));
                return std::any_of(names.cbegin(), names.cend(), [](const QLabel *label) {
                    return label->isVisible() && label->text() == u"Keyboard Voice";
                });
            }(),
            15000);
        shot(QStringLiteral("library"));

        // Choose a voice in the library: Tab to its card, Return uses it.
        auto *atlas = find(window, "voiceCard:atlas");
        step = tabTo(atlas, 80);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_COMPARE(root(window)->context().generationStore().state().selectedVoiceId,
                     QStringLiteral("atlas"));

        // A second take by the page's shortcut, so that History has two rows to move between.
        // The page was built anew on the way back.
        keys({QStringLiteral("ctrl+1")});
        QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());
        editor = find<QTextEdit>(window, "scriptEditorInput");
        player = find<AudioPlayer>(window, "audioPlayer");
        step = tabTo(editor);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")});
        type(QStringLiteral("A second take, in another voice."));
        keys({QStringLiteral("ctrl+g")});
        QTRY_VERIFY_WITH_TIMEOUT(!player->filePath().isEmpty() && player->filePath() != firstTake &&
                                     player->length() > 0.5,
                                 60000);
        const QString secondTake = player->filePath();

        // History: the arrow keys move, Enter plays and is heard, the player's export saves a
        // FLAC copy through the save dialog, Delete asks and removes the take and its file.
        keys({QStringLiteral("ctrl+4")});
        auto *history = find(window, "historyPage");
        QTRY_VERIFY(history && history->isVisible());
        auto *rows = find<QListView>(window, "historyList");
        QTRY_COMPARE(rows->model()->rowCount(), 2);
        step = tabTo(rows);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        shot(QStringLiteral("history"));
        const auto selected = [&] { return rows->currentIndex().row(); };
        keys({QStringLiteral("Home")});
        QTRY_COMPARE(selected(), 0);
        keys({QStringLiteral("Down")});
        QTRY_COMPARE(selected(), 1);
        auto *historyPlayer = find<AudioPlayer>(window, "historyPlayer");
        QTRY_COMPARE(historyPlayer->filePath(), firstTake);
        keys({QStringLiteral("Up")});
        QTRY_COMPARE(selected(), 0);
        QCOMPARE(historyPlayer->filePath(), secondTake);
        const qsizetype beforeHistory = m_sound.samples().size();
        keys({QStringLiteral("Return")});
        QTRY_VERIFY_WITH_TIMEOUT(historyPlayer->isPlaying(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!historyPlayer->isPlaying(), 60000);
        QTest::qWait(500);
        const double replayed = heardSeconds(m_sound.samples(), beforeHistory);
        QVERIFY2(
            replayed > historyPlayer->length() * 0.8,
            qPrintable(
                QStringLiteral("heard %1 s of %2 s").arg(replayed).arg(historyPlayer->length())));

        auto *exportButton = historyPlayer->findChild<QToolButton *>(QStringLiteral("audioExport"));
        step = tabTo(exportButton);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeWindow()));
        const QString exported = m_home.filePath(QStringLiteral("walk-take.flac"));
        type(exported);
        keys({QStringLiteral("Return")});
        QTRY_VERIFY_WITH_TIMEOUT(toastShown(window, QStringLiteral("Exported walk-take.flac")),
                                 20000);
        {
            QFile file(exported);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.read(4), QByteArray("fLaC"));
        }

        step = tabTo(rows, 40, true);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Delete")});
        auto *confirmDelete = find(window, "historyDeleteConfirm");
        QTRY_VERIFY(confirmDelete && confirmDelete->isVisible());
        shot(QStringLiteral("history-delete"));
        // The question opens on its safe answer: Tab to the confirming one.
        keys({QStringLiteral("Tab"), QStringLiteral("Return")});
        QTRY_COMPARE(rows->model()->rowCount(), 1);
        QVERIFY(!QFile::exists(secondTake));
        QVERIFY(QFile::exists(firstTake));
        QTRY_VERIFY(QApplication::focusWidget() == rows);

        // Settings: the dark look and the Chinese interface by keyboard, then Escape.
        keys({QStringLiteral("ctrl+1")});
        step = pickFromUserMenu(window, "userMenu:settings");
        QVERIFY2(step.isEmpty(), qPrintable(step));
        QTRY_VERIFY(find(window, "settingsDialog") && find(window, "settingsDialog")->isVisible());
        auto *appearance = find<QAbstractButton>(window, "settingsTab:appearance");
        step = tabTo(appearance);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        auto *dark = find<QAbstractButton>(window, "themeOption:dark");
        QTRY_VERIFY(dark->isVisible());
        step = tabTo(dark);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("space")});
        QTRY_VERIFY(dark->isChecked());
        shot(QStringLiteral("settings-dark"));
        auto *general = find<QAbstractButton>(window, "settingsTab:general");
        step = tabTo(general, 40, true);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        keys({QStringLiteral("Return")});
        auto *language = find<QComboBox>(window, "languageSelect");
        QTRY_VERIFY(language->isVisible());
        step = tabTo(language);
        QVERIFY2(step.isEmpty(), qPrintable(step));
        for (int i = 0; i < 4 && !language->currentData().toString().startsWith(u"zh"); ++i)
            keys({QStringLiteral("Down")});
        QVERIFY2(language->currentData().toString().startsWith(u"zh"),
                 qPrintable(language->currentData().toString()));
        auto *generateNav = find<QAbstractButton>(window, "nav:/");
        QTRY_VERIFY(generateNav->accessibleName() != u"Generate");
        shot(QStringLiteral("settings-chinese"));
        keys({QStringLiteral("Escape")});
        QTRY_VERIFY(!find(window, "settingsDialog")->isVisible());
        // Back where the user opened it, and nothing of the closed dialog is reachable.
        QTRY_COMPARE(QApplication::focusWidget(), find(window, "userMenu"));
        for (int i = 0; i < 12; ++i) {
            keys({QStringLiteral("Tab")});
            QWidget *now = QApplication::focusWidget();
            QVERIFY2(now && now->isVisible() && !find(window, "settingsDialog")->isAncestorOf(now),
                     qPrintable(describe(now)));
        }
        shot(QStringLiteral("settings-closed"));

        // Signed in, the same menu signs out, and signing in again starts from it.
        step = pickFromUserMenu(window, "userMenu:logout");
        QVERIFY2(step.isEmpty(), qPrintable(step));
        QTRY_VERIFY_WITH_TIMEOUT(!root(window)->context().authStore().session().has_value(), 15000);
        step = pickFromUserMenu(window, "userMenu:login");
        QVERIFY2(step.isEmpty(), qPrintable(step));
        QTRY_VERIFY(find(window, "loginPage") && find(window, "loginPage")->isVisible());
        shot(QStringLiteral("signed-out"));
    }
};

int main(int argc, char **argv)
{
    // Without a steady caret and a real window system the walk means nothing: force xcb.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    DesktopWalkTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktop_walk.moc"
