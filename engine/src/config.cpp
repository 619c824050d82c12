#include "config.h"

#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>

using nlohmann::json;

bool writeFileAtomic(const std::filesystem::path &path, const std::string &content)
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        out.flush();
        if (!out) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

json readJsonObjectFile(const std::filesystem::path &path, const char *what)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    json data = json::parse(ss.str(), nullptr, false);
    if (data.is_object())
        return data;
    std::cerr << what << ": ignoring unreadable " << path.filename() << '\n';
    return json::object();
}

ConfigStore::ConfigStore(std::filesystem::path file, std::filesystem::path defaultOutput)
    : m_file(std::move(file)), m_defaultOutput(std::move(defaultOutput))
{
    load();
}

void ConfigStore::load()
{
    m_data = readJsonObjectFile(m_file, "config");
}

bool ConfigStore::save() const
{
    return writeFileAtomic(m_file, m_data.dump(2));
}

bool ConfigStore::playSoundOnComplete() const
{
    std::lock_guard lock(m_mutex);
    return m_data.value("play_sound_on_complete", true);
}

std::string ConfigStore::configuredOutputPath() const
{
    std::lock_guard lock(m_mutex);
    auto it = m_data.find("configured_output_path");
    return it != m_data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::filesystem::path ConfigStore::outputPath() const
{
    const std::string configured = configuredOutputPath();
    return configured.empty() ? m_defaultOutput : std::filesystem::path(configured);
}

json ConfigStore::toJson() const
{
    const std::string configured = configuredOutputPath();
    return json{{"play_sound_on_complete", playSoundOnComplete()},
                {"default_output_path", outputPath().string()},
                {"configured_output_path", configured.empty() ? json(nullptr) : json(configured)}};
}

std::string ConfigStore::update(const json &patch)
{
    std::lock_guard lock(m_mutex);
    json next = m_data;
    if (auto it = patch.find("play_sound_on_complete"); it != patch.end()) {
        if (!it->is_boolean())
            return "'play_sound_on_complete' must be true or false";
        next["play_sound_on_complete"] = *it;
    }
    // The settings dialog writes the chosen folder as default_output_path; both
    // names set the output folder, an empty value or null goes back to the default.
    for (const char *key : {"default_output_path", "configured_output_path"}) {
        auto it = patch.find(key);
        if (it == patch.end())
            continue;
        if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
            next.erase("configured_output_path");
        } else if (!it->is_string()) {
            return std::string("'") + key + "' must be a string or null";
        } else {
            const std::filesystem::path p(it->get<std::string>());
            if (!p.is_absolute())
                return std::string("'") + key + "' must be an absolute path";
            auto normal = p.lexically_normal();
            if (normal.has_relative_path() && normal.filename().empty())
                normal = normal.parent_path();
            next["configured_output_path"] = normal.string();
        }
    }
    const json before = m_data;
    m_data = std::move(next);
    if (!save()) {
        m_data = before;
        return "Could not save the configuration";
    }
    return {};
}

json ConfigStore::value(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_data.find(key);
    return it == m_data.end() ? json() : *it;
}

void ConfigStore::setValue(const std::string &key, const json &v)
{
    std::lock_guard lock(m_mutex);
    m_data[key] = v;
    if (!save())
        std::cerr << "config: could not save\n";
}
