// SPDX-License-Identifier: MIT
// Writes the structure check's corpus, the images of jpeg_images.cpp, as
// NAME.jpg into DIR, for the builds that have no libjpeg.
//
// usage: make_jpeg_corpus DIR
#include "jpeg_images.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_jpeg_corpus DIR\n");
        return 2;
    }
    for (const auto &[name, bytes] : qor_test::check_images()) {
        const std::string path = std::string(argv[1]) + "/" + name + ".jpg";
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
        if (!out) {
            std::perror(path.c_str());
            return 1;
        }
    }
    return 0;
}
