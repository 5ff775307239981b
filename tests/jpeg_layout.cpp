// SPDX-License-Identifier: MIT
#include "jpeg_layout.h"

#include <qor/jpg.h>

#include <random>

namespace qor_test {

namespace {

bool standalone(int marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
}

// The end of the entropy-coded data that starts at `at`: the 0xFF (after
// any fill bytes 0xFF) of the first marker that is neither a stuffed zero
// nor a restart marker.
size_t entropy_end(const Bytes &jpeg, size_t at, std::vector<Piece> &pieces)
{
    size_t start = at;
    while (at + 1 < jpeg.size()) {
        if (jpeg[at] != 0xFF) {
            at++;
            continue;
        }
        size_t code = at + 1;
        while (code < jpeg.size() && jpeg[code] == 0xFF)
            code++;
        if (code == jpeg.size() || (jpeg[code] != 0 && (jpeg[code] < 0xD0 || jpeg[code] > 0xD7)))
            break;
        if (jpeg[code] != 0) {
            pieces.push_back({start, 0, at - start});
            pieces.push_back({code - 1, jpeg[code], 2});
            start = code + 1;
        }
        at = code + 1;
    }
    pieces.push_back({start, 0, at - start});
    return at;
}

} // namespace

std::vector<Piece> layout(const Bytes &jpeg)
{
    std::vector<Piece> pieces;
    size_t at = 0;
    while (at + 1 < jpeg.size() && jpeg[at] == 0xFF) {
        int marker = jpeg[at + 1];
        size_t size = 2;
        if (!standalone(marker) && at + 3 < jpeg.size())
            size += size_t(jpeg[at + 2] << 8 | jpeg[at + 3]);
        pieces.push_back({at, marker, size});
        at += size;
        if (marker == 0xD9)
            break;
        if (marker == 0xDA)
            at = entropy_end(jpeg, at, pieces);
    }
    return pieces;
}

size_t image_end(const std::vector<Piece> &pieces)
{
    return pieces.back().offset + pieces.back().size;
}

std::vector<Cut> cuts(const Bytes &jpeg, int random_cuts)
{
    const std::vector<Piece> pieces = layout(jpeg);
    const size_t end = image_end(pieces);
    std::vector<Cut> out;
    std::vector<const Piece *> spans;
    for (const Piece &piece : pieces) {
        for (size_t into : {size_t(0), size_t(1), size_t(3)})
            if (into < piece.size && piece.offset + into >= 2 && piece.offset + into < end)
                out.push_back({"boundary", piece.offset + into});
        if (piece.marker == 0 && piece.size > 0)
            spans.push_back(&piece);
    }
    std::mt19937 random(1);
    for (int i = 0; i < random_cuts && !spans.empty(); i++) {
        const Piece &span = *spans[random() % spans.size()];
        out.push_back({"entropy", span.offset + random() % span.size});
    }
    return out;
}

namespace {

using Pieces = std::vector<Piece>;

const Piece *first(const Pieces &pieces, int marker, int nth = 0)
{
    for (const Piece &piece : pieces)
        if (piece.marker == marker && nth-- == 0)
            return &piece;
    return nullptr;
}

const Piece *first_frame(const Pieces &pieces)
{
    for (const Piece &piece : pieces)
        if (piece.marker >= 0xC0 && piece.marker <= 0xCF && piece.marker != 0xC4 &&
            piece.marker != 0xC8 && piece.marker != 0xCC)
            return &piece;
    return nullptr;
}

// Sets the byte `into` a piece's bytes (0 is its 0xFF).
bool set(Bytes &jpeg, const Piece *piece, size_t into, int value)
{
    if (!piece || into >= piece->size)
        return false;
    jpeg[piece->offset + into] = static_cast<unsigned char>(value);
    return true;
}

bool add_to_length(Bytes &jpeg, const Piece *piece, int delta)
{
    if (!piece)
        return false;
    int length = (jpeg[piece->offset + 2] << 8 | jpeg[piece->offset + 3]) + delta;
    return set(jpeg, piece, 2, length >> 8) && set(jpeg, piece, 3, length & 0xFF);
}

// The first scan with this many components or more.
const Piece *scan_of(const Pieces &pieces, int components)
{
    for (const Piece &piece : pieces)
        if (piece.marker == 0xDA && piece.size > 4 && piece.size >= 8u + 2u * unsigned(components))
            return &piece;
    return nullptr;
}

bool in_scan(const Bytes &jpeg, const Piece *scan, int components)
{
    return scan && jpeg[scan->offset + 4] >= components;
}

// A Huffman table that asks for more codes of one length than fit: two
// codes of length 1, taken from a longer length, so that the segment's
// length still holds.
bool overflow_codes(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *table = first(pieces, 0xC4);
    if (!table)
        return false;
    unsigned char *counts = &jpeg[table->offset + 5];
    for (int length = 16; length >= 2; length--) {
        if (counts[length - 1] >= 2) {
            counts[length - 1] -= 2;
            counts[0] += 2;
            return true;
        }
    }
    return false;
}

// The first stuffed 0xFF 0x00 of the entropy-coded data becomes a reserved
// marker.
bool unstuff(Bytes &jpeg, const Pieces &pieces)
{
    for (const Piece &piece : pieces) {
        if (piece.marker != 0)
            continue;
        for (size_t at = piece.offset; at + 1 < piece.offset + piece.size; at++) {
            if (jpeg[at] == 0xFF && jpeg[at + 1] == 0x00) {
                jpeg[at + 1] = 0x02;
                return true;
            }
        }
    }
    return false;
}

// The first AC scan of a progressive image ends its band past 63.
bool band_past_63(Bytes &jpeg, const Pieces &pieces)
{
    for (const Piece &piece : pieces) {
        if (piece.marker != 0xDA)
            continue;
        size_t start = piece.offset + piece.size - 3;
        if (jpeg[start] != 0) {
            jpeg[start + 1] = 64;
            return true;
        }
    }
    return false;
}

// Fill bytes 0xFF before the first quantisation table's marker and before
// end-of-image: allowed, so no damage at all.
bool add_fill_bytes(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *table = first(pieces, 0xDB);
    const Piece *end = first(pieces, 0xD9);
    if (!table || !end)
        return false;
    jpeg.insert(jpeg.begin() + long(end->offset), {0xFF, 0xFF, 0xFF});
    jpeg.insert(jpeg.begin() + long(table->offset), {0xFF, 0xFF});
    return true;
}

// A segment of length 2, with no body, after start-of-image.
bool insert_empty(Bytes &jpeg, unsigned char marker)
{
    jpeg.insert(jpeg.begin() + 2, {0xFF, marker, 0x00, 0x02});
    return true;
}

// The frame's number of lines set to 0, and given instead by a DNL segment
// after the first scan; without the DNL when `dnl` is false.
bool lines_in_dnl(Bytes &jpeg, const Pieces &pieces, bool dnl)
{
    const Piece *frame = first_frame(pieces);
    const Piece *scan = first(pieces, 0xDA);
    if (!frame || !scan)
        return false;
    unsigned char high = jpeg[frame->offset + 5], low = jpeg[frame->offset + 6];
    auto after = pieces.begin() + (scan - pieces.data());
    while (++after != pieces.end() &&
           (after->marker == 0 || (after->marker >= 0xD0 && after->marker <= 0xD7)))
        continue;
    if (after == pieces.end())
        return false;
    if (dnl)
        jpeg.insert(jpeg.begin() + long(after->offset), {0xFF, 0xDC, 0x00, 0x04, high, low});
    return set(jpeg, frame, 5, 0) && set(jpeg, frame, 6, 0);
}

} // namespace

const std::vector<Damage> &damages()
{
    static const std::vector<Damage> table = {
        {"fill_bytes_before_markers", add_fill_bytes, JPG_WHOLE},
        {"app_length_past_the_end",
         [](Bytes &j, const Pieces &p) {
             const Piece *app = first(p, 0xE0) ? first(p, 0xE0) : first(p, 0xE1);
             return set(j, app, 2, 0xFF) && set(j, app, 3, 0xFF);
         },
         JPG_TRUNCATED},
        {"dqt_length_plus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xDB), 1); },
         JPG_CORRUPT},
        {"dqt_length_minus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xDB), -1); },
         JPG_CORRUPT},
        {"dht_length_plus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xC4), 1); },
         JPG_CORRUPT},
        {"dht_length_minus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xC4), -1); },
         JPG_CORRUPT},
        {"frame_length_plus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first_frame(p), 1); },
         JPG_CORRUPT},
        {"scan_length_plus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xDA), 1); },
         JPG_CORRUPT},
        {"dri_length_plus_one",
         [](Bytes &j, const Pieces &p) { return add_to_length(j, first(p, 0xDD), 1); },
         JPG_CORRUPT},
        {"segment_length_one",
         [](Bytes &j, const Pieces &p) {
             return set(j, first(p, 0xDB), 2, 0) && set(j, first(p, 0xDB), 3, 1);
         },
         JPG_CORRUPT},
        {"quantisation_table_missing",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 1, 0xFE); }, JPG_CORRUPT},
        {"quantisation_destination_4",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 4, 0x04); }, JPG_CORRUPT},
        {"huffman_class_2",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xC4), 4, 0x20); }, JPG_CORRUPT},
        {"huffman_codes_overflow", overflow_codes, JPG_CORRUPT},
        {"frame_component_count_plus_one",
         [](Bytes &j, const Pieces &p) {
             const Piece *f = first_frame(p);
             return f && set(j, f, 9, j[f->offset + 9] + 1);
         },
         JPG_CORRUPT},
        {"frame_no_components",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 9, 0); }, JPG_CORRUPT},
        {"frame_width_zero",
         [](Bytes &j, const Pieces &p) {
             return set(j, first_frame(p), 7, 0) && set(j, first_frame(p), 8, 0);
         },
         JPG_CORRUPT},
        {"frame_precision_9",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 4, 9); }, JPG_CORRUPT},
        {"frame_precision_12",
         [](Bytes &j, const Pieces &p) {
             return first(p, 0xC0) && set(j, first(p, 0xC0), 1, 0xC1) &&
                    set(j, first(p, 0xC0), 4, 12);
         },
         JPG_WHOLE},
        {"lossless_frame",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xC0), 1, 0xC3); }, JPG_WHOLE},
        {"frame_sampling_zero",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 11, 0x01); }, JPG_CORRUPT},
        {"frame_quantisation_table_4",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 12, 4); }, JPG_CORRUPT},
        {"scan_before_frame",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 1, 0xEF); }, JPG_CORRUPT},
        {"scan_component_unknown",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 5, 0x77); }, JPG_CORRUPT},
        {"scan_component_twice",
         [](Bytes &j, const Pieces &p) {
             const Piece *s = scan_of(p, 2);
             return in_scan(j, s, 2) && set(j, s, 7, j[s->offset + 5]);
         },
         JPG_CORRUPT},
        {"scan_five_components",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 4, 5); }, JPG_CORRUPT},
        {"scan_huffman_table_4",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 6, 0x44); }, JPG_CORRUPT},
        {"progression_band_past_63", band_past_63, JPG_CORRUPT},
        {"second_start_of_image",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 1, 0xD8); }, JPG_CORRUPT},
        {"reserved_marker",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 1, 0x02); }, JPG_CORRUPT},
        {"marker_without_ff",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 0, 0x00); }, JPG_CORRUPT},
        {"end_of_image_before_scan",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 1, 0xD9); }, JPG_CORRUPT},
        {"start_of_image_for_end",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xD9), 1, 0xD8); }, JPG_CORRUPT},
        {"stuffed_byte_to_marker", unstuff, JPG_CORRUPT},
        {"empty_dqt", [](Bytes &j, const Pieces &) { return insert_empty(j, 0xDB); }, JPG_WHOLE},
        {"empty_dht", [](Bytes &j, const Pieces &) { return insert_empty(j, 0xC4); }, JPG_WHOLE},
        {"empty_dac", [](Bytes &j, const Pieces &) { return insert_empty(j, 0xCC); }, JPG_WHOLE},
        {"frame_zero_lines", [](Bytes &j, const Pieces &p) { return lines_in_dnl(j, p, false); },
         JPG_CORRUPT},
        {"frame_lines_in_dnl", [](Bytes &j, const Pieces &p) { return lines_in_dnl(j, p, true); },
         JPG_WHOLE},
        {"restart_out_of_order",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xD1), 1, 0xD2); }, JPG_CORRUPT},
        {"restart_without_interval",
         [](Bytes &j, const Pieces &p) {
             return first(p, 0xD0) && set(j, first(p, 0xDD), 1, 0xFE);
         },
         JPG_CORRUPT},
    };
    return table;
}

} // namespace qor_test
