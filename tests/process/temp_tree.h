/*
 * Gives each test a fresh folder under the system temporary directory and deletes it, with
 * everything inside, when the object goes out of scope. The folder name joins the process id and a
 * counter shared by all instances. Helpers build paths, files, folders and program copies relative
 * to that root, creating missing parent folders first. ReadAll returns a file's bytes unchanged.
 */
#pragma once
// A private folder tree under the temporary folder, removed at the end.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define QT_TEST_GETPID _getpid
#else
#include <unistd.h>
#define QT_TEST_GETPID getpid
#endif

namespace qt::test {

class TempTree {
public:
    TempTree() {
        // The counter is static and atomic, so two trees made in one process, even on different
        // threads, get distinct names, while the pid keeps parallel test processes apart.
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("qt-test-" + std::to_string(QT_TEST_GETPID()) + "-" + std::to_string(counter++));
        // Clears leftovers from an earlier process that had the same pid and counter.
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
    }
    ~TempTree() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path Path(const std::string& rel) const { return root_ / std::filesystem::path(rel); }

    // Creates the file and its folders; relative to the root.
    std::filesystem::path File(const std::string& rel, const std::string& content = "x") const {
        auto p = Path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

    std::filesystem::path Dir(const std::string& rel) const {
        auto p = Path(rel);
        std::filesystem::create_directories(p);
        return p;
    }

    // Copies a program into the tree under the given relative name.
    std::filesystem::path Copy(const std::filesystem::path& from, const std::string& rel) const {
        auto p = Path(rel);
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::copy_file(from, p, std::filesystem::copy_options::overwrite_existing);
        return p;
    }

private:
    std::filesystem::path root_;
};

inline std::string ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qt::test
