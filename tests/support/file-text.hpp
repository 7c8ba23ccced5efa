#pragma once
// Whole-file reads and writes for tests that prepare or inspect real files.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// An empty text when the file cannot be opened.
inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or replaces its content.
inline void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}
