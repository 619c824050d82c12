/*
 * Holds the title-bar text, either literal or looked up by dictionary key. A remembered key is
 * translated again on each locale change, and show emits changed only when the visible text
 * differs.
 */
#include "titlestore.h"

#include "i18n.h"

TitleStore::TitleStore(I18n *i18n, QObject *parent) : QObject(parent), m_i18n(i18n)
{
    if (m_i18n) {
        connect(m_i18n, &I18n::localeChanged, this, [this] {
            if (!m_key.isEmpty())
                show(m_i18n->t(m_key));
        });
    }
}

void TitleStore::setTitle(const QString &title)
{
    m_key.clear();
    show(title);
}

void TitleStore::setTitleKey(const QString &key)
{
    m_key = key;
    show(m_i18n ? m_i18n->t(key) : key);
}

void TitleStore::show(const QString &title)
{
    if (title == m_state.title)
        return;
    m_state.title = title;
    Q_EMIT changed();
}
