#include "outbox.h"

#include "privatefile.h"
#include "timeutil.h"

namespace tavro::cloud {

Outbox::Outbox(std::filesystem::path folder) : m_folder(std::move(folder))
{
    makePrivateFolder(m_folder);
}

void Outbox::send(const std::string &to, const std::string &subject, const std::string &type,
                  const std::string &link)
{
    const std::string name =
        std::to_string(nowMillis()) + "-" + std::to_string(++m_sequence) + ".mail";
    const std::string text = "To: " + to + "\nSubject: " + subject + "\nType: " + type +
                             "\nLink: " + link + "\n\n" + subject + "\n\nFollow this link:\n" +
                             link + "\n";
    writePrivateFile(m_folder / name, text);
}

} // namespace tavro::cloud
