#pragma once

#include "authviews.h"

#include <QPointer>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The frame of the sign-in pages: the product's hero column on the left (wide windows
// only) and on the right a Cancel button, the page, and the terms line.
class AuthLayout : public QWidget
{
    Q_OBJECT
public:
    // Narrower windows show only the right column.
    static constexpr int TwoColumnWidth = 1024;
    static constexpr int LogoSize = 56;

    AuthLayout(const AuthViewsContext &context, QWidget *parent);

    // Deletes the page shown before and shows this one (owned from now on).
    void setPage(QWidget *page);
    QWidget *page() const { return m_page; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void retranslate();
    void refreshLogo();
    void openSitePage(const QString &path);

    AuthViewsContext m_context;
    QString m_website; // the maker's site, without a trailing slash; empty: not configured
    QFrame *m_hero = nullptr;
    QLabel *m_logo = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_quote = nullptr;
    QPushButton *m_cancel = nullptr;
    QVBoxLayout *m_pageSlot = nullptr;
    QPointer<QWidget> m_page;
    QLabel *m_agree = nullptr;
    QPushButton *m_terms = nullptr;
    QPushButton *m_privacy = nullptr;
    QLabel *m_termsText = nullptr;
    QLabel *m_privacyText = nullptr;
};
