#pragma once

#include "enginerecords.h"

#include <QFrame>
#include <QList>
#include <QStringList>
#include <optional>

class I18n;
class QLabel;
class QProgressBar;
class QPushButton;
class QHBoxLayout;
class QTimer;
class Theme;

// What one model card shows; the dialog and the Models tab fill it from the model store.
struct ModelCardData
{
    struct Tag
    {
        QString icon; // an icon name of the set, or empty
        QString text;
        QString toolTip;
    };

    QString title;
    QString description;
    ModelInfo model;
    bool active = false;
    bool switching = false;
    bool initializing = false;
    bool downloading = false;
    std::optional<QString> downloadLabel;
    QList<Tag> tags;
    bool offerActivate = false;
};

// One model: its family icon, title and state, the one action that fits the state
// (download, retry, restart, activate), and the download's progress. Updated in place so
// that a poll every second does not rebuild it.
class ModelCard : public QFrame
{
    Q_OBJECT
public:
    ModelCard(I18n &i18n, Theme &theme, QWidget *parent = nullptr);

    void setData(const ModelCardData &data);
    const ModelCardData &data() const { return m_data; }
    QString modelId() const { return m_data.model.id; }

    bool isReady() const { return m_data.model.status == u"ready"; }
    bool isCorrupted() const { return m_data.model.status == u"corrupted"; }
    bool isFailed() const;
    bool isDownloading() const;

Q_SIGNALS:
    void downloadRequested(const QString &modelId);
    void activateRequested(const QString &modelId);
    // The second press of Delete (the first asks "Delete?"), so one slip deletes nothing.
    void deleteRequested(const QString &modelId);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refresh();
    bool canActivate() const;
    bool canDelete() const;

    I18n &m_i18n;
    Theme &m_theme;
    ModelCardData m_data;
    QString m_shownIcon;     // what the family icon was last drawn for
    QStringList m_shownTags; // what the tag row was last built from

    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_activeBadge = nullptr;
    QLabel *m_busy = nullptr;
    QPushButton *m_action = nullptr;
    QPushButton *m_activate = nullptr;
    QPushButton *m_delete = nullptr;
    QTimer *m_deleteArmed = nullptr; // while running, the next press deletes
    QLabel *m_description = nullptr;
    QWidget *m_tagsRow = nullptr;
    QHBoxLayout *m_tagsLayout = nullptr;
    QWidget *m_progressRow = nullptr;
    QLabel *m_speed = nullptr;
    QLabel *m_percent = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_problem = nullptr;
};
