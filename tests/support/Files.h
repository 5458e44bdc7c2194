// Files for the tests: a scratch folder of their own, removed with everything in it, and whole
// files read and written byte for byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include "support/Portable.h" // mkdtemp
#else
#include <stdlib.h>
#endif

namespace kestro::test {

// A new, empty folder under the system's temporary folder, named `prefix`-XXXXXX; removed with
// everything in it when the object goes. Its path is empty when no folder could be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "kestro")
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()))
            path_ = tmpl;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    explicit operator bool() const { return !path_.empty(); }

private:
    std::filesystem::path path_;
};

// The whole file (empty when it cannot be read).
inline std::string readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> readBytes(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents with `bytes`; false when it could not be written whole.
inline bool writeFile(const std::filesystem::path& p, std::string_view bytes)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f.flush());
}

inline void writeBytes(const std::filesystem::path& p, const std::vector<uint8_t>& bytes)
{
    writeFile(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace kestro::test
