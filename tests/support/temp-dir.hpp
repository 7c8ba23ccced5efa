#pragma once
// A directory of the test's own under the temporary directory, removed with all it holds when
// the owner goes, also when the test fails halfway.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <stdlib.h>

class TempDir {
public:
    // The directory is named <prefix>-XXXXXX; when it cannot be made, the test fails and path() is empty.
    explicit TempDir(const std::string& prefix)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
            return;
        }
        path_ = pattern;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool created() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Creates the file or appends text to it; returns its path.
    std::string touch(const std::string& name, const char* text = "") const
    {
        const std::string file = path_ + "/" + name;
        FILE* stream = fopen(file.c_str(), "a");
        if (stream == nullptr) {
            ADD_FAILURE() << "fopen " << file << ": " << strerror(errno);
            return file;
        }
        fputs(text, stream);
        fclose(stream);
        return file;
    }

    size_t entryCount() const
    {
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(path_), std::filesystem::directory_iterator()));
    }

private:
    std::string path_;
};
