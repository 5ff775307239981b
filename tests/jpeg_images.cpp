// SPDX-License-Identifier: MIT
#include "jpeg_images.h"

#include "jpeg_encode.h"

#include <cstdio>

// After cstdio, which it needs: JPEG_APP0.
#include <jpeglib.h>

namespace qor_test {

namespace {

struct Options {
    int width = 32, height = 24, components = 3;
    bool progressive = false, optimise = false, full_chroma = false, arithmetic = false;
    unsigned restart_interval = 0;
    Bytes app1; // an APP1 segment's body, written after the JFIF segment
};

Bytes draw(const Options &options)
{
    Bytes pixels;
    for (int y = 0; y < options.height; y++)
        for (int x = 0; x < options.width; x++)
            for (int c = 0; c < options.components; c++)
                pixels.push_back(
                    static_cast<unsigned char>((x * 9 + y * 5 + c * 70 + x * y) & 0xFF));
    return pixels;
}

Bytes encode(const Options &options)
{
    const Bytes pixels = draw(options);
    jpeg_encoding encoding{};
    encoding.width = options.width;
    encoding.height = options.height;
    encoding.components = options.components;
    encoding.quality = 80;
    encoding.progressive = options.progressive;
    encoding.optimise = options.optimise;
    encoding.arithmetic = options.arithmetic;
    encoding.full_chroma = options.full_chroma;
    encoding.restart_interval = options.restart_interval;
    encoding.marker = JPEG_APP0 + 1;
    encoding.marker_data = options.app1.data();
    encoding.marker_size = static_cast<unsigned>(options.app1.size());
    encoding.pixels = pixels.data();
    return jpeg_encoded(encoding);
}

void put16(Bytes &out, unsigned value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

void put32(Bytes &out, unsigned value)
{
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

void entry(Bytes &out, unsigned tag, unsigned type, unsigned count, unsigned value)
{
    put16(out, tag);
    put16(out, type);
    put32(out, count);
    put32(out, value);
}

// An Exif APP1 body: a big-endian TIFF header, an empty first directory,
// and a second that points at the thumbnail, a whole JPEG image that
// follows it.
Bytes exif_with_thumbnail(const Bytes &thumbnail)
{
    Bytes body{'E', 'x', 'i', 'f', 0, 0};
    Bytes tiff{'M', 'M', 0, 42};
    put32(tiff, 8);  // the first directory
    put16(tiff, 0);  // no entries
    put32(tiff, 14); // the second directory
    put16(tiff, 2);
    const unsigned thumbnail_at = 14 + 2 + 2 * 12 + 4;
    entry(tiff, 0x0201, 4, 1, thumbnail_at); // JPEGInterchangeFormat
    entry(tiff, 0x0202, 4, 1, static_cast<unsigned>(thumbnail.size()));
    put32(tiff, 0); // no more directories
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    body.insert(body.end(), tiff.begin(), tiff.end());
    return body;
}

Options with(void (*tune)(Options &))
{
    Options options;
    tune(options);
    return options;
}

} // namespace

std::vector<std::pair<std::string, Bytes>> check_images()
{
    Options thumbnail;
    thumbnail.width = 8;
    thumbnail.height = 8;
    Options exif;
    exif.app1 = exif_with_thumbnail(encode(thumbnail));
    Bytes trailing = encode(Options{});
    const Bytes after = {'t', 'a', 'i', 'l', 0xFF, 0xD8, 0xFF, 0xD9};
    trailing.insert(trailing.end(), after.begin(), after.end());
    return {
        {"baseline_420", encode(Options{})},
        {"baseline_444", encode(with([](Options &o) { o.full_chroma = true; }))},
        {"greyscale", encode(with([](Options &o) { o.components = 1; }))},
        {"progressive", encode(with([](Options &o) { o.progressive = true; }))},
        {"optimised", encode(with([](Options &o) { o.optimise = true; }))},
        {"restarts", encode(with([](Options &o) {
             o.width = 64; // 12 intervals: the restart markers wrap round
             o.height = 48;
             o.restart_interval = 1;
         }))},
        {"progressive_restarts", encode(with([](Options &o) {
             o.progressive = true;
             o.restart_interval = 2;
         }))},
        {"arithmetic", encode(with([](Options &o) { o.arithmetic = true; }))},
        {"arithmetic_progressive", encode(with([](Options &o) {
             o.arithmetic = true;
             o.progressive = true;
         }))},
        {"smallest", encode(with([](Options &o) { o.width = o.height = 1; }))},
        {"exif_thumbnail", encode(exif)},
        {"trailing_bytes", trailing},
    };
}

} // namespace qor_test
