// Writes the fixture writer's sample blobs into a folder, one file each, as the blob fuzzer's
// seed corpus (fuzz/corpus/djay_blob):   djay_write_seed_corpus FOLDER
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fixtures/djay_fixture.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: djay_write_seed_corpus FOLDER\n";
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    int n = 0;
    for (const auto& blob : tavelo::fixtures::djay_sample_blobs()) {
        std::ofstream out(std::filesystem::path(argv[1]) / ("seed-" + std::to_string(++n)),
                          std::ios::binary);
        out.write(reinterpret_cast<const char*>(blob.data()),
                  static_cast<std::streamsize>(blob.size()));
    }
    std::cout << "wrote " << n << " seeds\n";
    return 0;
}
