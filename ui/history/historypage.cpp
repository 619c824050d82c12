#include "historypage.h"

#include "i18n.h"
#include "titlestore.h"

#include <QLabel>
#include <QVBoxLayout>

HistoryPage::HistoryPage(TitleStore &titles, I18n &i18n, QWidget *parent)
    : QWidget(parent), m_titles(titles), m_i18n(i18n)
{
    setObjectName(QStringLiteral("historyPage"));
    // Until generated audio is listed here, the page says what it will hold.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(48, 48, 48, 48);
    m_empty = new QLabel(this);
    m_empty->setObjectName(QStringLiteral("historyEmpty"));
    m_empty->setProperty("role", QStringLiteral("empty"));
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setWordWrap(true);
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setMaximumWidth(420);
    layout->addWidget(m_empty, 0, Qt::AlignCenter);
    m_empty->setText(m_i18n.t(QStringLiteral("nav.historyEmpty")));
    setTitle();
    connect(&m_i18n, &I18n::localeChanged, this,
            [this] { m_empty->setText(m_i18n.t(QStringLiteral("nav.historyEmpty"))); });
}

void HistoryPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    setTitle();
}

void HistoryPage::setTitle()
{
    m_titles.setTitleKey(QStringLiteral("nav.history"));
}
