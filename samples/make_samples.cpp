// SPDX-License-Identifier: MIT
// Writes the bundled samples from an image that it draws itself: a JPEG
// that libjpeg encodes, a PNG of the same image, a text file, an empty
// file and a file holding the single byte 0xFF.
//
// usage: make_samples DIR
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "jpeg_encode.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Draws one RGB image in memory and saves it under the given folder in two formats, beside a few
// tiny files that are not images. Both encoders read the same buffer from draw, so they rely on
// its layout: three bytes a pixel, row after row, no padding. The PNG is put together by hand,
// with put_chunk framing each part and zlib_stored wrapping the rows.
constexpr int width = 96;
constexpr int height = 64;

// A colour ramp with a ring in the middle.
Bytes draw()
{
    Bytes rgb;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            int dx = x - width / 2, dy = y - height / 2;
            int r2 = dx * dx + dy * dy;
            // Compares squared distances, which needs no square root: at (68, 32), 20 pixels right
            // of the centre, r2 is 400, between 324 and 576, so the pixel is in the ring.
            bool ring = r2 > 18 * 18 && r2 < 24 * 24;
            // Dividing by width keeps the ramp within a byte: the last column gives 95 * 255 / 96
            // = 252.
            rgb.push_back(static_cast<unsigned char>(ring ? 250 : x * 255 / width));
            rgb.push_back(static_cast<unsigned char>(ring ? 250 : y * 255 / height));
            rgb.push_back(static_cast<unsigned char>(ring ? 40 : 160));
        }
    }
    return rgb;
}

Bytes encode_jpeg(const Bytes &rgb)
{
    // The braces zero every field, so the choices not set below stay off.
    jpeg_encoding encoding{};
    encoding.width = width;
    encoding.height = height;
    encoding.components = 3;
    encoding.quality = 85;
    encoding.pixels = rgb.data();
    return jpeg_encoded(encoding);
}

void put32(Bytes &out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

std::uint32_t crc32(const unsigned char *data, size_t size)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= data[i];
        // The subtraction gives all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied without a branch.
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_chunk(Bytes &png, const char *type, const Bytes &data)
{
    put32(png, static_cast<std::uint32_t>(data.size()));
    // Taken after the length is written, because a chunk's CRC covers its type and data but not
    // its length.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, crc32(&png[start], png.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: valid, and needs
// no compressor.
Bytes zlib_stored(const Bytes &raw)
{
    Bytes out{0x78, 0x01};
    size_t at = 0;
    // A stored block's length has 16 bits, hence the limit of 65535. The test comes last so that
    // empty input still gets its one final block. The image's 64 rows of 289 bytes make 18496, or
    // 0x4840: a single block, with length bytes 40 48 and complement BF B7.
    do {
        size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
        out.push_back(at + n == raw.size() ? 1 : 0);
        out.push_back(static_cast<unsigned char>(n));
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(~n));
        out.push_back(static_cast<unsigned char>(~n >> 8));
        out.insert(out.end(), raw.begin() + static_cast<long>(at),
                   raw.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < raw.size());
    // The Adler-32 checksum of the uncompressed bytes ends the stream, high byte first, unlike the
    // block lengths above.
    std::uint32_t a = 1, b = 0;
    for (unsigned char byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    put32(out, (b << 16) | a);
    return out;
}

Bytes encode_png(const Bytes &rgb)
{
    Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put32(header, width);
    put32(header, height);
    header.insert(header.end(), {8, 2, 0, 0, 0}); // 8-bit RGB, no interlace
    put_chunk(png, "IHDR", header);
    Bytes raw;
    for (int y = 0; y < height; y++) {
        raw.push_back(0); // no filter
        raw.insert(raw.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
    }
    put_chunk(png, "IDAT", zlib_stored(raw));
    put_chunk(png, "IEND", {});
    return png;
}

bool save(const std::string &path, const Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<long>(bytes.size()));
    return static_cast<bool>(out);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_samples DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const Bytes rgb = draw();
    const std::string text = "This is a text file, not an image.\n";
    // The chain stops at the first file that fails; those already written stay.
    bool ok = save(dir + "/ring.jpg", encode_jpeg(rgb)) &&
              save(dir + "/ring.png", encode_png(rgb)) &&
              save(dir + "/note.txt", Bytes(text.begin(), text.end())) &&
              save(dir + "/empty", {}) && save(dir + "/one-byte-ff", {0xFF});
    if (!ok) {
        std::perror(dir.c_str());
        return 1;
    }
    return 0;
}
