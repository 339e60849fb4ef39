// Corpus replay driver: runs LLVMFuzzerTestOneInput over every file named on
// the command line (directories are walked one level deep). Linked instead of
// libFuzzer when the fuzz targets are built by a compiler without it, so the
// committed corpora are still exercised under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// As libFuzzer does, called once with the command line before any input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

static int RunFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot open %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
    return 0;
}

int main(int argc, char** argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int failures = 0, count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg[0] == '-') continue; // libFuzzer-style flags are ignored
        struct stat st;
        if (stat(arg.c_str(), &st) != 0) {
            std::fprintf(stderr, "replay: no such file %s\n", arg.c_str());
            return 1;
        }
        if (S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(arg.c_str());
            if (!dir) return 1;
            while (dirent* ent = readdir(dir)) {
                std::string name = ent->d_name;
                if (name == "." || name == "..") continue;
                failures += RunFile(arg + "/" + name);
                ++count;
            }
            closedir(dir);
        } else {
            failures += RunFile(arg);
            ++count;
        }
    }
    std::printf("replay: %d inputs\n", count);
    return failures ? 1 : 0;
}
