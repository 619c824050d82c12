/*
 * Drives ClonePage end to end as a widget test. Harness builds every service the page needs over a
 * loopback HTTP server scripted to answer the engine's requests. It records each toast and each
 * request. Tests feed audio through acceptFile, through the fake shell's file dialog or by drag
 * and drop. They then check the form store, widgets found by object name, the requests the engine
 * received and the route the router ended on. The cases cover size and type checks, trimming
 * through the engine, saving new and edited voices, resuming an edit, failures, cancel, the
 * language list and keyboard-only use.
 */
#include "accessibilitycheck.h"
#include "analytics.h"
#include "cloneformstore.h"
#include "clonepage.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "fakeshellservices.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loadingindicator.h"
#include "loopbackhttpserver.h"
#include "mediafetch.h"
#include "router.h"
#include "testclips.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicestore.h"
#include "waveformtrimmer.h"

#include <QAbstractSlider>
#include <QAccessible>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrlQuery>
#include <QtTest>
#include <memory>

namespace {

// A silent WAV of exactly `bytes` bytes.
QByteArray wavOfSize(qint64 bytes)
{
    // toneWav(10) supplies only a 44-byte WAV header. The rest is cut off, then zero bytes pad the
    // array to the requested size.
    QByteArray wav = toneWav(10);
    wav.resize(44);
    wav.resize(bytes, '\0');
    const auto put32 = [&wav](int at, quint32 v) { qToLittleEndian(v, wav.data() + at); };
    // RIFF size sits at offset 4 (file size minus 8) and the data size at offset 40 (file size
    // minus the 44-byte header), so the padding reads as silence. For example, 44 bytes gives 36
    // and 0: a valid clip with no samples.
    put32(4, quint32(bytes - 8));
    put32(40, quint32(bytes - 44));
    return wav;
}

QJsonObject voiceJson(const QString &id, const QString &name, const QJsonObject &extra = {})
{
    // Keys in extra are inserted last, so they can replace id, name or type.
    QJsonObject json{{"id", id}, {"name", name}, {"type", "cloned"}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

// A field of a multipart body: its value, or the file name of a file part.
QByteArray formField(const QByteArray &body, const QByteArray &name)
{
    // Finds the first part header that carries this name; with no such part the result is empty.
    const QByteArray marker = "name=\"" + name + "\"";
    const qsizetype at = body.indexOf(marker);
    if (at < 0)
        return {};
    const qsizetype file = body.indexOf("filename=\"", at);
    const qsizetype lineEnd = body.indexOf("\r\n", at);
    // A filename= on the same header line marks a file part, and its file name is returned instead
    // of its bytes. 10 is the length of `filename="`.
    if (file >= 0 && file < lineEnd) {
        const qsizetype from = file + 10;
        return body.mid(from, body.indexOf('"', from) - from);
    }
    // A plain value runs from after the blank line to the next CRLF. For
    // `name="name"\r\n\r\nlong\r\n` that gives "long", so only one-line values are read.
    const qsizetype from = body.indexOf("\r\n\r\n", at) + 4;
    return body.mid(from, body.indexOf("\r\n", from) - from);
}

// The page over an engine scripted on loopback: trims really cut the clip's length, so the
// page sees a trimmed clip as the engine would hand it back.
struct Harness
{
    LoopbackHttpServer engine;
    QNetworkAccessManager network;
    MediaFetch media{network};
    KeyValueStore storage;
    // The session is kept apart from storage, so the form's entry can be checked on its own.
    KeyValueStore session;
    DiagnosticsLog log{storage, nullptr};
    EngineClient client{network, storage, log, nullptr};
    FakeShellServices shell;
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    ToastService toasts;
    Router router;
    TitleStore titles{&i18n};
    Analytics analytics{Analytics::Config{}, network, nullptr};
    // The form lives in the harness rather than in the page, so it outlives a page that tests
    // destroy and open again.
    CloneFormStore form{session};
    VoiceStore voices{client};
    QList<Toast> shown;
    QJsonArray engineVoices;
    int trims = 0;
    // Declared last so it is destroyed first, before the services it holds references to.
    std::unique_ptr<ClonePage> page;

    Harness()
    {
        // Every engine call from the page goes to the loopback server's port.
        client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(engine.port()));
        QObject::connect(&toasts, &ToastService::toastAdded,
                         [this](const Toast &toast) { shown << toast; });
        // Paths a test registers with engine.on() are expected to get that answer instead;
        // failuresKeepTheForm relies on this for its 500s.
        engine.onAny([this](const RecordedRequest &request) { return answer(request); });
    }

    ScriptedResponse answer(const RecordedRequest &request)
    {
        const QByteArray path = request.path;
        // A trim reads start and end from the query and registers a new clip of end minus start
        // seconds. For example, start 0 and end 20 gives toneWav(20000), a 20 s clip, so the page
        // really sees the shorter clip.
        if (request.method == "POST" && path == "/tools/trim") {
            const QUrlQuery query(
                QString::fromLatin1(request.target.mid(request.target.indexOf('?') + 1)));
            const double start = query.queryItemValue("start").toDouble();
            const double end = query.queryItemValue("end").toDouble();
            // Numbered per harness, so the first trim's clip is trim1.wav, the name the cleanup
            // checks expect.
            const QByteArray name = "trim" + QByteArray::number(++trims) + ".wav";
            engine.on("GET", "/tools/temp/" + name,
                      ScriptedResponse::text(200, toneWav(int(std::lround((end - start) * 1000))),
                                             "audio/wav"));
            return ScriptedResponse::json(
                200, QJsonObject{{"audio_path", QString::fromLatin1("/tools/temp/" + name)}});
        }
        // The created voice takes its name from the multipart body. It is also added to the list
        // GET /voices returns, so a refetch finds it.
        if (request.method == "POST" && path == "/voices/clone") {
            const QString name = QString::fromUtf8(formField(request.body, "name"));
            const QJsonObject created = voiceJson("new1", name, {{"language", "en"}});
            engineVoices.append(created);
            return ScriptedResponse::json(200, created);
        }
        if (request.method == "GET" && path == "/voices")
            return ScriptedResponse::json(200, QJsonObject{{"voices", engineVoices}});
        if (request.method == "POST" && path == "/tools/cleanup")
            return ScriptedResponse::json(
                200, QJsonObject{{"deleted", QJsonArray{}}, {"errors", QJsonArray{}}});
        // Any other request gets a 404 in the engine's error shape.
        return ScriptedResponse::json(404, QJsonObject{{"detail", "Not Found"}});
    }

    ClonePage &open(const QString &path = QStringLiteral("/clone"))
    {
        // The route is set before the page exists, so the page sees it the first time it is shown.
        router.navigate(path);
        page = std::make_unique<ClonePage>(ClonePage::Services{form, voices, client, shell, i18n,
                                                               theme, toasts, router, titles, media,
                                                               log, analytics});
        page->resize(900, 800);
        page->show();
        return *page;
    }
    template <typename T> T *child(const char *name) const
    {
        return page->findChild<T *>(QLatin1String(name));
    }
    QList<RecordedRequest> requests(const QByteArray &method, const QByteArray &path) const
    {
        QList<RecordedRequest> out;
        for (const RecordedRequest &request : engine.requestsTo(path))
            if (request.method == method)
                out << request;
        return out;
    }
    // Picks a file through the dialog. A dialog that just closed lets the page open the next
    // one a turn later, so the button is pressed until the dialog is asked for.
    bool pick(const QString &path, const QByteArray &bytes)
    {
        shell.files.insert(path, bytes);
        shell.dialogAnswers.enqueue({path});
        const qsizetype before = shell.dialogRequests.size();
        auto *button =
            child<QPushButton>(form.state().file ? "cloneChangeFile" : "cloneSelectFile");
        if (!QTest::qWaitFor([&] {
                button->click();
                return shell.dialogRequests.size() > before;
            }))
            return false;
        // Picking counts as done only once the form holds exactly these bytes, not just any file.
        return QTest::qWaitFor(
            [&] { return form.state().file.has_value() && form.state().file->data == bytes; });
    }
    int requestsTo(const QByteArray &path) const { return int(engine.requestsTo(path).size()); }
    // trimmer() is a QPointer, so it reads null once a replaced trimmer has been deleted.
    bool trimmerReady() const { return page->trimmer() && page->trimmer()->isReady(); }
};

void drag(QWidget *view, QPointF from, QPointF to)
{
    const auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        // Events go straight to the view with its matching global position, without passing
        // through the window system.
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // A move to the midpoint comes before the final one, so the view sees a drag and not a jump.
    send(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

// Drags the region's end grip to the given second.
void dragEndTo(WaveformTrimmer *trimmer, double seconds)
{
    WaveformView *view = trimmer->view();
    const double y = view->height() / 2.0;
    // The press lands 2 px inside the region's current end, so it takes the end grip rather than
    // empty space.
    drag(view, QPointF(view->xOf(trimmer->region()->second) - 2, y),
         QPointF(view->xOf(seconds), y));
}

} // namespace

class TestClonePage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void acceptingAFile_data()
    {
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("refusal"); // empty: accepted
        QTest::addColumn<QString>("filledName");
        // 50 MiB is 52,428,800 bytes: the first row is exactly that and passes, the second is one
        // byte over and is refused.
        const qint64 limit = 50LL * 1024 * 1024;
        QTest::newRow("exactly 50 MiB") << "big.wav" << limit << ""
                                        << "big";
        // Refused for its size before its extension is looked at.
        QTest::newRow("one byte more, any type") << "big.txt" << limit + 1 << "File too large"
                                                 << "";
        QTest::newRow("upper-case WAV") << "TAKE.WAV" << qint64(4000) << ""
                                        << "TAKE";
        // Only the text after the last dot is dropped to fill the name, so "take.1.ogg" gives
        // "take.1".
        QTest::newRow("only the last extension goes") << "take.1.ogg" << qint64(4000) << ""
                                                      << "take.1";
        QTest::newRow("no dot") << "recording" << qint64(4000) << "Unsupported format"
                                << "";
        QTest::newRow("unsupported type") << "voice.aac" << qint64(4000) << "Unsupported format"
                                          << "";
    }
    void acceptingAFile()
    {
        QFETCH(QString, fileName);
        QFETCH(qint64, size);
        QFETCH(QString, refusal);
        QFETCH(QString, filledName);
        Harness h;
        ClonePage &page = h.open();
        QCOMPARE(h.titles.title(), QStringLiteral("Voice Clone"));
        QVERIFY(!h.child<QWidget>("cloneDetails")->isVisible());
        // wavOfSize makes the byte count exact, so the size limit is tested to the byte.
        const QByteArray bytes = wavOfSize(size);
        const bool accepted =
            page.acceptFile({fileName, bytes.size(), bytes, QStringLiteral("audio/wav")});
        QCOMPARE(accepted, refusal.isEmpty());
        if (!accepted) {
            QCOMPARE(h.shown.size(), 1);
            QCOMPARE(h.shown.first().text, refusal);
            QCOMPARE(h.shown.first().description,
                     refusal == u"File too large"
                         ? QStringLiteral("Please upload audio under 50MB")
                         : QStringLiteral("Supported: WAV, MP3, FLAC, OGG"));
            // A refused file leaves the form at its defaults and builds no trimmer.
            QCOMPARE(h.form.state(), CloneFormState{});
            QVERIFY(!page.trimmer());
            return;
        }
        QVERIFY(h.shown.isEmpty());
        QCOMPARE(h.form.state().name, filledName);
        QVERIFY(h.form.state().audioUrl);
        QCOMPARE(h.child<QLabel>("cloneFileName")->text(), fileName);
        QVERIFY(h.child<QWidget>("cloneDetails")->isVisible());
        QTRY_VERIFY(h.trimmerReady());

        // A second file keeps a name the user already has.
        h.form.setName(QStringLiteral("Mine"));
        // Even a 44-byte, header-only WAV is accepted here.
        QVERIFY(page.acceptFile({QStringLiteral("other.wav"), 44, wavOfSize(44), "audio/wav"}));
        QCOMPARE(h.form.state().name, QStringLiteral("Mine"));
    }

    void pickingThroughTheDialog()
    {
        Harness h;
        h.open();
        // A click anywhere on the drop zone opens the dialog too; cancelled, nothing changes.
        auto *zone = h.child<QWidget>("cloneDropZone");
        QTest::mouseClick(zone, Qt::LeftButton, {}, QPoint(5, 5));
        // This first request came from the zone click; the test's dialog answered nothing, so the
        // form stays empty.
        QTRY_COMPARE(h.shell.dialogRequests.size(), 1);
        QCOMPARE(h.form.state(), CloneFormState{});

        const QByteArray bytes = toneWav(2000);
        QVERIFY(h.pick(QStringLiteral("C:\\Users\\anna\\Music\\anna.mp3"), bytes));
        // Two requests in all: the cancelled one from the zone, then the one from pick. The
        // options are the same for both, so the first is checked.
        QCOMPARE(h.shell.dialogRequests.size(), 2);
        const OpenDialogOptions options = h.shell.dialogRequests.first();
        QVERIFY(!options.multiple);
        QCOMPARE(options.filters.size(), 1);
        QCOMPARE(options.filters.first().name, QStringLiteral("Audio Files"));
        QCOMPARE(options.filters.first().extensions, (QStringList{"wav", "mp3", "flac", "ogg"}));
        QCOMPARE(h.form.state().file->name, QStringLiteral("anna.mp3"));
        QCOMPARE(h.form.state().file->type, QStringLiteral("audio/mpeg"));
        QCOMPARE(h.child<QLabel>("cloneFileName")->text(), QStringLiteral("anna.mp3"));
        QCOMPARE(h.child<QLabel>("cloneFileSize")->text(), QStringLiteral("0.03 MB"));
        // The name comes from the file's base name, even with a Windows-style path.
        QCOMPARE(h.child<QLineEdit>("cloneName")->text(), QStringLiteral("anna"));

        // While a dialog is open a second click is ignored; a cancelled one changes nothing.
        h.shell.dialogsWait = true;
        auto *change = h.child<QPushButton>("cloneChangeFile");
        change->click();
        change->click();
        // Two clicks gave a single request, the third in all.
        QTRY_COMPARE(h.shell.dialogRequests.size(), 3);
        h.shell.answerDialog({});
        // The cancelled dialog's end reaches the page a turn later; until then clicks are
        // still ignored.
        QVERIFY(QTest::qWaitFor([&] {
            change->click();
            return h.shell.dialogRequests.size() == 4;
        }));
        h.shell.answerDialog({});
        h.shell.dialogsWait = false;
        // With both dialogs answered and dialogsWait off, a click opens the fifth dialog.
        QVERIFY(QTest::qWaitFor([&] {
            change->click();
            return h.shell.dialogRequests.size() == 5;
        }));
        // Both cancelled dialogs left the picked file in place.
        QCOMPARE(h.form.state().file->name, QStringLiteral("anna.mp3"));
    }

    void droppingAFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("dropped.wav"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(toneWav(1500));
        file.close();
        Harness h;
        h.open();
        QWidget *zone = h.child<QWidget>("cloneDropZone");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(path)});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(zone, &enter);
        // Accepting the drag is what lets the drop follow, and it also turns the zone's border to
        // the theme's accent colour.
        QVERIFY(enter.isAccepted());
        QVERIFY(zone->styleSheet().contains(h.theme.palette().accent.name()));
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, {});
        QCoreApplication::sendEvent(zone, &drop);
        QVERIFY(!zone->styleSheet().contains(h.theme.palette().accent.name()));
        QVERIFY(h.form.state().file);
        QCOMPARE(h.form.state().file->name, QStringLiteral("dropped.wav"));
        QCOMPARE(h.form.state().name, QStringLiteral("dropped"));
        QTRY_VERIFY(h.trimmerReady());
        // toneWav counts milliseconds: 1500 gives a 1.5 s clip.
        QCOMPARE(h.page->duration(), 1.5);
    }

    // A 45-second clip is trimmed to 20 s through the engine, then saved: the trimmed clip
    // goes out as it is, the engine's temporary clip is removed, the form and its session
    // entry are gone and the library lists the new voice although its list was fresh.
    void longClipTrimmedAndSaved()
    {
        Harness h;
        h.voices.setVoices({Voice::fromJson(voiceJson("old", "Old"))});
        h.engineVoices = {voiceJson("old", "Old")};
        ClonePage &page = h.open();
        QVERIFY(h.pick(QStringLiteral("/home/anna/long.wav"), toneWav(45000)));
        QTRY_VERIFY(h.trimmerReady());
        auto *warning = h.child<QLabel>("cloneDurationWarning");
        QTRY_VERIFY(warning->isVisible());
        QCOMPARE(warning->text(), QStringLiteral("Audio is longer than recommended. For best "
                                                 "results, trim to 10-30 seconds."));
        // A new clip's region starts as the whole clip, here 45 s.
        QCOMPARE(h.form.state().trimEnd, 45.0);

        dragEndTo(page.trimmer(), 20);
        // A drag places the end to within 0.1 s, not exactly.
        QVERIFY(std::abs(h.form.state().trimEnd - 20) < 0.1);
        QPointer<WaveformTrimmer> before = page.trimmer();
        h.child<QToolButton>("waveformApplyTrim")->click();
        // Applying a trim builds a new trimmer over the engine's clip. The QPointer lets the test
        // see that the widget changed.
        QTRY_VERIFY(page.trimmer() != before && h.trimmerReady());
        QCOMPARE(h.requests("POST", "/tools/trim").size(), 1);
        QVERIFY(std::abs(page.duration() - 20) < 0.1);
        QVERIFY(!warning->isVisible());
        // Applying a trim renames the file to its base name plus "_trim.wav". It resets the region
        // to the whole new clip and records the engine's clip as a temporary file.
        QCOMPARE(h.form.state().file->name, QStringLiteral("long_trim.wav"));
        QCOMPARE(page.trimmer()->region(), std::make_optional(qMakePair(0.0, page.duration())));
        QCOMPARE(h.form.state().trimStart, 0.0);
        QCOMPARE(h.form.state().trimEnd, page.duration());
        QCOMPARE(h.form.state().tempFiles, QStringList{QStringLiteral("trim1.wav")});
        const QByteArray trimmed = h.form.state().file->data;

        h.child<QPushButton>("cloneSave")->click();
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        // The region now covers the whole trimmed clip, so saving does not trim again.
        QCOMPARE(h.requests("POST", "/tools/trim").size(), 1);
        const QList<RecordedRequest> clones = h.requests("POST", "/voices/clone");
        QCOMPARE(clones.size(), 1);
        QCOMPARE(formField(clones.first().body, "file"), QByteArray("long_trim.wav"));
        // The clip sent is byte for byte the one the trim produced.
        QVERIFY(clones.first().body.contains(trimmed));
        QCOMPARE(formField(clones.first().body, "name"), QByteArray("long"));
        QCOMPARE(formField(clones.first().body, "language"), QByteArray("en"));
        QCOMPARE(formField(clones.first().body, "gender"), QByteArray("other"));
        // The cleanup may arrive after the navigation, hence the wait. It names only the temporary
        // file recorded by the trim.
        QTRY_COMPARE(h.requests("POST", "/tools/cleanup").size(), 1);
        QCOMPARE(QJsonDocument::fromJson(h.requests("POST", "/tools/cleanup").first().body).array(),
                 QJsonArray{"trim1.wav"});
        QCOMPARE(h.shown.last().text, QStringLiteral("Success"));
        QCOMPARE(h.shown.last().description, QStringLiteral("Voice created successfully"));
        QVERIFY(!h.session.getItem(CloneFormStore::StorageKey));
        QCOMPARE(h.form.state(), CloneFormState{});
        // The store was filled before the save, yet it also holds the new voice afterwards.
        QVERIFY(h.voices.getVoiceById(QStringLiteral("new1")));
    }

    // A voice cloned, trimmed and saved from the keyboard alone: Space presses the focused
    // button instead of playing the clip, the region's ends move by arrow and Page keys and
    // say where they are, and Return in the name saves.
    void keyboardOnlyCloneWithTrim()
    {
        Harness h;
        ClonePage &page = h.open();
        QVERIFY(QTest::qWaitForWindowActive(&page));
        QVERIFY(h.pick(QStringLiteral("/music/anna.wav"), toneWav(10000)));
        // Back from the file dialog, the keyboard is at the voice's name.
        QTRY_COMPARE(QApplication::focusWidget(), h.child<QWidget>("cloneName"));
        QTRY_VERIFY(h.trimmerReady());
        WaveformTrimmer *trimmer = page.trimmer();
        const QStringList problems = AccessibilityCheck::problems(&page, QStringLiteral("en"));
        // The page must pass the accessibility check with a clip loaded and the trimmer ready.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));

        // Gender buttons are named "cloneGender:" followed by the gender's value.
        auto *female = h.child<QAbstractButton>("cloneGender:female");
        female->setFocus(Qt::TabFocusReason);
        QTest::keyClick(female, Qt::Key_Space);
        QCOMPARE(h.form.state().gender, QStringLiteral("female"));
        QVERIFY(!trimmer->isPlaying());

        QAbstractSlider *start = trimmer->view()->startHandle();
        QAbstractSlider *end = trimmer->view()->endHandle();
        QVERIFY(start && end);
        QVERIFY(start->focusPolicy() & Qt::TabFocus);
        QCOMPARE(end->accessibleName(), QStringLiteral("End 0:10"));
        end->setFocus(Qt::TabFocusReason);
        // Starting from 10 s, PageDown then Left ends at 8.9 s: a page step is 1 s and an arrow
        // step 0.1 s, and PageDown moves the handle back.
        QTest::keyClick(end, Qt::Key_PageDown);
        QTest::keyClick(end, Qt::Key_Left);
        QVERIFY(std::abs(h.form.state().trimEnd - 8.9) < 0.01);
        // The spoken position drops the fraction: 8.9 s is read as 0:08.
        QCOMPARE(end->accessibleName(), QStringLiteral("End 0:08"));
        QAccessibleInterface *heard = QAccessible::queryAccessibleInterface(end);
        QVERIFY(heard && heard->valueInterface());
        // Screen readers get the exact seconds through the value interface, not the rounded-down
        // name.
        QCOMPARE(heard->valueInterface()->currentValue().toDouble(), 8.9);
        start->setFocus(Qt::TabFocusReason);
        QTest::keyClick(start, Qt::Key_Right);
        QTest::keyClick(start, Qt::Key_PageUp);
        // Right then PageUp from 0 gives 0 + 0.1 + 1 = 1.1 s.
        QVERIFY(std::abs(h.form.state().trimStart - 1.1) < 0.01);
        QCOMPARE(start->accessibleName(), QStringLiteral("Start 0:01"));
        // The start cannot pass the end.
        for (int i = 0; i < 12; ++i)
            QTest::keyClick(start, Qt::Key_PageUp);
        // Twelve more pages would reach 13.1 s, past the end at 8.9 s; the handle must stay before
        // the end.
        QVERIFY(h.form.state().trimStart < h.form.state().trimEnd);

        // Where no button or field has the focus, Space still plays.
        QTest::keyClick(start, Qt::Key_Space);
        QTRY_VERIFY(trimmer->isPlaying());
        QTest::keyClick(start, Qt::Key_Space);
        QTRY_VERIFY(!trimmer->isPlaying());

        auto *name = h.child<QLineEdit>("cloneName");
        name->setFocus(Qt::TabFocusReason);
        QTest::keyClick(name, Qt::Key_End);
        QTest::keyClicks(name, QStringLiteral(" 2"));
        // Typing a space into the name field types it and does not start playback.
        QVERIFY(!trimmer->isPlaying());
        QTest::keyClick(name, Qt::Key_Return);
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        const QByteArray body = h.requests("POST", "/voices/clone").first().body;
        QCOMPARE(formField(body, "name"), QByteArray("anna 2"));
        QCOMPARE(formField(body, "gender"), QByteArray("female"));
        // Return in the name saves. The region was moved with the keys, so the save makes exactly
        // one trim.
        QCOMPARE(h.requests("POST", "/tools/trim").size(), 1);
    }

    void savingANewVoiceTrimsOnlyAMovedRegion_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("end"); // of a 10 s clip
        QTest::addColumn<bool>("trimmed");
        QTest::newRow("whole clip") << 0.0 << 10.0 << false;
        // Ends within 0.01 s of the clip's edges count as untouched, while 0.02 s counts as moved.
        QTest::newRow("within 0.01 s of both ends") << 0.009 << 9.991 << false;
        QTest::newRow("start moved") << 0.02 << 10.0 << true;
        QTest::newRow("end moved") << 0.0 << 9.98 << true;
    }
    void savingANewVoiceTrimsOnlyAMovedRegion()
    {
        QFETCH(double, start);
        QFETCH(double, end);
        QFETCH(bool, trimmed);
        Harness h;
        h.open();
        const QByteArray clip = toneWav(10000);
        QVERIFY(h.pick(QStringLiteral("/music/anna.wav"), clip));
        QTRY_VERIFY(h.trimmerReady());
        QCOMPARE(h.form.state().trimEnd, 10.0);
        h.form.setTrimStart(start);
        h.form.setTrimEnd(end);
        // With an empty gender, the gender field is left out of the request entirely.
        h.form.setGender(QString());

        h.child<QPushButton>("cloneSave")->click();
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        const QList<RecordedRequest> trims = h.requests("POST", "/tools/trim");
        QCOMPARE(trims.size(), trimmed ? 1 : 0);
        const QByteArray body = h.requests("POST", "/voices/clone").first().body;
        // A trim made during save names the file "trimmed_" plus the original name. When nothing
        // is trimmed, the picked file goes out unchanged.
        QCOMPARE(formField(body, "file"), QByteArray(trimmed ? "trimmed_anna.wav" : "anna.wav"));
        QCOMPARE(body.contains(clip), !trimmed);
        QVERIFY(!body.contains("name=\"gender\""));
        if (trimmed) {
            const QUrlQuery query(QString::fromLatin1(trims.first().target.split('?').last()));
            // The region's seconds reach the engine unchanged.
            QCOMPARE(query.queryItemValue("start").toDouble(), start);
            QCOMPARE(query.queryItemValue("end").toDouble(), end);
            // The save's own trim is not a temporary file of the form.
            QVERIFY(h.requests("POST", "/tools/cleanup").isEmpty());
        }
    }

    void failuresKeepTheForm_data()
    {
        QTest::addColumn<QByteArray>("failing"); // the engine path that answers 500
        QTest::addColumn<QString>("description");
        // A failed trim prefixes "Trim failed: " to the engine's detail; a failed save shows the
        // detail as it is.
        QTest::newRow("trim") << QByteArray("/tools/trim") << "Trim failed: Disk full";
        QTest::newRow("save") << QByteArray("/voices/clone") << "Disk full";
    }
    void failuresKeepTheForm()
    {
        QFETCH(QByteArray, failing);
        QFETCH(QString, description);
        Harness h;
        h.engine.on("POST", failing,
                    ScriptedResponse::json(500, QJsonObject{{"detail", "Disk full"}}));
        ClonePage &page = h.open();
        QVERIFY(h.pick(QStringLiteral("/music/anna.wav"), toneWav(6000)));
        QTRY_VERIFY(h.trimmerReady());
        const CloneFormState before = h.form.state();
        if (failing == "/tools/trim")
            h.child<QToolButton>("waveformApplyTrim")->click();
        else
            h.child<QPushButton>("cloneSave")->click();
        QTRY_COMPARE(h.shown.size(), 1);
        QCOMPARE(h.shown.first().kind, Toast::Kind::Error);
        QCOMPARE(h.shown.first().text, QStringLiteral("Error"));
        QCOMPARE(h.shown.first().description, description);
        QTRY_VERIFY(!page.isSaving());
        QTRY_VERIFY(h.child<QToolButton>("waveformApplyTrim")->isEnabled());
        QVERIFY(h.child<QPushButton>("cloneSave")->isEnabled());
        // After either failure the form, the route and the session entry are unchanged, so the
        // user can try again.
        QCOMPARE(h.form.state(), before);
        QCOMPARE(h.router.currentPath(), QStringLiteral("/clone"));
        // The entry must still be in the session, so the draft would also survive a reload after
        // the failure.
        QVERIFY(h.session.getItem(CloneFormStore::StorageKey));
    }

    // An edit that changes only the name sends no audio; the voice's language, outside the
    // cloneable ones, is kept and shown as its code.
    void editingOnlyTheName()
    {
        Harness h;
        h.engine.on(
            "GET", "/voices/v1",
            ScriptedResponse::json(200, voiceJson("v1", "Anna",
                                                  {{"language", "ru"},
                                                   {"gender", "female"},
                                                   {"preview_url", "/voices/v1/preview"}})));
        h.engine.on("GET", "/voices/v1/preview",
                    ScriptedResponse::text(200, toneWav(5000), "audio/wav"));
        h.engine.on("PATCH", "/voices/v1", ScriptedResponse::json(200, voiceJson("v1", "Anna B")));
        ClonePage &page = h.open(QStringLiteral("/clone?edit=v1"));
        QCOMPARE(page.editId(), std::make_optional(QStringLiteral("v1")));
        QCOMPARE(h.titles.title(), QStringLiteral("Edit Voice"));
        QTRY_COMPARE(h.form.state().loadedEditId, std::make_optional(QStringLiteral("v1")));
        QVERIFY(!h.child<LoadingIndicator>("cloneLoading")->isVisible());
        QCOMPARE(h.child<QLineEdit>("cloneName")->text(), QStringLiteral("Anna"));
        // "ru" is not a cloneable language, so the combo shows the code itself.
        QCOMPARE(h.child<QComboBox>("cloneLanguage")->currentText(), QStringLiteral("ru"));
        QVERIFY(h.child<QPushButton>("cloneGender:female")->isChecked());
        // While editing, the file label shows the voice's name instead of a file name.
        QCOMPARE(h.child<QLabel>("cloneFileName")->text(), QStringLiteral("Anna"));
        QTRY_VERIFY(h.trimmerReady());
        QCOMPARE(page.duration(), 5.0);
        // The preview is fetched once and loaded into the trimmer.
        QCOMPARE(h.requestsTo("/voices/v1/preview"), 1);

        QLineEdit *name = h.child<QLineEdit>("cloneName");
        name->setFocus();
        name->selectAll();
        // The typed name replaces the selection, and spaces around it are trimmed before sending:
        // "  Anna B " goes out as "Anna B".
        QTest::keyClicks(name, QStringLiteral("  Anna B "));
        h.form.setTrimStart(1); // a moved region means nothing without a new file
        h.child<QPushButton>("cloneSave")->click();
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        const QByteArray body = h.requests("PATCH", "/voices/v1").first().body;
        QCOMPARE(formField(body, "name"), QByteArray("Anna B"));
        QCOMPARE(formField(body, "language"), QByteArray("ru"));
        QCOMPARE(formField(body, "gender"), QByteArray("female"));
        // Without a new file no file part is sent, even though the region moved.
        QVERIFY(!body.contains("filename="));
        QVERIFY(h.requests("POST", "/tools/trim").isEmpty());
        QCOMPARE(h.shown.last().description, QStringLiteral("Voice updated successfully"));
        // Still on screen after the reset, the page does not load the voice again.
        QCOMPARE(h.requests("GET", "/voices/v1").size(), 1);
    }

    void editResumesAfterLeavingThePage()
    {
        Harness h;
        h.engine.on("GET", "/voices/v1",
                    ScriptedResponse::json(
                        200, voiceJson("v1", "Anna", {{"preview_url", "/voices/v1/preview"}})));
        h.engine.on("GET", "/voices/v1/preview",
                    ScriptedResponse::text(200, toneWav(3000), "audio/wav"));
        h.open(QStringLiteral("/clone?edit=v1"));
        QTRY_COMPARE(h.form.state().loadedEditId, std::make_optional(QStringLiteral("v1")));
        h.form.setName(QStringLiteral("Anna, unsaved"));
        // The page is destroyed and the route leaves it, while the form keeps the loaded edit and
        // the unsaved name.
        h.page.reset();
        h.router.navigate(QStringLiteral("/voices"));

        const int historyBefore = int(h.router.history().size());
        h.open(QStringLiteral("/clone"));
        // The address is replaced, not pushed, and the unsaved edit is kept as it was.
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/clone?edit=v1"));
        // History grew only by the /clone visit: the redirect to the edit replaced it.
        QCOMPARE(h.router.history().size(), historyBefore + 1);
        QCOMPARE(h.page->editId(), std::make_optional(QStringLiteral("v1")));
        QCOMPARE(h.form.state().name, QStringLiteral("Anna, unsaved"));
        // The form already holds v1, so the voice is not fetched again.
        QCOMPARE(h.requests("GET", "/voices/v1").size(), 1);

        // A new file picked, the page left and opened again: saving sends that file.
        h.engine.on("PATCH", "/voices/v1", ScriptedResponse::json(200, voiceJson("v1", "Anna")));
        const QByteArray replacement = toneWav(4000);
        QVERIFY(h.pick(QStringLiteral("/music/anna-new.wav"), replacement));
        h.page.reset();
        h.router.navigate(QStringLiteral("/voices"));
        h.open(QStringLiteral("/clone"));
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/clone?edit=v1"));
        QTRY_VERIFY(h.trimmerReady());
        h.child<QPushButton>("cloneSave")->click();
        QTRY_COMPARE(h.requests("PATCH", "/voices/v1").size(), 1);
        const QByteArray body = h.requests("PATCH", "/voices/v1").first().body;
        // The file picked before leaving survives the page being destroyed and opened again, and
        // it is the one sent.
        QCOMPARE(formField(body, "file"), QByteArray("anna-new.wav"));
        QVERIFY(body.contains(replacement));
    }

    void editStateOnThePlainClonePage_data()
    {
        QTest::addColumn<bool>("withClip");
        QTest::newRow("an edit without a clip is dropped") << false;
        QTest::newRow("a new voice's draft stays") << true;
    }
    void editStateOnThePlainClonePage()
    {
        QFETCH(bool, withClip);
        Harness h;
        // One row stores only a name; the other stores an edit id with no file or audio address.
        // Unlike editResumesAfterLeavingThePage, the plain route here is not redirected: a stored
        // edit is dropped, while a new voice's name is kept.
        if (withClip) {
            h.form.setName(QStringLiteral("Draft"));
        } else {
            h.form.setName(QStringLiteral("Edited"));
            h.form.setLoadedEditId(QStringLiteral("v9"));
        }
        h.open();
        QCOMPARE(h.router.currentPath(), QStringLiteral("/clone"));
        QCOMPARE(h.form.state().name, withClip ? QStringLiteral("Draft") : QString());
        QVERIFY(!h.form.state().loadedEditId);
    }

    void failedEditLoadReturnsToTheLibrary()
    {
        Harness h;
        h.engine.on("GET", "/voices/gone",
                    ScriptedResponse::json(404, QJsonObject{{"detail", "Voice not found"}}));
        h.open(QStringLiteral("/clone?edit=gone"));
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        QCOMPARE(h.shown.size(), 1);
        QCOMPARE(h.shown.first().text, QStringLiteral("Error"));
        QCOMPARE(h.shown.first().description, QStringLiteral("Voice not found"));
        // A failed load is not retried, and a single error toast is shown.
        QCOMPARE(h.requests("GET", "/voices/gone").size(), 1);
    }

    void cancelDropsTheFormAndTheEnginesClips()
    {
        Harness h;
        // A temporary file recorded before this page was opened is cleaned up on cancel as well.
        h.form.addTempFile(QStringLiteral("t1.wav"));
        h.open();
        QVERIFY(h.pick(QStringLiteral("/music/anna.wav"), toneWav(1000)));
        h.child<QPushButton>("cloneCancel")->click();
        QTRY_COMPARE(h.router.currentPath(), QStringLiteral("/voices"));
        QVERIFY(!h.session.getItem(CloneFormStore::StorageKey));
        QCOMPARE(h.form.state(), CloneFormState{});
        QTRY_COMPARE(h.requests("POST", "/tools/cleanup").size(), 1);
        // Only t1.wav is cleaned up: picking the file added no temporary file.
        QCOMPARE(QJsonDocument::fromJson(h.requests("POST", "/tools/cleanup").first().body).array(),
                 QJsonArray{"t1.wav"});
    }

    void languagesAreTheCloneableOnesByLabel()
    {
        Harness h;
        h.open();
        QVERIFY(h.pick(QStringLiteral("/music/anna.wav"), toneWav(500)));
        auto *language = h.child<QComboBox>("cloneLanguage");
        QStringList labels;
        for (int i = 0; i < language->count(); ++i)
            labels << language->itemText(i);
        // The items are shown by label and sorted by label, not by code.
        QCOMPARE(labels, (QStringList{"Chinese", "Danish", "Dutch", "English", "Finnish", "French",
                                      "German", "Italian", "Japanese", "Korean", "Portuguese",
                                      "Spanish", "Swedish", "Vietnamese"}));
        QCOMPARE(language->currentText(), QStringLiteral("English"));
        // An empty language matches no item, so nothing is selected and the placeholder shows.
        h.form.setLanguage(QString());
        QCOMPARE(language->currentIndex(), -1);
        QCOMPARE(language->placeholderText(), QStringLiteral("Select..."));
    }
};

QTEST_MAIN(TestClonePage)
#include "tst_clonepage.moc"
