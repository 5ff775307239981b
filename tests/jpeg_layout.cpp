// SPDX-License-Identifier: MIT
#include "jpeg_layout.h"

#include <qor/jpg.h>

#include <algorithm>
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

// --- Limits of what is valid -------------------------------------------------

// Where a scan's spectral selection begins: its last three bytes are the
// start, the end, and the successive approximation.
size_t selection_of(const Piece &scan)
{
    return scan.offset + scan.size - 3;
}

// The first scan of a lossless process becomes one: predictor 1, no band.
bool make_lossless(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!set(jpeg, first(pieces, 0xC0), 1, 0xC3) || !scan)
        return false;
    jpeg[selection_of(*scan)] = 1;
    jpeg[selection_of(*scan) + 1] = 0;
    return true;
}

// A Huffman table in a DHT segment: where its class and destination byte
// is, and how many values it holds.
struct HuffmanTable {
    size_t at;
    size_t values;
};

std::vector<HuffmanTable> huffman_tables(const Bytes &jpeg, const Piece &segment)
{
    std::vector<HuffmanTable> tables;
    size_t at = segment.offset + 4, end = segment.offset + segment.size;
    while (at + 17 <= end) {
        size_t values = 0;
        for (size_t i = 1; i <= 16; i++)
            values += jpeg[at + i];
        tables.push_back({at, values});
        at += 17 + values;
    }
    return tables;
}

// The first Huffman table of this class and destination, and its segment.
const Piece *huffman_table(const Bytes &jpeg, const Pieces &pieces, int class_and_id,
                           HuffmanTable *found)
{
    for (const Piece &piece : pieces) {
        if (piece.marker != 0xC4)
            continue;
        for (const HuffmanTable &table : huffman_tables(jpeg, piece)) {
            if (jpeg[table.at] == class_and_id) {
                *found = table;
                return &piece;
            }
        }
    }
    return nullptr;
}

// A symbol added to table 0 of a class, with a code of 16 bits after every
// other one, so that no code of the data changes; false when the table has
// no room for it.
bool add_huffman_symbol(Bytes &jpeg, const Pieces &pieces, int table_class, int symbol)
{
    HuffmanTable table{};
    const Piece *segment = huffman_table(jpeg, pieces, table_class << 4, &table);
    if (!segment)
        return false;
    long codes = 0;
    for (int length = 1; length <= 16; length++)
        codes = (codes + jpeg[table.at + size_t(length)]) * 2;
    if (codes / 2 + 1 >= 1L << 16)
        return false;
    jpeg[table.at + 16]++;
    jpeg.insert(jpeg.begin() + long(table.at + 17 + table.values),
                static_cast<unsigned char>(symbol));
    return add_to_length(jpeg, segment, 1);
}

// The first symbol of DC table 0 made 0x20, past the largest size of a
// difference.
bool dc_first_symbol_32(Bytes &jpeg, const Pieces &pieces)
{
    HuffmanTable table{};
    if (!huffman_table(jpeg, pieces, 0x00, &table) || table.values == 0)
        return false;
    jpeg[table.at + 17] = 0x20;
    return true;
}

