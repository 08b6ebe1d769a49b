// A plain child for process tests: "exit N", "sleep MS" (then exit 0),
// "flood BYTES" (to stdout, then exit 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "sleep") == 0) {
        ::Sleep(static_cast<DWORD>(std::atol(argv[2])));
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "flood") == 0) {
        long long left = std::atoll(argv[2]);
        const std::string block(8192, 'y');
        while (left > 0) {
            size_t n = left < 8192 ? static_cast<size_t>(left) : block.size();
            if (std::fwrite(block.data(), 1, n, stdout) != n) return 3;
            left -= static_cast<long long>(n);
        }
        return 0;
    }
    std::fputs("usage: childtool exit N | sleep MS | flood BYTES\n", stderr);
    return 2;
}
