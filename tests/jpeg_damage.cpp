// SPDX-License-Identifier: MIT
#include "jpeg_damage.h"

#include "jpeg_layout.h"

#include <algorithm>
#include <random>

namespace qor_test {

namespace {

// Picks offsets inside the entropy-coded data, evenly over all its bytes.
class Damager {
  public:
    explicit Damager(const Bytes &jpeg) : pieces_(layout(jpeg)), random_(jpeg.size())
    {
        // Marker 0 stands for a run of entropy-coded data. Empty runs are left out, so has_data()
        // means there is at least one byte to damage.
        for (const Piece &piece : pieces_) {
            if (piece.marker == 0 && piece.size > 0)
                spans_.push_back(piece);
            if (piece.marker >= 0xD0 && piece.marker <= 0xD7)
                restarts_.push_back(piece);
        }
    }

    // Must be true before entropy_offset() is called: with no spans, total - 1 there would wrap
    // round to the largest size_t.
    bool has_data() const { return !spans_.empty(); }
    const std::vector<Piece> &restarts() const { return restarts_; }
    size_t end() const { return image_end(pieces_); }

    size_t entropy_offset()
    {
        size_t total = 0;
        for (const Piece &span : spans_)
            total += span.size;
        // The draw counts through all the spans as if they were joined. With spans of 10 and 5
        // bytes, a draw of 12 passes the first, leaving 2, and gives the third byte of the second.
        size_t at = std::uniform_int_distribution<size_t>(0, total - 1)(random_);
        for (const Piece &span : spans_) {
            if (at < span.size)
                return span.offset + at;
            at -= span.size;
        }
        return spans_.back().offset;
    }

    size_t number(size_t low, size_t high)
    {
        // Both ends are included. Each draw advances the one shared generator, so adding or
        // reordering calls changes the copies made after them.
        return std::uniform_int_distribution<size_t>(low, high)(random_);
    }

    Bytes noise(size_t size)
    {
        Bytes bytes(size);
        for (unsigned char &byte : bytes)
            byte = static_cast<unsigned char>(number(0, 255));
        return bytes;
    }

  private:
    std::vector<Piece> pieces_;
    std::minstd_rand random_;
    std::vector<Piece> spans_;
    std::vector<Piece> restarts_;
};

std::string at(size_t offset)
{
    return " at " + std::to_string(offset);
}

} // namespace

std::vector<DamagedCopy> damaged_copies(const Bytes &jpeg, const DamagePlan &plan)
{
    Damager damager(jpeg);
    std::vector<DamagedCopy> copies;
    // Without entropy-coded data the list stays empty, even of the two copies at the end that the
    // plan does not count.
    if (!damager.has_data())
        return copies;
    auto add = [&copies](std::string damage, Bytes bytes) {
        copies.push_back({std::move(damage), std::move(bytes)});
    };
    for (int i = 0; i < plan.flips; i++) {
        size_t offset = damager.entropy_offset();
        int bit = int(damager.number(0, 7));
        Bytes bytes = jpeg;
        bytes[offset] ^= static_cast<unsigned char>(1 << bit);
        add("bit " + std::to_string(bit) + " flipped" + at(offset), bytes);
    }
    // Up to end-of-image, never into it: a lost sector of a larger file.
    for (int i = 0; i < plan.zeroed; i++) {
        size_t offset = damager.entropy_offset();
        Bytes bytes = jpeg;
        // The fill stops early near the end: 100 bytes before end-of-image, only 100 are zeroed.
        // In an image of several scans it can also run over the headers between them.
        std::fill(bytes.begin() + long(offset),
                  bytes.begin() + long(std::min(offset + 512, damager.end() - 2)), 0);
        add("512 bytes zeroed" + at(offset), bytes);
    }
    for (int i = 0; i < plan.inserted; i++) {
        size_t offset = damager.entropy_offset();
        Bytes inserted = damager.noise(damager.number(1, 3));
        Bytes bytes = jpeg;
        bytes.insert(bytes.begin() + long(offset), inserted.begin(), inserted.end());
        add(std::to_string(inserted.size()) + " bytes inserted" + at(offset), bytes);
    }
    for (int i = 0; i < plan.removed; i++) {
        size_t offset = damager.entropy_offset();
        // The subtraction is unsigned, so it relies on the offset lying before the end-of-image
        // marker, whose two bytes end at end().
        size_t count = std::min(damager.number(1, 3), damager.end() - 2 - offset);
        Bytes bytes = jpeg;
        bytes.erase(bytes.begin() + long(offset), bytes.begin() + long(offset + count));
        add(std::to_string(count) + " bytes removed" + at(offset), bytes);
    }
    for (int i = 0; i < plan.noise; i++) {
        size_t offset = damager.entropy_offset();
        size_t count = std::min(damager.number(16, 64), damager.end() - 2 - offset);
        Bytes noise = damager.noise(count);
        Bytes bytes = jpeg;
        // Overwrites in place, so the size stays the same and what follows the noise does not
        // move.
        std::copy(noise.begin(), noise.end(), bytes.begin() + long(offset));
        add(std::to_string(count) + " bytes of noise" + at(offset), bytes);
    }
    const std::vector<Piece> &restarts = damager.restarts();
    // Each pass makes two copies from one marker, so a count of 2 gives four. The empty test also
    // keeps size() - 1 from wrapping.
    for (int i = 0; i < plan.restarts && !restarts.empty(); i++) {
        const Piece &marker = restarts[damager.number(0, restarts.size() - 1)];
        Bytes bytes = jpeg;
        // Restart numbers go round in eights: 0xD2 becomes 0xD3, and 0xD7 becomes 0xD0.
        int next = 0xD0 + (marker.marker - 0xD0 + 1) % 8;
        bytes[marker.offset + 1] = static_cast<unsigned char>(next);
        add("restart marker renumbered" + at(marker.offset), bytes);
        // Starts again from the undamaged image, so that the removal is this copy's only damage.
        bytes = jpeg;
        bytes.erase(bytes.begin() + long(marker.offset), bytes.begin() + long(marker.offset + 2));
        add("restart marker removed" + at(marker.offset), bytes);
    }
    for (int i = 0; i < plan.cuts; i++) {
        size_t offset = damager.entropy_offset();
        add("cut" + at(offset), Bytes(jpeg.begin(), jpeg.begin() + long(offset)));
    }
    add("end-of-image missing", Bytes(jpeg.begin(), jpeg.begin() + long(damager.end() - 2)));
    // Stops at end(), dropping whatever followed the image, so that exactly the 40 noise bytes
    // come after it.
    Bytes trailing(jpeg.begin(), jpeg.begin() + long(damager.end()));
    Bytes after = damager.noise(40);
    trailing.insert(trailing.end(), after.begin(), after.end());
    add("40 bytes after end-of-image", trailing);
    return copies;
}

} // namespace qor_test
