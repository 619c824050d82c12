#pragma once

#include "cloneformstore.h"
#include "waveformtrimmer.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>

class Analytics;
class DiagnosticsLog;
class EngineService;
class I18n;
class LoadingIndicator;
class QButtonGroup;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class MediaFetch;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class Router;
class ShellServices;
class Theme;
class TitleStore;
class ToastService;
class VoiceStore;

// Creates a voice from a reference recording ("/clone"), or edits a cloned voice
// ("/clone?edit=<id>"): the recording comes from the file dialog or a drop, is shown as a
// waveform that can be cut down through the engine, and is saved with a name, a language
// and a gender. The form lives in CloneFormStore, so it outlives the page; what belongs to
// this one showing of the page (a save running) lives here.
class ClonePage : public QWidget
{
    Q_OBJECT
public:
    struct Services
    {
        CloneFormStore &form;
        VoiceStore &voices;
        EngineService &client;
        ShellServices &shell;
        I18n &i18n;
        Theme &theme;
        ToastService &toasts;
        Router &router;
        TitleStore &titles;
        MediaFetch &media;
        DiagnosticsLog &log;
        Analytics &analytics;
    };

    explicit ClonePage(Services services, QWidget *parent = nullptr);
    ~ClonePage() override;

    std::optional<QString> editId() const { return m_editId; }
    WaveformTrimmer *trimmer() const { return m_trimmer; }
    bool isSaving() const { return m_saving; }
    double duration() const { return m_duration; }

    // A file as if dropped or picked: refused with a notification when too large or of an
    // unsupported type.
    bool acceptFile(const CloneAudioFile &file);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void readRoute();
    void syncWithRoute();
    void refresh();
    void refreshLanguages();
    void refreshTrimmer();
    void retranslate();
    void restyle();
    void setDropHighlight(bool on);
    // With onlyFrom, only while the user is still there when it comes to it.
    void navigateLater(const QString &path, bool replace, const QString &onlyFrom = {});
    void finishAndLeave();
    QCoro::Task<> pickFile();
    QCoro::Task<> loadVoice(QString voiceId);
    QCoro::Task<> applyTrim(double start, double end);
    QCoro::Task<> save();

    Services m_s;
    std::optional<QString> m_editId;
    // What the route logic last looked at: it runs again only when one of these changes.
    std::optional<
        std::tuple<std::optional<QString>, std::optional<QString>, std::optional<QString>>>
        m_seen;
    bool m_saving = false;
    bool m_loadingVoice = false;
    bool m_tooLong = false;
    bool m_finished = false;
    bool m_pickerOpen = false;
    bool m_dropHighlight = false;
    bool m_syncing = false;
    double m_duration = 0;
    std::optional<QString> m_trimmerUrl;
    QString m_languagesFor;

    LoadingIndicator *m_loading = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_dropWrap = nullptr;
    QLabel *m_uploadLabel = nullptr;
    QFrame *m_dropZone = nullptr;
    QWidget *m_emptyZone = nullptr;
    QLabel *m_uploadIcon = nullptr;
    QPushButton *m_selectFile = nullptr;
    QLabel *m_hint = nullptr;
    QLabel *m_formats = nullptr;
    QWidget *m_fileZone = nullptr;
    QLabel *m_fileIcon = nullptr;
    QLabel *m_fileName = nullptr;
    QLabel *m_fileSize = nullptr;
    QPushButton *m_changeFile = nullptr;
    QVBoxLayout *m_trimmerBox = nullptr;
    QPointer<WaveformTrimmer> m_trimmer;
    QLabel *m_warning = nullptr;
    QWidget *m_details = nullptr;
    QLabel *m_detailsLabel = nullptr;
    QLabel *m_nameLabel = nullptr;
    QLineEdit *m_name = nullptr;
    QLabel *m_languageLabel = nullptr;
    QComboBox *m_language = nullptr;
    QLabel *m_genderLabel = nullptr;
    QButtonGroup *m_gender = nullptr;
    QWidget *m_actions = nullptr;
    QPushButton *m_cancel = nullptr;
    QPushButton *m_save = nullptr;
};
