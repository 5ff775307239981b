// SPDX-License-Identifier: MIT
#include "jpeg_images.h"

#include "jpeg_encode.h"

#include <cstdio>

// After cstdio, which it needs: JPEG_APP0.
#include <jpeglib.h>

namespace qor_test {

namespace {

// Draws small test pictures in memory, has them compressed to JPEG, and returns each result paired
// with a name. An Options value carries all the settings of one image: draw() makes its pixels,
// and encode() copies the settings into a jpeg_encoding and hands that to jpeg_encoded(). The
// three public functions differ in where they start: check_images() from the defaults,
// deep_images() and photos() from a busy scene of the caller's size. Nothing is kept between
// calls, and the noise has a fixed seed, so the same arguments draw the same pixels.
struct Options {
    // At 4:2:0 an MCU covers 16x16 pixels, so the default size is 2 by 2 MCUs, with the lower row
    // only half filled by the picture.
    int width = 32, height = 24, components = 3;
    bool progressive = false, optimise = false, full_chroma = false, arithmetic = false;
    // Counted in MCUs, where restart_rows below counts in rows of them.
    unsigned restart_interval = 0;
    int restart_rows = 0;
    Bytes app1; // an APP1 segment's body, written after the JFIF segment
    int quality = 80;
    bool busy = false; // a busy scene, as a photo's, rather than a smooth pattern
    // A plain function pointer, so a lambda given here can't capture anything.
    void (*tune)(jpeg_compress_struct *info) = nullptr;
};

// A busy scene: rings, gradients and noise (a fixed seed), so that the
// entropy-coded data is dense, as a camera photo's is.
unsigned char busy_sample(int x, int y, int c, unsigned &seed)
{
    // Unsigned arithmetic wraps, which the generator relies on. The shift below keeps the top 7
    // bits, so noise is from 0 to 127.
    seed = seed * 1103515245u + 12345u;
    int noise = int(seed >> 25);
    int dx = x - 40, dy = y - 30;
    int ring = ((dx * dx + dy * dy) / 90) % 7;
    // The sum may pass 255 and wraps in the cast. The first sample, at x = y = c = 0 with seed 1,
    // has noise 32 and ring (2500 / 90) % 7 = 6, which gives 180 + 32 / 2 = 196.
    return static_cast<unsigned char>(x * 3 + y * (c + 1) + ring * 30 + noise / (c + 2));
}

Bytes draw(const Options &options)
{
    Bytes pixels;
    // Carried from sample to sample, so the order of the loops is part of the picture: rows, then
    // pixels, then interleaved components.
    unsigned seed = 1;
    for (int y = 0; y < options.height; y++)
        for (int x = 0; x < options.width; x++)
            for (int c = 0; c < options.components; c++)
                pixels.push_back(options.busy ? busy_sample(x, y, c, seed)
                                              : static_cast<unsigned char>(
                                                    (x * 9 + y * 5 + c * 70 + x * y) & 0xFF));
    return pixels;
}

Bytes encode(const Options &options)
{
    // Must outlive the call to jpeg_encoded(): the encoding holds only a pointer to these bytes,
    // as it does to those of options.app1.
    const Bytes pixels = draw(options);
    jpeg_encoding encoding{};
    encoding.width = options.width;
    encoding.height = options.height;
    encoding.components = options.components;
    encoding.quality = options.quality;
    encoding.progressive = options.progressive;
    encoding.optimise = options.optimise;
    encoding.arithmetic = options.arithmetic;
    encoding.full_chroma = options.full_chroma;
    encoding.restart_interval = options.restart_interval;
    encoding.restart_rows = options.restart_rows;
    encoding.tune = options.tune;
    encoding.marker = JPEG_APP0 + 1;
    encoding.marker_data = options.app1.data();
    encoding.marker_size = static_cast<unsigned>(options.app1.size());
    encoding.pixels = pixels.data();
    return jpeg_encoded(encoding);
}

// Big-endian, as the "MM" header below declares; bits above the low 16 are dropped.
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

// One directory entry of 12 bytes: 2 + 2 + 4 + 4. The value stands in the entry itself, which
// suits the single 32-bit numbers (type 4) written below.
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
    // Built apart from the body because TIFF offsets count from this first 'M', not from the
    // "Exif" prefix.
    Bytes tiff{'M', 'M', 0, 42};
    put32(tiff, 8);  // the first directory
    put16(tiff, 0);  // no entries
    // The first directory takes 2 bytes of count and 4 of this link, so the second starts at 8 + 2
    // + 4 = 14.
    put32(tiff, 14); // the second directory
    put16(tiff, 2);
    // Past the second directory's count, two entries and closing link: 14 + 2 + 24 + 4 = 44.
    // Another entry would move the thumbnail by 12.
    const unsigned thumbnail_at = 14 + 2 + 2 * 12 + 4;
    entry(tiff, 0x0201, 4, 1, thumbnail_at); // JPEGInterchangeFormat
    entry(tiff, 0x0202, 4, 1, static_cast<unsigned>(thumbnail.size()));
    put32(tiff, 0); // no more directories
    tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
    body.insert(body.end(), tiff.begin(), tiff.end());
    return body;
}

// Starts from the defaults, unlike the lambda in deep_images(), which starts from its busy scene.
Options with(void (*tune)(Options &))
{
    Options options;
    tune(options);
    return options;
}

// A progressive script with successive approximation for three components:
// the DC coefficients' first scan leaves one bit to refine, the AC bands'
// first scans two (the luma's) or one, then the refinement scans.
const jpeg_scan_info successive_script[] = {
    {3, {0, 1, 2, 0}, 0, 0, 0, 1},  {1, {0, 0, 0, 0}, 1, 5, 0, 2},  {1, {2, 0, 0, 0}, 1, 63, 0, 1},
    {1, {1, 0, 0, 0}, 1, 63, 0, 1}, {1, {0, 0, 0, 0}, 6, 63, 0, 2}, {1, {0, 0, 0, 0}, 1, 63, 2, 1},
    {3, {0, 1, 2, 0}, 0, 0, 1, 0},  {1, {2, 0, 0, 0}, 1, 63, 1, 0}, {1, {1, 0, 0, 0}, 1, 63, 1, 0},
    {1, {0, 0, 0, 0}, 1, 63, 1, 0},
};

void successive_approximation(jpeg_compress_struct *info)
{
    // Only the pointer is stored, so the script has to be a lasting array. It names components 0,
    // 1 and 2 and so suits three-component images only.
    info->scan_info = successive_script;
    info->num_scans = int(sizeof successive_script / sizeof successive_script[0]);
}

// Changes the first component alone. Against chroma of 1x1, factors of 2 and 1 give 4:2:2, and 1
// and 2 give 4:4:0.
void sampling(jpeg_compress_struct *info, int horizontal, int vertical)
{
    info->comp_info[0].h_samp_factor = horizontal;
    info->comp_info[0].v_samp_factor = vertical;
}

Options busy_scene(int width, int height, int quality)
{
    Options options;
    options.width = width;
    options.height = height;
    options.busy = true;
    options.quality = quality;
    return options;
}

} // namespace

