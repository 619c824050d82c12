#pragma once

#include <QString>

class I18n;

// When something happened, as a person says it: "just now", "5 minutes ago", "3 hours ago",
// "yesterday", "4 days ago", and from a week back the date itself, in the interface's
// language. A time ahead of now (a clock set back) reads as "just now".
QString relativeTime(const I18n &i18n, qint64 thenMs, qint64 nowMs);