// The DC tables that libjpeg writes unless asked to optimise: the first
// DC table's counts of codes by length.
bool has_standard_tables(const Bytes &jpeg, const Pieces &pieces)
{
    static const unsigned char luminance_dc[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
    HuffmanTable table{};
    return huffman_table(jpeg, pieces, 0x00, &table) &&
           std::equal(luminance_dc, luminance_dc + 16, jpeg.begin() + long(table.at + 1));
}

// The pieces from `from` up to `to` taken out of the image.
void erase(Bytes &jpeg, const Piece &from, const Piece &to)
{
    jpeg.erase(jpeg.begin() + long(from.offset), jpeg.begin() + long(to.offset));
}

// Every DHT segment taken out of an image whose tables are the standard
// ones, which decoders supply for an image that defines none (Motion-JPEG
// frames); with `table` not 0, its first scan's components use that
// table, which has no standard contents, instead.
bool without_huffman_tables(Bytes &jpeg, const Pieces &pieces, int table)
{
    if (!has_standard_tables(jpeg, pieces) || !first(pieces, 0xDA))
        return false;
    if (table != 0) {
        const Piece *scan = first(pieces, 0xDA);
        for (size_t i = 0; i < jpeg[scan->offset + 4]; i++)
            jpeg[scan->offset + 6 + 2 * i] = static_cast<unsigned char>(table << 4 | table);
    }
    for (size_t i = pieces.size(); i-- > 0;)
        if (pieces[i].marker == 0xC4)
            erase(jpeg, pieces[i], pieces[i + 1]);
    return true;
}

// A table's destination 0 renamed 3, in its segment and wherever it is used.
bool quantisation_destination_3(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *table = first(pieces, 0xDB);
    const Piece *frame = first_frame(pieces);
    if (!table || !frame || jpeg[table->offset + 4] != 0x00)
        return false;
    jpeg[table->offset + 4] = 0x03;
    for (size_t i = 0; i < jpeg[frame->offset + 9]; i++) {
        unsigned char &destination = jpeg[frame->offset + 12 + 3 * i];
        destination = destination == 0 ? 3 : destination == 3 ? 0 : destination;
    }
    return true;
}

bool huffman_destination_3(Bytes &jpeg, const Pieces &pieces)
{
    HuffmanTable table{};
    if (!huffman_table(jpeg, pieces, 0x00, &table))
        return false;
    jpeg[table.at] = 0x03;
    for (const Piece &scan : pieces) {
        if (scan.marker != 0xDA)
            continue;
        for (size_t i = 0; i < jpeg[scan.offset + 4]; i++) {
            unsigned char &tables = jpeg[scan.offset + 6 + 2 * i];
            if (tables >> 4 == 0)
                tables = static_cast<unsigned char>(0x30 | (tables & 0x0F));
        }
    }
    return true;
}

// The first component's id, in the frame and every scan.
bool component_id(Bytes &jpeg, const Pieces &pieces, int id)
{
    const Piece *frame = first_frame(pieces);
    if (!frame)
        return false;
    unsigned char old = jpeg[frame->offset + 10];
    for (size_t i = 0; i < jpeg[frame->offset + 9]; i++)
        if (jpeg[frame->offset + 10 + 3 * i] == id)
            return false; // another component has it
    jpeg[frame->offset + 10] = static_cast<unsigned char>(id);
    for (const Piece &scan : pieces)
        if (scan.marker == 0xDA)
            for (size_t i = 0; i < jpeg[scan.offset + 4]; i++)
                if (jpeg[scan.offset + 5 + 2 * i] == old)
                    jpeg[scan.offset + 5 + 2 * i] = static_cast<unsigned char>(id);
    return true;
}

// The first scan of a sequential image (frame SOF0 or SOF1): one of its
// selection bytes set to a value.
bool sequential_selection(Bytes &jpeg, const Pieces &pieces, size_t field, int value)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!scan || (!first(pieces, 0xC0) && !first(pieces, 0xC1)))
        return false;
    jpeg[selection_of(*scan) + field] = static_cast<unsigned char>(value);
    return true;
}

// The first refinement scan of a progressive image (one that codes bit
// Ah - 1 after a scan that stopped at Ah): Ah and Al each one higher, so
// that it skips a bit; or Al as high as Ah.
bool refinement(Bytes &jpeg, const Pieces &pieces, int ah_step, int al_step)
{
    for (const Piece &scan : pieces) {
        if (scan.marker != 0xDA)
            continue;
        unsigned char &approximation = jpeg[selection_of(scan) + 2];
        if (approximation >> 4 == 0)
            continue;
        approximation = static_cast<unsigned char>(approximation + (ah_step << 4) + al_step);
        return true;
    }
    return false;
}

// The first scan of a progressive image, its DC scan, taken out: the AC
// bands that follow come before their components' DC.
bool without_first_scan(Bytes &jpeg, const Pieces &pieces)
{
    if (!first(pieces, 0xC2))
        return false;
    const Piece *scan = first(pieces, 0xDA);
    const Piece *next = first(pieces, 0xDA, 1);
    if (!scan || !next)
        return false;
    erase(jpeg, *scan, *next);
    return true;
}

