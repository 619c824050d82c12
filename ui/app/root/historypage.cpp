#include "historypage.h"

#include "i18n.h"
#include "titlestore.h"

HistoryPage::HistoryPage(TitleStore &titles, I18n &i18n, QWidget *parent)
    : QWidget(parent), m_titles(titles), m_i18n(i18n)
{
    setObjectName(QStringLiteral("historyPage"));
    setTitle();
    // Only the page on screen names the window; a hidden one must not overwrite it.
    connect(&m_i18n, &I18n::localeChanged, this, [this] {
        if (isVisible())
            setTitle();
    });
}

void HistoryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setTitle();
}

void HistoryPage::setTitle()
{
    m_titles.setTitle(m_i18n.t(QStringLiteral("nav.history")));
}
