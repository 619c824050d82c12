/*
 * Holds the page title and emits changed only when a different title is set.
 */
#include "titlestore.h"

void TitleStore::setTitle(const QString &title)
{
    if (title == m_state.title)
        return;
    m_state.title = title;
    Q_EMIT changed();
}
