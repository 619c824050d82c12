#pragma once

#include "generationprogress.h"

#include "scriptrules.h"

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <optional>

class Analytics;
class AudioPlayer;
class DiagnosticsLog;
class EngineService;
class ExportFlow;
class GenerationController;
class GenerationStore;
class I18n;
class ModelStoreView;
class ProgressCard;
class QComboBox;
class QDialog;
class QFrame;
class QLabel;
class MediaFetch;
class QPushButton;
class QSlider;
class QToolButton;
class QVBoxLayout;
class Router;
class ShellServices;
class ScriptEditor;
class Theme;
class TitleStore;
class ToastService;
class VoicePicker;
class VoiceStore;

// The home page: the script, the voice and delivery settings, the button that starts a job,
// its progress, and the player of the result. The flows themselves belong to the
// GenerationController, which outlives the page; the page shows the stores and forwards what
// the user does.
class GeneratePage : public QWidget
{
    Q_OBJECT
public:
    struct Services
    {
        GenerationController &controller;
        GenerationStore &generation;
        VoiceStore &voices;
        ModelStoreView &models;
        EngineService &engine;
        I18n &i18n;
        Theme &theme;
        ToastService &toasts;
        Router &router;
        TitleStore &titles;
        Analytics &analytics;
        MediaFetch &media;
        DiagnosticsLog &log;
        // Picks and reads the text files opened into the script.
        ShellServices &shell;
        ExportFlow &exporter;
    };

    explicit GeneratePage(Services services, QWidget *parent = nullptr);
    ~GeneratePage() override;

    ScriptEditor *editor() const { return m_editor; }
    AudioPlayer *player() const { return m_player; }
    // "Open text file…": asks for a .txt or .md file and puts its text into the script.
    QCoro::Task<> openTextFile();
    double elapsedSeconds() const { return m_elapsed; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void buildMain();
    void rebuildEditor();
    void rebuildPanel();
    void orderTabStops();
    QWidget *section(const QString &title, QWidget *body);
    void refresh();
    // The next finished piece of the running job, heard while the rest is made.
    void hearPiece(const GenerationProgress &piece);
    void refreshVoices();
    void refreshPanelValues();
    void refreshWarning();
    void refreshElapsed();
    void restyle();
    void showSignIn();
    void insertSound(const QString &tag);

    Services m_s;
    // What the editor and the panel were last built for; a change rebuilds them.
    ModelFamily m_editorFamily = ModelFamily::Other;
    QString m_editorLocale;
    std::optional<QString> m_panelModel;
    QJsonObject m_panelCaps;
    QString m_panelLocale;
    bool m_experimentalOpen = false;

    QWidget *m_column = nullptr;
    QVBoxLayout *m_columnLayout = nullptr;
    ScriptEditor *m_editor = nullptr;
    QFrame *m_warning = nullptr;
    QLabel *m_warningIcon = nullptr;
    QLabel *m_warningText = nullptr;
    QLabel *m_count = nullptr;
    QToolButton *m_autoSplit = nullptr;
    QPushButton *m_openText = nullptr;
    QPushButton *m_generate = nullptr;
    QPushButton *m_cancel = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_resultArea = nullptr;
    ProgressCard *m_progress = nullptr;
    // The next piece of the running job the player is to get: 0 before the first, -1 once a
    // piece went missing (the complete file brings the rest).
    int m_nextPiece = 0;
    int m_countAtStream = 0; // generations completed when the heard job began
    AudioPlayer *m_player = nullptr;

    QWidget *m_panel = nullptr;
    QWidget *m_panelBody = nullptr;
    VoicePicker *m_picker = nullptr;
    QComboBox *m_language = nullptr;
    QComboBox *m_emotion = nullptr;
    QComboBox *m_style = nullptr;
    QToolButton *m_experimental = nullptr;
    QWidget *m_experimentalBody = nullptr;
    QSlider *m_exaggeration = nullptr;
    QLabel *m_exaggerationValue = nullptr;

    QPointer<QDialog> m_signIn;
    QTimer m_elapsedTimer;
    double m_elapsed = 0;
};
