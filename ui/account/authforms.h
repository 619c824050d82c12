#pragma once

#include <QString>
#include <optional>

class I18n;

// The sign-in forms' rules, checked before anything is sent. Each check answers the
// field's first broken rule, or nothing when the field is fine.
namespace AuthForms {

enum class Problem {
    EmailRequired,
    EmailInvalid,
    PasswordRequired,
    PasswordTooShort,
    PasswordNeedsLetterAndNumber,
    PasswordsDoNotMatch,
};

struct PasswordRules
{
    bool length = false; // 8 characters or more
    bool letter = false; // A-Z or a-z
    bool number = false; // 0-9
};

PasswordRules passwordRules(const QString &password);

std::optional<Problem> checkEmail(const QString &email);
// The sign-in form only asks for something.
std::optional<Problem> checkPassword(const QString &password);
// A password being chosen (registration, new password).
std::optional<Problem> checkNewPassword(const QString &password);
std::optional<Problem> checkConfirmation(const QString &password, const QString &confirmation);

// What is shown under the field: the e-mail and "required" texts are the same English
// words in every language; the password rules are translated.
QString message(Problem problem, const I18n &i18n);

} // namespace AuthForms
