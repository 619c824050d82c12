/*
 * Checks sign-in fields on the client before anything is sent, and turns a broken rule into the
 * text shown under the field. Each check returns the first broken rule or nullopt. passwordRules
 * reports the three password rules separately so a form can show each one. checkNewPassword builds
 * on it and reports length before letters and digits.
 */
#include "authforms.h"

#include "i18n.h"

#include <QRegularExpression>
#include <algorithm>

namespace AuthForms {

namespace {

bool isAsciiLetter(QChar c)
{
    // Only ASCII counts: a password made of "é" and digits still fails the letter rule.
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isAsciiDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

} // namespace

PasswordRules passwordRules(const QString &password)
{
    PasswordRules rules;
    // size() counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as
    // two toward the eight.
    rules.length = password.size() >= 8;
    rules.letter = std::any_of(password.begin(), password.end(), isAsciiLetter);
    rules.number = std::any_of(password.begin(), password.end(), isAsciiDigit);
    return rules;
}

std::optional<Problem> checkEmail(const QString &email)
{
    if (email.isEmpty())
        return Problem::EmailRequired;
    // One "@" with something before it and a dotted domain after it, no spaces: what a
    // mail can be sent to, without pretending to check deliverability.
    static const QRegularExpression wellFormed(
        QStringLiteral(R"(^[A-Za-z0-9._%+'\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,}$)"));
    if (!wellFormed.match(email).hasMatch() || email.contains(QStringLiteral("..")))
        return Problem::EmailInvalid;
    return std::nullopt;
}

std::optional<Problem> checkPassword(const QString &password)
{
    if (password.isEmpty())
        return Problem::PasswordRequired;
    return std::nullopt;
}

std::optional<Problem> checkNewPassword(const QString &password)
{
    const PasswordRules rules = passwordRules(password);
    // "abc" fails the length rule first, so its message is about the minimum length even though it
    // also lacks a digit.
    if (!rules.length)
        return Problem::PasswordTooShort;
    if (!rules.letter || !rules.number)
        return Problem::PasswordNeedsLetterAndNumber;
    return std::nullopt;
}

std::optional<Problem> checkConfirmation(const QString &password, const QString &confirmation)
{
    if (password != confirmation)
        return Problem::PasswordsDoNotMatch;
    return std::nullopt;
}

QString message(Problem problem, const I18n &i18n)
{
    switch (problem) {
    case Problem::EmailRequired:
        return QStringLiteral("Email is required");
    case Problem::EmailInvalid:
        return QStringLiteral("Invalid email address");
    case Problem::PasswordRequired:
        return QStringLiteral("Password is required");
    case Problem::PasswordTooShort:
        return i18n.t(QStringLiteral("auth.passwordMinLength"));
    case Problem::PasswordNeedsLetterAndNumber:
        return i18n.t(QStringLiteral("auth.passwordRequirements"));
    case Problem::PasswordsDoNotMatch:
        return i18n.t(QStringLiteral("auth.passwordsDoNotMatch"));
    }
    // Reached only for a value outside the enumerators, which yields an empty text.
    return {};
}

} // namespace AuthForms
