// SPDX-License-Identifier: MIT
// The JPEG images that the structure check is tested on, made by libjpeg:
// baseline, progressive, optimised tables, arithmetic coding (sequential and
// progressive), restart intervals, 4:2:0, 4:4:4, one pixel
// and greyscale, an Exif APP1 segment holding a thumbnail, and bytes after
// the end of the image. The same ones, written to files, are the corpus
// that every build tests (tests/jpeg_corpus/).
#ifndef QOR_TEST_JPEG_IMAGES_H
#define QOR_TEST_JPEG_IMAGES_H

#include <string>
#include <utility>
#include <vector>

namespace qor_test {

using Bytes = std::vector<unsigned char>;

// Each image with its name; trailing bytes after end-of-image, if any, are
// part of its bytes.
std::vector<std::pair<std::string, Bytes>> check_images();

} // namespace qor_test

#endif
