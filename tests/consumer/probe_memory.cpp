// SPDX-License-Identifier: MIT
// Reads a file into memory and probes it there; prints the verdict and
// exits 0 for JPEG, 1 otherwise.
#include <qor/jpg.h>
#include <qor/qor_stream.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    std::unique_ptr<qor_stream, int (*)(qor_stream *)> stream(
        qor_stream_memory_open(bytes.data(), bytes.size()), qor_stream_close);
    bool jpeg = jpg_validate(stream.get()) == 0;
    std::cout << (jpeg ? "JPEG" : "not JPEG") << '\n';
    return jpeg ? 0 : 1;
}
