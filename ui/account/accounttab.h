#pragma once

#include "accountdeletiondialog.h"
#include "accountviews.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

class AvatarView;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

// Usage time as the statistics show it: "45.5s", "12m 5s", "2h 3m".
QString formatUsageDuration(double seconds, const I18n &i18n);

// The settings dialog's Account tab. Edit mode, the deletion dialog and the picker mark
// belong to one visit: they are dropped when the tab is hidden.
class AccountTab : public QWidget
{
    Q_OBJECT
public:
    AccountTab(const AccountViewsContext &context, QWidget *parent = nullptr);
    ~AccountTab() override;

    bool isEditingName() const { return m_editing; }
    bool isUploadingAvatar() const { return m_uploading; }
    AccountDeletionDialog *deletionDialog() const { return m_deletion; }

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct PickedFile
    {
        QString name;
        QString mediaType;
        QByteArray bytes;
    };

    void buildSignedIn();
    void buildSignedOut();
    void refresh();
    void retranslate();
    void refreshIcons();
    void onStoreChanged();
    void setEditing(bool editing);
    void openDeletionDialog();

    QCoro::Task<> saveName();
    QCoro::Task<> changeAvatar();
    void openFallbackPicker();
    // Shows why a file cannot be an avatar, if it cannot.
    bool passesAvatarRules(const PickedFile &file);
    QCoro::Task<> uploadAvatar(PickedFile file);
    void setUploading(bool uploading);

    AccountViewsContext m_context;
    QString m_shownUserId;
    bool m_editing = false;
    bool m_saving = false;
    bool m_uploading = false;
    bool m_pickerOpen = false;
    QPointer<QWidget> m_watchedWindow;

    QLabel *m_loading = nullptr;

    QWidget *m_signedIn = nullptr;
    AvatarView *m_avatar = nullptr;
    QWidget *m_viewRow = nullptr;
    QLabel *m_name = nullptr;
    QToolButton *m_editName = nullptr;
    QLabel *m_email = nullptr;
    QWidget *m_editRow = nullptr;
    QLineEdit *m_nameField = nullptr;
    QPushButton *m_saveName = nullptr;
    QPushButton *m_cancelName = nullptr;
    QLabel *m_statsTitle = nullptr;
    QLabel *m_generationsLabel = nullptr;
    QLabel *m_generations = nullptr;
    QLabel *m_durationLabel = nullptr;
    QLabel *m_duration = nullptr;
    QPushButton *m_logout = nullptr;
    QPushButton *m_delete = nullptr;

    QWidget *m_signedOut = nullptr;
    QLabel *m_signedOutIcon = nullptr;
    QLabel *m_signedOutHeading = nullptr;
    QPushButton *m_login = nullptr;

    QPointer<AccountDeletionDialog> m_deletion;
};