std::vector<std::pair<std::string, Bytes>> deep_images(int width, int height)
{
    const Options busy = busy_scene(width, height, 90);
    auto like = [&busy](void (*tune)(Options &)) {
        // A fresh copy each time, so that one image's settings don't leak into the next.
        Options options = busy;
        tune(options);
        return encode(options);
    };
    return {
        {"baseline_420", encode(busy)},
        {"baseline_444", like([](Options &o) { o.full_chroma = true; })},
        {"baseline_422", like([](Options &o) {
             o.tune = [](jpeg_compress_struct *info) { sampling(info, 2, 1); };
         })},
        {"baseline_440", like([](Options &o) {
             o.tune = [](jpeg_compress_struct *info) { sampling(info, 1, 2); };
         })},
        {"greyscale", like([](Options &o) { o.components = 1; })},
        {"cmyk", like([](Options &o) { o.components = 4; })},
        {"optimised", like([](Options &o) { o.optimise = true; })},
        {"restarts_every_mcu", like([](Options &o) { o.restart_interval = 1; })},
        {"restarts_every_row", like([](Options &o) { o.restart_rows = 1; })},
        {"restarts_every_5", like([](Options &o) {
             o.restart_interval = 5;
             o.optimise = true;
         })},
        {"progressive", like([](Options &o) { o.progressive = true; })},
        {"progressive_successive", like([](Options &o) {
             o.optimise = true;
             // The progressive flag stays off here: libjpeg takes the mode from the script itself.
             o.tune = successive_approximation;
         })},
        {"progressive_restarts", like([](Options &o) {
             o.progressive = true;
             o.restart_interval = 3;
         })},
        {"progressive_greyscale", like([](Options &o) {
             o.progressive = true;
             o.components = 1;
         })},
        {"arithmetic", like([](Options &o) { o.arithmetic = true; })},
        {"arithmetic_restarts", like([](Options &o) {
             o.arithmetic = true;
             o.restart_interval = 2;
         })},
        {"arithmetic_progressive", like([](Options &o) {
             o.arithmetic = true;
             o.progressive = true;
         })},
        {"arithmetic_successive", like([](Options &o) {
             o.arithmetic = true;
             o.tune = successive_approximation;
         })},
    };
}

std::vector<std::pair<std::string, Bytes>> photos(int width, int height)
{
    Options photo = busy_scene(width, height, 92);
    photo.optimise = true;
    // Copied after optimise is set, so both photos have it and differ only in the mode.
    Options progressive = photo;
    progressive.progressive = true;
    return {{"photo_baseline", encode(photo)}, {"photo_progressive", encode(progressive)}};
}

std::vector<std::pair<std::string, Bytes>> check_images()
{
    Options thumbnail;
    thumbnail.width = 8;
    thumbnail.height = 8;
    Options exif;
    exif.app1 = exif_with_thumbnail(encode(thumbnail));
    Bytes trailing = encode(Options{});
    // The tail holds start- and end-of-image markers of its own: a search backwards for the last
    // 0xFF 0xD9 would put the image's end 8 bytes too late.
    const Bytes after = {'t', 'a', 'i', 'l', 0xFF, 0xD8, 0xFF, 0xD9};
    trailing.insert(trailing.end(), after.begin(), after.end());
    return {
        {"baseline_420", encode(Options{})},
        {"baseline_444", encode(with([](Options &o) { o.full_chroma = true; }))},
        {"greyscale", encode(with([](Options &o) { o.components = 1; }))},
        {"progressive", encode(with([](Options &o) { o.progressive = true; }))},
        {"optimised", encode(with([](Options &o) { o.optimise = true; }))},
        {"restarts", encode(with([](Options &o) {
             // 64x48 at 4:2:0 is 4 by 3 MCUs. The 11 markers between the 12 intervals run from
             // RST0 to RST7, then RST0 to RST2.
             o.width = 64; // 12 intervals: the restart markers wrap round
             o.height = 48;
             o.restart_interval = 1;
         }))},
        {"progressive_restarts", encode(with([](Options &o) {
             o.progressive = true;
             // In a scan of one component an MCU is a single block, so a luma scan of 4 by 3
             // blocks has 6 intervals, while the interleaved DC scan of 4 MCUs has 2.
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