// The entropy-coded data of the first scan, or of its second restart
// interval, taken out; or a restart marker added after the last interval.
bool without_scan_data(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!scan || first(pieces, 0xD0))
        return false;
    const Piece &data = *(scan + 1), &after = *(scan + 2);
    erase(jpeg, data, after);
    return true;
}

bool is_restart(const Piece &piece)
{
    return piece.marker >= 0xD0 && piece.marker <= 0xD7;
}

// The data between two restart markers taken out.
bool without_restart_interval(Bytes &jpeg, const Pieces &pieces)
{
    for (size_t i = 0; i + 2 < pieces.size(); i++) {
        if (is_restart(pieces[i]) && pieces[i + 1].marker == 0 && is_restart(pieces[i + 2])) {
            erase(jpeg, pieces[i + 1], pieces[i + 2]);
            return true;
        }
    }
    return false;
}

bool restart_after_last_interval(Bytes &jpeg, const Pieces &pieces)
{
    const Piece *restart = first(pieces, 0xD0);
    const Piece *end = first(pieces, 0xD9);
    if (!restart || !end || first(pieces, 0xC2))
        return false;
    // The restart markers before end-of-image, counted to find the next.
    int count = 0;
    for (const Piece &piece : pieces)
        count += is_restart(piece) ? 1 : 0;
    jpeg.insert(jpeg.begin() + long(end->offset),
                {0xFF, static_cast<unsigned char>(0xD0 + count % 8)});
    return true;
}

// Whether the image's frame codes with Huffman tables (not arithmetic).
bool huffman_coded(const Pieces &pieces)
{
    const Piece *frame = first_frame(pieces);
    return frame && (frame->marker & 0x08) == 0;
}

// Bytes put in just after start-of-image.
bool insert_after_soi(Bytes &jpeg, const Bytes &bytes)
{
    jpeg.insert(jpeg.begin() + 2, bytes.begin(), bytes.end());
    return true;
}

// A DHT segment of one AC table, destination 3, that no scan uses: codes
// of 15 and 16 bits, as many as given, and that many values.
Bytes unused_huffman_table(int of_15_bits, int of_16_bits)
{
    int values = of_15_bits + of_16_bits, length = 2 + 17 + values;
    Bytes segment{0xFF, 0xC4, static_cast<unsigned char>(length >> 8),
                  static_cast<unsigned char>(length), 0x13};
    segment.resize(segment.size() + 14, 0);
    segment.push_back(static_cast<unsigned char>(of_15_bits));
    segment.push_back(static_cast<unsigned char>(of_16_bits));
    for (int i = 0; i < values; i++)
        segment.push_back(static_cast<unsigned char>(i));
    return segment;
}

// A DAC segment of one conditioning table that no scan uses.
Bytes conditioning(int class_and_table, int value)
{
    return {0xFF,
            0xCC,
            0x00,
            0x04,
            static_cast<unsigned char>(class_and_table),
            static_cast<unsigned char>(value)};
}

// The first frame of a lossless process: its precision, and its first
// scan's predictor and point transform.
bool lossless(Bytes &jpeg, const Pieces &pieces, int precision, int predictor, int transform)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!make_lossless(jpeg, pieces) || !scan)
        return false;
    jpeg[first(pieces, 0xC0)->offset + 4] = static_cast<unsigned char>(precision);
    jpeg[selection_of(*scan)] = static_cast<unsigned char>(predictor);
    jpeg[selection_of(*scan) + 2] = static_cast<unsigned char>(transform);
    return true;
}

// The first scan's selection bytes, in a progressive image.
bool progressive_selection(Bytes &jpeg, const Pieces &pieces, int start, int end)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!first(pieces, 0xC2) || !scan)
        return false;
    jpeg[selection_of(*scan)] = static_cast<unsigned char>(start);
    jpeg[selection_of(*scan) + 1] = static_cast<unsigned char>(end);
    return true;
}

// The first two components' sampling factors, in a frame of 4:2:0 whose
// first scan has every component: H x V blocks of each in an MCU.
bool sampling(Bytes &jpeg, const Pieces &pieces, int first_factors, int second_factors)
{
    const Piece *frame = first(pieces, 0xC0);
    if (!frame || jpeg[frame->offset + 9] != 3 || jpeg[frame->offset + 11] != 0x22 ||
        !in_scan(jpeg, first(pieces, 0xDA), 3))
        return false;
    jpeg[frame->offset + 11] = static_cast<unsigned char>(first_factors);
    jpeg[frame->offset + 14] = static_cast<unsigned char>(second_factors);
    return true;
}

