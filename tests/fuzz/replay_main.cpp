// Replays a fuzz target's inputs: every file below its corpus and regression directories
// (KESTRO_FUZZ_INPUTS, separated by ':') is one test that hands the file's bytes to the
// target's LLVMFuzzerTestOneInput. A target's checks abort the process, so a failing input
// fails its own test.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> InputFiles() {
    std::vector<fs::path> files;
    const std::string dirs = KESTRO_FUZZ_INPUTS;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path dir = dirs.substr(start, end - start);
        std::error_code ec;
        if (fs::is_directory(dir, ec))
            for (const fs::directory_entry& e : fs::directory_iterator(dir))
                if (e.is_regular_file())
                    files.push_back(e.path());
        start = end + 1;
    }
    std::sort(files.begin(), files.end());
    return files;
}

// A test name from the file's directory and name: letters, digits and '_' only.
std::string TestName(const testing::TestParamInfo<fs::path>& info) {
    // .../corpus/<target>/<file> or .../regressions/<target>/<file>
    std::string name = info.param.parent_path().parent_path().filename().string() + "_" +
                       info.param.filename().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name + "_" + std::to_string(info.index);
}

class Replay : public testing::TestWithParam<fs::path> {};

TEST_P(Replay, RunsCleanly) {
    std::ifstream in(GetParam(), std::ios::binary);
    ASSERT_TRUE(in) << GetParam();
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    // A buffer of exactly the file's size, as libFuzzer gives, so an overread is seen.
    std::vector<uint8_t> data(bytes.begin(), bytes.end());
    EXPECT_EQ(LLVMFuzzerTestOneInput(data.data(), data.size()), 0) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Inputs, Replay, testing::ValuesIn(InputFiles()), TestName);

TEST(Inputs, ThereAreSome) {
    EXPECT_FALSE(InputFiles().empty()) << "no corpus under " << KESTRO_FUZZ_INPUTS;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
