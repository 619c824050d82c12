#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// Reader for the tar archives the build makes of eSpeak NG data (ustar, with the pax
// and GNU long-name extensions that archivers add for long paths). Only plain files
// and folders are taken; every entry name goes through the request path guard one
// component at a time, so an archive can never write outside the target folder.
struct PackEntry
{
    std::string path; // relative, '/'-separated
    uint64_t size = 0;
    bool isDirectory = false;
    std::string sha256; // of a file's content, lower-case hex; empty for a folder
};

struct PackExtractResult
{
    bool ok = false;
    std::string error;
    std::vector<PackEntry> entries; // files and folders written, in archive order
};

// Lists the archive's entries without writing anything.
PackExtractResult listPack(const std::filesystem::path &archive);

// Unpacks `archive` into `target` (created when missing).
PackExtractResult extractPack(const std::filesystem::path &archive,
                              const std::filesystem::path &target);