// The first scan's tables: the AC table of its components in a sequential
// image, or of its DC scan in a progressive one, where no AC table is used.
bool scan_ac_table(Bytes &jpeg, const Pieces &pieces, int marker, int table)
{
    const Piece *scan = first(pieces, 0xDA);
    if (!first(pieces, marker) || !scan)
        return false;
    for (size_t i = 0; i < jpeg[scan->offset + 4]; i++) {
        unsigned char &tables = jpeg[scan->offset + 6 + 2 * i];
        tables = static_cast<unsigned char>((tables & 0xF0) | table);
    }
    return true;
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
        {"lossless_frame", make_lossless, JPG_WHOLE},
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
         [](Bytes &j, const Pieces &p) { return huffman_coded(p) && set(j, first(p, 0xDA), 6, 0x44); },
         JPG_CORRUPT},
        {"arithmetic_scan_table_4",
         [](Bytes &j, const Pieces &p) {
             return !huffman_coded(p) && set(j, first(p, 0xDA), 6, 0x44);
         },
         JPG_CORRUPT},
        {"progression_band_past_63", band_past_63, JPG_CORRUPT},
        {"second_start_of_image",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 1, 0xD8); }, JPG_CORRUPT},
        {"reserved_marker",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 1, 0x02); }, JPG_CORRUPT},
        // An application segment marked as one of the extensions' reserved
        // segments, JPG0, JPG13 or JPG, which decoders refuse.
        {"extension_segment_jpg0",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xE0), 1, 0xF0); }, JPG_CORRUPT},
        {"extension_segment_jpg13",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xE0), 1, 0xFD); }, JPG_CORRUPT},
        {"extension_segment_jpg",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xE0), 1, 0xC8); }, JPG_CORRUPT},
        // A differential frame (SOF5 for SOF0, SOFn+4 for the others) with
        // no DHP before it: it belongs to a hierarchical image only.
        {"differential_frame_without_dhp",
         [](Bytes &j, const Pieces &p) {
             const Piece *frame = first_frame(p);
             return frame && set(j, frame, 1, frame->marker == 0xC0 ? 0xC5 : frame->marker + 4);
         },
         JPG_CORRUPT},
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
        // The limits of what is valid, field by field: the smallest and
        // largest valid value whole, a step past them corrupt.
        {"quantisation_precision_2",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDB), 4, 0x20); }, JPG_CORRUPT},
        {"quantisation_destination_3", quantisation_destination_3, JPG_WHOLE},
        {"huffman_destination_3", huffman_destination_3, JPG_WHOLE},
        {"huffman_destination_4",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xC4), 4, 0x04); }, JPG_CORRUPT},
        {"huffman_dc_symbol_15",
         [](Bytes &j, const Pieces &p) { return add_huffman_symbol(j, p, 0, 15); }, JPG_WHOLE},
        {"huffman_dc_symbol_16",
         [](Bytes &j, const Pieces &p) { return add_huffman_symbol(j, p, 0, 16); }, JPG_CORRUPT},
        {"huffman_dc_first_symbol_32", dc_first_symbol_32, JPG_CORRUPT},
        {"huffman_ac_symbol_0",
         [](Bytes &j, const Pieces &p) { return add_huffman_symbol(j, p, 1, 0x00); }, JPG_WHOLE},
        {"huffman_ac_symbol_255",
         [](Bytes &j, const Pieces &p) { return add_huffman_symbol(j, p, 1, 0xFF); }, JPG_WHOLE},
        {"no_huffman_tables",
         [](Bytes &j, const Pieces &p) { return without_huffman_tables(j, p, 0); }, JPG_WHOLE},
        {"no_huffman_tables_scan_table_2",
         [](Bytes &j, const Pieces &p) { return without_huffman_tables(j, p, 2); }, JPG_CORRUPT},
        {"scan_huffman_table_undefined",
         [](Bytes &j, const Pieces &p) { return huffman_coded(p) && set(j, first(p, 0xDA), 6, 0x22); },
         JPG_CORRUPT},
        {"scan_huffman_table_1_undefined",
         [](Bytes &j, const Pieces &p) {
             HuffmanTable dc1{};
             return huffman_coded(p) && !huffman_table(j, p, 0x01, &dc1) &&
                    set(j, first(p, 0xDA), 6, 0x11);
         },
         JPG_CORRUPT},
        {"frame_precision_12_baseline",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xC0), 4, 12); }, JPG_CORRUPT},
        {"frame_sampling_5",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 11, 0x51); }, JPG_CORRUPT},
        {"frame_component_id_0", [](Bytes &j, const Pieces &p) { return component_id(j, p, 0); },
         JPG_WHOLE},
        {"frame_component_id_255",
         [](Bytes &j, const Pieces &p) { return component_id(j, p, 255); }, JPG_WHOLE},
        {"scan_no_components",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 4, 0); }, JPG_CORRUPT},
        {"sequential_scan_start_1",
         [](Bytes &j, const Pieces &p) { return sequential_selection(j, p, 0, 1); }, JPG_CORRUPT},
        {"sequential_scan_end_62",
         [](Bytes &j, const Pieces &p) { return sequential_selection(j, p, 1, 62); }, JPG_CORRUPT},
        {"sequential_scan_approximation_1",
         [](Bytes &j, const Pieces &p) { return sequential_selection(j, p, 2, 0x01); },
         JPG_CORRUPT},
        {"progression_refinement_skips_a_bit",
         [](Bytes &j, const Pieces &p) { return refinement(j, p, 1, 1); }, JPG_CORRUPT},
        {"progression_refinement_of_two_bits",
         [](Bytes &j, const Pieces &p) { return refinement(j, p, 1, 0); }, JPG_CORRUPT},
        {"progression_ac_before_dc", without_first_scan, JPG_CORRUPT},
        {"scan_without_data",
         [](Bytes &j, const Pieces &p) { return huffman_coded(p) && without_scan_data(j, p); },
         JPG_CORRUPT},
        {"arithmetic_scan_without_data",
         [](Bytes &j, const Pieces &p) { return !huffman_coded(p) && without_scan_data(j, p); },
         JPG_WHOLE},
        {"huffman_table_of_256_values",
         [](Bytes &j, const Pieces &) { return insert_after_soi(j, unused_huffman_table(2, 254)); },
         JPG_WHOLE},
        {"huffman_table_of_257_values",
         [](Bytes &j, const Pieces &) { return insert_after_soi(j, unused_huffman_table(2, 255)); },
         JPG_CORRUPT},
        {"huffman_table_of_no_codes",
         [](Bytes &j, const Pieces &) { return insert_after_soi(j, unused_huffman_table(0, 0)); },
         JPG_WHOLE},
        {"huffman_table_cut_in_its_counts",
         [](Bytes &j, const Pieces &) {
             Bytes segment = unused_huffman_table(0, 0);
             segment[3] = 2 + 10;
             segment.resize(2 + 2 + 10);
             return insert_after_soi(j, segment);
         },
         JPG_CORRUPT},
        {"conditioning_dc_bounds_15", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x03, 0xFF)); }, JPG_WHOLE},
        {"conditioning_ac_band_1", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x13, 1)); }, JPG_WHOLE},
        {"conditioning_ac_band_63", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x13, 63)); }, JPG_WHOLE},
        {"conditioning_ac_band_0", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x13, 0)); }, JPG_CORRUPT},
        {"conditioning_ac_band_64", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x13, 64)); }, JPG_CORRUPT},
        {"conditioning_class_2", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x23, 0x10)); }, JPG_CORRUPT},
        {"conditioning_table_4", [](Bytes &j, const Pieces &) { return insert_after_soi(j, conditioning(0x04, 0x10)); }, JPG_CORRUPT},
        {"scan_header_empty",
         [](Bytes &j, const Pieces &p) { return set(j, first(p, 0xDA), 2, 0) && set(j, first(p, 0xDA), 3, 2); },
         JPG_CORRUPT},
        {"frame_header_of_5_bytes",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 2, 0) && set(j, first_frame(p), 3, 7); },
         JPG_CORRUPT},
        {"frame_width_65535",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 7, 0xFF) && set(j, first_frame(p), 8, 0xFF); },
         JPG_WHOLE},
        {"frame_lines_65535",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 5, 0xFF) && set(j, first_frame(p), 6, 0xFF); },
         JPG_WHOLE},
        {"frame_sampling_v_5",
         [](Bytes &j, const Pieces &p) { return set(j, first_frame(p), 11, 0x15); }, JPG_CORRUPT},
        {"mcu_of_11_blocks", [](Bytes &j, const Pieces &p) { return sampling(j, p, 0x42, 0x21); }, JPG_CORRUPT},
        {"sequential_ac_table_undefined",
         [](Bytes &j, const Pieces &p) { return huffman_coded(p) && scan_ac_table(j, p, 0xC0, 2); },
         JPG_CORRUPT},
        {"progressive_dc_scan_ac_table_unused",
         [](Bytes &j, const Pieces &p) { return huffman_coded(p) && scan_ac_table(j, p, 0xC2, 3); },
         JPG_WHOLE},
        {"progressive_dc_scan_with_a_band",
         [](Bytes &j, const Pieces &p) { return progressive_selection(j, p, 0, 5); }, JPG_CORRUPT},
        {"progressive_band_of_several_components",
         [](Bytes &j, const Pieces &p) { return in_scan(j, first(p, 0xDA), 2) && progressive_selection(j, p, 1, 63); },
         JPG_CORRUPT},
        {"progressive_band_backwards",
         [](Bytes &j, const Pieces &p) { return progressive_selection(j, p, 5, 1); }, JPG_CORRUPT},
        {"lossless_precision_2", [](Bytes &j, const Pieces &p) { return lossless(j, p, 2, 1, 0); }, JPG_WHOLE},
        {"lossless_precision_16", [](Bytes &j, const Pieces &p) { return lossless(j, p, 16, 1, 0); }, JPG_WHOLE},
        {"lossless_precision_1", [](Bytes &j, const Pieces &p) { return lossless(j, p, 1, 1, 0); }, JPG_CORRUPT},
        {"lossless_precision_17", [](Bytes &j, const Pieces &p) { return lossless(j, p, 17, 1, 0); }, JPG_CORRUPT},
        {"lossless_predictor_7", [](Bytes &j, const Pieces &p) { return lossless(j, p, 8, 7, 0); }, JPG_WHOLE},
        {"lossless_predictor_0", [](Bytes &j, const Pieces &p) { return lossless(j, p, 8, 0, 0); }, JPG_CORRUPT},
        {"lossless_predictor_8", [](Bytes &j, const Pieces &p) { return lossless(j, p, 8, 8, 0); }, JPG_CORRUPT},
        {"lossless_point_transform_7", [](Bytes &j, const Pieces &p) { return lossless(j, p, 8, 1, 7); }, JPG_WHOLE},
        {"lossless_dc_symbol_16",
         [](Bytes &j, const Pieces &p) {
             return add_huffman_symbol(j, p, 0, 16) && lossless(j, layout(j), 8, 1, 0);
         },
         JPG_WHOLE},
        {"lossless_dc_symbol_17",
         [](Bytes &j, const Pieces &p) {
             return add_huffman_symbol(j, p, 0, 17) && lossless(j, layout(j), 8, 1, 0);
         },
         JPG_CORRUPT},
        {"lossless_point_transform_8", [](Bytes &j, const Pieces &p) { return lossless(j, p, 8, 1, 8); }, JPG_CORRUPT},
        {"restart_interval_without_data", without_restart_interval, JPG_CORRUPT},
        {"restart_after_last_interval", restart_after_last_interval, JPG_WHOLE},
    };
    return table;
}

const char *answer_name(int answer)
{
    switch (answer) {
    case JPG_WHOLE:
        return "whole";
    case JPG_TRUNCATED:
        return "truncated";
    case JPG_CORRUPT:
        return "corrupt";
    case JPG_NOT_JPEG:
        return "not JPEG";
    case JPG_TOO_LARGE:
        return "too large";
    default:
        return "failed";
    }
}

} // namespace qor_test
