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

// The images that the deep check is tested on, of a busy scene at the
// given size: baseline at 4:2:0, 4:4:4, 4:2:2 and 4:4:0, greyscale, CMYK,
// optimised tables, restart intervals of one MCU, one MCU row and five
// MCUs, progressive with libjpeg's script, with a script of successive
// approximation, with restarts and in greyscale, and arithmetic coding
// (sequential, with restarts, progressive and with successive
// approximation). All have 8-bit samples: Debian's libjpeg-turbo is built
// for 8 bits and neither writes nor reads 12-bit ones.
std::vector<std::pair<std::string, Bytes>> deep_images(int width, int height);

// Two photos of that scene, baseline and progressive, both with optimised
// tables and at libjpeg's quality of 92, as a camera's are.
std::vector<std::pair<std::string, Bytes>> photos(int width, int height);

} // namespace qor_test

#endif
